#include "veltrinvoice/bridge/mcp_stdio.h"

#include <iostream>
#include <string>

#include "veltrinvoice/bridge/mcp_state.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::mcp_stdio {

namespace {
using util::Json;

void send(std::ostream& out, const Json& msg) {
  out << util::dump_json(msg) << '\n';
  out.flush();
}
}  // namespace

std::unique_ptr<mcp_bridge::MCPBridge> _local_bridge(const std::string& version) {
  mcp_bridge::BridgeArgs args;
  args.port = 0;
  args.server_name = mcp_bridge::server_name();
  args.server_version = version;
  args.manage_state_file = false;
  args.list_changed = true;
  return std::make_unique<mcp_bridge::MCPBridge>(nullptr, std::move(args));
}

std::optional<Json> _answer_locally(const Json& message) {
  std::string version;
  if (auto record = mcp_bridge::read_state()) version = util::text_form(util::field(*record, "version"));
  return _local_bridge(version)->handle_message(message, nullptr).reply;
}

Json _tool_error(const Json& request, const std::string& text) {
  const Json id = request.is_object() && request.contains("id") ? request["id"] : Json();
  return Json{{"jsonrpc", "2.0"},
              {"id", id},
              {"result", Json{{"isError", true}, {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}}}};
}

// The app is never reached from here yet: every request is answered locally, and a tool call
// says the app is not running.
int serve(std::istream& in, std::ostream& out) {
  std::string line;
  while (std::getline(in, line)) {
    if (util::is_blank(line)) continue;
    const std::optional<Json> msg = mcp_bridge::parse_message(line, /*repair_utf8=*/true);
    if (!msg) {
      std::cerr << "veltrinvoice mcp shim: skipped a garbled line" << std::endl;
      continue;
    }
    if (!msg->is_object() || !msg->contains("id")) continue;
    try {
      if (util::field(*msg, "method") == "tools/call") {
        send(out, _tool_error(*msg, _DOWN_MESSAGE));
      } else if (auto reply = _answer_locally(*msg)) {
        send(out, *reply);
      }
    } catch (const std::exception& e) {
      std::cerr << "veltrinvoice mcp shim: request failed: " << e.what() << std::endl;
    }
  }
  return 0;
}

int main() {
  std::ios::sync_with_stdio(false);
  return serve(std::cin, std::cout);
}

}  // namespace vv::mcp_stdio
