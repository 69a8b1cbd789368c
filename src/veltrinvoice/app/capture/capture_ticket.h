#pragma once
// An agent's capture request as the button sees it: the bridge's own ticket, answered once on
// the GUI thread while a bridge connection waits for it.
#include "veltrinvoice/bridge/mcp_tickets.h"

namespace vv::app {

using mcp_bridge::CaptureTicket;

// After a declined agent capture, new capture requests are refused this long.
inline constexpr double BRIDGE_DECLINE_COOLDOWN_S = 10.0;

}  // namespace vv::app
