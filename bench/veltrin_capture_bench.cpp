// The capture overlay repaints every annotation on every repaint of its preview, and a
// finished capture is encoded and written once per tier the user picks.
// 1. paint_all of a busy set (30 strokes of every kind, 5 blur redactions) over a 2560 x 1440
//    grab. Target: p95 at most 8 ms per repaint (half a frame at 60 Hz).
// 2. save_capture of a 3840 x 2160 screenshot at each tier: milliseconds and bytes (reported).
// Exit code 1 when the repaint misses its target.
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
  // Where the time goes: the strokes alone and the redactions alone.
  const std::vector<Shape> strokes(shapes.begin(), shapes.begin() + 30), redactions(shapes.begin() + 30, shapes.end());
  std::vector<double> strokes_ms, redactions_ms;
  for (int run = 0; run < kRuns / 2; ++run) {
    for (auto [set, out] : {std::pair{&strokes, &strokes_ms}, std::pair{&redactions, &redactions_ms}}) {
      QPainter p(&frame);
      p.setRenderHint(QPainter::Antialiasing);
      const auto t0 = Clock::now();
      vv::veltrin::paint_all(p, *set, grab);
      p.end();
      out->push_back(ms_since(t0));
    }
  }
  const double p95 = pct(shapes_ms, 0.95);
  std::printf("paint_all: 30 strokes + 5 blur redactions over 2560x1440, %d runs\n", kRuns);
  std::printf("  shapes only         median %7.3f ms   p95 %7.3f ms   max %7.3f ms\n", pct(shapes_ms, 0.5), p95,
              pct(shapes_ms, 1.0));
  std::printf("  grab + shapes       median %7.3f ms   p95 %7.3f ms\n", pct(repaint_ms, 0.5), pct(repaint_ms, 0.95));
  std::printf("  30 strokes alone    median %7.3f ms\n", pct(strokes_ms, 0.5));
  std::printf("  5 redactions alone  median %7.3f ms\n", pct(redactions_ms, 0.5));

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

  const bool ok = p95 <= kTargetMs;
  std::printf("target: paint_all p95 at most %.0f ms per repaint: %s\n", kTargetMs, ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
