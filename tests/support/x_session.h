#pragma once
// A private X desktop for tests that need real windows, focus and input: Xvfb, the openbox
// window manager and (where grabs need one) the xcompmgr compositing manager, each started and
// stopped by its pid. Tests running in parallel never share a display this way, so one test's
// windows cannot steal another's focus.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QApplication;

namespace vv::test {

// A helper program started by a test and stopped (SIGTERM, then SIGKILL) by its pid.
class HelperProcess {
 public:
  HelperProcess() = default;
  ~HelperProcess() { stop(); }
  HelperProcess(HelperProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  HelperProcess& operator=(HelperProcess&& other) noexcept;
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Output goes to the null device; `keep_fd` (when >= 0) stays open in the child.
  static HelperProcess spawn(const std::vector<std::string>& argv, int keep_fd = -1);
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // True once the program has ended (it is reaped then).
  bool exited();
  void stop();

 private:
  pid_t pid_ = -1;
};

// An Xvfb server on a display it picks itself, with one screen of `screen` (WxHxDepth).
class XServer {
 public:
  explicit XServer(const std::string& screen = "1280x800x24");
  // Empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  HelperProcess proc_;
  std::string display_;
};

// Starts openbox / xcompmgr on `display` and waits until it has announced itself (the EWMH
// check window / the _NET_WM_CM_S0 selection); a HelperProcess that is not running when it failed.
HelperProcess start_window_manager(const std::string& display);
HelperProcess start_compositor(const std::string& display);
// Why a test cannot have its own X server / the compositor it started: the program is not
// installed on this machine (a reason to skip), or it is and did not start, which is recorded
// as a failure of the running test before the reason is returned. Nothing when it runs.
std::optional<std::string> x_server_unavailable(const XServer& server);
std::optional<std::string> compositor_unavailable(const HelperProcess& compositor);
// A system tray host (trayer, docked at the bottom right) on `display`, started once it owns the
// _NET_SYSTEM_TRAY_S0 selection; a HelperProcess that is not running when it failed.
HelperProcess start_tray_host(const std::string& display);
// The first icon embedded in the tray host's window, as x, y, width and height on the desktop.
std::optional<std::array<int, 4>> tray_icon_area(const std::string& display);
// Asks a window to close as the window manager's close button does (WM_DELETE_WINDOW).
bool request_window_close(const std::string& display, std::uint64_t window);

// The process-wide desktop of the X11 tests: a private Xvfb with openbox, DISPLAY pointed at it
// and the QApplication created on it with the xcb platform. Returns the reason to skip when that
// cannot be had (Xvfb or openbox not installed, or a non-X11 application object already
// exists); when an installed Xvfb or openbox did not start, it also records a failure.
std::optional<std::string> x11_desktop_unavailable();
// The display of that desktop.
std::string x11_desktop_display();

// Polls `pred` every 10 ms while processing Qt events, until it holds or `timeout_s` passes.
bool spin_until(const std::function<bool()>& pred, double timeout_s);

// Sets an environment variable for the scope (restores the old value).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Keys that are down on the display right now (X key codes), from the server's key map.
std::vector<int> keys_down(const std::string& display);
// The root pointer position on the display.
std::pair<int, int> pointer_position(const std::string& display);

class XProbe;

// Two RandR monitors splitting the one Xvfb screen (left 640 px, right 640 px), and the
// server's own monitor back afterwards, once the toolkit has seen it.
class TwoMonitors {
 public:
  explicit TwoMonitors(XProbe& x);
  ~TwoMonitors();
  TwoMonitors(const TwoMonitors&) = delete;
  TwoMonitors& operator=(const TwoMonitors&) = delete;
  bool ok() const { return ok_; }

 private:
  XProbe& x_;
  bool ok_ = false;
};

}  // namespace vv::test
