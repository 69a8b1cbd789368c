#pragma once
// The bridge's listening socket: TCP on 127.0.0.1 only, never a wildcard address. Windows
// lets a second socket bind a live port unless the first one asked for exclusive use, so
// there address reuse stays off and the exclusive option is set before binding; elsewhere
// address reuse is on, which only covers sockets in TIME_WAIT and lets a stopped bridge start
// again at once. The choice is a plain value so it can be checked on any system.
#include <cstdint>

namespace vv::mcp_bridge {

struct ListenerOptions {
  bool reuse_address = false;
  bool exclusive_address = false;
};

// The options the listener and the free-port probe use on Windows (`windows`) or elsewhere.
ListenerOptions listener_options(bool windows);
ListenerOptions listener_options_here();

// A socket bound to 127.0.0.1:`port` and listening, close-on-exec. Throws std::system_error
// with the operating system's error (EADDRINUSE for a taken port).
int open_loopback_listener(std::int64_t port);

// Binds 127.0.0.1:`port` with the listener's options and closes the socket at once: whether
// the bridge could listen there now.
bool loopback_port_free(std::int64_t port);

// The port a bound socket ended up on (for port 0), or -1.
std::int64_t bound_port(int socket_fd);

}  // namespace vv::mcp_bridge
