/*
 * Builds and paints the small windows around the floating button and supplies the window setup and
 * bubble placement that the toast also uses. The two tabs think in unscaled units: set_scale sizes
 * the window, paintEvent scales the painter, and the outline callback applies the same factor, so
 * the three must stay in step. Setters and pointer events change a flag and ask for a repaint, and
 * painting picks its colours from those flags. The hint works differently: show_above measures the
 * text, sizes and places the window and fades it in, while hide_hint fades it out and leaves the
 * real hide to the animation's end.
 */
#include "veltrinvoice/app/button/satellites.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>
#include <algorithm>
#include <cmath>

#include "veltrinvoice/app/config/config_rules.h"
#include "veltrinvoice/app/button/pill.h"
#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/util/rounding.h"
#include "veltrinvoice/winsys/window_shape.h"

namespace vv::app {

namespace {

// Halves go to the even neighbour, so 82.5 becomes 82 and 83.5 becomes 84.
int satellite_rnd(double v) { return static_cast<int>(util::round_half_even(v)); }

// Wrapped as JSON because the config rule takes that type; the tabs thus share the config's limits
// on scale.
double clamp_scale(double s) { return clamp_button_scale(util::Json(s)); }

// screenAt gives null for a point in a gap between monitors. The primary screen can be null as
// well, so the caller has to check the result.
QScreen* screen_at_or_primary(const QPointF& p) {
  if (QScreen* s = QGuiApplication::screenAt(p.toPoint())) return s;
  return QGuiApplication::primaryScreen();
}

// Subscribes once to the native window's change of screen, so the tab redraws crisply on a
// screen with another pixel ratio.
void hook_screen_change(QWidget* w, bool& hooked) {
  // The native handle does not exist until the window has been created. The flag stays false in
  // that case, so the next show tries again.
  if (hooked || !w->windowHandle()) return;
  hooked = true;
  // Passing w as the context object ends the connection when w is destroyed, so the captured
  // pointer cannot outlive it.
  QObject::connect(w->windowHandle(), &QWindow::screenChanged, w, [w](QScreen*) { w->update(); });
}

}  // namespace

// Meant to run before the window is shown, since setWindowFlags hides a widget that is already
// visible.
void make_satellite_window(QWidget* w, bool click_through) {
  Qt::WindowFlags flags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::WindowDoesNotAcceptFocus;
  // The window flag makes the window system pass input through; the attribute set at the end makes
  // Qt itself skip the widget for mouse events.
  if (click_through) flags |= Qt::WindowTransparentForInput;
  w->setWindowFlags(flags);
  w->setAttribute(Qt::WA_TranslucentBackground);
  w->setAttribute(Qt::WA_ShowWithoutActivating);
  w->setFocusPolicy(Qt::NoFocus);
  if (click_through) w->setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Position, size and radius all grow by the same factor: the dot's rect (8, 6, 11, 11) with radius
// 3.5 at scale 2 gives (16, 12, 22, 22) with radius 7.
QPainterPath scaled_outline(const QRectF& rect, double radius, double scale) {
  return rounded_outline(QRectF(rect.x() * scale, rect.y() * scale, rect.width() * scale, rect.height() * scale),
                         radius * scale);
}

QPoint place_bubble(const QRectF& anchor, const QSize& size, double bubble_height, int gap, int margin) {
  double x = anchor.center().x() - size.width() / 2.0;
  // Adding the margin back makes the gap count from the visible bubble, not the window edge. With
  // anchor top 500, gap 7, window height 38, margin 9 and bubble height 20, y is 464 and the
  // bubble spans 473 to 493.
  double y = anchor.top() - gap - size.height() + margin;
  int xi = satellite_rnd(x);
  int yi = satellite_rnd(y);
  QScreen* screen = screen_at_or_primary(anchor.center());
  if (!screen) return QPoint(xi, yi);
  // The clamps below use left plus width and top plus height because QRect's right() and bottom()
  // are one pixel less.
  const QRect avail = screen->availableGeometry();
  // The test for room counts the bubble without its transparent margin. Below the anchor the
  // margin is subtracted, which puts the bubble's top edge at the anchor's bottom plus the gap.
  if (anchor.top() - gap - bubble_height < avail.top()) yi = satellite_rnd(anchor.bottom() + gap - margin);
  // Left and top win when the window is larger than the area.
  xi = std::max(avail.left(), std::min(xi, avail.left() + avail.width() - size.width()));
  yi = std::max(avail.top(), std::min(yi, avail.top() + avail.height() - size.height()));
  return QPoint(xi, yi);
}

// ---- HoverTab -------------------------------------------------------------------------------

HoverTab::HoverTab(double scale, QWidget* parent) : QWidget(parent) {
  make_satellite_window(this);
  // The callback reads _scale when it is called, so the outline follows later calls to set_scale.
  winsys::keep_outline(this, [this] { return scaled_outline(QRectF(MX, MT, BTN_W, BTN_H), R, _scale); });
  setCursor(Qt::PointingHandCursor);
  _scale = -1;
  set_scale(scale);
}

void HoverTab::set_scale(double scale) {
  _scale = clamp_scale(scale);
  resize(satellite_rnd(TAB_W * _scale), satellite_rnd(TAB_H * _scale));
  // Needed besides resize, because two close scales can round to the same window size and then no
  // resize happens to trigger a repaint.
  update();
}

void HoverTab::set_active(bool on) {
  if (on == _active) return;
  _active = on;
  update();
}

void HoverTab::set_count(int n) {
  if (n == _count) return;
  _count = n;
  update();
}

QString HoverTab::count_text(int n) { return n > 99 ? QStringLiteral("99+") : QString::number(n); }

// Paints from back to front: shadow, body, border, icon, count. The active look takes precedence
// over hover.
void HoverTab::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // From here on coordinates are unscaled, matching the class constants.
  p.scale(_scale, _scale);
  const QRectF btn(MX, MT, BTN_W, BTN_H);
  _soft_shadow(p, btn, R, 5.0, 2.5);
  QColor border, glyph;
  if (_active) {
    p.setPen(Qt::NoPen);
    p.setBrush(theme::color("confirm_bg"));
    p.drawRoundedRect(btn, R, R);
    border = theme::color("confirm_bg");
    glyph = QColor("#FFFFFF");
  } else {
    p.setPen(Qt::NoPen);
    p.setBrush(theme::color("pill_bg"));
    p.drawRoundedRect(btn, R, R);
    if (_hover) {
      // The tint goes over the ordinary background instead of replacing it, so a translucent tint
      // still has a solid colour beneath it.
      p.setBrush(theme::color("accent_tint"));
      p.drawRoundedRect(btn, R, R);
      border = theme::color("accent");
      glyph = theme::color("accent");
    } else {
      border = theme::color("pill_border");
      glyph = theme::color("slot_icon");
    }
  }
  p.setPen(QPen(border, 1.0));
  p.setBrush(Qt::NoBrush);
  // A pen is centred on its path, so the half-unit inset keeps the 1-unit border inside the body.
  p.drawRoundedRect(btn.adjusted(0.5, 0.5, -0.5, -0.5), R, R);

  // Both values centre the content on y 29, the middle of the body (6 + 46 / 2). Alone, the icon
  // spans 21 to 37; with a count, the icon starts at 13 and the number ends at 13 + 19 + 13 = 45.
  const double glyph_top = _count > 0 ? 13 : 21;
  const QPixmap pm = assets::icon_pixmap("history", glyph.name(QColor::HexRgb), 32, 2.0);
  // The source is the pixmap's full pixel rectangle, so the whole icon is fitted into the 16-unit
  // box whatever its pixel ratio.
  p.drawPixmap(QRectF(MX + (BTN_W - 16) / 2.0, glyph_top, 16, 16), pm, QRectF(pm.rect()));
  if (_count > 0) {
    p.setFont(theme::mono_font(9, QFont::DemiBold));
    p.setPen(glyph);
    p.drawText(QRectF(MX, glyph_top + 19, BTN_W, 13), Qt::AlignCenter, count_text(_count));
  }
}

void HoverTab::enterEvent(QEnterEvent*) {
  // Set before the signal, so a slot that asks hovered() gets the new state.
  _hover = true;
  emit hover_changed(true);
  update();
}

void HoverTab::leaveEvent(QEvent*) {
  _hover = false;
  emit hover_changed(false);
  update();
}

void HoverTab::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) emit clicked();
}

void HoverTab::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Done on show because the native window exists by then; the flag stops repeated shows from
  // connecting again.
  hook_screen_change(this, _screen_hooked);
}

// ---- ModeTab --------------------------------------------------------------------------------

ModeTab::ModeTab(double scale, QWidget* parent) : QWidget(parent) {
  make_satellite_window(this);
  winsys::keep_outline(this, [this] { return scaled_outline(QRectF(MX, MT, BTN_W, BTN_H), R, _scale); });
  setCursor(Qt::PointingHandCursor);
  setToolTip(QString());  // only the hint bubble labels the dot
  set_scale(scale);
}

void ModeTab::set_scale(double scale) {
  _scale = clamp_scale(scale);
  resize(satellite_rnd(TAB_W * _scale), satellite_rnd(TAB_H * _scale));
  update();
}

void ModeTab::set_active(bool on) {
  if (on == _active) return;
  _active = on;
  update();
}

void ModeTab::set_color(const QString& colour) {
  // An empty colour is ignored, so the dot keeps the last one it had.
  if (colour.isEmpty() || colour == _color) return;
  _color = colour;
  update();
}

void ModeTab::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(_scale, _scale);
  const QRectF dot(MX, MT, BTN_W, BTN_H);
  _soft_shadow(p, dot, R, 3.0, 1.5);
  QColor base = theme::qcolor(theme::ColorSpec(_color));
  // The string is not checked when it is set, so a colour that does not resolve falls back to the
  // accent here.
  if (!base.isValid()) base = QColor(C_ACCENT);
  QColor fill = base;
  if (_hover && !_active) {
    // Brightens by 13 percent, capped at 1 because fromHsvF rejects larger values. For #4F8FF0 the
    // value 0.94 would become 1.06 and is held at 1.
    fill = QColor::fromHsvF(base.hsvHueF(), base.hsvSaturationF(), std::min(1.0f, base.valueF() * 1.13f),
                            base.alphaF());
  }
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(dot, R, R);
  QPen pen;
  if (_active) {
    pen = QPen(QColor(255, 255, 255, 235), 2.0);
  } else if (_hover) {
    // Darkened from the base colour, not from the brightened fill, so the edge stands out: 0.94 /
    // 1.18 is about 0.80.
    pen = QPen(QColor::fromHsvF(base.hsvHueF(), base.hsvSaturationF(), base.valueF() / 1.18f, base.alphaF()), 1.2);
  } else {
    pen = QPen(theme::color("pill_border"), 1.0);
  }
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(dot.adjusted(0.7, 0.7, -0.7, -0.7), R, R);
}

void ModeTab::enterEvent(QEnterEvent*) {
  _hover = true;
  emit hover_changed(true);
  update();
}

void ModeTab::leaveEvent(QEvent*) {
  _hover = false;
  emit hover_changed(false);
  update();
}

void ModeTab::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) emit clicked();
}

void ModeTab::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  hook_screen_change(this, _screen_hooked);
}

// ---- HoverHint ------------------------------------------------------------------------------

HoverHint::HoverHint(QWidget* parent) : QWidget(parent) {
  make_satellite_window(this, /*click_through=*/true);
  // Without text there is no bubble, so the outline is an empty path.
  winsys::keep_outline(this, [this] { return _text.isEmpty() ? QPainterPath() : rounded_outline(bubble_rect(), RAD); });
  setWindowOpacity(0.0);
  _anim = new QPropertyAnimation(this, "windowOpacity", this);
  _anim->setEasingCurve(QEasingCurve::OutCubic);
  // One animation serves both fades, so its end alone does not mean hide. The flag tells the
  // direction, and 0.02 leaves room for an opacity that does not read back as exactly zero.
  connect(_anim, &QPropertyAnimation::finished, this, [this] {
    if (_hiding && windowOpacity() <= 0.02) hide();
  });
}

void HoverHint::show_above(const QString& text, const QRectF& anchor) {
  // Stored before the resize because the outline and the painting measure _text through
  // bubble_rect.
  _text = text;
  const QFont font = theme::ui_font(11, QFont::Medium);
  const QFontMetricsF fm(font);
  const double bw = fm.horizontalAdvance(text) + 2 * PAD_X;
  const double bh = fm.height() + 2 * PAD_Y;
  // The casts drop fractions: a bubble 80.6 wide gets a window of 80 + 18 = 98, and bubble_rect
  // then centres it with 8.7 on either side.
  const QSize size(static_cast<int>(bw) + 2 * MARGIN, static_cast<int>(bh) + 2 * MARGIN);
  resize(size);
  winsys::refresh_outline(this);  // another text of the same size
  move(place_bubble(anchor, size, bh, GAP, MARGIN));
  update();
  // Cleared before the animation starts, so the end of this fade does not hide the hint.
  _hiding = false;
  show();
  raise();
  _anim->stop();
  _anim->setDuration(FADE_IN_MS);
  // Starting from the current opacity lets a hint caught halfway through fading out turn back
  // without a jump.
  _anim->setStartValue(windowOpacity());
  _anim->setEndValue(1.0);
  _anim->start();
}

void HoverHint::hide_hint() {
  // A repeated call during the fade would restart its full duration, so it is ignored.
  if (!isVisible() || _hiding) return;
  _hiding = true;
  _anim->stop();
  _anim->setDuration(FADE_OUT_MS);
  _anim->setStartValue(windowOpacity());
  _anim->setEndValue(0.0);
  _anim->start();
}

// Must use the same font and padding as show_above, which sized the window from them.
QRectF HoverHint::bubble_rect() const {
  const QFontMetricsF fm(theme::ui_font(11, QFont::Medium));
  const double bw = fm.horizontalAdvance(_text) + 2 * PAD_X;
  const double bh = fm.height() + 2 * PAD_Y;
  return QRectF((width() - bw) / 2.0, MARGIN, bw, bh);
}

void HoverHint::paintEvent(QPaintEvent*) {
  if (_text.isEmpty()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const QFont font = theme::ui_font(11, QFont::Medium);
  const QRectF bubble = bubble_rect();
  _soft_shadow(p, bubble, RAD, 3.5, 2.0);
  p.setPen(QPen(theme::color("popover_border"), 1.0));
  p.setBrush(theme::color("popover_bg"));
  p.drawRoundedRect(bubble.adjusted(0.5, 0.5, -0.5, -0.5), RAD, RAD);
  p.setFont(font);
  p.setPen(theme::color("text_strong"));
  p.drawText(bubble, Qt::AlignCenter, _text);
}

}  // namespace vv::app
