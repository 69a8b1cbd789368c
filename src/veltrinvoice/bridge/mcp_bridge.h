#pragma once
// The agent bridge's settings block (`mcp` in the configuration document) and the build
// profile's defaults it depends on.
#include <array>
#include <cstdint>

#include "veltrinvoice/core/build_profile.h"
#include "veltrinvoice/util/json_text.h"

namespace vv::mcp_bridge {

inline constexpr std::int64_t PORT_PACKAGED = 27182;
inline constexpr std::int64_t PORT_DEV = 27181;
// A configured port equal to the other profile's default is refused, so a source run and an
// installed copy never fight over one port.
inline constexpr std::array<std::int64_t, 2> RESERVED_PORTS{PORT_PACKAGED, PORT_DEV};

// 27182 in a packaged build, 27181 in a source run.
std::int64_t default_port(bool packaged = is_packaged_build());

// The clamped `mcp` block, keys in this order: enabled, port, tools {last_capture,
// recent_dictations, request_capture, ask_voice, list_windows}, auto_capture {enabled, scope},
// capture_stream {enabled}, interact {enabled}. A value that is not a map counts as empty; every
// other stored key is dropped, the access token among them (it lives in the vault).
util::Json normalize(const util::Json& block, bool packaged = is_packaged_build());

}  // namespace vv::mcp_bridge
