// The bridge's HTTP server and its connectors on Winsock, with the cryptographic basics taken
// from Windows itself (BCrypt, CryptoAPI, WinHTTP): one real request, a refused token, the
// stdio connector forwarding a request and --await-capture receiving a capture.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "veltrinvoice/bridge/loopback_listener.h"
#include "veltrinvoice/bridge/mcp_await.h"
#include "veltrinvoice/bridge/mcp_bridge.h"
#include "veltrinvoice/bridge/mcp_http.h"
#include "veltrinvoice/bridge/mcp_state.h"
#include "veltrinvoice/bridge/mcp_stdio.h"
#include "veltrinvoice/util/secure_bytes.h"
#include "veltrinvoice/util/sockets.h"
#include "wine_support.h"

namespace vv::mcp_bridge {
namespace {

namespace sockets = util::sockets;
using util::Json;

// Port 0 lets the system pick an unused port; the number is read back and the listener closed, so
// that the bridge can then bind that port itself.
std::int64_t free_port() {
  const int fd = open_loopback_listener(0);
  const std::int64_t port = bound_port(fd);
  sockets::close(fd);
  return port;
}

// The body holds the bytes after the blank line exactly as received, with no decoding, so a caller
// has to cut the JSON out of whatever framing the server used.
struct Response {
  int status = 0;
  std::string head;
  std::string body;
};

// One request on its own connection ("Connection: close"), read to the end.
std::optional<Response> exchange(std::int64_t port, const std::string& body, const std::string& extra_headers) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return std::nullopt;
  // Winsock takes this option as a DWORD of milliseconds, not a timeval. A silent server makes
  // recv fail after ten seconds, which ends the read loop instead of hanging the test.
  const DWORD timeout_ms = 10000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof timeout_ms);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    return std::nullopt;
  }
  // The extra headers are spliced in as they are, so each must end in its own CRLF; an empty
  // string adds no line. Content-Length counts the bytes of the body.
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n" +
                              extra_headers + "Content-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
  ::send(s, request.data(), static_cast<int>(request.size()), 0);
  std::string raw;
  char buf[4096];
  // Since the request asks for the connection to be closed, the end of the stream marks the end of
  // the response. recv gives 0 on an orderly close and a negative value on an error or timeout;
  // both stop the loop.
  for (int n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  ::closesocket(s);
  const auto split = raw.find("\r\n\r\n");
  // The prefix is nine characters long, so the status digits sit at offsets 9 to 11: "HTTP/1.1 401
  // Unauthorized" yields 401. An empty or cut-off reply fails one of the two checks and gives
  // nullopt.
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || split == std::string::npos) return std::nullopt;
  return Response{std::stoi(raw.substr(9, 3)), raw.substr(0, split), raw.substr(split + 4)};
}

// The tests depend on two values in here: id 1 must come back in the reply, and the client name
// "wine-client" must show up in the bridge's activity callback.
const std::string INITIALIZE =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"wine-client","version":"1"}}})";

// The same object serves as the bridge's catalog and as the expected answer, so the forwarded tool
// list can be compared whole.
Json probe_tool() {
  return Json{{"name", "wine_probe"}, {"description", "a tool only the running bridge lists"},
              {"inputSchema", Json{{"type", "object"}}}};
}

// Wine keeps every socket in its server process and names no owner of a listener (process 0),
// where Windows names the process; the connectors then rightly keep the token and never reach
// the bridge. The tests' bridge listens in this process, so its row of the real table is
// completed with this process, as Windows would fill it; the rest of the check runs unchanged.
using TcpTableFn = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);
// Filled by SetUp with the function the import pointed to before. The replacement below calls
// through it, and TearDown puts it back.
TcpTableFn g_real_tcp_table = nullptr;
std::atomic<std::uint16_t> g_bridge_port{0};

DWORD WINAPI tcp_table_naming_owner(PVOID table, PDWORD size, BOOL order, ULONG family, TCP_TABLE_CLASS cls,
                                    ULONG reserved) {
  const DWORD rc = g_real_tcp_table(table, size, order, family, cls, reserved);
  // Rows exist only after a successful call with a buffer. A call that merely asks for the size,
  // or a table of another class with another layout, goes back to the caller untouched.
  if (rc != NO_ERROR || !table || cls != TCP_TABLE_OWNER_PID_LISTENER) return rc;
  // The table keeps ports in network byte order in the low 16 bits, and the upper bits may hold
  // anything, hence htons here and the mask below. Port 8080 (0x1F90) is compared as 0x901F on a
  // little-endian machine. A row that already names a process is left alone.
  const DWORD port = htons(g_bridge_port.load());
  // Generic because the IPv4 and IPv6 tables have different row types that share these field
  // names.
  const auto complete = [&](auto* t) {
    for (DWORD i = 0; i < t->dwNumEntries; ++i)
      if ((t->table[i].dwLocalPort & 0xFFFF) == port && t->table[i].dwOwningPid == 0)
        t->table[i].dwOwningPid = ::GetCurrentProcessId();
  };
  if (family == AF_INET) complete(static_cast<MIB_TCPTABLE_OWNER_PID*>(table));
  if (family == AF_INET6) complete(static_cast<MIB_TCP6TABLE_OWNER_PID*>(table));
  return rc;
}

// A running bridge with one tool, the capture stream on, and the state record the connectors
// read, in a private %APPDATA%.
class WinBridge : public ::testing::Test {
 protected:
  // The order matters: APPDATA is redirected before write_state, so the record lands in the
  // private folder, and the bridge is started before its port is recorded. The port is also stored
  // before the import is replaced, so the replacement can match it from its first call.
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    home_ = std::filesystem::path(temp) / (L"vv-bridge-" + std::to_wstring(::GetCurrentProcessId()));
    std::filesystem::create_directories(home_);
    old_appdata_ = _wgetenv(L"APPDATA") ? std::optional<std::wstring>(_wgetenv(L"APPDATA")) : std::nullopt;
    set_appdata(home_.c_str());

    auto host = std::make_shared<BridgeHost>();
    // The callback can run on a thread other than the test's, so the list is guarded by the mutex.
    host->activity = [this](const std::string& client, const std::string&) {
      std::lock_guard lock(mu_);
      clients_.push_back(client);
    };
    BridgeArgs a;
    a.port = free_port();
    a.token = new_token();
    a.server_version = "1.4.0";
    a.keepalive_s = 0.2;
    a.capture_stream = Json{{"enabled", true}};
    a.catalog.specs = [](const BridgeSettings&) { return Json::array({probe_tool()}); };
    // The token is copied here because the arguments are moved into the bridge on the next line.
    token_ = a.token;
    bridge_ = std::make_unique<MCPBridge>(host, std::move(a));
    bridge_->start();
    write_state(bridge_->port(), token_, "1.4.0");
    g_bridge_port = static_cast<std::uint16_t>(bridge_->port());
    g_real_tcp_table = reinterpret_cast<TcpTableFn>(wine_test::replace_import(
        "iphlpapi.dll", "GetExtendedTcpTable", reinterpret_cast<void*>(&tcp_table_naming_owner)));
    ASSERT_NE(g_real_tcp_table, nullptr);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal assertion in SetUp, so the pointer may be null
    // here.
    if (g_real_tcp_table) wine_test::replace_import("iphlpapi.dll", "GetExtendedTcpTable", reinterpret_cast<void*>(g_real_tcp_table));
    // The callback uses the mutex and the client list, which are declared after the bridge and so
    // destroyed before it. Stopping the bridge here keeps it from calling into destroyed members.
    bridge_->stop();
    // An empty value removes the variable from both copies of the environment, which restores the
    // state of a process that had no APPDATA.
    set_appdata(old_appdata_ ? old_appdata_->c_str() : L"");
    // With an error code, a file that cannot be deleted does not throw out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  // Both the C runtime's copy of the environment and the process's own.
  static void set_appdata(const wchar_t* value) {
    ::_wputenv_s(L"APPDATA", value);
    ::SetEnvironmentVariableW(L"APPDATA", *value ? value : nullptr);
  }
  // Returns a copy made under the lock, so the caller can search it while the bridge keeps adding
  // names.
  std::vector<std::string> clients() {
    std::lock_guard lock(mu_);
    return clients_;
  }

  std::filesystem::path home_;
  std::optional<std::wstring> old_appdata_;
  std::string token_;
  std::unique_ptr<MCPBridge> bridge_;
  std::mutex mu_;
  std::vector<std::string> clients_;
};

TEST_F(WinBridge, AnswersARealRequestWithTheToken) {
  ASSERT_EQ(token_.size(), 43u);  // 32 random bytes, URL-safe base64 without padding
  const auto r = exchange(bridge_->port(), INITIALIZE, "Authorization: Bearer " + token_ + "\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->head << "\n" << r->body;
  // The request accepts plain JSON and an event stream. Cutting from the first brace to the last
  // gets the object out of either form.
  const auto pos = r->body.find('{');
  ASSERT_NE(pos, std::string::npos) << r->body;
  const auto reply = util::parse_json(r->body.substr(pos, r->body.rfind('}') - pos + 1));
  ASSERT_TRUE(reply) << r->body;
  EXPECT_EQ((*reply)["id"], 1);
  EXPECT_EQ((*reply)["result"]["serverInfo"]["version"], "1.4.0") << r->body;
  // The same scheme in other letters and blanks is the same credential.
  const auto lower = exchange(bridge_->port(), INITIALIZE, "Authorization: bearer   " + token_ + "\r\n");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->status, 200);
}

TEST_F(WinBridge, RefusesAWrongOrMissingToken) {
  // The expected error carries a null id although the request has id 1. The four headers are a
  // token one character too long, one cut to 42 of its 43 characters, an empty one and no header;
  // all must get the same body.
  const std::string expected = util::dump_json(_rpc_error(Json(), UNAUTHORIZED, UNAUTHORIZED_MESSAGE));
  for (const std::string header : {"Authorization: Bearer " + token_ + "x\r\n",
                                   "Authorization: Bearer " + token_.substr(0, 42) + "\r\n",
                                   std::string("Authorization: Bearer \r\n"), std::string()}) {
    SCOPED_TRACE(header);
    const auto r = exchange(bridge_->port(), INITIALIZE, header);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->head.substr(0, r->head.find('\r')), "HTTP/1.1 401 Unauthorized");
    // The leading CRLF ties the match to the start of a header line.
    EXPECT_NE(r->head.find("\r\nWWW-Authenticate: Bearer"), std::string::npos) << r->head;
    const auto body = util::parse_json(r->body);
    ASSERT_TRUE(body) << r->body;
    EXPECT_EQ(util::dump_json(*body), expected);
  }
}

TEST(WinBridgeOrigin, ParsesOriginsWithWinHttp) {
  for (const char* ok : {"", "http://localhost:5173", "http://[::1]:8080", "http://[::1]", "https://127.0.0.1",
                         "HTTP://LOCALHOST", "vscode-webview://localhost", "http://localhost/some/page",
                         "http://localhost?q=1"})
    EXPECT_TRUE(origin_allowed(std::string(ok))) << ok;
  EXPECT_TRUE(origin_allowed(std::nullopt));
  for (const char* bad : {"null", "http://localhost.evil.com", "http://127.0.0.1@evil.com", "http://127.0.0.1.nip.io",
                          "http://user:pw@localhost", "http://@localhost", "http://localhost.", "http://[::2]",
                          "localhost:5173", "%%%", "http://", "http://127.0.0.2", "http://evil.com#@localhost",
                          "http://evil.com/@localhost", "http://[::1]evil.com", "http://[::1", "1http://localhost",
                          "ht tp://localhost", "://localhost"})
    EXPECT_FALSE(origin_allowed(std::string(bad))) << bad;
}

TEST_F(WinBridge, StdioConnectorForwardsToTheRunningBridge) {
  std::mutex sent_mu;
  std::vector<Json> sent;
  mcp_stdio::ShimSession session([&](const Json& m) {
    std::lock_guard lock(sent_mu);
    sent.push_back(m);
  });
  // The replies are counted right after these two calls without any waiting, so handle_line must
  // have passed its reply to the callback by the time it returns.
  session.handle_line(INITIALIZE);
  session.handle_line(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  std::lock_guard lock(sent_mu);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["id"], 1);
  EXPECT_EQ(sent[1]["id"], 2);
  // Only the running bridge lists this tool, so the request went through it.
  EXPECT_EQ(sent[1]["result"]["tools"], Json::array({probe_tool()})) << util::dump_json(sent[1]);
  const auto seen = clients();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "wine-client"), seen.end());
}

TEST_F(WinBridge, AwaitCaptureReceivesThePublishedCapture) {
  std::mutex lines_mu;
  std::vector<std::string> lines;
  std::atomic<int> rc{-1};
  // The wait blocks until a capture arrives or it times out, so it gets a thread of its own while
  // this one pumps messages and publishes.
  std::thread waiter([&] {
    rc = mcp_await::run({"--client", "Wine Tester", "--timeout", "30"},
                        [&](const std::string& line) {
                          std::lock_guard lock(lines_mu);
                          lines.push_back(line);
                        },
                        util::Environ{});
  });
  // The capture is published only once the bridge lists a waiting client. The 20 seconds allowed
  // are shorter than the waiter's own 30, so a failure is noticed here first.
  const bool parked = wine_test::pump_until([&] { return !bridge_->waiting_clients().empty(); },
                                            std::chrono::seconds(20));
  const Json capture{{"ok", true}, {"path", "C:\\captures\\capture-1.png"}};
  // Nothing may assert before the join: a fatal assertion returns from the test, and destroying a
  // thread that is still joinable terminates the process. If no client was seen, the waits are
  // cancelled so that the join can finish.
  if (parked) bridge_->publish_capture(capture);
  else bridge_->cancel_waits();
  waiter.join();
  ASSERT_TRUE(parked);
  EXPECT_EQ(bridge_->waiting_clients(), std::vector<std::string>{});
  EXPECT_EQ(rc.load(), mcp_await::EXIT_CAPTURED);
  std::lock_guard lock(lines_mu);
  ASSERT_EQ(lines.size(), 2u);
  const auto waiting = util::parse_json(lines[0]);
  ASSERT_TRUE(waiting) << lines[0];
  EXPECT_EQ((*waiting)["status"], "waiting");
  EXPECT_EQ((*waiting)["client"], "Wine Tester");
  EXPECT_EQ(util::parse_json(lines[1]), capture);
  // The token must not appear in anything the waiter prints.
  for (const auto& l : lines) EXPECT_EQ(l.find(token_), std::string::npos);
}

// The basics the token and the results rest on, against known answers.
TEST(WinSecureBytes, KnownAnswers) {
  const auto b64 = [](std::string_view s, util::Base64 v) {
    return util::to_base64(reinterpret_cast<const unsigned char*>(s.data()), s.size(), v);
  };
  EXPECT_EQ(b64("", util::Base64::standard), "");
  EXPECT_EQ(b64("f", util::Base64::standard), "Zg==");
  EXPECT_EQ(b64("foobar", util::Base64::standard), "Zm9vYmFy");
  // These three bytes split into the six-bit values 62, 63, 62, 63, the two digits on which the
  // standard and URL-safe alphabets differ.
  EXPECT_EQ(b64("\xfb\xff\xbf", util::Base64::standard), "+/+/");
  EXPECT_EQ(b64("\xfb\xff\xbf", util::Base64::url_no_padding), "-_-_");
  EXPECT_EQ(b64("fo", util::Base64::url_no_padding), "Zm8");
  const std::string long_input(100, 'x');  // past CryptoAPI's 64-character lines
  // 100 bytes make 34 groups of three, the last one padded, and 34 times 4 is 136; a line break
  // left in the text would make it longer.
  EXPECT_EQ(b64(long_input, util::Base64::standard).size(), 136u);
  EXPECT_EQ(b64(long_input, util::Base64::standard).find_first_of("\r\n"), std::string::npos);

  EXPECT_EQ(util::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(util::sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

  EXPECT_TRUE(util::secrets_equal("Bearer tok", "Bearer tok"));
  // A trailing blank, a different last letter and an empty side must each count as a difference.
  EXPECT_FALSE(util::secrets_equal("Bearer tok", "Bearer tok "));
  EXPECT_FALSE(util::secrets_equal("Bearer tok", "Bearer tol"));
  EXPECT_FALSE(util::secrets_equal("", "x"));

  // Both buffers start as zeros, so if random_bytes wrote nothing they would stay equal and the
  // comparison would fail. Two real draws of 32 bytes match with a chance of 1 in 2^256.
  unsigned char a[32] = {}, b[32] = {};
  util::random_bytes(a, sizeof a);
  util::random_bytes(b, sizeof b);
  EXPECT_NE(std::string(a, a + 32), std::string(b, b + 32));
  EXPECT_NE(new_token(), new_token());
}

}  // namespace
}  // namespace vv::mcp_bridge
