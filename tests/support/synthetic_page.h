#pragma once
// Pages for the stitcher and the whole-page driver: every row a different pattern, in colours
// far apart, so any offset other than the true one shows as mismatching rows; and the pieces
// to lay a sticky header, a view into the page and a footer on top of one another.
#include <cstdint>
#include <initializer_list>

#include "veltrinvoice/veltrin/stitch.h"

namespace vv::test {

// `rows` rows of 4-pixel blocks in eight strongly different colours, a different pattern per
// row (the same seed gives the same page).
veltrin::stitch::Frame busy_rows(int width, int rows, std::uint32_t seed);
// One colour all over.
veltrin::stitch::Frame flat_rows(int width, int rows, std::uint8_t r, std::uint8_t g, std::uint8_t b);
// Rows [first, first + count) of a frame (as many as exist).
veltrin::stitch::Frame rows_of(const veltrin::stitch::Frame& frame, int first, int count);
// The frames one under the other (all of the first one's width).
veltrin::stitch::Frame stacked(std::initializer_list<const veltrin::stitch::Frame*> parts);

}  // namespace vv::test
