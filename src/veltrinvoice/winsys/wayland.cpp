/*
 * Answers a request for the screen on Wayland with a log line and no image.
 */
#include "veltrinvoice/winsys/wayland.h"

#include "veltrinvoice/core/logging_setup.h"

namespace vv::winsys {

std::optional<QPixmap> WaylandWindowSystem::grab_screens() {
  vv::log("wayland: screen capture needs the xdg-desktop-portal (not wired yet); veltrin will be "
          "text-only on this session");
  return std::nullopt;
}

}  // namespace vv::winsys
