#include "veltrinvoice/veltrin/shapes.h"

#include <QColor>
#include <QPaintEngine>
#include <QPen>
#include <QPolygon>
#include <QRectF>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>

#include "veltrinvoice/util/rounding.h"

namespace vv::veltrin {

namespace {

int clamp_coord(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, -COORD_LIMIT, COORD_LIMIT));
}

QPoint clamped(QPoint p) { return {clamp_coord(p.x()), clamp_coord(p.y())}; }

std::optional<QPoint> from_real(QPointF p) {
  if (!std::isfinite(p.x()) || !std::isfinite(p.y())) return std::nullopt;
  return QPoint(clamp_coord(util::round_half_even(p.x())), clamp_coord(util::round_half_even(p.y())));
}

QColor color_of(const std::string& text) {
  QColor c(QString::fromStdString(text));
  if (!c.isValid()) c = QColor(QString::fromUtf8(DEFAULT_COLOR.data(), DEFAULT_COLOR.size()));
  return c;
}

QColor block_color() { return QColor(QString::fromUtf8(REDACT_BLOCK_COLOR.data(), REDACT_BLOCK_COLOR.size())); }

int pen_width(int width) { return std::clamp(width, 1, MAX_PEN_WIDTH); }

QPen stroke_pen(const Shape& shape) {
  QColor c = color_of(shape.color);
  c.setAlpha(shape.tool == HIGHLIGHT ? HIGHLIGHT_ALPHA : 255);
  QPen pen(c);
  pen.setWidth(pen_width(shape.width));
  pen.setStyle(Qt::SolidLine);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  return pen;
}

void paint_redaction(QPainter& painter, const Shape& shape, const QImage& source) {
  const QRect rect = detail::redact_rect(shape);
  if (rect.width() <= 0 || rect.height() <= 0) return;
  if (redact_style(shape.style) == REDACT_BLUR) {
    const QImage m = detail::mosaic(source, rect);
    if (!m.isNull()) {
      // Stretched with hard edges: the blocks grow back to the region's size on the target.
      painter.save();
      painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
      painter.drawImage(QRectF(rect), m);
      painter.restore();
      return;
    }
  }
  // Block style, or nothing to sample: the content must still disappear.
  painter.fillRect(rect, block_color());
}

bool is_stroke_tool(const std::string& tool) {
  return tool == PEN || tool == HIGHLIGHT || tool == RECT || tool == ARROW || tool == LINE;
}

// The stroke itself, with the pen already set: what a cached raster is a copy of.
void draw_stroke(QPainter& painter, const Shape& shape) {
  const QPoint first = clamped(shape.points.front());
  const QPoint last = clamped(shape.points.back());
  if (shape.tool == PEN || shape.tool == HIGHLIGHT) {
    if (shape.points.size() == 1) {
      painter.drawPoint(first);
      return;
    }
    // One polyline, stroked as one outline: a translucent highlight that crosses itself is not
    // darker where it does.
    QPolygon line;
    line.reserve(qsizetype(shape.points.size()));
    for (const QPoint& p : shape.points) line << clamped(p);
    painter.drawPolyline(line);
  } else if (shape.tool == RECT) {
    painter.drawRect(QRect(first, last).normalized());
  } else {
    painter.drawLine(first, last);
    if (shape.tool == ARROW && first != last) {
      const auto [a, b] = detail::arrow_barbs(first, last, shape.width);
      painter.drawLine(last, a);
      painter.drawLine(last, b);
    }
  }
}

// How a painter puts logical coordinates on its device, when a raster of a stroke can stand in
// for the stroke: a raster paint engine, plain source-over blending and no rotation or shear
// (elsewhere strokes are drawn as they are). The whole-pixel part of the translation is left
// out of a raster's key: a painter translated by whole device pixels lays the same pixels,
// shifted.
struct Placement {
  QTransform device;
  qreal whole_x = 0, whole_y = 0;
  qreal frac_x = 0, frac_y = 0;
  QPainter::RenderHints hints;
  qreal opacity = 1;
};

std::optional<Placement> placement_of(const QPainter& painter) {
  const QPaintEngine* engine = painter.paintEngine();
  if (!engine || engine->type() != QPaintEngine::Raster) return std::nullopt;
  if (painter.compositionMode() != QPainter::CompositionMode_SourceOver) return std::nullopt;
  Placement p;
  p.device = painter.deviceTransform();
  if (p.device.type() > QTransform::TxScale || !p.device.isInvertible()) return std::nullopt;
  for (qreal v : {p.device.m11(), p.device.m22(), p.device.dx(), p.device.dy()})
    if (!std::isfinite(v) || std::abs(v) > 1e9) return std::nullopt;
  p.whole_x = std::floor(p.device.dx());
  p.whole_y = std::floor(p.device.dy());
  p.frac_x = p.device.dx() - p.whole_x;
  p.frac_y = p.device.dy() - p.whole_y;
  p.hints = painter.renderHints();
  p.opacity = painter.opacity();
  return p;
}

}  // namespace

namespace detail {
// One shape's stroke as device pixels, with everything it was rasterised from. Never changed
// once shared: a repaint that needs other pixels puts a new one into the shape's cache.
struct StrokeRaster {
  std::string tool, color;
  int width = 0;
  std::vector<QPoint> points;
  qreal scale_x = 0, scale_y = 0, frac_x = 0, frac_y = 0;
  QPainter::RenderHints hints;
  qreal opacity = 1;
  // False for a first paint, which only notes the key: the next paint with the same key
  // rasterises.
  bool rasterised = false;
  // Offsets from the whole-pixel translation.
  std::vector<std::pair<QPoint, QImage>> tiles;
  std::int64_t bytes = 0;
  ~StrokeRaster();
};
}  // namespace detail

namespace {

std::shared_ptr<detail::StrokeRaster> key_of(const Shape& shape, const Placement& at) {
  auto r = std::make_shared<detail::StrokeRaster>();
  r->tool = shape.tool;
  r->color = shape.color;
  r->width = shape.width;
  r->points = shape.points;
  r->scale_x = at.device.m11();
  r->scale_y = at.device.m22();
  r->frac_x = at.frac_x;
  r->frac_y = at.frac_y;
  r->hints = at.hints;
  r->opacity = at.opacity;
  return r;
}

bool matches(const detail::StrokeRaster& r, const Shape& shape, const Placement& at) {
  return shape.tool == r.tool && shape.color == r.color && shape.width == r.width && shape.points == r.points &&
         at.device.m11() == r.scale_x && at.device.m22() == r.scale_y && at.frac_x == r.frac_x &&
         at.frac_y == r.frac_y && at.hints == r.hints && at.opacity == r.opacity;
}

// Rasters are cut into tiles and only tiles with paint are kept: a diagonal line or a rectangle
// outline covers little of its bounding box.
constexpr int RASTER_TILE = 32;
// Larger strokes are painted directly every time rather than rasterised through a bounding box
// of more than 32 MB.
constexpr double MAX_RASTER_PIXELS = double(1 << 23);
// All kept rasters together stay below this; beyond it strokes are painted directly.
constexpr std::int64_t RASTER_BUDGET_BYTES = std::int64_t{256} << 20;
std::atomic<std::int64_t> raster_bytes{0};

// The device rectangle the stroke can touch: its points, the arrow's barbs, half the pen all
// round and a pixel of antialiasing, relative to the whole-pixel translation. Empty when too
// large to rasterise.
QRect device_footprint(const Shape& shape, const Placement& at) {
  std::vector<QPoint> drawn;
  if (shape.tool == PEN || shape.tool == HIGHLIGHT) {
    for (const QPoint& p : shape.points) drawn.push_back(clamped(p));
  } else {
    drawn = {clamped(shape.points.front()), clamped(shape.points.back())};
    if (shape.tool == ARROW && drawn[0] != drawn[1]) {
      const auto [a, b] = detail::arrow_barbs(drawn[0], drawn[1], shape.width);
      drawn.push_back(a);
      drawn.push_back(b);
    }
  }
  double left = drawn[0].x(), right = left, top = drawn[0].y(), bottom = top;
  for (const QPoint& p : drawn) {
    left = std::min(left, double(p.x())), right = std::max(right, double(p.x()));
    top = std::min(top, double(p.y())), bottom = std::max(bottom, double(p.y()));
  }
  const double reach = pen_width(shape.width) / 2.0 + 2.0;
  const QRectF logical(QPointF(left - reach, top - reach), QPointF(right + reach, bottom + reach));
  const QRectF dev = QTransform(at.device.m11(), 0, 0, at.device.m22(), at.frac_x, at.frac_y).mapRect(logical);
  if (!(dev.width() * dev.height() <= MAX_RASTER_PIXELS) || std::abs(dev.left()) > 1e9 ||
      std::abs(dev.top()) > 1e9)
    return {};
  return dev.toAlignedRect().adjusted(-1, -1, 1, 1);
}

// Draws the stroke once into an image of its footprint and keeps the tiles that got paint.
std::shared_ptr<const detail::StrokeRaster> rasterise(const Shape& shape, const Placement& at) {
  const QRect area = device_footprint(shape, at);
  if (area.isEmpty()) return nullptr;
  const std::int64_t full = std::int64_t(area.width()) * area.height() * 4;
  if (raster_bytes.load() + full > RASTER_BUDGET_BYTES) return nullptr;
  QImage whole(area.size(), QImage::Format_ARGB32_Premultiplied);
  if (whole.isNull()) return nullptr;
  whole.fill(Qt::transparent);
  {
    QPainter p(&whole);
    p.setRenderHints(at.hints);
    // Opacity goes into the pixels, not onto them: an arrow's shaft and barbs are separate
    // lines, and where they overlap a see-through painter shows them darker.
    p.setOpacity(at.opacity);
    p.setTransform(QTransform(at.device.m11(), 0, 0, at.device.m22(), at.frac_x - area.left(), at.frac_y - area.top()));
    p.setPen(stroke_pen(shape));
    p.setBrush(Qt::NoBrush);
    draw_stroke(p, shape);
  }
  auto raster = key_of(shape, at);
  raster->rasterised = true;
  for (int y = 0; y < whole.height(); y += RASTER_TILE)
    for (int x = 0; x < whole.width(); x += RASTER_TILE) {
      const int w = std::min(RASTER_TILE, whole.width() - x), h = std::min(RASTER_TILE, whole.height() - y);
      bool painted = false;
      for (int row = 0; row < h && !painted; ++row) {
        const auto* line = reinterpret_cast<const QRgb*>(whole.constScanLine(y + row)) + x;
        painted = std::any_of(line, line + w, [](QRgb c) { return c != 0; });
      }
      if (painted) raster->tiles.emplace_back(area.topLeft() + QPoint(x, y), whole.copy(x, y, w, h));
    }
  raster->bytes = std::int64_t(raster->tiles.size()) * RASTER_TILE * RASTER_TILE * 4;
  raster_bytes += raster->bytes;
  return raster;
}

// Lays the tiles with whole device pixels per pixel: the painter's transform is swapped for the
// whole-pixel translation alone. False (nothing painted) when the painter will not take it.
bool blit(QPainter& painter, const detail::StrokeRaster& raster, const Placement& at) {
  painter.save();
  painter.setOpacity(1.0);
  painter.setWorldTransform(QTransform::fromTranslate(at.whole_x, at.whole_y) * at.device.inverted() *
                            painter.worldTransform());
  const QTransform now = painter.deviceTransform();
  const bool exact = now.type() <= QTransform::TxTranslate && std::abs(now.dx() - at.whole_x) < 1e-6 &&
                     std::abs(now.dy() - at.whole_y) < 1e-6;
  if (exact)
    for (const auto& [offset, tile] : raster.tiles) painter.drawImage(offset, tile);
  painter.restore();
  return exact;
}

}  // namespace

detail::StrokeRaster::~StrokeRaster() { raster_bytes -= bytes; }

void Shape::add(QPoint point) {
  points.push_back(clamped(point));
  paint_cache.detach();
}

void Shape::add(QPointF point) {
  if (auto p = from_real(point)) add(*p);
}

void Shape::set_end(QPoint point) {
  if (points.size() < 2) points.push_back(clamped(point));
  else points.back() = clamped(point);
  paint_cache.detach();
}

void Shape::set_end(QPointF point) {
  if (auto p = from_real(point)) set_end(*p);
}

std::string redact_style(std::string_view style) {
  if (style == REDACT_BLUR || style == REDACT_BLOCK) return std::string(style);
  return std::string(REDACT_BLUR);
}

int width_for(std::string_view tool, int stroke) { return tool == HIGHLIGHT ? HIGHLIGHT_WIDTH : stroke; }

namespace detail {

std::pair<QPoint, QPoint> arrow_barbs(QPoint first, QPoint tip, int width) {
  const double angle = std::atan2(double(tip.y()) - first.y(), double(tip.x()) - first.x());
  const double length = std::max(12.0, 4.0 * pen_width(width));
  const double spread = 150.0 * std::numbers::pi / 180.0;
  auto end = [&](double a) {
    return QPoint(clamp_coord(util::round_half_even(tip.x() + length * std::cos(a))),
                  clamp_coord(util::round_half_even(tip.y() + length * std::sin(a))));
  };
  return {end(angle + spread), end(angle - spread)};
}

QRect redact_rect(const Shape& shape) {
  if (shape.points.empty()) return {};
  return QRect(clamped(shape.points.front()), clamped(shape.points.back())).normalized();
}

QImage mosaic(const QImage& source, const QRect& rect) {
  if (source.isNull() || rect.width() <= 0 || rect.height() <= 0) return {};
  double r = source.devicePixelRatio();
  if (!(r > 0.0) || !std::isfinite(r)) r = 1.0;
  // Device pixels, clamped before they meet the source's bounds so no product overflows.
  auto dev = [&](double v) {
    return std::clamp<std::int64_t>(util::round_half_even(v * r), -(std::int64_t{1} << 40), std::int64_t{1} << 40);
  };
  const std::int64_t x0 = dev(rect.x()), y0 = dev(rect.y());
  const std::int64_t x1 = x0 + dev(rect.width()), y1 = y0 + dev(rect.height());
  const std::int64_t left = std::max<std::int64_t>(x0, 0), top = std::max<std::int64_t>(y0, 0);
  const std::int64_t right = std::min<std::int64_t>(x1, source.width());
  const std::int64_t bottom = std::min<std::int64_t>(y1, source.height());
  if (right - left < 1 || bottom - top < 1) return {};
  const int x = static_cast<int>(left), y = static_cast<int>(top);
  const int w = static_cast<int>(right - left), h = static_cast<int>(bottom - top);

  // The region without copying it: the overlay repaints every redaction on every frame, and
  // only one pixel per block is ever read.
  QImage region;
  if (source.depth() >= 8 && source.depth() % 8 == 0) {
    const uchar* at = source.constBits() + qsizetype(y) * source.bytesPerLine() + qsizetype(x) * (source.depth() / 8);
    region = QImage(at, w, h, source.bytesPerLine(), source.format());
    if (source.format() == QImage::Format_Indexed8) region.setColorTable(source.colorTable());
  } else {
    region = source.copy(x, y, w, h);
  }
  if (region.isNull()) return {};
  region.setDevicePixelRatio(1.0);

  const int longest = std::max(w, h);
  const int blocks = std::clamp(longest / REDACT_MIN_BLOCK, 1, REDACT_BLOCKS);
  auto across = [&](int side) {
    const auto n = util::round_half_even(double(side) * blocks / longest);
    return static_cast<int>(std::clamp<std::int64_t>(n, 1, std::max(1, side / REDACT_MIN_BLOCK)));
  };
  // Nearest neighbour: every block is one real pixel of the region, never an average.
  const QImage sample = region.scaled(across(w), across(h), Qt::IgnoreAspectRatio, Qt::FastTransformation);
  QImage out(sample.size(), QImage::Format_ARGB32_Premultiplied);
  // Laid on the block colour, so a see-through pixel still makes an opaque block: whatever was
  // painted under the redaction must not show through it.
  out.fill(block_color());
  QPainter p(&out);
  p.drawImage(0, 0, sample);
  p.end();
  out.setDevicePixelRatio(1.0);
  return out;
}

bool has_raster(const Shape& shape) {
  const auto cached = shape.paint_cache.get();
  return cached && cached->rasterised;
}

}  // namespace detail

void paint_shape(QPainter& painter, const Shape& shape, const QImage& source) {
  if (shape.points.empty()) return;
  if (shape.tool == REDACT) {
    paint_redaction(painter, shape, source);
    return;
  }
  if (!is_stroke_tool(shape.tool)) return;
  painter.setPen(stroke_pen(shape));
  painter.setBrush(Qt::NoBrush);
  if (const auto placement = placement_of(painter)) {
    std::shared_ptr<const detail::StrokeRaster> cached = shape.paint_cache.get();
    if (cached && matches(*cached, shape, *placement)) {
      // Painted the same way before: a shape that is repainted is worth keeping as pixels.
      // A one-off paint (the crop, the mark-up) never pays for that.
      if (!cached->rasterised) {
        if (auto raster = rasterise(shape, *placement)) {
          shape.paint_cache.put(raster);
          cached = std::move(raster);
        }
      }
      if (cached->rasterised && blit(painter, *cached, *placement)) return;
    } else {
      shape.paint_cache.put(key_of(shape, *placement));
    }
  }
  draw_stroke(painter, shape);
}

void paint_all(QPainter& painter, const std::vector<Shape>& shapes, const QImage& source) {
  for (const Shape& s : shapes) paint_shape(painter, s, source);
}

}  // namespace vv::veltrin
