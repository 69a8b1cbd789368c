#include "veltrinvoice/veltrin/shapes.h"

#include <QColor>
#include <QPolygon>
#include <QPen>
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

}  // namespace

void Shape::add(QPoint point) { points.push_back(clamped(point)); }

void Shape::add(QPointF point) {
  if (auto p = from_real(point)) points.push_back(*p);
}

void Shape::set_end(QPoint point) {
  if (points.size() < 2) points.push_back(clamped(point));
  else points.back() = clamped(point);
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

}  // namespace detail

void paint_shape(QPainter& painter, const Shape& shape, const QImage& source) {
  if (shape.points.empty()) return;
  if (shape.tool == REDACT) {
    paint_redaction(painter, shape, source);
    return;
  }
  const bool freehand = shape.tool == PEN || shape.tool == HIGHLIGHT;
  const bool straight = shape.tool == ARROW || shape.tool == LINE;
  if (!freehand && !straight && shape.tool != RECT) return;

  painter.setPen(stroke_pen(shape));
  painter.setBrush(Qt::NoBrush);
  const QPoint first = clamped(shape.points.front());
  const QPoint last = clamped(shape.points.back());
  if (freehand) {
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

void paint_all(QPainter& painter, const std::vector<Shape>& shapes, const QImage& source) {
  for (const Shape& s : shapes) paint_shape(painter, s, source);
}

}  // namespace vv::veltrin
