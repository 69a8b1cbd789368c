// The listener on Winsock. Windows lets a second socket bind a port another one listens on
// unless the first asked for exclusive use, so every socket here sets SO_EXCLUSIVEADDRUSE
// before binding and never SO_REUSEADDR (see loopback_listener.h).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <system_error>

#include "veltrinvoice/bridge/loopback_listener.h"
#include "veltrinvoice/util/sockets.h"

namespace vv::mcp_bridge {

namespace {

namespace sockets = util::sockets;

// Binds without listening; INVALID_SOCKET with `error` (an errno value) on failure. The socket
// is not inherited by children.
SOCKET bound_socket(std::int64_t port, const ListenerOptions& options, int& error) {
  if (port < 0 || port > 65535) {
    error = EINVAL;
    return INVALID_SOCKET;
  }
  if (!sockets::start()) {
    error = sockets::last_error();
    return INVALID_SOCKET;
  }
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    error = sockets::last_error();
    return INVALID_SOCKET;
  }
  const BOOL on = TRUE;
  const char* value = reinterpret_cast<const char*>(&on);
  if ((options.exclusive_address && ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, value, sizeof on) != 0) ||
      (options.reuse_address && ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, value, sizeof on) != 0)) {
    error = sockets::last_error();
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    error = sockets::last_error();
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

}  // namespace

int open_loopback_listener(std::int64_t port) {
  int error = 0;
  const SOCKET s = bound_socket(port, listener_options_here(), error);
  if (s == INVALID_SOCKET)
    throw std::system_error(error, std::generic_category(), "bind 127.0.0.1:" + std::to_string(port));
  if (::listen(s, SOMAXCONN) != 0) {
    const int saved = sockets::last_error();
    ::closesocket(s);
    throw std::system_error(saved, std::generic_category(), "listen on 127.0.0.1:" + std::to_string(port));
  }
  return static_cast<int>(s);
}

bool loopback_port_free(std::int64_t port) {
  int error = 0;
  const SOCKET s = bound_socket(port, listener_options_here(), error);
  if (s == INVALID_SOCKET) return false;
  ::closesocket(s);
  return true;
}

std::int64_t bound_port(int socket_fd) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(sockets::raw(socket_fd), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

}  // namespace vv::mcp_bridge
