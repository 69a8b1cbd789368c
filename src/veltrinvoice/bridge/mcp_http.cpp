/*
 * Speaks HTTP/1.x by hand on an already accepted socket, with one detached thread per registered
 * connection. Bytes gather in a shared buffer, a head is parsed from it, and the route then checks
 * token, connection slot, origin and host before it reads a body. Short JSON-RPC calls get one
 * JSON reply and may leave the connection open; long tool calls and the capture wait become event
 * streams that end by closing. The close, broken, streaming and refused flags carry a decision
 * from one step to the next, so a reply, a stream and the read loop agree on when the connection
 * ends.
 */
#include "veltrinvoice/bridge/mcp_http.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/local_time.h"
#include "veltrinvoice/util/sockets.h"
#include "veltrinvoice/util/thread.h"
#include "veltrinvoice/util/unicode.h"
#include "veltrinvoice/util/url_authority.h"

namespace vv::mcp_bridge {

namespace sockets = util::sockets;

using util::Json;

namespace {

// Header lines and the request line are short in every real client; a header block this large
// is a flood.
constexpr std::size_t MAX_LINE = 8192;
// Both limits apply to the headers of one request. The count is tested before a header is stored,
// so the hundredth is accepted and the next one is refused with 431.
constexpr std::size_t HEADER_COUNT_MAX = 100;
constexpr std::size_t HEADER_BLOCK_MAX = 64 * 1024;
// Unread input thrown away after a refusal before the socket closes.
constexpr std::size_t LINGER_MAX_BYTES = 2 << 20;

using Clock = std::chrono::steady_clock;

// Deadlines use the steady clock, so a change of the system time neither cuts a wait short nor
// stretches it. Fractions of a second survive the conversion.
Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The cast to unsigned char matters: tolower is undefined for negative values, which a plain char
// can hold for bytes above 127.
std::string http_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequal(std::string_view a, std::string_view b) { return http_lower(a) == http_lower(b); }

// The result is a view into the caller's text, so it must be copied before that text goes away, as
// both the header parser and Request::all do.
std::string_view http_trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// IMF-fixdate, written by hand so the process locale cannot change a day or month name.
std::string http_date() {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  const std::tm tm = util::utc_tm(now);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// An exact match on the whole name, so a longer name that merely begins with localhost fails. The
// IPv6 form is expected without brackets; both callers strip them first.
bool loopback_name(std::string_view host) {
  const std::string h = http_lower(host);
  return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

// Empty text is refused as well as signs and blanks, so a caller may convert what passes without
// checking for a missing number, though it must still bound the length.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One query value decoded the way form data is: '+' is a blank, %XX a byte.
std::string form_decode(std::string_view s) {
  // A percent sign without two hex digits after it is kept as text instead of failing: "%41+b"
  // gives "A b", while "%4" and "%zz" come out unchanged.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of `key` in a query string, or nothing.
std::optional<std::string> query_first(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    // The key is decoded before it is compared, so an escaped spelling matches too. With no '='
    // the whole pair is the key, and the answer is an empty string, which differs from the nothing
    // returned for an absent key.
    if (form_decode(pair.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// Sentence pieces for one long tool: the progress message while waiting, the end of the text sent
// when the bridge stops, and the log's note on what happens after the client leaves. The middle
// one must read on from "was stopped before the".
struct Phrases {
  const char* waiting;
  const char* stopped;
  const char* gone;
};

Phrases phrases_of(const std::string& tool) {
  if (tool == "scroll_and_capture")
    return {"Scrolling and capturing the window", "window was captured.",
            "a whole-page capture still finishes into History"};
  if (tool == "ask_voice") return {"Waiting for the user to answer", "user answered.", "the question stays on screen"};
  return {"Waiting for the user to finish the capture", "capture finished.", "capture continues into History"};
}

bool is_long_tool(const Json& name) {
  return name.is_string() &&
         std::any_of(LONG_WAIT_TOOLS.begin(), LONG_WAIT_TOOLS.end(),
                     [&](std::string_view t) { return name.get_ref<const std::string&>() == t; });
}

// A long call: a JSON-RPC 2.0 tools/call with an id, a params object and a long tool's name.
bool is_long_call(const Json& body) {
  // Lookups go through value() with a null default, so a missing member compares unequal instead
  // of throwing. A call without an id is no long call, because there would be nothing to address
  // the final result to.
  if (!body.is_object() || body.value("jsonrpc", Json()) != "2.0" || body.value("method", Json()) != "tools/call" ||
      !body.contains("id"))
    return false;
  auto p = body.find("params");
  return p != body.end() && p->is_object() && is_long_tool(p->value("name", Json()));
}

// A whole number of screens is sent as an integer, as the host reported it.
Json number_value(double v) {
  // The bound sits just under 2^53, below which a double holds whole numbers exactly, so the cast
  // loses nothing: 3.0 is sent as 3, and 2.5 stays a double.
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9e15) return static_cast<std::int64_t>(v);
  return v;
}

// One parsed request head. Headers keep their arrival order and their duplicates, which the
// origin, host and length checks depend on.
struct Request {
  std::string method;
  std::string target;
  std::string path;
  std::string query;
  bool http10 = false;
  Headers headers;

  std::optional<std::string> header(std::string_view name) const { return header_value(headers, name); }
  // Returns every value of a repeated header. Checks that must not be satisfied by the first copy
  // alone use this instead of header().
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
      if (iequal(k, name)) out.emplace_back(http_trim_ows(v));
    return out;
  }
};

// How reading a head ended. On gone the connection closes without an answer, since the peer left
// or ran out of time; bad_request is answered with 400 and too_large with 431.
enum class ReadOutcome { ok, gone, bad_request, too_large };

// Runs on its own thread and handles requests strictly one after another, so its fields need no
// lock. It uses the descriptor but does not close it; serve_connection does that through the core
// after run() returns.
class Connection {
 public:
  Connection(std::shared_ptr<BridgeCore> core, int fd) : core_(std::move(core)), fd_(fd) {}

  void run() {
    set_send_timeout();
    while (!close_ && !core_->stopping()) {
      Request req;
      // Cleared before reading, so that the log line for a malformed head does not show the method
      // and path of the previous request.
      current_ = Request{};
      const ReadOutcome got = read_head(req);
      if (got == ReadOutcome::gone) break;
      if (got == ReadOutcome::bad_request) {
        reply(400, {}, std::nullopt, true);
        break;
      }
      if (got == ReadOutcome::too_large) {
        reply(431, {}, std::nullopt, true);
        break;
      }
      handle(req);
    }
    // Only after a refusal that also closes can unread input be expected, so an ordinary end skips
    // the extra second of waiting.
    if (refused_) linger();
  }

 private:
  // ---- socket ---------------------------------------------------------------------------------

  // After a refusal the peer may still be sending what was never read. Closing at once would
  // answer it with a reset that can destroy the refusal before the peer reads it, so the
  // sending side is closed first and a bounded amount of input is read and thrown away.
  void linger() {
    sockets::shutdown_write(fd_);
    const auto until = after(1.0);
    std::size_t dropped = 0;
    char buf[16384];
    while (dropped < LINGER_MAX_BYTES) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p = sockets::poll_entry(fd_, POLLIN);
      // The time left is worked out again on each pass, so a peer that keeps sending small pieces
      // cannot extend the one second. A quiet or closed peer ends the loop too.
      if (left <= 0 || sockets::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      const auto n = sockets::recv(fd_, buf, sizeof buf);
      if (n <= 0) break;
      dropped += static_cast<std::size_t>(n);
    }
  }

  void set_send_timeout() {
    sockets::set_send_timeout(fd_, core_->http.socket_timeout_s);
  }

  bool send_all(std::string_view data) {
    // Once a send has failed, later calls fail at once. A partly written message cannot be
    // resumed, and anything sent after it would be read as its continuation.
    if (broken_) return false;
    for (std::size_t done = 0; done < data.size();) {
      // A send may take only part of the data, so the loop goes on from what was accepted. An
      // interrupted call is repeated and does not count as a broken connection.
      const auto n = sockets::send(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (sockets::last_error() == EINTR) continue;
        broken_ = true;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Waits for more bytes until `deadline`; false when the peer went away or time ran out.
  bool fill(Clock::time_point deadline) {
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p = sockets::poll_entry(fd_, POLLIN);
      // Polls in slices of at most one second and then looks at the deadline again. One successful
      // read returns at once, however little arrived, so callers loop until they have what they
      // need.
      const int r = sockets::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (r < 0 && sockets::last_error() != EINTR) return false;
      if (r <= 0) continue;
      char buf[16384];
      const auto n = sockets::recv(fd_, buf, sizeof buf);
      if (n < 0 && sockets::last_error() == EINTR) continue;
      // Zero bytes after a successful poll means the peer closed its side, which is treated like
      // an error: no further input can complete the request.
      if (n <= 0) return false;
      buf_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }

  // The peer closed its side (nothing more will be read from a stream's client).
  bool peer_gone() {
    // The zero time-out makes this a check that does not wait. Readable input alone is no sign of
    // departure, so the last step peeks and leaves any bytes in the socket.
    pollfd p = sockets::poll_entry(fd_, POLLIN | sockets::PEER_CLOSED);
    if (sockets::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLERR | POLLHUP | sockets::PEER_CLOSED)) return true;
    return sockets::peek_ready(fd_) == 0;
  }

  // ---- reading a request ------------------------------------------------------------------------

  // One line without its break, from the buffer, reading more as needed.
  ReadOutcome next_line(std::string& line, Clock::time_point deadline, bool first) {
    while (true) {
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        // An oversized request line is reported as a bad request, an oversized header line as too
        // large. The same limit is applied below to text that has no line break yet, so the buffer
        // cannot grow while waiting for one.
        if (nl > MAX_LINE) return first ? ReadOutcome::bad_request : ReadOutcome::too_large;
        line = buf_.substr(0, nl);
        // Just this line is removed. Bytes behind it may be further headers, the body or the next
        // request, and they stay for whoever reads next.
        buf_.erase(0, nl + 1);
        // A lone line feed ends a line as well as the usual pair does, so the carriage return is
        // dropped only if it is there.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return ReadOutcome::ok;
      }
      if (buf_.size() > MAX_LINE) return first ? ReadOutcome::bad_request : ReadOutcome::too_large;
      if (!fill(deadline)) return ReadOutcome::gone;
    }
  }

  ReadOutcome read_head(Request& req) {
    // Between requests a connection that showed the token may idle up to the socket time-out;
    // once a request has begun, its whole header block must arrive within the request deadline,
    // so a peer sending one byte a second cannot hold a connection for long. A connection that
    // has not shown the token yet gets only the head time-out for its whole head, counted from
    // the moment it begins to wait for one: idle peers without the token cannot sit on a slot.
    const bool pending = !admitted_;
    const auto head_by = after(core_->http.head_timeout_s);
    // Bytes left over from the previous read already begin the next request, so there is no idle
    // wait in that case.
    if (buf_.empty() && !fill(pending ? head_by : after(core_->http.socket_timeout_s))) return ReadOutcome::gone;
    // Started once the first bytes are in, so idle time is not charged to the request. The same
    // deadline later limits the reading of the body in message_route.
    request_deadline_ = after(core_->http.request_deadline_s);
    const auto line_deadline = pending ? std::min(head_by, request_deadline_) : request_deadline_;
    std::string line;
    std::size_t head_bytes = 0;
    do {  // one empty line before a request is tolerated
      // The counter is borrowed here to count empty lines: the first finds it at 0 and loops
      // again, the second finds 1 and leaves the loop with an empty line, which is then refused.
      if (auto r = next_line(line, line_deadline, true); r != ReadOutcome::ok) return r;
    } while (line.empty() && head_bytes++ == 0);
    if (line.empty()) return ReadOutcome::bad_request;
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    // Exactly two spaces are required. In "POST /mcp HTTP/1.1" they stand at 4 and 9, which gives
    // the method, the target and the version; a missing or a third space is refused.
    if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) return ReadOutcome::bad_request;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = line.substr(sp2 + 1);
    if (version == "HTTP/1.0") req.http10 = true;
    else if (version != "HTTP/1.1") return ReadOutcome::bad_request;
    if (req.method.empty() || req.target.empty()) return ReadOutcome::bad_request;
    const auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);

    // From here the counter holds the size of the head, starting with the request line. Each
    // header adds its length plus 2 for its line break.
    head_bytes = line.size();
    while (true) {
      if (auto r = next_line(line, line_deadline, false); r != ReadOutcome::ok) return r;
      if (line.empty()) break;
      head_bytes += line.size() + 2;
      if (head_bytes > HEADER_BLOCK_MAX || req.headers.size() >= HEADER_COUNT_MAX) return ReadOutcome::too_large;
      if (line.front() == ' ' || line.front() == '\t') return ReadOutcome::bad_request;  // folded lines
      const auto colon = line.find(':');
      if (colon == std::string::npos || colon == 0) return ReadOutcome::bad_request;
      const std::string name = line.substr(0, colon);
      // A blank inside or after the name, as in "Host :", is refused, because peers that read such
      // a name differently could disagree about which header was sent.
      if (name.find_first_of(" \t") != std::string::npos) return ReadOutcome::bad_request;
      req.headers.emplace_back(name, std::string(http_trim_ows(std::string_view(line).substr(colon + 1))));
    }
    const auto conn = req.header("Connection");
    // HTTP/1.0 closes unless the client asks to keep the connection, while HTTP/1.1 stays open
    // unless it asks to close.
    if (req.http10) close_ = !(conn && iequal(*conn, "keep-alive"));
    else if (conn && iequal(*conn, "close")) close_ = true;
    return ReadOutcome::ok;
  }

  // ---- writing ------------------------------------------------------------------------------------

  void reply(int status, const std::vector<std::pair<std::string, std::string>>& extra, const std::optional<Json>& body,
             bool close) {
    // Closing is only ever switched on here, so passing false does not undo a close chosen
    // earlier, for example by the Connection header. A closing status of 400 or more also makes
    // run() linger.
    if (close) close_ = true;
    if (close && status >= 400) refused_ = true;
    std::string text;
    try {
      if (body) text = util::dump_json(*body);
    } catch (const std::exception&) {
      // A body that cannot be serialised is replaced before anything has been written, so the
      // client still receives one well-formed answer, with a null id and status 200.
      text = util::dump_json(_rpc_error(Json(), INTERNAL_ERROR, "internal error"));
      status = 200;
    }
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
    head += std::string("Server: ") + SERVER_HEADER + "\r\n";
    head += "Date: " + http_date() + "\r\n";
    for (const auto& [k, v] : extra) head += k + ": " + v + "\r\n";
    if (body) head += "Content-Type: application/json\r\n";
    head += "Content-Length: " + std::to_string(text.size()) + "\r\n";
    // Looks at the field and not the parameter, so a close decided while reading the head is
    // announced to the client too.
    if (close_) head += "Connection: close\r\n";
    head += "\r\n";
    log_request(status);
    if (!send_all(head + text)) close_ = true;
  }

  void log_request(int status) {
    // Method, path and status only: never a header, a token or a body.
    log("mcp http: " + current_.method + " " + current_.path + " " + std::to_string(status), "debug");
  }

  bool begin_stream() {
    // The response has no Content-Length, so the end of the connection is what marks the end of
    // the stream. No further request can be served after it.
    close_ = true;
    // Set before the first byte goes out: from then on an error handler must not write a second
    // response head into the stream.
    streaming_ = true;
    log_request(200);
    return send_all(std::string("HTTP/1.1 200 OK\r\nServer: ") + SERVER_HEADER + "\r\nDate: " + http_date() +
                    "\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
  }

  bool send_data(const Json& message) { return send_all("data: " + util::dump_json(message) + "\n\n"); }
  bool send_event(const std::string& name, const Json& payload) {
    return send_all("event: " + name + "\ndata: " + util::dump_json(payload) + "\n\n");
  }
  // A line beginning with a colon is a comment in the event-stream format, so clients ignore it.
  // The write keeps the connection active and can reveal a peer that is gone.
  bool send_keepalive() { return send_all(": keepalive\n\n"); }

  // ---- routes -------------------------------------------------------------------------------------

  void handle(const Request& req) {
    // Kept for log_request, which reply() and begin_stream() call without having the request at
    // hand.
    current_ = req;
    // Whatever the route, a body this request announced and nobody reads cannot stay in the
    // stream to be taken for the next request.
    const auto length = req.header("Content-Length");
    // Only the exact text "0" counts as no body. Another spelling of zero is taken for a body,
    // which costs no more than the connection being closed.
    const bool has_body = req.header("Transfer-Encoding").has_value() || (length && *length != "0");
    if (req.method == "POST") {
      if (req.path != "/mcp") return reply(404, {}, std::nullopt, true);
      return message_route(req);
    }
    if (req.method == "GET") {
      // The unread body is not drained. Closing after the answer keeps its bytes from being parsed
      // as a request line.
      if (has_body) close_ = true;
      if (req.path == "/captures/stream") return capture_stream(req);
      if (!origin_and_host_ok(req)) return reply(403, {}, std::nullopt, true);
      if (req.path == "/mcp") return reply(405, {{"Allow", "POST"}}, std::nullopt, close_);
      return reply(404, {}, std::nullopt, close_);
    }
    // A client ending its session sends DELETE; there is no session to end, so it is a method
    // this resource does not allow rather than one the server does not know.
    if (req.method == "DELETE") {
      if (!origin_and_host_ok(req)) return reply(403, {}, std::nullopt, true);
      if (req.path == "/mcp") return reply(405, {{"Allow", "POST"}}, std::nullopt, true);
      if (req.path == "/captures/stream") return reply(405, {{"Allow", "GET"}}, std::nullopt, true);
      return reply(404, {}, std::nullopt, true);
    }
    reply(501, {}, std::nullopt, true);
  }

  bool origin_and_host_ok(const Request& req) {
    const auto origins = req.all("Origin");
    // Several Origin headers: each must pass, so a harmless first one cannot hide a hostile one.
    for (const auto& o : origins)
      if (!origin_allowed(o)) return false;
    const auto hosts = req.all("Host");
    // With two Host headers it is unclear which one counts, so the request is refused even if both
    // would pass. A request with none is accepted.
    if (hosts.size() > 1) return false;
    return hosts.empty() || host_allowed(hosts.front());
  }

  // Token, then origin and host. False when a refusal was sent.
  bool guard(const Request& req) {
    // The token is checked on every guarded request, even on a connection already admitted. It
    // comes first, so a caller without it learns nothing about the later checks.
    if (!core_->check_auth(req.header("Authorization"))) {
      reply(401, {{"WWW-Authenticate", "Bearer"}}, _rpc_error(Json(), UNAUTHORIZED, UNAUTHORIZED_MESSAGE), true);
      return false;
    }
    if (!admitted_) {
      // Admission is asked for once per connection, after the token was shown. From then on
      // read_head allows the longer idle time between requests.
      if (!core_->admit_connection(fd_)) {
        reply(503, {}, std::nullopt, true);
        return false;
      }
      admitted_ = true;
    }
    if (!origin_and_host_ok(req)) {
      reply(403, {}, std::nullopt, true);
      return false;
    }
    return true;
  }

  void message_route(const Request& req) {
    if (!guard(req)) return;
    // Chunked bodies are not read here, so the client is told to send a length. The connection
    // closes, because where the body ends is unknown.
    if (req.header("Transfer-Encoding")) return reply(411, {}, std::nullopt, true);
    const auto lengths = req.all("Content-Length");
    if (lengths.empty()) return reply(411, {}, std::nullopt, true);
    for (const auto& l : lengths)
      if (!all_digits(l)) return reply(411, {}, std::nullopt, true);  // signs, blanks inside, hex...
    // Repeated lengths are tolerated only if their text is identical. "10" next to "010" is
    // refused, though both mean ten.
    for (const auto& l : lengths)
      if (l != lengths.front()) return reply(400, {}, std::nullopt, true);
    // Leading zeros are removed so that the digit count reflects the size: "0042" becomes "42".
    // For "000" no other digit is found, the position falls back to the end, and the empty text
    // means zero.
    const std::string digits = lengths.front().substr(std::min(lengths.front().find_first_not_of('0'), lengths.front().size()));
    // The digit count is tested before the conversion, which would throw on a number too large for
    // its type. At most seven digits reach stoull.
    if (digits.size() > 7 || (!digits.empty() && std::stoull(digits) > BODY_CAP)) return reply(413, {}, std::nullopt, true);
    const std::size_t length = digits.empty() ? 0 : static_cast<std::size_t>(std::stoull(digits));
    // Part or all of the body may have arrived along with the head. If the rest misses the request
    // deadline, the connection closes without an answer.
    while (buf_.size() < length)
      if (!fill(request_deadline_)) {
        close_ = true;
        return;
      }
    const std::string body_text = buf_.substr(0, length);
    // Exactly the announced bytes are consumed, so a request sent right behind this one stays in
    // the buffer for the next read_head.
    buf_.erase(0, length);

    try {
      const std::optional<Json> body = parse_message(body_text);
      if (!body) return reply(400, {}, _rpc_error(Json(), PARSE_ERROR, "invalid JSON"), false);
      // The tool's name decides the form of the answer: long calls may turn into a stream,
      // everything else gets a single reply.
      if (is_long_call(*body)) return long_call(*body, req.headers);
      RpcAnswer answer = core_->handle_message(*body, &req.headers);
      // A message that produces no reply, as a notification does, is acknowledged with 202 and an
      // empty body.
      if (!answer.reply) return reply(202, {}, std::nullopt, false);
      reply(answer.status, {}, answer.reply, false);
    } catch (const std::exception& e) {
      log(std::string("mcp: request handling failed: ") + e.what(), "warning");
      if (!streaming_) reply(200, {}, _rpc_error(Json(), INTERNAL_ERROR, "internal error"), false);
      else close_ = true;
    }
  }

  // ---- the long-call stream -------------------------------------------------------------------

  void long_call(const Json& body, const Headers& headers) {
    // Indexing a const object with a missing key is undefined in this JSON library. is_long_call
    // has already established that id and params exist and that the name is a string, so it must
    // run first.
    const Json& id = body["id"];
    const Json& params = body["params"];
    const std::string tool = params["name"].get<std::string>();
    // Refusals up to begin_stream() go out as ordinary JSON replies with their own status, so
    // every check that can fail early belongs before it.
    if (auto refusal = _check_era_headers(body, &headers, "tools/call"))
      return reply(refusal->status, {}, refusal->reply, false);
    if (is_modern(body)) {
      const Json& requested = params.at("_meta").at(META_VERSION_KEY);
      if (requested != MODERN_VERSION)
        return reply(200, {}, _rpc_error(id, UNSUPPORTED_PROTOCOL_VERSION, "Unsupported protocol version",
                                         unsupported_version_error(requested)["data"]),
                     false);
    }
    const LongCalls& calls = core_->long_calls;
    // If the hooks are incomplete or the tool is switched off, the regular handler words the
    // answer, and no stream is opened and no ticket created.
    if (!calls.tool_enabled || !calls.begin || !calls.result || !calls.tool_enabled(*core_, tool)) {
      RpcAnswer answer = core_->handle_message(body, &headers);
      if (!answer.reply) return reply(202, {}, std::nullopt, false);
      return reply(answer.status, {}, answer.reply, false);
    }
    const std::string client = client_name_from(body, &headers);
    core_->_activity(client, tool);
    // Missing arguments, or arguments that are not an object, become an empty object, so the hooks
    // below are handed an object in every case.
    const Json args = params.contains("arguments") && params["arguments"].is_object() ? params["arguments"] : Json::object();
    if (calls.precheck)
      if (auto message = calls.precheck(*core_, tool, args))
        return reply(200, {}, _rpc_error(id, INVALID_PARAMS, *message), false);
    Json token;
    // Without a progress token the client has not asked for notifications. It still gets the
    // keepalive comments and the final result.
    if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object())
      token = meta->value("progressToken", Json());
    const Phrases phrases = phrases_of(tool);
    const bool modern = is_modern(body);
    auto final_message = [&](Json result) {
      Json message = _rpc_result(id, std::move(result));
      if (modern) mark_complete(message);
      return send_data(message);
    };

    std::shared_ptr<CaptureTicket> ticket;
    try {
      // A failure to begin becomes a refused ticket and not an early return, so the refusal
      // reaches the client over the same stream and through the same result hook as other
      // outcomes.
      ticket = calls.begin(*core_, tool, args, client);
    } catch (const std::exception& e) {
      ticket = CaptureTicket::refused(std::string("VeltrinVoice could not start the ") + tool + ": " + e.what());
    }
    if (!ticket) ticket = std::make_shared<CaptureTicket>();
    // The ticket exists before the stream does. If the head cannot be written nobody is left to
    // wait for it, so it is abandoned at once.
    if (!begin_stream()) return ticket->abandon();

    const auto started = Clock::now();
    const auto deadline = after(core_->capture_wait_s);
    auto next_keepalive = after(core_->keepalive_s);
    // A ticket with progress is polled at its own interval so that reports go out promptly. Any
    // other ticket sleeps for a whole keepalive interval, and each wake-up is then a keepalive.
    const double poll = ticket->has_progress() ? PROGRESS_POLL_S : core_->keepalive_s;
    auto relay = [&]() {
      // Reports are taken even when the client gave no token, and are then dropped. False means
      // that a send failed and the client is gone.
      for (const auto& r : ticket->take_reports()) {
        if (token.is_null()) continue;
        if (!send_data(progress_notification(token, number_value(r.progress),
                                             r.total ? number_value(*r.total) : Json(), r.message)))
          return false;
      }
      return true;
    };
    auto gone = [&]() {
      ticket->abandon();
      log("mcp: " + tool + " client disconnected \u2014 " + phrases.gone);
    };
    while (!ticket->wait(poll)) {
      if (core_->stopping()) {
        ticket->abandon();
        final_message(
            _tool_text(std::string("The VeltrinVoice agent bridge was stopped before the ") + phrases.stopped, true));
        return;
      }
      // Running out of time is not treated as a disconnect: the ticket is not abandoned, and the
      // result hook below is asked for an answer although the ticket may be unfinished.
      if (Clock::now() >= deadline) break;
      // The peer is checked before anything is written, so a client that has left is noticed
      // without relying on a failed send.
      bool ok = !peer_gone() && relay();
      // A ticket with progress wakes more often than a keepalive is due, so the separate clock
      // holds these back to the keepalive interval.
      if (ok && (!ticket->has_progress() || Clock::now() >= next_keepalive)) {
        next_keepalive = after(core_->keepalive_s);
        ok = send_keepalive();
        if (ok && !token.is_null()) {
          const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
          // Elapsed time is rounded to tenths: 12.34 seconds becomes 123.4, then 123, and is sent
          // as 12.3.
          ok = send_data(progress_notification(token, std::round(elapsed * 10) / 10, CAPTURE_WAIT_S, phrases.waiting));
        }
      }
      if (!ok) return gone();
    }
    // Reports queued between the last poll and the end of the wait are sent here, so they arrive
    // ahead of the final result and not after it.
    if (!relay()) return gone();
    final_message(calls.result(*core_, tool, ticket));
  }

  // ---- the capture stream ---------------------------------------------------------------------

  void capture_stream(const Request& req) {
    if (!guard(req)) return;
    if (!core_->stream_enabled())
      return reply(403, {}, Json{{"ok", false}, {"reason", "off"}, {"message", STREAM_OFF_MESSAGE}}, close_);
    const auto follow_text = query_first(req.query, "follow");
    // Accepts 1, true and yes, whatever the case or surrounding blanks. A bare "follow" without a
    // value decodes to an empty string and so counts as no.
    const bool follow = follow_text && [&] {
      const std::string f = http_lower(util::trim(*follow_text));
      return f == "1" || f == "true" || f == "yes";
    }();
    const auto timeout_text = query_first(req.query, "timeout");
    // An empty timeout is handled like a missing one: both pass null and receive the default that
    // fits the follow mode.
    const double bound = clamp_wait_timeout(timeout_text && !timeout_text->empty() ? Json(*timeout_text) : Json(), follow);
    std::string client = _clean_client_name(Json(req.header("X-VeltrinVoice-Client").value_or("")));
    if (client.empty()) client = AI_APP_CLIENT;

    core_->_activity(client, "await_capture");
    std::shared_ptr<WaitTicket> wait = core_->park_wait(client, follow, bound);
    // However the stream ends, the wait leaves the list and the host hears of it.
    struct Unpark {
      // The reference is valid for the whole life of this guard, because the connection holds the
      // core by shared pointer and outlives this function.
      BridgeCore& core;
      std::shared_ptr<WaitTicket> wait;
      ~Unpark() { core.unpark_wait(wait); }
    } unpark{*core_, wait};
    try {
      if (!begin_stream()) return;
      // Tells the client the bound that really applies, after clamping, which may differ from the
      // one it asked for.
      if (!send_event("parked", Json{{"ok", true}, {"client", client}, {"follow", follow}, {"timeout_s", bound}})) return;
      while (true) {
        // Waits for at most one keepalive interval. An empty result is just a tick, used to look
        // for a stop, a time-out or a departed client, in that order.
        auto item = wait->next(core_->keepalive_s);
        if (!item) {
          if (core_->stopping()) {
            send_event("end", Json{{"ok", false}, {"reason", "stopped"}, {"message", STOPPED_MESSAGE}});
            return;
          }
          // A bound of 0 means no limit. The test runs only on ticks, so the time-out can be
          // reported up to about one keepalive interval late. It uses the core's clock, which is
          // taken to be the one behind parked_at.
          if (bound > 0 && core_->monotonic_now() - wait->parked_at >= bound) {
            send_event("timeout", Json{{"ok", false},
                                       {"reason", "timeout"},
                                       {"message", "No capture arrived before the wait's timeout."}});
            return;
          }
          if (peer_gone() || !send_keepalive()) {
            log("mcp: capture wait by " + client + " dropped (agent gone)");
            return;
          }
          continue;
        }
        if (item->kind == "end") {
          send_event("end", item->payload);
          return;
        }
        // Without follow the first capture ends the stream. With it the loop goes on until an end
        // item, the bound, a stop or a failed send.
        if (!send_event("capture", item->payload) || !follow) return;
      }
    } catch (const std::exception& e) {
      log(std::string("mcp: capture stream failed: ") + e.what(), "warning");
    }
  }

  std::shared_ptr<BridgeCore> core_;
  int fd_;
  // Bytes received but not yet consumed. It lives across requests, since one read may bring the
  // end of one request and the start of the next.
  std::string buf_;
  // Ends the loop in run() after the current request; nothing sets it back once a request has been
  // handled.
  bool close_ = false;
  bool broken_ = false;
  bool streaming_ = false;
  bool refused_ = false;
  bool admitted_ = false;  // a request on this connection showed the token
  Clock::time_point request_deadline_;
  Request current_;
};

}  // namespace

// A missing or empty Origin passes, as programs other than browsers usually send none. Otherwise
// the host alone must be a loopback name; scheme and port are not compared. An origin with a user
// part is refused, because a familiar name placed there could be mistaken for the host.
bool origin_allowed(const std::optional<std::string>& origin) {
  if (!origin || origin->empty()) return true;
  const auto url = util::url_authority(*origin);
  if (!url || url->has_user) return false;
  std::string h = url->host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return loopback_name(h);
}

// Splits the name from an optional port and accepts loopback names only. "[::1]:8080" gives "::1"
// and ":8080". Without brackets "::1" is cut at its first colon, leaves an empty name and is
// refused.
bool host_allowed(const std::optional<std::string>& host) {
  if (!host) return true;
  std::string_view h = *host;
  std::string name;
  if (!h.empty() && h.front() == '[') {
    const auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    name = std::string(h.substr(1, close - 1));
    h.remove_prefix(close + 1);
  } else {
    const auto colon = h.find(':');
    name = std::string(h.substr(0, colon));
    h.remove_prefix(colon == std::string_view::npos ? h.size() : colon);
  }
  if (!h.empty()) {
    // What follows the name must be a colon and one to five digits. A bare colon fails because
    // all_digits refuses empty text, and so does anything else after a closing bracket.
    if (h.front() != ':' || h.size() > 6 || !all_digits(h.substr(1))) return false;
  }
  return loopback_name(name);
}

// Turns a requested wait into seconds, where 0 means no limit. Negative, non-finite, boolean and
// unreadable values count as not given: a following stream then has no limit, and a single wait
// gets the default.
double clamp_wait_timeout(const Json& value, bool follow) {
  double v = -1;
  if (auto n = util::to_number(value); n && std::isfinite(*n) && !value.is_boolean()) v = *n;
  if (v < 0) return follow ? 0.0 : WAIT_TIMEOUT_DEFAULT_S;
  // Zero returns before the clamp, which would otherwise be free to raise it to the minimum and
  // lose its meaning.
  if (v == 0) return 0.0;
  return std::clamp(v, WAIT_TIMEOUT_MIN_S, WAIT_TIMEOUT_MAX_S);
}

Json progress_notification(const Json& token, const Json& progress, const Json& total, const std::string& message) {
  // An unknown total is left out rather than sent as null: the protocol types it as an optional
  // number, and the official client drops a notification whose total is null.
  Json params = Json{{"progressToken", token}, {"progress", progress}};
  if (!total.is_null()) params["total"] = total;
  params["message"] = message;
  return Json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", std::move(params)}};
}

// Takes over the descriptor: each path ends with it closed, either here or by the connection
// thread.
void serve_connection(std::shared_ptr<BridgeCore> core, int fd) {
  if (!core->register_connection(fd)) {
    const std::string busy = std::string("HTTP/1.1 503 Service Unavailable\r\nServer: ") + SERVER_HEADER +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // The refusal is sent without waiting, because this runs on the caller's thread and a slow
    // peer must not hold it up. The descriptor was never registered, so it is closed directly and
    // not through the core.
    sockets::send_nowait(fd, busy);
    sockets::close(fd);
    return;
  }
  try {
    // Not joined: a connection may outlive the bridge's stop and its owner, and holds what it
    // reads by shared pointer. The process does not wait for it at exit.
    std::thread([core, fd]() mutable {
      util::detail::run_named("mcp-http", [&] {
        Connection conn(core, fd);
        conn.run();
      });
      // Runs after the Connection object is gone, so nothing on this thread still uses the
      // descriptor when the core closes it and its number may be reused.
      core->close_connection(fd);
    }).detach();
  } catch (...) {
    // Reached when the thread could not be started. The connection is already registered by then,
    // so it must be closed through the core or its place would stay taken.
    core->close_connection(fd);
  }
}

}  // namespace vv::mcp_bridge
