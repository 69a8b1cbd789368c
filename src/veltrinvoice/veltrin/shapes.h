#pragma once
// The vector model of capture annotations and the one painter that draws them. The overlay's
// live preview, the final crop and the agent's mark-up all paint through `paint_all`, so what
// the user sees while drawing is exactly what is saved. Headless: it paints on whatever
// painter the caller prepared (antialiasing, translation, clipping). The only thing it keeps
// is each shape's rasterised stroke between repaints (see `detail::PaintCache`).
#include <QImage>
#include <QPainter>
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vv::veltrin {

// Tool ids.
inline constexpr std::string_view SELECT = "select";  // region selection, draws nothing
inline constexpr std::string_view PEN = "pen";
inline constexpr std::string_view RECT = "rect";
inline constexpr std::string_view ARROW = "arrow";
inline constexpr std::string_view LINE = "line";
inline constexpr std::string_view HIGHLIGHT = "highlight";
inline constexpr std::string_view REDACT = "redact";
inline constexpr std::array<std::string_view, 6> DRAW_TOOLS{PEN, RECT, ARROW, LINE, HIGHLIGHT, REDACT};

// Swatches in toolbar order: red, amber, green, blue, black, white.
inline constexpr std::array<std::string_view, 6> COLORS{"#EF4444", "#F59E0B", "#22C55E",
                                                        "#4F8FF0", "#15171C", "#FFFFFF"};
inline constexpr std::string_view DEFAULT_COLOR = COLORS[0];

inline constexpr std::array<int, 3> STROKE_WIDTHS{2, 4, 8};  // thin, medium, thick
inline constexpr int DEFAULT_WIDTH = 4;
inline constexpr int HIGHLIGHT_WIDTH = 16;
inline constexpr int HIGHLIGHT_ALPHA = 90;  // of 255

inline constexpr std::string_view REDACT_BLUR = "blur";
inline constexpr std::string_view REDACT_BLOCK = "block";
inline constexpr std::array<std::string_view, 2> REDACT_STYLES{REDACT_BLUR, REDACT_BLOCK};
inline constexpr std::string_view DEFAULT_REDACT_STYLE = REDACT_BLUR;
inline constexpr std::string_view REDACT_BLOCK_COLOR = "#0B0E12";
// At most this many mosaic blocks along a redaction's longer side...
inline constexpr int REDACT_BLOCKS = 12;
// ...and no block narrower than this many source pixels: a finer mosaic of a small region
// would keep short words readable.
inline constexpr int REDACT_MIN_BLOCK = 8;

// Points beyond this distance from the origin are pulled in to it, and pen widths are kept
// within [1, MAX_PEN_WIDTH]: junk from outside never reaches integer overflow or a painter
// asked to stroke across billions of pixels.
inline constexpr int COORD_LIMIT = 1 << 22;
inline constexpr int MAX_PEN_WIDTH = 1000;

namespace detail {
struct StrokeRaster;
// What the painter keeps of one shape between repaints: its stroke rasterised for the last
// way it was painted. Rasterising a freehand stroke (dozens of round joins, overlapping
// itself) takes a millisecond or more, and the overlay repaints every shape on every frame.
// Not part of the shape's value: any two compare equal. Copies share it, so a caller that
// repaints fresh copies of its list each frame still gets the kept pixels; `add` and `set_end`
// part a shape from its copies. Every use checks it against the shape's current fields, so a
// shape edited directly never paints stale pixels. Safe to share between threads.
class PaintCache {
 public:
  PaintCache() : slot_(std::make_shared<Slot>()) {}
  // No move: a moved-from shape keeps a usable cache.
  PaintCache(const PaintCache&) = default;
  PaintCache& operator=(const PaintCache&) = default;
  ~PaintCache() = default;
  friend bool operator==(const PaintCache&, const PaintCache&) noexcept { return true; }

  std::shared_ptr<const StrokeRaster> get() const noexcept {
    if (!slot_) return nullptr;
    std::lock_guard lock(slot_->mu);
    return slot_->raster;
  }
  void put(std::shared_ptr<const StrokeRaster> raster) const noexcept {
    if (!slot_) return;
    std::lock_guard lock(slot_->mu);
    // The old raster is freed after the lock is let go.
    raster.swap(slot_->raster);
  }
  void detach() { slot_ = std::make_shared<Slot>(); }

 private:
  // A plain lock, not std::atomic<std::shared_ptr>: GCC 12's load lets go of that one's
  // internal lock without publishing its read of the pointer, so a store on another thread
  // races with it.
  struct Slot {
    std::mutex mu;
    std::shared_ptr<const StrokeRaster> raster;
  };
  std::shared_ptr<Slot> slot_;
};
}  // namespace detail

// One annotation. `points` are in the painter's logical coordinates; `style` matters only to
// `redact` (empty or unknown means blur).
struct Shape {
  Shape() = default;
  explicit Shape(std::string tool_, std::string color_ = std::string(DEFAULT_COLOR), int width_ = DEFAULT_WIDTH,
                 std::vector<QPoint> points_ = {}, std::string style_ = {})
      : tool(std::move(tool_)), color(std::move(color_)), width(width_), points(std::move(points_)),
        style(std::move(style_)) {}

  std::string tool;
  std::string color = std::string(DEFAULT_COLOR);
  int width = DEFAULT_WIDTH;
  std::vector<QPoint> points;
  std::string style;
  // The painter's own, see above; callers never need to touch it.
  detail::PaintCache paint_cache;

  // Appends a point (freehand tools grow this way). A point with a NaN or infinite coordinate
  // is ignored; far-out coordinates are clamped to COORD_LIMIT.
  void add(QPoint point);
  void add(QPointF point);
  // Keeps the list as [start, current]: with fewer than two points appends, else replaces
  // the last. Bad points as for `add`.
  void set_end(QPoint point);
  void set_end(QPointF point);
};

// `style` when it is blur or block, otherwise blur.
std::string redact_style(std::string_view style);

// 16 for the highlighter, otherwise the chosen stroke.
int width_for(std::string_view tool, int stroke = DEFAULT_WIDTH);

// Draws one shape. `source` is the unannotated picture under the painter's whole logical area
// (its device-pixel ratio maps logical coordinates to its pixels); only blur redaction reads
// it, and without a usable one a redaction is a solid bar. A colour the toolkit cannot parse
// paints in DEFAULT_COLOR; an unknown tool draws nothing.
void paint_shape(QPainter& painter, const Shape& shape, const QImage& source = QImage());

// Draws the shapes in list order, later ones over earlier ones.
void paint_all(QPainter& painter, const std::vector<Shape>& shapes, const QImage& source = QImage());

namespace detail {
// Barb ends of an arrow from `first` to `tip` drawn `width` wide (at +150° and -150° from the
// shaft, length max(12, 4 × width), rounded half to even).
std::pair<QPoint, QPoint> arrow_barbs(QPoint first, QPoint tip, int width);
// The redaction rectangle of a shape: corner points first and last, normalised.
QRect redact_rect(const Shape& shape);
// The mosaic of `source` under the logical rectangle `rect`: one pixel per block (blocks
// across × down), each a pixel of the source under it, or a null image when nothing of the
// source lies under the rectangle. The painter stretches it over the rectangle.
QImage mosaic(const QImage& source, const QRect& rect);
// Whether the shape holds a raster of its stroke that a repaint can lay instead of stroking.
bool has_raster(const Shape& shape);
}  // namespace detail

}  // namespace vv::veltrin
