/*
 * Builds the annotation toolbar: a row of buttons whose clicks become signals, and the popup
 * pickers for colour, line thickness, quality and redaction style. The toolbar holds the current
 * choices. Each opening makes a new picker from them, and the picker's signal stores the choice
 * before the toolbar emits its own. Button check states must be set before _refresh_icons runs,
 * because it picks icon colours from them. The public setters change the display without emitting
 * the toolbar's signals, so an owner can push state in without hearing it back.
 */
#include "veltrinvoice/veltrin/toolbar.h"

#include <QBoxLayout>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QHideEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QStyle>
#include <QStyleOption>
#include <algorithm>
#include <cmath>

#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/veltrin/quality.h"
#include "veltrinvoice/veltrin/shapes.h"
#include "veltrinvoice/winsys/window_shape.h"

namespace vv::veltrin {

namespace {

// Glyphs are painted at twice their logical size, which keeps them sharp on dense screens.
constexpr double GLYPH_DPR = 2.0;
// The corner radius of a picker's panel.
constexpr int PANEL_RADIUS = 12;

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
QString qs(const std::string& s) { return QString::fromStdString(s); }

std::string hex(std::string_view token) { return theme::manager().hex(token); }

// Opaque tokens as #rrggbb, translucent ones as rgba(), the way style sheets take them.
std::string css(std::string_view token) {
  const theme::TokenValue* v = theme::find_token(theme::tokens(), token);
  if (v && v->is_hex()) return hex(token);
  return theme::manager().rgba_css(token);
}

QColor with_alpha(QColor c, int alpha) {
  c.setAlpha(alpha);
  return c;
}

// For d = 20 the pixmap holds 40 x 40 device pixels, but with the ratio set painters still draw in
// 0 to 20 coordinates. The fill is needed because a new pixmap's contents are undefined.
QPixmap blank_glyph(int d) {
  QPixmap pm(static_cast<int>(d * GLYPH_DPR), static_cast<int>(d * GLYPH_DPR));
  pm.setDevicePixelRatio(GLYPH_DPR);
  pm.fill(Qt::transparent);
  return pm;
}

QFont chip_font() { return theme::ui_font(12, QFont::DemiBold); }

QPushButton* plain_button(QWidget* parent, const QString& tooltip, bool checkable = false) {
  auto* b = new QPushButton(parent);
  b->setFixedSize(detail::BTN, detail::BTN);
  b->setIconSize(QSize(detail::ICON, detail::ICON));
  b->setCursor(Qt::PointingHandCursor);
  // The overlay keeps the keyboard: Enter and Esc finish or cancel the capture, never a button.
  b->setFocusPolicy(Qt::NoFocus);
  b->setAutoDefault(false);
  b->setCheckable(checkable);
  b->setToolTip(tooltip);
  return b;
}

QFrame* separator(QWidget* parent) {
  auto* f = new QFrame(parent);
  f->setObjectName("sep");
  f->setFixedSize(1, 22);
  return f;
}

}  // namespace

namespace detail {

// ---- Glyphs ------------------------------------------------------------------------------

QPixmap _swatch_pixmap(const QString& colour, bool ringed, int d) {
  // Discs are stacked from the outside in: a translucent rim, a white disc inset by 1 and the ink
  // inset by 3. With d = 20 their diameters are 20, 18 and 14. The white gap keeps inks close to
  // the toolbar's own colour visible.
  QPixmap pm = blank_glyph(d);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const bool dark = theme::is_dark();
  p.setBrush(dark ? QColor(255, 255, 255, 60) : QColor(20, 24, 32, 46));
  p.drawEllipse(QRectF(0, 0, d, d));
  p.setBrush(QColor(Qt::white));
  p.drawEllipse(QRectF(1, 1, d - 2, d - 2));
  QColor ink(colour);
  // Text that Qt cannot parse as a colour shows the default ink.
  if (!ink.isValid()) ink = QColor(qs(DEFAULT_COLOR));
  p.setBrush(ink);
  p.drawEllipse(QRectF(3, 3, d - 6, d - 6));
  if (ringed) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(theme::color("accent"), 1.0));
    p.drawEllipse(QRectF(0, 0, d - 1, d - 1));
  }
  return pm;
}

// Shows the real thickness, limited to 1..d, so d must be at least 1. The round caps add half the
// width at each end: with d = 34 and width 6 the line runs from 8 to 26 and its caps reach 5 and
// 29.
QPixmap _stroke_pixmap(int width, bool marked, int d) {
  QPixmap pm = blank_glyph(d);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  if (marked) {
    p.setPen(Qt::NoPen);
    p.setBrush(theme::color("toolbar_active_bg"));
    p.drawRoundedRect(QRectF(1, 1, d - 2, d - 2), 8, 8);
  }
  QPen pen(theme::color(marked ? "toolbar_active_icon" : "toolbar_icon"));
  pen.setWidthF(std::clamp(width, 1, d));
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  p.drawLine(QPointF(8, d / 2.0), QPointF(d - 8, d / 2.0));
  return pm;
}

// Draws bars that grow to the right, the first `lit` of them in full colour. With d = 20 and three
// bars, each is 3.2 wide with gaps of 2.2, so the group is 14 wide and starts at 3; the heights
// are 6, 10 and 14, all standing on y = 16.
QPixmap _quality_pixmap(int lit, bool current, int d) {
  QPixmap pm = blank_glyph(d);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const QColor lit_colour = theme::color(current ? "toolbar_active_icon" : "toolbar_icon");
  const QColor dim_colour = with_alpha(theme::color("toolbar_icon"), 70);
  const int bars = quality::BARS;
  const double bw = 0.16 * d;
  const double gap = 0.11 * d;
  const double x0 = (d - (bars * bw + (bars - 1) * gap)) / 2.0;
  const double base = 0.8 * d;
  for (int i = 0; i < bars; ++i) {
    const double h = d * (0.3 + 0.2 * i);
    p.setBrush(i < lit ? lit_colour : dim_colour);
    p.drawRoundedRect(QRectF(x0 + i * (bw + gap), base - h, bw, h), 1.2, 1.2);
  }
  return pm;
}

QPixmap _redact_style_pixmap(const QString& style, bool current, int d) {
  QPixmap pm = blank_glyph(d);
  QPainter p(&pm);
  p.setPen(Qt::NoPen);
  const QColor ink = theme::color(current ? "toolbar_active_icon" : "toolbar_icon");
  const double inset = 0.14 * d;
  // For d = 20 the inset is 2.8, which leaves a box of 14.4 and, in the chequered glyph, cells of
  // 4.8.
  const QRectF box(inset, inset, d - 2 * inset, d - 2 * inset);
  if (style == qs(REDACT_BLOCK)) {
    p.setBrush(ink);
    p.drawRoundedRect(box, 2, 2);
    return pm;
  }
  // Every style other than REDACT_BLOCK gets the 3 x 3 chequer, with full ink where i + j is even,
  // so the corners and the centre are the strong cells.
  const double cw = box.width() / 3.0;
  const double ch = box.height() / 3.0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      // Each cell overlaps its neighbours a little, so no seams show between them.
      p.fillRect(QRectF(box.left() + i * cw, box.top() + j * ch, cw + 0.6, ch + 0.6),
                 (i + j) % 2 == 0 ? ink : with_alpha(ink, 105));
  return pm;
}

// Scales a 48 px icon to the wanted size. The colour is passed on as #rrggbb, so its alpha has no
// effect, and save/restore keeps the smoothing hint from leaking into the caller's painter.
void paint_mic(QPainter& painter, const QPointF& centre, double size, const QColor& colour) {
  const QPixmap mic = assets::icon_pixmap("mic", colour.name(QColor::HexRgb).toStdString(), 48, 1.0);
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawPixmap(QRectF(centre.x() - size / 2.0, centre.y() - size / 2.0, size, size), mic,
                     QRectF(0, 0, mic.width(), mic.height()));
  painter.restore();
}

// ---- TalkButton --------------------------------------------------------------------------

TalkButton::TalkButton(QWidget* parent) : QPushButton(parent), _levels(WAVE_BARS, 0.0) {
  setObjectName("talk");
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
  setAutoDefault(false);
  setFixedSize(IDLE_W, BTN);
  setToolTip("Add voice \u2014 start recording");
}

// Returning early on an unchanged state keeps a repeated call from wiping the running wave. A real
// change fills the history with zeros, so each recording starts flat. The fixed width changes too,
// so the surrounding toolbar has to adjust its size afterwards.
void TalkButton::set_recording(bool on) {
  if (on == _recording) return;
  _recording = on;
  _levels.assign(WAVE_BARS, 0.0);
  setFixedSize(on ? REC_W : IDLE_W, BTN);
  setToolTip(on ? "Recording \u2014 speak your prompt" : "Add voice \u2014 start recording");
  update();
}

// Keeps the newest WAVE_BARS levels, oldest first. NaN is dropped because std::clamp would let it
// through, while infinities end up as 0 or 1. Levels that arrive outside a recording are ignored.
void TalkButton::push_level(double level) {
  if (!_recording || std::isnan(level)) return;
  _levels.push_back(std::clamp(level, 0.0, 1.0));
  while (_levels.size() > static_cast<std::size_t>(WAVE_BARS)) _levels.erase(_levels.begin());
  update();
}

// Hover is tracked by hand because paintEvent draws the whole button and never hands over to the
// style.
void TalkButton::enterEvent(QEnterEvent* event) {
  _hover = true;
  update();
  QPushButton::enterEvent(event);
}

void TalkButton::leaveEvent(QEvent* event) {
  _hover = false;
  update();
  QPushButton::leaveEvent(event);
}

void TalkButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  // Half a pixel off each side keeps the antialiased edge inside the widget.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  if (_recording) {
    p.setBrush(theme::color("talk_bg"));
    p.drawRoundedRect(r, 9, 9);
    // With r.left() at 0.5 the centre is at x = 14, so the 18 px microphone covers 5 to 23 and the
    // wave starts at 29.5.
    const QPointF mic_centre(r.left() + 4 + 9.5, r.center().y());
    paint_mic(p, mic_centre, 18, theme::color("talk_fg"));
    const double left = mic_centre.x() + 9.5 + 6;
    // The wave stops 8 px short of the right edge; the lower limit of 0 keeps a narrow button from
    // giving a negative width.
    const QRectF wave(left, r.top(), std::max(0.0, r.right() - 8 - left), r.height());
    theme::paint_wave_bars(p, wave, theme::color("accent"), _levels, 6, 18.0);
    return;
  }
  if (_hover) {
    p.setBrush(theme::color("accent_tint"));
    p.drawRoundedRect(r, 9, 9);
  }
  paint_mic(p, r.center(), 19, theme::color("toolbar_icon"));
}

// ---- Pickers -----------------------------------------------------------------------------

Picker::Picker(const char* object_name, QWidget* parent) : QWidget(parent) {
  // The name must be set before _style runs, since the style sheet selects the panel by it.
  setObjectName(object_name);
  setWindowFlags(Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_StyledBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  // The lambda reads rect() when it is called, so it gives the outline for the size at that
  // moment. It uses the same radius as the style sheet, and the two must stay equal for the
  // corners to match.
  winsys::keep_outline(this, [this] {
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), PANEL_RADIUS, PANEL_RADIUS);
    return path;
  });
}

void Picker::paintEvent(QPaintEvent*) {
  // A translucent window skips the styled background, so the panel is drawn here.
  QStyleOption opt;
  opt.initFrom(this);
  QPainter p(this);
  style()->drawPrimitive(QStyle::PE_Widget, &opt, &p, this);
}

// Constructors call this last: the loop reaches only buttons already in _buttons. `extra` follows
// the base button rule, so where both set the same property with equal weight, the later one wins.
void Picker::_style(const std::string& extra) {
  const std::string name = objectName().toStdString();
  setStyleSheet(qs("QWidget#" + name + " { background: " + css("popover_bg") + "; border: 1px solid " +
                   css("popover_border") + "; border-radius: " + std::to_string(PANEL_RADIUS) + "px; }" +
                   "QPushButton { background: transparent; border: none; }" + extra));
  for (QPushButton* b : _buttons) {
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoDefault(false);
  }
}

// The pick is reported first and the picker closed after, so listeners run while it still exists.
// The picker is also the connection's context, so the connection ends with it.
void Picker::_wire(QPushButton* button, std::function<void()> emit_pick) {
  connect(button, &QPushButton::clicked, this, [this, emit_pick = std::move(emit_pick)] {
    // Whoever listens may tear the toolbar down, and this picker with it.
    QPointer<Picker> self(this);
    emit_pick();
    if (self) close();
  });
}

InkPopover::InkPopover(const QString& current, QWidget* parent) : Picker("inkPopover", parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(13, 12, 13, 12);
  row->setSpacing(9);
  // Each lambda copies its colour, since the loop variable is gone by the time a button is
  // clicked. The comparison ignores case, so "#FF0000" and "#ff0000" ring the same swatch.
  for (std::string_view c : COLORS) {
    const QString colour = qs(c);
    auto* b = new QPushButton(this);
    b->setFixedSize(DOT + 6, DOT + 6);
    b->setIconSize(QSize(DOT, DOT));
    b->setIcon(QIcon(_swatch_pixmap(colour, colour.compare(current, Qt::CaseInsensitive) == 0)));
    b->setProperty("colour", colour);
    row->addWidget(b);
    _buttons.push_back(b);
    _wire(b, [this, colour] { emit picked(colour); });
  }
  // A radius of half the button's side makes the button round.
  _style("QPushButton { border-radius: " + std::to_string((DOT + 6) / 2) + "px; }");
}

StrokePopover::StrokePopover(int current, QWidget* parent) : Picker("strokePopover", parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 10, 12, 10);
  row->setSpacing(7);
  // If `current` is not among STROKE_WIDTHS, no entry is marked.
  for (int w : STROKE_WIDTHS) {
    auto* b = new QPushButton(this);
    b->setFixedSize(BTN, BTN);
    b->setIconSize(QSize(BTN, BTN));
    b->setIcon(QIcon(_stroke_pixmap(w, w == current)));
    b->setProperty("stroke", w);
    row->addWidget(b);
    _buttons.push_back(b);
    _wire(b, [this, w] { emit picked(w); });
  }
  _style("QPushButton { border-radius: 9px; }");
}

namespace {

// The text rows shared by the quality and redaction-style pickers.
QPushButton* text_row(QWidget* parent, const QString& label, const QString& tooltip, const QPixmap& glyph,
                      bool current) {
  auto* b = new QPushButton(label, parent);
  // Checkable only so that the :checked rule in row_css can paint the current row. A click may
  // toggle the row, but _wire then closes the picker and the next opening builds new rows.
  b->setCheckable(true);
  b->setChecked(current);
  b->setToolTip(tooltip);
  b->setIcon(QIcon(glyph));
  b->setIconSize(QSize(ICON, ICON));
  b->setFont(chip_font());
  // Each row carries its own text colour: the current one reads in the active colour.
  b->setStyleSheet(qs("QPushButton { color: " + hex(current ? "toolbar_active_icon" : "toolbar_icon") + "; }"));
  return b;
}

// Both text pickers share these rules and differ only in the padding to the right of the label.
// The :checked rule comes after :hover, so the current row keeps its active background under the
// pointer.
std::string row_css(int right_padding) {
  return "QPushButton { text-align: left; padding: 5px " + std::to_string(right_padding) +
         "px 5px 8px; border-radius: 9px; }"
         "QPushButton:hover { background: " + css("accent_tint") + "; }"
         "QPushButton:checked { background: " + css("toolbar_active_bg") + "; }";
}

}  // namespace

QualityPopover::QualityPopover(const util::Json& current, QWidget* parent) : Picker("qualityPopover", parent) {
  // Normalised first, because the rows are compared with plain tier names.
  const std::string now = quality::normalize(current);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(8, 8, 8, 8);
  col->setSpacing(3);
  // ORDER is walked backwards, so its last tier becomes the top row.
  for (auto it = quality::ORDER.rbegin(); it != quality::ORDER.rend(); ++it) {
    const std::string tier(*it);
    const bool is_current = tier == now;
    auto* b = text_row(this, qs(quality::label(tier)), qs(quality::blurb(tier)),
                       _quality_pixmap(quality::lit_bars(tier), is_current), is_current);
    b->setProperty("tier", qs(tier));
    col->addWidget(b);
    _buttons.push_back(b);
    _wire(b, [this, t = qs(tier)] { emit picked(t); });
  }
  _style(row_css(12));
}

RedactStylePopover::RedactStylePopover(const QString& current, QWidget* parent)
    : Picker("redactPopover", parent) {
  // The given style goes through redact_style before it is compared, so the marked row follows the
  // same rule that the toolbar applies to a picked style.
  const QString now = qs(redact_style(current.toStdString()));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(8, 8, 8, 8);
  col->setSpacing(3);
  for (const Row& r : ROWS) {
    const QString style = qs(r.style);
    const bool is_current = style == now;
    auto* b = text_row(this, qs(r.label), qs(r.tooltip), _redact_style_pixmap(style, is_current), is_current);
    b->setProperty("style", style);
    col->addWidget(b);
    _buttons.push_back(b);
    _wire(b, [this, style] { emit picked(style); });
  }
  _style(row_css(14));
}

}  // namespace detail

// ---- AnnotationToolbar -------------------------------------------------------------------

AnnotationToolbar::AnnotationToolbar(QWidget* parent)
    : QWidget(parent),
      _color(qs(DEFAULT_COLOR)),
      _stroke(DEFAULT_WIDTH),
      _redact_style(qs(DEFAULT_REDACT_STYLE)),
      _active_tool(qs(PEN)),
      _quality(qs(quality::DEFAULT)) {
  // _build_style selects the toolbar by this name. WA_StyledBackground is needed because a plain
  // QWidget subclass does not paint a style sheet's background by itself.
  setObjectName("veltrinToolbar");
  setAttribute(Qt::WA_StyledBackground);
  // The overlay's tool cursor must not show over the toolbar.
  setCursor(Qt::ArrowCursor);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(6, 6, 6, 6);
  row->setSpacing(2);
  auto add_sep = [&] {
    QFrame* s = separator(this);
    _seps.push_back(s);
    row->addSpacing(3);
    row->addWidget(s, 0, Qt::AlignVCenter);
    row->addSpacing(3);
  };

  // The tool buttons are checkable but share no button group; _show_tool_on is what keeps just one
  // of them checked.
  for (const auto& spec : detail::TOOL_SPECS) {
    const QString id = qs(spec.id);
    QPushButton* b = plain_button(this, qs(spec.tooltip), true);
    _tool_btns[id] = b;
    row->addWidget(b);
    connect(b, &QPushButton::clicked, this, [this, id] { _pick_tool(id); });
  }
  add_sep();

  _color_btn = plain_button(this, "Colour");
  row->addWidget(_color_btn);
  connect(_color_btn, &QPushButton::clicked, this, &AnnotationToolbar::_open_ink);
  _stroke_btn = plain_button(this, "Line thickness");
  _stroke_btn->setIconSize(QSize(20, 20));
  row->addWidget(_stroke_btn);
  connect(_stroke_btn, &QPushButton::clicked, this, &AnnotationToolbar::_open_stroke);
  add_sep();

  _undo_btn = plain_button(this, "Undo");
  row->addWidget(_undo_btn);
  // Signal wired to signal: the toolbar keeps no undo state and only passes the click on. Talk,
  // minimise, cancel and confirm work the same way.
  connect(_undo_btn, &QPushButton::clicked, this, &AnnotationToolbar::undoRequested);
  add_sep();

  _talk_btn = new detail::TalkButton(this);
  row->addWidget(_talk_btn);
  connect(_talk_btn, &QPushButton::clicked, this, &AnnotationToolbar::talkRequested);
  _min_btn = plain_button(this, "Hide overlay \u2014 keep recording");
  // Hidden until set_recording(true), as it makes sense only while a recording runs.
  _min_btn->hide();
  row->addWidget(_min_btn);
  connect(_min_btn, &QPushButton::clicked, this, &AnnotationToolbar::minimizeRequested);
  add_sep();

  // The tooltip is empty here because _refresh_icons writes the text that fits the on or off
  // state.
  _win_btn = plain_button(this, QString(), true);
  _win_btn->setChecked(true);
  row->addWidget(_win_btn);
  // clicked carries the state after the toggle and does not fire on setChecked, so set_window_snap
  // cannot loop back through here.
  connect(_win_btn, &QPushButton::clicked, this, [this](bool on) {
    _window_snap = on;
    _refresh_icons();
    emit windowSnapToggled(on);
  });
  add_sep();

  _quality_btn = plain_button(this, QString());
  _quality_btn->setObjectName("quality");
  _quality_btn->setFont(chip_font());
  // Fixed, so neither the toolbar nor the overlay's placement of it moves when the tier changes.
  _quality_btn->setFixedSize(chip_width(), detail::BTN);
  row->addWidget(_quality_btn);
  connect(_quality_btn, &QPushButton::clicked, this, &AnnotationToolbar::_open_quality);
  add_sep();

  _cancel_btn = plain_button(this, "Cancel (Esc)");
  _cancel_btn->setIconSize(QSize(18, 18));
  row->addWidget(_cancel_btn);
  connect(_cancel_btn, &QPushButton::clicked, this, &AnnotationToolbar::cancelRequested);
  _confirm_btn = plain_button(this, "Confirm (Enter)");
  _confirm_btn->setObjectName("confirm");
  row->addWidget(_confirm_btn);
  connect(_confirm_btn, &QPushButton::clicked, this, &AnnotationToolbar::doneRequested);

  // The order matters: _show_tool_on sets the checks that _refresh_icons reads, and adjustSize
  // measures the finished row.
  _build_style();
  _show_tool_on(_active_tool);
  _refresh_icons();
  adjustSize();
}

AnnotationToolbar::~AnnotationToolbar() = default;

// Measures every tier's text in the button's own font and takes the widest. With an icon of 20 and
// a widest text of 60 the result is 20 + 4 + 60 + 18 = 102. The 18 has to cover the 8 px of
// padding that _build_style sets on each side.
int AnnotationToolbar::chip_width() {
  const QFontMetrics fm(chip_font());
  int widest = 0;
  for (std::string_view tier : quality::ORDER) widest = std::max(widest, fm.horizontalAdvance(chip_text(std::string(tier))));
  return detail::ICON + 4 + widest + 18;
}

// Used both for measuring in chip_width and for the text shown, so a change here keeps the two in
// step.
QString AnnotationToolbar::chip_text(const util::Json& tier) {
  return qs(quality::short_label(tier)) + QStringLiteral("  \u25BE");
}

void AnnotationToolbar::_build_style() {
  // Rules with an object name outweigh the general button rules, which is how the confirm button
  // keeps its own background on hover. Colours are written in as text, so a theme change shows
  // only once the sheet is built again.
  setStyleSheet(qs("QWidget#veltrinToolbar { background: " + css("toolbar_bg") + "; border: 1px solid " +
                   css("toolbar_border") + "; border-radius: 14px; }"
                   "QPushButton { background: transparent; border: none; border-radius: 9px; }"
                   "QPushButton:hover { background: " + css("accent_tint") + "; }"
                   "QPushButton:checked { background: " + css("toolbar_active_bg") + "; }"
                   "QPushButton#quality { color: " + hex("toolbar_icon") + "; padding-left: 8px; padding-right: 8px; }"
                   "QPushButton#confirm, QPushButton#confirm:checked { background: " + hex("confirm_bg") + "; }"
                   "QPushButton#confirm:hover { background: " + hex("accent_hover") + "; }"
                   "QFrame#sep { background: " + css("toolbar_divider") + "; border: none; }"));
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setBlurRadius(30);
  shadow->setOffset(0, 10);
  shadow->setColor(theme::is_dark() ? QColor(0, 0, 0, 150) : QColor(20, 24, 40, 105));
  // The widget takes ownership of the effect and deletes any earlier one, so calling this again
  // does not pile up shadows.
  setGraphicsEffect(shadow);
}

// Redraws every button from the stored choices and the current check states, so callers update
// those first. Looking up a tool with at() relies on the constructor having made a button for each
// entry of TOOL_SPECS.
void AnnotationToolbar::_refresh_icons() {
  const std::string icon_c = hex("toolbar_icon");
  const std::string active_c = hex("toolbar_active_icon");
  for (const auto& spec : detail::TOOL_SPECS) {
    QPushButton* b = _tool_btns.at(qs(spec.id));
    b->setIcon(assets::icon(spec.icon, b->isChecked() ? active_c : icon_c, detail::ICON));
  }
  _undo_btn->setIcon(assets::icon("undo", icon_c, detail::ICON));
  _win_btn->setIcon(assets::icon("crop-frame", _win_btn->isChecked() ? active_c : icon_c, detail::ICON));
  _cancel_btn->setIcon(assets::icon("cancel", hex("cancel_icon"), 18));
  _confirm_btn->setIcon(assets::icon("confirm", hex("confirm_fg"), detail::ICON));
  _color_btn->setIcon(QIcon(detail::_swatch_pixmap(_color, false)));
  _stroke_btn->setIcon(assets::icon("stroke-width", icon_c, 20));
  _min_btn->setIcon(assets::icon("minimize", icon_c, detail::ICON));
  _quality_btn->setIcon(assets::icon("image-quality", icon_c, detail::ICON));

  // A disabled toggle keeps the explanation the overlay gave it.
  if (_win_btn->isEnabled())
    _win_btn->setToolTip(_window_snap
                             ? "Window capture: on \u2014 click a window to snap to it (click to turn off)"
                             : "Window capture: off \u2014 drag to select only (click to turn on)");
  const util::Json tier(_quality.toStdString());
  _quality_btn->setText(chip_text(tier));
  _quality_btn->setToolTip(qs("Capture quality: " + quality::label(tier) + " \u2014 " + quality::blurb(tier)));
}

QPushButton* AnnotationToolbar::tool_button(const QString& tool) const {
  auto it = _tool_btns.find(tool);
  return it == _tool_btns.end() ? nullptr : it->second;
}

// Sets every button, not just two, so it also restores the check on an active tool that a click
// has just switched off. It neither redraws icons nor emits; callers do that.
void AnnotationToolbar::_show_tool_on(const QString& tool) {
  _active_tool = tool;
  for (auto& [id, b] : _tool_btns) b->setChecked(id == tool);
}

// Qt has already toggled the clicked button when this runs. With the pen active, a click on REDACT
// selects it and emits toolSelected; a second click finds it active and opens the style picker
// without emitting. Any other active tool clicked again stays checked and emits once more.
void AnnotationToolbar::_pick_tool(const QString& tool) {
  if (!_tool_btns.count(tool)) return;
  if (tool == qs(REDACT) && _active_tool == tool) {
    // A second click asks for the style; the click's own toggling is undone.
    _show_tool_on(tool);
    _refresh_icons();
    _open_redact();
    return;
  }
  _show_tool_on(tool);
  _refresh_icons();
  emit toolSelected(tool);
}

// Unknown ids are ignored, so the toolbar cannot end up with no tool checked.
void AnnotationToolbar::set_active_tool(const QString& tool) {
  if (!_tool_btns.count(tool)) return;
  _show_tool_on(tool);
  _refresh_icons();
}

void AnnotationToolbar::set_quality(const util::Json& tier) {
  _quality = qs(quality::normalize(tier));
  _refresh_icons();
}

void AnnotationToolbar::set_window_snap(bool on) {
  _window_snap = on;
  _win_btn->setChecked(on);
  _refresh_icons();
}

// _refresh_icons leaves the tooltip of a disabled button alone, so the reason set here stays. Once
// support returns, the same call writes the normal on or off text again.
void AnnotationToolbar::set_window_detection_supported(bool supported) {
  _win_btn->setEnabled(supported);
  if (!supported) _win_btn->setToolTip(DETECTION_UNAVAILABLE_TIP);
  _refresh_icons();
}

// The size is adjusted last, after the talk button has changed width and the minimise button has
// appeared or gone.
void AnnotationToolbar::set_recording(bool on) {
  _talk_btn->set_recording(on);
  _min_btn->setVisible(on);
  adjustSize();
}

void AnnotationToolbar::push_level(double level) { _talk_btn->push_level(level); }

QScreen* AnnotationToolbar::_toolbar_screen() const { return screen(); }

void AnnotationToolbar::_place_and_show(QWidget* picker, QWidget* button, int dx, bool may_flip) {
  // The picker needs its final height before the test for room below the button.
  picker->adjustSize();
  const QPoint bottom_left = button->mapToGlobal(button->rect().bottomLeft());
  QPoint at(bottom_left.x() + dx, bottom_left.y() + 6);
  if (may_flip) {
    if (QScreen* s = _toolbar_screen()) {
      // For example, with the button from y = 967 to 1000, a screen ending at 1079 and a picker
      // 120 high, the first try at 1006 would reach 1126, so it moves up to 967 - 120 - 6 = 841.
      if (at.y() + picker->height() > s->availableGeometry().bottom())
        at.setY(button->mapToGlobal(button->rect().topLeft()).y() - picker->height() - 6);
    }
  }
  picker->move(at);
  picker->show();
}

// deleteLater leaves the old picker alive until control is back in the event loop, so it may still
// be finishing its own click. The QPointer turns null by itself if a picker dies some other way.
template <class P>
static void replace_picker(QPointer<P>& slot, P* fresh) {
  // Each opening builds a fresh picker; the one it replaces has no further use.
  if (slot) slot->deleteLater();
  slot = fresh;
}

// The choice is stored before the signal goes out, so the swatch and the next picker's ring
// already show it when listeners run. Neither this picker nor the stroke picker may flip above its
// button.
void AnnotationToolbar::_open_ink() {
  auto* pop = new detail::InkPopover(_color, this);
  replace_picker(_popover, pop);
  connect(pop, &detail::InkPopover::picked, this, [this](const QString& c) {
    _color = c;
    _refresh_icons();
    emit colorSelected(c);
  });
  _place_and_show(pop, _color_btn, -10, false);
}

void AnnotationToolbar::_open_stroke() {
  auto* pop = new detail::StrokePopover(_stroke, this);
  replace_picker(_stroke_popover, pop);
  // No icon refresh is needed, because the stroke button's icon does not depend on the width.
  connect(pop, &detail::StrokePopover::picked, this, [this](int w) {
    _stroke = w;
    emit strokeSelected(w);
  });
  _place_and_show(pop, _stroke_btn, -10, false);
}

void AnnotationToolbar::_open_quality() {
  auto* pop = new detail::QualityPopover(util::Json(_quality.toStdString()), this);
  replace_picker(_quality_popover, pop);
  connect(pop, &detail::QualityPopover::picked, this, [this](const QString& t) {
    // The normalised tier is stored and emitted, so listeners get the same value that the chip
    // shows.
    _quality = qs(quality::normalize(util::Json(t.toStdString())));
    _refresh_icons();
    emit qualitySelected(_quality);
  });
  _place_and_show(pop, _quality_btn, -10, true);
}

void AnnotationToolbar::_open_redact() {
  auto* pop = new detail::RedactStylePopover(_redact_style, this);
  replace_picker(_redact_popover, pop);
  connect(pop, &detail::RedactStylePopover::picked, this, [this](const QString& s) {
    _redact_style = qs(veltrin::redact_style(s.toStdString()));
    emit redactStyleSelected(_redact_style);
  });
  // The picker hangs from the REDACT tool's own button, and _pick_tool has checked that this
  // button exists before coming here.
  _place_and_show(pop, _tool_btns.at(qs(REDACT)), -6, true);
}

void AnnotationToolbar::_close_pickers() {
  // The list turns each QPointer into a plain pointer, which is null for a picker never opened or
  // already deleted. Closed pickers stay allocated until the next opening replaces them or the
  // toolbar, their parent, is destroyed.
  for (QWidget* w : std::initializer_list<QWidget*>{_popover, _stroke_popover, _quality_popover, _redact_popover})
    if (w && w->isVisible()) w->close();
}

void AnnotationToolbar::hideEvent(QHideEvent* event) {
  // A picker is a window of its own: it would stay on screen after the overlay hid or faded.
  _close_pickers();
  QWidget::hideEvent(event);
}

}  // namespace vv::veltrin
