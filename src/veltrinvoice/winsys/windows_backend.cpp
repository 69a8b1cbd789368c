/*
 * Adapts the Win32 desktop layer to the toolkit-facing window interface. Calls arrive with a
 * TargetRef or a WindowRow, are reduced to a window handle and go to desk_, whose plain results
 * come back as Qt rectangles, images and rows. Listing and grabbing also hand over a table of
 * screens, which is read on the GUI thread, cached under a mutex and served from that cache on
 * other threads. Where a method guards its call, an exception turns into an empty or negative
 * answer.
 */
#include "veltrinvoice/winsys/windows_backend.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/winsys/text_insert.h"
#include "veltrinvoice/winsys/win_drag.h"
#include "veltrinvoice/winsys/win_hotkeys.h"

namespace vv::winsys {

namespace {

void warn(const char* op, const std::exception& e) { vv::log(std::string(op) + " failed: " + e.what(), "warning"); }

// A reference this backend handed out is a window handle. None means the foreground; a
// reference of another kind, or a handle that cannot be one, names no window at all.
struct Target {
  // Usable with an empty hwnd asks about the foreground window, while usable set to false makes
  // the callers give up. A single optional could not keep a bad reference from acting on whatever
  // window is in front.
  bool usable = true;
  std::optional<win::Hwnd> hwnd;
};
Target target_of(const TargetRef& ref) {
  if (is_null_ref(ref)) return {};
  if (const auto* h = std::get_if<std::int64_t>(&ref); h && *h > 0) return {true, *h};
  return {false, std::nullopt};
}

TargetRef ref_of(std::optional<win::Hwnd> hwnd) {
  if (!hwnd) return {};
  return TargetRef{static_cast<std::int64_t>(*hwnd)};
}

// Saturates instead of wrapping: 3000000000 becomes 2147483647, where a bare cast would turn it
// negative.
int to_int(std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX)); }

QRect to_qrect(const win::LogicalRect& r) { return QRect(to_int(r.x), to_int(r.y), to_int(r.width), to_int(r.height)); }

win::ScreenInfo screen_info(const QScreen* s) {
  const QRect g = s->geometry();
  const double ratio = s->devicePixelRatio();
  // A reported ratio of 0 becomes 1, meaning no scaling, so the table does not carry a zero
  // factor.
  return {win::LogicalRect{g.x(), g.y(), g.width(), g.height()}, ratio == 0.0 ? 1.0 : ratio};
}

}  // namespace

// desk_ is built from api_, which relies on api_ being declared before desk_ in the class;
// swapping the members would hand over a pointer not yet set. An empty settle is replaced by a
// wait through _idle_wait, while an empty pause is passed on as it is.
WindowsWindowSystem::WindowsWindowSystem(std::shared_ptr<win32::Win32Api> api, win::WinDesktop::Settle settle,
                                         win::WinDesktop::Pause pause)
    : api_(std::move(api)),
      desk_(api_, settle ? std::move(settle) : win::WinDesktop::Settle([](double s) { vv::_idle_wait(s); }),
            std::move(pause)) {}

// Each flag set here matches an override of the same name below, so the two have to change
// together.
WindowSystem::Implemented WindowsWindowSystem::implemented() const {
  Implemented i;
  i.list_window_rects = true;
  i.list_windows = true;
  i.grab_window = true;
  i.scroll_window = true;
  i.focus_window = true;
  return i;
}

win::ScreenTable WindowsWindowSystem::_qt_screens_by_origin() {
  try {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    // The cast gives null both without an application and with one that has no GUI; either case
    // drops to the cached table.
    if (app && QThread::currentThread() == app->thread()) {
      win::ScreenTable table;
      for (const QScreen* s : QGuiApplication::screens())
        if (s) table.screens.push_back(screen_info(s));
      if (const QScreen* p = QGuiApplication::primaryScreen()) table.primary = screen_info(p);
      // The table is complete before the lock is taken, so a worker sees either the old table or
      // the new one as a whole.
      std::lock_guard lock(screens_mu_);
      screens_ = table;
      return table;
    }
  } catch (...) {
  }
  // Until a call on the GUI thread has succeeded, this is still the default-constructed table.
  std::lock_guard lock(screens_mu_);
  return screens_;
}

TargetRef WindowsWindowSystem::foreground_ref() { return ref_of(desk_.foreground_ref()); }

bool WindowsWindowSystem::refocus(const TargetRef& ref) {
  try {
    const Target t = target_of(ref);
    if (!t.usable) return false;
    return desk_.refocus(t.hwnd);
  } catch (const std::exception& e) {
    warn("refocus", e);
    return false;
  }
}

std::optional<AppIdentity> WindowsWindowSystem::foreground_app() { return desk_.foreground_app(); }

std::string WindowsWindowSystem::target_capability(const TargetRef& ref) {
  try {
    const Target t = target_of(ref);
    if (!t.usable) return CAPABILITY_UNKNOWN;
    const auto names = desk_._target_class_names(t.hwnd);
    // No class names means nothing was learned about the window, so the answer is unknown without
    // asking the classifier.
    return names.empty() ? CAPABILITY_UNKNOWN : classify_capability(names);
  } catch (const std::exception& e) {
    warn("target_capability", e);
    return CAPABILITY_UNKNOWN;
  }
}

bool WindowsWindowSystem::target_web_surface(const TargetRef& ref) {
  try {
    const Target t = target_of(ref);
    return t.usable && looks_web_surface(desk_._target_class_names(t.hwnd));
  } catch (const std::exception&) {
    // Not logged, unlike the failures of the neighbouring methods: false covers both no web
    // surface and no way to tell.
    return false;
  }
}

TargetRef WindowsWindowSystem::window_at_cursor() { return ref_of(desk_.window_at_cursor()); }

std::vector<QRect> WindowsWindowSystem::list_window_rects() {
  try {
    std::vector<QRect> out;
    for (const auto& row : desk_.list_windows(false, _qt_screens_by_origin())) out.push_back(to_qrect(row.rect));
    return out;
  } catch (const std::exception& e) {
    warn("list_windows", e);
    return {};
  }
}

std::vector<WindowRow> WindowsWindowSystem::list_windows() {
  try {
    std::vector<WindowRow> out;
    // Bound as a non-const reference so that the strings can be moved out of the listing, which
    // lives until the loop ends.
    for (auto& r : desk_.list_windows(true, _qt_screens_by_origin()))
      out.push_back(WindowRow{to_qrect(r.rect), std::move(r.title), std::move(r.app_id), std::move(r.name),
                              std::move(r.win_class), r.pid, static_cast<std::int64_t>(r.handle)});
    return out;
  } catch (const std::exception& e) {
    warn("list_windows", e);
    return {};
  }
}

std::optional<WindowGrab> WindowsWindowSystem::grab_window(const WindowRow& row) {
  try {
    auto grab = desk_.grab_window(row.handle, _qt_screens_by_origin());
    if (!grab) return std::nullopt;
    // An image, not a pixmap: the grab also runs on the bridge's scroll worker.
    QImage image(grab->width, grab->height, QImage::Format_RGB32);
    // QImage is null for a size that is not positive or when its memory cannot be had; there would
    // be no lines to write to.
    if (image.isNull()) return std::nullopt;
    // The source rows are packed without padding, so their offsets follow from the width: 100
    // pixels give a stride of 400, and row 3 starts at byte 1200.
    const std::size_t stride = static_cast<std::size_t>(grab->width) * 4;
    for (int y = 0; y < grab->height; ++y) {
      auto* line = image.scanLine(y);
      std::memcpy(line, grab->bgrx.data() + static_cast<std::size_t>(y) * stride, stride);
      // GDI leaves the fourth byte undefined; the format wants it opaque.
      for (std::size_t x = 3; x < stride; x += 4) line[x] = 0xFF;
    }
    // Lets Qt draw the physical pixels at logical size: an image 300 pixels wide at ratio 1.5
    // covers 200 logical units.
    image.setDevicePixelRatio(grab->ratio);
    return WindowGrab{std::move(image), to_qrect(grab->rect)};
  } catch (const std::exception& e) {
    warn("grab_window", e);
    return std::nullopt;
  }
}

ScrollResult WindowsWindowSystem::scroll_window(const WindowRow& row, int notches, std::optional<QPoint> at,
                                                bool horizontal, bool deep) {
  try {
    std::optional<win::LogicalPoint> size;
    // A row without a real extent leaves size unset, which keeps an unknown size apart from a
    // measured one.
    if (row.rect.width() > 0 && row.rect.height() > 0) size = win::LogicalPoint{double(row.rect.width()), double(row.rect.height())};
    std::optional<win::LogicalPoint> aim;
    if (at) aim = win::LogicalPoint{double(at->x()), double(at->y())};
    const auto r = desk_.scroll_window(row.handle, notches, size, aim, horizontal, deep);
    return {r.delivered, r.reason};
  } catch (const std::exception& e) {
    warn("scroll_window", e);
    return {false, SCROLL_ERROR};
  }
}

bool WindowsWindowSystem::focus_window(const WindowRow& row) {
  try {
    return desk_.focus_window(row.handle);
  } catch (const std::exception& e) {
    warn("focus_window", e);
    return false;
  }
}

bool WindowsWindowSystem::synth_paste() {
  try {
    return vv::_send_paste();
  } catch (const std::exception& e) {
    warn("synth_paste", e);
    return false;
  }
}

bool WindowsWindowSystem::target_blocks_injection(const TargetRef& ref) {
  const Target t = target_of(ref);
  return t.usable && desk_.target_blocks_injection(t.hwnd);
}

// The qualifier is needed to reach the free function; the bare name would find this method first.
std::string WindowsWindowSystem::drag_file(const std::string& path) { return winsys::drag_file(path, *api_); }

bool WindowsWindowSystem::is_elevated() { return desk_.is_elevated(); }

std::unique_ptr<HotkeyListener> WindowsWindowSystem::create_hotkey_listener(const HotkeyMapping& mapping) {
  // Hands over the shared pointer, not a reference as drag_file does, so the listener is able to
  // keep the API beyond the life of this object.
  return std::make_unique<Win32HotkeyListener>(mapping, api_);
}

std::optional<bool> WindowsWindowSystem::hotkey_main_key_down(const std::string& combo) {
  return desk_.hotkey_main_key_down(combo);
}

bool WindowsWindowSystem::exclude_from_capture(std::uintptr_t native_id, bool excluded) {
  return desk_.exclude_from_capture(static_cast<win::Hwnd>(native_id), excluded);
}

}  // namespace vv::winsys
