// The stitcher on its costly case: 40 full-HD grabs of a text-like page with a sticky header
// and footer, each scrolled by two thirds of the view and laid out so that every new shot's
// content starts on a blank row. A blank first row looks like every blank row of the shot
// before, so hundreds of offsets are candidates and each must be refuted by its mismatching
// rows; counting stops once a candidate is past its allowance.
// Targets (one core): Stitcher::add median at most 10 ms and worst at most 25 ms per frame;
// the whole run (to_array of each grab, adds up to the 48-MP budget, image()) at most 1.5 s.
// Also reported: to_array per frame, image(), candidates per frame, peak memory.
// Exit code 1 when a target is missed, 2 when the page did not stitch as laid out.
#include <sys/resource.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <cstdio>
#include <vector>

#include "veltrinvoice/veltrin/stitch.h"

namespace {

namespace st = vv::veltrin::stitch;
using Clock = std::chrono::steady_clock;

constexpr int W = 1920, H = 1080;
constexpr int HEADER = 80, FOOTER = 40;
constexpr int VIEW = H - HEADER - FOOTER;  // 960 rows of content
constexpr int STEP = VIEW * 2 / 3;         // 640 rows per scroll
constexpr int LINE = 32;                   // a text line: 8 blank rows, 18 rows of glyphs, 6 blank
constexpr int FRAMES = 40;
constexpr double kMedianMs = 10.0, kWorstMs = 25.0, kTotalS = 1.5;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::uint32_t mix(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

// One row of the page: white, with words of glyph-like ink on the text rows of each line and
// now and then an empty line between paragraphs.
void page_row(QRgb* out, int y) {
  std::fill(out, out + W, qRgb(255, 255, 255));
  const int line = y / LINE, r = y % LINE;
  if (r < 8 || r >= 26 || mix(static_cast<std::uint32_t>(line)) % 7 == 0) return;
  std::uint32_t h = mix(static_cast<std::uint32_t>(line) * 2654435761U);
  const int right = 1500 + static_cast<int>(h % 300);
  for (int x = 60; x < right;) {
    h = mix(h);
    const int word = 30 + static_cast<int>(h % 110);
    for (int i = x; i < std::min(x + word, right); ++i)
      if (mix(static_cast<std::uint32_t>(i / 2) * 131U + static_cast<std::uint32_t>(y) * 7919U) % 5 < 2)
        out[i] = qRgb(32, 33, 36);
    x += word + 12 + static_cast<int>((h >> 8) % 10);
  }
}

// The grab of shot k: header, the view at 640 k rows, footer, and a scrollbar whose thumb moves.
QImage grab(int k) {
  QImage img(W, H, QImage::Format_RGB32);
  for (int y = 0; y < H; ++y) {
    auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
    if (y < HEADER) {
      std::fill(row, row + W, qRgb(32, 33, 36));
      if (y > 30 && y < 50)
        for (int x = 40; x < 700; ++x)
          if ((x / 9) % 3 != 0) row[x] = qRgb(232, 234, 237);
    } else if (y >= H - FOOTER) {
      std::fill(row, row + W, qRgb(241, 243, 244));
      if (y > H - 28 && y < H - 12)
        for (int x = 40; x < 400; ++x)
          if ((x / 7) % 2) row[x] = qRgb(95, 99, 104);
    } else {
      page_row(row, k * STEP + (y - HEADER));
    }
    const int thumb = HEADER + k * 20;
    for (int x = W - 16; x < W; ++x) row[x] = (y >= thumb && y < thumb + 60) ? qRgb(120, 120, 120) : qRgb(230, 230, 230);
  }
  return img;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

}  // namespace

int main() {
  std::vector<QImage> shots;
  const long rss_start = peak_rss_mb();
  double run_ms = 0;
  std::vector<double> adds, conversions;
  int appended = 0, capped = 0, candidates_max = 0;

  // Shot 0, then every later one generated just before it is "grabbed" (not timed).
  QImage first_grab = grab(0);
  auto t0 = Clock::now();
  std::optional<st::Frame> first = st::to_array(first_grab);
  run_ms += ms_since(t0);
  first_grab = QImage();
  st::Stitcher stitcher(*first);
  const std::vector<int> cols = st::sample_columns(W);
  for (int k = 1; k < FRAMES; ++k) {
    const QImage g = grab(k);
    t0 = Clock::now();
    const std::optional<st::Frame> f = st::to_array(g);
    const double conv = ms_since(t0);
    t0 = Clock::now();
    const st::AddResult r = stitcher.add(*f);
    const double add = ms_since(t0);
    run_ms += conv + add;
    conversions.push_back(conv);
    adds.push_back(add);
    if (r.verdict == st::APPENDED && r.rows == STEP) ++appended;
    if (r.verdict == st::CAP) ++capped;
    // Rows of a shot that look like the new first content row: the candidate offsets (untimed).
    const st::Subsample a = st::_sub(*first, cols).slice(HEADER, VIEW);
    const st::Subsample b = st::_sub(*f, cols).slice(HEADER, 1);
    int n = 0;
    for (int i = 0; i < a.rows; ++i) {
      int changed = 0;
      for (int c = 0; c < a.cols; ++c)
        for (int ch = 0; ch < 3; ++ch)
          if (std::abs(a.at(i, c, ch) - b.at(0, c, ch)) > st::PIX_TOL) {
            ++changed;
            break;
          }
      if (changed <= st::row_threshold(a.cols)) ++n;
    }
    candidates_max = std::max(candidates_max, n);
  }
  t0 = Clock::now();
  const QImage page = stitcher.image();
  const double image_ms = ms_since(t0);
  run_ms += image_ms;

  const double add_median = median(adds), add_worst = *std::max_element(adds.begin(), adds.end());
  std::printf("stitch_bench: %d grabs of %dx%d, %d rows per scroll, %d appended, %d refused at the budget\n", FRAMES,
              W, H, STEP, appended, capped);
  std::printf("  candidates per frame (first content row blank): up to %d\n", candidates_max);
  const auto worst_at = std::max_element(adds.begin(), adds.end()) - adds.begin();
  std::printf("  add:      median %.2f ms, worst %.2f ms at grab %d   (targets %.0f / %.0f ms)\n", add_median,
              add_worst, static_cast<int>(worst_at) + 1, kMedianMs, kWorstMs);
  std::printf("  to_array: median %.2f ms per grab\n", median(conversions));
  std::printf("  image():  %.1f ms for %dx%d (%.1f MP)\n", image_ms, page.width(), page.height(),
              double(page.width()) * page.height() / 1e6);
  std::printf("  whole run: %.3f s   (target %.1f s)\n", run_ms / 1000.0, kTotalS);
  std::printf("  peak memory: %ld MB (%ld MB before the run)\n", peak_rss_mb(), rss_start);

  // The page must have stitched as laid out: every shot appended until the 48-MP budget.
  const std::int64_t expected_height = H + std::int64_t{appended} * STEP;
  if (appended < 30 || capped == 0 || page.height() != expected_height ||
      std::int64_t{page.width()} * page.height() > st::STITCH_MAX_PIXELS) {
    std::printf("FAIL: the page did not stitch as laid out\n");
    return 2;
  }
  const bool ok = add_median <= kMedianMs && add_worst <= kWorstMs && run_ms / 1000.0 <= kTotalS;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
