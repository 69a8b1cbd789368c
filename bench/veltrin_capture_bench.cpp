// The capture overlay repaints every annotation on every repaint of its preview, and a
// finished capture is encoded and written once per tier the user picks.
// 1. paint_all of a busy set (30 strokes of every kind, 5 blur redactions) over a 2560 x 1440
//    grab. Target: p95 at most 8 ms per repaint (half a frame at 60 Hz). Also reported: each
//    tool kind on its own, a first paint of shapes never painted before (the crop and the
//    mark-up paint once), the set on a screen at device-pixel ratio 2, and repaints while a
//    highlight grows by one point per frame.
// 2. save_capture of a 3840 x 2160 screenshot at each tier: milliseconds and bytes (reported).
// Exit code 1 when the repaint misses its target. `--paint-only` skips part 2.
#include <QApplication>
#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string_view>
#include <vector>

#include "veltrinvoice/veltrin/quality.h"
#include "veltrinvoice/veltrin/shapes.h"
#include "veltrinvoice/veltrin/storage.h"

namespace {

using Clock = std::chrono::steady_clock;
using vv::veltrin::Shape;

constexpr double kTargetMs = 8.0;
constexpr int kRuns = 120;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * double(v.size() - 1))];
}

// A desktop-like picture: window chrome, lines of text, a photo-like panel.
QImage screenshot(int w, int h) {
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&img);
  QLinearGradient g(0, 0, w, h);
  g.setColorAt(0, QColor("#E9EDF3"));
  g.setColorAt(1, QColor("#CBD3DF"));
  p.fillRect(img.rect(), g);
  p.fillRect(QRect(0, 0, w, h / 24), QColor("#20262F"));
  QFont f = p.font();
  f.setPixelSize(std::max(12, h / 60));
  p.setFont(f);
  p.setPen(QColor("#15171C"));
  for (int y = h / 12; y < h * 2 / 3; y += h / 40)
    p.drawText(QPoint(w / 30, y), "Quarterly figures, revision 7: totals, owners, due dates and comments");
  std::mt19937 rng(11);
  const QRect photo(w / 2, h * 2 / 3, w / 3, h / 4);
  for (int y = photo.top(); y <= photo.bottom(); y += 4)
    for (int x = photo.left(); x <= photo.right(); x += 4)
      p.fillRect(QRect(x, y, 4, 4), QColor::fromHsv((x / 7 + y / 5) % 360, 120 + rng() % 80, 120 + rng() % 100));
  return img;
}

std::vector<Shape> busy_set(int w, int h) {
  std::mt19937 rng(3);
  auto rnd = [&](int lo, int hi) { return lo + int(rng() % unsigned(hi - lo)); };
  const std::string_view tools[] = {vv::veltrin::PEN, vv::veltrin::HIGHLIGHT, vv::veltrin::RECT,
                                    vv::veltrin::ARROW, vv::veltrin::LINE};
  std::vector<Shape> shapes;
  for (int i = 0; i < 30; ++i) {
    Shape s(std::string(tools[i % 5]), std::string(vv::veltrin::COLORS[i % 6]),
            vv::veltrin::width_for(tools[i % 5], vv::veltrin::STROKE_WIDTHS[i % 3]));
    QPoint at(rnd(50, w - 450), rnd(50, h - 450));
    if (s.tool == vv::veltrin::PEN || s.tool == vv::veltrin::HIGHLIGHT) {
      for (int k = 0; k < 80; ++k) {  // a scribble of 80 mouse moves
        at += QPoint(rnd(-2, 8), rnd(-6, 6));
        s.add(at);
      }
    } else {
      s.add(at);
      s.set_end(at + QPoint(rnd(40, 400), rnd(40, 400)));
    }
    shapes.push_back(s);
  }
  const QRect redactions[] = {{100, 200, 420, 60}, {700, 300, 900, 240}, {1800, 100, 160, 40},
                              {300, 900, 1200, 400}, {2000, 1000, 300, 300}};
  for (const QRect& r : redactions)
    shapes.push_back(Shape(std::string(vv::veltrin::REDACT), std::string(vv::veltrin::DEFAULT_COLOR),
                           vv::veltrin::DEFAULT_WIDTH, {r.topLeft(), r.bottomRight()}));
  return shapes;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);  // fonts for the screenshot's text

  const QImage grab = screenshot(2560, 1440);
  const std::vector<Shape> shapes = busy_set(2560, 1440);
  QImage frame(grab.size(), QImage::Format_ARGB32_Premultiplied);
  std::vector<double> shapes_ms, repaint_ms;
  for (int run = 0; run < kRuns; ++run) {
    QPainter p(&frame);
    p.setRenderHint(QPainter::Antialiasing);
    const auto t0 = Clock::now();
    p.drawImage(0, 0, grab);
    const auto t1 = Clock::now();
    vv::veltrin::paint_all(p, shapes, grab);
    p.end();
    shapes_ms.push_back(ms_since(t1));
    repaint_ms.push_back(ms_since(t0));
  }
  // Where the time goes: each tool kind alone, repainted as the overlay repaints it.
  struct Kind {
    std::string_view tool;
    std::vector<Shape> set;
    std::vector<double> ms;
  };
  std::vector<Kind> kinds;
  for (std::string_view tool : vv::veltrin::DRAW_TOOLS) {
    Kind k{tool, {}, {}};
    for (const Shape& s : shapes)
      if (s.tool == tool) k.set.push_back(s);
    kinds.push_back(std::move(k));
  }
  for (int run = 0; run < kRuns / 2; ++run)
    for (Kind& k : kinds) {
      QPainter p(&frame);
      p.setRenderHint(QPainter::Antialiasing);
      const auto t0 = Clock::now();
      vv::veltrin::paint_all(p, k.set, grab);
      p.end();
      k.ms.push_back(ms_since(t0));
    }
  // A first paint: shapes built afresh from their fields, as the crop and the mark-up paint them.
  std::vector<double> first_ms;
  for (int run = 0; run < kRuns / 4; ++run) {
    std::vector<Shape> fresh;
    for (const Shape& s : shapes) fresh.emplace_back(s.tool, s.color, s.width, s.points, s.style);
    QPainter p(&frame);
    p.setRenderHint(QPainter::Antialiasing);
    const auto t0 = Clock::now();
    vv::veltrin::paint_all(p, fresh, grab);
    p.end();
    first_ms.push_back(ms_since(t0));
  }
  // While drawing: the set plus a highlight in progress that gains a point every frame.
  std::vector<double> drawing_ms;
  {
    std::vector<Shape> live = shapes;
    live.emplace_back(std::string(vv::veltrin::HIGHLIGHT), std::string(vv::veltrin::COLORS[1]),
                      vv::veltrin::width_for(vv::veltrin::HIGHLIGHT));
    QPoint at(600, 700);
    std::mt19937 rng(5);
    for (int run = 0; run < kRuns; ++run) {
      at += QPoint(int(rng() % 9) - 1, int(rng() % 11) - 5);
      live.back().add(at);
      QPainter p(&frame);
      p.setRenderHint(QPainter::Antialiasing);
      const auto t0 = Clock::now();
      p.drawImage(0, 0, grab);
      vv::veltrin::paint_all(p, live, grab);
      p.end();
      drawing_ms.push_back(ms_since(t0));
    }
  }
  // The same set on a screen at device-pixel ratio 2 (reported, no target).
  std::vector<double> hidpi_ms;
  {
    QImage grab2 = screenshot(5120, 2880);
    grab2.setDevicePixelRatio(2.0);
    QImage frame2(grab2.size(), QImage::Format_ARGB32_Premultiplied);
    frame2.setDevicePixelRatio(2.0);
    for (int run = 0; run < kRuns / 4; ++run) {
      QPainter p(&frame2);
      p.setRenderHint(QPainter::Antialiasing);
      const auto t0 = Clock::now();
      vv::veltrin::paint_all(p, shapes, grab2);
      p.end();
      hidpi_ms.push_back(ms_since(t0));
    }
  }
  const double p95 = pct(shapes_ms, 0.95);
  // Timings on a shared machine mean little without its load.
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) < 1) load[0] = -1;
  std::printf("paint_all: 30 strokes + 5 blur redactions over 2560x1440, %d runs, load average %.2f\n", kRuns,
              load[0]);
  std::printf("  shapes only         median %7.3f ms   p95 %7.3f ms   max %7.3f ms\n", pct(shapes_ms, 0.5), p95,
              pct(shapes_ms, 1.0));
  std::printf("  grab + shapes       median %7.3f ms   p95 %7.3f ms\n", pct(repaint_ms, 0.5), pct(repaint_ms, 0.95));
  for (const Kind& k : kinds)
    std::printf("  %2zu x %-10s     median %7.3f ms\n", k.set.size(), std::string(k.tool).c_str(), pct(k.ms, 0.5));
  std::printf("  first paint         median %7.3f ms\n", pct(first_ms, 0.5));
  std::printf("  shapes at ratio 2   median %7.3f ms   p95 %7.3f ms\n", pct(hidpi_ms, 0.5), pct(hidpi_ms, 0.95));
  std::printf("  grab + shapes while a highlight grows: median %7.3f ms   p95 %7.3f ms\n", pct(drawing_ms, 0.5),
              pct(drawing_ms, 0.95));

  const bool ok = p95 <= kTargetMs;
  std::printf("target: paint_all p95 at most %.0f ms per repaint: %s\n", kTargetMs, ok ? "PASS" : "FAIL");
  if (argc > 1 && std::string_view(argv[1]) == "--paint-only") return ok ? 0 : 1;

  const QImage shot = screenshot(3840, 2160);
  char tmpl[] = "/tmp/veltrin-bench-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) return 2;
  std::printf("save_capture of a 3840x2160 screenshot:\n");
  for (std::string_view tier : vv::veltrin::quality::ORDER) {
    std::vector<double> times;
    std::uintmax_t bytes = 0;
    std::string ext;
    for (int run = 0; run < 3; ++run) {
      const auto t0 = Clock::now();
      const auto path = vv::veltrin::save_capture(shot, std::filesystem::path(dir), std::nullopt, std::nullopt, tier);
      times.push_back(ms_since(t0));
      if (!path) return 2;
      bytes = std::filesystem::file_size(*path);
      ext = path->extension().string();
    }
    const auto size = vv::veltrin::quality::target_size(std::string(tier), 3840, 2160);
    std::printf("  %-4s  %4dx%-4d %-4s %9ju bytes   median %7.1f ms\n", std::string(tier).c_str(), size.width,
                size.height, ext.c_str(), bytes, pct(times, 0.5));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  return ok ? 0 : 1;
}
