/*
 * Reads and steers the Windows desktop through the injected `Win32Api`: it names the foreground
 * application, brings windows forward, types a paste chord, lists, grabs and scrolls windows.
 * Queries start from a given handle or the foreground window, take its owning process and thread,
 * and decide from class names, integrity levels or rectangles. Physical pixels become logical ones
 * through the free mapping functions, which match a monitor's origin against the caller's
 * `ScreenTable`. The object keeps no desktop state between calls, so a handle can go stale at any
 * step and is checked again on use. Failures mostly end as a logged warning and an empty or false
 * result.
 */
#include "veltrinvoice/winsys/win_desktop.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string_view>
#include <thread>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/rounding.h"
#include "veltrinvoice/winsys/win_hotkeys.h"

namespace vv::winsys::win {

namespace {

// These three lists hold lower-case fragments that are searched for inside a class name, so
// "richedit50w" matches "edit". The caller must lower-case the class name first.
constexpr std::array<std::string_view, 4> kEditableClasses = {"edit", "richedit", "scintilla", "textbox"};
constexpr std::array<std::string_view, 4> kTerminalClasses = {"cascadia", "consolewindowclass", "putty", "mintty"};
// A match here gives "unknown" rather than "not editable" in `_win_focused_is_editable`.
constexpr std::array<std::string_view, 5> kWebSurfaceClasses = {
    "chrome_renderwidgethost", "chrome_widgetwin", "intermediate d3d window", "webview", "windows.ui.core"};
// Shell surfaces, never listed.
constexpr std::array<std::string_view, 6> kSnapSkipClasses = {
    "Progman", "WorkerW", "Shell_TrayWnd", "Shell_SecondaryTrayWnd", "NotifyIconOverflowWindow",
    "Windows.UI.Core.CoreWindow"};

// The search is case-sensitive and accepts a match at any position in the text.
template <std::size_t N>
bool contains_any(const std::string& text, const std::array<std::string_view, N>& parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return text.find(p) != std::string::npos; });
}

std::string hex(std::uint32_t v) {
  // The longest result, "0xffffffff", takes 11 bytes with its terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(v));
  return buf;
}

const char* py_bool(bool b) { return b ? "True" : "False"; }

std::string what(const std::exception& e) { return e.what(); }

void warn(const std::string& text) { vv::log(text, "warning"); }

std::string basename_of(const std::string& path) {
  // Both separators count. With neither present the whole string is the name, and a path ending in
  // a separator gives an empty name.
  const auto cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string stem_of(const std::string& file) {
  const auto dot = file.find_last_of('.');
  // Only the last extension goes: "a.tar.gz" becomes "a.tar". A leading dot is not an extension,
  // so ".profile" stays whole instead of becoming empty.
  return dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
}

// The identity fields every Windows answer shares: the executable's file name lower-cased as
// the match key, its stem (else the class, else the title) as the display name.
void fill_identity(const std::string& exe, const std::string& cls, const std::string& title, std::string& app_id,
                   std::string& name) {
  // For "C:\Apps\Notes.EXE" the key is "notes.exe" and the name "Notes". An empty path leaves the
  // key empty, and the name then falls back to the class.
  const std::string base = basename_of(exe);
  app_id = win32::lower_case(base);
  name = stem_of(base);
  if (name.empty()) name = cls;
  if (name.empty()) name = title;
}

// Right and bottom are exclusive, so a point on the border shared by two adjacent windows belongs
// to one of them only.
bool inside(const Rect& r, Point p) { return r.left <= p.x && p.x < r.right && r.top <= p.y && p.y < r.bottom; }

}  // namespace

// ---- mapping math ----

LogicalRect _phys_to_logical_rect(const Rect& phys, Point monitor, Point screen_origin, double ratio) {
  // A ratio of zero means no scaling here and keeps the divisions below defined.
  if (ratio == 0.0) ratio = 1.0;
  const double sx = static_cast<double>(screen_origin.x), sy = static_cast<double>(screen_origin.y);
  // Only the distance from the monitor's origin is scaled, not the origin itself. With the monitor
  // and screen origin at x 1920 and a ratio of 1.5, physical x 2070 is 150 pixels in, so it maps
  // to 1920 + 100 = 2020.
  const double lx = sx + static_cast<double>(phys.left - monitor.x) / ratio;
  const double ly = sy + static_cast<double>(phys.top - monitor.y) / ratio;
  const double rx = sx + static_cast<double>(phys.right - monitor.x) / ratio;
  const double ry = sy + static_cast<double>(phys.bottom - monitor.y) / ratio;
  // Width and height come from the unrounded edges, so neighbours keep their shared border.
  return {util::round_half_even(lx), util::round_half_even(ly), util::round_half_even(rx - lx),
          util::round_half_even(ry - ly)};
}

// Returns the logical rectangle together with the ratio that was used, which `grab_window` passes
// on with its picture. It tries the screen with the same origin, then the primary screen's ratio,
// then an unscaled copy.
std::pair<LogicalRect, double> _map_phys_rect(const Rect& phys, Point monitor, const ScreenTable& screens) {
  // Qt lays out Windows screens with each logical origin at the monitor's physical origin, so
  // the origin finds the screen across mixed DPI.
  for (const auto& s : screens.screens) {
    if (s.geometry.x == monitor.x && s.geometry.y == monitor.y) {
      const double ratio = s.ratio == 0.0 ? 1.0 : s.ratio;
      return {_phys_to_logical_rect(phys, monitor, Point{s.geometry.x, s.geometry.y}, ratio), ratio};
    }
  }
  // No screen starts at this monitor's origin, so the primary's ratio is borrowed, while the
  // monitor's own physical origin stands in for the logical one. The window keeps its place on its
  // monitor and only the scale is approximate.
  if (screens.primary) {
    const double ratio = screens.primary->ratio == 0.0 ? 1.0 : screens.primary->ratio;
    return {_phys_to_logical_rect(phys, monitor, monitor, ratio), ratio};
  }
  // With no screen to go by, physical pixels are passed through as logical ones at ratio 1.
  return {LogicalRect{phys.left, phys.top, phys.width(), phys.height()}, 1.0};
}

// Turns a logical position within the window into a physical screen point by way of fractions, so
// no ratio is needed. For a window from x 100 to 300 with logical width 100, a position of 25 is
// the fraction 0.25 and gives 100 + 50 = 150. Without a position the result is the centre.
Point _aim_point(const Rect& window, std::optional<LogicalPoint> logical_size, std::optional<LogicalPoint> at) {
  // At least one pixel each way, because these sizes also serve as divisors when no logical size
  // is given.
  const std::int64_t pw = std::max<std::int64_t>(1, window.right - window.left);
  const std::int64_t ph = std::max<std::int64_t>(1, window.bottom - window.top);
  double lw = static_cast<double>(pw), lh = static_cast<double>(ph);
  if (logical_size) {
    lw = std::max(1.0, logical_size->x);
    lh = std::max(1.0, logical_size->y);
  }
  double fx = 0.5, fy = 0.5;
  if (at) {
    const double ax = at->x / lw, ay = at->y / lh;
    // `std::clamp` would let a NaN through, and turning that into an integer has no defined
    // result, so a NaN aims at the centre of that axis. Positions outside the window are pulled to
    // its edge.
    fx = std::isnan(ax) ? 0.5 : std::clamp(ax, 0.0, 1.0);
    fy = std::isnan(ay) ? 0.5 : std::clamp(ay, 0.0, 1.0);
  }
  std::int64_t x = window.left + util::round_half_even(fx * static_cast<double>(pw));
  std::int64_t y = window.top + util::round_half_even(fy * static_cast<double>(ph));
  // One pixel inside, so an aim at an edge never lands on the neighbour.
  x = std::clamp(x, window.left, std::max(window.left, window.right - 1));
  // The inner `std::max` keeps the upper bound from falling below the lower one for a window
  // without height, which `std::clamp` does not allow.
  y = std::clamp(y, window.top, std::max(window.top, window.bottom - 1));
  return {x, y};
}

// Builds the two message words as the wheel messages expect them: the signed delta in the high
// word of `wparam`, the screen position in `lparam` with y in the high word. A positive `notches`
// means down or right. It is widened before negation so the smallest `int` cannot overflow.
WheelParams _wheel_params(int notches, std::int64_t x, std::int64_t y, bool horizontal) {
  // WM_MOUSEWHEEL scrolls down for a negative delta, WM_MOUSEHWHEEL right for a positive one.
  const std::int64_t delta = static_cast<std::int64_t>(kWheelDelta) * (horizontal ? notches : -std::int64_t{notches});
  WheelParams p;
  p.message = horizontal ? win32::kWmMouseHWheel : win32::kWmMouseWheel;
  // A negative delta travels as its 16-bit two's complement: -240 becomes 0xFF10 in the high word.
  // The low word stays zero, so no button or modifier key is reported as held.
  p.wparam = static_cast<std::uint64_t>(static_cast<std::uint16_t>(delta & 0xFFFF)) << 16;
  // A monitor left of or above the primary gives negative coordinates: masked, never
  // sign-extended into the other word.
  const std::uint32_t packed = (static_cast<std::uint32_t>(y & 0xFFFF) << 16) | static_cast<std::uint32_t>(x & 0xFFFF);
  // For x -10 and y 200 the masked halves are 0xFFF6 and 0x00C8, packed as 0x00C8FFF6. Going
  // through an unsigned 32-bit value keeps the upper half of the 64-bit parameter zero.
  p.lparam = static_cast<std::int64_t>(packed);
  return p;
}

// ---- the desktop ----

WinDesktop::WinDesktop(std::shared_ptr<win32::Win32Api> api, Settle settle, Pause pause)
    : api_(std::move(api)), settle_(std::move(settle)), pause_(std::move(pause)) {}

void WinDesktop::settle(double seconds) {
  // An injected function replaces the real sleep and receives the value unchanged, even zero or
  // less. The built-in sleep runs only for a positive time.
  if (settle_) {
    settle_(seconds);
  } else if (seconds > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

void WinDesktop::pause(std::chrono::milliseconds ms) {
  if (pause_) {
    pause_(ms);
  } else {
    std::this_thread::sleep_for(ms);
  }
}

// Zero stands for "no process" throughout, both for a null handle and for an owner that could not
// be found, so callers test for it before comparing ids.
std::uint32_t WinDesktop::owner_pid(Hwnd hwnd) { return hwnd ? api_->window_owner(hwnd).process_id : 0; }

std::string WinDesktop::window_title(Hwnd hwnd) {
  const int length = api_->window_text_length(hwnd);
  // The extra character is room for the terminating null. A length of zero or less gives an empty
  // title without a second call.
  return length > 0 ? api_->window_text(hwnd, length + 1) : std::string();
}

std::optional<Hwnd> WinDesktop::target_or_foreground(std::optional<Hwnd> target) {
  // A given handle of 0 is not replaced by the foreground window: it yields no window. Negative
  // handles pass through, and callers that need a usable one test for them.
  const Hwnd h = target ? *target : api_->foreground_window();
  if (h == 0) return std::nullopt;
  return h;
}

std::string WinDesktop::_class_name(Hwnd hwnd) { return hwnd ? api_->class_name(hwnd, kNameBuffer) : std::string(); }

std::string WinDesktop::_process_image_path(std::uint32_t pid) {
  return pid ? api_->process_image_path(pid, kImagePathBuffer) : std::string();
}

std::string WinDesktop::_process_basename(std::uint32_t pid) { return basename_of(_process_image_path(pid)); }

// No value means the level could not be read, which callers must keep apart from a low level.
std::optional<std::uint32_t> WinDesktop::_integrity_level(std::uint32_t pid) {
  return pid ? api_->process_integrity_level(pid) : std::nullopt;
}

// ---- paste and focus glue ----

bool WinDesktop::_send_paste_windows() {
  struct Event {
    std::uint32_t vk;
    bool up;
  };
  // The modifier goes down first and comes up last, so V is pressed and released while Ctrl is
  // held.
  constexpr std::array<Event, 4> kChord = {{{kVkControl, false}, {kVkV, false}, {kVkV, true}, {kVkControl, true}}};
  // Declared outside the `try` so the clean-up at the end still knows which keys are pressed after
  // an exception.
  std::vector<std::uint32_t> down;  // chord keys that went down and are not up yet
  try {
    std::vector<std::uint32_t> held;
    // The held keys are collected before any is released, so the log line names the state as it
    // was found. They are not pressed again afterwards.
    for (std::uint32_t vk : kHeldModifiers)
      if (static_cast<std::uint16_t>(api_->get_async_key_state(static_cast<int>(vk))) & kKeyDownBit) held.push_back(vk);
    // The Ctrl of the shortcut that ended the recording would turn the chord into Ctrl+Ctrl+V.
    for (std::uint32_t vk : held)
      api_->send_key_input(static_cast<std::uint16_t>(vk), static_cast<std::uint16_t>(api_->map_virtual_key(vk)), true);
    if (!held.empty()) {
      std::string list;
      for (std::uint32_t vk : held) list += (list.empty() ? "" : ", ") + hex(vk);
      vv::log("auto-insert: released held modifiers [" + list + "]");
      // Time for the releases to arrive before the chord starts. Nothing is waited for when no
      // modifier was held.
      pause(std::chrono::milliseconds(12));
    }
    bool ok = true;
    for (const Event& e : kChord) {
      // Both codes travel: classic edit controls and consoles read the scan code, web
      // renderers the virtual key.
      const auto scan = static_cast<std::uint16_t>(api_->map_virtual_key(e.vk));
      // Recorded before the call, so a key whose press throws half-way is still released below.
      if (!e.up) down.push_back(e.vk);
      const std::uint32_t sent = api_->send_key_input(static_cast<std::uint16_t>(e.vk), scan, e.up);
      if (e.up) down.erase(std::remove(down.begin(), down.end(), e.vk), down.end());
      // A rejected event marks the paste as failed but does not end the loop: stopping after a
      // press would leave out the releases that follow.
      if (sent != 1) {
        ok = false;
        warn("SendInput rejected vk=" + hex(e.vk) + " up=" + py_bool(e.up) +
             " (cbSize=" + std::to_string(api_->input_record_size()) + " err=" + std::to_string(api_->last_error()) +
             ")");
      }
      pause(std::chrono::milliseconds(20));
    }
    return ok;
  } catch (const std::exception& e) {
    warn("SendInput paste failed: " + what(e));
  }
  // A chord broken off half-way still lets go of what it pressed.
  for (auto it = down.rbegin(); it != down.rend(); ++it) {
    // The walk is backwards, so after a failure at V-down it lets go of V, then Ctrl. Each release
    // has its own `try`, so trouble with one key does not leave the next one pressed.
    try {
      api_->send_key_input(static_cast<std::uint16_t>(*it), 0, true);
    } catch (...) {
    }
  }
  return false;
}

bool WinDesktop::_foreground_is_own() {
  try {
    const Hwnd fg = api_->foreground_window();
    if (!fg) return false;
    const std::uint32_t pid = owner_pid(fg);
    // An owner of 0 is unknown and counts as not ours.
    return pid != 0 && pid == api_->current_process_id();
  } catch (const std::exception& e) {
    warn("foreground own-window check failed: " + what(e));
    return false;
  }
}

// Activates the window that is already in front, to bring keyboard input back to it. True means
// the calls were made, not that the result was checked, unlike `reactivate_hwnd`.
bool WinDesktop::_win_reactivate_foreground() {
  try {
    const Hwnd fg = api_->foreground_window();
    if (!fg) return false;
    const win32::WindowOwner owner = api_->window_owner(fg);
    if (owner.process_id != 0 && owner.process_id == api_->current_process_id()) return false;
    const std::uint32_t me = api_->current_thread_id();
    // Joining the input queues lets this thread act on a window of another thread. The join must
    // be undone on both the normal and the throwing path below, or the two threads keep sharing
    // input state, and only if it succeeded.
    const bool attached = api_->attach_thread_input(me, owner.thread_id, true);
    try {
      api_->bring_window_to_top(fg);
      api_->set_foreground_window(fg);
      api_->set_active_window(fg);
    } catch (...) {
      if (attached) api_->attach_thread_input(me, owner.thread_id, false);
      throw;
    }
    if (attached) api_->attach_thread_input(me, owner.thread_id, false);
    return true;
  } catch (const std::exception& e) {
    warn("foreground re-activation failed: " + what(e));
    return false;
  }
}

// Brings a given window forward and confirms it. Exceptions from the API pass through, so callers
// use `_win_reactivate_hwnd`, which turns them into false. Windows of our own process are refused.
bool WinDesktop::reactivate_hwnd(Hwnd hwnd) {
  if (hwnd <= 0 || !api_->is_window(hwnd)) return false;
  const win32::WindowOwner target = api_->window_owner(hwnd);
  // A thread id of 0: the window closed after the check above.
  if (target.thread_id == 0 || target.process_id == 0) return false;
  if (target.process_id == api_->current_process_id()) return false;
  const Hwnd fg = api_->foreground_window();
  const std::uint32_t fg_thread = fg ? api_->window_owner(fg).thread_id : 0;
  const std::uint32_t me = api_->current_thread_id();
  // The foreground window's thread holds the foreground lock: joining it lets the switch through.
  const bool attached_target = api_->attach_thread_input(me, target.thread_id, true);
  // Skipped when the foreground thread is the target's thread, since that one is joined already.
  // Each successful join thus has exactly one matching detach.
  const bool attached_fg =
      fg_thread != 0 && fg_thread != target.thread_id && api_->attach_thread_input(me, fg_thread, true);
  // Undoes the joins on every way out, including an exception, in reverse order. The joins last
  // through the confirmation loop. Exceptions are swallowed because one leaving a destructor would
  // end the program.
  struct Detach {
    win32::Win32Api& api;
    std::uint32_t me, fg_thread, target_thread;
    bool fg, target;
    ~Detach() {
      try {
        if (fg) api.attach_thread_input(me, fg_thread, false);
        if (target) api.attach_thread_input(me, target_thread, false);
      } catch (...) {
      }
    }
  } detach{*api_, me, fg_thread, target.thread_id, attached_fg, attached_target};

  // A minimised window has to be restored first, since activation alone does not bring it back to
  // its normal size.
  if (api_->is_iconic(hwnd)) api_->show_window(hwnd, win32::kSwRestore);
  api_->bring_window_to_top(hwnd);
  api_->set_foreground_window(hwnd);
  api_->set_active_window(hwnd);
  // Processes, not windows: another window of the target's process in front is success.
  for (int i = 0; i < kSwitchConfirmTries; ++i) {
    // The check comes before the wait, so a switch that took effect at once returns without delay.
    // A denied switch costs `kSwitchConfirmTries` waits.
    const Hwnd now = api_->foreground_window();
    if (now && owner_pid(now) == target.process_id) return true;
    settle(kSwitchConfirmSettle);
  }
  warn("target re-activation not confirmed — foreground switch denied");
  return false;
}

bool WinDesktop::_win_reactivate_hwnd(Hwnd hwnd) {
  try {
    return reactivate_hwnd(hwnd);
  } catch (const std::exception& e) {
    warn("target re-activation failed: " + what(e));
    return false;
  }
}

std::optional<win32::GuiThreadInfo> WinDesktop::_win_gui_thread_info(std::uint32_t thread_id) {
  // Thread 0 would answer for whichever thread is in front, not for a window that is gone.
  if (thread_id == 0) return std::nullopt;
  return api_->gui_thread_info(thread_id);
}

// Produces one line for the log. The title goes through `vv::redact`, and an exception becomes
// text in the line, so a diagnostic call does not disturb the paste it describes.
std::string WinDesktop::_win_active_info() {
  try {
    const Hwnd fg = api_->foreground_window();
    const std::string cls = _class_name(fg);
    const std::string title = fg ? window_title(fg) : std::string();
    const win32::WindowOwner owner = fg ? api_->window_owner(fg) : win32::WindowOwner{};
    const bool ours = owner.process_id != 0 && owner.process_id == api_->current_process_id();
    const auto info = _win_gui_thread_info(owner.thread_id);
    const std::string focus_class = info && info->focus ? _class_name(info->focus) : std::string();
    const bool caret = info && info->caret != 0;
    return "class='" + cls + "' title=" + vv::redact(title) + " pid=" + std::to_string(owner.process_id) +
           " ours=" + py_bool(ours) + " focusClass='" + focus_class + "' caret=" + py_bool(caret);
  } catch (const std::exception& e) {
    return "<info error: " + what(e) + ">";
  }
}

// Three answers: true for a place that takes text, false for one that does not, and no value when
// it cannot be told. The order matters: a visible caret settles it, then known edit and terminal
// classes, and only then do web surfaces make it unknown.
std::optional<bool> WinDesktop::_win_focused_is_editable() {
  try {
    const Hwnd fg = api_->foreground_window();
    if (!fg) return std::nullopt;
    const win32::WindowOwner owner = api_->window_owner(fg);
    if (owner.process_id != 0 && owner.process_id == api_->current_process_id()) return false;
    const auto info = _win_gui_thread_info(owner.thread_id);
    if (!info) return std::nullopt;
    if (info->caret) return true;
    // With no focused child the top-level window's own class is judged instead.
    const std::string focused = win32::lower_case(_class_name(info->focus ? info->focus : fg));
    if (contains_any(focused, kEditableClasses)) return true;
    // The outer class is checked as well, because the focused child of a terminal or browser may
    // carry a class name that is in neither list.
    const std::string top = win32::lower_case(_class_name(fg));
    if (contains_any(focused, kTerminalClasses) || contains_any(top, kTerminalClasses)) return true;
    // A web page's focused element is invisible from here.
    if (contains_any(focused, kWebSurfaceClasses) || contains_any(top, kWebSurfaceClasses)) return std::nullopt;
    return false;
  } catch (const std::exception& e) {
    warn("Win editable-focus probe failed: " + what(e));
    return std::nullopt;
  }
}

// ---- identity, focus, capability, elevation, input ----

std::optional<Hwnd> WinDesktop::foreground_ref() {
  try {
    return target_or_foreground(std::nullopt);
  } catch (const std::exception& e) {
    warn("foreground_ref failed: " + what(e));
    return std::nullopt;
  }
}

std::optional<AppIdentity> WinDesktop::foreground_app() {
  try {
    const Hwnd fg = api_->foreground_window();
    if (!fg) return std::nullopt;
    AppIdentity id;
    id.platform = "win";
    id.win_class = _class_name(fg);
    id.title = window_title(fg);
    const std::uint32_t pid = owner_pid(fg);
    id.exe = _process_image_path(pid);
    // Also true for a path that ends in a separator, as there is no file name to match on.
    const bool exe_unread = basename_of(id.exe).empty();
    // With neither an executable nor a class there is nothing to identify the application by. With
    // a class alone the answer is still given, with an empty `app_id` and the class as name.
    if (exe_unread && id.win_class.empty()) return std::nullopt;
    if (pid) id.pid = pid;
    if (exe_unread) {
      vv::log("foreground_app: exe unreadable for pid " + std::to_string(pid) + " (elevated/denied?), class='" +
              id.win_class + "' — app_id unavailable");
      id.exe.clear();
    }
    fill_identity(id.exe, id.win_class, id.title, id.app_id, id.name);
    return id;
  } catch (const std::exception& e) {
    warn("foreground_app failed: " + what(e));
    return std::nullopt;
  }
}

bool WinDesktop::refocus(std::optional<Hwnd> target) {
  try {
    // A given target that cannot be activated gives false; it does not fall back to the foreground
    // window.
    return target ? _win_reactivate_hwnd(*target) : _win_reactivate_foreground();
  } catch (const std::exception& e) {
    warn("refocus failed: " + what(e));
    return false;
  }
}

// Gathers names for classifying a window: its own class first, then its children, the process file
// name and the focused control. Duplicates can occur, as a focused child may be listed twice, and
// the first entry may be empty. Failures in the later steps keep what is already there.
std::vector<std::string> WinDesktop::_target_class_names(std::optional<Hwnd> target) {
  const auto w = target_or_foreground(target);
  if (!w || *w <= 0) return {};
  std::vector<std::string> names{_class_name(*w)};
  try {
    std::vector<Hwnd> children;
    // One less than the cap, because the window's own class already takes a place. The process
    // name and focused class are added beyond it, so the list can reach the cap plus two.
    api_->enum_child_windows(*w, kTargetClassNameCap - 1, children);
    for (Hwnd child : children) {
      if (names.size() >= kTargetClassNameCap) break;
      std::string cls = _class_name(child);
      if (!cls.empty()) names.push_back(std::move(cls));  // empty: the child closed meanwhile
    }
  } catch (const std::exception&) {
    // What the enumeration gathered before failing is enough to classify.
  }
  try {
    const win32::WindowOwner owner = api_->window_owner(*w);
    if (owner.process_id) names.push_back(_process_basename(owner.process_id));
    const auto info = _win_gui_thread_info(owner.thread_id);
    if (info && info->focus) names.push_back(_class_name(info->focus));
  } catch (const std::exception&) {
  }
  return names;
}

// Windows drops input sent to a process of higher integrity, usually without an error, so this is
// asked before sending. `scroll_window` reports it as "uipi_blocked".
bool WinDesktop::target_blocks_injection(std::optional<Hwnd> target) {
  try {
    const auto w = target_or_foreground(target);
    if (!w || *w <= 0) return false;
    const std::uint32_t pid = owner_pid(*w);
    if (!pid) return false;
    const auto theirs = _integrity_level(pid);
    const auto ours = _integrity_level(api_->current_process_id());
    // In doubt a paste is attempted rather than wrongly suppressed.
    if (!theirs || !ours) return false;
    // Equal levels are allowed. A medium process (0x2000) is blocked by a high one (0x3000), but
    // not the other way round.
    return *theirs > *ours;
  } catch (const std::exception& e) {
    warn("target_blocks_injection failed: " + what(e));
    return false;
  }
}

bool WinDesktop::is_elevated() {
  try {
    const auto level = _integrity_level(api_->current_process_id());
    // A level that cannot be read counts as not elevated.
    return level && *level >= kIntegrityHigh;
  } catch (const std::exception& e) {
    warn("is_elevated failed: " + what(e));
    return false;
  }
}

std::optional<bool> WinDesktop::hotkey_main_key_down(const std::string& combo) {
  try {
    // No value means the combination has no main key that could be resolved, which differs from a
    // key that is up.
    const auto vk = main_key_vk(combo, *api_);
    if (!vk) return std::nullopt;
    return (static_cast<std::uint16_t>(api_->get_async_key_state(static_cast<int>(*vk))) & kKeyDownBit) != 0;
  } catch (const std::exception& e) {
    warn("hotkey_main_key_down failed: " + what(e));
    return std::nullopt;
  }
}

std::optional<Hwnd> WinDesktop::window_at_cursor() {
  try {
    const auto p = api_->cursor_pos();
    if (!p) return std::nullopt;
    const Hwnd hit = api_->window_from_point(*p);
    if (!hit) return std::nullopt;
    const std::uint32_t me = api_->current_process_id();
    // A hit is often a child control, so it is raised to its top-level window. Where no root is
    // reported, the handle itself is used.
    auto root_of = [&](Hwnd h) {
      const Hwnd root = api_->ancestor(h, win32::kGaRoot);
      return root ? root : h;
    };
    Hwnd candidate = root_of(hit);
    // Our own windows (the history popup, the drag image the shell draws for our drag) lie
    // above the real target: walk down the z-order under the point, one budget for the walk.
    int steps = 0;
    // The outer loop repeats while the window found is still ours. With our popup above our drag
    // image above an editor, the first step finds the drag image, the second the editor, which is
    // returned. `steps` is not reset in between, so windows changing places during the walk cannot
    // keep it going forever.
    while (candidate && owner_pid(candidate) == me && steps < kCursorWalkSteps) {
      Hwnd w = candidate;
      Hwnd found = 0;
      while (steps < kCursorWalkSteps) {
        w = api_->next_window(w, win32::kGwHwndNext);
        if (!w) break;
        // Hidden windows use up the budget too, since they are counted before the visibility test.
        ++steps;
        if (!api_->is_window_visible(w)) continue;
        const auto r = api_->window_rect(w);
        if (r && inside(*r, *p)) {
          found = root_of(w);
          break;
        }
      }
      // Stays 0 when the walk reached the bottom or ran out of steps, which ends the outer loop
      // and gives no window.
      candidate = found;
    }
    // The walk may end on one of our own windows when the budget runs out, so the owner is tested
    // once more.
    if (!candidate || owner_pid(candidate) == me) return std::nullopt;
    return candidate;
  } catch (const std::exception& e) {
    warn("window_at_cursor failed: " + what(e));
    return std::nullopt;
  }
}

// ---- window list, grabs, scrolling, focus, capture exclusion ----

std::vector<WinRow> WinDesktop::_enum_windows(bool identity, const ScreenTable& screens) {
  // Works in two passes: the first filters the handles and records physical rectangles, the second
  // maps them to logical ones. Rows keep the order of the enumeration. Windows of our own process
  // are left out.
  const std::uint32_t me = api_->current_process_id();
  std::vector<Hwnd> handles;
  api_->enum_windows(handles);  // a walk that failed part-way keeps what it visited
  struct Kept {
    WinRow row;
    Rect phys;
    Point monitor;
  };
  std::vector<Kept> kept;
  for (Hwnd h : handles) {
    try {
      if (!api_->is_window_visible(h) || api_->is_iconic(h)) continue;
      const win32::WindowOwner owner = api_->window_owner(h);
      if (owner.process_id == me) continue;
      if (static_cast<std::uint32_t>(api_->window_long(h, win32::kGwlExStyle)) & win32::kWsExToolWindow) continue;
      // Compared whole and with its case against `kSnapSkipClasses`, unlike the fragment lists, so
      // it must not be lower-cased here.
      const std::string cls = _class_name(h);
      if (std::find(kSnapSkipClasses.begin(), kSnapSkipClasses.end(), cls) != kSnapSkipClasses.end()) continue;
      // Another virtual desktop's windows are cloaked; a failing query leaves the window in.
      std::uint32_t cloaked = 0;
      if (api_->dwm_cloaked(h, cloaked) == win32::kSOk && cloaked != 0) continue;
      const auto rect = api_->window_rect(h);
      // Too small in either direction is enough to leave a window out.
      if (!rect || rect->width() < kSmallestListed || rect->height() < kSmallestListed) continue;
      Kept k;
      k.phys = *rect;
      k.monitor = api_->monitor_origin(h).value_or(Point{0, 0});
      k.row.handle = h;
      // Title and executable are read only on request; otherwise a row carries just its handle and
      // rectangle.
      if (identity) {
        k.row.win_class = cls;
        // GetWindowTextW reads another process's cached caption without a message to it, so
        // a hung application cannot stall the walk.
        k.row.title = window_title(h);
        const std::string exe = _process_image_path(owner.process_id);
        fill_identity(exe, cls, k.row.title, k.row.app_id, k.row.name);
        if (owner.process_id) k.row.pid = owner.process_id;
      }
      kept.push_back(std::move(k));
    } catch (const std::exception&) {
      // This window could not be examined (it may have closed meanwhile): the walk goes on.
    }
  }
  std::vector<WinRow> rows;
  rows.reserve(kept.size());
  for (auto& k : kept) {
    // This runs outside the per-window `try`: an exception here reaches `list_windows`, which then
    // returns an empty list.
    k.row.rect = _map_phys_rect(k.phys, k.monitor, screens).first;
    rows.push_back(std::move(k.row));
  }
  return rows;
}

std::vector<WinRow> WinDesktop::list_windows(bool identity, const ScreenTable& screens) {
  try {
    return _enum_windows(identity, screens);
  } catch (const std::exception& e) {
    warn("list_windows failed: " + what(e));
    return {};
  }
}

// Gives the factor between a window's size on screen and the size it draws itself at, with its
// DPI. A window at 96 DPI on a 144 DPI monitor is stretched by the system, so the factor is 96 /
// 144, about 0.667. A DPI of 0 in the result means unknown.
std::pair<double, std::uint32_t> WinDesktop::_window_render_scale(Hwnd hwnd) {
  const auto window_dpi = api_->dpi_for_window(hwnd);
  if (!window_dpi || *window_dpi == 0) return {1.0, 0};
  const auto monitor_dpi = api_->dpi_for_window_monitor(hwnd);
  if (!monitor_dpi || *monitor_dpi == 0 || *monitor_dpi == *window_dpi) return {1.0, *window_dpi};
  return {static_cast<double>(*window_dpi) / static_cast<double>(*monitor_dpi), *window_dpi};
}

std::optional<std::vector<std::uint8_t>> WinDesktop::_print_window_bits(Hwnd hwnd, int width, int height) {
  std::string step;
  std::uint32_t error = 0;
  auto bits = api_->print_window_bits(hwnd, width, height, step, error);
  if (bits) {
    // Four bytes per pixel and no padding between rows. The cropping in `grab_window` computes its
    // offsets from this size, so any other length is refused rather than read past.
    if (bits->size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) return std::nullopt;
    return bits;
  }
  if (step == "SelectObject")
    vv::log("grab_window: SelectObject failed for hwnd " + std::to_string(hwnd) + " (error " + std::to_string(error) +
            ")");
  else if (step == "PrintWindow")
    vv::log("grab_window: PrintWindow refused hwnd " + std::to_string(hwnd) + " (error " + std::to_string(error) + ")");
  return std::nullopt;
}

// Renders the window through PrintWindow, so it need not be in front, then crops the invisible
// borders and adds the logical rectangle and ratio. Any step that fails gives no picture.
std::optional<WinGrab> WinDesktop::grab_window(std::optional<std::int64_t> handle, const ScreenTable& screens) {
  try {
    if (!handle || *handle <= 0) return std::nullopt;
    const Hwnd h = *handle;
    // A minimised window is not composed (its render is blank); PrintWindow would block on a
    // hung one.
    if (!api_->is_window(h) || api_->is_iconic(h) || api_->is_hung_app_window(h)) return std::nullopt;
    const auto window = api_->window_rect(h);
    if (!window || window->width() <= 0 || window->height() <= 0) return std::nullopt;
    const auto [scale, dpi] = _window_render_scale(h);
    // The bitmap has the window's own drawing size: 1200 pixels on screen at a factor of 2/3 need
    // 800. At least one pixel remains after rounding.
    const std::int64_t rw = std::max<std::int64_t>(1, util::round_half_even(static_cast<double>(window->width()) * scale));
    const std::int64_t rh =
        std::max<std::int64_t>(1, util::round_half_even(static_cast<double>(window->height()) * scale));
    // Both sides are tested before the product is formed, which keeps the multiplication from
    // overflowing on absurd sizes.
    if (rw > kGrabMaxPixels || rh > kGrabMaxPixels || rw * rh > kGrabMaxPixels) return std::nullopt;

    // The window rectangle includes the invisible resize borders, which render blank.
    Rect frame = *window;
    Rect bounds;
    // The visible frame is used only if it is non-empty and lies within the window rectangle;
    // otherwise the crop offsets could be negative or reach beyond the bitmap, so the whole window
    // is kept.
    if (api_->dwm_frame_bounds(h, bounds) == win32::kSOk && window->left <= bounds.left && bounds.left < bounds.right &&
        bounds.right <= window->right && window->top <= bounds.top && bounds.top < bounds.bottom &&
        bounds.bottom <= window->bottom)
      frame = bounds;

    auto bits = _print_window_bits(h, static_cast<int>(rw), static_cast<int>(rh));
    if (!bits) return std::nullopt;

    // From here the frame is expressed in bitmap pixels: relative to the window's corner, then
    // scaled.
    const std::int64_t cx = util::round_half_even(static_cast<double>(frame.left - window->left) * scale);
    const std::int64_t cy = util::round_half_even(static_cast<double>(frame.top - window->top) * scale);
    const std::int64_t cw = util::round_half_even(static_cast<double>(frame.right - frame.left) * scale);
    const std::int64_t ch = util::round_half_even(static_cast<double>(frame.bottom - frame.top) * scale);
    // Offset and size are rounded separately and can overshoot the bitmap. A window 1199 wide with
    // a left border of 7 at factor 2/3 gives a bitmap of 799, but 5 + 795 = 800, so the right edge
    // is cut back to 799.
    const std::int64_t x0 = std::max<std::int64_t>(cx, 0), y0 = std::max<std::int64_t>(cy, 0);
    const std::int64_t x1 = std::min(cx + cw, rw), y1 = std::min(cy + ch, rh);
    if (x1 <= x0 || y1 <= y0) return std::nullopt;

    WinGrab grab;
    grab.width = static_cast<int>(x1 - x0);
    grab.height = static_cast<int>(y1 - y0);
    // Nothing to crop, so the buffer is moved instead of copied.
    if (x0 == 0 && y0 == 0 && x1 == rw && y1 == rh) {
      grab.bgrx = std::move(*bits);
    } else {
      grab.bgrx.resize(static_cast<std::size_t>(grab.width) * static_cast<std::size_t>(grab.height) * 4);
      for (std::int64_t row = 0; row < grab.height; ++row) {
        // A source row is `rw` pixels long and a target row only `grab.width`, so each row is
        // copied on its own, starting `x0` pixels in.
        const auto from = bits->begin() + static_cast<std::ptrdiff_t>(((y0 + row) * rw + x0) * 4);
        std::copy(from, from + grab.width * 4, grab.bgrx.begin() + static_cast<std::ptrdiff_t>(row * grab.width * 4));
      }
    }

    const Point monitor = api_->monitor_origin(h).value_or(Point{window->left, window->top});
    auto [rect, ratio] = _map_phys_rect(frame, monitor, screens);
    if (rect.empty()) return std::nullopt;
    // A window rendered at its own DPI carries that DPI's ratio, so its logical size still
    // equals the rectangle.
    if (scale != 1.0 && dpi > 0) ratio = static_cast<double>(dpi) / 96.0;
    // Example for the stretched case: a frame of 1200 pixels on a monitor with ratio 1.5 is 800
    // logical units wide. Its bitmap is 800 pixels at 96 DPI, ratio 1, which again gives 800. The
    // monitor's 1.5 would have made it 533.
    grab.rect = rect;
    grab.ratio = ratio == 0.0 ? 1.0 : ratio;
    return grab;
  } catch (const std::exception& e) {
    warn("grab_window failed: " + what(e));
    return std::nullopt;
  }
}

// Descends one level at a time, converting the same screen point to the client area of each window
// on the way. It stops when no further child lies there, and returns the starting window if there
// was none at all. `kDeepestChildLevels` bounds the descent.
Hwnd WinDesktop::_deepest_child_at(Hwnd hwnd, Point screen_point) {
  Hwnd current = hwnd;
  for (int level = 0; level < kDeepestChildLevels; ++level) {
    const auto client = api_->screen_to_client(current, screen_point);
    if (!client) break;
    const Hwnd child = api_->child_window_from_point_ex(current, *client, win32::kCwpSkipAll);
    if (!child || child == current) break;
    current = child;
  }
  return current;
}

// Posts a wheel message straight to the window, without moving the cursor or changing the focus.
// The text of the result gives the reason for a failure: "gone", "minimised", "uipi_blocked",
// "refused:" with an error number, or "error" after an exception.
WinScroll WinDesktop::scroll_window(std::optional<std::int64_t> handle, int notches,
                                    std::optional<LogicalPoint> logical_size, std::optional<LogicalPoint> at,
                                    bool horizontal, bool deep) {
  try {
    if (!handle || *handle <= 0) return {false, "gone"};
    // Zero notches succeed before the window is looked at, so this answer does not prove that it
    // still exists.
    if (notches == 0) return {true, ""};
    const Hwnd h = *handle;
    if (!api_->is_window(h)) return {false, "gone"};
    if (api_->is_iconic(h)) return {false, "minimised"};
    if (target_blocks_injection(h)) return {false, "uipi_blocked"};
    const auto window = api_->window_rect(h);
    if (!window || window->right <= window->left || window->bottom <= window->top) return {false, "gone"};
    // An unusable logical size is dropped, and `at` is then measured against the physical size.
    if (logical_size && (logical_size->x <= 0 || logical_size->y <= 0)) logical_size.reset();
    const Point aim = _aim_point(*window, logical_size, at);
    const Hwnd target = deep ? _deepest_child_at(h, aim) : h;
    // Wheel messages carry screen coordinates even when they go to a child, so the aim is not
    // converted for `target`.
    const WheelParams p = _wheel_params(notches, aim.x, aim.y, horizontal);
    // Cleared first, so the number read after a failure belongs to this post and not to an earlier
    // call.
    api_->set_last_error(0);
    if (!api_->post_message(target, p.message, p.wparam, p.lparam)) {
      const std::uint32_t err = api_->last_error();
      // The same outcome as the integrity check above, which lets a window pass when a level could
      // not be read.
      if (err == win32::kErrorAccessDenied) return {false, "uipi_blocked"};
      return {false, "refused:" + std::to_string(err)};
    }
    // Accepted is not acted on: the caller compares pictures.
    return {true, ""};
  } catch (const std::exception& e) {
    warn("scroll_window failed: " + what(e));
    return {false, "error"};
  }
}

bool WinDesktop::focus_window(std::optional<std::int64_t> handle) {
  try {
    if (!handle || *handle <= 0) return false;
    return _win_reactivate_hwnd(*handle);
  } catch (const std::exception& e) {
    warn("focus_window failed: " + what(e));
    return false;
  }
}

bool WinDesktop::exclude_from_capture(Hwnd hwnd, bool excluded) {
  try {
    // The affinity hides the window from captures while it stays visible on the display. Windows
    // accepts this only for a window of the calling process.
    if (api_->set_window_display_affinity(hwnd, excluded ? win32::kWdaExcludeFromCapture : win32::kWdaNone))
      return true;
    // Before Windows 10 version 2004 the affinity does not exist; the caller hides the window.
    warn("SetWindowDisplayAffinity failed: error " + std::to_string(api_->last_error()));
    return false;
  } catch (const std::exception& e) {
    warn("SetWindowDisplayAffinity failed: " + what(e));
    return false;
  }
}

}  // namespace vv::winsys::win
