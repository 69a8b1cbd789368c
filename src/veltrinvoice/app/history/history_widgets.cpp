/*
 * Supplies the history panel's look and its small building blocks: style sheet text, font, colour
 * and pixel-ratio helpers, a few widgets and a wrapping layout. The style functions read the theme
 * manager when called and return finished text, so a theme change shows only once the sheet is
 * built and set again. Their rules find widgets by object name, which the code creating those
 * widgets must set to the same string, as the capture preview does. The layout measures and places
 * its items through one shared routine, so both follow the same row breaks.
 */
#include "veltrinvoice/app/history/history_widgets.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QWidget>

#include <algorithm>

#include "veltrinvoice/app/history/history_filters.h"
#include "veltrinvoice/app/button/menu_style.h"
#include "veltrinvoice/ui/assets.h"

namespace vv::app {

// A colour that cannot be converted, whether by exception or as an invalid QColor, becomes black
// but keeps the requested opacity. The colour's own alpha is ignored; 10, 20, 30 at 0.5 gives
// rgba(10,20,30,0.500).
QString _rgba(const theme::ColorSpec& color, double alpha) {
  QColor c;
  try {
    c = theme::qcolor(color);
  } catch (...) {
  }
  if (!c.isValid()) c = QColor(0, 0, 0);
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha, 0, 'f', 3);
}

// The same reds recur as decimals in the translucent fills below: 251,106,106 is #FB6A6A and
// 239,68,68 is #EF4444. A change here has to be repeated there.
QString _history_red(const theme::detail::ThemeManager& tm) {
  return tm.is_dark() ? QStringLiteral("#FB6A6A") : QStringLiteral("#EF4444");
}

QString _ghost_hover(const theme::detail::ThemeManager& tm) {
  return tm.is_dark() ? QStringLiteral("rgba(255,255,255,0.08)") : QStringLiteral("rgba(20,24,32,0.05)");
}

// The spacing is in pixels; 0 leaves whatever spacing theme::mono_font() chose.
QFont _mono_font(int pixel_size, QFont::Weight weight, double letter_spacing) {
  QFont f = theme::mono_font(pixel_size, weight);
  if (letter_spacing != 0.0) f.setLetterSpacing(QFont::AbsoluteSpacing, letter_spacing);
  return f;
}

// Callers multiply sizes by the result, so a ratio that is not positive, or a missing screen,
// gives 1.0. With a null widget the primary screen decides.
double _widget_dpr(const QWidget* w) {
  if (w) {
    const double r = w->devicePixelRatioF();
    return r > 0 ? r : 1.0;
  }
  if (QScreen* s = QGuiApplication::primaryScreen()) return s->devicePixelRatio();
  return 1.0;
}

QString _token_css(std::string_view token) { return QString::fromStdString(theme::manager().rgba_css(token)); }

// With bad set, the rule carries a selector on the "bad" property, which makes it more specific
// than the plain rule, so it wins on chips that have the property. Qt evaluates such selectors
// when it styles a widget, so changing the property later needs a fresh polish.
QString _history_chip_css(bool bad) {
  const auto& tm = theme::manager();
  const QString bg = bad ? (tm.is_dark() ? QStringLiteral("rgba(251,106,106,0.16)") : QStringLiteral("rgba(239,68,68,0.10)"))
                         : _token_css("accent_tint");
  const QString fg = bad ? _history_red(tm) : _token_css("text_tertiary");
  return QStringLiteral("QLabel#historyChipPill%1 { font-family: %2; font-size: 9px; font-weight: 600; "
                        "border-radius: 5px; padding: 1px 5px; background: %3; color: %4; }")
      .arg(bad ? QStringLiteral("[bad=\"true\"]") : QString(), QString::fromUtf8(_UI_FONT_QSS), bg, fg);
}

// In each section the place numbers start again at %1 and follow the order of that section's arg()
// list, so an argument added in the middle shifts the later ones. Each section ends with a space,
// which keeps its last rule apart from the next section's first.
QString _history_panel_css() {
  const auto& tm = theme::manager();
  const bool dark = tm.is_dark();
  const QString font = QString::fromUtf8(_UI_FONT_QSS);
  const QString ghost = _ghost_hover(tm);
  QString css;
  // Panel, header, count and search toggle.
  css += QStringLiteral(
             "QWidget#historyPanel, QWidget#historyHead, QStackedWidget#historyFilterStack { background: transparent; } "
             "QLabel#historyTitle { font-family: %1; font-size: 14px; font-weight: 600; color: %2; "
             "background: transparent; } "
             "QLabel#historyCount { color: %3; background: %4; border: 1px solid %5; border-radius: 8px; "
             "padding: 3px 6px; } "
             "QPushButton#historySearchBtn { border: none; border-radius: 7px; background: transparent; } "
             "QPushButton#historySearchBtn:hover { background: %6; } "
             "QPushButton#historySearchBtn:checked { background: %7; } ")
             .arg(font, _token_css("text_primary"), _token_css("text_muted"), _token_css("segment_track"),
                  _token_css("border_hairline"), ghost, _token_css("accent_tint"));
  // Filter chips on their track, their sideways scroller, the search field, hairlines.
  css += QStringLiteral(
             "QWidget#historyFilterTrack { background: %1; border-radius: 8px; } "
             "QPushButton#historyChip { font-family: %2; font-size: 10px; font-weight: 500; padding: 4px 11px; "
             "border: none; border-radius: 5px; background: transparent; color: %3; } "
             "QPushButton#historyChip:checked { background: %4; color: %5; font-weight: 600; } "
             "QScrollArea#historyChipScroller, QScrollArea#historyChipScroller > QWidget { background: transparent; } "
             "QScrollArea#historyChipScroller QScrollBar:horizontal { height: 5px; background: transparent; margin: 0; } "
             "QScrollArea#historyChipScroller QScrollBar::handle:horizontal { background: %4; border-radius: 3px; "
             "min-width: 25px; } "
             "QScrollArea#historyChipScroller QScrollBar::add-line:horizontal, "
             "QScrollArea#historyChipScroller QScrollBar::sub-line:horizontal { width: 0; } "
             "QScrollArea#historyChipScroller QScrollBar::add-page:horizontal, "
             "QScrollArea#historyChipScroller QScrollBar::sub-page:horizontal { background: transparent; } "
             "QLineEdit#historySearch { font-family: %2; font-size: 11px; color: %6; background: %7; "
             "border: 1px solid %8; border-radius: 7px; padding: 2px 8px; } "
             "QLineEdit#historySearch:focus { border-color: %9; } ")
             .arg(_token_css("segment_track"), font, _token_css("segment_fg"), _token_css("segment_active_bg"),
                  _token_css("segment_active_fg"), _token_css("field_fg"), _token_css("field_bg"),
                  _token_css("field_border"), _token_css("accent"));
  // The border is off, so the line seen is the frame's own background colour.
  css += QStringLiteral("QFrame#historyHairline { background: %1; border: none; } ").arg(_token_css("border_hairline"));
  // The list, its scroll bar, the empty note and the day captions.
  css += QStringLiteral(
             "QScrollArea#historyScroll, QScrollArea#historyScroll > QWidget, QWidget#historyList "
             "{ background: transparent; } "
             "QScrollArea#historyScroll QScrollBar:vertical { width: 8px; margin: 2px 0; background: transparent; } "
             "QScrollArea#historyScroll QScrollBar::handle:vertical { background: %1; border-radius: 4px; "
             "min-height: 24px; } "
             "QScrollArea#historyScroll QScrollBar::handle:vertical:hover { background: %2; } "
             "QScrollArea#historyScroll QScrollBar::add-line:vertical, "
             "QScrollArea#historyScroll QScrollBar::sub-line:vertical { height: 0; } "
             "QScrollArea#historyScroll QScrollBar::add-page:vertical, "
             "QScrollArea#historyScroll QScrollBar::sub-page:vertical { background: transparent; } "
             "QLabel#historyEmpty { font-family: %3; font-size: 11px; color: %4; padding: 20px 0; "
             "background: transparent; } "
             "QLabel#historyGroup { color: %4; background: transparent; padding: 4px 5px 1px 5px; } ")
             .arg(dark ? QStringLiteral("rgba(255,255,255,0.22)") : QStringLiteral("rgba(20,24,32,0.20)"),
                  dark ? QStringLiteral("rgba(255,255,255,0.34)") : QStringLiteral("rgba(20,24,32,0.32)"), font,
                  _token_css("text_tertiary"));
  // Cards.
  css += QStringLiteral(
             "QWidget#historyCard { background: %1; border: 1px solid %2; border-radius: 11px; } "
             "QWidget#historyCard:hover { background: %3; border-color: %4; } "
             "QLabel#historyTime { color: %5; background: transparent; } "
             "QPushButton#historyPolishBtn, QPushButton#historyPromptBtn { font-family: %6; font-size: 11px; "
             "font-weight: 500; color: %7; background: transparent; border: none; border-radius: 6px; "
             "padding: 0 7px; } "
             "QPushButton#historyPolishBtn:hover, QPushButton#historyPromptBtn:hover { background: %8; } "
             "QPushButton#historyPolishBtn:disabled, QPushButton#historyPromptBtn:disabled { color: %9; } ")
             .arg(dark ? QStringLiteral("rgba(255,255,255,0.04)") : QStringLiteral("#F7F9FC"),
                  _token_css("border_hairline"), _token_css("accent_tint"), _token_css("accent_tint_hi"),
                  _token_css("text_tertiary"), font, _token_css("text_secondary"), ghost, _token_css("text_faint"));
  // The card rules above already use %1 to %9; these continue them with numbering of their own.
  css += QStringLiteral(
             "QPushButton#historyDeleteBtn { background: transparent; border: none; border-radius: 6px; padding: 0; } "
             "QPushButton#historyDeleteBtn:hover { background: %1; } "
             "QLabel#historyText { font-family: %2; font-size: 12px; color: %3; background: transparent; } "
             "QWidget#historyMetaRow { background: transparent; } "
             "QLabel#historyMetaDetail { font-family: %2; font-size: 10px; color: %4; background: transparent; } "
             "QLabel#historyBadgeMark, QLabel#historyBadgeText { background: transparent; border: none; } ")
             .arg(dark ? QStringLiteral("rgba(251,106,106,0.14)") : QStringLiteral("rgba(239,68,68,0.10)"), font,
                  _token_css("text_strong"), _token_css("text_secondary"));
  // Both variants go in, since normal and bad chips share one sheet. The rules come without a
  // trailing space, so it is added here.
  css += _history_chip_css(false) + QLatin1Char(' ') + _history_chip_css(true) + QLatin1Char(' ');
  // Capture previews.
  css += QStringLiteral(
             "QWidget#historyPreview { background: %1; border: 1px solid %2; border-radius: 8px; } "
             "QWidget#historyPreviewHead { background: transparent; border: none; } "
             "QPushButton#historyFoldBtn { background: transparent; border: none; border-radius: 5px; padding: 0; } "
             "QPushButton#historyFoldBtn:hover { background: %3; } "
             "QLabel#historyPreviewMark { background: transparent; border: none; } "
             "QLabel#historyPreviewTitle { font-family: %4; font-size: 11px; font-weight: 600; color: %5; "
             "background: transparent; border: none; } "
             "QPushButton#historyThumbOpen { background: transparent; border: 1px solid %2; border-radius: 6px; "
             "padding: 0; } "
             "QPushButton#historyThumbOpen:hover { background: %3; } "
             "QWidget#historyPreviewSep { background: %6; border: none; } "
             "QLabel#historyThumb { background: transparent; border: none; padding: 5px; } "
             "QLabel#historyPreviewMissing { color: %7; font-size: 9px; background: transparent; } ")
             .arg(dark ? QStringLiteral("rgba(255,255,255,0.05)") : _token_css("content_bg"), _token_css("border"), ghost,
                  font, _token_css("text_strong"), _token_css("border_hairline"), _token_css("text_tertiary"));
  // The footer's Clear, at rest and armed; its lower corners follow the flyout's.
  const QString red = _history_red(tm);
  // Cancel rounds only the lower left corner and Confirm only the lower right, so together they
  // keep the outline of the single Clear button. The radius of 12px in all three has to change
  // together.
  css += QStringLiteral(
             "QPushButton#historyClear { font-family: %1; font-size: 11px; font-weight: 500; color: %2; "
             "background: transparent; border: none; padding: 10px 14px; text-align: left; "
             "border-bottom-left-radius: 12px; border-bottom-right-radius: 12px; } "
             "QPushButton#historyClear:hover { background: %3; } "
             "QPushButton#historyClear:disabled { color: %4; } "
             "QPushButton#historyClearCancel { font-family: %1; font-size: 11px; font-weight: 500; color: %2; "
             "background: transparent; border: none; padding: 10px 14px; text-align: left; "
             "border-bottom-left-radius: 12px; } "
             "QPushButton#historyClearCancel:hover { color: %5; } "
             "QPushButton#historyClearConfirm { font-family: %1; font-size: 11px; font-weight: 600; color: %6; "
             "background: %7; border: none; padding: 10px 14px; text-align: right; border-bottom-right-radius: 12px; } "
             "QPushButton#historyClearConfirm:hover { background: %7; } "
             "QWidget#historyFooter { background: transparent; } ")
             .arg(font, _token_css("text_muted"),
                  dark ? QStringLiteral("rgba(251,106,106,0.08)") : QStringLiteral("rgba(239,68,68,0.05)"),
                  _token_css("text_faint"), _token_css("text_primary"), red,
                  dark ? QStringLiteral("rgba(251,106,106,0.14)") : QStringLiteral("rgba(239,68,68,0.09)"));
  return css;
}

QString _elide_chip(const QString& text) {
  QString one_line = text;
  // A label with line breaks would make a tall pill; the tooltip keeps the text as it is.
  for (QChar& ch : one_line)
    if (ch == u'\n' || ch == u'\r' || ch == u'\t' || ch == QChar::LineSeparator || ch == QChar::ParagraphSeparator)
      ch = u' ';
  // Size and weight repeat those in _history_chip_css() (9px, 600), so that the text is measured
  // as it is drawn. The limit covers the text alone: the sheet's padding of 5px on each side can
  // make the pill 10px wider.
  QFont f = QApplication::font();
  f.setPixelSize(9);
  f.setWeight(QFont::DemiBold);
  return QFontMetrics(f).elidedText(one_line, Qt::ElideRight, HISTORY_CHIP_MAX_W);
}

namespace detail {

// A plain QWidget ignores mouse events, which then travel to its parent. Accepting press and
// release here keeps clicks on bare parts of the panel from going further.
void HistoryPanelWidget::mousePressEvent(QMouseEvent* e) { e->accept(); }
void HistoryPanelWidget::mouseReleaseEvent(QMouseEvent* e) { e->accept(); }

// ---- HoverIconButton ----------------------------------------------------------------------------

HoverIconButton::HoverIconButton(const std::string& icon_name, const QColor& normal_color, const QColor& hover_color,
                                 int icon_px, QWidget* parent)
    : QPushButton(parent),
      _normal(assets::icon(icon_name, normal_color, icon_px)),
      _hover(assets::icon(icon_name, hover_color, icon_px)) {
  // Both icons were made in the initialiser list with their colours fixed; entering and leaving
  // only swap them.
  setIcon(_normal);
  setIconSize(QSize(icon_px, icon_px));
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
}

void HoverIconButton::enterEvent(QEnterEvent* e) {
  _hovered = true;
  setIcon(_hover);
  QPushButton::enterEvent(e);
}

void HoverIconButton::leaveEvent(QEvent* e) {
  _hovered = false;
  setIcon(_normal);
  QPushButton::leaveEvent(e);
}

// ---- FlowLayout ---------------------------------------------------------------------------------

FlowLayout::FlowLayout(QWidget* parent, int hspace, int vspace) : QLayout(parent), _hspace(hspace), _vspace(vspace) {
  // Replaces the style's default margins. _do_layout() uses the full rectangle without subtracting
  // margins, so it relies on these being zero.
  setContentsMargins(0, 0, 0, 0);
}

// The layout owns the items it still holds, but not their widgets: deleting a QWidgetItem leaves
// the widget to its parent.
FlowLayout::~FlowLayout() {
  for (Slot& s : _items) delete s.item;
  _items.clear();
}

// Drops slots whose widget was deleted elsewhere, before anything asks their item for a size. The
// QPointer turns null by itself; had_widget tells such a slot from a spacer or nested layout,
// which never had a widget. The const methods that measure call this too, so positions can shift
// between two calls.
void FlowLayout::_prune() const {
  for (auto it = _items.begin(); it != _items.end();) {
    if (it->had_widget && it->widget.isNull()) {
      delete it->item;
      it = _items.erase(it);
    } else {
      ++it;
    }
  }
}

// Takes ownership of the item. Whether it has a widget is recorded now, since a null pointer alone
// could not tell later.
void FlowLayout::addItem(QLayoutItem* item) {
  if (!item) return;
  _prune();
  Slot s;
  s.item = item;
  s.widget = item->widget();
  s.had_widget = item->widget() != nullptr;
  _items.push_back(s);
}

int FlowLayout::count() const {
  _prune();
  return static_cast<int>(_items.size());
}

// Out of range gives null rather than an error, as QLayout requires: callers walk a layout by
// raising the index until null comes back.
QLayoutItem* FlowLayout::itemAt(int index) const {
  _prune();
  if (index < 0 || index >= static_cast<int>(_items.size())) return nullptr;
  return _items[static_cast<std::size_t>(index)].item;
}

// Ownership passes to the caller. Later items move down one place, so emptying the layout means
// taking index 0 until null comes back.
QLayoutItem* FlowLayout::takeAt(int index) {
  _prune();
  if (index < 0 || index >= static_cast<int>(_items.size())) return nullptr;
  QLayoutItem* item = _items[static_cast<std::size_t>(index)].item;
  _items.erase(_items.begin() + index);
  return item;
}

Qt::Orientations FlowLayout::expandingDirections() const { return {}; }

// Makes the parent layout ask heightForWidth(); the size hint alone allows for just a single row.
bool FlowLayout::hasHeightForWidth() const { return true; }

// A dry run at the origin. The height of 0 does not matter, because _do_layout() reads only the
// position and the right edge.
int FlowLayout::heightForWidth(int width) const { return _do_layout(QRect(0, 0, width, 0), true); }

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  _do_layout(rect, false);
}

QSize FlowLayout::sizeHint() const { return minimumSize(); }

// expandedTo() takes the larger value of each side, not a sum: 60x18 and 90x16 give 90x18, enough
// for each item when it has a row to itself.
QSize FlowLayout::minimumSize() const {
  _prune();
  QSize size;
  for (const Slot& s : _items) size = size.expandedTo(s.item->minimumSize());
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

// Fills rows from the left and returns the total height. With both gaps 5 and a width of 200,
// three items of 80x18 go to x 0 and 85; the third would end at 250, so it wraps to y 23, and the
// result is 41.
int FlowLayout::_do_layout(const QRect& rect, bool measure_only) const {
  _prune();
  const int x0 = rect.x();
  const int y0 = rect.y();
  const int right = rect.right();
  int x = x0;
  int y = y0;
  int line_h = 0;
  bool line_used = false;
  for (const Slot& s : _items) {
    const QSize hint = s.item->sizeHint();
    // right() is x + width - 1, so adding 1 gives the true edge, and an item ending exactly there
    // still fits. line_used keeps an item wider than the whole row from wrapping again and leaving
    // an empty row above it.
    if (x + hint.width() > right + 1 && line_used) {
      x = x0;
      y += line_h + _vspace;
      line_h = 0;
      line_used = false;
    }
    // Each item gets exactly its hinted size at the top of its row; measuring takes the same steps
    // but moves nothing.
    if (!measure_only) s.item->setGeometry(QRect(QPoint(x, y), hint));
    x += hint.width() + _hspace;
    line_h = std::max(line_h, hint.height());
    line_used = true;
  }
  // A height, not a position, hence minus y0. No gap follows the last row, and an empty layout
  // gives 0.
  return y + line_h - y0;
}

}  // namespace detail

}  // namespace vv::app
