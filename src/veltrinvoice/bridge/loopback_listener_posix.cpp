// The listener on POSIX sockets.
#include "veltrinvoice/bridge/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vv::mcp_bridge {

namespace {

// Binds without listening; -1 with errno set on failure.
int bound_socket(std::int64_t port, const ListenerOptions& options) {
  // The cast to 16 bits below would turn 65536 into 0, which binds a port of the system's
  // choosing. Port 0 itself is accepted for that purpose.
  if (port < 0 || port > 65535) {
    errno = EINVAL;
    return -1;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if (options.reuse_address) (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // POSIX never lets two sockets listen on one port, so the exclusive option is Windows-only.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // close() may overwrite errno, and open_loopback_listener builds its exception from it.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

int open_loopback_listener(std::int64_t port) {
  const int fd = bound_socket(port, listener_options_here());
  if (fd < 0) throw std::system_error(errno, std::system_category(), "bind 127.0.0.1:" + std::to_string(port));
  if (::listen(fd, SOMAXCONN) != 0) {
    const int saved = errno;
    ::close(fd);
    throw std::system_error(saved, std::system_category(), "listen on 127.0.0.1:" + std::to_string(port));
  }
  return fd;
}

// False covers every failure to bind, an out-of-range port included. True holds only for the
// moment of the probe, as another process can take the port before the listener opens.
bool loopback_port_free(std::int64_t port) {
  const int fd = bound_socket(port, listener_options_here());
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::int64_t bound_port(int socket_fd) {
  sockaddr_in addr{};
  // getsockname reads this as the buffer's size, so it must be set before the call.
  socklen_t len = sizeof addr;
  if (::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  // The port is stored in network byte order.
  return ntohs(addr.sin_port);
}

}  // namespace vv::mcp_bridge
