/*
 * Turns overlapping screenshots into one tall picture by comparing rows of pixels on a thinned set
 * of columns. Frames are first reduced to subsamples, and the band, distinct-row and offset
 * measurements all rest on one row comparison over them; full-resolution pixels are needed only
 * when rows are copied out. The stitcher drives this in a fixed order: the first shot that differs
 * from shot 0 settles the fixed header and footer, then each shot's middle band is matched against
 * that of the last appended shot. Accepted rows are stored as strips and joined to shot 0 only
 * when an image is requested.
 */
#include "veltrinvoice/veltrin/stitch.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "veltrinvoice/util/rounding.h"

namespace vv::veltrin::stitch {

namespace {

// Sampled pixels of two rows whose largest channel difference exceeds `tol`. The hot loop of
// every comparison: rows are padded to whole blocks of SUBSAMPLE_BLOCK columns (zeros on both
// sides, which never count), and a block of fixed length is what the compiler turns into
// vector instructions at the project's optimisation level.
int changed_in_row(const std::int16_t* a, const std::int16_t* b, int stride, int tol) {
  // Each row is three runs of `stride` values, so green starts one stride in and blue two. The
  // comparison is strict: with a tolerance of 40, a channel difference of 40 does not count and 41
  // does, and a pixel counts once however many channels differ.
  int n = 0;
  const std::int16_t* ag = a + stride;
  const std::int16_t* bg = b + stride;
  const std::int16_t* ab = a + 2 * stride;
  const std::int16_t* bb = b + 2 * stride;
  for (int k = 0; k < stride; k += SUBSAMPLE_BLOCK) {
    std::int16_t hit[SUBSAMPLE_BLOCK];
    for (int i = 0; i < SUBSAMPLE_BLOCK; ++i) {
      const std::int16_t dr = static_cast<std::int16_t>(std::abs(a[k + i] - b[k + i]));
      const std::int16_t dg = static_cast<std::int16_t>(std::abs(ag[k + i] - bg[k + i]));
      const std::int16_t db = static_cast<std::int16_t>(std::abs(ab[k + i] - bb[k + i]));
      hit[i] = static_cast<std::int16_t>(std::max(dr, std::max(dg, db)) > tol ? 1 : 0);
    }
    for (int i = 0; i < SUBSAMPLE_BLOCK; ++i) n += hit[i];
  }
  return n;
}

bool row_changed(const std::int16_t* a, const std::int16_t* b, int stride, int tol, int threshold) {
  return changed_in_row(a, b, stride, tol) > threshold;
}

// Changed rows of two comparable subsamples, counting stops once `stop_at` is reached.
std::int64_t count_changed(const Subsample& a, const Subsample& b, int tol, std::int64_t stop_at) {
  // The result never exceeds `stop_at`, so with a small limit it only answers whether that many
  // rows changed. Callers must have checked `comparable` first, because b's rows are read using
  // a's row count and stride.
  const int thr = row_threshold(a.cols);
  std::int64_t n = 0;
  for (int r = 0; r < a.rows && n < stop_at; ++r)
    if (row_changed(a.row(r), b.row(r), a.stride(), tol, thr)) ++n;
  return n;
}

bool comparable(const Subsample& a, const Subsample& b) { return !a.empty() && !b.empty() && a.same_shape(b); }

// Equal dimensions are not enough: `data` is a public member, so its length is checked too before
// anything indexes by height and width.
bool same_size(const Frame& a, const Frame& b) {
  return !a.empty() && !b.empty() && a.width == b.width && a.height == b.height &&
         a.data.size() >= static_cast<std::size_t>(a.height) * a.row_bytes() &&
         b.data.size() >= static_cast<std::size_t>(b.height) * b.row_bytes();
}

void free_buffer(void* p) { std::free(p); }

// An image over a buffer of its own with rows of exactly 3 x width bytes; `fill` writes the
// rows. Null when the size is not representable or the memory is not there.
template <class Fill>
QImage owning_rgb(int width, std::int64_t height, Fill&& fill) {
  if (width <= 0 || height <= 0 || height > INT_MAX) return {};
  const std::size_t bpl = static_cast<std::size_t>(width) * 3;
  // Dividing instead of multiplying keeps the check itself from overflowing; past it, the byte
  // count given to malloc is exact.
  if (static_cast<std::uint64_t>(height) > std::numeric_limits<std::size_t>::max() / bpl) return {};
  auto* buf = static_cast<uchar*>(std::malloc(bpl * static_cast<std::size_t>(height)));
  if (!buf) return {};
  fill(buf);
  // The row length is passed explicitly because QImage otherwise assumes rows padded to 4 bytes: a
  // width of 5 needs 15 bytes here, not 16. The image takes over the buffer and calls
  // `free_buffer` when its last copy goes.
  QImage out(buf, width, static_cast<int>(height), static_cast<qsizetype>(bpl), QImage::Format_RGB888, free_buffer,
             buf);
  // A null image has not taken the buffer over, so it is released here.
  if (out.isNull()) {
    std::free(buf);
    return {};
  }
  out.setDevicePixelRatio(1.0);
  return out;
}

}  // namespace

Frame::Frame(int h, int w) : height(std::max(h, 0)), width(std::max(w, 0)) {
  data.assign(static_cast<std::size_t>(height) * row_bytes(), 0);
}

Subsample Subsample::slice(int first, int count) const {
  Subsample out;
  // Both bounds are clamped before any pointer arithmetic: with 10 rows, first 8 and count 5
  // yields the last 2 rows. A request wholly outside yields an empty subsample that keeps the
  // column count.
  first = std::clamp(first, 0, std::max(rows, 0));
  count = std::clamp(count, 0, std::max(rows, 0) - first);
  out.rows = count;
  out.cols = cols;
  if (count > 0 && cols > 0) {
    const std::size_t per_row = static_cast<std::size_t>(3) * stride();
    out.data.assign(data.begin() + static_cast<std::ptrdiff_t>(first * per_row),
                    data.begin() + static_cast<std::ptrdiff_t>((first + count) * per_row));
  }
  return out;
}

std::optional<Frame> to_array(const QImage& image) {
  if (image.isNull() || image.width() <= 0 || image.height() <= 0) return std::nullopt;
  const int w = image.width(), h = image.height();
  Frame f(h, w);
  const std::size_t rb = f.row_bytes();
  if (image.format() == QImage::Format_RGB32) {
    // The usual grab: read straight from the 32-bit pixels instead of converting a copy.
    if (image.sizeInBytes() < static_cast<qsizetype>(h) * image.bytesPerLine()) return std::nullopt;
    for (int y = 0; y < h; ++y) {
      // Channels are taken from the QRgb value, not from its bytes in memory, so the result does
      // not depend on byte order.
      const auto* src = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      std::uint8_t* dst = f.row(y);
      for (int x = 0; x < w; ++x) {
        const QRgb p = src[x];
        dst[3 * x] = static_cast<std::uint8_t>(qRed(p));
        dst[3 * x + 1] = static_cast<std::uint8_t>(qGreen(p));
        dst[3 * x + 2] = static_cast<std::uint8_t>(qBlue(p));
      }
    }
    return f;
  }
  const QImage rgb = image.format() == QImage::Format_RGB888 ? image : image.convertToFormat(QImage::Format_RGB888);
  if (rgb.isNull() || rgb.width() != w || rgb.height() != h) return std::nullopt;
  if (rgb.bytesPerLine() < static_cast<qsizetype>(rb) ||
      rgb.sizeInBytes() < static_cast<qsizetype>(h) * rgb.bytesPerLine())
    return std::nullopt;
  // Copied row by row because scan lines may carry padding that a Frame does not have.
  for (int y = 0; y < h; ++y) std::memcpy(f.row(y), rgb.constScanLine(y), rb);
  return f;
}

QImage from_array(const Frame& frame) {
  if (frame.empty() || frame.data.size() < static_cast<std::size_t>(frame.height) * frame.row_bytes()) return {};
  return owning_rgb(frame.width, frame.height, [&](uchar* buf) {
    std::memcpy(buf, frame.data.data(), static_cast<std::size_t>(frame.height) * frame.row_bytes());
  });
}

std::vector<int> sample_columns(int width, int margin) {
  std::vector<int> cols;
  if (width <= 0) return cols;
  margin = std::max(margin, 0);
  // For a width of 1000 and a margin of 24, usable is 976 and n is 976 / 8 = 122. At width 100,
  // usable is 76 and the minimum lifts n from 9 to 64. At width 40 the margin is dropped and all
  // 40 columns are taken.
  const int usable = width > 2 * static_cast<std::int64_t>(margin) ? width - margin : width;
  const int n = std::max(1, std::min(std::max(SAMPLE_MIN_COLS, usable / SAMPLE_STEP), usable));
  cols.reserve(static_cast<std::size_t>(n));
  // Handled apart because the step below divides by n - 1.
  if (n == 1) {
    cols.push_back(0);
    return cols;
  }
  const double step = static_cast<double>(usable - 1) / static_cast<double>(n - 1);
  for (int i = 0; i < n; ++i) {
    // The last position is set directly, so floating-point error cannot push it off the final
    // usable column.
    const int c = i == n - 1 ? usable - 1 : static_cast<int>(util::round_half_even(static_cast<double>(i) * step));
    if (cols.empty() || c > cols.back()) cols.push_back(c);
  }
  return cols;
}

// 122 columns give floor(1.22) = 1, raised to 2, so three pixels must differ; 450 columns give 4,
// so five must.
int row_threshold(int cols) { return std::max(2, static_cast<int>(std::floor(cols * ROW_CHANGE_FRAC))); }

Subsample _sub(const Frame& frame, const std::vector<int>& columns) {
  Subsample s;
  if (frame.empty() || frame.data.size() < static_cast<std::size_t>(frame.height) * frame.row_bytes()) return s;
  std::vector<int> cols;
  cols.reserve(columns.size());
  // Dropping columns outside the frame keeps the reads below within each row. If none remain, the
  // subsample stays empty and later comparisons treat it as missing.
  for (int c : columns)
    if (c >= 0 && c < frame.width) cols.push_back(c);
  if (cols.empty()) return s;
  s.rows = frame.height;
  s.cols = static_cast<int>(cols.size());
  const int stride = s.stride();
  // The zero fill also supplies the padding that the row comparison relies on: 122 columns have a
  // stride of 128, leaving 6 zeros after each channel run.
  s.data.assign(static_cast<std::size_t>(s.rows) * 3 * stride, 0);
  for (int y = 0; y < s.rows; ++y) {
    const std::uint8_t* src = frame.row(y);
    std::int16_t* dst = s.data.data() + static_cast<std::size_t>(y) * 3 * stride;
    for (int i = 0; i < s.cols; ++i) {
      const std::uint8_t* p = src + static_cast<std::size_t>(cols[static_cast<std::size_t>(i)]) * 3;
      dst[i] = p[0];
      dst[stride + i] = p[1];
      dst[2 * stride + i] = p[2];
    }
  }
  return s;
}

std::int64_t _changed_rows(const Subsample& a, const Subsample& b, int tol) {
  if (!comparable(a, b)) return NOT_COMPARABLE;
  return count_changed(a, b, tol, std::numeric_limits<std::int64_t>::max());
}

std::int64_t changed_rows(const Frame& a, const Frame& b, int tol) {
  if (!same_size(a, b)) return NOT_COMPARABLE;
  const std::vector<int> cols = sample_columns(a.width);
  return _changed_rows(_sub(a, cols), _sub(b, cols), tol);
}

// NOT_COMPARABLE is far above the default `min_rows`, so frames that are empty or differ in size
// come out as different.
bool same_frame(const Frame& a, const Frame& b, int tol, int min_rows) { return changed_rows(a, b, tol) < min_rows; }

double frame_delta(const Frame& a, const Frame& b) {
  if (!same_size(a, b)) return std::numeric_limits<double>::infinity();
  const std::size_t n = static_cast<std::size_t>(a.height) * a.row_bytes();
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<std::uint64_t>(std::abs(int(a.data[i]) - int(b.data[i])));
  return static_cast<double>(sum) / static_cast<double>(n);
}

std::pair<int, int> fixed_bands(const Subsample& a, const Subsample& b, int tol, double max_frac) {
  if (!comparable(a, b)) return {0, 0};
  const int h = a.rows;
  const double frac = std::isfinite(max_frac) ? std::clamp(max_frac, 0.0, 1.0) : 0.0;
  // The two scans are capped separately. With 1000 rows and the default share, each stops at 400,
  // so at least 200 rows are left between them even when the pictures are identical.
  const int cap = static_cast<int>(std::floor(h * frac));
  const int thr = row_threshold(a.cols);
  int top = 0;
  while (top < cap && !row_changed(a.row(top), b.row(top), a.stride(), tol, thr)) ++top;
  int bottom = 0;
  while (bottom < cap && !row_changed(a.row(h - 1 - bottom), b.row(h - 1 - bottom), a.stride(), tol, thr)) ++bottom;
  return {top, bottom};
}

int distinct_rows(const Subsample& band, int tol) {
  if (band.empty() || band.rows < 2) return 0;
  const int thr = row_threshold(band.cols);
  int n = 0;
  // Starts at 1 because row 0 has no row above it and never counts.
  for (int r = 1; r < band.rows; ++r)
    if (row_changed(band.row(r), band.row(r - 1), band.stride(), tol, thr)) ++n;
  return n;
}

std::optional<int> find_offset(const Subsample& a, const Subsample& b, int tol, int min_distinct, int min_overlap) {
  if (!comparable(a, b) || a.rows < 2) return std::nullopt;
  const int n = a.rows, stride = a.stride();
  const int thr = row_threshold(a.cols);
  // This test comes before the search, which starts at an offset of 1 and so could never report
  // that nothing moved.
  if (count_changed(a, b, tol, MIN_CHANGED_ROWS) < MIN_CHANGED_ROWS) return 0;

  // distinct[k]: rows among b's first k that differ from the row above, for every overlap at
  // once.
  std::vector<int> distinct(static_cast<std::size_t>(n) + 1, 0);
  // A running total: if only rows 1 and 3 differ from the row above, distinct[2] is 1 and
  // distinct[4] is 2. An offset d overlaps b's first n - d rows, so one lookup replaces a rescan
  // per offset.
  for (int r = 1; r < n; ++r)
    distinct[static_cast<std::size_t>(r) + 1] =
        distinct[static_cast<std::size_t>(r)] + (row_changed(b.row(r), b.row(r - 1), stride, tol, thr) ? 1 : 0);

  const std::int16_t* b0 = b.row(0);
  for (int d = 1; d < n; ++d) {
    // Candidates: rows of a that look like b's first row, in ascending order.
    if (changed_in_row(a.row(d), b0, stride, tol) > thr) continue;
    // The overlap shrinks as d grows, so once it is below the minimum no later offset can qualify
    // and the search ends.
    const int overlap = n - d;
    if (overlap < min_overlap) return std::nullopt;
    if (distinct[static_cast<std::size_t>(overlap)] < min_distinct) continue;
    // An overlap of 510 rows tolerates 25 mismatches; one of 48 would tolerate only 2, so the
    // minimum of 4 applies.
    const int allowance = std::max(MISMATCH_MIN, static_cast<int>(std::floor(overlap * MISMATCH_FRAC)));
    // A wrong offset shows itself within a few lines of content: stop counting once over.
    int mismatches = 0;
    for (int r = 0; r < overlap && mismatches <= allowance; ++r)
      if (row_changed(a.row(d + r), b.row(r), stride, tol, thr)) ++mismatches;
    if (mismatches <= allowance) return d;
  }
  return std::nullopt;
}

// ---- Stitcher ---------------------------------------------------------------------------------

Stitcher::Stitcher(Frame first, std::int64_t max_pixels)
    : _first(std::move(first)), _max_pixels(max_pixels), _columns(sample_columns(_first.width)),
      _first_sub(_sub(_first, _columns)) {
  // A frame whose buffer is shorter than its size is no frame: nothing is ever read past it.
  if (_first.empty() || _first.data.size() < static_cast<std::size_t>(_first.height) * _first.row_bytes()) {
    // With `_first` empty, `add` answers NOMATCH to every shot and both image methods return an
    // empty result.
    _first = Frame();
    _columns.clear();
    _first_sub = Subsample();
  }
}

AddResult Stitcher::add(const Frame& shot) {
  if (shot.height != _first.height || shot.width != _first.width || _first.empty() || shot.empty() ||
      shot.data.size() < static_cast<std::size_t>(shot.height) * shot.row_bytes())
    return {NOMATCH, 0};
  const int h = _first.height;
  const Subsample sub = _sub(shot, _columns);
  if (!_calibrated) {
    // Before calibration, shots are compared with shot 0 in full. Returning here leaves the
    // stitcher uncalibrated, so the next shot gets the same chance to fix the bands.
    if (_changed_rows(_first_sub, sub) < MIN_CHANGED_ROWS) return {SAME, 0};
    const auto [top, bottom] = fixed_bands(_first_sub, sub);
    // A 100-row shot with bands of 40 and 40 leaves 20 rows, too few to prove an offset, so
    // nothing is fixed yet.
    if (h - top - bottom < MIN_OVERLAP_ROWS) return {SAME, 0};
    _top = top;
    _bottom = bottom;
    // Shot 0's middle band becomes the first reference. The bands never change after this, so
    // every later slice has the same shape and stays comparable with `_prev`.
    _prev = _first_sub.slice(_top, h - _top - _bottom);
    _calibrated = true;
  }
  Subsample cur = sub.slice(_top, h - _top - _bottom);
  const std::optional<int> offset = find_offset(_prev, cur);
  // On this and the other refusals below, `_prev` remains the last appended shot, so the next
  // offset is still measured from the bottom of the stitched content.
  if (!offset) return {NOMATCH, 0};
  const int d = *offset;
  if (d == 0) return {SAME, 0};
  // 64-bit: a tall page times a wide frame passes 2^31 long before the budget matters.
  if ((height() + d) * static_cast<std::int64_t>(_first.width) > _max_pixels) return {CAP, 0};

  // Every refusal has returned by now; the strip, the row count and the reference band must
  // advance together, or the next strip would repeat or skip rows.
  Frame strip;
  strip.height = d;
  strip.width = _first.width;
  // The new rows are the last d above the footer: with h 1000, a footer of 50 and d 300, rows 650
  // to 949. The start cannot be negative because d is smaller than the middle band.
  const std::uint8_t* from = shot.row(h - _bottom - d);
  strip.data.assign(from, from + static_cast<std::size_t>(d) * shot.row_bytes());  // one pass, no zero fill
  _strips.push_back(std::move(strip));
  _strip_rows += d;
  // The whole band is kept, not just the strip, since the next shot may overlap rows that were
  // already on screen.
  _prev = std::move(cur);
  pages += 1;
  scrolled_px += d;
  return {APPENDED, d};
}

template <class Sink>
void Stitcher::_emit(Sink&& sink) const {
  // The counts passed to the sink add up to height(), which is what both callers size their
  // buffers by. Before calibration `_bottom` is 0, so the first call delivers all of shot 0 and
  // the last delivers no rows.
  const int h = _first.height;
  sink(_first.row(0), h - _bottom);
  for (const Frame& s : _strips) sink(s.row(0), s.height);
  sink(_first.row(h - _bottom), _bottom);
}

Frame Stitcher::image_array() const {
  if (_first.empty()) return {};
  Frame out;
  out.width = _first.width;
  out.height = static_cast<int>(std::min<std::int64_t>(height(), INT_MAX));
  out.data.resize(static_cast<std::size_t>(height()) * _first.row_bytes());
  // The write position moves on with each run, so the order in which `_emit` calls the sink is the
  // order of rows in the result.
  std::uint8_t* at = out.data.data();
  _emit([&](const std::uint8_t* rows, int count) {
    const std::size_t n = static_cast<std::size_t>(count) * _first.row_bytes();
    if (n) std::memcpy(at, rows, n);
    at += n;
  });
  return out;
}

QImage Stitcher::image() const {
  if (_first.empty()) return {};
  // The height goes in as 64 bits, so a page too tall for QImage gives a null image instead of a
  // truncated height.
  return owning_rgb(_first.width, height(), [&](uchar* buf) {
    uchar* at = buf;
    _emit([&](const std::uint8_t* rows, int count) {
      const std::size_t n = static_cast<std::size_t>(count) * _first.row_bytes();
      if (n) std::memcpy(at, rows, n);
      at += n;
    });
  });
}

}  // namespace vv::veltrin::stitch
