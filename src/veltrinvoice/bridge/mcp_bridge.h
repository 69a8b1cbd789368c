#pragma once
// The agent bridge's server object, MCPBridge, and the `mcp` settings block with the build
// profile's defaults it depends on.
//
// MCPBridge is the owner's handle: the owner constructs, starts, stops, retunes, publishes
// captures and cancels waits. Everything a connection thread reads lives in a BridgeCore that
// the handle and every connection share by shared_ptr, so connections can outlive `stop` and
// the handle itself. No thread holds a raw pointer to either.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "veltrinvoice/bridge/mcp_host.h"
#include "veltrinvoice/bridge/mcp_protocol.h"
#include "veltrinvoice/bridge/mcp_tickets.h"
#include "veltrinvoice/core/build_profile.h"
#include "veltrinvoice/util/json_text.h"

namespace vv::mcp_bridge {

inline constexpr std::int64_t PORT_PACKAGED = 27182;
inline constexpr std::int64_t PORT_DEV = 27181;
// A configured port equal to the other profile's default is refused, so a source run and an
// installed copy never fight over one port.
inline constexpr std::array<std::int64_t, 2> RESERVED_PORTS{PORT_PACKAGED, PORT_DEV};

// 27182 in a packaged build, 27181 in a source run.
std::int64_t default_port(bool packaged = is_packaged_build());
// The name AI applications list: veltrinvoice, or veltrinvoice-dev in a source run.
std::string server_name(bool packaged = is_packaged_build());

// A fresh access token: 32 bytes from the system's secure random source, URL-safe base64
// without padding (43 characters).
std::string new_token();

// Ports never suggested: the scrcpy tool claims them.
inline constexpr std::int64_t SCRCPY_FIRST_PORT = 27183;
inline constexpr std::int64_t SCRCPY_LAST_PORT = 27199;
// A port the bridge could listen on now, near `preferred`: preferred itself, then up to 39
// above, then up to 19 below; never outside 1024..65535, never 27183..27199, and never the
// other profile's default unless it is the preferred port. Nothing when none is free.
std::optional<std::int64_t> find_free_port(std::int64_t preferred);

// The clamped `mcp` block, keys in this order: enabled, port, tools {last_capture,
// recent_dictations, request_capture, ask_voice, list_windows}, auto_capture {enabled, scope},
// capture_stream {enabled}, interact {enabled}. A value that is not a map counts as empty; every
// other stored key is dropped, the access token among them (it lives in the vault).
util::Json normalize(const util::Json& block, bool packaged = is_packaged_build());

inline constexpr std::array<const char*, 5> TOOL_SWITCH_KEYS{"last_capture", "recent_dictations", "request_capture",
                                                             "ask_voice", "list_windows"};
inline constexpr double CAPTURE_WAIT_S = 110.0;
inline constexpr double KEEPALIVE_S = 10.0;
inline constexpr double LIVE_WINDOW_S = 45.0;
// Last-contact entries kept: a token holder cycling client names cannot grow the map further.
inline constexpr std::size_t LIVE_CAP = 64;
inline constexpr double ACCEPT_POLL_S = 0.2;
inline constexpr const char* STOPPED_MESSAGE = "VeltrinVoice stopped its agent bridge.";
inline constexpr const char* CANCELLED_MESSAGE = "The user stopped sharing captures.";

// The fields the owner may replace while the bridge runs, and the token. Requests read one
// snapshot; a replacement swaps in a whole new one.
struct BridgeSettings {
  util::Json tools_enabled;   // the five switches, each a boolean
  util::Json auto_capture;    // {enabled, scope}
  util::Json capture_stream;  // {enabled}
  util::Json interact;        // {enabled}
  util::Json window_grab;     // boolean, or null for unknown
  util::Json window_scroll;   // "posted", "pointer", "accessibility", or null for unknown
  util::Json window_focus;    // boolean, or null for unknown
  std::string token;          // empty: every request is refused
};

// The tool catalog the bridge advertises, computed from the live settings. An empty catalog
// (a test's) lists no tools and gives no instructions.
struct BridgeCatalog {
  std::function<util::Json(const BridgeSettings&)> specs;
  std::function<std::string(const BridgeSettings&)> instructions;
};

class BridgeCore;

// The nine tools' specs and usage guide over the settings snapshot: what a bridge advertises
// unless a test hands it another catalog.
BridgeCatalog tool_catalog();

// The text a switched-off tool answers with, naming the setting that turns it on.
std::string off_message(const std::string& name);

// Limits of the HTTP transport, per bridge so tests can shorten them. A connection is pending
// until a request on it shows the token; pending connections have a budget of their own, so
// idle or slow peers without the token can never take the slots of the user's own AI apps.
struct HttpLimits {
  double socket_timeout_s = 30.0;    // an idle connection, or a read or write stalled this long, ends
  double request_deadline_s = 10.0;  // a request's headers and body must all arrive within this
  std::size_t max_connections = 64;  // connections that showed the token, event streams included
  double head_timeout_s = 5.0;       // a pending connection must send a complete request head within this
  std::size_t max_pending = 16;      // pending connections; a new one beyond this ends the oldest
};

// The three long tools as the event-stream path runs them: whether the tool is on, the
// structural argument check, the begin operation and the ticket-result operation. Without them
// every call goes to the plain dispatch.
struct LongCalls {
  std::function<bool(BridgeCore&, const std::string& tool)> tool_enabled;
  std::function<std::optional<std::string>(BridgeCore&, const std::string& tool, const util::Json& args)> precheck;
  std::function<std::shared_ptr<CaptureTicket>(BridgeCore&, const std::string& tool, const util::Json& args,
                                               const std::string& client)>
      begin;
  std::function<util::Json(BridgeCore&, const std::string& tool, const std::shared_ptr<CaptureTicket>& ticket)> result;
};

// The long tools' own operations (tool_enabled, long_call_precheck, the begin and ticket-result
// operations of BridgeCore): what the event-stream path runs unless a test hands it others.
LongCalls tool_long_calls();

// Constructor arguments, passed by name: MCPBridge(host, {.port = p, .token = t, ...}).
struct BridgeArgs {
  std::int64_t port = 0;
  std::string token;
  util::Json tools_enabled;   // absent or empty map: all five on
  util::Json auto_capture;    // not a map: {enabled: false, scope: active_window}
  util::Json capture_stream;  // not a map: {enabled: false}
  std::string server_name = "veltrinvoice";
  std::string server_version;
  double capture_wait_s = CAPTURE_WAIT_S;
  double keepalive_s = KEEPALIVE_S;
  bool manage_state_file = true;
  bool list_changed = false;
  util::Json window_grab;  // non-boolean: unknown
  util::Json interact;     // not a map: {enabled: false}
  util::Json window_scroll;  // non-text: unknown
  util::Json window_focus;   // non-boolean: unknown
  // Seams for tests: the catalog, the long tools, the transport's limits, and the two clocks
  // (epoch seconds, monotonic seconds).
  BridgeCatalog catalog = tool_catalog();
  LongCalls long_calls = tool_long_calls();
  HttpLimits http;
  std::function<double()> epoch_clock;
  std::function<double()> monotonic_clock;
};

// What connection threads share. Every member is safe to call from any thread.
class BridgeCore {
 public:
  BridgeCore(std::shared_ptr<const BridgeHost> host, BridgeArgs args);
  BridgeCore(const BridgeCore&) = delete;
  BridgeCore& operator=(const BridgeCore&) = delete;

  // Fixed for the bridge's life.
  const std::int64_t port;
  const std::string server_name;
  const std::string server_version;
  const double capture_wait_s;
  const double keepalive_s;
  const bool manage_state;
  const bool list_changed;
  const std::shared_ptr<const BridgeHost> host;  // may be null: the connector's local answers
  const LongCalls long_calls;
  const HttpLimits http;

  std::shared_ptr<const BridgeSettings> settings() const;
  void replace_settings(BridgeSettings next);

  // Constant time over the header's bytes against "Bearer <token>"; false for an empty token.
  bool check_auth(const std::optional<std::string>& authorization) const;
  util::Json specs() const;
  std::string instructions() const;
  // First 12 hex digits of SHA-1 over [specs, instructions] with sorted keys.
  std::string tools_rev() const;
  bool stream_enabled() const;

  std::shared_ptr<WaitTicket> park_wait(const std::string& client, bool follow = false, double timeout_s = 0);
  void unpark_wait(const std::shared_ptr<WaitTicket>& ticket);
  std::vector<std::string> waiting_clients() const;
  void _note_live(const std::string& client);
  void forget_live();
  std::map<std::string, double> live_clients(std::optional<double> now = std::nullopt,
                                             std::optional<double> window_s = std::nullopt) const;
  std::vector<std::string> publish_capture(const util::Json& payload, std::optional<double> started_at = std::nullopt);
  std::size_t cancel_waits(const std::optional<std::string>& client = std::nullopt,
                           const std::string& reason = "cancelled",
                           const std::optional<std::string>& message = std::nullopt);

  RpcAnswer handle_message(const util::Json& body, const Headers* headers = nullptr);
  // The tools/call dispatch. The status is always 200; the reply carries the request id.
  RpcAnswer _tools_call(const util::Json& id, const util::Json& params, const util::Json& body,
                        const Headers* headers);

  // Whether a tool may run now: a switched tool follows its switch, the window tools follow the
  // interaction switch, annotate_capture is always on, any other name is off.
  bool tool_enabled(const std::string& name) const;
  // The structural refusal shared by the plain and the event-stream path, or nothing.
  std::optional<std::string> long_call_precheck(const std::string& name, const util::Json& args) const;
  // The auto scope of a request_capture: null (the overlay), a scope name, {rect} or {window}.
  util::Json effective_auto_scope(const util::Json& args) const;

  // The long tools in three steps. A begin never throws: a failure is a refused ticket. A
  // ticket-result on a pending ticket abandons it and answers the tool's timeout text; the
  // result of a resolved ticket is read once, so a late resolution changes nothing.
  std::shared_ptr<CaptureTicket> _begin_capture(const util::Json& args, const std::string& client);
  std::shared_ptr<CaptureTicket> _begin_scroll(const util::Json& args, const std::string& client);
  std::shared_ptr<CaptureTicket> _begin_ask(const util::Json& args, const std::string& client);
  util::Json capture_ticket_result(const std::shared_ptr<CaptureTicket>& ticket) const;
  util::Json scroll_ticket_result(const std::shared_ptr<CaptureTicket>& ticket) const;
  util::Json ask_ticket_result(const std::shared_ptr<CaptureTicket>& ticket) const;
  // The begin operation, a wait of at most capture_wait_s, then the ticket-result operation.
  util::Json run_request_capture_blocking(const util::Json& args, const std::string& client);
  util::Json run_scroll_capture_blocking(const util::Json& args, const std::string& client);
  util::Json run_ask_voice_blocking(const util::Json& args, const std::string& client);
  // The host's activity operation, when offered; failures are ignored.
  void _activity(const std::string& client, const std::string& tool) const;

  // Open connections, for the caps and for waking them at stop. A connection's socket is closed
  // through `close_connection`, never directly, so a wake-up never reaches a reused descriptor.
  // A new connection is pending; when the pending budget is full, the oldest pending one is
  // ended (its socket shut down, its thread closes it) to make room, since a real client sends
  // its request at once. False only when even that cannot keep the number of threads bounded.
  bool register_connection(int fd);
  // The connection showed the token: it leaves the pending budget for the main one. False when
  // that is full, or when the connection was already ended to make room.
  bool admit_connection(int fd);
  void close_connection(int fd);
  std::size_t connection_count() const;
  std::size_t pending_count() const;  // pending connections not yet ended
  // Ends the reading side of every open connection: idle ones close at once, streams (which
  // only write) are ended by their own checks.
  void wake_connections();

  bool stopping() const noexcept { return stopping_.load(); }
  void set_stopping(bool on) noexcept { stopping_.store(on); }
  double epoch_now() const;
  double monotonic_now() const;

 private:
  void _notify_waits() const;
  RpcAnswer _dispatch(const util::Json& body, const Headers* headers);
  util::Json _run_last_capture() const;
  util::Json _run_recent(const util::Json& args) const;
  util::Json _run_list_windows() const;
  util::Json _run_annotate(const util::Json& args, const std::string& client) const;
  util::Json _run_show(const util::Json& args, const std::string& client) const;
  util::Json _run_focus(const util::Json& args, const std::string& client) const;

  const BridgeCatalog catalog_;
  const std::function<double()> epoch_clock_;
  const std::function<double()> monotonic_clock_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex settings_lock_;  // guards the pointer only, never held across a request
  std::shared_ptr<const BridgeSettings> settings_;

  mutable std::mutex waits_lock_;
  std::vector<std::shared_ptr<WaitTicket>> waits_;

  mutable std::mutex live_lock_;
  mutable std::map<std::string, double> live_;

  struct OpenConnection {
    int fd;
    bool admitted = false;  // showed the token
    bool ended = false;     // shut down to make room for a newer pending connection
  };
  mutable std::mutex connections_lock_;
  std::vector<OpenConnection> connections_;  // in accept order
};

class MCPBridge {
 public:
  MCPBridge(std::shared_ptr<const BridgeHost> host, BridgeArgs args);
  // A bridge still running when dropped closes its listener (the state file is left alone).
  ~MCPBridge();
  MCPBridge(const MCPBridge&) = delete;
  MCPBridge& operator=(const MCPBridge&) = delete;

  const std::shared_ptr<BridgeCore>& core() const { return core_; }

  std::int64_t port() const { return core_->port; }
  std::string token() const { return core_->settings()->token; }
  std::shared_ptr<const BridgeSettings> settings() const { return core_->settings(); }

  // Retuning in place: each replaces its field as a whole, atomically for readers.
  void set_token(std::string token);
  void set_tools_enabled(const util::Json& value);
  void set_auto_capture(const util::Json& value);
  void set_capture_stream(const util::Json& value);
  void set_interact(const util::Json& value);
  void set_window_grab(const util::Json& value);
  void set_window_scroll(const util::Json& value);
  void set_window_focus(const util::Json& value);

  bool check_auth(const std::optional<std::string>& authorization) const { return core_->check_auth(authorization); }
  util::Json specs() const { return core_->specs(); }
  std::string instructions() const { return core_->instructions(); }
  std::string tools_rev() const { return core_->tools_rev(); }
  bool stream_enabled() const { return core_->stream_enabled(); }
  std::shared_ptr<WaitTicket> park_wait(const std::string& client, bool follow = false, double timeout_s = 0) {
    return core_->park_wait(client, follow, timeout_s);
  }
  void unpark_wait(const std::shared_ptr<WaitTicket>& ticket) { core_->unpark_wait(ticket); }
  void _note_live(const std::string& client) { core_->_note_live(client); }
  RpcAnswer handle_message(const util::Json& body, const Headers* headers = nullptr) {
    return core_->handle_message(body, headers);
  }
  std::vector<std::string> waiting_clients() const { return core_->waiting_clients(); }
  std::map<std::string, double> live_clients(std::optional<double> now = std::nullopt,
                                             std::optional<double> window_s = std::nullopt) const {
    return core_->live_clients(now, window_s);
  }
  std::vector<std::string> publish_capture(const util::Json& payload, std::optional<double> started_at = std::nullopt) {
    return core_->publish_capture(payload, started_at);
  }
  std::size_t cancel_waits(const std::optional<std::string>& client = std::nullopt,
                           const std::string& reason = "cancelled",
                           const std::optional<std::string>& message = std::nullopt) {
    return core_->cancel_waits(client, reason, message);
  }

  // The listener exists.
  bool running() const;
  // Binds 127.0.0.1:port exclusively and starts the accept thread `mcp-bridge`. Does nothing
  // while running. A taken port throws std::system_error with the bind error; nothing is kept.
  void start();
  // Safe to repeat. Ends parked waits, forgets live clients, closes the listener within one
  // accept poll, then settles the state file (an `updating` record always survives).
  void stop(bool final = false);

 private:
  struct Listener;
  void update_settings(const std::function<void(BridgeSettings&)>& change);
  void close_listener(bool log_it);

  std::shared_ptr<BridgeCore> core_;
  mutable std::mutex run_lock_;  // start and stop, against each other
  std::shared_ptr<Listener> listener_;
};

}  // namespace vv::mcp_bridge
