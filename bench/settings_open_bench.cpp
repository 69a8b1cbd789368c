// How long "Settings…" takes until the settings window has painted, on a real X server (a
// private Xvfb with openbox): the right-click menu's entry triggered, the window built with
// every page, placed beside the button, mapped by the window manager and painted once. Each run
// closes the window again (Cancel), so every opening builds a new one, as in the app.
//
// Reported: median and 95th percentile over 20 openings after one warm-up. Target: median under
// 250 ms; exit code 1 when missed.
#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QMenu>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// Notes the first paint a window receives.
class FirstPaint : public QObject {
 public:
  bool painted = false;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) painted = true;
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
  const int runs = 20;
  for (int i = 0; i < runs + 1; ++i) {
    QMenu* menu = button._build_context_menu();
    QAction* settings = nullptr;
    for (QAction* a : menu->actions())
      if (a->text() == QStringLiteral("Settings\u2026")) settings = a;
    if (!settings) {
      std::fprintf(stderr, "no Settings\u2026 entry in the menu\n");
      return 2;
    }
    FirstPaint watch;
    const auto t0 = Clock::now();
    settings->trigger();
    app::SettingsDialog* d = h.dialog();
    if (!d) {
      std::fprintf(stderr, "run %d: no window\n", i);
      return 2;
    }
    d->installEventFilter(&watch);
    if (!test::spin_until([&] { return watch.painted; }, 10)) {
      std::fprintf(stderr, "run %d: never painted\n", i);
      return 2;
    }
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (i > 0) ms.push_back(took);  // the first pays for fonts and caches once
    d->removeEventFilter(&watch);
    h.cancel();
    delete menu;
  }
  const double median = percentile(ms, 0.5);
  std::printf("settings window, \"Settings\u2026\" to first paint: median %.1f ms, p95 %.1f ms (%d runs)\n", median,
              percentile(ms, 0.95), runs);
  const bool ok = median < 250.0;
  std::printf("target median < 250 ms: %s\n", ok ? "met" : "MISSED");
  return ok ? 0 : 1;
}
