// The bridge's loopback socket on Winsock: the listener's exclusive use of its port (another
// socket cannot bind it, not even one asking for address reuse) and the connectors' HTTP
// request over a real loopback connection.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "veltrinvoice/bridge/loopback_listener.h"
#include "veltrinvoice/bridge/mcp_loopback.h"
#include "veltrinvoice/util/sockets.h"

namespace vv::mcp_bridge {
namespace {

namespace sockets = util::sockets;

// A plain socket binding 127.0.0.1:port, as another program would; WSAGetLastError or 0.
int foreign_bind(std::int64_t port, bool reuse) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // -1 stays apart from both 0 for a successful bind and the positive Winsock codes.
  if (s == INVALID_SOCKET) return -1;
  const BOOL on = TRUE;
  // The option only counts if it is set before bind. On Windows it lets a socket take an address
  // already in use, unless the holder asked for exclusive use.
  if (reuse) ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The error is fetched before the socket is closed, since closesocket may replace the thread's
  // last error.
  const int rc = ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : ::WSAGetLastError();
  ::closesocket(s);
  return rc;
}

TEST(WinLoopbackListener, HoldsItsPortExclusively) {
  EXPECT_TRUE(listener_options_here().exclusive_address);
  EXPECT_FALSE(listener_options_here().reuse_address);
  // Port 0 lets the system choose a free port, and bound_port reads back which one, so the test
  // does not depend on a fixed number.
  const int fd = open_loopback_listener(0);
  const std::int64_t port = bound_port(fd);
  ASSERT_GT(port, 0);
  // Wine, like Linux, never lets a second socket take a listening port, so the option itself
  // is what shows that Windows would refuse the second bind too.
  BOOL exclusive = FALSE, reuse = TRUE;
  // The flags start with the opposite of what is expected, so a call that wrote nothing could not
  // pass. The size is both input and output and is set again before the second call.
  int size = sizeof exclusive;
  ASSERT_EQ(::getsockopt(sockets::raw(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&exclusive), &size), 0);
  size = sizeof reuse;
  ASSERT_EQ(::getsockopt(sockets::raw(fd), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&reuse), &size), 0);
  EXPECT_TRUE(exclusive);
  EXPECT_FALSE(reuse);

  EXPECT_FALSE(loopback_port_free(port));
  try {
    (void)open_loopback_listener(port);
    ADD_FAILURE() << "a second listener bound a live port";
  } catch (const std::system_error& e) {
    // The code is the errno value EADDRINUSE and not Winsock's WSAEADDRINUSE, so callers can
    // compare it the same way on every platform.
    EXPECT_EQ(e.code().value(), EADDRINUSE) << e.what();
  }
  EXPECT_NE(foreign_bind(port, true), 0);
  EXPECT_NE(foreign_bind(port, false), 0);

  sockets::close(fd);
  EXPECT_TRUE(loopback_port_free(port));
  // 70000 is beyond 65535. Cut down to 16 bits it would become 4464, so it has to be refused and
  // not bound as another port.
  EXPECT_THROW((void)open_loopback_listener(70000), std::system_error);
}

// Answers one request on the listener with `answer` and hands back what it read.
std::thread serve_once(int listener, std::string answer, std::string& request) {
  // The answer is moved into the thread, but the request is written through a reference: the
  // caller's string must outlive the thread and may be read only after join.
  return std::thread([listener, answer = std::move(answer), &request] {
    const int conn = sockets::accept(listener);
    if (conn < 0) return;
    char buf[4096];
    // TCP keeps no message borders, so one recv may bring part of the headers; reading goes on to
    // the blank line, or until the peer closes or an error occurs.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const auto n = sockets::recv(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const auto length = request.find("Content-Length: ");
    if (length != std::string::npos) {
      // "Content-Length: " is 16 characters long, and stoul stops at the carriage return after the
      // digits.
      const std::size_t body = std::stoul(request.substr(length + 16));
      // The full size is the headers, 4 bytes of blank line and the body. For the 40-byte ping
      // body below, that is the position of the blank line plus 44.
      while (request.size() < request.find("\r\n\r\n") + 4 + body) {
        const auto n = sockets::recv(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
    }
    sockets::send(conn, answer.data(), answer.size());
    // Ending the write side tells the client that the answer is complete.
    sockets::shutdown_write(conn);
    sockets::close(conn);
  });
}

// The answer's body is 21 characters of JSON, a newline and "line2", 27 in all as its
// Content-Length says. The last line has no newline, so it must be delivered by the end of the
// body alone.
TEST(WinLoopbackClient, RequestAndStreamedAnswerOverARealConnection) {
  const int fd = open_loopback_listener(0);
  const std::int64_t port = bound_port(fd);
  std::string seen;
  std::thread server = serve_once(fd,
                                  "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n"
                                  "Content-Length: 27\r\n\r\n{\"error\":\"bad token\"}\nline2",
                                  seen);
  LoopbackRequest req;
  req.method = "POST";
  req.path = "/mcp";
  // The line break inside this value would start a header of its own if it were sent as it stands;
  // the check on "Injected" below demands that none of that text reaches the server.
  req.headers = {{"Authorization", "Bearer wrong"}, {"X-Bad", "a\r\nInjected: yes"}};
  req.body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto response = loopback_open(port, req, 10.0);
  // An HTTP error status is an ordinary response here and does not throw, so the caller can still
  // read its body.
  EXPECT_EQ(response->status(), 401);
  // Asked for in lower case although the server sent "Content-Type": header names are matched
  // without regard to case.
  EXPECT_EQ(response->header("content-type").value_or(""), "application/json");
  EXPECT_EQ(response->read_line().value_or("?"), "{\"error\":\"bad token\"}");
  EXPECT_EQ(response->read_line().value_or("?"), "line2");
  EXPECT_FALSE(response->read_line().has_value());
  // The join has to come before the checks on seen, which the server thread fills.
  server.join();
  sockets::close(fd);

  // rfind with position 0 can match only at the very start, so this compares the beginning of the
  // request.
  EXPECT_EQ(seen.rfind("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n", 0), 0u) << seen;
  EXPECT_NE(seen.find("Authorization: Bearer wrong\r\n"), std::string::npos);
  EXPECT_EQ(seen.find("Injected"), std::string::npos);
  EXPECT_NE(seen.find("\r\n\r\n" + req.body), std::string::npos);
}

// Opening and closing a listener yields a port number that was free a moment ago, so the
// connection finds nobody there. The failure must arrive as LoopbackError.
TEST(WinLoopbackClient, NothingListeningIsALoopbackError) {
  const int fd = open_loopback_listener(0);
  const std::int64_t port = bound_port(fd);
  sockets::close(fd);
  EXPECT_THROW(loopback_open(port, LoopbackRequest{}, 5.0), LoopbackError);
}

}  // namespace
}  // namespace vv::mcp_bridge
