/*
 * Picks a spot for a window next to an anchor rectangle by trying four sides in turn. Each
 * candidate is first pushed inside the available area and then measured for overlap with the
 * anchor, because the push can move it back over the anchor. The first one free of overlap wins.
 * The sums run in 64 bits and are narrowed to int only for the resulting point.
 */
#include "veltrinvoice/ui/placement.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

namespace vv::placement {

namespace {

// Right and bottom as inclusive coordinates, as the toolkit's rectangles have them; computed
// in 64 bits so huge junk sizes cannot overflow.
std::int64_t clamp_axis(std::int64_t v, std::int64_t lo, std::int64_t hi_inclusive, std::int64_t extent) {
  // The outer max lets the near edge win when the window is too large: range 0 to 99 with extent
  // 120 gives min(v, -20), then 0.
  return std::max(lo, std::min(v, hi_inclusive - extent + 1));
}

std::int64_t overlap_area(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, const QRect& a) {
  const std::int64_t left = std::max<std::int64_t>(x, a.left());
  const std::int64_t top = std::max<std::int64_t>(y, a.top());
  const std::int64_t right = std::min<std::int64_t>(x + w - 1, a.right());
  const std::int64_t bottom = std::min<std::int64_t>(y + h - 1, a.bottom());
  // A zero width or height puts right before left, or bottom before top, and so counts as no
  // overlap.
  if (right < left || bottom < top) return 0;
  return (right - left + 1) * (bottom - top + 1);
}

int to_int(std::int64_t v) {
  constexpr std::int64_t lo = std::numeric_limits<int>::min();
  constexpr std::int64_t hi = std::numeric_limits<int>::max();
  return static_cast<int>(std::clamp(v, lo, hi));
}

}  // namespace

QPoint _placement_clear_of(const QRect& anchor, const QSize& size, const QRect& available, int gap) {
  // Negative sizes, as in a default QSize, count as zero.
  const std::int64_t w = std::max(0, size.width());
  const std::int64_t h = std::max(0, size.height());
  const std::array<std::pair<std::int64_t, std::int64_t>, 4> candidates{{
      {std::int64_t{anchor.right()} + gap, anchor.top()},                // right
      {std::int64_t{anchor.left()} - gap - w, anchor.top()},             // left
      {anchor.left(), std::int64_t{anchor.bottom()} + gap},              // below
      {anchor.left(), std::int64_t{anchor.top()} - gap - h},             // above
  }};
  // Starts at the maximum so that the first covering candidate is accepted as best.
  std::int64_t best_overlap = std::numeric_limits<std::int64_t>::max();
  QPoint best;
  for (const auto& [cx, cy] : candidates) {
    const std::int64_t x = clamp_axis(cx, available.left(), available.right(), w);
    const std::int64_t y = clamp_axis(cy, available.top(), available.bottom(), h);
    const std::int64_t overlap = overlap_area(x, y, w, h, anchor);
    const QPoint here(to_int(x), to_int(y));
    if (overlap == 0) return here;
    if (overlap < best_overlap) {
      best_overlap = overlap;
      best = here;
    }
  }
  return best;
}

}  // namespace vv::placement
