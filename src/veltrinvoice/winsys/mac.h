#pragma once
// The backend of macOS. It knows the frontmost application by its bundle id, lists the windows
// of other applications from the Quartz window list, grabs one window's own content from the
// window server, scrolls and raises one window through the accessibility API (falling back to a
// posted wheel event), and pastes with the paste chord of text insertion (Cmd+V). Window images
// and titles need the Screen Recording grant, synthetic input and raising the Accessibility
// grant; the backend checks both and asks the OS to prompt.
//
// Everything it asks of the OS goes through `mac::MacApi`, so its decisions are tested on any
// system against a scripted stand-in of that layer.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "veltrinvoice/winsys/keyboard.h"
#include "veltrinvoice/winsys/mac_api.h"
#include "veltrinvoice/winsys/window_system.h"

namespace vv::winsys {

namespace detail {
// Lines per wheel notch, for both scroll routes.
inline constexpr int AX_LINES_PER_NOTCH = 3;
}  // namespace detail
// Elements examined on the way up from the hit element to a scroll area.
inline constexpr int kAxClimbLimit = 64;
// The largest window image taken in (width × height).
inline constexpr std::int64_t kMacGrabMaxPixels = 64'000'000;

class MacWindowSystem : public WindowSystem {
 public:
  using Sleep = std::function<void(std::chrono::milliseconds)>;
  // `sleep` paces the focus confirmation (a blocking sleep by default); `own_pid` is this
  // process, whose windows are never listed.
  explicit MacWindowSystem(std::shared_ptr<mac::MacApi> api = mac::system_mac_api(), Sleep sleep = {},
                           std::optional<std::int64_t> own_pid = std::nullopt);

  std::string name() const override { return "macos"; }

  bool can_synth_paste() override { return true; }
  bool can_refocus() override { return false; }
  bool synth_paste() override;
  // The frontmost application's bundle id; null when there is none.
  TargetRef foreground_ref() override;
  bool can_identify_app() override;
  std::optional<AppIdentity> foreground_app() override;
  std::string target_capability(const TargetRef& ref = {}) override;
  bool can_list_windows() override;
  std::vector<WindowRow> list_windows() override;
  bool can_grab_window() override;
  std::optional<WindowGrab> grab_window(const WindowRow& row) override;
  bool has_input_permission() override;
  void request_input_permission() override;
  bool has_screen_permission() override;
  void request_screen_permission() override;
  std::string scroll_style() override { return "accessibility"; }
  bool can_scroll_window() override;
  ScrollResult scroll_window(const WindowRow& row, int notches, std::optional<QPoint> at = std::nullopt,
                             bool horizontal = false, bool deep = false) override;
  bool can_focus_window() override;
  bool focus_window(const WindowRow& row) override;

  // The accessibility route: steps the scroll bar of the scroll area above the point. False
  // when the way there fails; throws when the accessibility API cannot be loaded at all.
  bool _ax_scroll(std::int64_t pid, double x, double y, int notches, bool horizontal);
  // The event route: a line-unit wheel event posted to the process; throws on failure.
  void _cg_scroll(std::int64_t pid, double x, double y, int notches, bool horizontal);
  // Un-minimises and raises the application's first window with this title (any window when
  // the title is empty); throws when the accessibility API cannot be loaded.
  void _ax_raise(std::int64_t pid, const std::string& title);

 protected:
  Implemented implemented() const override;

 private:
  void need(mac::Framework framework);
  std::optional<mac::RunningApp> frontmost();

  std::shared_ptr<mac::MacApi> api_;
  Sleep sleep_;
  std::int64_t own_pid_;
};

// The key sender of macOS: keyboard events with virtual key codes posted to the HID stream;
// a held modifier's flag rides on every later event until it is released.
class MacKeyboardFacility : public KeyboardFacility {
 public:
  explicit MacKeyboardFacility(std::shared_ptr<mac::MacApi> api = mac::system_mac_api());
  std::vector<SynthKey> parse_combo(std::string_view combo) override;
  void press(const SynthKey& key) override;
  void release(const SynthKey& key) override;
  std::string paste_chord() const override { return "<cmd>+v"; }
  // Global shortcuts through a keyboard event tap (`MacHotkeyListener`), not yet started.
  std::unique_ptr<HotkeyListener> global_hotkeys(const HotkeyMapping& mapping) override;

 private:
  void send(const SynthKey& key, bool down);
  std::shared_ptr<mac::MacApi> api_;
  std::uint64_t held_flags_ = 0;
};

namespace detail {

// A window image in the toolkit's 32-bit RGB format, or null for any layout other than
// 32-bit little-endian B, G, R, A/X, or for sizes that do not fit the data.
std::optional<QImage> mac_image_from_raw(const mac::RawImage& raw);
// Image width over the rectangle's width, to two decimals; outside 0.5 .. 4.0 it is 1.0.
double mac_pixel_ratio(std::int64_t image_width, int rect_width);
// The macOS virtual key code of a HotkeyCombo token, or none.
std::optional<std::uint16_t> mac_key_code(std::string_view token);

}  // namespace detail

}  // namespace vv::winsys
