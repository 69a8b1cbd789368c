#pragma once
// The stdio connector role: newline-delimited JSON-RPC on the standard streams, forwarded to
// the running app's bridge.
#include <istream>
#include <ostream>

namespace vv::mcp_stdio {

inline constexpr const char* _DOWN_MESSAGE =
    "VeltrinVoice isn't running \u2014 start it and try again. (The bridge also needs to be enabled in "
    "Settings \u2192 Connect AI apps (MCP).)";

int serve(std::istream& in, std::ostream& out);

// Entry point the launcher calls; always 0.
int main();

}  // namespace vv::mcp_stdio
