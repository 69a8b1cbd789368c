#include "veltrinvoice/text/enhance_worker.h"

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "veltrinvoice/util/unicode.h"

namespace vv::enhance_worker {

namespace {

using json = nlohmann::ordered_json;

void reply(std::ostream& out, const json& msg) {
  // Every non-ASCII character escaped, so each reply line is plain ASCII.
  out << msg.dump(-1, ' ', true, json::error_handler_t::replace) << '\n';
  out.flush();
}

}  // namespace

int serve(std::istream& in, std::ostream& out) {
  std::string line;
  while (std::getline(in, line)) {
    line = util::trim(line);
    if (line.empty()) continue;
    json req = json::parse(line, nullptr, false);
    if (req.is_discarded() || !req.is_object()) continue;
    json id = req.contains("id") ? req["id"] : json(nullptr);
    const std::string cmd = req.value("cmd", json("")).is_string() ? req.value("cmd", std::string()) : std::string();
    json r = json::object();
    r["id"] = id;
    if (cmd == "ping" || cmd == "shutdown") {
      r["ok"] = true;
      reply(out, r);
      if (cmd == "shutdown") return 0;
    } else if (cmd == "prepare" || cmd == "generate") {
      // The model host arrives with the local language-model provider.
      r["ok"] = false;
      r["error"] = "the local language model is not available in this build";
      reply(out, r);
    } else {
      r["ok"] = false;
      r["error"] = "unknown cmd: '" + cmd + "'";
      reply(out, r);
    }
  }
  return 0;
}

int main() { return serve(std::cin, std::cout); }

}  // namespace vv::enhance_worker
