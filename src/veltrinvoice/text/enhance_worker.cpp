/*
 * The worker's side of the exchange: `main` prepares the process and loads the model runtime, then
 * `serve` answers requests one at a time until a shutdown request or the end of input. Each line
 * that parses to an object gets one reply carrying the request's id; other lines are skipped. A
 * model error becomes a reply with `ok` false, and the loop goes on. The provider is kept between
 * requests, so the model loaded by a prepare serves later generates. `protocol_line` and
 * `parse_line` are used by the app's side too.
 */
#include "veltrinvoice/text/enhance_worker.h"

#include <iostream>

#include "veltrinvoice/text/genai_runtime.h"
#include "veltrinvoice/text/local_llm.h"
#include "veltrinvoice/text/worker_host_os.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::enhance_worker {

// No indentation is used and line feeds inside strings are escaped, so the only raw line feed is
// the one added at the end. Invalid UTF-8 is replaced instead of making `dump` throw.
std::string protocol_line(const Json& msg) {
  return msg.dump(-1, ' ', true, Json::error_handler_t::replace) + "\n";
}

std::optional<Json> parse_line(std::string_view line) {
  const std::string text = util::trim(util::utf8_repair(line));
  if (text.empty()) return std::nullopt;
  // The last argument turns exceptions off: malformed text comes back as a discarded value.
  Json msg = Json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return std::nullopt;
  return msg;
}

namespace {

// A missing or non-string field reads as empty, so a request without `cmd` is answered with
// "unknown cmd: ''".
std::string text_field(const Json& req, const char* key) {
  const auto v = req.find(key);
  return v != req.end() && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

int serve(std::istream& in, const std::function<void(const std::string&)>& write, const ProviderFactory& factory) {
  std::unique_ptr<text_enhance::LocalEnhanceProvider> provider;
  std::string provider_repo;
  // A failed write is swallowed; the loop then ends by its input, not by its output.
  auto reply = [&](Json r) {
    try {
      write(protocol_line(r));
    } catch (...) {
    }
  };
  std::string line;
  while (std::getline(in, line)) {
    const auto req = parse_line(line);
    if (!req) continue;
    // Echoed back with whatever type it came in, or null when absent.
    const Json id = req->contains("id") ? (*req)["id"] : Json(nullptr);
    const std::string cmd = text_field(*req, "cmd");
    Json r = Json::object();
    r["id"] = id;
    if (cmd == "ping" || cmd == "shutdown") {
      r["ok"] = true;
      reply(r);
      if (cmd == "shutdown") break;
      continue;
    }
    if (cmd != "prepare" && cmd != "generate") {
      r["ok"] = false;
      r["error"] = "unknown cmd: '" + cmd + "'";
      reply(r);
      continue;
    }
    try {
      // One model at a time: a request for another repository replaces the loaded one.
      const auto repo_it = req->find("repo");
      const bool has_repo = repo_it != req->end() && repo_it->is_string();
      const std::string repo = has_repo ? repo_it->get<std::string>() : provider_repo;
      if (!provider || repo != provider_repo) {
        if (provider) {
          try {
            provider->unload();
          } catch (...) {
          }
        }
        // The old provider goes before the new one is made, so two models are not held together.
        // If `factory` throws, `provider` stays empty and the next request tries again, even for
        // the same repository.
        provider.reset();
        provider = factory(repo);
        provider_repo = repo;
      }
      r["ok"] = true;
      if (cmd == "prepare") {
        provider->prepare();
      } else {
        r["text"] = provider->generate(text_field(*req, "system"), text_field(*req, "user"));
      }
    } catch (const std::exception& e) {
      // Rebuilt from nothing, because `ok` was already set to true before the model was called.
      r = Json::object();
      r["id"] = id;
      r["ok"] = false;
      r["error"] = std::string(e.what());
    } catch (...) {
      r = Json::object();
      r["id"] = id;
      r["ok"] = false;
      r["error"] = "unknown failure";
    }
    reply(r);
  }
  if (provider) {
    try {
      provider->unload();
    } catch (...) {
    }
  }
  return 0;
}

namespace {

void runtime_log_to_stderr(const char* text, size_t length) {
  os::write_fd(2, std::string_view(text, length));
}

// The model host: the runtime is loaded for the worker's whole life (hosting a model is all
// it is for), and its own log goes to standard error from the start.
std::shared_ptr<const genai::Runtime> set_up_host() {
  std::shared_ptr<const genai::Runtime> runtime = genai::acquire();
  runtime->check(runtime->api().SetLogCallback(runtime_log_to_stderr));
  return runtime;
}

}  // namespace

// Standard output is claimed before the runtime is loaded, so anything the library prints while
// loading can't land among the replies.
int main() {
  os::lower_priority();
  os::tie_to_parent();
  const int proto = os::claim_stdout();
  os::read_input_as_bytes();
  const auto write = [proto](const std::string& data) { os::write_fd(proto, data); };
  // Declared outside the `try` so the hold lasts until `serve` has returned and its provider is
  // gone.
  std::shared_ptr<const genai::Runtime> runtime;
  try {
    runtime = set_up_host();
  } catch (const std::exception& e) {
    Json r = Json::object();
    // No request has been read yet, so there is no id to give.
    r["id"] = nullptr;
    r["ok"] = false;
    r["error"] = std::string("worker import failed: ") + e.what();
    write(protocol_line(r));
    return 1;
  }
  // Standard input is read through the C++ stream, bytes as they come.
  std::ios::sync_with_stdio(false);
  return serve(std::cin, write, [](const std::string& repo) {
    return std::make_unique<local_llm::OnnxGenaiProvider>(repo);
  });
}

}  // namespace vv::enhance_worker
