#pragma once
// Overlapping screenshots of one scrolled window into one tall image. Scrolled static content
// is the same pixels shifted by whole rows, so the work is one-dimensional: find how many rows
// the content moved between two shots and append the rows that are new. Pure arithmetic on
// pixel buffers: no window-system calls, no widgets, the same on every platform, safe on any
// thread (one Stitcher per capture, used by one thread).
//
// Every measure counts changed pixels per row on a column subsample. None uses a whole-frame
// mean: blank space dilutes a mean until a short line scrolling across a wide page reads as
// no movement at all.
#include <QImage>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vv::veltrin::stitch {

inline constexpr int MAX_PAGES = 40;                          // screens per whole-page capture
inline constexpr std::int64_t STITCH_MAX_PIXELS = 48'000'000;  // width x height of one stitched page
inline constexpr int SAMPLE_STEP = 8;                         // one sampled column per 8 pixels
inline constexpr int SAMPLE_MIN_COLS = 64;
// A scrollbar thumb moves with every scroll: the rightmost columns are never sampled.
inline constexpr int SCROLLBAR_MARGIN = 24;
// Capture noise stays within this per channel; a changed pixel goes beyond it.
inline constexpr int PIX_TOL = 40;
inline constexpr double ROW_CHANGE_FRAC = 0.01;
inline constexpr int MIN_CHANGED_ROWS = 3;
inline constexpr double MISMATCH_FRAC = 0.05;
inline constexpr int MISMATCH_MIN = 4;
// A blank band matches at every offset; only rows that differ from their neighbour prove one.
inline constexpr int MIN_DISTINCT_ROWS = 8;
inline constexpr int MIN_OVERLAP_ROWS = 48;
// A sticky header, and separately a footer, covers at most this share of the height, so a
// blank page never becomes all header.
inline constexpr double BAND_MAX_FRAC = 0.4;
// The changed-row count of frames that cannot be compared: never "the same picture".
inline constexpr std::int64_t NOT_COMPARABLE = std::int64_t{1} << 30;

// Rows x columns x 3 channels of 8-bit RGB in row order, owning its bytes, no row padding.
// An empty frame (no rows or no columns) stands for a missing one.
struct Frame {
  int height = 0;
  int width = 0;
  std::vector<std::uint8_t> data;

  Frame() = default;
  Frame(int h, int w);  // zero-filled
  bool empty() const { return height <= 0 || width <= 0; }
  std::size_t row_bytes() const { return static_cast<std::size_t>(width) * 3; }
  const std::uint8_t* row(int y) const { return data.data() + static_cast<std::size_t>(y) * row_bytes(); }
  std::uint8_t* row(int y) { return data.data() + static_cast<std::size_t>(y) * row_bytes(); }
  bool operator==(const Frame&) const = default;
};

// Sampled columns are compared in blocks of this many; rows are padded to whole blocks.
inline constexpr int SUBSAMPLE_BLOCK = 16;

// The chosen columns of a frame, every row, the channels widened to signed 16 bits so that
// differences never wrap. Each row holds its red values, then its green, then its blue, each
// run `stride()` long: `cols` values and zeros up to a whole block, which keeps the per-row
// comparisons in straight runs of memory the compiler can vectorise.
struct Subsample {
  int rows = 0;
  int cols = 0;
  std::vector<std::int16_t> data;

  // No rows or columns, or a buffer too short for them (counts as missing).
  bool empty() const {
    return rows <= 0 || cols <= 0 || data.size() < static_cast<std::size_t>(rows) * 3 * stride();
  }
  int stride() const { return (cols + SUBSAMPLE_BLOCK - 1) / SUBSAMPLE_BLOCK * SUBSAMPLE_BLOCK; }
  const std::int16_t* row(int r) const { return data.data() + static_cast<std::size_t>(r) * 3 * stride(); }
  // The value of sampled column `i` of row `r` in channel `ch` (0 red, 1 green, 2 blue).
  std::int16_t at(int r, int i, int ch) const { return row(r)[ch * stride() + i]; }
  // Rows [first, first + count) as a new subsample (clipped to what exists).
  Subsample slice(int first, int count) const;
  bool same_shape(const Subsample& o) const { return rows == o.rows && cols == o.cols; }
};

// The image as a frame; none for a null or empty image. Any format is converted to 8-bit RGB
// first, and row padding is dropped.
std::optional<Frame> to_array(const QImage& image);
// An image that owns a copy of the frame: 24-bit RGB, 3 x width bytes per row, device-pixel
// ratio 1.0. A null image for an empty frame.
QImage from_array(const Frame& frame);

// Ascending column indices: evenly spaced over the width less the margin (the whole width
// when it is at most twice the margin), one per SAMPLE_STEP pixels but at least
// SAMPLE_MIN_COLS (fewer only when fewer columns exist); positions round half to even.
std::vector<int> sample_columns(int width, int margin = SCROLLBAR_MARGIN);

// The row threshold for k sampled columns: a row changed when more pixels than this did.
int row_threshold(int cols);

// Changed rows between two full frames, sampled at the first one's columns; NOT_COMPARABLE
// when either is empty or their sizes differ.
std::int64_t changed_rows(const Frame& a, const Frame& b, int tol = PIX_TOL);
// The two frames show the same picture: fewer than `min_rows` changed rows. Noise within the
// tolerance and a caret one sampled column wide stay under it.
bool same_frame(const Frame& a, const Frame& b, int tol = PIX_TOL, int min_rows = MIN_CHANGED_ROWS);
// Mean absolute difference over every pixel and channel; +infinity when either is empty or
// the sizes differ. A diagnostic: no decision uses it.
double frame_delta(const Frame& a, const Frame& b);

// (top, bottom): rows unchanged from the top down and from the bottom up between two
// subsamples of equal shape, each at most floor(rows x max_frac); (0, 0) otherwise.
std::pair<int, int> fixed_bands(const Subsample& a, const Subsample& b, int tol = PIX_TOL,
                                double max_frac = BAND_MAX_FRAC);
// How many rows differ from the row directly above them; 0 for fewer than 2 rows.
int distinct_rows(const Subsample& band, int tol = PIX_TOL);
// How far the content moved from band a to band b (equal shapes): a positive d means b shows
// the content d rows further down; 0 means nothing moved; none when no offset with enough
// overlap and enough distinct rows agrees. The smallest accepted offset wins.
std::optional<int> find_offset(const Subsample& a, const Subsample& b, int tol = PIX_TOL,
                               int min_distinct = MIN_DISTINCT_ROWS, int min_overlap = MIN_OVERLAP_ROWS);

// Internal, shared with the whole-page driver's residual check: the subsample of a frame at
// the given columns (columns outside the frame are skipped), and the changed-row count of two
// subsamples (NOT_COMPARABLE when either is empty or the shapes differ).
Subsample _sub(const Frame& frame, const std::vector<int>& columns);
std::int64_t _changed_rows(const Subsample& a, const Subsample& b, int tol = PIX_TOL);

// Verdicts of Stitcher::add.
inline constexpr std::string_view APPENDED = "appended";
inline constexpr std::string_view SAME = "same";
inline constexpr std::string_view NOMATCH = "nomatch";
inline constexpr std::string_view CAP = "cap";

struct AddResult {
  std::string_view verdict;
  int rows = 0;
  bool operator==(const AddResult&) const = default;
};

// One tall image out of the shots of one scrolled window. Shot 0 is kept whole; the first
// shot that moved fixes the sticky header and footer; every later shot appends the rows that
// are new below the previous one. Refusals never change the image.
class Stitcher {
 public:
  explicit Stitcher(Frame first, std::int64_t max_pixels = STITCH_MAX_PIXELS);

  // ("appended", d), ("same", 0), ("nomatch", 0) or ("cap", 0).
  AddResult add(const Frame& shot);

  int width() const { return _first.width; }
  // Rows of scrolling content per shot.
  int viewport_rows() const { return _first.height - _top - _bottom; }
  // The stitched height so far.
  std::int64_t height() const { return _first.height + _strip_rows; }
  std::pair<int, int> bands() const { return {_top, _bottom}; }
  bool calibrated() const { return _calibrated; }
  const Frame& first() const { return _first; }
  const std::vector<int>& columns() const { return _columns; }

  // Shot 0's header and content, every strip in order, shot 0's footer.
  Frame image_array() const;
  // The same rows written straight into the image's own buffer: the strips and the image are
  // the only copies alive, never a concatenation besides them.
  QImage image() const;

  int pages = 1;
  std::int64_t scrolled_px = 0;

 private:
  template <class Sink>
  void _emit(Sink&& sink) const;

  Frame _first;
  std::int64_t _max_pixels;
  std::vector<int> _columns;
  Subsample _first_sub;
  int _top = 0;
  int _bottom = 0;
  bool _calibrated = false;
  std::vector<Frame> _strips;
  std::int64_t _strip_rows = 0;
  Subsample _prev;
};

}  // namespace vv::veltrin::stitch
