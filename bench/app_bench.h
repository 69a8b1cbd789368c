#pragma once
// The real app on a real desktop for the benchmarks that measure it from outside: the packaged
// program in a private profile whose speech model is the generated one (installed from a
// loopback hub into a private cache, as a user's first run would), a microphone from the
// tests' virtual one when it can run here, and an X connection of our own that sees the
// button's window mapped, moves the pointer and grabs the screen. What the process costs is
// read from /proc: CPU time and scheduling counts per thread, resident and proportional memory.
#include <QImage>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/hub_stand_in.h"
#include "support/log_files.h"
#include "support/speech_fixtures.h"
#include "support/test_env.h"
#include "support/virtual_mic.h"
#include "veltrinvoice/net/model_hub.h"
#include "veltrinvoice/stt/catalog.h"
#include "veltrinvoice/util/json_text.h"

// Last: its macros (None, Bool, Status...) must not meet the headers above.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace vv::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr const char* MODEL_ID = "omnilingual-asr-300m-ctc";

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

inline std::string packaged_program() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "veltrinvoice-packaged").string();
}

// ---- Profile with the generated model ---------------------------------------------------------

// A private folder holding the model-hub cache (the generated model, fetched once through the
// real hub client) and one configuration folder per start.
class Workspace {
 public:
  Workspace() {
    const stt::catalog::ModelSpec* spec = stt::catalog::get(MODEL_ID);
    if (!spec) throw std::runtime_error(std::string("no catalog entry ") + MODEL_ID);
    test::HubStandIn hub;
    hub.add_repo_from_dir(spec->repo, test::word_ctc_model());
    hub::HubOptions o;
    o.endpoint = hub.endpoint();
    o.cache_dir = hub_cache();
    hub::snapshot_download(spec->repo, {}, o);
    if (!hub::is_cached(spec->repo, hub::DEFAULT_REVISION, o)) throw std::runtime_error("model not cached");
  }
  fs::path hub_cache() const { return tmp_.path() / "hub"; }

  // A fresh configuration home: the generated model, the button at `pos`, no update checks.
  fs::path fresh_config(int run, int x, int y) const {
    const fs::path home = tmp_.path() / ("config-" + std::to_string(run));
    fs::remove_all(home);
    util::Json doc = {{"speech_model", MODEL_ID},
                      {"auto_update_check", false},
                      {"button_pos", {{"x", x}, {"y", y}}}};
    test::write_text(home / "VeltrinVoice" / "config.json", util::dump_json(doc));
    return home;
  }

 private:
  test::TempDir tmp_;
};

// ---- The running app --------------------------------------------------------------------------

class App {
 public:
  App(const Workspace& ws, const fs::path& config_home) : profile_(config_home / "VeltrinVoice") {
    util::Environ env = util::current_environ();  // DISPLAY, and the microphone's HOME and sound server
    env["XDG_CONFIG_HOME"] = config_home.string();
    env["HF_HUB_CACHE"] = ws.hub_cache().string();
    env["HF_HUB_OFFLINE"] = "1";
    env["QT_QPA_PLATFORM"] = "xcb";
    env["VELTRINVOICE_ONBOARDING"] = "hide";
    env.erase("VELTRINVOICE_ROLE");
    env.erase("WHISPER_LANG");
    started_ = Clock::now();
    child_ = std::make_unique<test::Child>(std::vector<std::string>{packaged_program()}, env, config_home / "out");
  }
  ~App() { quit(); }

  pid_t pid() const { return child_->pid(); }
  Clock::time_point started() const { return started_; }
  bool running() { return child_->running(); }

  std::string session_log() const {
    const auto logs = test::session_logs(profile_ / "logs");
    return logs.empty() ? std::string() : test::read_text(logs.back());
  }
  bool wait_logged(const std::string& text, double timeout_s) {
    return test::wait_until([&] { return session_log().find(text) != std::string::npos; }, timeout_s);
  }

  // Asked to quit through its request file, as an installer would; killed when it won't.
  int quit() {
    if (!child_ || !child_->running()) return child_ ? child_->wait(0).value_or(-1) : 0;
    for (int i = 0; i < 40 && child_->running(); ++i) {
      test::write_text(profile_ / "quit.request", "");
      child_->wait(0.25);
    }
    const auto code = child_->wait(5);
    return code.value_or(-1);
  }

 private:
  fs::path profile_;
  Clock::time_point started_;
  std::unique_ptr<test::Child> child_;
};

// ---- /proc ------------------------------------------------------------------------------------

struct ThreadSample {
  std::string name;
  long long cpu_ns = 0;    // time on a CPU
  long long runs = 0;      // times it was put on a CPU: each wake-up is one
  long long voluntary = 0;  // times it went to sleep on its own
};

inline std::map<int, ThreadSample> sample_threads(pid_t pid) {
  std::map<int, ThreadSample> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ThreadSample t;
    std::ifstream sched(task.path() / "schedstat");
    long long wait_ns = 0;
    if (!(sched >> t.cpu_ns >> wait_ns >> t.runs)) continue;
    std::ifstream comm(task.path() / "comm");
    std::getline(comm, t.name);
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.voluntary = std::stoll(line.substr(24));
    out[std::stoi(task.path().filename().string())] = t;
  }
  return out;
}

// A `key:  N kB` line of a /proc file, in kB (-1 when missing).
inline long long proc_kb(const fs::path& file, const std::string& key) {
  std::ifstream f(file);
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) != 0) continue;
    std::istringstream in(line.substr(key.size() + 1));
    long long kb = -1;
    in >> kb;
    return kb;
  }
  return -1;
}
inline long long rss_kb(pid_t pid) { return proc_kb("/proc/" + std::to_string(pid) + "/status", "VmRSS"); }
inline long long pss_kb(pid_t pid) { return proc_kb("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss"); }

// What the threads did between two samples.
struct Activity {
  double wall_s = 0;
  double cpu_ms = 0;
  long long wakeups = 0;
  std::vector<std::pair<std::string, long long>> by_thread;  // threads that woke, most first

  double cpu_percent() const { return wall_s > 0 ? 100.0 * cpu_ms / 1000.0 / wall_s : 0; }
  double wakeups_per_s() const { return wall_s > 0 ? wakeups / wall_s : 0; }
  std::string threads_text() const {
    std::string s;
    for (const auto& [name, n] : by_thread) s += (s.empty() ? "" : ", ") + name + " " + std::to_string(n);
    return s.empty() ? "none" : s;
  }
};

inline Activity activity_over(pid_t pid, double seconds) {
  const auto before = sample_threads(pid);
  const auto t0 = Clock::now();
  sleep_s(seconds);
  const auto after = sample_threads(pid);
  Activity a;
  a.wall_s = seconds_since(t0);
  for (const auto& [tid, t] : after) {
    const auto it = before.find(tid);
    const long long runs = t.runs - (it == before.end() ? 0 : it->second.runs);
    a.cpu_ms += (t.cpu_ns - (it == before.end() ? 0 : it->second.cpu_ns)) / 1e6;
    a.wakeups += runs;
    if (runs > 0) a.by_thread.emplace_back(t.name + (tid == pid ? " (GUI)" : ""), runs);
  }
  std::sort(a.by_thread.begin(), a.by_thread.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
  return a;
}

// ---- X ----------------------------------------------------------------------------------------

// Our own connection to the app's display.
class XSide {
 public:
  XSide() : dpy_(XOpenDisplay(nullptr)) {
    if (!dpy_) return;
    // Windows come and go under us (a window gone before we asked about it): not a failure.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    root_ = DefaultRootWindow(dpy_);
    pid_atom_ = XInternAtom(dpy_, "_NET_WM_PID", False);
    XSelectInput(dpy_, root_, SubstructureNotifyMask);
    XSync(dpy_, False);
  }
  ~XSide() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  XSide(const XSide&) = delete;
  XSide& operator=(const XSide&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  // Waits until a window of process `pid` is mapped (the window manager has put it on the
  // screen); the moment it saw that, or nothing on time-out.
  std::optional<Clock::time_point> wait_mapped(pid_t pid, double timeout_s) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
    while (Clock::now() < deadline) {
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == CreateNotify) {
          const Window w = ev.xcreatewindow.window;
          XSelectInput(dpy_, w, StructureNotifyMask);
          // Mapped before we listened: count it now.
          XWindowAttributes attrs;
          if (XGetWindowAttributes(dpy_, w, &attrs) && attrs.map_state != IsUnmapped && window_pid(w) == pid)
            return Clock::now();
        } else if (ev.type == MapNotify && window_pid(ev.xmap.window) == pid) {
          window_ = ev.xmap.window;
          return Clock::now();
        }
      }
      sleep_s(0.0005);
    }
    return std::nullopt;
  }

  // The pointer, moved by the server as a real mouse would move it.
  void move_pointer(int x, int y) {
    XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
    XFlush(dpy_);
  }
  void button(bool down) {
    XTestFakeButtonEvent(dpy_, 1, down ? True : False, CurrentTime);
    XFlush(dpy_);
  }

  QImage grab(int x, int y, int w, int h) {
    XImage* img = XGetImage(dpy_, root_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (!img) return {};
    QImage out(w, h, QImage::Format_RGB32);
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) {
        const unsigned long p = XGetPixel(img, i, j);
        out.setPixel(i, j, qRgb((p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff));
      }
    XDestroyImage(img);
    return out;
  }

 private:
  pid_t window_pid(Window w) {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    pid_t pid = -1;
    if (XGetWindowProperty(dpy_, w, pid_atom_, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
            Success &&
        data && n == 1)
      pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return pid;
  }

  Display* dpy_ = nullptr;
  Window root_ = 0;
  Window window_ = 0;
  Atom pid_atom_ = 0;
};

}  // namespace vv::bench
