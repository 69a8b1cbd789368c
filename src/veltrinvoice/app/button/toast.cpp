/*
 * Shows a message bubble near an anchor, with an optional title, light markup and up to two action
 * buttons, and takes it away after a timeout, a press or an action. show_message stores the
 * content first; _layout then measures it, and the window size, outline, button positions and
 * painting all derive from that measure. Changing a font, padding or gap therefore has to go
 * through _layout. Both fades share one animation, and _hiding tells which way it is going.
 */
#include "veltrinvoice/app/button/toast.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "veltrinvoice/app/button/pill.h"
#include "veltrinvoice/app/button/satellites.h"
#include "veltrinvoice/core/config.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/winsys/window_shape.h"

namespace vv::app {

namespace {

QFont title_font() { return theme::ui_font(11, QFont::Bold); }
QFont body_font() { return theme::ui_font(11, QFont::Medium); }

QString hex(std::string_view token) { return QString::fromStdString(theme::manager().hex(token)); }

}  // namespace

QString toast_body_markup(const QString& text) {
  // Escaping comes first, so markup in the message shows as plain text and the tags added below
  // survive.
  QString s = text.toHtmlEscaped();
  // Windows line ends are folded first so that each gives a single break without a stray carriage
  // return.
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  s.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
  // **bold**: a pair, at least one character, the nearest closing pair.
  QString out;
  out.reserve(s.size());
  qsizetype i = 0;
  while (i < s.size()) {
    if (s.mid(i, 2) == QLatin1String("**")) {
      // Searching from i + 3 demands at least one character between the pairs. In "a **b** c" the
      // opening is at 2 and the closing at 5, so "b" turns bold and the scan resumes at 7. "****"
      // finds no closing pair, and its stars are copied as they are.
      const qsizetype close = s.indexOf(QLatin1String("**"), i + 3);
      if (close >= 0) {
        out += QStringLiteral("<b>") + s.mid(i + 2, close - i - 2) + QStringLiteral("</b>");
        i = close + 2;
        continue;
      }
    }
    out += s.at(i);
    ++i;
  }
  return out;
}

Toast::Toast(QWidget* parent) : QWidget(parent) {
  make_satellite_window(this);
  // Evaluated from the current message, so the outline is empty until there is a title or a text.
  winsys::keep_outline(this, [this] {
    return _title.isEmpty() && _text.isEmpty() ? QPainterPath() : rounded_outline(_bubble_rect(), RAD);
  });
  setWindowOpacity(0.0);
  _anim = new QPropertyAnimation(this, "windowOpacity", this);
  _anim->setEasingCurve(QEasingCurve::OutCubic);
  connect(_anim, &QPropertyAnimation::finished, this, [this] {
    // The end of a fade-in arrives here too; the flag keeps it from hiding a toast that was just
    // shown.
    if (_hiding && windowOpacity() <= 0.02) hide();
  });
  _dismiss_timer.setSingleShot(true);
  connect(&_dismiss_timer, &QTimer::timeout, this, &Toast::dismiss);

  _action_btn = new QPushButton(this);
  _action_btn2 = new QPushButton(this);
  for (QPushButton* b : {_action_btn, _action_btn2}) {
    b->setFocusPolicy(Qt::NoFocus);
    b->setCursor(Qt::PointingHandCursor);
    b->setAutoDefault(false);
    b->hide();
  }
  _action_btn->setFont(theme::ui_font(11, QFont::DemiBold));
  _action_btn2->setFont(theme::ui_font(10, QFont::Medium));
  // The toast goes away first, then the caller's action runs (which may show a new message).
  connect(_action_btn, &QPushButton::clicked, this, [this] {
    // Copied because the action may call show_message, which replaces the stored callback while
    // this one is still running. Since dismiss comes first, a new message from the action cancels
    // the fade-out and stays up.
    Callback cb = _action_cb;
    dismiss();
    if (cb) cb();
  });
  connect(_action_btn2, &QPushButton::clicked, this, [this] {
    // Copied for the same reason as the first button's callback.
    Callback cb = _action2_cb;
    dismiss();
    if (cb) cb();
  });
}

// Called for each message, so the buttons pick up the theme's current colours.
void Toast::_style_buttons() {
  _action_btn->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #FFFFFF; border: none; "
                                            "border-radius: 5px; padding: 3px 12px; }"
                                            "QPushButton:hover { background: %2; }")
                                 .arg(hex("accent"), hex("accent_hover")));
  _action_btn2->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none; "
                                             "padding: 2px 4px; text-align: left; }"
                                             "QPushButton:hover { color: %2; }")
                                  .arg(hex("text_tertiary"), hex("text_strong")));
}

// Measures the parts that are present and leaves the others at the values Layout starts with. It
// relies on the _show flags, because a child button's isVisible() is false while the toast itself
// is hidden, which is when a first message is measured.
Toast::Layout Toast::_layout() const {
  Layout l;
  if (!_title.isEmpty()) {
    const QFontMetricsF fm(title_font());
    l.title_h = fm.ascent() + fm.descent();
    l.title_w = fm.horizontalAdvance(_title);
  }
  if (_body) {
    l.body_w = _body->idealWidth();
    l.body_h = _body->size().height();
  }
  // A gap counts only where it has something to separate: title from body here, and one button
  // from the other below.
  l.title_gap = (!_title.isEmpty() && _body) ? TITLE_GAP : 0;
  if (_show_btn1) {
    const QSize s = _action_btn->sizeHint();
    l.btn1_w = s.width();
    l.btn1_h = s.height();
  }
  if (_show_btn2) {
    const QSize s = _action_btn2->sizeHint();
    l.btn2_w = s.width();
    l.btn2_h = s.height();
  }
  l.btn_gap = (_show_btn1 || _show_btn2) ? BTN_GAP : 0;
  l.subbtn_gap = (_show_btn1 && _show_btn2) ? SUBBTN_GAP : 0;
  // Parts are stacked, so the widest sets the width while the heights and gaps add up.
  l.content_w = std::max({l.title_w, l.body_w, l.btn1_w, l.btn2_w});
  l.content_h = l.title_h + l.title_gap + l.body_h + l.btn_gap + l.btn1_h + l.subbtn_gap + l.btn2_h;
  return l;
}

// The window width was cut to whole pixels, so the bubble is centred in it by its exact width.
QRectF Toast::_bubble_rect() const {
  const Layout l = _layout();
  return QRectF((width() - l.bubble_w()) / 2.0, MARGIN, l.bubble_w(), l.bubble_h());
}

// Needs the window at its final size, because _bubble_rect depends on width().
void Toast::_place_buttons() {
  const Layout l = _layout();
  const QRectF bubble = _bubble_rect();
  const double left = bubble.left() + PAD_X;
  // Repeats the stacking order of content_h; a part added there must be added here too, or the
  // buttons would overlap it.
  double y = bubble.top() + PAD_Y + l.title_h + l.title_gap + l.body_h + l.btn_gap;
  if (_show_btn1) {
    _action_btn->setGeometry(static_cast<int>(left), static_cast<int>(y), static_cast<int>(l.btn1_w),
                             static_cast<int>(l.btn1_h));
    y += l.btn1_h + l.subbtn_gap;
  }
  if (_show_btn2)
    _action_btn2->setGeometry(static_cast<int>(left), static_cast<int>(y), static_cast<int>(l.btn2_w),
                              static_cast<int>(l.btn2_h));
}

// Starts from the present opacity, so a fade can reverse midway without a flash.
void Toast::_fade_to(double target, int ms) {
  _anim->stop();
  _anim->setDuration(ms);
  _anim->setStartValue(windowOpacity());
  _anim->setEndValue(target);
  _anim->start();
}

void Toast::show_message(const QString& text, const QRectF& anchor, int msec, std::optional<QString> title,
                         const QString& action_text, Callback action_cb, const QString& action2_text,
                         Callback action2_cb) {
  // No title given means the app's name; an empty string given on purpose means no title line.
  _title = title ? *title : QString::fromStdString(APP_DISPLAY_NAME);
  _text = text;
  // The message is the window's title as well, so tools that read windows rather than pixels
  // (screen readers, window lists that show tool windows, desktop tests) can tell what it says.
  setWindowTitle(text);
  _body.reset();
  if (!text.isEmpty()) {
    _body = std::make_unique<QTextDocument>();
    _body->setDocumentMargin(0);
    _body->setDefaultFont(body_font());
    // Wraps at the widest allowed width first, then narrows to the longest resulting line. A short
    // message thus gets a small bubble instead of a BODY_W wide one.
    _body->setTextWidth(BODY_W);
    // Both values go into one arg call, which substitutes in a single pass; with chained calls a
    // "%1" or "%2" in the message could be taken for a placeholder.
    _body->setHtml(QStringLiteral("<span style=\"color:%1\">%2</span>").arg(hex("text_strong"), toast_body_markup(text)));
    const double ideal = _body->idealWidth();
    if (ideal < BODY_W) _body->setTextWidth(ideal);
  }
  _show_btn1 = !action_text.isEmpty();
  _show_btn2 = !action2_text.isEmpty();
  _action_cb = std::move(action_cb);
  _action2_cb = std::move(action2_cb);
  // Style and text must be set before _layout, since the buttons' size hints depend on both.
  _style_buttons();
  _action_btn->setText(action_text);
  _action_btn2->setText(action2_text);
  _action_btn->setVisible(_show_btn1);
  _action_btn2->setVisible(_show_btn2);

  const Layout l = _layout();
  const QSize size(static_cast<int>(l.bubble_w()) + 2 * MARGIN, static_cast<int>(l.bubble_h()) + 2 * MARGIN);
  resize(size);
  winsys::refresh_outline(this);  // another message of the same size
  move(place_bubble(anchor, size, l.bubble_h(), GAP, MARGIN));
  _place_buttons();
  update();
  _hiding = false;
  show();
  raise();
  _fade_to(1.0, FADE_IN_MS);
  // A message arriving while another is up restarts the countdown, and MIN_MS is the floor for
  // short or negative times.
  _dismiss_timer.start(std::max(MIN_MS, msec));
}

void Toast::dismiss() {
  // Ignored while fading out, so a second press does not restart the fade.
  if (!isVisible() || _hiding) return;
  // Otherwise the timer could still fire after the toast was closed by hand.
  _dismiss_timer.stop();
  _hiding = true;
  _fade_to(0.0, FADE_OUT_MS);
}

void Toast::mousePressEvent(QMouseEvent* e) {
  // The buttons consume their own presses; anywhere else on the toast closes it.
  dismiss();
  e->accept();
}

void Toast::paintEvent(QPaintEvent*) {
  if (_title.isEmpty() && _text.isEmpty()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const Layout l = _layout();
  const QRectF bubble = _bubble_rect();
  _soft_shadow(p, bubble, RAD, 4.0, 2.5);
  p.setPen(QPen(theme::color("popover_border"), 1.0));
  p.setBrush(theme::color("popover_bg"));
  p.drawRoundedRect(bubble.adjusted(0.5, 0.5, -0.5, -0.5), RAD, RAD);
  const double left = bubble.left() + PAD_X;
  const double top = bubble.top() + PAD_Y;
  if (!_title.isEmpty()) {
    p.setFont(title_font());
    p.setPen(theme::color("accent"));
    // The title gets the full content width, which is at least as wide as the title itself.
    p.drawText(QRectF(left, top, l.content_w, l.title_h), Qt::AlignLeft | Qt::AlignVCenter, _title);
  }
  if (_body) {
    // The document draws from its own origin, so the painter is moved below the title, and then
    // restored.
    p.save();
    p.translate(left, top + l.title_h + l.title_gap);
    _body->drawContents(&p);
    p.restore();
  }
}

}  // namespace vv::app
