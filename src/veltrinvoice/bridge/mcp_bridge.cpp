/*
 * Serves JSON-RPC 2.0 messages to local AI clients over a loopback socket and holds the requests
 * that wait for the owner's next capture. The handle, its accept thread and whatever serves a
 * connection share one core, so that core has to cope with calls from several threads. It keeps
 * settings, parked waits, last-contact times and open connections under a separate mutex each, and
 * calls into tickets or the host after letting the lock go. Starting clears the stopping flag
 * before the accept thread exists. Stopping sets the flag, ends the waits, joins the accept
 * thread, wakes the open connections and then settles the state file.
 */
#include "veltrinvoice/bridge/mcp_bridge.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>

#include "veltrinvoice/bridge/loopback_listener.h"
#include "veltrinvoice/bridge/mcp_http.h"
#include "veltrinvoice/bridge/mcp_state.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/secure_bytes.h"
#include "veltrinvoice/util/sockets.h"
#include "veltrinvoice/util/thread.h"

namespace vv::mcp_bridge {

namespace sockets = util::sockets;

using util::Json;

namespace {

// Wall-clock seconds with their fraction. This clock can jump when the system time is set, so
// parked waits are timed by the monotonic clock instead.
double real_epoch() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The result holds exactly the keys of TOOL_SWITCH_KEYS, each a boolean. A missing key means on
// and an unknown key is dropped: {"ask_voice": false} gives ask_voice off and the other four on.
Json tools_map(const Json& value) {
  Json out = Json::object();
  const bool given = value.is_object() && !value.empty();
  for (const char* key : TOOL_SWITCH_KEYS) {
    bool on = true;
    if (given)
      if (auto it = value.find(key); it != value.end()) on = util::truthy(*it);
    out[key] = on;
  }
  return out;
}

// A map is taken as it stands, with no defaults filled in: {"enabled": true} for auto_capture
// stays without a scope. The fallback replaces only a value that is not a map.
Json map_or(const Json& value, Json fallback) { return value.is_object() ? value : std::move(fallback); }
// Nothing is coerced: 1 or "true" becomes null, which readers take as unknown rather than as
// false.
Json bool_or_unknown(const Json& value) { return value.is_boolean() ? value : Json(); }
Json text_or_unknown(const Json& value) { return value.is_string() ? value : Json(); }

Json auto_capture_of(const Json& v) { return map_or(v, Json{{"enabled", false}, {"scope", "active_window"}}); }
Json enabled_block_of(const Json& v) { return map_or(v, Json{{"enabled", false}}); }

// The same value with every map's keys in sorted order (UTF-8 byte order is code-point order).
Json sorted_keys(const Json& v) {
  // Inserting in sorted order gives the same dump whichever order the keys arrived in, whether the
  // map type sorts by itself or keeps insertion order.
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) out[k] = sorted_keys(v.at(k));
    return out;
  }
  // Items keep their order, which carries meaning, and only the maps inside are sorted: [{"b": 1,
  // "a": 2}] becomes [{"a": 2, "b": 1}].
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(sorted_keys(item));
    return out;
  }
  return v;
}

}  // namespace

// ---- BridgeCore ------------------------------------------------------------------------------

BridgeCore::BridgeCore(std::shared_ptr<const BridgeHost> bridge_host, BridgeArgs args)
    : port(args.port),
      server_name(std::move(args.server_name)),
      server_version(std::move(args.server_version)),
      capture_wait_s(args.capture_wait_s),
      keepalive_s(args.keepalive_s),
      manage_state(args.manage_state_file),
      list_changed(args.list_changed),
      host(std::move(bridge_host)),
      long_calls(std::move(args.long_calls)),
      http(args.http),
      catalog_(std::move(args.catalog)),
      epoch_clock_(args.epoch_clock ? std::move(args.epoch_clock) : std::function<double()>(real_epoch)),
      monotonic_clock_(args.monotonic_clock ? std::move(args.monotonic_clock)
                                            : std::function<double()>(monotonic_seconds)) {
  // The first snapshot goes through the same helpers as the later setters, so readers meet the
  // same shapes before and after a retune.
  BridgeSettings s;
  s.tools_enabled = tools_map(args.tools_enabled);
  s.auto_capture = auto_capture_of(args.auto_capture);
  s.capture_stream = enabled_block_of(args.capture_stream);
  s.interact = enabled_block_of(args.interact);
  s.window_grab = bool_or_unknown(args.window_grab);
  s.window_scroll = text_or_unknown(args.window_scroll);
  s.window_focus = bool_or_unknown(args.window_focus);
  s.token = std::move(args.token);
  settings_ = std::make_shared<const BridgeSettings>(std::move(s));
}

// The caller gets its own reference, so the snapshot stays alive and unchanged for as long as it
// is held, even if a replacement comes in meanwhile.
std::shared_ptr<const BridgeSettings> BridgeCore::settings() const {
  std::lock_guard lock(settings_lock_);
  return settings_;
}

// The new snapshot is built before the lock is taken, so readers never wait for the copying. This
// only swaps: a caller that changes one field must serialise its read, change and replace, as
// update_settings does.
void BridgeCore::replace_settings(BridgeSettings next) {
  auto fresh = std::make_shared<const BridgeSettings>(std::move(next));
  std::lock_guard lock(settings_lock_);
  settings_ = std::move(fresh);
}

// With the default limits, 64 + 2 * 16 = 96 listed entries make this return false. The descriptor
// is then neither recorded nor closed here.
bool BridgeCore::register_connection(int fd) {
  std::lock_guard lock(connections_lock_);
  // Ended connections linger only until their threads notice; this bound keeps a flood from
  // outrunning them.
  if (connections_.size() >= http.max_connections + 2 * http.max_pending) return false;
  std::size_t pending = 0;
  for (const auto& c : connections_)
    if (!c.admitted && !c.ended) ++pending;
  // The list is in accept order, so the oldest pending connection goes first. With a budget of 16
  // and 16 pending, one is ended and the newcomer brings the count back to 16. The floor of 1
  // leaves room for the newcomer even when the budget is 0.
  for (auto& c : connections_) {
    if (pending < std::max<std::size_t>(http.max_pending, 1)) break;
    if (c.admitted || c.ended) continue;
    c.ended = true;
    // Shut down but not closed: the entry and its descriptor number stay taken until
    // close_connection runs, so the number cannot be reused while its thread still holds it.
    sockets::shutdown_both(c.fd);
    --pending;
  }
  connections_.push_back(OpenConnection{fd});
  return true;
}

// Counting and admitting happen under one lock, so two connections cannot both take the last slot.
bool BridgeCore::admit_connection(int fd) {
  std::lock_guard lock(connections_lock_);
  std::size_t admitted = 0;
  OpenConnection* self = nullptr;
  for (auto& c : connections_) {
    if (c.admitted) ++admitted;
    if (c.fd == fd) self = &c;
  }
  // A connection ended to make room stays refused even if its token arrives just afterwards.
  if (!self || self->ended) return false;
  // This comes before the limit check, so later requests on an admitted connection still pass when
  // all slots are in use.
  if (self->admitted) return true;
  if (admitted >= http.max_connections) return false;
  self->admitted = true;
  return true;
}

// Removing the entry and closing the descriptor under one lock means that a wake-up or an
// eviction, which needs the same lock, never acts on a number that has been closed and reused.
void BridgeCore::close_connection(int fd) {
  std::lock_guard lock(connections_lock_);
  std::erase_if(connections_, [fd](const OpenConnection& c) { return c.fd == fd; });
  sockets::close(fd);
}

std::size_t BridgeCore::connection_count() const {
  std::lock_guard lock(connections_lock_);
  return connections_.size();
}

std::size_t BridgeCore::pending_count() const {
  std::lock_guard lock(connections_lock_);
  return static_cast<std::size_t>(
      std::count_if(connections_.begin(), connections_.end(), [](const OpenConnection& c) { return !c.admitted && !c.ended; }));
}

void BridgeCore::wake_connections() {
  std::lock_guard lock(connections_lock_);
  for (const auto& c : connections_) sockets::shutdown_read(c.fd);
}

double BridgeCore::epoch_now() const { return epoch_clock_(); }
double BridgeCore::monotonic_now() const { return monotonic_clock_(); }

bool BridgeCore::check_auth(const std::optional<std::string>& authorization) const {
  const auto s = settings();
  // Without this, an empty token would make "Bearer " followed by nothing a valid credential.
  if (s->token.empty()) return false;
  // Neither the token's length nor where the header first differs shows in the time taken.
  const std::string expected = "Bearer " + s->token;
  // The scheme name is case-insensitive and may be followed by more than one blank (RFC 9110),
  // so "bearer <token>" is the same credential; only the token itself is compared.
  std::string header = authorization.value_or(std::string());
  // Reads the first six characters unchecked, so the length test must come first. Setting bit 0x20
  // lowers ASCII letters: 'B' is 0x42 and becomes 0x62, 'b'.
  const auto scheme_is_bearer = [&] {
    static constexpr char kScheme[] = "bearer";
    for (std::size_t i = 0; i < 6; ++i)
      if ((header[i] | 0x20) != kScheme[i]) return false;
    return true;
  };
  // Rewrites the header to the expected form: "bEARER   abc" becomes "Bearer abc". With blanks
  // only after the scheme it becomes "Bearer ", which cannot equal a non-empty token. A header
  // with another scheme is compared unchanged and fails.
  if (header.size() > 6 && header[6] == ' ' && scheme_is_bearer()) {
    const std::size_t token_at = header.find_first_not_of(' ', 6);
    header = "Bearer " + (token_at == std::string::npos ? std::string() : header.substr(token_at));
  }
  return util::secrets_equal(expected, header);
}

// An absent catalog or one that returns something other than an array gives an empty array, so
// tools/list can rely on the type.
Json BridgeCore::specs() const {
  if (!catalog_.specs) return Json::array();
  Json list = catalog_.specs(*settings());
  return list.is_array() ? list : Json::array();
}

std::string BridgeCore::instructions() const {
  return catalog_.instructions ? catalog_.instructions(*settings()) : std::string();
}

std::string BridgeCore::tools_rev() const {
  // Both read one snapshot, so a retune in between cannot mix two states.
  const auto s = settings();
  Json specs = catalog_.specs ? catalog_.specs(*s) : Json::array();
  if (!specs.is_array()) specs = Json::array();
  const std::string instructions = catalog_.instructions ? catalog_.instructions(*s) : std::string();
  // Wrapping both parts in an array keeps the boundary between them in the hashed text. Changing
  // either the specs or the instructions therefore changes the input of the hash.
  const Json both = Json::array({sorted_keys(specs), instructions});
  return util::sha1_hex(util::dump_json(both)).substr(0, 12);
}

bool BridgeCore::stream_enabled() const {
  const auto s = settings();
  return util::truthy(util::field(s->capture_stream, "enabled"));
}

// Each parked ticket needs a matching unpark_wait. Delivering or cancelling leaves it in the list,
// and its client still counts as waiting until then.
std::shared_ptr<WaitTicket> BridgeCore::park_wait(const std::string& client, bool follow, double timeout_s) {
  auto ticket = std::make_shared<WaitTicket>(client, follow, timeout_s, monotonic_now());
  {
    std::lock_guard lock(waits_lock_);
    waits_.push_back(ticket);
  }
  log("mcp: " + client + " is waiting for the next capture (follow " + (follow ? "on" : "off") + ", timeout " +
      std::to_string(static_cast<long long>(timeout_s)) + "s)");
  // Has to run after the lock is released: it calls waiting_clients, which takes the same
  // non-recursive mutex and would deadlock.
  _notify_waits();
  return ticket;
}

void BridgeCore::unpark_wait(const std::shared_ptr<WaitTicket>& ticket) {
  {
    std::lock_guard lock(waits_lock_);
    auto it = std::find(waits_.begin(), waits_.end(), ticket);
    // A second unpark of the same ticket ends here, so the host is told only of real changes.
    if (it == waits_.end()) return;
    waits_.erase(it);
  }
  _notify_waits();
}

// Names come once each, in the order they first parked: waits from a, b and a give a, b. The
// copied pointers keep the tickets alive if another thread unparks them meanwhile.
std::vector<std::string> BridgeCore::waiting_clients() const {
  std::vector<std::shared_ptr<WaitTicket>> copy;
  {
    std::lock_guard lock(waits_lock_);
    copy = waits_;
  }
  std::vector<std::string> out;
  for (const auto& t : copy)
    if (std::find(out.begin(), out.end(), t->client) == out.end()) out.push_back(t->client);
  return out;
}

void BridgeCore::_note_live(const std::string& client) {
  // Contacts without a name of their own are not recorded, since they would all merge into one
  // entry.
  if (client.empty() || client == GENERIC_CLIENT) return;
  const double now = epoch_now();
  std::lock_guard lock(live_lock_);
  std::erase_if(live_, [&](const auto& e) { return now - e.second > LIVE_WINDOW_S; });
  live_[client] = now;
  // Runs after the insert, so a 65th name pushes out the client with the oldest contact.
  while (live_.size() > LIVE_CAP) {
    auto oldest = std::min_element(live_.begin(), live_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    live_.erase(oldest);
  }
}

void BridgeCore::forget_live() {
  std::lock_guard lock(live_lock_);
  live_.clear();
}

std::map<std::string, double> BridgeCore::live_clients(std::optional<double> now, std::optional<double> window_s) const {
  const double t = now.value_or(epoch_now());
  const double window = window_s.value_or(LIVE_WINDOW_S);
  std::map<std::string, double> copy;
  {
    std::lock_guard lock(live_lock_);
    // Expired entries leave the stored map itself, which is why live_ is mutable in this const
    // method.
    std::erase_if(live_, [&](const auto& e) { return t - e.second > window; });
    copy = live_;
  }
  // A parked client sends nothing while it waits, and the default wait of 110 s outlasts the 45 s
  // window, so waiting clients are added with the current time. One that already has a contact
  // time keeps it. The call comes after live_lock_ is released, so the two locks never nest.
  for (const auto& name : waiting_clients()) copy.try_emplace(name, t);
  return copy;
}

// Tickets are picked under the lock and delivered to after it, so a slow delivery does not hold up
// parking or unparking.
std::vector<std::string> BridgeCore::publish_capture(const Json& payload, std::optional<double> started_at) {
  std::vector<std::shared_ptr<WaitTicket>> picked;
  {
    std::lock_guard lock(waits_lock_);
    for (const auto& t : waits_) {
      if (t->ended()) continue;
      // Someone who parked after the capture began did not ask for it. With started_at 100.0, a
      // wait parked at 99.0 gets the capture and one parked at 100.5 keeps waiting. Tickets are
      // stamped from monotonic_now(), so started_at must come from that clock.
      if (started_at && t->parked_at > *started_at) continue;
      picked.push_back(t);
    }
  }
  std::vector<std::string> names;
  for (const auto& t : picked) {
    try {
      t->deliver(payload);
    } catch (...) {
      // One wait that cannot take the capture must not keep it from the others.
    }
    if (std::find(names.begin(), names.end(), t->client) == names.end()) names.push_back(t->client);
  }
  return names;
}

// Without a client, all waits that have not ended are picked. An absent message becomes
// CANCELLED_MESSAGE, while an empty string is passed on as given.
std::size_t BridgeCore::cancel_waits(const std::optional<std::string>& client, const std::string& reason,
                                     const std::optional<std::string>& message) {
  std::vector<std::shared_ptr<WaitTicket>> picked;
  {
    std::lock_guard lock(waits_lock_);
    for (const auto& t : waits_)
      if (!t->ended() && (!client || t->client == *client)) picked.push_back(t);
  }
  const std::string text = message.value_or(CANCELLED_MESSAGE);
  std::size_t count = 0;
  // Another thread may end one of them between the pick and here; only the ends made here count.
  for (const auto& t : picked)
    if (t->end(reason, text)) ++count;
  return count;
}

// The caller must not hold waits_lock_. Exceptions from the host are dropped, so a failing
// observer cannot make a park or unpark fail.
void BridgeCore::_notify_waits() const {
  if (!host || !host->waits_changed) return;
  try {
    host->waits_changed(waiting_clients());
  } catch (...) {
  }
}

void BridgeCore::_activity(const std::string& client, const std::string& tool) const {
  if (!host || !host->activity) return;
  try {
    host->activity(client, tool);
  } catch (...) {
  }
}

RpcAnswer BridgeCore::handle_message(const Json& body, const Headers* headers) {
  RpcAnswer answer = _dispatch(body, headers);
  // Done here once because _dispatch returns from many places. Error replies to modern requests
  // are marked too, while notifications have no reply to mark.
  if (answer.reply && is_modern(body)) mark_complete(*answer.reply);
  return answer;
}

RpcAnswer BridgeCore::_dispatch(const Json& body, const Headers* headers) {
  // A batch has no single id to answer to, so the error carries a null one.
  if (body.is_array())
    return {400, _rpc_error(Json(), INVALID_REQUEST,
                            "JSON-RPC batching is not supported \u2014 send a single message per request")};
  // The type test has to come first, because value() throws on anything but an object.
  if (!body.is_object() || body.value("jsonrpc", Json()) != "2.0")
    return {400, _rpc_error(Json(), INVALID_REQUEST, "not a JSON-RPC 2.0 message")};
  // A message without an id is a notification and gets 202 with no body. This precedes the method
  // lookup, so even a tools/call sent without an id is not run.
  if (!body.contains("id")) return {202, std::nullopt};
  const Json& id = body["id"];
  auto method_it = body.find("method");
  if (method_it == body.end() || !method_it->is_string()) {
    // A message with an id but no method can be the client's answer to a request, so it is
    // acknowledged rather than refused.
    if (body.contains("result") || body.contains("error")) return {202, std::nullopt};
    return {400, _rpc_error(id, INVALID_REQUEST, "missing method")};
  }
  const std::string method = method_it->get<std::string>();
  // Comes before anything with a side effect, so a refused message neither counts as contact nor
  // reaches the host.
  if (auto refusal = _check_era_headers(body, headers, method)) return *refusal;

  Json params = body.contains("params") && body["params"].is_object() ? body["params"] : Json::object();
  const bool modern = is_modern(body);
  if (modern) {
    // Both at() calls throw on a missing key, so this relies on is_modern being true only when
    // _meta holds the version key.
    const Json& requested = params.at("_meta").at(META_VERSION_KEY);
    if (requested != MODERN_VERSION) return {200, _rpc_error(id, UNSUPPORTED_PROTOCOL_VERSION, "Unsupported protocol version",
                                                             unsupported_version_error(requested)["data"])};
  }

  const std::string client = client_name_from(body, headers);
  // Placed after the version check, so a request for an unsupported version does not make its
  // client count as live.
  _note_live(client);

  if (method == "initialize") {
    _activity(client, "initialize");
    log("mcp: initialize from " + client);
    return {200, _rpc_result(id, build_initialize_result(params.value("protocolVersion", Json()), server_name,
                                                         server_version, instructions(), list_changed))};
  }
  if (method == "server/discover") {
    _activity(client, "server/discover");
    return {200, _rpc_result(id, build_discover_result(server_name, server_version, instructions(), list_changed))};
  }
  // A ping refreshes the client's contact time above but is not reported to the host as activity.
  if (method == "ping") return {200, _rpc_result(id, Json::object())};
  if (method == "tools/list") {
    _activity(client, "tools/list");
    Json result = Json{{"tools", specs()}};
    if (modern) {
      result["ttlMs"] = TOOLS_TTL_MS;
      result["cacheScope"] = CACHE_SCOPE;
    }
    return {200, _rpc_result(id, std::move(result))};
  }
  if (method == "tools/call") return _tools_call(id, params, body, headers);
  return {200, _rpc_error(id, METHOD_NOT_FOUND, "method not found: " + method)};
}

// ---- MCPBridge -------------------------------------------------------------------------------

struct MCPBridge::Listener {
  // Dropping a Listener does not close this descriptor; close_listener does, after the thread has
  // ended.
  int fd = -1;
  util::NamedThread thread;
};

namespace {

// Holds its own reference to the core, but only borrows fd, which must stay open until this thread
// is joined.
void accept_loop(std::stop_token stop, std::shared_ptr<BridgeCore> core, int fd) {
  const int poll_ms = static_cast<int>(ACCEPT_POLL_S * 1000);
  std::string failure;
  while (!stop.stop_requested()) {
    pollfd p = sockets::poll_entry(fd, POLLIN);
    const int r = sockets::poll(&p, 1, poll_ms);
    // Checked again right after the poll, because stopping shuts the socket down and the resulting
    // event would otherwise be taken for a failure below.
    if (stop.stop_requested()) break;
    if (r < 0) {
      const int err = sockets::last_error();
      if (err == EINTR) continue;
      failure = sockets::error_text(err);
      break;
    }
    if (r == 0) continue;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      failure = "the listening socket failed";
      break;
    }
    const int conn = sockets::accept(fd);
    if (conn < 0) {
      // A peer that gave up before the accept, or a process out of descriptors for a moment:
      // the listener itself is fine.
      const int err = sockets::last_error();
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EMFILE || err == ENFILE ||
          err == ENOBUFS || err == ENOMEM || err == EPROTO || err == EPERM)
        continue;
      failure = sockets::error_text(err);
      break;
    }
    // A throw for one connection must not end the loop for all later ones.
    try {
      serve_connection(core, conn);
    } catch (...) {
      sockets::close(conn);
    }
  }
  // An ordinary stop leaves failure empty. The stopping test covers a socket error that arrives
  // just as the owner is shutting down, since that flag is set before the thread is asked to stop.
  if (!failure.empty() && !core->stopping()) log("mcp: server loop ended unexpectedly: " + failure, "warning");
}

}  // namespace

MCPBridge::MCPBridge(std::shared_ptr<const BridgeHost> host, BridgeArgs args)
    : core_(std::make_shared<BridgeCore>(std::move(host), std::move(args))) {}

MCPBridge::~MCPBridge() {
  // An exception leaving a destructor would end the process, so locking and joining are wrapped.
  // Parked waits are not cancelled here, unlike in stop.
  try {
    std::lock_guard lock(run_lock_);
    core_->set_stopping(true);
    close_listener(false);
  } catch (...) {
  }
}

// The change works on a copy, so if it throws, the current settings stay. It must not call start,
// stop, running or another setter, because run_lock_ is not recursive. A retune also waits while a
// stop is joining the accept thread.
void MCPBridge::update_settings(const std::function<void(BridgeSettings&)>& change) {
  // Owner-side writes are serialised here, so two retunes never lose one another's field.
  std::lock_guard lock(run_lock_);
  BridgeSettings next = *core_->settings();
  change(next);
  core_->replace_settings(std::move(next));
}

void MCPBridge::set_token(std::string token) {
  update_settings([&](BridgeSettings& s) { s.token = std::move(token); });
}
// Replaces the whole map instead of merging into it: passing {"ask_voice": false} turns the other
// four switches back on, whatever they were before.
void MCPBridge::set_tools_enabled(const Json& v) {
  update_settings([&](BridgeSettings& s) { s.tools_enabled = tools_map(v); });
}
void MCPBridge::set_auto_capture(const Json& v) {
  update_settings([&](BridgeSettings& s) { s.auto_capture = auto_capture_of(v); });
}
void MCPBridge::set_capture_stream(const Json& v) {
  update_settings([&](BridgeSettings& s) { s.capture_stream = enabled_block_of(v); });
}
void MCPBridge::set_interact(const Json& v) {
  update_settings([&](BridgeSettings& s) { s.interact = enabled_block_of(v); });
}
// A value that is not a boolean clears an earlier answer back to null.
void MCPBridge::set_window_grab(const Json& v) {
  update_settings([&](BridgeSettings& s) { s.window_grab = bool_or_unknown(v); });
}
void MCPBridge::set_window_scroll(const Json& v) {
  update_settings([&](BridgeSettings& s) { s.window_scroll = text_or_unknown(v); });
}
void MCPBridge::set_window_focus(const Json& v) {
  update_settings([&](BridgeSettings& s) { s.window_focus = bool_or_unknown(v); });
}

// Can block for a moment while a stop is in progress, since stop holds the lock until it has
// finished.
bool MCPBridge::running() const {
  std::lock_guard lock(run_lock_);
  return listener_ != nullptr;
}

void MCPBridge::start() {
  std::lock_guard lock(run_lock_);
  if (listener_) return;
  // Must precede the thread: a connection accepted at once would otherwise see the flag left by an
  // earlier stop.
  core_->set_stopping(false);
  auto listener = std::make_shared<Listener>();
  listener->fd = open_loopback_listener(core_->port);  // throws for a taken port; nothing is kept
  listener->thread = util::NamedThread("mcp-bridge", accept_loop, core_, listener->fd);
  listener_ = std::move(listener);
  // Written once the port is bound and the thread exists, so whoever finds the running record can
  // connect.
  if (core_->manage_state)
    write_state(core_->port, core_->settings()->token, core_->server_version, STATE_RUNNING, core_->tools_rev());
  log("mcp: bridge listening on 127.0.0.1:" + std::to_string(core_->port));
}

// The caller holds run_lock_. Moving the pointer out first makes a repeated call do nothing.
void MCPBridge::close_listener(bool log_it) {
  auto listener = std::move(listener_);
  if (!listener) return;
  // The order matters: ask, wake, join, then close. Closing before the join could let the
  // descriptor number be reused while the accept thread is still polling it.
  listener->thread.request_stop();
  // Wakes the accept thread's poll at once rather than at its next 0.2 s tick.
  if (sockets::shutdown_both(listener->fd) != 0 && sockets::last_error() != ENOTCONN && log_it)
    log("mcp: stop: " + sockets::error_text(sockets::last_error()), "debug");
  // If the shutdown does not wake the poll, its 200 ms timeout still lets the thread see the stop
  // request. ENOTCONN is not logged above because a listening socket has no peer.
  if (listener->thread.joinable()) listener->thread.join();
  if (sockets::close(listener->fd) != 0 && log_it) log("mcp: stop: " + sockets::error_text(sockets::last_error()), "debug");
  if (log_it) log("mcp: bridge stopped");
}

void MCPBridge::stop(bool final) {
  std::lock_guard lock(run_lock_);
  // Set before anything is woken, so threads that wake up already see that the bridge is stopping.
  core_->set_stopping(true);
  core_->cancel_waits(std::nullopt, "stopped", std::string(STOPPED_MESSAGE));
  core_->forget_live();
  close_listener(true);
  // Follows the join, so no connection accepted at the last moment can be added by the accept loop
  // after this pass.
  core_->wake_connections();
  // Reached even when no listener was open, so stopping a bridge that never started still settles
  // the record.
  if (core_->manage_state) {
    // Both re-read the record under the state file's lock, so an update marker written in the
    // meantime is never overwritten or deleted.
    if (final) write_stopped_state(core_->port, core_->server_version);
    else clear_state_unless_updating();
  }
}

}  // namespace vv::mcp_bridge
