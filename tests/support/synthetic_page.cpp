/*
 * Builds frames from hashed patterns or one colour, and cuts and stacks them by copying whole
 * rows. Nothing is random: the same arguments give the same pixels, so a failing test can be
 * repeated.
 */
#include "support/synthetic_page.h"

#include <algorithm>
#include <cstring>

namespace vv::test {

using veltrin::stitch::Frame;

namespace {

// Each step can be undone, so different inputs always give different outputs.
std::uint32_t mix(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

constexpr std::uint8_t PALETTE[8][3] = {{0, 0, 0},     {255, 255, 255}, {220, 20, 20},  {20, 200, 40},
                                        {30, 60, 230}, {240, 220, 30},  {20, 210, 220}, {210, 30, 200}};

}  // namespace

Frame busy_rows(int width, int rows, std::uint32_t seed) {
  Frame f(rows, width);
  for (int y = 0; y < rows; ++y) {
    std::uint8_t* row = f.row(y);
    // For one seed, each y therefore gets its own key; the unsigned arithmetic wraps without harm.
    const std::uint32_t row_key = mix(seed * 0x9E3779B9U + static_cast<std::uint32_t>(y));
    for (int x = 0; x < width; ++x) {
      // x / 4 is the same for four neighbouring pixels, so 0 to 3 share a colour and 4 starts the
      // next block. The low three bits pick one of the eight colours.
      const std::uint8_t* c = PALETTE[mix(row_key + static_cast<std::uint32_t>(x / 4)) & 7U];
      std::memcpy(row + 3 * x, c, 3);
    }
  }
  return f;
}

Frame flat_rows(int width, int rows, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Frame f(rows, width);
  for (std::size_t i = 0; i + 2 < f.data.size(); i += 3) {
    f.data[i] = r;
    f.data[i + 1] = g;
    f.data[i + 2] = b;
  }
  return f;
}

Frame rows_of(const Frame& frame, int first, int count) {
  first = std::clamp(first, 0, frame.height);
  // Uses the already clamped `first`: with height 10, first 8 and count 5 give 2 rows, and first
  // 12 gives none.
  count = std::clamp(count, 0, frame.height - first);
  Frame out(count, frame.width);
  if (count > 0) std::memcpy(out.data.data(), frame.row(first), static_cast<std::size_t>(count) * frame.row_bytes());
  return out;
}

Frame stacked(std::initializer_list<const Frame*> parts) {
  int width = 0, height = 0;
  for (const Frame* p : parts) {
    if (width == 0) width = p->width;
    height += p->height;
  }
  Frame out(height, width);
  std::size_t at = 0;
  for (const Frame* p : parts) {
    // The parts must share one width, because the output is sized by the first while n follows
    // each part's own.
    const std::size_t n = static_cast<std::size_t>(p->height) * p->row_bytes();
    if (n) std::memcpy(out.data.data() + at, p->data.data(), n);
    at += n;
  }
  return out;
}

}  // namespace vv::test
