/*
 * Turns a layout flag, a state and a pointer position into the pill's rectangles, look and hit
 * area, and paints one frame from them. pill_layout supplies the rectangles that both pill_area_at
 * and paint_pill work on, so hit areas follow the drawing. visual_state_for yields the look string
 * that paint_pill and _paint_action branch on; the same words must be used in all three. Nothing
 * is kept between calls: animation comes from the spinner counter in PillFace, and colours are
 * looked up as they are needed. Most helpers leave their pen and brush set on the painter, so each
 * step sets its own before drawing.
 */
#include "veltrinvoice/app/button/pill.h"

#include <QPainter>
#include <QPen>
#include <algorithm>
#include <cmath>

#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/util/rounding.h"
#include "veltrinvoice/winsys/window_shape.h"

namespace vv::app {

namespace {

QColor token(std::string_view name) { return theme::color(name); }

// The token's colour at a given opacity, its own alpha replaced.
QColor with_alpha(QColor c, double alpha) {
  c.setAlphaF(static_cast<float>(std::clamp(alpha, 0.0, 1.0)));
  return c;
}

// This form drops the alpha, so an icon's translucency comes from draw_icon's opacity argument
// alone.
QString hex6(const QColor& c) { return c.name(QColor::HexRgb); }

// An icon of the assets rendered at 48 logical pixels and drawn into a `size` square centred
// on `centre`.
void draw_icon(QPainter& p, std::string_view name, const QColor& colour, double size, const QPointF& centre,
               double opacity = 1.0) {
  const QPixmap pm = assets::icon_pixmap(name, hex6(colour), 48, 2.0);
  p.setOpacity(opacity);
  // The source rectangle is the whole pixmap in its own pixels, so the target square alone decides
  // the drawn size.
  p.drawPixmap(QRectF(centre.x() - size / 2.0, centre.y() - size / 2.0, size, size), pm, QRectF(pm.rect()));
  p.setOpacity(1.0);
}

void draw_slot_bg(QPainter& p, const QRectF& r, const QColor& fill) {
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(r, SLOT_R, SLOT_R);
}

void draw_divider(QPainter& p, const QRectF& r, bool dimmed) {
  QColor c = token("slot_divider");
  // Halves whatever alpha the theme token carries instead of setting a fixed one.
  if (dimmed) c.setAlphaF(c.alphaF() / 2.0f);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawRoundedRect(r, 0.5, 0.5);
}

QRectF grown(const QRectF& r, double d) { return r.adjusted(-d, -d, d, d); }

}  // namespace

std::string_view action_hint(std::string_view area) {
  for (const auto& h : ACTION_HINTS)
    if (h.area == area) return h.label;
  return {};
}

PillLayout pill_layout(bool vertical) {
  PillLayout l;
  l.vertical = vertical;
  if (!vertical) {
    // Horizontal example: the pill spans x 13 to 149 with its centre line at y 32, and the cap x
    // 20 to 56. The action area runs from 59 to 142, 83 wide; less the 1-pixel divider that leaves
    // two slots of 41: crop 59 to 100, divider 100 to 101, mic 101 to 142.
    l.pill = QRectF(MARGIN_L, MARGIN_T, PILL_W, PILL_H);
    const double cy = l.pill.center().y();
    l.cap = QRectF(l.pill.left() + PAD, cy - CAP / 2.0, CAP, CAP);
    const double a0 = l.cap.right() + GAP;
    const double a1 = l.pill.right() - PAD;
    l.action = QRectF(a0, cy - SLOT_H / 2.0, a1 - a0, SLOT_H);
    const double slot = (l.action.width() - 1.0) / 2.0;
    l.crop = QRectF(a0, l.action.top(), slot, SLOT_H);
    l.divider = QRectF(l.crop.right(), cy - 11.0, 1.0, 22.0);
    l.mic = QRectF(l.divider.right(), l.action.top(), slot, SLOT_H);
  } else {
    // The same arithmetic with the axes swapped: the cap ends at y 52, crop runs from 55 to 96 and
    // mic from 97 to 138.
    l.pill = QRectF(MARGIN_L, MARGIN_T, PILL_H, PILL_W);
    const double cx = l.pill.center().x();
    l.cap = QRectF(cx - CAP / 2.0, l.pill.top() + PAD, CAP, CAP);
    const double a0 = l.cap.bottom() + GAP;
    const double a1 = l.pill.bottom() - PAD;
    l.action = QRectF(cx - SLOT_H / 2.0, a0, SLOT_H, a1 - a0);
    const double slot = (l.action.height() - 1.0) / 2.0;
    l.crop = QRectF(l.action.left(), a0, SLOT_H, slot);
    l.divider = QRectF(cx - 11.0, l.crop.bottom(), 22.0, 1.0);
    l.mic = QRectF(l.action.left(), l.divider.bottom(), SLOT_H, slot);
  }
  return l;
}

QSizeF pill_window_logical(bool vertical) {
  if (vertical) return QSizeF(PILL_H + MARGIN_L + MARGIN_R, PILL_W + MARGIN_T + MARGIN_B);
  return QSizeF(PILL_W + MARGIN_L + MARGIN_R, PILL_H + MARGIN_T + MARGIN_B);
}

std::optional<std::string> pill_area_at(const PillLayout& l, const QPointF& p) {
  // The widened cap is tested first so that it claims 2 pixels of the gap beside it. In the
  // horizontal layout (57, 32) is "cap", while (58.5, 32) falls through to "crop".
  if (grown(l.cap, 2).contains(p)) return "cap";
  if (!grown(l.pill, 4).contains(p)) return std::nullopt;
  if (!l.vertical) {
    // From here only the position along the layout axis counts, so gaps and edge band belong to an
    // area too; the divider itself counts as "mic".
    if (p.x() < l.cap.right()) return "cap";
    if (p.x() < l.divider.left()) return "crop";
    return "mic";
  }
  if (p.y() < l.cap.bottom()) return "cap";
  if (p.y() < l.divider.top()) return "crop";
  return "mic";
}

std::string visual_state_for(std::string_view state, bool capture_active, std::string_view capture_state,
                             bool capture_with_voice) {
  // The order is the priority: downloading, error and loading hide a running capture, and a
  // capture hides recording. Recording while a capture with voice is selecting therefore gives
  // "crop_talk", not "speaking". A state matched by no test ends as "idle".
  if (state == "downloading") return "downloading";
  if (state == "error") return "error";
  if (state == "loading" || state == "starting") return "loading";
  if (capture_active) {
    if (capture_state == "selecting") return capture_with_voice ? "crop_talk" : "cropping";
    return "processing";
  }
  if (state == "recording") return "speaking";
  if (state == "processing") return "processing";
  return "idle";
}

// ---- Painting -------------------------------------------------------------------------------

void _soft_shadow(QPainter& p, const QRectF& rect, double radius, double spread, double bias, double alpha,
                  int steps) {
  // Only alpha shows a soft shadow; a window cut to its outline has no room for one anyway.
  if (!winsys::translucency_shown()) return;
  const QColor base = token("pill_shadow");
  p.save();
  p.setPen(Qt::NoPen);
  const int n = std::max(1, steps);
  for (int i = 0; i < n; ++i) {
    // t runs from 0 at the pill's edge to 1 at the full spread; a single layer uses 0, which
    // avoids dividing by zero.
    const double t = n > 1 ? static_cast<double>(i) / (n - 1) : 0.0;
    const double g = t * spread;
    const QRectF r = grown(rect, g).translated(0, bias);
    // The layers overlap, so their alphas build up towards the pill. With the defaults the first
    // layer has 0.045 and the tenth, at t = 1, is fully transparent.
    p.setBrush(with_alpha(base, alpha * std::pow(1.0 - t, 1.5)));
    // The radius grows with the rectangle so that the corners stay concentric.
    p.drawRoundedRect(r, radius + g, radius + g);
  }
  p.restore();
}

void _paint_wave_bars(QPainter& p, const QRectF& rect, const QColor& colour, std::span<const double> levels, int bars,
                      double max_h) {
  theme::paint_wave_bars(p, rect, colour, levels, bars, max_h);
}

QPainterPath rounded_outline(const QRectF& r, double radius) {
  // The corner arcs need a rectangle at least this wide and high. Negative sweeps make them run
  // clockwise, and closing the path adds the left side as its last stretch. The starting point
  // matters: it is where the silence countdown begins.
  const double d = 2.0 * radius;
  QPainterPath path;
  path.moveTo(r.left(), r.top() + radius);
  path.arcTo(QRectF(r.left(), r.top(), d, d), 180, -90);
  path.lineTo(r.right() - radius, r.top());
  path.arcTo(QRectF(r.right() - d, r.top(), d, d), 90, -90);
  path.lineTo(r.right(), r.bottom() - radius);
  path.arcTo(QRectF(r.right() - d, r.bottom() - d, d, d), 0, -90);
  path.lineTo(r.left() + radius, r.bottom());
  path.arcTo(QRectF(r.left(), r.bottom() - d, d, d), 270, -90);
  path.closeSubpath();
  return path;
}

void _stroke_path_segment(QPainter& p, const QPainterPath& outline, double t0, double t1) {
  t0 = std::clamp(t0, 0.0, 1.0);
  t1 = std::clamp(t1, 0.0, 1.0);
  if (t1 <= t0) return;
  // The dash length 0.26 gives 16.64, so 17 pieces through 18 points; very short stretches still
  // get two.
  const int n = std::max<int>(2, static_cast<int>(util::round_half_even((t1 - t0) * 64.0)));
  QPolygonF pts;
  pts.reserve(n + 1);
  for (int i = 0; i <= n; ++i) pts << outline.pointAtPercent(t0 + (t1 - t0) * i / n);
  p.drawPolyline(pts);
}

std::array<std::optional<std::pair<double, double>>, 2> cap_dash_pieces(int counter) {
  // Each tick moves the dash 2.2 % of the outline, about 45 ticks a lap. Counter 10 gives one
  // piece, 0.22 to 0.48; counter 40 starts at 0.88 and would end at 1.14, so it splits into 0.88
  // to 1 and 0 to 0.14.
  const double start = std::fmod(counter * 0.022, 1.0);
  const double end = start + 0.26;
  if (end <= 1.0) return {std::make_pair(start, end), std::nullopt};
  return {std::make_pair(start, 1.0), std::make_pair(0.0, end - 1.0)};
}

void _paint_cap_dash(QPainter& p, const QRectF& cap, int counter) {
  // 13 is CAP_R plus the 2 pixels of growth; change them together to keep the dash parallel to the
  // cap.
  const QPainterPath outline = rounded_outline(grown(cap, 2), 13);
  QPen pen(token("accent"), 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  for (const auto& piece : cap_dash_pieces(counter))
    if (piece) _stroke_path_segment(p, outline, piece->first, piece->second);
}

void _paint_silence_countdown(QPainter& p, const QRectF& action, double ratio) {
  if (!(ratio > 0.0)) return;  // NaN and negative values draw nothing
  ratio = std::min(ratio, 1.0);
  const QPainterPath outline = rounded_outline(grown(action, 2), 13);
  p.setPen(QPen(token("accent"), 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  // Opacity is set outright and then put back to 1.0, not to its earlier value, so callers should
  // arrive with an opaque painter.
  p.setOpacity(0.6);
  _stroke_path_segment(p, outline, 0.0, ratio);
  p.setOpacity(1.0);
}

void _paint_marching(QPainter& p, const QRectF& rect, const QColor& colour, bool crosshair, double pad,
                     int counter) {
  const QRectF r = rect.adjusted(pad, pad, -pad, -pad);
  p.setPen(Qt::NoPen);
  p.setBrush(with_alpha(colour, 0.1));
  p.drawRoundedRect(r, 6, 6);
  QPen pen(colour, 1.6, Qt::CustomDashLine, Qt::RoundCap);
  // Dash lengths and offset count in pen widths: 4.0 x 1.6 is a 6.4-pixel dash, and each tick
  // shifts the pattern by 0.9 x 1.6 = 1.44 pixels. The negative offset moves it forward along the
  // path.
  pen.setDashPattern({4.0, 2.6});
  pen.setDashOffset(-0.9 * counter);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(r, 6, 6);
  if (crosshair) {
    const QPointF c = r.center();
    p.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap));
    p.setOpacity(0.65);
    p.drawLine(QPointF(c.x() - 4, c.y()), QPointF(c.x() + 4, c.y()));
    p.drawLine(QPointF(c.x(), c.y() - 4), QPointF(c.x(), c.y() + 4));
    p.setOpacity(1.0);
  }
}

void _paint_action(QPainter& p, const PillLayout& l, const PillFace& f) {
  const std::string& v = f.visual;
  const QColor accent = token("accent");
  if (v == "idle") {
    const QColor icon = token("slot_icon");
    // The area names must equal those pill_area_at returns. A hovered "cap" matches neither slot;
    // paint_pill draws its ring.
    for (const auto& [area, rect, name] : {std::tuple{"crop", l.crop, "crop-frame"}, std::tuple{"mic", l.mic, "mic"}}) {
      const bool hovered = f.hover_area && *f.hover_area == area;
      if (hovered) draw_slot_bg(p, rect, token("accent_tint"));
      draw_icon(p, name, hovered ? accent : icon, 21, rect.center());
    }
    draw_divider(p, l.divider, false);
  } else if (v == "speaking") {
    // Upright, the bars may use the length of the action area, 83 - 12 = 71 pixels, instead of 21.
    if (l.vertical) _paint_wave_bars(p, l.action, accent, f.wave_levels, 6, l.action.height() - 12);
    else _paint_wave_bars(p, l.action, accent, f.wave_levels, 8, 21.0);
    _paint_silence_countdown(p, l.action, f.silence_ratio);
  } else if (v == "cropping") {
    _paint_marching(p, l.action, accent, true, 3, f.spinner);
  } else if (v == "crop_talk") {
    _paint_marching(p, l.crop, accent, false, 2, f.spinner);
    draw_divider(p, l.divider, false);
    _paint_wave_bars(p, l.mic, accent, f.wave_levels, 4, l.vertical ? l.mic.height() - 6 : 21.0);
  } else if (v == "processing" || v == "loading") {
    const QColor icon = token("slot_icon");
    draw_icon(p, "crop-frame", icon, 21, l.crop.center(), 0.3);
    draw_icon(p, "mic", icon, 21, l.mic.center(), 0.3);
    draw_divider(p, l.divider, true);
  } else if (v == "downloading") {
    // The arrow bobs 1.6 pixels either way, one cycle in about 39 ticks.
    const QPointF c = l.action.center() + QPointF(0, 1.6 * std::sin(f.spinner * 0.16));
    draw_icon(p, "download", accent, 22, c);
  } else if (v == "error") {
    draw_icon(p, "cancel", QColor(C_ERROR), 20, l.action.center());
  }
}

void paint_pill(QPainter& p, const PillLayout& l, const PillFace& f) {
  const std::string& v = f.visual;
  // Shadow and body.
  _soft_shadow(p, l.pill, PILL_R, 5.0, 2.5);
  p.setPen(Qt::NoPen);
  p.setBrush(token("pill_bg"));
  p.drawRoundedRect(l.pill, PILL_R, PILL_R);
  const bool focus = v == "speaking" || v == "cropping" || v == "crop_talk";
  if (focus) {
    p.setPen(QPen(token("focus_ring"), 3.0));
    p.setBrush(Qt::NoBrush);
    // Centred 1.5 pixels outside the edge, the 3-pixel ring starts exactly at the pill's border
    // and covers none of the body.
    p.drawRoundedRect(grown(l.pill, 1.5), PILL_R + 1.5, PILL_R + 1.5);
  }
  p.setPen(QPen(token(focus ? "pill_focus_border" : "pill_border"), 1.0));
  p.setBrush(Qt::NoBrush);
  // Drawn half a pixel inside so that the 1-pixel line stays within the pill's rectangle.
  p.drawRoundedRect(grown(l.pill, -0.5), PILL_R, PILL_R);

  // Cap with the app mark.
  p.setPen(QPen(token("cap_border"), 1.0));
  p.setBrush(token("cap_bg"));
  p.drawRoundedRect(l.cap, CAP_R, CAP_R);
  if (!f.mark.isNull()) {
    p.setOpacity(v == "downloading" ? 0.45 : 1.0);
    // Insetting the 36-pixel cap by 7.5 on each side leaves a 21-pixel square for the mark.
    p.drawPixmap(grown(l.cap, -7.5), f.mark, QRectF(f.mark.rect()));
    p.setOpacity(1.0);
  }
  if (v == "processing" || v == "loading") {
    _paint_cap_dash(p, l.cap, f.spinner);
  } else if (v == "idle" && f.hover_area && *f.hover_area == "cap") {
    p.setPen(QPen(token("accent"), 1.4));
    p.setBrush(Qt::NoBrush);
    p.setOpacity(0.5);
    p.drawRoundedRect(grown(l.cap, 1.5), CAP_R + 1.5, CAP_R + 1.5);
    p.setOpacity(1.0);
  }

  // An agent waits: the persistent dot on the cap's corner.
  if (f.wait_badge) {
    // The outline in the pill's own colour separates the dot from the cap beneath, which is why
    // the badge is painted after it.
    p.setPen(QPen(token("pill_bg"), 2.0));
    p.setBrush(token("accent"));
    p.drawEllipse(QPointF(l.cap.right() - 2, l.cap.top() + 2), 4, 4);
  }

  _paint_action(p, l, f);
}

}  // namespace vv::app
