#pragma once
// The bridge on loopback HTTP/1.1: one thread per accepted connection, persistent connections,
// and the guard that runs before any body is read, in this order: the token, then the Origin
// and Host of the request, then the body's declared size, and only then the body. Two routes:
// POST /mcp (JSON-RPC, with the long tools answered as an event stream while a human acts) and
// GET /captures/stream (an agent parked until the user's next capture).
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "veltrinvoice/bridge/mcp_bridge.h"
#include "veltrinvoice/bridge/mcp_tools.h"
#include "veltrinvoice/util/json_text.h"

namespace vv::mcp_bridge {

inline constexpr std::size_t BODY_CAP = 262144;
inline constexpr double WAIT_TIMEOUT_DEFAULT_S = 600.0;
inline constexpr double WAIT_TIMEOUT_MIN_S = 5.0;
inline constexpr double WAIT_TIMEOUT_MAX_S = 3600.0;
// The long-call poll while a whole-page scroll reports its screens.
inline constexpr double PROGRESS_POLL_S = 0.5;
inline constexpr const char* SERVER_HEADER = "VeltrinVoice-MCP";
inline constexpr const char* AI_APP_CLIENT = "an AI app";
inline constexpr const char* STREAM_OFF_MESSAGE =
    "Capture sharing with waiting AI apps is off \u2014 in VeltrinVoice, turn on \u201cShare captures with a "
    "waiting AI app\u201d (Settings \u2192 Connect AI apps (MCP)).";

// The message of a 401's JSON-RPC error: what a client library shows its user.
inline constexpr const char* UNAUTHORIZED_MESSAGE =
    "Missing or wrong access token \u2014 send \u201cAuthorization: Bearer\u201d with the access token shown in "
    "VeltrinVoice (Settings \u2192 Connect AI apps (MCP)).";

// An absent or empty Origin passes (native clients send none); otherwise it must parse as a
// URL whose host, in lower case, is localhost, 127.0.0.1 or ::1, whatever the scheme and port.
// `null`, anything with user information, and anything unparsable are refused.
bool origin_allowed(const std::optional<std::string>& origin);

// The same rule for the Host header (host, optional port): a page on another name that
// resolves to 127.0.0.1 (DNS rebinding) names that other host here. An absent Host passes.
bool host_allowed(const std::optional<std::string>& host);

// Seconds a capture wait may last: not a number (NaN and infinities included) counts as -1;
// negative gives 0 (no bound) for a follow stream and 600 for a one-shot one; 0 stays 0;
// anything else is clamped into 5..3600.
double clamp_wait_timeout(const util::Json& value, bool follow = false);

// Serves one accepted connection on a thread of its own that shares the bridge; returns at
// once. Beyond the connection cap it answers 503 and closes. Takes ownership of the socket.
void serve_connection(std::shared_ptr<BridgeCore> core, int socket_fd);

// The progress notification {jsonrpc, method: notifications/progress, params: {progressToken,
// progress, total, message}}; a null total (a count of screens with no end known) is left out.
util::Json progress_notification(const util::Json& token, const util::Json& progress, const util::Json& total,
                                 const std::string& message);

}  // namespace vv::mcp_bridge
