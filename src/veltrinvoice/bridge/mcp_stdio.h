#pragma once
// The stdio connector role: newline-delimited JSON-RPC on the standard streams, forwarded to
// the running app's bridge over loopback HTTP. The port and the token come from the state file
// anew for every request, so a client's configuration holds no token and survives a new port
// or a regenerated token. While the app is not reachable the connector answers from a bridge of
// its own that has no host and no listener, so its answers are the server's answers.
#include <atomic>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "veltrinvoice/bridge/mcp_bridge.h"
#include "veltrinvoice/util/json_text.h"

namespace vv::mcp_bridge {
class LoopbackResponse;
}

namespace vv::mcp_stdio {

inline constexpr const char* _DOWN_MESSAGE =
    "VeltrinVoice isn't running \u2014 start it and try again. (The bridge also needs to be enabled in "
    "Settings \u2192 Connect AI apps (MCP).)";
inline constexpr const char* _TOKEN_REFUSED =
    "The running VeltrinVoice refused the shim's access token \u2014 it may have just been regenerated; try again.";
inline constexpr const char* _UNVERIFIED =
    "The VeltrinVoice connector did not send its access token: it could not check that the program listening on "
    "the bridge's port is VeltrinVoice \u2014 ";
inline constexpr const char* _STREAM_ENDED =
    "The capture stream ended before a result arrived \u2014 fetch a finished capture with get_last_capture.";
inline constexpr double _READ_TIMEOUT_S = 15.0;
// Above the bridge's 110 s wait and its keep-alives, so the stream's own last message comes first.
inline constexpr double _CAPTURE_TIMEOUT_S = mcp_bridge::CAPTURE_WAIT_S + 30.0;
inline constexpr double _UPDATE_POLL_S = 0.5;
inline constexpr double _HEARTBEAT_S = 15.0;
// A line longer than this is not a request any client sends; it is skipped as garbled.
inline constexpr std::size_t _MAX_LINE_BYTES = 16 * 1024 * 1024;

// A bridge that is never started and never touches the state file: port 0, no token, this
// build's server name, `version`, list_changed on (the connector owns the client's pipe and
// can tell it when the tools change).
std::unique_ptr<mcp_bridge::MCPBridge> _local_bridge(const std::string& version);

// The local answer to one message, from a local bridge carrying the version of the state
// file's record (empty without a readable one); nothing when the message gets no answer.
std::optional<util::Json> _answer_locally(const util::Json& message);

// {jsonrpc, id of the request, result: {isError: true, content: [{type: "text", text}]}}.
util::Json _tool_error(const util::Json& request, const std::string& text);

// The running record when it may be talked to: status running, a non-empty token, and a
// listener on its port that belongs to the app (port_owner.h). Anything else counts as the app
// being down, except that a listener this system cannot check is said as such: the token is
// not sent then either.
struct BridgeLookup {
  std::optional<util::Json> record;
  std::string unverified;  // why the listener could not be checked; empty otherwise
};
BridgeLookup _find_bridge();
std::optional<util::Json> _bridge_state();
// What a client is told when the listener could not be checked, and the diagnostic line.
std::string _unverified_message(const std::string& reason);

// One client connection; the process's lifetime.
class ShimSession {
 public:
  using Send = std::function<void(const util::Json&)>;
  explicit ShimSession(Send send) : send_(std::move(send)) {}

  void handle_line(std::string_view raw);
  // Tells an initialized client that the tool list changed; nothing for any other.
  void notify_tools_changed();
  // A ping under the client's name, once the name is known, so the app shows the client as
  // connected; true when the bridge answered it.
  bool heartbeat();
  void send(const util::Json& message) { send_(message); }

  std::string client_name() const;
  bool initialized() const { return initialized_.load(); }

  void _note_client(const util::Json& message);
  // The bridge's reply, or nothing when the app could not be reached; `unverified` gets why
  // the token was kept back, when that was the reason.
  std::optional<util::Json> _proxy(const util::Json& message, std::string* unverified = nullptr);
  std::optional<util::Json> _consume_sse(mcp_bridge::LoopbackResponse& response, const util::Json& request);

 private:
  void answer_locally(const util::Json& message);

  Send send_;
  mutable std::mutex name_lock_;
  std::string client_name_;
  std::atomic<bool> initialized_{false};
};

// Duplicates `stdout_fd` for the protocol and points `stdout_fd` at `stderr_fd`, so a stray
// write by any code lands on standard error and cannot break the framing. The protocol
// descriptor; `stdout_fd` itself when the duplication failed.
int _claim_protocol_stdout(int stdout_fd = 1, int stderr_fd = 2);

// Polls the state file on a detached thread `mcp-shim-update-watch`. An `updating` record
// calls `exit_for_update`; a `stopped` record newer than the start calls `on_app_quit` (or
// `exit_for_update` without one). With `on_tools_changed`, every change of (up, tools_rev)
// after the first look calls it. Setting the returned flag ends the watch.
std::shared_ptr<std::atomic<bool>> _watch_for_update(std::function<void()> exit_for_update,
                                                     double poll_s = _UPDATE_POLL_S,
                                                     std::function<void()> on_tools_changed = {},
                                                     std::function<void()> on_app_quit = {});

// The detached heartbeat thread `mcp-shim-heartbeat`.
void _start_heartbeat(ShimSession& session, double period_s = _HEARTBEAT_S);

// The read loop: one line at a time, in order; 0 at the end of input.
int serve(std::istream& in, ShimSession& session);
// The same with replies written to `out` (one line each).
int serve(std::istream& in, std::ostream& out);

// Entry point the launcher calls; always 0.
int main();

}  // namespace vv::mcp_stdio
