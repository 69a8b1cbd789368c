// How long an agent waits for an auto capture, on a real X server (a private 1920 x 1080 Xvfb
// with openbox and the xcompmgr compositor): request_capture through the running bridge's
// dispatch on a connection thread, carried over to the floating button, grabbed, saved,
// recorded and encoded for the wire, until the answer is back. Two scopes: the full screen
// and one window by name (its own content through the compositor).
//
// Reported over 20 calls each: median and 95th percentile of the whole call, and of its parts
// measured on their own with the same image: the grab, the save at the capture quality, and
// the wire encoding of the saved file. Target: median call under 300 ms for both scopes; exit
// code 1 when missed, 2 when there is no desktop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/paste_target.h"
#include "support/test_env.h"
#include "support/x_probe.h"
#include "support/x_session.h"
#include "veltrinvoice/app/agent/bridge_host.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/veltrin/storage.h"
#include "veltrinvoice/winsys/window_system.h"

using Clock = std::chrono::steady_clock;
using namespace vv;
using util::Json;

namespace {

std::int64_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

bool spin(const std::function<bool()>& done, double timeout_s) {
  const auto end = Clock::now() + std::chrono::duration<double>(timeout_s);
  while (!done()) {
    if (Clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  return true;
}

struct Split {
  std::vector<double> call, grab, save, wire;
};

// One request_capture through the bridge's dispatch, from a connection thread.
bool call_once(mcp_bridge::MCPBridge& bridge, const Json& args, double& out_ms, std::string& path) {
  const Json body{{"jsonrpc", "2.0"},
                  {"id", 1},
                  {"method", "tools/call"},
                  {"params", {{"name", "request_capture"}, {"arguments", args}}}};
  std::atomic<bool> done{false};
  Json reply;
  const auto t0 = Clock::now();
  std::thread t([&] {
    auto a = bridge.handle_message(body);
    if (a.reply) reply = *a.reply;
    done = true;
  });
  spin([&] { return done.load(); }, 20);
  out_ms = ms(Clock::now() - t0);
  t.join();
  const Json& sc = reply["result"]["structuredContent"];
  if (!sc.is_object() || !sc.value("ok", false)) {
    std::fprintf(stderr, "request_capture failed: %s\n", util::dump_json(reply).substr(0, 400).c_str());
    return false;
  }
  path = sc.value("path", "");
  return true;
}

bool measure(app::FloatingButton& button, const Json& args, bool window, int runs, Split& out) {
  auto ws = winsys::current();
  for (int i = 0; i <= runs; ++i) {
    double call_ms = 0;
    std::string path;
    if (!call_once(*button._mcp_bridge, args, call_ms, path)) return false;
    // The parts on their own, with what this call produced.
    QImage img;
    const auto g0 = Clock::now();
    if (window) {
      winsys::WindowRow row;
      for (const auto& r : ws->list_windows())
        if (r.title == "Bench Window") row = r;
      if (auto own = app::FloatingButton::_grab_window_own(ws.get(), row)) img = own->image;
    } else if (auto pm = ws->grab_screens()) {
      img = pm->toImage();
    }
    const double grab_ms = ms(Clock::now() - g0);
    const auto s0 = Clock::now();
    const auto saved = veltrin::save_capture(img, std::nullopt, std::nullopt, std::nullopt, app::settings()->VELTRIN_QUALITY);
    const double save_ms = ms(Clock::now() - s0);
    const auto w0 = Clock::now();
    const Json wire = app::bridge_wire_copy(path, app::MCP_IMAGE_WIRE_CAP);
    const double wire_ms = ms(Clock::now() - w0);
    if (saved) std::filesystem::remove(*saved);
    if (i == 0) continue;  // warm-up
    out.call.push_back(call_ms);
    out.grab.push_back(grab_ms);
    out.save.push_back(save_ms);
    out.wire.push_back(wire_ms);
  }
  return true;
}

void report(const char* what, const Split& s) {
  std::printf("%-34s %10s %10s\n", what, "median ms", "p95 ms");
  auto row = [](const char* name, const std::vector<double>& v) {
    std::printf("  %-32s %10.1f %10.1f\n", name, percentile(v, 0.5), percentile(v, 0.95));
  };
  row("call -> answer", s.call);
  row("  grab (alone)", s.grab);
  row("  save (alone)", s.save);
  row("  wire encoding (alone)", s.wire);
}

}  // namespace

int main(int argc, char** argv) {
  test::XServer server("1920x1080x24");
  if (server.display().empty()) {
    std::fprintf(stderr, "no desktop: Xvfb did not start\n");
    return 2;
  }
  test::HelperProcess wm = test::start_window_manager(server.display());
  test::HelperProcess comp = test::start_compositor(server.display());
  if (!wm.running() || !comp.running()) {
    std::fprintf(stderr, "no desktop: openbox or xcompmgr did not start\n");
    return 2;
  }
  ::setenv("DISPLAY", server.display().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  QApplication qapp(argc, argv);

  test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("TMPDIR", home.path().c_str(), 1);
  const Json config{{"history_enabled", true},
                    {"mcp",
                     {{"enabled", true},
                      {"port", free_port()},
                      {"auto_capture", {{"enabled", true}, {"scope", "agent"}}}}}};
  app::publish_settings(app::derive_settings(config, std::nullopt));
  winsys::reset_cache();
  if (winsys::current()->name() != "x11") return 2;

  test::PasteTarget::Options to;
  to.title = "Bench Window";
  to.geometry = "300,200,900,600";
  to.color = "#3366aa";
  test::PasteTarget target(to);
  if (!target.start()) {
    std::fprintf(stderr, "no target window\n");
    return 2;
  }

  app::ButtonOptions o;
  o.start_tick = false;
  o.arm_request_watch = false;
  o.start_recorder = false;
  o.profile_dir = home.path() / "profile";
  app::FloatingButton button(o);
  button.show();
  if (!spin([&] { return button.windowHandle() && button.windowHandle()->isExposed(); }, 5)) return 2;
  if (!button._mcp_bridge || !button._mcp_bridge->running()) {
    std::fprintf(stderr, "the bridge did not start: %s\n", button._mcp_bridge_error.c_str());
    return 2;
  }

  const int runs = 20;
  Split full, window;
  if (!measure(button, Json{{"area", "full_screen"}}, false, runs, full)) return 2;
  if (!measure(button, Json{{"window", "Bench Window"}}, true, runs, window)) return 2;

  std::printf("Agent auto capture, %d calls each (target: median call < 300 ms)\n", runs);
  report("full screen, 1920 x 1080", full);
  report("one window, 900 x 600 (own content)", window);
  const bool ok = percentile(full.call, 0.5) < 300.0 && percentile(window.call, 0.5) < 300.0;
  std::printf("agent auto capture: median call %.1f ms (full screen), %.1f ms (one window), target < 300 ms: %s\n",
              percentile(full.call, 0.5), percentile(window.call, 0.5), ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
