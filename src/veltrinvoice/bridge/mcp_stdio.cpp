/*
 * Reads JSON-RPC messages line by line from standard input and relays them to the running app's
 * bridge over loopback HTTP. handle_line sorts them by method, and _proxy looks the bridge up
 * afresh for each request, so an app restart needs no new connector. Without a bridge, a throwaway
 * local one answers handshakes and listings, while tool calls get an error text. Two detached
 * threads run beside the reader: one polls the state file for exit and tool changes, the other
 * pings the bridge. They share the session, which must therefore outlive them.
 */
#include "veltrinvoice/bridge/mcp_stdio.h"
#include "veltrinvoice/bridge/port_owner.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <thread>

#include "veltrinvoice/bridge/mcp_http.h"
#include "veltrinvoice/bridge/mcp_loopback.h"
#include "veltrinvoice/bridge/mcp_protocol.h"
#include "veltrinvoice/bridge/mcp_state.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::mcp_stdio {

namespace {
using util::Json;

// A reply body larger than the bridge ever sends (its largest answers carry one image).
constexpr std::size_t MAX_REPLY_BYTES = 64 * 1024 * 1024;

// Wall-clock time, to match the `ts` that the state record carries.
double epoch_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

void name_thread(const char* name) { (void)::pthread_setname_np(::pthread_self(), name); }

// Best effort: a failed or short write is dropped, as there is nowhere left to report it.
void diag(const std::string& text) {
  // Straight to descriptor 2: no buffering shared with anything else.
  const std::string line = text + "\n";
  (void)!::write(2, line.data(), line.size());
}

// Decides which timeout _proxy uses. Only a tools/call that names one of LONG_WAIT_TOOLS gets the
// long one; a name that is not text counts as short.
bool is_long_call(const Json& message) {
  if (util::field(message, "method") != "tools/call") return false;
  const Json params = util::field(message, "params");
  const Json name = util::field(params, "name");
  if (!name.is_string()) return false;
  const auto& n = name.get_ref<const std::string&>();
  return std::any_of(mcp_bridge::LONG_WAIT_TOOLS.begin(), mcp_bridge::LONG_WAIT_TOOLS.end(),
                     [&](std::string_view t) { return n == t; });
}

// Only the value is lowered, so `prefix` must be given in lower case. "Application/JSON;
// charset=utf-8" matches "application/json".
bool starts_with_ci(const std::optional<std::string>& value, std::string_view prefix) {
  if (!value || value->size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>((*value)[i])) != prefix[i]) return false;
  return true;
}

// (up, tools_rev) as the watcher compares it.
std::pair<bool, std::string> observe(const std::optional<Json>& record) {
  if (!record) return {false, {}};
  const bool up = util::field(*record, "status") == mcp_bridge::STATE_RUNNING &&
                  util::field(*record, "token").is_string() &&
                  !util::field(*record, "token").get_ref<const std::string&>().empty();
  // The revision counts only while the bridge is up, so a restart with the same tools still shows
  // as two changes: (true, "a"), (false, ""), (true, "a").
  return {up, up ? util::text_form(util::field(*record, "tools_rev")) : std::string()};
}

}  // namespace

std::unique_ptr<mcp_bridge::MCPBridge> _local_bridge(const std::string& version) {
  mcp_bridge::BridgeArgs args;
  args.port = 0;
  args.server_name = mcp_bridge::server_name();
  args.server_version = version;
  // This instance must not touch the record that belongs to the app. The setting below announces
  // list changes, matching what handle_line adds to a relayed handshake.
  args.manage_state_file = false;
  args.list_changed = true;
  return std::make_unique<mcp_bridge::MCPBridge>(nullptr, std::move(args));
}

// Gives nothing when the message calls for no reply. The bridge is built for this one call and
// destroyed at the end of the return statement.
std::optional<Json> _answer_locally(const Json& message) {
  std::string version;
  // The version is taken whatever the status, so a stopped record still supplies it; without a
  // record it stays empty.
  if (auto record = mcp_bridge::read_state()) version = util::text_form(util::field(*record, "version"));
  return _local_bridge(version)->handle_message(message, nullptr).reply;
}

// The failure travels as a result with `isError`, not as a JSON-RPC error, so the text reaches the
// agent as the tool's output. A request without an id gets a null one.
Json _tool_error(const Json& request, const std::string& text) {
  const Json id = request.is_object() && request.contains("id") ? request["id"] : Json();
  Json reply{{"jsonrpc", "2.0"},
             {"id", id},
             {"result", Json{{"isError", true}, {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}}}};
  if (mcp_bridge::is_modern(request)) mcp_bridge::mark_complete(reply);
  return reply;
}

// Three outcomes: a record when the port is confirmed as the bridge's, a reason when that could
// not be settled, and neither when the bridge is down or the port belongs to something else. The
// token is used only in the first case.
BridgeLookup _find_bridge() {
  std::optional<Json> record = mcp_bridge::read_state();
  if (!record || !observe(record).first) return {};
  const Json& pid = util::field(*record, "pid");
  // Request after request: a yes of the last second stands.
  const mcp_bridge::PortOwner owner =
      mcp_bridge::port_owner(util::field(*record, "port").get<std::int64_t>(),
                             pid.is_number_integer() ? pid.get<std::int64_t>() : 0, 1.0);
  if (owner.verdict == mcp_bridge::PortVerdict::ours) return {std::move(record), {}};
  if (owner.verdict == mcp_bridge::PortVerdict::unknown) return {std::nullopt, owner.reason};
  return {};
}

std::optional<Json> _bridge_state() { return _find_bridge().record; }

std::string _unverified_message(const std::string& reason) { return _UNVERIFIED + reason + "."; }

// Returns a copy made under the lock, because the heartbeat thread reads the name while the reader
// thread may be setting it.
std::string ShimSession::client_name() const {
  std::lock_guard lock(name_lock_);
  return client_name_;
}

void ShimSession::_note_client(const Json& message) {
  const std::string name = mcp_bridge::client_name_from(message, nullptr);
  // An empty or generic name never replaces a better one learnt earlier.
  if (name.empty() || name == mcp_bridge::GENERIC_CLIENT) return;
  std::lock_guard lock(name_lock_);
  client_name_ = name;
}

// Reads events until one carries an id, which is taken as the reply; events with only a method are
// passed on to the client at once. A stream that ends without a reply gives a tool error, whereas
// a broken connection gives nothing, which callers treat as a bridge that is not there.
std::optional<Json> ShimSession::_consume_sse(mcp_bridge::LoopbackResponse& response, const Json& request) {
  std::string data;
  bool have_data = false;
  try {
    while (auto line = response.read_line()) {
      // A line that starts with a colon is a comment in the event-stream format and carries no
      // data.
      if (!line->empty() && (*line)[0] == ':') continue;
      if (line->rfind("data: ", 0) == 0) {
        data += line->substr(6);
        have_data = true;
        continue;
      }
      // An empty line closes an event. Without collected data it means nothing, and lines with
      // other fields fall through unused.
      if (line->empty() && have_data) {
        std::optional<Json> event = mcp_bridge::parse_message(data, /*repair_utf8=*/true);
        data.clear();
        have_data = false;
        // An event that cannot be parsed is skipped and the wait for the reply goes on.
        if (!event || !event->is_object()) continue;
        if (event->contains("id")) return event;
        if (event->contains("method")) send(*event);
      }
    }
  } catch (const mcp_bridge::LoopbackError&) {
    return std::nullopt;
  }
  return _tool_error(request, _STREAM_ENDED);
}

// Nothing means no usable bridge, an empty object means the message was accepted without an
// answer, and anything else goes to the client. `unverified` is filled only when ownership of the
// port could not be settled, which lets handle_line word the error accordingly.
std::optional<Json> ShimSession::_proxy(const Json& message, std::string* unverified) {
  BridgeLookup lookup = _find_bridge();
  if (!lookup.unverified.empty()) {
    // Said once per reason, not on every request and heartbeat.
    static std::mutex said_lock;
    static std::string said;
    {
      // The reader and heartbeat threads both come here. Only the last reason is kept, so A, A, B,
      // A is printed three times.
      std::lock_guard lock(said_lock);
      if (said != lookup.unverified) {
        said = lookup.unverified;
        diag("veltrinvoice mcp shim: " + _unverified_message(lookup.unverified));
      }
    }
    if (unverified) *unverified = lookup.unverified;
  }
  const std::optional<Json>& state = lookup.record;
  if (!state) return std::nullopt;
  mcp_bridge::LoopbackRequest req;
  req.method = "POST";
  req.path = "/mcp";
  // Stands outside the try block, yet the conversion cannot throw: _find_bridge returns only
  // records whose token observe found to be a non-empty text.
  req.headers = {{"Authorization", "Bearer " + util::field(*state, "token").get<std::string>()},
                 {"Content-Type", "application/json"}};
  if (const std::string name = client_name(); !name.empty()) req.headers.emplace_back("X-VeltrinVoice-Client", name);
  try {
    req.body = util::dump_json(message);
    auto response = mcp_bridge::loopback_open(util::field(*state, "port").get<std::int64_t>(), req,
                                              is_long_call(message) ? _CAPTURE_TIMEOUT_S : _READ_TIMEOUT_S);
    const auto type = response->header("Content-Type");
    if (starts_with_ci(type, "text/event-stream")) return _consume_sse(*response, message);
    // A refused token is said in the connector's own words, whatever body came with it.
    if (response->status() == 401) return _tool_error(message, _TOKEN_REFUSED);
    const std::string body = response->read_body(MAX_REPLY_BYTES);
    // A JSON body is used whatever the status code, so a JSON-RPC error sent with, say, status 400
    // still reaches the client in the bridge's own words.
    if (starts_with_ci(type, "application/json") && !body.empty()) {
      std::optional<Json> reply = mcp_bridge::parse_message(body, /*repair_utf8=*/true);
      if (!reply) return std::nullopt;
      return reply;
    }
    if (response->status() == 202) return Json::object();
    return _tool_error(message, "The VeltrinVoice bridge answered HTTP " + std::to_string(response->status()) +
                                    " unexpectedly.");
  } catch (const std::exception&) {
    // Refused, reset, timed out or unreadable: all mean the app is not there for this request.
    return std::nullopt;
  }
}

void ShimSession::answer_locally(const Json& message) {
  if (auto reply = _answer_locally(message)) send(*reply);
}

// Blank lines are ignored, and garbled or oversized ones are skipped with a note on stderr, so one
// bad line does not end the session.
void ShimSession::handle_line(std::string_view raw) {
  if (util::is_blank(raw)) return;
  const std::optional<Json> msg =
      raw.size() > _MAX_LINE_BYTES ? std::nullopt : mcp_bridge::parse_message(raw, /*repair_utf8=*/true);
  if (!msg) {
    diag("veltrinvoice mcp shim: skipped a garbled line");
    return;
  }
  // Comes before any relaying, because _proxy sends the name as a header, and before the id test,
  // so that a message without an id can supply the name too.
  if (msg->is_object()) _note_client(*msg);
  // A message without an id is a notification and must not be answered; it is not relayed either.
  if (!msg->is_object() || !msg->contains("id")) return;
  const Json method = util::field(*msg, "method");
  if (method == "initialize") {
    std::optional<Json> reply = _proxy(*msg);
    // Only a result with a protocol version counts as a handshake. Anything else, a tool error
    // from _proxy included, is replaced by the local answer, so the client can start while the app
    // is closed.
    if (reply && reply->is_object() && util::field(*reply, "result").is_object() &&
        (*reply)["result"].contains("protocolVersion")) {
      Json& result = (*reply)["result"];
      if (!result.contains("capabilities")) result["capabilities"] = Json::object();
      Json& caps = result["capabilities"];
      if (caps.is_object()) {
        if (!caps.contains("tools")) caps["tools"] = Json::object();
        // Set whatever the bridge said, because notify_tools_changed sends this notification from
        // here when the app comes, goes or changes its tools.
        if (caps["tools"].is_object()) caps["tools"]["listChanged"] = true;
      }
      send(*reply);
    } else {
      answer_locally(*msg);
    }
    // Set only after the reply has been sent, so the watcher's notification cannot overtake the
    // handshake.
    initialized_.store(true);
    return;
  }
  if (method == "tools/list" || method == "tools/call" || method == "server/discover") {
    std::string unverified;
    if (std::optional<Json> reply = _proxy(*msg, &unverified)) {
      send(*reply);
    } else if (method == "tools/call") {
      send(_tool_error(*msg, unverified.empty() ? std::string(_DOWN_MESSAGE) : _unverified_message(unverified)));
    } else {
      answer_locally(*msg);
    }
    return;
  }
  // Other methods, ping among them, are answered here without asking the app.
  answer_locally(*msg);
}

// Called from the watcher thread, hence the atomic flag. A change before the handshake is dropped.
void ShimSession::notify_tools_changed() {
  if (initialized_.load()) send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}});
}

// Stays silent until a client name is known. Success needs a result that is exactly an empty
// object, so the tool errors _proxy may return count as failure.
bool ShimSession::heartbeat() {
  if (client_name().empty()) return false;
  const std::optional<Json> reply =
      _proxy(Json{{"jsonrpc", "2.0"}, {"id", "veltrinvoice-heartbeat"}, {"method", "ping"}});
  return reply && reply->is_object() && util::field(*reply, "result") == Json::object();
}

// Keeps a private copy of standard output for the protocol, then points the public one at stderr,
// so a stray print cannot corrupt the message stream. The copy must come first, or the original
// target would be lost. If copying fails, the descriptor is returned unchanged.
int _claim_protocol_stdout(int stdout_fd, int stderr_fd) {
#ifdef _WIN32
  // Binary, so that a line ends in "\n" alone, as the protocol's framing has it.
  const int proto = ::_dup(stdout_fd);
  if (proto < 0) return stdout_fd;
  (void)::_setmode(proto, _O_BINARY);
  (void)::_dup2(stderr_fd, stdout_fd);
#else
  // Asks for the lowest free number from 3 up, so the copy never lands on a standard descriptor,
  // and it closes itself when another program is executed.
  const int proto = ::fcntl(stdout_fd, F_DUPFD_CLOEXEC, 3);
  if (proto < 0) return stdout_fd;
  (void)::dup2(stderr_fd, stdout_fd);
#endif
  return proto;
}

// The returned flag stops the watch, but it is read only between polls, so stopping can take up to
// `poll_s`. An empty `on_tools_changed` turns off the comparison of tool revisions.
std::shared_ptr<std::atomic<bool>> _watch_for_update(std::function<void()> exit_for_update, double poll_s,
                                                     std::function<void()> on_tools_changed,
                                                     std::function<void()> on_app_quit) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Taken before the thread starts, so a stop written while the thread is still coming up counts
  // as later than the start.
  const double started = epoch_now();
  std::thread([=] {
    name_thread("mcp-shim-update-watch");
    std::optional<std::pair<bool, std::string>> seen;
    while (!stop->load()) {
      try {
        const std::optional<Json> record = mcp_bridge::read_state();
        // The thread ends after either callback, so an exit is signalled once. Without
        // `on_app_quit`, a stop is handled like an update.
        if (const auto says = mcp_bridge::state_says_exit(record, started)) {
          if (*says == mcp_bridge::STATE_UPDATING || !on_app_quit) exit_for_update();
          else on_app_quit();
          return;
        }
        if (on_tools_changed) {
          const auto now = observe(record);
          // The first look only sets the baseline, so starting up does not itself report a change.
          if (seen && *seen != now) on_tools_changed();
          seen = now;
        }
      } catch (...) {
      }
      // Outside the try block, so a round that fails still waits and cannot spin.
      sleep_s(poll_s);
    }
  }).detach();
  return stop;
}

// The thread keeps a reference and has no way to be stopped, so the session must live until the
// process ends.
void _start_heartbeat(ShimSession& session, double period_s) {
  std::thread([&session, period_s] {
    name_thread("mcp-shim-heartbeat");
    for (;;) {
      // Sleeps first: the first ping goes out one full period after the start.
      sleep_s(period_s);
      try {
        (void)session.heartbeat();
      } catch (...) {
      }
    }
  }).detach();
}

// A request that throws is noted and the next line is read; only the end of input finishes the
// loop.
int serve(std::istream& in, ShimSession& session) {
  std::string line;
  while (std::getline(in, line)) {
    try {
      session.handle_line(line);
    } catch (const std::exception& e) {
      diag(std::string("veltrinvoice mcp shim: request failed: ") + e.what());
    }
  }
  return 0;
}

// Starts neither the watcher nor the heartbeat, so this plain send needs no lock.
int serve(std::istream& in, std::ostream& out) {
  ShimSession session([&out](const Json& msg) {
    out << util::dump_json(msg) << '\n';
    out.flush();
  });
  return serve(in, session);
}

int main() {
  // Comes first, before anything else in main could print to standard output.
  const int proto = _claim_protocol_stdout();
  std::ios::sync_with_stdio(false);
  auto write_lock = std::make_shared<std::mutex>();
  auto send = [proto, write_lock](const Json& msg) {
    std::string line;
    // A message that cannot be written as JSON is dropped whole, before any byte goes out.
    try {
      line = util::dump_json(msg) + "\n";
    } catch (...) {
      return;
    }
    // Held for the entire line, because replies, notifications from the watcher and exits come
    // from different threads.
    std::lock_guard lock(*write_lock);
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(proto, line.data() + done, line.size() - done);
      // A pipe may take only part of a line, so the loop goes on from where it stopped.
      if (n > 0) done += static_cast<std::size_t>(n);
      else if (n < 0 && errno == EINTR) continue;
      else return;  // the client went away; keep reading until its end of input
    }
  };
  // Leaves under the write lock, so no half-written line is cut off; the descriptor is
  // unbuffered, so there is nothing else to flush.
  auto leave = [write_lock](const char* why) {
    diag(why);
    // Never released, since the process ends on the next line; until then it keeps other threads
    // from starting a new line.
    write_lock->lock();
    ::_exit(0);
  };
  // Never destroyed: the watcher and heartbeat threads may use it until the process ends.
  auto* session = new ShimSession(send);
  // The stop flag is not kept, as this watch is meant to last as long as the process.
  _watch_for_update([leave] { leave("veltrinvoice mcp shim: exiting for app update"); }, _UPDATE_POLL_S,
                    [session] { session->notify_tools_changed(); },
                    [leave] {
                      leave("veltrinvoice mcp shim: VeltrinVoice was closed \u2014 exiting with it (the AI app starts a "
                            "fresh connector when it reconnects)");
                    });
  _start_heartbeat(*session);
  // Blocks until the client closes standard input, which is the normal way out.
  const int rc = serve(std::cin, *session);
  // The detached threads must not hold the process open or race static destruction.
  std::cout.flush();
  ::_exit(rc);
}

}  // namespace vv::mcp_stdio
