// The desktop app from process start to the floating button on screen, and what it keeps
// resident once idle with the generated speech model loaded.
//
// Start-up: the packaged program starts in a fresh private profile whose speech model is the
// generated one, and is timed from the fork until the window manager has mapped the button's
// window (seen on our own X connection); then it is asked to quit through quit.request. One
// warm-up start, then the median of the measured ones. Memory: one more start is left to load
// its model and settle, then VmRSS and PSS are read from /proc and its CPU time is taken while
// nothing moves for the idle window (the share of one core, and how often its threads woke).
// With --tray a system tray host (trayer) runs first, as on a desktop with a panel: the app
// then also builds its tray icon and menu.
// Needs an X display with a window manager (scripts/with-test-session.sh). The tests' virtual
// microphone stands in for a sound server when it can run, as on a desktop.
// Targets: start-up median under 60 ms; VmRSS and PSS under 60 MB; idle CPU under 0.05 % of a
// core. Exit code 1 when one misses.
//
//   button_startup_bench [runs] [--tray] [--idle SECONDS]      (default 5 runs, 20 s idle)
#include <cstdlib>
#include <cstring>

#include "support/x_session.h"

#include "app_bench.h"

using namespace vv::bench;

int main(int argc, char** argv) {
  int runs = 5;
  bool tray = false;
  double idle_s = 20.0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tray") == 0) tray = true;
    else if (std::strcmp(argv[i], "--idle") == 0 && i + 1 < argc) idle_s = std::max(1.0, std::atof(argv[++i]));
    else runs = std::max(1, std::atoi(argv[i]));
  }
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs an X display with a window manager (scripts/with-test-session.sh)\n");
    return 2;
  }
  vv::test::HelperProcess tray_host;
  if (tray) {
    tray_host = vv::test::start_tray_host(std::getenv("DISPLAY"));
    if (!tray_host.running()) {
      std::fprintf(stderr, "--tray: trayer is not installed or did not take the tray selection\n");
      return 2;
    }
  }
  vv::test::VirtualMic mic;
  Workspace ws;
  XSide x;
  if (!x.ok()) {
    std::fprintf(stderr, "can't open the display\n");
    return 2;
  }
  x.move_pointer(1200, 700);

  std::vector<double> startup_ms;
  for (int i = 0; i <= runs; ++i) {
    App app(ws, ws.fresh_config(i, 100, 100));
    const auto mapped = x.wait_mapped(app.pid(), 30);
    if (!mapped) {
      std::fprintf(stderr, "run %d: the button was never mapped\n", i);
      continue;
    }
    const double ms = std::chrono::duration<double, std::milli>(*mapped - app.started()).count();
    if (i > 0) startup_ms.push_back(ms);  // the first start warms the caches
    app.wait_logged("Model loaded", 30);
    if (const int code = app.quit(); code != 0) std::fprintf(stderr, "run %d: exit code %d\n", i, code);
  }
  if (startup_ms.empty()) return 1;
  std::sort(startup_ms.begin(), startup_ms.end());
  const double median = startup_ms[startup_ms.size() / 2];

  App app(ws, ws.fresh_config(99, 100, 100));
  const bool mapped = x.wait_mapped(app.pid(), 30).has_value();
  const bool loaded = app.wait_logged("Model loaded successfully", 60);
  sleep_s(8.0);  // the idle fade has run; nothing left to settle
  const double rss = rss_kb(app.pid()) / 1024.0;
  const double pss = pss_kb(app.pid()) / 1024.0;
  const Activity idle = activity_over(app.pid(), idle_s);
  const bool tray_made = app.session_log().find("System tray icon created") != std::string::npos;
  const int code = app.quit();

  std::printf("sound: %s\n", mic.ok() ? "virtual microphone (PulseAudio through ALSA)" : ("none: " + mic.why()).c_str());
  std::printf("tray: %s\n", tray ? (tray_made ? "trayer runs; the app made its tray icon" : "trayer runs, but NO tray icon was made")
                                  : "no tray host (the button alone)");
  std::printf("%-44s %10s %10s\n", "measure", "value", "target");
  std::printf("%-44s %7.1f ms %7.0f ms   (min %.1f, max %.1f; %zu runs after a warm-up)\n",
              "process start -> button mapped (median)", median, 60.0, startup_ms.front(), startup_ms.back(),
              startup_ms.size());
  std::printf("%-44s %7.1f MB %7.0f MB\n", "idle VmRSS, generated model loaded", rss, 60.0);
  std::printf("%-44s %7.1f MB %7.0f MB\n", "idle PSS, generated model loaded", pss, 60.0);
  std::printf("%-44s %8.4f %% %8.2f %%   (wake-ups %.2f/s over %.0f s; %s)\n", "idle CPU, share of one core",
              idle.cpu_percent(), 0.05, idle.wakeups_per_s(), idle.wall_s, idle.threads_text().c_str());
  if (!mapped || !loaded || code != 0 || (tray && !tray_made)) {
    std::fprintf(stderr, "memory run failed (mapped=%d, model loaded=%d, exit=%d)\n", mapped, loaded, code);
    return 1;
  }
  const bool pass = median < 60.0 && rss < 60.0 && pss < 60.0 && idle.cpu_percent() < 0.05;
  std::printf("%s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}
