// A click on the history tab until the flyout is drawn, on a real floating button (offscreen),
// with histories of 200 entries (the default retention), 1,000, 10,000 and 100,000 (the most
// retention allows). The history mixes plain dictations with their chips, AI-mode results,
// captures of 2560 x 1440 screenshots, agent requests and output-action results; every
// opening builds the flyout afresh, as the app does.
// "Drawn": the flyout has painted and the frames that follow at once (the first batch of cards,
// the fitted size) are painted too — the clock stops after the last paint of that run, when the
// event loop has gone a turn without painting. The first opening of each size is reported on
// its own (it pays the fonts, icons and styles), the median over the later ones.
// Targets: median under 100 ms with 200 entries, under 60 ms with 100,000. Also reported: the
// slowest opening, and the history tab's count, which the 33 ms tick reads while the tab shows
// (it must not walk the whole list each time). Exit code 1 when a target is missed.
//
//   history_panel_bench [runs]      (default 15 openings per size)
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/config/settings_globals.h"

namespace {

using Clock = std::chrono::steady_clock;
using vv::util::Json;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Sees the paints of the history flyout.
class PaintWatch : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Paint)
      if (auto* w = qobject_cast<QWidget*>(o); w && w->window()->objectName() == QLatin1String("historyMenu")) ++paints;
    return false;
  }
};

std::vector<vv::HistoryEntry> history_of(int n, const std::vector<std::string>& images) {
  std::vector<vv::HistoryEntry> out;
  out.reserve(static_cast<std::size_t>(n));
  const auto today = vv::today_local();
  for (int i = 0; i < n; ++i) {
    vv::HistoryEntry e;
    e.id = std::to_string(n - i);
    e.ts = "12:00";
    e.day = std::chrono::year_month_day{std::chrono::sys_days{today} - std::chrono::days{i / 40}};
    switch (i % 5) {
      case 0:
        e.kind = "voice";
        e.text = "Dictation number " + std::to_string(i) + ", with a sentence or two of ordinary length.";
        e.meta = Json{{"cleanup", true}, {"vocab", true}, {"profile", "Slack"}};
        break;
      case 1:
        e.kind = "polished";
        e.text = "A polished rewrite of dictation " + std::to_string(i) + ".";
        e.kind_label = "POLISH";
        e.kind_color = "#22C55E";
        e.meta = Json{{"actions", Json::array({{{"label", "Webhook"}, {"ok", i % 2 == 0}, {"detail", "HTTP 200"}}})}};
        break;
      case 2:
        e.kind = "veltrin";
        e.text = "";
        e.image_path = images[static_cast<std::size_t>(i / 5) % images.size()];
        e.meta = Json{{"agent", "Claude Code"}, {"agent_mode", "waiting"}};
        break;
      case 3:
        e.kind = "prompt";
        e.text = "Write release notes for build " + std::to_string(i) + ".";
        e.kind_label = i % 2 ? "PROMPT" : "MY NOTES";
        break;
      default:
        e.kind = "voice";
        e.text = "Yes, the second one.";
        e.meta = Json{{"agent", "Cursor"}, {"agent_mode", "asked"}, {"question", "Which file?"}};
        break;
    }
    out.push_back(std::move(e));
  }
  return out;
}

struct Result {
  double first_ms = 0;
  double median_ms = 0;
  double max_ms = 0;
  double count_us = 0;
};

// One click on the tab until the flyout is drawn; milliseconds.
double open_once(vv::app::FloatingButton& b, PaintWatch& watch) {
  watch.paints = 0;
  const auto t0 = Clock::now();
  emit b._hover_tab->clicked();
  while (watch.paints == 0 && ms_since(t0) < 10000) QApplication::processEvents(QEventLoop::AllEvents, 5);
  double drawn = ms_since(t0);
  // Frames queued right behind the first one (batches, the fitted size) belong to the drawing.
  for (int quiet_turns = 0; quiet_turns < 2 && ms_since(t0) < 10000;) {
    const int before = watch.paints;
    QCoreApplication::sendPostedEvents();
    QApplication::processEvents(QEventLoop::AllEvents);
    if (watch.paints != before) {
      drawn = ms_since(t0);
      quiet_turns = 0;
    } else {
      ++quiet_turns;
    }
  }
  return drawn;
}

Result measure(vv::app::FloatingButton& b, int runs) {
  PaintWatch watch;
  qApp->installEventFilter(&watch);
  std::vector<double> ms;
  Result r;
  for (int run = 0; run <= runs; ++run) {
    const double took = open_once(b, watch);
    if (run == 0) r.first_ms = took;
    else ms.push_back(took);
    if (b._history_menu) b._history_menu->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
  }
  qApp->removeEventFilter(&watch);
  // The tick's read of the count, 1000 times over an unchanged list.
  const auto t0 = Clock::now();
  int sink = 0;
  for (int i = 0; i < 1000; ++i) sink += b._history_count();
  r.count_us = ms_since(t0) * 1000.0 / 1000.0;
  if (sink < 0) std::puts("");
  r.median_ms = median(ms);
  r.max_ms = *std::max_element(ms.begin(), ms.end());
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  QApplication app(argc, argv);
  QTemporaryDir home;
  ::setenv("XDG_CONFIG_HOME", home.path().toLocal8Bit().constData(), 1);
  vv::app::publish_settings(vv::app::derive_settings(Json::object(), std::nullopt));

  vv::app::ButtonOptions o;
  o.start_tick = false;
  o.arm_request_watch = false;
  o.start_recorder = false;
  o.profile_dir = std::filesystem::path(home.path().toStdString()) / "profile";
  vv::app::FloatingButton b(o);
  b.move(200, 200);
  b.show();

  // Captures point at real screenshots: their previews read the headers, the worker the pixels.
  std::vector<std::string> images;
  for (int i = 0; i < 6; ++i) {
    QImage img(2560, 1440, QImage::Format_RGB32);
    img.fill(QColor::fromHsv(i * 50, 120, 200));
    const QString path = home.filePath(QStringLiteral("veltrin-%1.png").arg(i));
    img.save(path, "PNG");
    images.push_back(path.toStdString());
  }

  bool ok = true;
  for (const auto& [n, target_ms] :
       {std::pair{200, 100.0}, std::pair{1000, 0.0}, std::pair{10000, 0.0}, std::pair{100000, 60.0}}) {
    b._history = history_of(n, images);
    const Result r = measure(b, runs);
    const bool met = target_ms <= 0 || r.median_ms < target_ms;
    ok = ok && met;
    std::printf("history of %6d: tab click -> flyout drawn: first opening %.1f ms, later median %.1f ms, max %.1f ms; "
                "tab count %.2f us per read",
                n, r.first_ms, r.median_ms, r.max_ms, r.count_us);
    if (target_ms > 0) std::printf("; target < %.0f ms: %s", target_ms, met ? "PASS" : "FAIL");
    std::printf("\n");
  }
  return ok ? 0 : 1;
}
