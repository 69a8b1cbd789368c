#include "veltrinvoice/bridge/mcp_stdio.h"

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

namespace vv::mcp_stdio {

namespace {
using json = nlohmann::ordered_json;

void send(std::ostream& out, const json& msg) {
  out << msg.dump(-1, ' ', true, json::error_handler_t::replace) << '\n';
  out.flush();
}
}  // namespace

// Until the bridge exists the app is never reachable, so every request is answered here.
int serve(std::istream& in, std::ostream& out) {
  std::string line;
  while (std::getline(in, line)) {
    json msg = json::parse(line, nullptr, false);
    if (msg.is_discarded()) {
      if (line.find_first_not_of(" \t\r\n") != std::string::npos)
        std::cerr << "veltrinvoice mcp shim: skipped a garbled line" << std::endl;
      continue;
    }
    if (!msg.is_object() || !msg.contains("id")) continue;
    const std::string method = msg.value("method", json("")).is_string() ? msg.value("method", std::string()) : "";
    json reply = {{"jsonrpc", "2.0"}, {"id", msg["id"]}};
    if (method == "tools/call") {
      reply["result"] = {{"isError", true}, {"content", json::array({{{"type", "text"}, {"text", _DOWN_MESSAGE}}})}};
    } else if (method == "ping") {
      reply["result"] = json::object();
    } else {
      reply["error"] = {{"code", -32601}, {"message", "Method not found: " + method}};
    }
    send(out, reply);
  }
  return 0;
}

int main() {
  std::ios::sync_with_stdio(false);
  return serve(std::cin, std::cout);
}

}  // namespace vv::mcp_stdio
