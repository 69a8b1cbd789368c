#include "veltrinvoice/bridge/mcp_await.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <iostream>
#include <nlohmann/json.hpp>

#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/util/fs.h"
#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::mcp_await {

namespace {
using json = nlohmann::ordered_json;

const char* APP_DOWN =
    "VeltrinVoice isn't running \u2014 start it and try again. (The agent bridge also needs to be enabled in "
    "Settings \u2192 Connect AI apps (MCP).)";

std::string refusal(const std::string& reason, const std::string& message) {
  json line = {{"ok", false}, {"reason", reason}, {"message", message}};
  return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The bridge's state record is a handful of fields; anything much larger is not one.
constexpr std::uintmax_t BRIDGE_STATE_MAX_BYTES = 64 * 1024;

bool bridge_running() {
  std::string text;
  std::error_code ec;
  if (!util::read_file(_user_app_dir() / "mcp-bridge.json", text, ec, BRIDGE_STATE_MAX_BYTES)) return false;
  const std::optional<json> parsed = util::parse_json(text);
  if (!parsed || !parsed->is_object()) return false;
  const json& state = *parsed;
  auto status = state.find("status");
  auto token = state.find("token");
  return status != state.end() && *status == "running" && token != state.end() && token->is_string() &&
         !token->get<std::string>().empty();
}
}  // namespace

ParsedArgs parse_args(const std::vector<std::string>& args) {
  ParsedArgs p;
  std::vector<std::string> rest;
  for (const auto& a : args)
    if (a != "--await-capture") rest.push_back(a);
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "--follow") {
      p.follow = true;
    } else if (a == "--timeout" || a == "--client") {
      if (i + 1 >= rest.size()) {
        p.error = a + " needs a value";
        return p;
      }
      if (a == "--timeout") p.timeout = rest[++i];
      else p.client = rest[++i];
    } else if (a.rfind("--timeout=", 0) == 0) {
      p.timeout = a.substr(10);
    } else if (a.rfind("--client=", 0) == 0) {
      p.client = a.substr(9);
    } else {
      p.error = "unknown argument: " + a;
      return p;
    }
  }
  if (p.timeout) {
    const std::string& t = *p.timeout;
    char* end = nullptr;
    const char* s = t.c_str();
    std::strtod(s, &end);
    const bool ok = end != s && util::is_blank(end);
    if (!ok) p.error = "--timeout needs a number of seconds, not '" + t + "'";
  }
  return p;
}

int run(const std::vector<std::string>& args, const Emit& emit, const util::Environ&) {
  ParsedArgs p = parse_args(args);
  if (!p.error.empty()) {
    emit(refusal("usage", p.error + ". Usage: " + USAGE));
    return EXIT_UNAVAILABLE;
  }
  // The capture stream client arrives with the agent bridge; until then a running bridge
  // cannot exist, so the app counts as down.
  (void)bridge_running();
  emit(refusal("app_down", APP_DOWN));
  return EXIT_UNAVAILABLE;
}

int main(const std::vector<std::string>& args) {
  auto emit = [](const std::string& line) { std::cout << line << '\n' << std::flush; };
  return run(args, emit, util::current_environ());
}

}  // namespace vv::mcp_await
