/*
 * Keeps one take's text, waveform levels and listening flag, and derives the window's size,
 * position and picture from them. begin resets that state and shows the window, push_level and the
 * two text methods feed it, and finish ends listening and hides it. A text change goes through
 * _relayout, which measures the wrapped text, places the window and asks for a repaint. Measuring
 * and painting share caption_font and text_rect, so a change to either affects both.
 */
#include "veltrinvoice/app/button/live_caption.h"

#include <QCursor>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <algorithm>
#include <cmath>

#include "veltrinvoice/app/button/pill.h"
#include "veltrinvoice/app/button/satellites.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/util/rounding.h"
#include "veltrinvoice/winsys/window_shape.h"

namespace vv::app {

namespace {

// Taken from the one-line height, not the current one, so a taller pill keeps the same corners.
constexpr double RADIUS = LiveCaption::HEIGHT / 2.0;

QFont caption_font() { return theme::ui_font(LiveCaption::FONT_PX, QFont::Normal); }

// The screen under the pointer, else the primary one; none on a session without screens.
QScreen* pointer_screen() {
  if (QScreen* s = QGuiApplication::screenAt(QCursor::pos())) return s;
  return QGuiApplication::primaryScreen();
}

double line_step(const QFontMetricsF& fm) {
  const double step = fm.lineSpacing();
  // The fallback keeps the division in _measure_pill_h away from zero.
  return step > 0 ? step : 22.0;
}

}  // namespace

LiveCaption::LiveCaption(QWidget* parent) : QWidget(parent) {
  make_satellite_window(this);
  // The outline is handed over as a function, so a call to it reads the pill's size at that
  // moment.
  winsys::keep_outline(this, [this] { return rounded_outline(pill_rect(), RADIUS); });
  setCursor(Qt::ArrowCursor);
  setWindowTitle(QStringLiteral("VeltrinVoice live caption"));
  _hide_timer.setSingleShot(true);
  _hide_timer.setInterval(HIDE_AFTER_MS);
  connect(&_hide_timer, &QTimer::timeout, this, &QWidget::hide);
  resize(_pill_w + 2 * MARGIN, static_cast<int>(util::round_half_even(_pill_h + 2 * MARGIN)));
}

// ---- Geometry -------------------------------------------------------------------------------

QRectF LiveCaption::pill_rect() const { return QRectF(MARGIN, MARGIN, _pill_w, _pill_h); }

QRectF LiveCaption::stop_rect() const {
  const QRectF pill = pill_rect();
  // For a pill 560 wide, right is 574 and left is 574 - 18 - 26 + 4 = 534, which leaves 14 pixels
  // between Stop and the pill's edge.
  const double left = pill.right() - PAD_X - STOP_D + 4;
  return QRectF(left, pill.center().y() - STOP_D / 2.0, STOP_D, STOP_D);
}

QRectF LiveCaption::text_rect(const QRectF& pill) const {
  double left = pill.left() + PAD_X;
  // While listening, a 560 wide pill gives the text 74 to 524; afterwards it gets 32 to 556.
  if (_listening) left += WAVE_W + 8;
  double right = pill.right() - PAD_X;
  if (_listening) right = pill.right() - PAD_X - STOP_D + 4 - 10;  // the Stop button's left − 10
  return QRectF(left, pill.top() + PAD_Y, std::max(1.0, right - left), pill.height() - 2 * PAD_Y);
}

double LiveCaption::_measure_pill_h() {
  if (_text.isEmpty()) {
    _overflowing = false;
    return HEIGHT;
  }
  const QFontMetricsF fm(caption_font());
  // The text's width does not depend on the pill's height.
  const double width = std::max(1.0, text_rect(QRectF(MARGIN, MARGIN, _pill_w, HEIGHT)).width());
  // The huge height leaves the width as the only limit, so the result is the full wrapped height.
  const double text_h =
      fm.boundingRect(QRectF(0, 0, width, 1e7), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, _text).height();
  const double step = line_step(fm);
  const auto count = std::max<std::int64_t>(1, util::round_half_even(text_h / step));
  _overflowing = count > MAX_LINES;
  // HEIGHT already holds the first line. With a step of 18, three lines give 40 + 2 * 18 = 76, and
  // eight are capped at six, giving 130.
  return HEIGHT + static_cast<double>(std::min<std::int64_t>(count, MAX_LINES) - 1) * step;
}

void LiveCaption::_place() {
  const int w = _pill_w + 2 * MARGIN;
  const int h = static_cast<int>(util::round_half_even(_pill_h + 2 * MARGIN));
  resize(w, h);
  QScreen* screen = pointer_screen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  const auto x = area.left() + util::floor_div(area.width() - w, 2);
  // Anchored by the pill's bottom edge, so a taller pill grows upward.
  const int y = area.bottom() - h + MARGIN - BOTTOM_GAP;
  move(static_cast<int>(x), y);
}

void LiveCaption::_relayout() {
  // Measuring comes first because _place sizes the window from _pill_h.
  _pill_h = _measure_pill_h();
  _place();
  update();
}

// ---- The caption's life ---------------------------------------------------------------------

void LiveCaption::begin() {
  // Otherwise a take begun within 900 ms of the last one's finish would be hidden while in use.
  _hide_timer.stop();
  _text.clear();
  _listening = true;
  _wave_levels.assign(WAVE_BARS, 0.0);
  _overflowing = false;
  // The text is empty here, so this returns HEIGHT without using the previous take's width.
  _pill_h = _measure_pill_h();
  // The width is chosen once per take, so the caption never shifts sideways as text arrives.
  if (QScreen* screen = pointer_screen())
    _pill_w = static_cast<int>(std::clamp<std::int64_t>(util::floor_div(screen->availableGeometry().width(), 2),
                                                        MIN_W, MAX_W));
  else
    _pill_w = DEFAULT_W;
  // Has to follow the choice of _pill_w, which sets both the window's width and its centring.
  _place();
  update();
  show();
  raise();
}

void LiveCaption::push_level(double level) {
  // NaN must be caught here, since std::clamp would pass it through.
  if (!_listening || std::isnan(level)) return;
  _wave_levels.push_back(std::clamp(level, 0.0, 1.0));
  while (_wave_levels.size() > static_cast<std::size_t>(WAVE_BARS)) _wave_levels.erase(_wave_levels.begin());
  update();
}

void LiveCaption::add_segment(const QString& text) {
  const QString seg = text.trimmed();
  if (seg.isEmpty()) return;
  // The outer trim removes the leading space when _text was empty.
  _text = (_text + QLatin1Char(' ') + seg).trimmed();
  _relayout();
}

void LiveCaption::set_live_text(const QString& text) {
  const QString t = text.trimmed();
  // Returning early also means the window isn't moved, even if the pointer is now on another
  // screen.
  if (t == _text) return;
  _text = t;
  _relayout();
}

void LiveCaption::finish() {
  // The text is kept, so it can still be read until the timer fires. Text arriving later neither
  // restarts the timer nor shows a hidden window.
  _listening = false;
  update();
  if (_text.isEmpty()) {
    _hide_timer.stop();
    hide();
  } else {
    _hide_timer.start();
  }
}

// ---- Pointer --------------------------------------------------------------------------------

void LiveCaption::mousePressEvent(QMouseEvent* e) { e->accept(); }

void LiveCaption::mouseReleaseEvent(QMouseEvent* e) {
  e->accept();
  if (!_listening) return;
  const QRectF zone = stop_rect().adjusted(-STOP_SLOP, -STOP_SLOP, STOP_SLOP, STOP_SLOP);
  // Only the release point counts, so sliding off Stop before letting go cancels the click.
  // Listening goes on until finish is called.
  if (zone.contains(e->position())) emit stop_clicked();
}

// ---- Painting -------------------------------------------------------------------------------

void LiveCaption::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const QRectF pill = pill_rect();

  _soft_shadow(p, pill, RADIUS, 4.0, 2.5);
  p.setPen(Qt::NoPen);
  p.setBrush(theme::color("pill_bg"));
  p.drawRoundedRect(pill, RADIUS, RADIUS);
  if (_listening) {
    p.setPen(QPen(theme::color("focus_ring"), 3.0));
    p.setBrush(Qt::NoBrush);
    // The 3 pixel pen is centred 1.5 outside the pill, so the ring covers the 3 pixels just beyond
    // its edge.
    p.drawRoundedRect(pill.adjusted(-1.5, -1.5, 1.5, 1.5), RADIUS + 1.5, RADIUS + 1.5);
  }
  p.setPen(QPen(theme::color(_listening ? "pill_focus_border" : "pill_border"), 1.0));
  p.setBrush(Qt::NoBrush);
  // Half a pixel inward keeps the 1 pixel border within the pill.
  p.drawRoundedRect(pill.adjusted(0.5, 0.5, -0.5, -0.5), RADIUS, RADIUS);

  if (_listening) {
    const QColor accent = theme::color("accent");
    _paint_wave_bars(p, QRectF(pill.left() + PAD_X, pill.top(), WAVE_W, pill.height()), accent, _wave_levels, 7,
                     18.0);
    const QRectF stop = stop_rect();
    p.setPen(Qt::NoPen);
    p.setBrush(accent);
    p.drawEllipse(stop);
    p.setBrush(QColor(Qt::white));
    p.drawRoundedRect(QRectF(stop.center().x() - 4, stop.center().y() - 4, 8, 8), 2, 2);
  }

  const bool has_text = !_text.isEmpty();
  if (!has_text && !_listening) return;
  const QString shown = has_text ? _text : QStringLiteral("Listening\u2026");
  const QFont font = caption_font();
  p.setFont(font);
  p.setPen(theme::color(has_text ? "text_strong" : "text_tertiary"));
  const QRectF tr = text_rect(pill);
  const QFontMetricsF fm(font);
  if (_overflowing) {
    // The newest lines stay in view; the oldest are cut at the top. The whole wrapped block is
    // laid out from its own top so that its last line ends on the rectangle's bottom.
    const int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
    const double block_h = fm.boundingRect(QRectF(0, 0, tr.width(), 1e7), flags, shown).height();
    p.setClipRect(tr);
    // Eight lines of 18 make a block of 144; in a rectangle 112 high it starts 32 above the top,
    // where the clip hides the oldest text.
    p.drawText(QRectF(tr.left(), tr.bottom() - block_h, tr.width(), block_h), flags, shown);
  } else {
    // Lower-case letters sit on the optical centre rather than the box's.
    const double shift = (fm.ascent() - fm.descent() - fm.xHeight()) / 2.0;
    // The clip spans the pill's full height so that the shifted text isn't cut at the padding.
    p.setClipRect(QRectF(tr.left(), pill.top(), tr.width(), pill.height()));
    // With ascent 12, descent 3 and x-height 7 the shift is 1, and the text moves up by one pixel.
    p.drawText(tr.translated(0, -shift), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, shown);
  }
}

}  // namespace vv::app
