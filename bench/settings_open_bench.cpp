// How long "Settings…" takes until the settings window is drawn, on a real X server (a private
// Xvfb with openbox): the right-click menu's entry triggered, the window built, placed beside
// the button, mapped by the window manager and drawn. "Drawn": the window's first paint and
// every paint that follows it without a pause (the first page's content, the window manager's
// resize) are done — the clock stops after the last paint of that run, once 50 ms pass without
// another. Each run closes the window again (Cancel), so every opening builds a new one, as in
// the app.
//
// Reported: the first opening (fonts, styles and caches paid once) on its own, then median and
// 95th percentile over 20 later openings. Targets: the first opening under 120 ms and the later
// median under 120 ms; exit code 1 when missed.
#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QMenu>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/settings_harness.h"
#include "support/x_session.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/settings/settings_dialog.h"

using Clock = std::chrono::steady_clock;
using namespace vv;

namespace {

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// Notes when the settings window or any widget in it last finished painting.
class PaintWatch : public QObject {
 public:
  QWidget* window = nullptr;
  int paints = 0;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Paint)
      if (auto* w = qobject_cast<QWidget*>(o); w && window && w->window() == window) ++paints;
    return false;
  }
};

}  // namespace

int main(int, char**) {
  if (auto why = test::x11_desktop_unavailable()) {
    std::fprintf(stderr, "no desktop: %s\n", why->c_str());
    return 2;
  }
  test::SettingsHarness h;
  app::FloatingButton& button = h.button();
  button.move(60, 300);
  button.show();
  QApplication::processEvents();

  std::vector<double> ms;
  double first_ms = 0;
  const int runs = 20;
  constexpr double TARGET_MS = 120.0;
  for (int i = 0; i < runs + 1; ++i) {
    QMenu* menu = button._build_context_menu();
    QAction* settings = nullptr;
    for (QAction* a : menu->actions())
      if (a->text() == QStringLiteral("Settings\u2026")) settings = a;
    if (!settings) {
      std::fprintf(stderr, "no Settings\u2026 entry in the menu\n");
      return 2;
    }
    PaintWatch watch;
    qApp->installEventFilter(&watch);
    const auto t0 = Clock::now();
    settings->trigger();
    app::SettingsDialog* d = h.dialog();
    if (!d) {
      std::fprintf(stderr, "run %d: no window\n", i);
      return 2;
    }
    watch.window = d;
    if (!test::spin_until([&] { return watch.paints > 0; }, 10)) {
      std::fprintf(stderr, "run %d: never painted\n", i);
      return 2;
    }
    auto drawn = Clock::now();
    for (auto quiet_since = Clock::now(); Clock::now() - quiet_since < std::chrono::milliseconds(50);) {
      const int before = watch.paints;
      QApplication::processEvents(QEventLoop::AllEvents);
      if (watch.paints != before) {
        drawn = quiet_since = Clock::now();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    const double took = std::chrono::duration<double, std::milli>(drawn - t0).count();
    if (i == 0) first_ms = took;
    else ms.push_back(took);
    qApp->removeEventFilter(&watch);
    h.cancel();
    delete menu;
  }
  const double median = percentile(ms, 0.5);
  std::printf("settings window, \"Settings\u2026\" to drawn: first opening %.1f ms; later openings median %.1f ms, "
              "p95 %.1f ms (%d runs)\n",
              first_ms, median, percentile(ms, 0.95), runs);
  const bool ok = first_ms < TARGET_MS && median < TARGET_MS;
  std::printf("settings open: first %.1f ms, median %.1f ms, target < %.0f ms: %s\n", first_ms, median, TARGET_MS,
              ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
