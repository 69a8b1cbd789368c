/*
 * Draws a switch, a segmented picker, a wrapping drop-down and a clickable container, and works
 * out their sizes and hit areas. The switch turns its toggled signal into an animation whose steps
 * come back through setKnobPos and repaint it. The picker takes painting and hit tests from the
 * same rectangles, so the visible segment is the one that answers a click. In the drop-down, the
 * closed box and the list rows share one text measurement based on the combo's width, so a resize,
 * a show or a new selection asks the layout for a fresh size.
 */
#include "veltrinvoice/ui/ui_controls.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QEasingCurve>
#include <QFontMetrics>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <algorithm>
#include <cmath>

#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/util/rounding.h"

namespace vv::ui_controls {

namespace {

// Linear mix of two channel values; t must lie in 0..1 or the result can leave 0..255. From 100 to
// 200 at t = 0.5 gives 150, while 0 to 5 gives 2.5, which rounds to the even 2.
int blend_channel(int a, int b, double t) {
  return static_cast<int>(util::round_half_even(a + (b - a) * t));
}

// Height of `text` word-wrapped at `width` in `fm` (a single space stands for empty text).
int wrapped_text_height(const QFontMetrics& fm, const QString& text, int width) {
  // An empty rectangle would collapse the row or box; the space keeps it one line high.
  const QString t = text.isEmpty() ? QStringLiteral(" ") : text;
  // The huge height leaves only the width to limit the layout, and a width below 1 is raised to 1.
  return fm.boundingRect(QRect(0, 0, std::max(1, width), 1 << 20), Qt::TextWordWrap, t).height();
}

}  // namespace

// ---- ToggleSwitch ----------------------------------------------------------------------

ToggleSwitch::ToggleSwitch(QWidget* parent) : QCheckBox(parent) {
  setText(QString());
  setCursor(Qt::PointingHandCursor);
  setFixedSize(TRACK_W, TRACK_H);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  knob_pos_ = isChecked() ? 1.0 : 0.0;
  // The animation finds its target by the property name, so "knobPos" must match the Q_PROPERTY in
  // the header. The switch is its parent and deletes it.
  anim_ = new QPropertyAnimation(this, "knobPos", this);
  anim_->setDuration(ANIMATION_MS);
  anim_->setEasingCurve(QEasingCurve::OutCubic);
  // Listening to toggled rather than clicked lets setChecked calls from code move the knob too.
  connect(this, &QCheckBox::toggled, this, &ToggleSwitch::_on_toggled);
}

// Each animation step lands here. The value is stored as given; paintEvent does the clamping.
void ToggleSwitch::setKnobPos(qreal pos) {
  knob_pos_ = pos;
  update();
}

QSize ToggleSwitch::sizeHint() const { return QSize(TRACK_W, TRACK_H); }

bool ToggleSwitch::hitButton(const QPoint& pos) const { return rect().contains(pos); }

void ToggleSwitch::_on_toggled(bool on) {
  const qreal target = on ? 1.0 : 0.0;
  // A running animation would go on writing knobPos over the new state, so it stops before either
  // branch.
  anim_->stop();
  if (!isVisible()) {
    // A state set before the window shows must paint at rest, not mid-way.
    setKnobPos(target);
    return;
  }
  // Starting from the present position avoids a jump when the switch is flipped mid-way: a knob at
  // 0.4 that is turned off runs from 0.4 to 0.
  anim_->setStartValue(knob_pos_);
  anim_->setEndValue(target);
  anim_->start();
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double t = std::clamp(static_cast<double>(knob_pos_), 0.0, 1.0);
  const QColor off = theme::color("toggle_off");
  const QColor on = theme::color("accent");
  QColor track(blend_channel(off.red(), on.red(), t), blend_channel(off.green(), on.green(), t),
               blend_channel(off.blue(), on.blue(), t), blend_channel(off.alpha(), on.alpha(), t));
  // A disabled track has half its alpha but at least 40: 255 becomes 127, and 60 becomes 40 rather
  // than 30.
  if (!isEnabled()) track.setAlpha(std::max(40, track.alpha() / 2));
  p.setPen(Qt::NoPen);
  p.setBrush(track);
  p.drawRoundedRect(QRectF(0.5, 0.5, TRACK_W - 1, TRACK_H - 1), 11.5, 11.5);

  // The travel is 40 - 19 - 4 = 17, so the knob's left edge runs from 2 to 19 and leaves the same
  // margin of 2 at both ends.
  const double travel = TRACK_W - KNOB - 2 * MARGIN;
  const double left = MARGIN + t * travel;
  // The shadow sits 0.6 pixels lower than the knob and is painted first, so only its lower rim
  // stays visible.
  p.setBrush(QColor(0, 0, 0, 45));
  p.drawEllipse(QRectF(left, 2.6, KNOB, KNOB));
  p.setBrush(theme::color("toggle_knob"));
  p.drawEllipse(QRectF(left, MARGIN, KNOB, KNOB));
}

// ---- SegmentedControl ------------------------------------------------------------------

SegmentedControl::SegmentedControl(QWidget* parent) : QWidget(parent) {
  setCursor(Qt::PointingHandCursor);
  // Without tracking, move events arrive only while a button is held, and hovering would show
  // nothing.
  setMouseTracking(true);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // Set on the widget itself so that sizeHint measures with the same font that paintEvent draws
  // with.
  setFont(theme::ui_font(12, QFont::DemiBold));
}

void SegmentedControl::addItem(const QString& text, const QVariant& data) {
  items_.push_back(Item{text, data});
  if (current_ < 0) current_ = 0;
  // The size hint depends on the items, so the layout must ask for it again.
  updateGeometry();
  update();
}

// The first match wins when data repeats. The -1 for no match can go straight to setCurrentIndex,
// which ignores it.
int SegmentedControl::findData(const QVariant& data) const {
  for (int i = 0; i < count(); ++i)
    if (items_[static_cast<std::size_t>(i)].data == data) return i;
  return -1;
}

int SegmentedControl::findText(const QString& text) const {
  for (int i = 0; i < count(); ++i)
    if (items_[static_cast<std::size_t>(i)].text == text) return i;
  return -1;
}

// The range check also serves currentData on an empty control, where the current index is -1 and
// the result is an invalid QVariant.
QVariant SegmentedControl::itemData(int index) const {
  if (index < 0 || index >= count()) return QVariant();
  return items_[static_cast<std::size_t>(index)].data;
}

QString SegmentedControl::itemText(int index) const {
  if (index < 0 || index >= count()) return QString();
  return items_[static_cast<std::size_t>(index)].text;
}

void SegmentedControl::setCurrentIndex(int index) {
  if (index < 0 || index >= count() || index == current_) return;
  // Stored before the signal, so a slot that asks for currentIndex or currentData gets the new
  // selection.
  current_ = index;
  update();
  emit currentIndexChanged(index);
}

// Each segment gets the width of the widest text. Three items with a widest text of 50 need 76
// each, so 6 + 228 + 4 = 238 in all; an empty control falls back to the minimum of 48.
QSize SegmentedControl::sizeHint() const {
  const QFontMetrics fm(font());
  int widest = items_.empty() ? 24 : 0;
  for (const auto& item : items_) widest = std::max(widest, fm.horizontalAdvance(item.text));
  const int seg_w = widest + 2 * PAD_X;
  const int n = count();
  const int w = 2 * INSET + n * seg_w + GAP * std::max(0, n - 1);
  const int h = 2 * INSET + fm.height() + 2 * PAD_Y;
  return QSize(std::max(48, w), std::max(30, h));
}

std::vector<QRectF> SegmentedControl::segmentRects() const {
  std::vector<QRectF> out;
  const int n = count();
  // Leaving here keeps the division by n below from dividing by zero.
  if (n == 0) return out;
  const QRectF inner = QRectF(rect()).adjusted(INSET, INSET, -INSET, -INSET);
  // Shares out the actual width, not the hint. At 238 wide the inner width is 232, each segment is
  // (232 - 4) / 3 = 76, and the left edges are 3, 81 and 159.
  const double seg_w = (inner.width() - GAP * (n - 1)) / n;
  for (int i = 0; i < n; ++i) out.emplace_back(inner.left() + i * (seg_w + GAP), inner.top(), seg_w, inner.height());
  return out;
}

// Gives -1 for the gaps between segments and the inset around them, which then neither select nor
// highlight.
int SegmentedControl::_segment_at(const QPointF& pos) const {
  const auto rects = segmentRects();
  for (std::size_t i = 0; i < rects.size(); ++i)
    if (rects[i].contains(pos)) return static_cast<int>(i);
  return -1;
}

void SegmentedControl::mousePressEvent(QMouseEvent* event) {
  const int i = _segment_at(event->position());
  if (i < 0) {
    QWidget::mousePressEvent(event);
    return;
  }
  setCurrentIndex(i);
  event->accept();
}

void SegmentedControl::mouseMoveEvent(QMouseEvent* event) {
  const int i = _segment_at(event->position());
  // Move events come in streams, so a repaint is asked for only when the pointer enters another
  // segment or a gap.
  if (i != hovered_) {
    hovered_ = i;
    update();
  }
  QWidget::mouseMoveEvent(event);
}

void SegmentedControl::leaveEvent(QEvent* event) {
  // No move event follows once the pointer is outside, so the highlight would otherwise stay.
  hovered_ = -1;
  update();
  QWidget::leaveEvent(event);
}

void SegmentedControl::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(theme::color("segment_track"));
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), RADIUS, RADIUS);
  const auto rects = segmentRects();
  p.setFont(font());
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const bool current = static_cast<int>(i) == current_;
    // The current segment keeps its own look under the pointer; the hover tint is for the others.
    if (current || static_cast<int>(i) == hovered_) {
      // The previous pass left a text pen set, which would outline this background.
      p.setPen(Qt::NoPen);
      p.setBrush(theme::color(current ? "segment_active_bg" : "accent_tint"));
      p.drawRoundedRect(rects[i], 6, 6);
    }
    p.setPen(theme::color(current ? "segment_active_fg" : "segment_fg"));
    p.drawText(rects[i], Qt::AlignCenter, items_[i].text);
  }
}

// ---- SettingsCombo and its rows ----------------------------------------------------------

namespace detail {

// The combo is also the QObject parent, which ties the delegate's lifetime to the widget it points
// at.
WrapItemDelegate::WrapItemDelegate(QComboBox* combo) : QStyledItemDelegate(combo), combo_(combo) {}

// For a combo 300 wide this is 300 - 22 - 24 = 254; very narrow combos are measured at 48.
int WrapItemDelegate::available_width() const { return std::max(48, combo_->width() - FRAME - 2 * HPAD); }

QSize WrapItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem opt = option;
  initStyleOption(&opt, index);
  const QFontMetrics fm(opt.font);
  return QSize(combo_->width(), wrapped_text_height(fm, opt.text, available_width()) + 2 * VPAD);
}

void WrapItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem opt = option;
  initStyleOption(&opt, index);
  const QString text = opt.text;
  // With the text removed, the style draws only the row's background and selection; the wrapped
  // text is drawn below.
  opt.text.clear();
  QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);

  QColor fg;
  if (!(index.flags() & Qt::ItemIsEnabled))
    fg = theme::color("text_muted");
  else if (opt.state & QStyle::State_Selected)
    fg = opt.palette.color(QPalette::HighlightedText);
  else
    fg = opt.palette.color(QPalette::Text);
  // The view uses the same painter for other rows, so font and pen must be put back.
  painter->save();
  painter->setFont(opt.font);
  painter->setPen(fg);
  painter->drawText(opt.rect.adjusted(HPAD, VPAD, -HPAD, -VPAD), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap,
                    text);
  painter->restore();
}

}  // namespace detail

SettingsCombo::SettingsCombo(QWidget* parent) : QComboBox(parent) {
  setItemDelegate(new detail::WrapItemDelegate(this));
  setMaxVisibleItems(detail::POPUP_ITEMS);
  if (auto* v = view()) {
    v->setTextElideMode(Qt::ElideNone);
    v->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    if (auto* lv = qobject_cast<QListView*>(v)) lv->setWordWrap(true);
  }
  // The new text may wrap to another number of lines, which changes the height hint.
  connect(this, &QComboBox::currentIndexChanged, this, [this](int) {
    updateGeometry();
    update();
  });
}

// A width of 1 or less, including the default 0, means the widget's own width. At 300 the text
// gets 300 - 10 - 34 = 256, and never less than 40.
int SettingsCombo::text_width(int width) const {
  const int w = width > 1 ? width : this->width();
  return std::max(40, w - detail::LPAD - detail::CHEVRON_RES);
}

int SettingsCombo::wrapped_height(int width) const {
  const QFontMetrics fm(font());
  const int h = std::min(wrapped_text_height(fm, currentText(), text_width(width)), detail::MAX_LINES * fm.lineSpacing());
  return h + 2 * detail::VMARGIN;
}

// A width of 1 or less counts as not laid out yet, so the height is then measured at the hinted
// width.
int SettingsCombo::_measure_width(int hint_width) const { return width() > 1 ? width() : hint_width; }

QSize SettingsCombo::sizeHint() const {
  const QSize base = QComboBox::sizeHint();
  const int w = static_cast<int>(util::round_half_even(base.width() * detail::WIDTH_SCALE));
  return QSize(w, std::max(base.height(), wrapped_height(_measure_width(w))));
}

// Has the same width as sizeHint, so a layout does not squeeze the box below its preferred width;
// only the lower bound of the height differs.
QSize SettingsCombo::minimumSizeHint() const {
  const QSize base = QComboBox::sizeHint();
  const int w = static_cast<int>(util::round_half_even(base.width() * detail::WIDTH_SCALE));
  return QSize(w, std::max(QComboBox::minimumSizeHint().height(), wrapped_height(_measure_width(w))));
}

void SettingsCombo::paintEvent(QPaintEvent*) {
  QStylePainter p(this);
  QStyleOptionComboBox opt;
  initStyleOption(&opt);
  const QString text = opt.currentText;
  // The style would draw the text on one line, so it gets none and paints only the frame and its
  // own parts.
  opt.currentText.clear();
  p.drawComplexControl(QStyle::CC_ComboBox, opt);
  p.drawControl(QStyle::CE_ComboBoxLabel, opt);

  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.setFont(font());
  p.setPen(theme::color(isEnabled() ? "field_fg" : "text_muted"));
  p.drawText(QRect(detail::LPAD, detail::VMARGIN, text_width(), height() - 2 * detail::VMARGIN),
             Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, text);

  const QPixmap chevron = assets::icon_pixmap("chevron", theme::color("text_muted"), 30);
  const int side = 15;
  // Ends 12 pixels from the right edge. In a box 300 wide it covers 273 to 288, clear of the text,
  // which stops at 266.
  p.drawPixmap(QRect(width() - 12 - side, static_cast<int>(util::floor_div(height() - side, 2)), side, side), chevron);
}

void SettingsCombo::showPopup() {
  QComboBox::showPopup();
  // Popup-style toolkits widen the list to the longest text; rows here wrap instead, and
  // were measured at the box's width, so the list keeps that width.
  QWidget* popup = view() ? view()->window() : nullptr;
  // The comparison with window() keeps a list that is not in a window of its own from resizing the
  // whole settings window.
  if (popup && popup != window() && popup->width() > width()) popup->resize(width(), popup->height());
}

void SettingsCombo::resizeEvent(QResizeEvent* event) {
  QComboBox::resizeEvent(event);
  // A narrower box may need more lines, so the height hint follows each width change.
  updateGeometry();
  update();
}

void SettingsCombo::showEvent(QShowEvent* event) {
  QComboBox::showEvent(event);
  // Style and font may have been settled only on the way to being shown, so heights measured
  // earlier can be out of date.
  updateGeometry();
  update();
}

// ---- ClickableRow -----------------------------------------------------------------------------

namespace detail {

ClickableRow::ClickableRow(QWidget* parent) : QWidget(parent) {}

void ClickableRow::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  event->accept();
  // Emitted last, so this method touches no member after the slots have run.
  emit clicked();
}

void ClickableRow::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QWidget::mouseReleaseEvent(event);
    return;
  }
  // QWidget's default handler would ignore the release and let it travel on to the parent.
  event->accept();
}

}  // namespace detail

}  // namespace vv::ui_controls
