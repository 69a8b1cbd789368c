// The bridge on loopback HTTP, seen from the wire: the guard's order, the body rules, the routes,
// both event streams, and the official SDK client over Streamable HTTP.
#include "veltrinvoice/bridge/mcp_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/log_files.h"
#include "support/mcp_sdk_client.h"
#include "support/raw_http.h"
#include "support/test_env.h"
#include "veltrinvoice/bridge/loopback_listener.h"
#include "veltrinvoice/bridge/mcp_bridge.h"

namespace vv::mcp_bridge {
namespace {

using util::Json;
using test::RawConnection;
using Hdrs = std::vector<std::pair<std::string, std::string>>;

// Listening on port 0 makes the kernel pick a free port; its number is read back before the socket
// is closed. Nothing holds the port after the return, so make_bridge hands the number straight to
// the bridge it is about to start.
std::int64_t http_free_port() {
  const int fd = open_loopback_listener(0);
  const std::int64_t port = bound_port(fd);
  ::close(fd);
  return port;
}

// A null params value leaves the "params" key out altogether, so the default sends a request with
// no parameters rather than one with "params": null.
std::string rpc(const std::string& method, int id = 1, const Json& params = Json()) {
  Json m = Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) m["params"] = params;
  return util::dump_json(m);
}

// A body that does not parse comes back as a JSON string holding the raw text, so the parse result
// is never dereferenced while empty.
Json body_of(const test::RawResponse& r) {
  auto v = util::parse_json(r.body);
  return v ? *v : Json("<not json: " + r.body + ">");
}

const Hdrs AUTH{{"Authorization", "Bearer tok"}};

// The token header goes in front and the extra headers keep their order after it, which matters
// for the cases that repeat a header.
Hdrs with_auth(Hdrs more) {
  more.insert(more.begin(), AUTH.begin(), AUTH.end());
  return more;
}

// Every test gets its own bridge on a fresh port, with times short enough to watch a whole wait:
// keep-alives at 0.2 s, a capture wait of 1.2 s, a request deadline of 1 s. The host callbacks and
// begin write into this fixture, so mu_ guards what they record. bridge_ is declared after the
// members its callbacks use and is therefore destroyed before them; TearDown has already stopped
// it by then.
class McpHttp : public ::testing::Test {
 protected:
  void SetUp() override { make_bridge(); }
  void TearDown() override {
    if (bridge_) bridge_->stop();
  }

  // May be called again inside a test. The running bridge is stopped first, then a new one starts
  // on a new port with the defaults below. Connections opened earlier still belong to the old
  // bridge, so a test opens new ones afterwards.
  void make_bridge(const std::function<void(BridgeArgs&)>& tweak = {}) {
    if (bridge_) bridge_->stop();
    auto host = std::make_shared<BridgeHost>();
    // Each entry joins the two names with a bar, for example "Claude Code|await_capture".
    host->activity = [this](const std::string& client, const std::string& tool) {
      std::lock_guard lock(mu_);
      activity_.push_back(client + "|" + tool);
    };
    // Each call appends one whole list of clients, so waits_told() gives the number of
    // notifications and not the number of clients waiting.
    host->waits_changed = [this](const std::vector<std::string>& clients) {
      std::lock_guard lock(mu_);
      waits_told_.push_back(clients);
    };
    BridgeArgs a;
    // port_ is replaced together with the bridge, so RawConnection(port_) reaches the newest one.
    a.port = port_ = http_free_port();
    a.token = "tok";
    a.server_version = "1.4.0";
    a.capture_stream = Json{{"enabled", true}};
    a.keepalive_s = 0.2;
    a.capture_wait_s = 1.2;
    a.http.socket_timeout_s = 3;
    a.http.request_deadline_s = 1;
    a.catalog = {};  // the transport's own tests: an empty tool list
    a.long_calls.tool_enabled = [this](BridgeCore&, const std::string& tool) { return tool != disabled_tool_; };
    // A returned text stops the call before begin and becomes the message of a -32602 error;
    // nullopt lets the call go on. With ask_voice and an empty or absent question the text is
    // returned.
    a.long_calls.precheck = [](BridgeCore&, const std::string& tool, const Json& args) -> std::optional<std::string> {
      if (tool == "ask_voice" && args.value("question", std::string()).empty())
        return "question must be a non-empty string.";
      return std::nullopt;
    };
    // A ticket planted in next_ticket_ is handed out, otherwise a fresh unresolved one. Either way
    // last_ticket_ points to the same object the bridge waits on, so a test can resolve or inspect
    // it. next_ticket_ is not cleared here: a test that wants a fresh ticket for its next call has
    // to reset it.
    a.long_calls.begin = [this](BridgeCore&, const std::string&, const Json&, const std::string&) {
      std::lock_guard lock(mu_);
      last_ticket_ = next_ticket_ ? next_ticket_ : std::make_shared<CaptureTicket>();
      return last_ticket_;
    };
    // Serves both outcomes. A resolved ticket gives its message, or "done" if it has none. An
    // unresolved one means the wait ran out: the ticket is abandoned and the text is marked as an
    // error, which the client sees as isError.
    a.long_calls.result = [](BridgeCore&, const std::string&, const std::shared_ptr<CaptureTicket>& t) {
      if (auto r = t->result()) return _tool_text(r->value("message", std::string("done")));
      t->abandon();
      return _tool_text("Timed out.", true);
    };
    // The tweak runs after all defaults are set and before the arguments are moved into the
    // bridge, so it can override anything above.
    if (tweak) tweak(a);
    bridge_ = std::make_unique<MCPBridge>(host, std::move(a));
    bridge_->start();
  }

  // Returns a shared owner taken under the lock, so the ticket stays alive for the caller even if
  // begin replaces last_ticket_ meanwhile.
  std::shared_ptr<CaptureTicket> last_ticket() {
    std::lock_guard lock(mu_);
    return last_ticket_;
  }
  std::vector<std::string> activity() {
    std::lock_guard lock(mu_);
    return activity_;
  }
  std::size_t waits_told() {
    std::lock_guard lock(mu_);
    return waits_told_.size();
  }

  // Sends one request and reads one reply without closing, so repeated calls on the same
  // connection test its reuse. Headers passed in replace the default token header instead of
  // adding to it; use with_auth to keep it. A failed read is recorded without ending the test, and
  // the caller gets an empty response to go on with.
  test::RawResponse post(RawConnection& c, const std::string& body, const Hdrs& headers = AUTH) {
    EXPECT_TRUE(c.send(test::post_text("/mcp", body, headers)));
    auto r = c.read_response();
    EXPECT_TRUE(r) << body.substr(0, 200);
    return r ? *r : test::RawResponse{};
  }

  test::PrivateHome home_;
  std::mutex mu_;
  std::vector<std::string> activity_;
  std::vector<std::vector<std::string>> waits_told_;
  std::shared_ptr<CaptureTicket> next_ticket_, last_ticket_;
  // The starting value matches none of the tool names used here, so every long tool counts as
  // enabled until a test changes it.
  std::string disabled_tool_ = "none";
  std::unique_ptr<MCPBridge> bridge_;
  std::int64_t port_ = 0;
};

// ---- the guard and the body rules -----------------------------------------------------------

TEST_F(McpHttp, TokenIsCheckedBeforeTheBodyAndTheSizeBeforeReadingIt) {
  // The announced length is 10485760 bytes, yet no body byte is ever sent. A bridge that waited
  // for the body before judging the request could not answer in either of the first two cases.
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10485760\r\n";
  {
    RawConnection c(port_);
    ASSERT_TRUE(c.send(head + "\r\n"));  // only the headers: the 10 MB never come
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->header("WWW-Authenticate"), "Bearer");
    // A short JSON-RPC error, so a client library has something to show instead of an empty reply.
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    const auto body = util::parse_json(r->body);
    ASSERT_TRUE(body) << r->body;
    EXPECT_EQ((*body)["error"]["code"], UNAUTHORIZED);
    EXPECT_EQ((*body)["error"]["message"], UNAUTHORIZED_MESSAGE);
    // The request's id sits in the body, which was not read, so the error can only carry a null
    // id.
    EXPECT_TRUE((*body)["id"].is_null());
    // The connection has to end: with the announced body unread, later bytes could not be told
    // apart from a new request.
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    RawConnection c(port_);
    // The same head with a valid token gets past the guard, so now the announced size alone
    // decides.
    ASSERT_TRUE(c.send(head + "Authorization: Bearer tok\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_TRUE(c.closed_by_peer());
  }
  // A wrong token with a foreign origin: the token is looked at first.
  RawConnection c(port_);
  // The foreign origin alone would earn a 403, so the 401 shows which check ran first.
  auto r = post(c, rpc("ping"), {{"Authorization", "Bearer nope"}, {"Origin", "https://evil.example"}});
  EXPECT_EQ(r.status, 401);
}

TEST_F(McpHttp, BodyCapAndLengthRules) {
  const std::string ping = rpc("ping");
  {
    RawConnection c(port_);
    // Blanks after a JSON value are still valid JSON, so the padding changes the size and nothing
    // else. A body of exactly BODY_CAP bytes is served, and one byte more is refused: the cap
    // itself is allowed.
    auto r = post(c, ping + std::string(BODY_CAP - ping.size(), ' '));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r)["result"], Json::object());
    r = post(c, ping + std::string(BODY_CAP + 1 - ping.size(), ' '));
    EXPECT_EQ(r.status, 413);
    EXPECT_TRUE(c.closed_by_peer());
  }
  // length_headers is raw header text with its own line ends, pasted in before the blank line. An
  // empty string therefore sends no length at all.
  struct Case {
    const char* name;
    std::string length_headers;
    int status;
  };
  // Three outcomes are told apart. A length that is absent or not plain digits gets 411, and so
  // does any Transfer-Encoding, even next to a usable length. Two lengths that disagree get 400.
  // Digits that form a number too big to accept get 413: the 23 digits of the last case do not fit
  // in 64 bits, so they must neither wrap around to a small value nor be taken for malformed.
  const Case cases[] = {
      {"missing", "", 411},
      {"chunked", "Transfer-Encoding: chunked\r\n", 411},
      {"chunked_with_length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 411},
      {"negative", "Content-Length: -5\r\n", 411},
      {"signed", "Content-Length: +5\r\n", 411},
      {"hex", "Content-Length: 0x10\r\n", 411},
      {"fraction", "Content-Length: 5.0\r\n", 411},
      {"list", "Content-Length: 5, 5\r\n", 411},
      {"repeated_different", "Content-Length: 5\r\nContent-Length: 6\r\n", 400},
      {"huge", "Content-Length: 99999999999999999999999\r\n", 413},
  };
  for (const Case& c : cases) {
    RawConnection conn(port_);
    // The token is valid in each case so that only the length rules can refuse. The bytes after
    // the blank line arrive although no length was accepted, which is why the connection must
    // close instead of reading them as the next request.
    ASSERT_TRUE(conn.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\n" + c.length_headers +
                          "\r\n{\"a\":1}"));
    auto r = conn.read_response();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_TRUE(conn.closed_by_peer()) << c.name;
  }
  // Equal repeated lengths and blanks around the value are fine.
  RawConnection conn(port_);
  ASSERT_TRUE(conn.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\nContent-Length:  " +
                        std::to_string(ping.size()) + " \r\nContent-Length: " + std::to_string(ping.size()) + "\r\n\r\n" +
                        ping));
  auto r = conn.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(McpHttp, ThreeRequestsAndBadJsonOnOneConnection) {
  // All requests below share this connection. A body that is bad JSON costs only its own request,
  // because its length was known and it was read to the end.
  RawConnection c(port_);
  auto r = post(c, rpc("ping", 1));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Server"), "VeltrinVoice-MCP");
  EXPECT_TRUE(r.header("Date"));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  r = post(c, "{\"jsonrpc\": ");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32700, "message": "invalid JSON"}})");
  r = post(c, std::string(100000, '['));  // nested too deep is invalid JSON too
  EXPECT_EQ(body_of(r)["error"]["code"], -32700);
  r = post(c, "{\"a\": \"\xFF\"}");  // not UTF-8
  EXPECT_EQ(body_of(r)["error"]["code"], -32700);
  r = post(c, rpc("tools/list", 2));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"jsonrpc": "2.0", "id": 2, "result": {"tools": []}})");
  r = post(c, R"({"jsonrpc": "2.0", "method": "notifications/initialized"})");
  EXPECT_EQ(r.status, 202);
  // A notification has no id and gets no JSON-RPC reply. The explicit zero length tells the client
  // where the response ends on a connection that stays open.
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_FALSE(r.header("Content-Type"));
  r = post(c, rpc("initialize", 3, Json{{"clientInfo", {{"name", "caf\xC3\xA9"}}}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find_first_of("\x80\xFF"), std::string::npos);  // ASCII on the wire
  // The request named no protocol version, and the reply still has to name one.
  EXPECT_NE(r.body.find("2025-11-25"), std::string::npos);
  EXPECT_FALSE(c.closed_by_peer(0.3));
}

// Most cases carry no token and still get their 404, 405 or 501, so a wrong route or method is
// answered without asking for one.
TEST_F(McpHttp, RoutesAndMethods) {
  struct Case {
    std::string request;
    int status;
    // Whether the bridge must end the connection after its answer.
    bool closes;
  };
  // The query is not part of the route, and /mcpx does not match /mcp even with a valid token. The
  // plain GET refusals keep the connection, while refused POST and DELETE requests end it. The
  // origin is checked before the method: GET /mcp alone is a 405, but with Origin null it is a
  // 403. DELETE is a known method, so it gets 405 or 404 by route, while PUT, HEAD and OPTIONS get
  // 501 on a route that exists.
  const Case cases[] = {
      {"GET /mcp HTTP/1.1\r\nHost: localhost\r\n\r\n", 405, false},
      {"GET /mcp?x=1 HTTP/1.1\r\n\r\n", 405, false},
      {"GET /nothing HTTP/1.1\r\n\r\n", 404, false},
      {"POST /other HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 404, true},
      {"POST /mcpx HTTP/1.1\r\nAuthorization: Bearer tok\r\nContent-Length: 2\r\n\r\n{}", 404, true},
      {"PUT /mcp HTTP/1.1\r\n\r\n", 501, true},
      {"HEAD /mcp HTTP/1.1\r\n\r\n", 501, true},
      {"DELETE /mcp HTTP/1.1\r\n\r\n", 405, true},
      {"DELETE /captures/stream HTTP/1.1\r\n\r\n", 405, true},
      {"DELETE /nothing HTTP/1.1\r\n\r\n", 404, true},
      {"DELETE /mcp HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n", 403, true},
      {"OPTIONS /mcp HTTP/1.1\r\n\r\n", 501, true},
      {"GET /mcp HTTP/1.1\r\nOrigin: null\r\n\r\n", 403, true},
      {"GET /mcp HTTP/2.0\r\n\r\n", 400, true},
      {"GARBAGE\r\n\r\n", 400, true},
  };
  for (const Case& c : cases) {
    RawConnection conn(port_);
    ASSERT_TRUE(conn.send(c.request));
    auto r = conn.read_response();
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, c.status) << c.request;
    // A 405 has to name the method that would work: GET for the capture stream, POST for /mcp.
    if (c.status == 405)
      EXPECT_EQ(r->header("Allow"), c.request.find("/captures/stream") != std::string::npos ? "GET" : "POST");
    // An expected close may take up to 5 s, but for a connection that should stay open 0.3 s of
    // quiet is taken as enough, which keeps the table quick.
    EXPECT_EQ(conn.closed_by_peer(c.closes ? 5 : 0.3), c.closes) << c.request;
  }
}

TEST_F(McpHttp, OriginAndHostRules) {
  // Only the host inside the origin decides. Scheme, port, path and letter case do not matter, and
  // an empty value is let through like a missing header.
  for (const char* ok : {"", "http://localhost:5173", "http://[::1]:8080", "https://127.0.0.1", "HTTP://LOCALHOST",
                         "vscode-webview://localhost", "http://localhost/some/page",
                         "http://0x7f.0.0.1"})  // the URL parser's own spelling of 127.0.0.1
    EXPECT_TRUE(origin_allowed(std::string(ok))) << ok;
  EXPECT_TRUE(origin_allowed(std::nullopt));
  for (const char* bad : {"null", "http://localhost.evil.com", "http://127.0.0.1@evil.com", "http://127.0.0.1.nip.io",
                          "http://user:pw@localhost", "http://localhost.", "http://[::2]", "localhost:5173", "%%%",
                          "http://", "http://127.0.0.2", "http://evil.com#@localhost"})
    EXPECT_FALSE(origin_allowed(std::string(bad))) << bad;
  // A Host value has no scheme: it is a name or a bracketed IPv6 address, with an optional port.
  for (const char* ok : {"localhost", "localhost:27182", "127.0.0.1:1", "[::1]", "[::1]:8080", "LocalHost"})
    EXPECT_TRUE(host_allowed(std::string(ok))) << ok;
  EXPECT_TRUE(host_allowed(std::nullopt));
  // Unlike Origin, an empty Host is refused; only a missing one passes. A colon must be followed
  // by a usable port, so "localhost:", "localhost:abc" and the seven-digit port all fail.
  for (const char* bad : {"evil.com", "localhost.evil.com", "localhost:", "localhost:abc", "127.0.0.1.nip.io:80",
                          "[::1", "[::2]:80", "", "a@localhost", "localhost:1234567"})
    EXPECT_FALSE(host_allowed(std::string(bad))) << bad;

  // On the wire: allowed ones are served, refused ones get 403 and the connection closes.
  for (const char* ok : {"http://localhost:5173", "http://[::1]:8080"}) {
    RawConnection c(port_);
    EXPECT_EQ(post(c, rpc("ping"), with_auth({{"Origin", ok}})).status, 200) << ok;
  }
  const Hdrs refused[] = {
      {{"Origin", "null"}},
      {{"Origin", "http://localhost.evil.com"}},
      {{"Origin", "http://127.0.0.1@evil.com"}},
      {{"Origin", "http://127.0.0.1.nip.io"}},
      {{"Origin", "::::"}},
      {{"Origin", "http://localhost"}, {"Origin", "http://evil.com"}},  // repeated: each must pass
      {{"Host", "attacker.example:27182"}},                             // DNS rebinding
  };
  for (const Hdrs& h : refused) {
    RawConnection c(port_);
    // The head is written out by hand so that a repeated Origin stays two separate lines and the
    // only Host line is the one a case brings along.
    ASSERT_TRUE(c.send("POST /mcp HTTP/1.1\r\n" + [&] {
      std::string s;
      for (const auto& [k, v] : with_auth(h)) s += k + ": " + v + "\r\n";
      return s;
    }() + "Content-Length: 2\r\n\r\n{}"));
    auto r = c.read_response();
    ASSERT_TRUE(r) << h.front().second;
    EXPECT_EQ(r->status, 403) << h.front().second;
    // This refusal has no body, unlike the 401, which carries a JSON-RPC error.
    EXPECT_EQ(r->body, "");
    EXPECT_TRUE(c.closed_by_peer()) << h.front().second;
  }
}

TEST_F(McpHttp, HeaderFloodsAndSlowSendersAreCut) {
  {
    RawConnection c(port_);
    (void)c.send("POST /mcp HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n");
    // The header is 1048576 bytes long and the bridge may answer and close before it has taken
    // them all, so the result of the send is ignored and only the reply counts.
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    RawConnection c(port_);
    // These 200 headers come to about 2 KB, so the 431 here is for their number and not for their
    // size.
    std::string many = "GET /mcp HTTP/1.1\r\n";
    for (int i = 0; i < 200; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
    ASSERT_TRUE(c.send(many + "\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
  }
  {
    RawConnection c(port_);
    // An overlong request line is a 400, not the 431 used for headers.
    ASSERT_TRUE(c.send("GET /" + std::string(20000, 'x') + " HTTP/1.1\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
  }
  {
    // One byte now and then: the whole header block has a deadline (1 s here).
    RawConnection c(port_);
    // The text has 37 characters and is sent at about one every 0.1 s, which would take some 3.7
    // s. No single gap comes near the 3 s socket timeout, so only a deadline on the whole head can
    // cut this sender off.
    const std::string slow = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const auto t0 = std::chrono::steady_clock::now();
    bool closed = false;
    for (char ch : slow) {
      // The 0.1 s look for a close also sets the pace of the sender. A failed send counts as a
      // close too, since the bridge may already be gone when the next byte is written.
      if (!c.send(std::string(1, ch)) || c.closed_by_peer(0.1)) {
        closed = true;
        break;
      }
    }
    EXPECT_TRUE(closed || c.closed_by_peer(3));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 4.0);
  }
  // The bridge still answers.
  RawConnection c(port_);
  EXPECT_EQ(post(c, rpc("ping")).status, 200);
}

TEST_F(McpHttp, IdleConnectionsWithoutTheTokenCannotTakeTheSlots) {
  make_bridge([](BridgeArgs& a) {
    a.http.socket_timeout_s = 60;
    a.http.head_timeout_s = 60;  // nothing times out while we count
    a.http.max_connections = 8;
  });
  // A flood of silent connections: only the newest few stay, older ones are ended to make room.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawConnection>(port_));
  // Once the bridge has taken every one of them in, just the newest sixteen are still open.
  ASSERT_TRUE(test::wait_until(
      [&] {
        // Each probe waits at most 2 ms, so one pass over the 300 connections stays below about a
        // second and the condition can be tried several times within its 10 s.
        return std::count_if(idle.begin(), idle.end(), [](const auto& c) { return c->connected() && !c->closed_by_peer(0.002); }) == 16;
      },
      10));
  // No connection has shown a token yet, so the total and the pending count are the same sixteen.
  EXPECT_TRUE(test::wait_until([&] { return bridge_->core()->connection_count() == 16; }, 10));
  EXPECT_EQ(bridge_->core()->pending_count(), 16u);
  // The user's own app still gets in at once, on connection after connection.
  std::vector<std::unique_ptr<RawConnection>> served;
  // These connections are kept in served so that they go on holding their places: after the loop
  // the limit of 8 is exactly used up. Each must be answered although the pending places were full
  // when it arrived.
  for (int i = 0; i < 8; ++i) {
    served.push_back(std::make_unique<RawConnection>(port_));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(post(*served.back(), rpc("ping")).status, 200) << i;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
  }
  // The main budget counts only connections that showed the token: a ninth is refused with 503.
  RawConnection ninth(port_);
  EXPECT_EQ(post(ninth, rpc("ping")).status, 503);
  EXPECT_TRUE(ninth.closed_by_peer());
  // A wrong token never gets a slot either: 401, whatever the budgets hold.
  RawConnection wrong(port_);
  // The answer is 401 and not 503 although the budget is full, so the token is judged before a
  // slot is looked for.
  EXPECT_EQ(post(wrong, rpc("ping"), {{"Authorization", "Bearer nope"}}).status, 401);
  // Served connections stay open and usable; once they go, the bridge recovers.
  EXPECT_EQ(post(*served.front(), rpc("ping")).status, 200);
  // Destroying the client objects closes their sockets, and the bridge's count has to fall to zero
  // by itself.
  served.clear();
  idle.clear();
  ASSERT_TRUE(test::wait_until([&] { return bridge_->core()->connection_count() == 0; }, 10));
  RawConnection c(port_);
  EXPECT_EQ(post(c, rpc("ping")).status, 200);
}

TEST_F(McpHttp, APendingConnectionHasAShortTimeForItsHead) {
  // Only the head timeout is short. With the other two at 60 s, a close seen within a few seconds
  // can come from nothing else.
  make_bridge([](BridgeArgs& a) {
    a.http.socket_timeout_s = 60;
    a.http.request_deadline_s = 60;
    a.http.head_timeout_s = 0.5;
  });
  // Three states side by side: one sends nothing, one sends an unfinished head, and one completes
  // a request with the token.
  RawConnection silent(port_), trickle(port_), served(port_);
  ASSERT_TRUE(trickle.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  EXPECT_EQ(post(served, rpc("ping")).status, 200);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closed_by_peer(5));
  EXPECT_TRUE(trickle.closed_by_peer(5));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 3.0);
  // A connection that showed the token keeps the ordinary idle time between requests.
  EXPECT_FALSE(served.closed_by_peer(1.0));
  EXPECT_EQ(post(served, rpc("ping")).status, 200);
  // One that was answered without a token (GET /mcp) is still pending for its next head.
  RawConnection probe(port_);
  ASSERT_TRUE(probe.send("GET /mcp HTTP/1.1\r\n\r\n"));
  auto r = probe.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_TRUE(probe.closed_by_peer(5));
}

TEST_F(McpHttp, ModernEraOnTheWire) {
  // No initialize is sent on this connection: the version inside params._meta is what marks a
  // single request as modern.
  const Json meta = Json{{"_meta", {{META_VERSION_KEY, MODERN_VERSION}}}};
  RawConnection c(port_);
  auto r = post(c, rpc("tools/list", 1, meta),
                with_auth({{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}}));
  // The legacy answer to tools/list is just the empty tool list; a modern one also carries ttlMs,
  // cacheScope and resultType.
  EXPECT_EQ(r.body,
            R"({"jsonrpc": "2.0", "id": 1, "result": {"tools": [], "ttlMs": 60000, "cacheScope": "private", "resultType": "complete"}})");
  // The header name is in lower case here because HTTP header names ignore case.
  r = post(c, rpc("server/discover", 2, meta), with_auth({{"mcp-protocol-version", "2026-07-28"}}));
  EXPECT_EQ(body_of(r)["result"]["supportedVersions"], Json::array({"2026-07-28", "2025-11-25", "2025-06-18"}));
  // The header names a method other than the one in the body. The request is refused outright with
  // 400 instead of one of the two being believed.
  r = post(c, rpc("tools/list", 3, meta), with_auth({{"Mcp-Method", "ping"}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["error"]["message"], "Mcp-Method header and body method disagree");
  // A legacy version inside _meta is a JSON-RPC error carried by a 200, unlike the header mismatch
  // above, which changes the HTTP status.
  r = post(c, rpc("ping", 4, Json{{"_meta", {{META_VERSION_KEY, "2025-06-18"}}}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r)["error"]["code"], -32022);
}

TEST_F(McpHttp, OnlyTheLoopbackAddressIsListenedOn) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  std::string other;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface may have no address at all, in which case ifa_addr is null and must not be
    // read. IPv6 entries are skipped because the text buffer and the cast below are for IPv4.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    // Keeps the last IPv4 address outside 127.x. A listener bound to all interfaces would accept a
    // connection there, while one bound to loopback cannot.
    if (std::string(text).rfind("127.", 0) != 0) other = text;
  }
  ::freeifaddrs(list);
  // Checked before the possible skip, so that a machine with loopback only still proves that the
  // bridge is reachable.
  EXPECT_TRUE(RawConnection(port_).connected());
  if (other.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  EXPECT_FALSE(RawConnection(port_, other).connected()) << other;
}

TEST_F(McpHttp, NoLogLineCarriesTheTokenOrTheBody) {
  // The log may already hold lines from earlier work, so only those added from here on are
  // examined.
  const auto before = test::process_log_lines().size();
  RawConnection c(port_);
  post(c, rpc("ping", 1, Json{{"secret-body-marker", 1}}));
  post(c, rpc("ping"), {{"Authorization", "Bearer wrong-token-marker"}});
  const auto lines = test::process_log_lines();
  bool saw_request = false;
  for (std::size_t i = before; i < lines.size(); ++i) {
    // "tok" is the token itself and also part of the word "token", so even a line that merely
    // mentions a token would fail. "marker" catches both the key in the body and the wrong token.
    EXPECT_EQ(lines[i].find("tok"), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].find("marker"), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].find("Authorization"), std::string::npos) << lines[i];
    // Guards against passing on an empty log: at least one line for the served request must have
    // been among those searched.
    if (lines[i].find("mcp http: POST /mcp 200") != std::string::npos) saw_request = true;
  }
  EXPECT_TRUE(saw_request);
}

// ---- the official client over Streamable HTTP ---------------------------------------------

TEST_F(McpHttp, OfficialClientOverStreamableHttp) {
  const auto before = test::process_log_lines().size();
  test::McpSdkClient sdk;
  ASSERT_EQ(sdk.error(), "");
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/mcp";
  const Json connected = sdk.step(Json{{"op", "connect_http"}, {"url", url}, {"token", "tok"}});
  ASSERT_EQ(connected["ok"], true) << util::dump_json(connected);
  EXPECT_EQ(connected["protocolVersion"], "2025-11-25");
  EXPECT_EQ(connected["capabilities"]["tools"]["listChanged"], false);
  EXPECT_EQ(connected["serverInfo"], (Json{{"name", "veltrinvoice"}, {"version", "1.4.0"}}));
  const Json ping = sdk.step(Json{{"op", "ping"}});
  EXPECT_EQ(ping["ok"], true) << util::dump_json(ping);
  const Json tools = sdk.step(Json{{"op", "list_tools"}});
  ASSERT_EQ(tools["ok"], true) << util::dump_json(tools);
  EXPECT_EQ(tools["result"]["tools"], Json::array());
  EXPECT_EQ(sdk.step(Json{{"op", "close"}})["ok"], true);
  // What the server saw: the notification answered 202, the SDK's GET probe 405.
  const auto lines = test::process_log_lines();
  // Looks only at lines written since the test began, so requests of other tests cannot satisfy
  // it.
  auto seen = [&](const std::string& what) {
    for (std::size_t i = before; i < lines.size(); ++i)
      if (lines[i].find(what) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(seen("mcp http: POST /mcp 202"));
  EXPECT_TRUE(seen("mcp http: GET /mcp 405"));
  EXPECT_NE(std::find(activity().begin(), activity().end(), "vv-sdk-test|initialize"), activity().end());

  // A second client with a wrong token. The status has to come through in what the SDK reports, so
  // that a user can see why connecting failed.
  test::McpSdkClient wrong;
  const Json refused = wrong.step(Json{{"op", "connect_http"}, {"url", url}, {"token", "nope"}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(util::dump_json(refused).find("401"), std::string::npos) << util::dump_json(refused);
}

// ---- the long-call stream -------------------------------------------------------------------

std::string long_call(const std::string& tool, const Json& args = Json::object(), const Json& token = Json()) {
  // The progress token goes into params._meta and may be a string or a number. Without one there
  // is no _meta, and the stream then carries keep-alive comments but no progress messages. The id
  // is fixed at 7, which the tests look for in the final message.
  Json params = Json{{"name", tool}, {"arguments", args}};
  if (!token.is_null()) params["_meta"] = Json{{"progressToken", token}};
  return rpc("tools/call", 7, params);
}

// The lines of an event stream sorted into two lists. Each list keeps its own order, but how
// comments and data were interleaved is lost.
struct StreamLines {
  std::vector<std::string> comments;
  std::vector<Json> data;
};

// Reads until no further line comes, either because the stream ended or because timeout_s passed
// in silence. The limit applies to each line, so a long stream is fine as long as it keeps
// talking. Blank separator lines are dropped.
StreamLines read_stream(RawConnection& c, double timeout_s = 5) {
  StreamLines out;
  while (auto line = c.read_line(timeout_s)) {
    if (line->rfind(": ", 0) == 0) out.comments.push_back(*line);
    else if (line->rfind("data: ", 0) == 0) out.data.push_back(*util::parse_json(line->substr(6)));
  }
  return out;
}

TEST_F(McpHttp, LongCallWithoutTokenSendsKeepalivesThenTheResult) {
  RawConnection c(port_);
  ASSERT_TRUE(c.send(test::post_text("/mcp", long_call("request_capture"), AUTH)));
  // Only the head is read here. The ticket is still open and the reply has no length, so waiting
  // for a complete response would block until the call ended.
  auto head = c.read_head();
  ASSERT_TRUE(head);
  // The headers go out before the ticket resolves.
  ASSERT_TRUE(last_ticket());
  EXPECT_FALSE(last_ticket()->is_set());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->header("Cache-Control"), "no-store");
  EXPECT_EQ(head->header("Connection"), "close");
  // With no length given, the end of the stream is marked by the close of the connection, hence
  // the Connection header above.
  EXPECT_FALSE(head->header("Content-Length"));
  // Half a second leaves room for two keep-alives at 0.2 s, of which one is asked for, and stays
  // well below the 1.2 s wait, so the ticket is resolved before time runs out.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  last_ticket()->resolve(Json{{"ok", true}, {"message", "captured"}});
  const StreamLines s = read_stream(c);
  EXPECT_GE(s.comments.size(), 1u);
  for (const auto& k : s.comments) EXPECT_EQ(k, ": keepalive");
  // The client gave no progress token, so the result must be the only data line.
  ASSERT_EQ(s.data.size(), 1u);
  EXPECT_EQ(util::dump_json(s.data[0]),
            R"({"jsonrpc": "2.0", "id": 7, "result": {"content": [{"type": "text", "text": "captured"}]}})");
  EXPECT_NE(std::find(activity().begin(), activity().end(), "an MCP client|request_capture"), activity().end());
}

TEST_F(McpHttp, LongCallWithTokenSendsProgressAndRelaysReports) {
  next_ticket_ = std::make_shared<CaptureTicket>(true);  // a whole-page scroll: 0.5 s poll
  RawConnection c(port_);
  ASSERT_TRUE(c.send(test::post_text("/mcp", long_call("scroll_and_capture", Json::object(), "tok-1"), AUTH)));
  ASSERT_TRUE(c.read_head());
  // The first report has no total, and its message must then lack the key instead of carrying a
  // null. The second has the total 5.
  next_ticket_->report(1, std::nullopt, "screen 1");
  next_ticket_->report(2, 5.0, "screen 2");
  // Queued reports go out at the next 0.5 s poll.
  std::vector<Json> seen;
  // Keep-alive comments and blank lines may come in between, so only data lines are counted.
  while (seen.size() < 2) {
    auto line = c.read_line(3);
    ASSERT_TRUE(line);
    if (line->rfind("data: ", 0) == 0) seen.push_back(*util::parse_json(line->substr(6)));
  }
  EXPECT_EQ(util::dump_json(seen[0]),
            R"({"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progressToken": "tok-1", "progress": 1, "message": "screen 1"}})");
  EXPECT_EQ(seen[1]["params"]["total"], 5);
  const StreamLines rest = read_stream(c, 5);  // runs into the 1.2 s deadline here
  ASSERT_FALSE(rest.data.empty());
  // Nobody resolves the ticket, so the rest of the stream is progress made from elapsed time and
  // then the timeout. The fixed total of 110 and the text for this tool tell those messages from
  // the reports relayed above.
  bool timed = false;
  for (const auto& d : rest.data) {
    if (d.value("method", "") == "notifications/progress") {
      EXPECT_EQ(d["params"]["total"], 110);
      EXPECT_EQ(d["params"]["message"], "Scrolling and capturing the window");
      timed = true;
    }
  }
  EXPECT_TRUE(timed);
  EXPECT_EQ(rest.data.back()["result"]["isError"], true);  // timed out
  // The abandoning is done by the fixture's result callback, which finds the ticket still
  // unresolved at the deadline.
  EXPECT_TRUE(next_ticket_->abandoned());
}

TEST_F(McpHttp, LongCallKeepaliveIsFollowedByTimeProgressWithAToken) {
  RawConnection c(port_);
  ASSERT_TRUE(c.send(test::post_text("/mcp", long_call("ask_voice", Json{{"question", "Which?"}}, 42), AUTH)));
  ASSERT_TRUE(c.read_head());
  const StreamLines s = read_stream(c);
  // Nobody answers the question, so the stream runs for the full 1.2 s. At 0.2 s apart there is
  // room for about five keep-alives; two are enough here, to allow for a slow machine.
  ASSERT_GE(s.comments.size(), 2u);
  ASSERT_EQ(s.data.size(), s.comments.size() + 1);  // one progress after each keep-alive, then the result
  // Starts below zero so that a first progress of 0 is accepted. After that each value must be
  // strictly greater than the one before.
  double last = -1;
  // Stops one short of the end because the last data line is the result and has no params.
  for (std::size_t i = 0; i + 1 < s.data.size(); ++i) {
    const Json& p = s.data[i]["params"];
    EXPECT_EQ(p["progressToken"], 42);
    EXPECT_EQ(p["total"], 110);
    EXPECT_EQ(p["message"], "Waiting for the user to answer");
    EXPECT_GT(p["progress"].get<double>(), last);
    last = p["progress"].get<double>();
  }
  EXPECT_EQ(s.data.back()["id"], 7);
}

TEST_F(McpHttp, LongCallEdges) {
  {
    // Already resolved: one final message and nothing else.
    next_ticket_ = CaptureTicket::refused("busy");
    RawConnection c(port_);
    ASSERT_TRUE(c.send(test::post_text("/mcp", long_call("request_capture", Json::object(), "t"), AUTH)));
    ASSERT_TRUE(c.read_head());
    const StreamLines s = read_stream(c);
    EXPECT_TRUE(s.comments.empty());
    ASSERT_EQ(s.data.size(), 1u);
    EXPECT_EQ(s.data[0]["result"]["content"][0]["text"], "busy");
    // begin would otherwise hand the same resolved ticket to the next call.
    next_ticket_.reset();
  }
  {
    // The same in the modern era: the final message is a complete result, the legacy one has
    // no resultType.
    next_ticket_ = CaptureTicket::refused("busy");
    // Built by hand because long_call can put only a progress token into _meta.
    Json params = Json{{"name", "request_capture"}, {"arguments", Json::object()},
                       {"_meta", {{META_VERSION_KEY, MODERN_VERSION}}}};
    RawConnection c(port_);
    ASSERT_TRUE(c.send(test::post_text("/mcp", rpc("tools/call", 7, params), AUTH)));
    ASSERT_TRUE(c.read_head());
    const StreamLines s = read_stream(c);
    ASSERT_EQ(s.data.size(), 1u);
    EXPECT_EQ(s.data[0]["result"]["resultType"], "complete");
    EXPECT_EQ(s.data[0]["result"]["content"][0]["text"], "busy");
    next_ticket_.reset();
  }
  // The remaining cases share one connection. That works because plain answers leave it open,
  // while a stream would end it.
  RawConnection c(port_);
  // A malformed argument is a plain -32602, never a stream.
  auto r = post(c, long_call("ask_voice", Json{{"question", ""}}));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            R"({"jsonrpc": "2.0", "id": 7, "error": {"code": -32602, "message": "question must be a non-empty string."}})");
  // A bad jsonrpc goes to the plain dispatch.
  r = post(c, R"({"jsonrpc": "1.0", "id": 1, "method": "tools/call", "params": {"name": "request_capture"}})");
  EXPECT_EQ(r.status, 400);
  // A long tool that is off is answered by the plain dispatch.
  disabled_tool_ = "request_capture";
  bridge_->set_tools_enabled(Json{{"request_capture", false}});
  r = post(c, long_call("request_capture"));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(body_of(r)["result"]["isError"], true);
  EXPECT_EQ(body_of(r)["result"]["content"][0]["text"], off_message("request_capture"));
  // Era checks come first.
  r = post(c, long_call("ask_voice", Json{{"question", "q"}}), with_auth({{"Mcp-Name", "request_capture"}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["error"]["message"], "Mcp-Name header and tool name disagree");
}

TEST_F(McpHttp, AClientClosingMidWaitAbandonsTheTicket) {
  {
    // Leaving this scope closes the client's socket right after the head was read, while the call
    // is still waiting.
    RawConnection c(port_);
    ASSERT_TRUE(c.send(test::post_text("/mcp", long_call("request_capture"), AUTH)));
    ASSERT_TRUE(c.read_head());
  }
  ASSERT_TRUE(last_ticket());
  EXPECT_TRUE(test::wait_until([&] { return last_ticket()->abandoned(); }, 3));
  // Abandoning is not resolving: the ticket is marked as no longer waited for, but no result is
  // put into it.
  EXPECT_FALSE(last_ticket()->is_set());  // the human's work goes on
}

TEST_F(McpHttp, AStopEndsALongCallWithTheStoppedPhrase) {
  RawConnection c(port_);
  ASSERT_TRUE(c.send(test::post_text("/mcp", long_call("ask_voice", Json{{"question", "q"}}), AUTH)));
  ASSERT_TRUE(c.read_head());
  // TearDown will call stop() again, so stopping twice has to be harmless.
  bridge_->stop();
  const StreamLines s = read_stream(c);
  ASSERT_FALSE(s.data.empty());
  // The text differs from the fixture's "Timed out.", which tells an end by stop from an end by
  // deadline.
  EXPECT_EQ(s.data.back()["result"]["content"][0]["text"],
            "The VeltrinVoice agent bridge was stopped before the user answered.");
  EXPECT_EQ(s.data.back()["result"]["isError"], true);
  EXPECT_TRUE(last_ticket()->abandoned());
}

// ---- the capture stream ---------------------------------------------------------------------

struct Event {
  std::string name;
  Json data;
};

// Collects lines until a blank one completes a named event. A blank line after a keep-alive
// completes nothing, because no name has been seen. Returns nullopt if the stream ends or stays
// silent for timeout_s. Keep-alives passed on the way are counted if the caller gives a counter.
std::optional<Event> next_event(RawConnection& c, double timeout_s = 5, int* keepalives = nullptr) {
  Event e;
  while (auto line = c.read_line(timeout_s)) {
    if (*line == ": keepalive" && keepalives) ++*keepalives;
    if (line->rfind("event: ", 0) == 0) e.name = line->substr(7);
    if (line->rfind("data: ", 0) == 0) e.data = *util::parse_json(line->substr(6));
    if (line->empty() && !e.name.empty()) return e;
  }
  return std::nullopt;
}

// The query must bring its own question mark. The valid token is always included, and extra
// headers follow it.
std::string stream_request(const std::string& query, const Hdrs& extra = {}) {
  std::string out = "GET /captures/stream" + query + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer tok\r\n";
  for (const auto& [k, v] : extra) out += k + ": " + v + "\r\n";
  return out + "\r\n";
}

TEST_F(McpHttp, CaptureStreamOneShot) {
  RawConnection c(port_);
  // The client name is tidied before use: outer blanks are dropped and the tab becomes a space, so
  // it reads "Claude Code" in the event, the waiting list and the activity.
  ASSERT_TRUE(c.send(stream_request("", {{"X-VeltrinVoice-Client", " Claude\tCode "}})));
  auto head = c.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  // Waiting for this event first matters: a capture published before the client is parked would
  // find nobody waiting.
  auto parked = next_event(c);
  ASSERT_TRUE(parked);
  EXPECT_EQ(parked->name, "parked");
  EXPECT_EQ(util::dump_json(parked->data), R"({"ok": true, "client": "Claude Code", "follow": false, "timeout_s": 600.0})");
  EXPECT_EQ(bridge_->waiting_clients(), std::vector<std::string>{"Claude Code"});
  // The return value names the clients that the capture went to.
  EXPECT_EQ(bridge_->publish_capture(Json{{"ok", true}, {"path", "/tmp/c.png"}}), std::vector<std::string>{"Claude Code"});
  auto cap = next_event(c);
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->name, "capture");
  EXPECT_EQ(util::dump_json(cap->data), R"({"ok": true, "path": "/tmp/c.png"})");
  EXPECT_TRUE(c.closed_by_peer());  // one-shot: ends after one capture
  // ...and unparks, which the host hears of.
  EXPECT_TRUE(test::wait_until([&] { return bridge_->waiting_clients().empty(); }, 3));
  // Two notifications are expected, one when the client parks and one when it leaves.
  EXPECT_TRUE(test::wait_until([&] { return waits_told() == 2; }, 3));
  EXPECT_NE(std::find(activity().begin(), activity().end(), "Claude Code|await_capture"), activity().end());
}

TEST_F(McpHttp, CaptureStreamFollowTimeoutAndEnd) {
  {
    // Follow: several captures, then a cancel ends it.
    RawConnection c(port_);
    // The value YES%20 counts as true, so it is percent-decoded, trimmed and compared without
    // regard to case. The timeout is given twice and the first one wins: the parked event reports
    // 0, which means no bound, and not 9.
    ASSERT_TRUE(c.send(stream_request("?follow=YES%20&timeout=0&timeout=9")));
    ASSERT_TRUE(c.read_head());
    auto parked = next_event(c);
    ASSERT_TRUE(parked);
    EXPECT_EQ(parked->data["follow"], true);
    EXPECT_EQ(parked->data["timeout_s"], 0.0);
    EXPECT_EQ(parked->data["client"], "an AI app");
    // Both captures are published before the client reads either, so they must be queued and
    // delivered in order, not merged into the latest.
    bridge_->publish_capture(Json{{"n", 1}});
    bridge_->publish_capture(Json{{"n", 2}});
    EXPECT_EQ(next_event(c)->data["n"], 1);
    EXPECT_EQ(next_event(c)->data["n"], 2);
    int keepalives = 0;
    // The cancel comes from another thread so that this one is already reading and can count the
    // keep-alives, which are 0.2 s apart, during the half second of quiet.
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      bridge_->cancel_waits(std::nullopt, "cancelled", std::string("bye"));
    });
    auto end = next_event(c, 5, &keepalives);
    // Joined before the assertion: a failing ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the whole process.
    later.join();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->name, "end");
    EXPECT_EQ(util::dump_json(end->data), R"({"ok": false, "reason": "cancelled", "message": "bye"})");
    EXPECT_GE(keepalives, 1);
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    // A bound (2 is clamped to 5 s) ends with `timeout` at the first quiet tick after it. The
    // bridge's clock is moved on instead of waiting.
    auto offset = std::make_shared<std::atomic<double>>(0.0);
    make_bridge([offset](BridgeArgs& a) { a.monotonic_clock = [offset] { return monotonic_seconds() + offset->load(); }; });
    RawConnection c(port_);
    ASSERT_TRUE(c.send(stream_request("?timeout=2")));
    ASSERT_TRUE(c.read_head());
    auto parked = next_event(c);
    ASSERT_TRUE(parked);
    EXPECT_EQ(parked->data["timeout_s"], 5.0);
    // Six seconds is past the 5 s bound, so the wait is over at the next look at the clock, which
    // 3 s of real time easily covers.
    offset->store(6.0);
    auto ev = next_event(c, 3);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->name, "timeout");
    EXPECT_EQ(util::dump_json(ev->data),
              R"({"ok": false, "reason": "timeout", "message": "No capture arrived before the wait's timeout."})");
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST(McpWaitTimeout, ClampTable) {
  struct Case {
    // A JSON value and not a number, because a timeout can come as text, such as "2" from a query,
    // or as something unusable.
    Json value;
    bool follow;
    double expected;
  };
  // A value that is no usable number (null, abc, nan, inf, a boolean, a negative) falls back to
  // the default: 600 s for a single capture, 0 for follow. Zero stays zero in both modes. Other
  // numbers are held between 5 and 3600, so 2 becomes 5, 99999 becomes 3600 and 7.5 is kept. Text
  // is trimmed first, so " 12 " gives 12.
  const Case cases[] = {
      {Json(), false, 600}, {Json(), true, 0},      {"abc", false, 600}, {"abc", true, 0},   {0, false, 0},
      {"0", false, 0},      {2, false, 5},          {"2", true, 5},      {7.5, false, 7.5}, {99999, false, 3600},
      {-3, false, 600},     {-3, true, 0},          {"nan", false, 600}, {"inf", true, 0},  {true, false, 600},
      {" 12 ", false, 12},
  };
  for (const Case& c : cases)
    EXPECT_EQ(clamp_wait_timeout(c.value, c.follow), c.expected) << util::dump_json(c.value) << c.follow;
}

TEST_F(McpHttp, CaptureStreamStopAndSharingOff) {
  RawConnection c(port_);
  ASSERT_TRUE(c.send(stream_request("?follow=1")));
  ASSERT_TRUE(c.read_head());
  // Reads the parked event, so the wait is known to exist when the bridge is stopped.
  ASSERT_TRUE(next_event(c));
  const auto t0 = std::chrono::steady_clock::now();
  // The follow stream has no time bound of its own, so only the stop can end it here.
  bridge_->stop();
  auto end = next_event(c);
  ASSERT_TRUE(end);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);  // at once
  EXPECT_EQ(util::dump_json(end->data),
            R"({"ok": false, "reason": "stopped", "message": "VeltrinVoice stopped its agent bridge."})");

  make_bridge([](BridgeArgs& a) { a.capture_stream = Json{{"enabled", false}}; });
  RawConnection off(port_);
  ASSERT_TRUE(off.send(stream_request("")));
  auto r = off.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(body_of(*r)["reason"], "off");
  EXPECT_EQ(body_of(*r)["message"], STREAM_OFF_MESSAGE);
  // Unlike the 403 for a bad origin, this refusal explains itself in JSON and keeps the
  // connection, which the next request uses.
  EXPECT_FALSE(off.closed_by_peer(0.3));  // stays open
  // Sharing is still off, yet a bad token gets 401, so the caller learns nothing about the setting
  // without the right token.
  ASSERT_TRUE(off.send("GET /captures/stream HTTP/1.1\r\nAuthorization: Bearer bad\r\n\r\n"));
  EXPECT_EQ(off.read_response()->status, 401);
}

}  // namespace
}  // namespace vv::mcp_bridge
