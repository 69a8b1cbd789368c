#pragma once
// The one seam to the operating system's windows and input. Every caller asks the backend of
// the running session, `current()`. The interface class is at the same time the degraded
// backend: each operation has a safe answer, so a session without a real backend loses the
// OS-specific abilities and nothing else. Backends replace only what their platform can do,
// and no operation throws: a backend catches its own failures, logs a warning and returns the
// operation's safe result.
#include <QImage>
#include <QPixmap>
#include <QRect>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "veltrinvoice/winsys/app_identity.h"
#include "veltrinvoice/winsys/hotkey_listener.h"

namespace vv::winsys {

// One visible top-level window of another process. `handle` never leaves this process.
struct WindowRow {
  QRect rect;             // logical virtual-desktop coordinates
  std::string title;
  std::string app_id;
  std::string name;
  std::string win_class;
  std::optional<std::int64_t> pid;
  std::optional<std::int64_t> handle;
};

// A window's own content: an image whose logical size (device-pixel ratio applied) equals `rect`.
struct WindowGrab {
  QImage image;
  QRect rect;
};

// Result of `scroll_window`: whether the OS accepted the input, and the reason word when not.
struct ScrollResult {
  bool delivered = false;
  std::string reason;
  bool operator==(const ScrollResult&) const = default;
};

struct ScreenGrab {
  QRect geometry;
  QPixmap pixmap;
};

// Capability words.
inline constexpr const char* CAPABILITY_IMAGE = "image";
inline constexpr const char* CAPABILITY_TEXT = "text";
inline constexpr const char* CAPABILITY_UNKNOWN = "unknown";

// Scroll reason words.
inline constexpr const char* SCROLL_UNSUPPORTED = "unsupported";
inline constexpr const char* SCROLL_GONE = "gone";
inline constexpr const char* SCROLL_MINIMISED = "minimised";
inline constexpr const char* SCROLL_UIPI_BLOCKED = "uipi_blocked";
inline constexpr const char* SCROLL_COVERED_BY = "covered_by:";
inline constexpr const char* SCROLL_NO_PERMISSION = "no_permission";
inline constexpr const char* SCROLL_ERROR = "error";
inline constexpr const char* SCROLL_REFUSED = "refused:";

class WindowSystem {
 public:
  WindowSystem() = default;
  virtual ~WindowSystem() = default;
  WindowSystem(const WindowSystem&) = delete;
  WindowSystem& operator=(const WindowSystem&) = delete;

  // "null" for the degraded backend; each backend names itself.
  virtual std::string name() const { return "null"; }

  virtual TargetRef foreground_ref() { return {}; }
  // The target is active again before a paste.
  virtual bool refocus(const TargetRef& /*ref*/) { return false; }
  virtual std::optional<AppIdentity> foreground_app() { return std::nullopt; }
  virtual bool can_identify_app() { return false; }
  // "image", "text" or "unknown"; a null reference means the current foreground.
  virtual std::string target_capability(const TargetRef& /*ref*/ = {}) { return CAPABILITY_UNKNOWN; }
  // The target's window tree holds a web renderer surface.
  virtual bool target_web_surface(const TargetRef& /*ref*/ = {}) { return false; }
  // The top-level window under the mouse, this process's windows skipped.
  virtual TargetRef window_at_cursor() { return {}; }
  // Rectangles of visible foreign top-level windows, topmost first.
  virtual std::vector<QRect> list_window_rects() { return {}; }
  virtual std::vector<WindowRow> list_windows() { return {}; }
  virtual bool can_list_windows() { return implemented().list_windows; }
  // The window's own content even where other windows cover it.
  virtual std::optional<WindowGrab> grab_window(const WindowRow& /*row*/) { return std::nullopt; }
  virtual bool can_grab_window() { return implemented().grab_window; }
  // Positive notches scroll down (right with `horizontal`); `at` is in the row's own logical
  // coordinates (default its centre). `delivered` means the OS accepted the input.
  virtual ScrollResult scroll_window(const WindowRow& /*row*/, int /*notches*/,
                                     std::optional<QPoint> /*at*/ = std::nullopt,
                                     bool /*horizontal*/ = false, bool /*deep*/ = false) {
    return {false, SCROLL_UNSUPPORTED};
  }
  virtual bool can_scroll_window() { return implemented().scroll_window; }
  // "posted", "pointer", "accessibility" or "" (unavailable).
  virtual std::string scroll_style() { return ""; }
  // Brought to the front with keyboard focus, true only when verified afterwards.
  virtual bool focus_window(const WindowRow& /*row*/) { return false; }
  virtual bool can_focus_window() { return implemented().focus_window; }
  virtual bool can_synth_paste() { return false; }
  virtual bool can_refocus() { return false; }
  // The platform paste chord was sent to the focused window.
  virtual bool synth_paste() { return false; }
  virtual bool has_input_permission() { return true; }
  virtual void request_input_permission() {}
  // Synthetic input cannot reach the target (it runs at a higher integrity level).
  virtual bool target_blocks_injection(const TargetRef& /*ref*/ = {}) { return false; }
  // "dropped", "cancelled" or "unsupported"; blocks until the drag ends.
  virtual std::string drag_file(const std::string& /*path*/) { return "unsupported"; }
  virtual bool is_elevated() { return false; }
  virtual bool can_relaunch_elevated() { return false; }
  // A native listener over the mapping, not yet started; null: the caller uses the
  // cross-platform keyboard-hook listener instead.
  virtual std::unique_ptr<HotkeyListener> create_hotkey_listener(const HotkeyMapping& /*mapping*/) {
    return nullptr;
  }
  virtual bool can_hold_to_talk() { return false; }
  // The combo's one non-modifier key is physically down now; null when it cannot be polled.
  virtual std::optional<bool> hotkey_main_key_down(const std::string& /*combo*/) { return std::nullopt; }
  virtual bool has_screen_permission() { return true; }
  virtual void request_screen_permission() {}
  virtual bool can_capture_screen() { return true; }
  // The window stays on screen but is left out of screen captures (or included again).
  virtual bool exclude_from_capture(std::uintptr_t /*native_id*/, bool /*excluded*/ = true) { return false; }
  // The whole virtual desktop in one pixmap whose logical size is the union of the screens.
  // GUI thread only.
  virtual std::optional<QPixmap> grab_screens();
  // One (geometry, pixmap) per screen, or null when no screen could be grabbed. GUI thread only.
  virtual std::optional<std::vector<ScreenGrab>> screen_grabs();

 protected:
  // Which of the window operations this backend implements; the four `can_*` queries above and
  // the capture overlay's window snap answer from it unless a backend narrows them.
  struct Implemented {
    bool list_window_rects = false;
    bool list_windows = false;
    bool grab_window = false;
    bool scroll_window = false;
    bool focus_window = false;
  };
  virtual Implemented implemented() const { return {}; }

 public:
  // Whether window snap can be offered (the backend implements `list_window_rects`).
  bool implements_list_window_rects() const { return implemented().list_window_rects; }
};

// The degraded backend is the interface class itself.
using NullWindowSystem = WindowSystem;

// The backend of this process, chosen on the first call (safe against concurrent first
// calls) and returned unchanged until `reset_cache`. Call it after the GUI application exists.
std::shared_ptr<WindowSystem> current();
// Forgets the chosen backend, so the next `current` chooses again.
void reset_cache();

// Pure classification of a target's identifiers (window classes, executable names, bundle ids,
// WM_CLASS parts); empty strings are ignored.
std::string classify_capability(const std::vector<std::string>& identifiers);
bool looks_web_surface(const std::vector<std::string>& identifiers);

namespace detail {

enum class Platform { Windows, MacOS, Linux, Other };
Platform running_platform();

// The Linux session test: the toolkit's platform plug-in name when known, else the environment.
bool is_wayland_session(const std::optional<std::string>& qt_platform_name,
                        const std::optional<std::string>& xdg_session_type,
                        const std::optional<std::string>& wayland_display);

// The backend name `current` builds for an OS: "windows", "macos", "x11", "wayland" or "null".
std::string backend_name_for(Platform os, bool wayland_session);

// Builds a backend by name; throws when it cannot be built here.
using BackendFactory = std::function<std::shared_ptr<WindowSystem>(const std::string& name)>;
// Replaces the builder `current` uses (empty: the built-in one); for tests of the selection.
void set_backend_factory(BackendFactory factory);
// Makes `current` answer this backend until `reset_cache`; for tests with a scripted backend.
void install(std::shared_ptr<WindowSystem> backend);
// What `current` would choose for this platform now (the session test included).
std::string chosen_backend_name(Platform os);

// One screen as the composite grab sees it: its logical geometry, device-pixel ratio and raw
// grab (physical pixels, possibly null when the grab failed).
struct ScreenShot {
  QRect geometry;
  double device_pixel_ratio = 1.0;
  QPixmap grab;
};
// The composite canvas of `grab_screens`: black, tagged with the largest ratio, every
// non-empty grab drawn at its offset; null without screens.
std::optional<QPixmap> compose_screens(const std::vector<ScreenShot>& screens);
// The per-screen list of `screen_grabs`: the non-empty grabs, retagged; null when none.
std::optional<std::vector<ScreenGrab>> per_screen(const std::vector<ScreenShot>& screens);

}  // namespace detail

}  // namespace vv::winsys
