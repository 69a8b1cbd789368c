/*
 * Picks the socket options by platform: exclusive binding on Windows, address reuse elsewhere,
 * never both at once.
 */
#include "veltrinvoice/bridge/loopback_listener.h"

namespace vv::mcp_bridge {

ListenerOptions listener_options(bool windows) {
  return windows ? ListenerOptions{false, true} : ListenerOptions{true, false};
}

ListenerOptions listener_options_here() {
#ifdef _WIN32
  return listener_options(true);
#else
  return listener_options(false);
#endif
}

}  // namespace vv::mcp_bridge
