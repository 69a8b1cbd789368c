/*
 * Starts the helper programs an X11 test needs, waits until each one demonstrably works, and
 * offers small tools to act on and read the display. Helpers are child processes with a single
 * owner, which stops and reaps them. The shared desktop is built once per process in a fixed
 * order: server, window manager, environment variables, then the Qt application that binds to
 * them. Later calls read the stored result, and the functions reporting unavailability turn it
 * into a reason, adding a test failure when a program is installed but did not start. Most display
 * tools open a short connection of their own, independent of Qt's.
 */
#include "support/x_session.h"

// Before Xlib, whose macros (None) clash with its names.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>

#include "support/test_env.h"
#include "support/x_probe.h"
#include "veltrinvoice/util/subprocess.h"

#include <X11/Xlib.h>

namespace vv::test {

namespace {

// ECHILD means there is no such child left to wait for, so it counts as gone. A false result means
// the child was still there when the time ran out.
bool wait_reaped(pid_t pid, double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Opens the display and asks `probe` until it answers true.
bool wait_on_display(const std::string& display, const std::function<bool(Display*)>& probe, double timeout_s) {
  // Each try uses a fresh connection, so a server that does not accept clients yet is just another
  // false answer.
  return wait_until(
      [&] {
        Display* d = XOpenDisplay(display.c_str());
        if (!d) return false;
        const bool ok = probe(d);
        XCloseDisplay(d);
        return ok;
      },
      timeout_s);
}

}  // namespace

HelperProcess& HelperProcess::operator=(HelperProcess&& other) noexcept {
  if (this != &other) {
    // The process held so far is stopped before the other one is taken over, and the source is
    // emptied, so two objects never own the same child.
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

HelperProcess HelperProcess::spawn(const std::vector<std::string>& argv, int keep_fd) {
  HelperProcess child;
  if (argv.empty()) return child;
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the fork. The array is complete before forking,
  // so the child has nothing left to allocate.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The helper dies with the test process, even when the test never gets to stop it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before the prctl call took effect, its death signal will never come. The
    // changed parent id reveals that case.
    if (::getppid() != parent) ::_exit(127);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    // Inherited descriptors, such as X connections and other pipes, must not stay open in the
    // helper. Only keep_fd survives, because the program is told its number on the command line.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != keep_fd) ::close(fd);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // A failed fork leaves the helper empty. A failed exec does not show here: the child ends with
  // status 127 and is noticed by a later exited() call.
  if (pid > 0) child.pid_ = pid;
  return child;
}

// Asking also reaps the child. The id is then forgotten, since the system may give it to another
// process that stop() would otherwise signal. An empty helper counts as exited.
bool HelperProcess::exited() {
  if (pid_ <= 0) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return true;
  }
  return false;
}

void HelperProcess::stop() {
  // The guard matters beyond saving work: kill() with 0 or -1 would signal a whole group of
  // processes. After it, SIGTERM gets three seconds and SIGKILL three more, so a stubborn helper
  // costs about six.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!wait_reaped(pid_, 3.0)) {
    ::kill(pid_, SIGKILL);
    wait_reaped(pid_, 3.0);
  }
  pid_ = -1;
}

XServer::XServer(const std::string& screen) {
  if (!util::which("Xvfb")) return;
  // -noreset: without it the server resets whenever its last client leaves, and a connection
  // attempted during the reset is refused.
  // An explicit display number from a wide range: letting the server pick the lowest free one
  // makes parallel tests reuse a number whose previous server is still shutting down and holding
  // its socket. A number that is taken makes the server exit; then the next one is tried.
  std::mt19937 pick(static_cast<unsigned>(::getpid()) ^
                    static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 20 && display_.empty(); ++attempt) {
    // Numbers run from 200 to 3199: a pick of 7001 leaves 1001 and gives display :1201.
    const std::string number = std::to_string(200 + pick() % 3000);
    int fds[2];
    if (::pipe(fds) != 0) return;
    // Only the write end goes to the server; it reports the display there once it listens.
    proc_ = HelperProcess::spawn({"Xvfb", ":" + number, "-displayfd", std::to_string(fds[1]), "-screen", "0",
                          screen, "-nolisten", "tcp", "-noreset"},
                         fds[1]);
    ::close(fds[1]);
    // The parent has closed its copy of the write end, so the server's exit shows up as end of
    // file on the read end instead of a wait for the full 15 seconds.
    std::string reported;
    pollfd p{fds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      // Waiting in slices of 100 ms lets the loop check the deadline even when nothing arrives.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[32];
      const ssize_t n = ::read(fds[0], buf, sizeof(buf));
      if (n <= 0) break;  // the server exited: the number was taken
      reported.append(buf, static_cast<size_t>(n));
      // The number may come in pieces; the newline marks it as complete.
      if (reported.find('\n') != std::string::npos) break;
    }
    ::close(fds[0]);
    if (reported.find('\n') == std::string::npos ||
        !wait_on_display(":" + number, [](Display*) { return true; }, 10.0)) {
      proc_.stop();
      continue;
    }
    // Set only after a client could connect. This ends the loop, and an empty display name
    // afterwards tells callers that no server came up.
    display_ = ":" + number;
  }
}

HelperProcess start_window_manager(const std::string& display) {
  if (display.empty() || !util::which("openbox")) return {};
  // The child inherits DISPLAY at the fork; the test process gets its old value back on return.
  ScopedEnv env("DISPLAY", display);
  auto announced = [](Display* d) {
    // True means look up only: None shows that no client has created the atom yet, so nothing can
    // have been announced.
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None) return false;
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    const bool ok = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type, &format,
                                       &count, &after, &data) == Success &&
                    count > 0;
    if (data) XFree(data);
    return ok;
  };
  // Managing a window of our own proves its event loop runs: openbox announces itself before it
  // has finished starting, and a map request that arrives in that moment stays unanswered until
  // the next one comes. So probe windows are mapped until one is managed; a window manager that
  // never gets there is started again.
  auto manages_a_window = [&](HelperProcess& wm) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    const Atom wm_state = XInternAtom(d, "WM_STATE", False);
    bool managed = false;
    // Ten windows at 0.25 seconds each limit this check to roughly 2.5 seconds. The property
    // WM_STATE is put on a window by the window manager that manages it, so its presence is the
    // proof.
    for (int probe_no = 0; probe_no < 10 && !managed && !wm.exited(); ++probe_no) {
      Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 20, 20, 0, 0, 0);
      XMapWindow(d, probe);
      XSync(d, False);
      managed = wait_until(
          [&] {
            Atom type;
            int format;
            unsigned long count = 0, after;
            unsigned char* data = nullptr;
            const bool has = XGetWindowProperty(d, probe, wm_state, 0, 2, False, AnyPropertyType, &type, &format,
                                                &count, &after, &data) == Success &&
                             count > 0;
            if (data) XFree(data);
            return has;
          },
          0.25);
      // Destroying the window makes the next round create and map a new one, which sends the fresh
      // map request that may wake the window manager.
      XDestroyWindow(d, probe);
      XSync(d, False);
    }
    XCloseDisplay(d);
    return managed;
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    HelperProcess wm = HelperProcess::spawn({"openbox", "--sm-disable"});
    bool up = false;
    wait_until(
        [&] {
          // An early exit of the program also ends the wait, so a crash at start does not use up
          // the ten seconds.
          if (!wm.exited()) up = wait_on_display(display, announced, 0.0);
          return up || wm.exited();
        },
        10.0);
    if (up && manages_a_window(wm)) return wm;
    wm.stop();
  }
  return {};
}

HelperProcess start_compositor(const std::string& display) {
  if (display.empty() || !util::which("xcompmgr")) return {};
  ScopedEnv env("DISPLAY", display);
  HelperProcess cm = HelperProcess::spawn({"xcompmgr"});
  const bool up = wait_on_display(
      display,
      [](Display* d) {
        // A compositing manager owns this selection while it serves screen 0, so an owner means it
        // is active. On a timeout the helper is returned stopped, which compositor_unavailable()
        // then reports.
        Atom sel = XInternAtom(d, "_NET_WM_CM_S0", False);
        return XGetSelectionOwner(d, sel) != None;
      },
      10.0);
  if (!up) cm.stop();
  return cm;
}
HelperProcess start_tray_host(const std::string& display) {
  if (display.empty() || !util::which("trayer")) return {};
  ScopedEnv env("DISPLAY", display);
  HelperProcess host =
      HelperProcess::spawn({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32"});
  const bool up = wait_on_display(
      display,
      [](Display* d) {
        // The tray host owns this selection for screen 0; icons find the tray through it, so an
        // owner means they can dock.
        Atom sel = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
        return XGetSelectionOwner(d, sel) != None;
      },
      10.0);
  if (!up) host.stop();
  return host;
}

namespace {

// The first viewable window under `w` that is embedded through XEmbed (it carries
// _XEMBED_INFO): a tray icon as the tray host shows it.
std::optional<std::array<int, 4>> first_embedded(Display* d, Window w, Atom xembed_info) {
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<std::array<int, 4>> found;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    // Nothing below an unmapped window is viewable, so its whole subtree is skipped.
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The type alone shows that the property exists, whatever it contains.
    const bool embedded = XGetWindowProperty(d, children[i], xembed_info, 0, 2, False, AnyPropertyType, &type,
                                             &format, &count, &after, &data) == Success &&
                          type != None;
    if (data) XFree(data);
    if (embedded) {
      int x = 0, y = 0;
      Window child;
      XTranslateCoordinates(d, children[i], DefaultRootWindow(d), 0, 0, &x, &y, &child);
      found = std::array<int, 4>{x, y, a.width, a.height};
    } else {
      // The search goes depth first, since tray hosts may nest icons inside windows of their own.
      // The first hit ends the loops at all levels.
      found = first_embedded(d, children[i], xembed_info);
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

// Gives x, y, width and height in root window pixels, or nothing when the display cannot be opened
// or no icon is visible.
std::optional<std::array<int, 4>> tray_icon_area(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  auto area = first_embedded(d, DefaultRootWindow(d), XInternAtom(d, "_XEMBED_INFO", False));
  XCloseDisplay(d);
  return area;
}

// Sends the message a window manager sends when the user clicks the close button. With an empty
// event mask it goes to the client that created the window. True means the event was sent, not
// that the window closed: the client may ask the user first or ignore it.
bool request_window_close(const std::string& display, std::uint64_t window) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = static_cast<Window>(window);
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d, static_cast<Window>(window), False, NoEventMask, &ev) != 0;
  XSync(d, False);
  XCloseDisplay(d);
  return sent;
}

namespace {

// No reason in `unavailable` means the desktop is usable. `failed` separates a broken start from a
// program that is not installed.
struct Desktop {
  std::unique_ptr<XServer> server;
  HelperProcess wm;
  std::optional<std::string> unavailable;
  bool failed = false;  // the programs are installed and one of them did not start
};

Desktop& desktop() {
  // Lives until the process ends: the application object is bound to this display.
  static Desktop* d = [] {
    auto* desk = new Desktop;
    // An existing application cannot be moved to another display. On xcb it is used as it is and
    // `server` stays null, so x11_desktop_display() falls back to DISPLAY.
    if (QCoreApplication::instance()) {
      if (QGuiApplication::platformName() != "xcb")
        desk->unavailable = "a non-X11 application object already exists in this process";
      return desk;
    }
    desk->server = std::make_unique<XServer>();
    if (desk->server->display().empty()) {
      desk->failed = util::which("Xvfb").has_value();
      desk->unavailable = desk->failed ? "Xvfb did not start" : "Xvfb is not installed";
      return desk;
    }
    desk->wm = start_window_manager(desk->server->display());
    if (!desk->wm.running()) {
      desk->failed = util::which("openbox").has_value();
      desk->unavailable = desk->failed ? "openbox did not start on " + desk->server->display() : "openbox is not installed";
      return desk;
    }
    ::setenv("DISPLAY", desk->server->display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // QApplication keeps references to argc and argv, so both must live as long as it does.
    static int argc = 1;
    static char name[] = "vv-x11-tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
    return desk;
  }();
  return *d;
}

}  // namespace

// A missing program only yields the reason, which lets a test skip. A failed start is also
// recorded as a test failure, on each call, so it cannot pass as a skip.
std::optional<std::string> x11_desktop_unavailable() {
  const Desktop& d = desktop();
  if (d.failed) ADD_FAILURE() << *d.unavailable;
  return d.unavailable;
}

std::optional<std::string> x_server_unavailable(const XServer& server) {
  if (!server.display().empty()) return std::nullopt;
  if (!util::which("Xvfb")) return "Xvfb is not installed";
  ADD_FAILURE() << "Xvfb did not start";
  return "Xvfb did not start";
}

std::optional<std::string> compositor_unavailable(const HelperProcess& compositor) {
  if (compositor.running()) return std::nullopt;
  if (!util::which("xcompmgr")) return "xcompmgr is not installed";
  ADD_FAILURE() << "xcompmgr did not start";
  return "xcompmgr did not start";
}

std::string x11_desktop_display() {
  const Desktop& d = desktop();
  if (d.server) return d.server->display();
  const char* env = std::getenv("DISPLAY");
  return env ? env : "";
}

// Qt events are processed between checks, so conditions that depend on signals or window events
// can come true. The last check after the deadline means the condition is asked at least once,
// even with a timeout of zero.
bool spin_until(const std::function<bool()>& pred, double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
  // The old value is copied because setenv may invalidate the pointer. If there was none, old_
  // stays empty and the destructor removes the variable again.
  if (const char* v = std::getenv(name)) old_ = v;
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

std::vector<int> keys_down(const std::string& display) {
  std::vector<int> down;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return down;
  char keys[32];
  XQueryKeymap(d, keys);
  // One bit per keycode, 32 bytes for 256 codes: keycode 38 is bit 6 of byte 4.
  for (int i = 0; i < 256; ++i)
    if (keys[i / 8] & (1 << (i % 8))) down.push_back(i);
  XCloseDisplay(d);
  return down;
}

std::pair<int, int> pointer_position(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  // A display that cannot be opened gives -1, -1.
  if (!d) return {-1, -1};
  Window root_ret, child;
  int rx = -1, ry = -1, wx, wy;
  unsigned int mask;
  XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
  XCloseDisplay(d);
  return {rx, ry};
}

TwoMonitors::TwoMonitors(XProbe& x) : x_(x) {
  // Two halves of a 1280 by 800 screen, the right one starting at x = 640. The left one takes the
  // output and so replaces the server's own monitor; the right one is tried only if that worked.
  ok_ = x_.set_monitor("VV-LEFT", 0, 0, 640, 800, true) && x_.set_monitor("VV-RIGHT", 640, 0, 640, 800);
}

TwoMonitors::~TwoMonitors() {
  x_.delete_monitor("VV-RIGHT");
  x_.delete_monitor("VV-LEFT");
  // Qt learns of the change through events, so waiting for a single screen keeps the next test
  // from starting with stale ones. It gives up after five seconds.
  spin_until([] { return QGuiApplication::screens().size() == 1; }, 5);
}

}  // namespace vv::test
