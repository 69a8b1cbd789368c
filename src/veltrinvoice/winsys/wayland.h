#pragma once
// The backend of a Linux Wayland session: a client may not grab the screen, send keystrokes
// into another application or activate another application's window there, so those abilities
// are declared absent and everything else keeps the degraded defaults. Delivery then stays on
// the clipboard for a manual paste.
#include "veltrinvoice/winsys/window_system.h"

namespace vv::winsys {

class WaylandWindowSystem : public WindowSystem {
 public:
  std::string name() const override { return "wayland"; }
  bool can_synth_paste() override { return false; }
  bool can_refocus() override { return false; }
  bool can_capture_screen() override { return false; }
  // Null, after an info line on every call.
  std::optional<QPixmap> grab_screens() override;
  std::optional<std::vector<ScreenGrab>> screen_grabs() override { return std::nullopt; }
};

}  // namespace vv::winsys
