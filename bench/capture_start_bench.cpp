// How long a capture takes to start, on a real X server (a private Xvfb with openbox): from the
// capture call on the floating button to every overlay exposed over its frozen grab, with the
// button's real host (its windows hidden for the grab, since X11 cannot leave them out of it),
// the real controller and the real region capturer on the X11 backend.
//
// Layouts: one 1920 x 1080 monitor, then two side by side (RandR monitors on one wide screen).
// Reported per layout over 25 starts: median and 95th percentile of the whole start and of its
// parts: hide (the button's windows off the screen, with the moment the screen gets to show what
// lies beneath), grab (the screens' pixels), overlay show (from the grab to every overlay exposed,
// the button shown again). Target: median start under 200 ms in both layouts; exit code 1 when
// missed, 2 when there is no desktop.
#include <QApplication>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "support/test_env.h"
#include "support/x_probe.h"
#include "support/x_session.h"
#include "veltrinvoice/app/capture/capture_host.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/veltrin/overlay.h"
#include "veltrinvoice/winsys/window_system.h"

using Clock = std::chrono::steady_clock;
using namespace vv;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// The session's backend with its screen grab timed.
class TimedGrabs : public winsys::WindowSystem {
 public:
  explicit TimedGrabs(std::shared_ptr<winsys::WindowSystem> inner) : inner_(std::move(inner)) {}
  std::string name() const override { return inner_->name(); }
  winsys::TargetRef foreground_ref() override { return inner_->foreground_ref(); }
  bool has_screen_permission() override { return inner_->has_screen_permission(); }
  bool can_capture_screen() override { return inner_->can_capture_screen(); }
  bool exclude_from_capture(std::uintptr_t id, bool excluded) override { return inner_->exclude_from_capture(id, excluded); }
  std::vector<QRect> list_window_rects() override { return inner_->list_window_rects(); }
  std::optional<QPixmap> grab_screens() override {
    const auto t0 = Clock::now();
    auto r = inner_->grab_screens();
    grab_ms += ms(Clock::now() - t0);
    grab_end = Clock::now();
    return r;
  }
  std::optional<std::vector<winsys::ScreenGrab>> screen_grabs() override {
    const auto t0 = Clock::now();
    auto r = inner_->screen_grabs();
    grab_ms += ms(Clock::now() - t0);
    grab_end = Clock::now();
    return r;
  }
  double grab_ms = 0;
  Clock::time_point grab_end;

 protected:
  Implemented implemented() const override {
    Implemented i;
    i.list_window_rects = inner_->implements_list_window_rects();
    return i;
  }

 private:
  std::shared_ptr<winsys::WindowSystem> inner_;
};

std::vector<veltrin::VeltrinOverlay*> overlays() {
  std::vector<veltrin::VeltrinOverlay*> out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* ov = qobject_cast<veltrin::VeltrinOverlay*>(w); ov && ov->isVisible()) out.push_back(ov);
  return out;
}

bool all_exposed(size_t screens) {
  const auto ovs = overlays();
  if (ovs.size() != screens) return false;
  for (auto* ov : ovs)
    if (!ov->windowHandle() || !ov->windowHandle()->isExposed()) return false;
  return true;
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
  std::vector<double> total, hide, grab, show;
};

// `runs` starts (after one warm-up) of an image-only capture, each cancelled again.
bool measure(app::FloatingButton& button, TimedGrabs& ws, size_t screens, int runs, Split& out) {
  auto& view = dynamic_cast<app::CaptureController&>(*button._veltrin);
  auto& host = view.adapter();
  const auto prepare = host.prepare_capture;
  Clock::time_point hide0, hide1;
  host.prepare_capture = [&] {
    hide0 = Clock::now();
    prepare();
    hide1 = Clock::now();
  };
  for (int i = 0; i <= runs; ++i) {
    ws.grab_ms = 0;
    const auto t0 = Clock::now();
    view.toggle(false);
    if (!spin([&] { return all_exposed(screens); }, 5)) {
      std::fprintf(stderr, "run %d: %zu of %zu overlays exposed\n", i, overlays().size(), screens);
      return false;
    }
    const auto t1 = Clock::now();
    view.cancel();
    if (!spin([&] { return overlays().empty() && button.isVisible(); }, 5)) return false;
    spin([] { return false; }, 0.05);  // the desktop settles between starts
    if (i == 0) continue;
    out.total.push_back(ms(t1 - t0));
    out.hide.push_back(ms(hide1 - hide0));
    out.grab.push_back(ws.grab_ms);
    out.show.push_back(ms(t1 - ws.grab_end));
  }
  host.prepare_capture = prepare;
  return true;
}

void report(const char* layout, const Split& s) {
  std::printf("%-34s %10s %10s\n", layout, "median ms", "p95 ms");
  auto row = [](const char* what, const std::vector<double>& v) {
    std::printf("  %-32s %10.1f %10.1f\n", what, percentile(v, 0.5), percentile(v, 0.95));
  };
  row("start (call -> overlays exposed)", s.total);
  row("  hide own windows", s.hide);
  row("  grab screens", s.grab);
  row("  overlays shown and exposed", s.show);
}

}  // namespace

int main(int argc, char** argv) {
  test::XServer server("3840x1080x24");
  if (server.display().empty()) {
    std::fprintf(stderr, "no desktop: Xvfb did not start\n");
    return 2;
  }
  test::HelperProcess wm = test::start_window_manager(server.display());
  if (!wm.running()) {
    std::fprintf(stderr, "no desktop: openbox did not start\n");
    return 2;
  }
  ::setenv("DISPLAY", server.display().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  QApplication qapp(argc, argv);
  test::XProbe x(server.display());
  if (!x.ok() || !x.set_monitor("VV-ONE", 0, 0, 1920, 1080, true) ||
      !spin([] { return QGuiApplication::screens().size() == 1 &&
                        QGuiApplication::primaryScreen()->geometry() == QRect(0, 0, 1920, 1080); }, 5)) {
    std::fprintf(stderr, "could not make one 1920 x 1080 monitor\n");
    return 2;
  }

  test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("TMPDIR", home.path().c_str(), 1);
  app::publish_settings(app::derive_settings(util::Json::object(), std::nullopt));
  winsys::reset_cache();
  auto ws = std::make_shared<TimedGrabs>(winsys::current());
  if (ws->name() != "x11") {
    std::fprintf(stderr, "the session's backend is %s, not x11\n", ws->name().c_str());
    return 2;
  }
  winsys::detail::install(ws);

  app::ButtonOptions o;
  o.start_tick = false;
  o.arm_request_watch = false;
  o.start_recorder = false;
  o.profile_dir = home.path() / "profile";
  app::FloatingButton button(o);
  button.show();
  if (!spin([&] { return button.windowHandle() && button.windowHandle()->isExposed(); }, 5)) return 2;

  const int runs = 25;
  Split one, two;
  if (!measure(button, *ws, 1, runs, one)) return 2;
  if (!x.set_monitor("VV-TWO", 1920, 0, 1920, 1080) ||
      !spin([] { return QGuiApplication::screens().size() == 2; }, 5)) {
    std::fprintf(stderr, "could not add a second monitor\n");
    return 2;
  }
  if (!measure(button, *ws, 2, runs, two)) return 2;
  x.delete_monitor("VV-TWO");
  x.delete_monitor("VV-ONE");

  std::printf("Capture start, %d starts each (target: median start < 200 ms)\n", runs);
  report("one monitor, 1920 x 1080", one);
  report("two monitors, 2 x 1920 x 1080", two);
  const bool ok = percentile(one.total, 0.5) < 200.0 && percentile(two.total, 0.5) < 200.0;
  std::printf("capture start: median %.1f ms (one monitor), %.1f ms (two), target < 200 ms: %s\n",
              percentile(one.total, 0.5), percentile(two.total, 0.5), ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
