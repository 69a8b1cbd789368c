#pragma once
// The socket calls the loopback server, its connectors and the WebSocket client make, spelled
// once for POSIX and once for Winsock, so the code above stays one. A socket is carried as an
// int, as POSIX has it: a Winsock SOCKET is a kernel handle, whose value always fits 32 bits.
// Errors come back as errno values on both (Winsock's own codes mapped to them).
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>

namespace vv::util::sockets {

#ifdef _WIN32
using ssize_type = long long;

inline SOCKET raw(int fd) { return static_cast<SOCKET>(static_cast<unsigned int>(fd)); }

// Winsock must be started once per process before its first call.
inline bool start() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

inline int error_of(int wsa) {
  switch (wsa) {
    case WSAEINTR: return EINTR;
    case WSAEWOULDBLOCK: return EAGAIN;
    case WSAEINPROGRESS: return EINPROGRESS;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAECONNRESET: return ECONNRESET;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAEMFILE: return EMFILE;
    case WSAENOBUFS: return ENOBUFS;
    case WSAENOTCONN: return ENOTCONN;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAEACCES: return EACCES;
    case WSAEINVAL: return EINVAL;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAENOTSOCK: return EBADF;
    case WSAESHUTDOWN: return ENOTCONN;
    default: return wsa;
  }
}
inline int last_error() { return error_of(::WSAGetLastError()); }

inline int close(int fd) { return ::closesocket(raw(fd)); }
inline pollfd poll_entry(int fd, short events) { return pollfd{raw(fd), events, 0}; }
inline int poll(pollfd* fds, std::size_t n, int timeout_ms) {
  return ::WSAPoll(fds, static_cast<ULONG>(n), timeout_ms);
}
inline ssize_type recv(int fd, void* buf, std::size_t n, int flags = 0) {
  return ::recv(raw(fd), static_cast<char*>(buf), static_cast<int>(n), flags);
}
// Winsock raises no signal for a broken connection, so there is nothing to hold off.
inline ssize_type send(int fd, const void* buf, std::size_t n) {
  return ::send(raw(fd), static_cast<const char*>(buf), static_cast<int>(n), 0);
}
inline int shutdown_read(int fd) { return ::shutdown(raw(fd), SD_RECEIVE); }
inline int shutdown_write(int fd) { return ::shutdown(raw(fd), SD_SEND); }
inline int shutdown_both(int fd) { return ::shutdown(raw(fd), SD_BOTH); }
// Winsock has no event for a half-closed peer (and refuses unknown ones); a read of nothing
// tells it.
inline constexpr short PEER_CLOSED = 0;
// Looks at the next byte without taking it; only once poll said the socket is readable.
inline ssize_type peek_ready(int fd) {
  char c;
  return ::recv(raw(fd), &c, 1, MSG_PEEK);
}
inline int accept(int listener) {
  const SOCKET s = ::accept(raw(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
inline void set_send_timeout(int fd, double seconds) {
  const DWORD ms = static_cast<DWORD>(seconds * 1000.0);
  (void)::setsockopt(raw(fd), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
// Sends what fits without waiting; for a last word on a connection about to be closed.
inline void send_nowait(int fd, const std::string& data) {
  u_long on = 1;
  (void)::ioctlsocket(raw(fd), FIONBIO, &on);
  (void)send(fd, data.data(), data.size());
}
// A TCP socket for a connection made without waiting (the caller polls for it), kept from
// children.
inline int open_stream(int family, int type, int protocol) {
  if (!start()) return -1;
  const SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  u_long on = 1;
  (void)::ioctlsocket(s, FIONBIO, &on);
  return static_cast<int>(s);
}
inline int connect(int fd, const sockaddr* addr, std::size_t len) {
  return ::connect(raw(fd), addr, static_cast<int>(len));
}
// Whether a failed connect is under way rather than refused.
inline bool connect_pending(int err) { return err == EAGAIN || err == EINPROGRESS; }
// The error a finished connect ended with (0 for none).
inline int pending_error(int fd) {
  int err = 0;
  int len = sizeof err;
  ::getsockopt(raw(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
  return err == 0 ? 0 : error_of(err);
}
inline void set_no_delay(int fd) {
  const BOOL one = TRUE;
  ::setsockopt(raw(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}
inline std::string error_text(int err) {
  char buf[256] = {};
  if (::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(err), 0, buf, sizeof buf, nullptr) == 0)
    return std::strerror(err);
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}
#else
using ssize_type = ssize_t;

inline bool start() { return true; }
inline int last_error() { return errno; }
inline int close(int fd) { return ::close(fd); }
inline pollfd poll_entry(int fd, short events) { return pollfd{fd, events, 0}; }
inline int poll(pollfd* fds, std::size_t n, int timeout_ms) { return ::poll(fds, n, timeout_ms); }
inline ssize_type recv(int fd, void* buf, std::size_t n, int flags = 0) { return ::recv(fd, buf, n, flags); }
inline ssize_type send(int fd, const void* buf, std::size_t n) { return ::send(fd, buf, n, MSG_NOSIGNAL); }
inline int shutdown_read(int fd) { return ::shutdown(fd, SHUT_RD); }
inline int shutdown_write(int fd) { return ::shutdown(fd, SHUT_WR); }
inline int shutdown_both(int fd) { return ::shutdown(fd, SHUT_RDWR); }
inline constexpr short PEER_CLOSED = POLLRDHUP;
inline ssize_type peek_ready(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
}
inline int accept(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
inline void set_send_timeout(int fd, double seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1e6);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
inline void send_nowait(int fd, const std::string& data) {
  (void)::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}
inline int open_stream(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
}
inline int connect(int fd, const sockaddr* addr, std::size_t len) {
  return ::connect(fd, addr, static_cast<socklen_t>(len));
}
inline bool connect_pending(int err) { return err == EINPROGRESS; }
inline int pending_error(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err;
}
inline void set_no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}
inline std::string error_text(int err) { return std::strerror(err); }
#endif

}  // namespace vv::util::sockets
