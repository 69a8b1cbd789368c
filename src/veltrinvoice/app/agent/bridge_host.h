#pragma once
// The floating button's side of the agent bridge: the constants, the wire-copy seam and the
// operations neighbours of the button offer the bridge (captures, questions, window tools).
// The operations themselves are members of FloatingButton (bridge_host.cpp for the host,
// bridge_lifecycle.cpp for start, stop, retune and the status row).
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "veltrinvoice/bridge/mcp_bridge.h"
#include "veltrinvoice/bridge/mcp_host.h"
#include "veltrinvoice/bridge/mcp_tickets.h"
#include "veltrinvoice/util/json_text.h"

namespace vv::app {

inline constexpr double BRIDGE_MARSHAL_TIMEOUT_S = 10.0;
inline constexpr double BRIDGE_WAIT_TOAST_GAP_S = 60.0;
inline constexpr double BRIDGE_LEDGER_THROTTLE_S = 60.0;
// A client cycling names is new on every call; new-client writes are at most this often.
inline constexpr double BRIDGE_NEW_CLIENT_WRITE_GAP_S = 10.0;
// In-memory bounds: the toast times and the ledger (only 20 of which are ever saved).
inline constexpr std::size_t BRIDGE_WAIT_TOASTED_CAP = 64;
inline constexpr std::size_t BRIDGE_CLIENTS_MEMORY_CAP = 64;
inline constexpr std::size_t INLINE_IMAGES_MAX = 10;
inline constexpr std::int64_t MCP_IMAGE_WIRE_CAP = 1'500'000;
inline constexpr std::int64_t MCP_IMAGE_WIRE_FLOOR = 150'000;

inline constexpr const char* BUSY_CAPTURE = "VeltrinVoice is busy and couldn't open the capture overlay — try again.";
inline constexpr const char* BUSY_ASK = "VeltrinVoice is busy and couldn't show the question — try again.";
inline constexpr const char* BUSY_SCROLL = "VeltrinVoice is busy and couldn't start the scroll — try again.";
inline constexpr const char* BUSY_SHOW = "VeltrinVoice is busy and couldn't open the capture — try again.";
inline constexpr const char* BUSY_FOCUS = "VeltrinVoice is busy and couldn't focus the window — try again.";
inline constexpr const char* NO_CAPTURE_TOOL =
    "VeltrinVoice can't open its capture overlay in this build — ask the user to capture with the shortcut.";

// The wire copy of one image file within `cap` bytes: {data (binary or null), mime,
// downscaled, width, height}. The stand-in sends the file as it is.
using BridgeWireEncoder = std::function<util::Json(const std::string& path, std::int64_t cap)>;
util::Json bridge_wire_copy(const std::string& path, std::int64_t cap);
util::Json bridge_wire_copy_unchanged(const std::string& path, std::int64_t cap);

// Each image's budget when n images share one answer.
std::int64_t bridge_image_budget(std::size_t n);

// What the capture tool, the question flow and the window tools offer the bridge, all on the
// GUI thread except `annotate` (which runs on the connection thread). Empty: not offered;
// the adapter then reports absence, and a capture is refused.
struct BridgeGuiOps {
  std::function<std::shared_ptr<mcp_bridge::CaptureTicket>(bool with_voice, const std::string& client,
                                                           const util::Json& auto_scope)>
      begin_capture;
  std::function<std::shared_ptr<mcp_bridge::CaptureTicket>(const std::string& question, const std::string& client)>
      begin_ask;
  std::function<std::shared_ptr<mcp_bridge::CaptureTicket>(const util::Json& spec, const std::string& client)>
      begin_scroll;
  std::function<util::Json(const util::Json& spec, const std::string& client)> annotate;
  std::function<util::Json(const std::string& path, const std::string& client)> show;
  std::function<util::Json(const std::string& query, const std::string& client)> focus;
};

// A client name as plain text in a menu row (an ampersand is not a mnemonic) and in a toast
// (asterisks are not bold).
std::string bridge_menu_text(const std::string& name);
std::string bridge_toast_text(const std::string& name);

}  // namespace vv::app
