#pragma once
// The stdio connector role: newline-delimited JSON-RPC on the standard streams. While the app
// is not reachable it answers from a bridge of its own that has no host and no listener, so
// its answers are the server's answers.
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "veltrinvoice/bridge/mcp_bridge.h"
#include "veltrinvoice/util/json_text.h"

namespace vv::mcp_stdio {

inline constexpr const char* _DOWN_MESSAGE =
    "VeltrinVoice isn't running \u2014 start it and try again. (The bridge also needs to be enabled in "
    "Settings \u2192 Connect AI apps (MCP).)";

// A bridge that is never started and never touches the state file: port 0, no token, this
// build's server name, `version`, list_changed on (the connector owns the client's pipe and
// can tell it when the tools change).
std::unique_ptr<mcp_bridge::MCPBridge> _local_bridge(const std::string& version);

// The local answer to one message, from a local bridge carrying the version of the state
// file's record (empty without a readable one); nothing when the message gets no answer.
std::optional<util::Json> _answer_locally(const util::Json& message);

// {jsonrpc, id of the request, result: {isError: true, content: [{type: "text", text}]}}.
util::Json _tool_error(const util::Json& request, const std::string& text);

int serve(std::istream& in, std::ostream& out);

// Entry point the launcher calls; always 0.
int main();

}  // namespace vv::mcp_stdio
