/*
 * Picks the window backend for the running session, sorts target windows by what they can take,
 * and assembles screen grabs. `current` derives a backend name from the platform and, on Linux,
 * the session type, builds that backend once and keeps it in a mutex-guarded `Selection`; a failed
 * build is replaced by the degraded backend. Classification joins a target's identifiers into one
 * lowercase string and searches it for marker words. Grabbing first collects raw shots from Qt,
 * then hands them to functions that work on plain data, so composing can be exercised without real
 * screens.
 */
#include "veltrinvoice/winsys/window_system.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/env.h"
#include "veltrinvoice/util/rounding.h"
#include "veltrinvoice/util/unicode.h"
#include "veltrinvoice/winsys/mac.h"
#include "veltrinvoice/winsys/wayland.h"
#include "veltrinvoice/winsys/windows_backend.h"
#include "veltrinvoice/winsys/x11.h"

namespace vv::winsys {

namespace {

// Markers are matched as substrings of lowercased text, so new entries must be lowercase or they
// never match.
constexpr std::array<std::string_view, 24> kTextMarkers = {
    "cascadia", "consolewindowclass", "putty", "mintty", "conemu", "notepad",
    "sublime", "code.exe", "cursor.exe", "shellf", "wezterm", "tabby",
    "waveterm", "ghostty", "hyper.exe", "warp.exe", "gnome-terminal", "konsole",
    "xterm", "terminator", "kitty", "alacritty", "terminal", "iterm"};

constexpr std::array<std::string_view, 28> kImageMarkers = {
    "chrome_renderwidgethost", "chrome_widgetwin", "intermediate d3d window", "webview",
    "windows.ui.core", "richedit", "opusapp", "rctrl_renwnd32", "firefox", "mozilla",
    "google-chrome", "google.chrome", "chromium", "safari", "microsoft-edge", "msedge",
    "slack", "discord", "teams", "whatsapp", "telegram", "signal", "mspaint",
    "paintdotnet", "gimp", "krita", "inkscape", "photoshop"};

// Not a subset of the image markers: a target known only as "tauri" is a web surface, yet its
// capability is unknown.
constexpr std::array<std::string_view, 5> kWebSurfaceMarkers = {
    "chrome_renderwidgethost", "chrome_widgetwin", "intermediate d3d window", "webview", "tauri"};

// The space keeps neighbours apart: "put" and "ty" become "put ty", which does not match "putty".
std::string joined_lower(const std::vector<std::string>& identifiers) {
  std::string out;
  for (const auto& id : identifiers) {
    if (id.empty()) continue;
    if (!out.empty()) out += ' ';
    out += util::to_lower(id);
  }
  return out;
}

template <size_t N>
bool any_marker(const std::string& text, const std::array<std::string_view, N>& markers) {
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view m) { return text.find(m) != std::string::npos; });
}

std::shared_ptr<WindowSystem> build_builtin(const std::string& name) {
  if (name == "x11") return std::make_shared<X11WindowSystem>();
  if (name == "wayland") return std::make_shared<WaylandWindowSystem>();
  if (name == "macos") return std::make_shared<MacWindowSystem>();
  if (name == "windows") return std::make_shared<WindowsWindowSystem>();
  if (name == "null") return std::make_shared<WindowSystem>();
  // `current` catches this and falls back to the degraded backend.
  throw std::runtime_error("the " + name + " backend is not part of this build");
}

// The mutex guards both the cached backend and the factory; an empty factory means
// `build_builtin`.
struct Selection {
  std::mutex mutex;
  std::shared_ptr<WindowSystem> chosen;
  detail::BackendFactory factory;
};

Selection& selection() {
  static Selection s;
  return s;
}

std::vector<detail::ScreenShot> shoot_screens() {
  std::vector<detail::ScreenShot> shots;
  // Without a GUI application there are no screens to ask, and the empty list ends up as a null
  // grab.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return shots;
  for (QScreen* screen : QGuiApplication::screens()) {
    if (!screen) continue;
    shots.push_back({screen->geometry(), screen->devicePixelRatio(), screen->grabWindow(0)});
  }
  return shots;
}

// A raw screen grab comes in physical pixels tagged 1.0; on a scaled display it would be drawn
// too large and shifted, so it carries the ratio of its pixels to the screen's logical width.
QPixmap retagged(const detail::ScreenShot& shot) {
  QPixmap grab = shot.grab;
  // A grab 2880 pixels wide of a screen 1440 wide gets the ratio 2.0. The ratio is set on a copy,
  // and the width test avoids dividing by zero.
  if (grab.width() != 0 && shot.geometry.width() != 0)
    grab.setDevicePixelRatio(static_cast<double>(grab.width()) / shot.geometry.width());
  return grab;
}

bool usable(const QPixmap& grab) { return !grab.isNull() && grab.width() > 0 && grab.height() > 0; }

}  // namespace

std::string classify_capability(const std::vector<std::string>& identifiers) {
  const std::string text = joined_lower(identifiers);
  if (text.empty()) return CAPABILITY_UNKNOWN;
  // Text first: an editor built on a web renderer carries both kinds of marker.
  if (any_marker(text, kTextMarkers)) return CAPABILITY_TEXT;
  if (any_marker(text, kImageMarkers)) return CAPABILITY_IMAGE;
  // Catches plain edit controls by class name, such as "Edit". It comes after the image markers,
  // so "RichEdit20W" has already been answered as image.
  if (text.find("edit") != std::string::npos && text.find("richedit") == std::string::npos)
    return CAPABILITY_TEXT;
  return CAPABILITY_UNKNOWN;
}

bool looks_web_surface(const std::vector<std::string>& identifiers) {
  return any_marker(joined_lower(identifiers), kWebSurfaceMarkers);
}

// Needs only Qt, so the degraded backend can grab screens as well. An exception becomes a logged
// warning and a null result.
std::optional<QPixmap> WindowSystem::grab_screens() {
  try {
    return detail::compose_screens(shoot_screens());
  } catch (const std::exception& e) {
    vv::log(std::string("grab_screens failed: ") + e.what(), "warning");
    return std::nullopt;
  }
}

std::optional<std::vector<ScreenGrab>> WindowSystem::screen_grabs() {
  try {
    return detail::per_screen(shoot_screens());
  } catch (const std::exception& e) {
    vv::log(std::string("screen_grabs failed: ") + e.what(), "warning");
    return std::nullopt;
  }
}

std::shared_ptr<WindowSystem> current() {
  Selection& s = selection();
  // Held while the backend is built, so concurrent first callers wait and get the same object. A
  // factory must therefore not call `current` itself.
  std::lock_guard lock(s.mutex);
  if (s.chosen) return s.chosen;
  const std::string name = detail::chosen_backend_name(detail::running_platform());
  try {
    s.chosen = s.factory ? s.factory(name) : build_builtin(name);
    if (!s.chosen) throw std::runtime_error("no backend was built");
  } catch (const std::exception& e) {
    vv::log(std::string("winsys backend unavailable (") + e.what() + "); using degraded NullWindowSystem",
            "warning");
    // The fallback is cached like a real backend, so a failed build is not retried until
    // `reset_cache`.
    s.chosen = std::make_shared<WindowSystem>();
  }
  return s.chosen;
}

void reset_cache() {
  Selection& s = selection();
  std::lock_guard lock(s.mutex);
  // Callers that still hold the old backend keep it alive through their shared pointer. The
  // factory stays in place.
  s.chosen.reset();
}

namespace detail {

Platform running_platform() {
#if defined(_WIN32)
  return Platform::Windows;
#elif defined(__APPLE__)
  return Platform::MacOS;
#elif defined(__linux__)
  return Platform::Linux;
#else
  return Platform::Other;
#endif
}

bool is_wayland_session(const std::optional<std::string>& qt_platform_name,
                        const std::optional<std::string>& xdg_session_type,
                        const std::optional<std::string>& wayland_display) {
  // The toolkit's own answer outranks the environment. Names that are neither Wayland nor X11,
  // such as "offscreen", fall through to the variables below.
  if (qt_platform_name) {
    const std::string p = util::to_lower(*qt_platform_name);
    // An X11 application under XWayland keeps every X11 ability although WAYLAND_DISPLAY is set.
    if (p.rfind("wayland", 0) == 0) return true;
    if (p == "xcb" || p == "x11") return false;
  }
  if (xdg_session_type && util::to_lower(*xdg_session_type) == "wayland") return true;
  // Reached even when the session type says "x11"; a display variable that is set but empty does
  // not count.
  return wayland_display && !wayland_display->empty();
}

std::string backend_name_for(Platform os, bool wayland_session) {
  switch (os) {
    case Platform::Windows: return "windows";
    case Platform::MacOS: return "macos";
    case Platform::Linux: return wayland_session ? "wayland" : "x11";
    case Platform::Other: break;
  }
  return "null";
}

std::string chosen_backend_name(Platform os) {
  bool wayland = false;
  if (os == Platform::Linux) {
    std::optional<std::string> qt_name;
    // Before the GUI application exists there is no plug-in name, and the environment alone
    // decides.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
      qt_name = QGuiApplication::platformName().toStdString();
    wayland = is_wayland_session(qt_name, util::getenv_opt("XDG_SESSION_TYPE"),
                                 util::getenv_opt("WAYLAND_DISPLAY"));
  }
  return backend_name_for(os, wayland);
}

void set_backend_factory(BackendFactory factory) {
  Selection& s = selection();
  std::lock_guard lock(s.mutex);
  // Does not touch a backend already chosen; the new factory takes effect after `reset_cache`.
  s.factory = std::move(factory);
}

void install(std::shared_ptr<WindowSystem> backend) {
  Selection& s = selection();
  std::lock_guard lock(s.mutex);
  // Passing null leaves nothing chosen, so the next `current` builds a backend again.
  s.chosen = std::move(backend);
}

std::optional<QPixmap> compose_screens(const std::vector<ScreenShot>& screens) {
  if (screens.empty()) return std::nullopt;
  QRect virt;
  double ratio = 0.0;
  for (const auto& s : screens) {
    // Starts from a null rectangle, which `united` ignores, so the origin is not pulled in when no
    // screen covers it.
    virt = virt.united(s.geometry);
    ratio = std::max(ratio, s.device_pixel_ratio);
  }
  if (ratio == 0.0) ratio = 1.0;
  // Take 1920x1080 at ratio 1 beside 1440x900 at ratio 2: the union is 3360x1080 and the canvas
  // 6720x2160 pixels. The largest ratio keeps the sharpest screen at full detail, and the minimum
  // of 1 avoids a null pixmap.
  const int w = static_cast<int>(std::max<std::int64_t>(1, util::round_half_even(virt.width() * ratio)));
  const int h = static_cast<int>(std::max<std::int64_t>(1, util::round_half_even(virt.height() * ratio)));
  QPixmap canvas(w, h);
  canvas.setDevicePixelRatio(ratio);
  canvas.fill(Qt::black);
  QPainter painter(&canvas);
  for (const auto& s : screens) {
    // A screen whose grab failed still counted towards the union, so its area stays black and the
    // others keep their places.
    if (!usable(s.grab)) continue;
    // Offsets are relative to the union's corner: with a screen at x = -1440, that screen lands at
    // 0 and the one at 0 lands at 1440.
    painter.drawPixmap(s.geometry.topLeft() - virt.topLeft(), retagged(s));
  }
  // Painting has to end before the canvas is handed out.
  painter.end();
  return canvas;
}

std::optional<std::vector<ScreenGrab>> per_screen(const std::vector<ScreenShot>& screens) {
  std::vector<ScreenGrab> out;
  for (const auto& s : screens) {
    // Failed screens are left out, so the list can be shorter than the screen list; match entries
    // by geometry, not by index.
    if (!usable(s.grab)) continue;
    out.push_back({s.geometry, retagged(s)});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace detail

}  // namespace vv::winsys
