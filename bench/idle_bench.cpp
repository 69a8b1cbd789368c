// What the desktop app costs while nobody touches it, and that it still moves when touched.
//
// The packaged program runs under the test desktop (Xvfb + openbox) in a private profile with
// the generated speech model loaded. Once the model is in and the idle fade has run, nothing
// moves for the measured window: the CPU time of all its threads is reported as a share of one
// core, and every time one of its threads was put on a CPU counts as a wake-up (the scheduler's
// own count, /proc/PID/task/TID/schedstat). Then the pointer hovers the button, leaves, drags
// it, and a take records from the virtual microphone: the wake-ups show the tick running while
// something moves and stopping again after; with --screens each step is also saved as a PNG.
// Targets while idle: CPU under 0.05 % of one core, 0 wake-ups per second. Exit code 1 when
// one misses.
//
//   idle_bench [seconds] [--screens DIR]      (default 60 s)
#include <cstdlib>
#include <cstring>

#include "veltrinvoice/app/button/pill.h"

#include "app_bench.h"

using namespace vv::bench;

namespace {

constexpr int BX = 300, BY = 300;  // the button's top-left on the desktop

QPoint pill_point(const QPointF& logical) { return QPoint(BX, BY) + logical.toPoint(); }

// A click as a hand makes it: the app sees the release before the pointer moves on.
void click(XSide& x) {
  x.button(true);
  sleep_s(0.05);
  x.button(false);
  sleep_s(0.05);
}

void report(const char* what, const Activity& a) {
  std::printf("%-34s CPU %6.3f %%  wake-ups %6.1f/s   (%s)\n", what, a.cpu_percent(), a.wakeups_per_s(),
              a.threads_text().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60.0;
  std::optional<fs::path> screens;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--screens") == 0 && i + 1 < argc) screens = fs::path(argv[++i]);
    else seconds = std::max(1.0, std::atof(argv[i]));
  }
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs an X display with a window manager (scripts/with-test-session.sh)\n");
    return 2;
  }
  if (screens) fs::create_directories(*screens);
  vv::test::VirtualMic mic;
  Workspace ws;
  XSide x;
  if (!x.ok()) return 2;
  x.move_pointer(1200, 700);

  App app(ws, ws.fresh_config(0, BX, BY));
  if (!x.wait_mapped(app.pid(), 30) || !app.wait_logged("Model loaded successfully", 60)) {
    std::fprintf(stderr, "the app did not come up with its model\n");
    return 1;
  }
  sleep_s(8.0);  // 5 s to the idle fade, 1 s of fading, and some slack
  const QSize win = vv::app::pill_window_logical(false).toSize();
  const auto shot = [&](const std::string& name) {
    if (!screens) return;
    const QImage img = x.grab(BX - 10, BY - 10, win.width() + 90, win.height() + 20);
    img.save(QString::fromStdString((*screens / (name + ".png")).string()));
  };
  shot("1-idle");  // faded, though Xvfb without a compositor shows no window opacity

  const Activity idle = activity_over(app.pid(), seconds);
  std::printf("sound: %s; idle window %.0f s\n", mic.ok() ? "virtual microphone" : ("none: " + mic.why()).c_str(),
              idle.wall_s);
  std::printf("%-34s %10s %10s\n", "measure (idle)", "value", "target");
  std::printf("%-34s %8.4f %% %8.2f %%   (%.1f ms of CPU)\n", "CPU, share of one core", idle.cpu_percent(), 0.05,
              idle.cpu_ms);
  std::printf("%-34s %8.3f/s %8d/s   (%lld in all: %s)\n", "wake-ups", idle.wakeups_per_s(), 0, idle.wakeups,
              idle.threads_text().c_str());

  // Touched, it moves; left alone again, it stops.
  const vv::app::PillLayout l = vv::app::pill_layout(false);
  std::printf("\nwhile something moves (the tick runs at 30/s; it stops again at rest):\n");
  x.move_pointer(pill_point(l.mic.center()).x(), pill_point(l.mic.center()).y());
  report("pointer on the button", activity_over(app.pid(), 1.0));
  shot("2-hover-tabs-and-hint");
  x.move_pointer(1200, 700);
  sleep_s(0.5);  // the tabs go after five ticks away
  report("pointer gone (fade countdown)", activity_over(app.pid(), 2.0));

  const QPoint grab_at = pill_point(l.crop.center());
  x.move_pointer(grab_at.x(), grab_at.y());
  sleep_s(0.1);
  x.button(true);
  for (int step = 1; step <= 10; ++step) {
    x.move_pointer(grab_at.x() + 6 * step, grab_at.y() + 3 * step);
    sleep_s(0.02);
  }
  sleep_s(0.2);
  if (screens) {
    const QImage img = x.grab(BX - 10, BY - 10, win.width() + 160, win.height() + 60);
    img.save(QString::fromStdString((*screens / "3-dragged.png").string()));
  }
  // Back where it was, so the take below finds the pill at its place.
  for (int step = 9; step >= 0; --step) {
    x.move_pointer(grab_at.x() + 6 * step, grab_at.y() + 3 * step);
    sleep_s(0.02);
  }
  sleep_s(0.1);
  x.button(false);
  sleep_s(0.3);

  if (mic.ok()) {
    const QPoint m = pill_point(l.mic.center());
    x.move_pointer(m.x(), m.y());
    sleep_s(0.1);
    click(x);
    sleep_s(0.5);  // the microphone's stream opens
    std::thread speech([&] { mic.play(vv::test::spoken_wav("hello there, this is a take that moves the bars")); });
    sleep_s(0.8);
    shot("4-recording-a");
    report("recording", activity_over(app.pid(), 0.3));
    shot("5-recording-b");
    speech.join();
    click(x);  // stops the take
    x.move_pointer(1200, 700);
  }
  sleep_s(2.0);
  report("at rest again", activity_over(app.pid(), 2.0));
  const int code = app.quit();
  if (screens) {
    vv::test::write_text(*screens / "session.log", app.session_log());
    std::printf("screens and the app's session log: %s\n", screens->c_str());
  }

  const bool pass = idle.cpu_percent() < 0.05 && idle.wakeups == 0;
  std::printf("%s\n", pass ? "PASS" : "FAIL");
  if (code != 0) std::fprintf(stderr, "the app exited with %d\n", code);
  return pass ? 0 : 1;
}
