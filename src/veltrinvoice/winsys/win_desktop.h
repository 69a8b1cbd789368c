#pragma once
// The decisions of the Windows backend, without Qt: the paste chord through SendInput, the
// own-window check, re-activation and the verified switch to a stored window, the focus probe,
// the application identity, integrity levels, the window under the cursor, the window walk and
// its mapping to logical coordinates, the window grab, the posted wheel and capture exclusion.
// `WindowsWindowSystem` (windows_backend.h) wraps this in the toolkit's types; the cross build
// runs it against the real Win32 calls, native tests against a scripted layer.
//
// Rectangles and points handed to the layer are physical pixels (the process is per-monitor
// DPI aware); logical rectangles are the toolkit's virtual-desktop coordinates.
//
// No operation throws. The operations of the backend catch their own failures, log the
// warning of their table and return their neutral result; the module routines (`_class_name`,
// `_process_image_path`, `_integrity_level` and the mapping math) report failure by an empty
// result and log nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "veltrinvoice/winsys/app_identity.h"
#include "veltrinvoice/winsys/win32_api.h"

namespace vv::winsys::win {

using win32::Hwnd;
using win32::Point;
using win32::Rect;

// ---- values the decisions rest on ----

inline constexpr std::uint32_t kVkControl = 0x11;
inline constexpr std::uint32_t kVkV = 0x56;
// Released before the chord, in this order: left and right Control, Shift, Alt, Windows key.
inline constexpr std::uint32_t kHeldModifiers[] = {0xA2, 0xA3, 0xA0, 0xA1, 0xA4, 0xA5, 0x5B, 0x5C};
inline constexpr std::uint16_t kKeyDownBit = 0x8000;
inline constexpr int kNameBuffer = 256;
inline constexpr std::uint32_t kImagePathBuffer = 1024;
inline constexpr std::uint32_t kIntegrityHigh = 0x3000;
// The identifier list of a target: its class and descendants' classes up to this many names.
inline constexpr std::size_t kTargetClassNameCap = 96;
inline constexpr int kCursorWalkSteps = 64;
inline constexpr int kDeepestChildLevels = 32;
inline constexpr int kSwitchConfirmTries = 10;
inline constexpr double kSwitchConfirmSettle = 0.03;
inline constexpr std::int64_t kSmallestListed = 16;
inline constexpr std::int64_t kGrabMaxPixels = 64'000'000;
inline constexpr int kWheelDelta = 120;

// A rectangle in logical virtual-desktop coordinates.
struct LogicalRect {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const LogicalRect&) const = default;
};

// One screen of the toolkit: its logical geometry (whose top-left is the key) and its
// device-pixel ratio (1.0 where the screen reports 0).
struct ScreenInfo {
  LogicalRect geometry;
  double ratio = 1.0;
};
struct ScreenTable {
  std::vector<ScreenInfo> screens;
  std::optional<ScreenInfo> primary;
};

// One row of the window walk, already mapped to logical coordinates. A walk without identity
// fills only `rect` and `handle`.
struct WinRow {
  LogicalRect rect;
  std::string title;
  std::string app_id;
  std::string name;
  std::string win_class;
  std::optional<std::int64_t> pid;
  Hwnd handle = 0;
};

// A window's own content: `width` × `height` pixels of B, G, R, X bytes, rows width × 4 bytes
// apart, whose logical size at `ratio` equals `rect`.
struct WinGrab {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgrx;
  LogicalRect rect;
  double ratio = 1.0;
};

struct WinScroll {
  bool delivered = false;
  std::string reason;
  bool operator==(const WinScroll&) const = default;
};

struct WheelParams {
  std::uint32_t message = 0;
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
  bool operator==(const WheelParams&) const = default;
};

// A point or size in the row's logical coordinates.
struct LogicalPoint {
  double x = 0, y = 0;
};

// ---- the mapping math (pure) ----

// A physical rectangle on the monitor whose physical top-left is `monitor`, shown by the
// screen whose logical top-left is `screen_origin` at `ratio` (1.0 when 0).
LogicalRect _phys_to_logical_rect(const Rect& phys, Point monitor, Point screen_origin, double ratio);
// The logical rectangle and ratio of a physical rectangle: through the screen at the monitor's
// origin, else the primary screen's ratio around the monitor's own origin, else unchanged.
std::pair<LogicalRect, double> _map_phys_rect(const Rect& phys, Point monitor, const ScreenTable& screens);
// The aim of a wheel in physical screen pixels: `at` (row-logical, default the centre) scaled
// to the window, one pixel inside it.
Point _aim_point(const Rect& window, std::optional<LogicalPoint> logical_size, std::optional<LogicalPoint> at);
// WM_MOUSEWHEEL (or WM_MOUSEHWHEEL) carrying every notch; coordinates masked to 16 bits.
WheelParams _wheel_params(int notches, std::int64_t x, std::int64_t y, bool horizontal);

class WinDesktop {
 public:
  // A wait that keeps the interface alive (the settle of text insertion), in seconds.
  using Settle = std::function<void(double seconds)>;
  // A plain blocking pause between key events.
  using Pause = std::function<void(std::chrono::milliseconds)>;

  // Without `settle` or `pause`, both sleep the calling thread.
  explicit WinDesktop(std::shared_ptr<win32::Win32Api> api, Settle settle = {}, Pause pause = {});

  win32::Win32Api& api() { return *api_; }

  // ---- paste and focus glue ----
  // Ctrl+V through SendInput, after releasing modifiers the user still holds; true when all
  // four events were accepted. No key is left down.
  bool _send_paste_windows();
  // The foreground window belongs to this process; false when the check fails.
  bool _foreground_is_own();
  // Re-asserts the current foreground window; true when it was attempted (not for our own).
  bool _win_reactivate_foreground();
  // Switches to a stored window and confirms that its process holds the foreground.
  bool _win_reactivate_hwnd(Hwnd hwnd);
  std::optional<win32::GuiThreadInfo> _win_gui_thread_info(std::uint32_t thread_id);
  // "class='…' title=<…> pid=… ours=… focusClass='…' caret=…" for the log.
  std::string _win_active_info();
  // Whether the focused control takes text: true, false, or none (undecided).
  std::optional<bool> _win_focused_is_editable();

  // ---- identity, focus, capability, elevation, input ----
  std::optional<Hwnd> foreground_ref();
  std::optional<AppIdentity> foreground_app();
  // With a target: the verified switch; without: re-asserting the foreground.
  bool refocus(std::optional<Hwnd> target);
  // The target's class, its descendants' classes (96 names at most), its executable's file
  // name and the class of its thread's focused control. Throws only when the target window
  // itself cannot be read; the callers log.
  std::vector<std::string> _target_class_names(std::optional<Hwnd> target);
  bool target_blocks_injection(std::optional<Hwnd> target);
  bool is_elevated();
  std::optional<bool> hotkey_main_key_down(const std::string& combo);
  // The top-level window under the cursor, this process's windows skipped.
  std::optional<Hwnd> window_at_cursor();

  std::string _class_name(Hwnd hwnd);
  std::string _process_image_path(std::uint32_t pid);
  std::string _process_basename(std::uint32_t pid);
  std::optional<std::uint32_t> _integrity_level(std::uint32_t pid);

  // ---- window list, grabs, scrolling, focus, capture exclusion ----
  // Visible foreign top-level windows, topmost first; throws only when the walk cannot start.
  std::vector<WinRow> _enum_windows(bool identity, const ScreenTable& screens);
  std::vector<WinRow> list_windows(bool identity, const ScreenTable& screens);
  // (scale, window DPI) of PrintWindow's render against the shown size.
  std::pair<double, std::uint32_t> _window_render_scale(Hwnd hwnd);
  // The render, or none (refusals logged at info level).
  std::optional<std::vector<std::uint8_t>> _print_window_bits(Hwnd hwnd, int width, int height);
  std::optional<WinGrab> grab_window(std::optional<std::int64_t> handle, const ScreenTable& screens);
  // `logical_size` is the row's rectangle size; `at` a point in it.
  WinScroll scroll_window(std::optional<std::int64_t> handle, int notches, std::optional<LogicalPoint> logical_size,
                          std::optional<LogicalPoint> at, bool horizontal, bool deep);
  Hwnd _deepest_child_at(Hwnd hwnd, Point screen_point);
  bool focus_window(std::optional<std::int64_t> handle);
  bool exclude_from_capture(Hwnd hwnd, bool excluded);

 private:
  void settle(double seconds);
  void pause(std::chrono::milliseconds ms);
  std::uint32_t owner_pid(Hwnd hwnd);
  std::string window_title(Hwnd hwnd);
  std::optional<Hwnd> target_or_foreground(std::optional<Hwnd> target);
  bool reactivate_hwnd(Hwnd hwnd);

  std::shared_ptr<win32::Win32Api> api_;
  Settle settle_;
  Pause pause_;
};

}  // namespace vv::winsys::win
