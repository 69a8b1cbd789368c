#pragma once
// The style helpers and small widgets of the history panel: colours and fonts read from the
// theme at build time, the icon button that recolours under the pointer, and the layout that
// wraps the chips of a card onto further lines. GUI thread only.
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QLayout>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "veltrinvoice/ui/theme.h"

namespace vv::app {

// "rgba(r,g,b,a)" of any colour (hex text, a colour name, a token's value) with `alpha` written
// with three decimals; an unreadable colour gives black.
QString _rgba(const theme::ColorSpec& color, double alpha);
// The destructive red and the hover wash of flat buttons on the panel, per theme.
QString _history_red(const theme::detail::ThemeManager& tm = theme::manager());
QString _ghost_hover(const theme::detail::ThemeManager& tm = theme::manager());
// The theme's monospace face at a pixel size and weight; a non-zero spacing is absolute pixels.
QFont _mono_font(int pixel_size, QFont::Weight weight = QFont::Medium, double letter_spacing = 0.0);
// The device-pixel ratio `w` paints at (1.0 when it says 0); without a widget the primary
// screen's, or 1.0 without a screen.
double _widget_dpr(const QWidget* w);
// A token's colour as "#rrggbb" or "rgba(...)" text for a style sheet.
QString _token_css(std::string_view token);

// The style sheet of one meta chip pill (red for a failed output action), as a rule for the
// pills of that kind (`QLabel#historyChipPill`, with `[bad="true"]` for the red ones).
QString _history_chip_css(bool bad);
// The one style sheet of the panel: every fixed look of its widgets, addressed by object name,
// from the theme's tokens now. Set once on the panel, so building a card styles nothing of its
// own but its badge.
QString _history_panel_css();
// `text` on one line, elided at its right end to fit a pill (135 px at 9 px demi-bold).
QString _elide_chip(const QString& text);
inline constexpr int HISTORY_CHIP_MAX_W = 135;  // _hs(150)

namespace detail {

// A flat push button whose icon takes `hover_color` under the pointer and `normal_color`
// otherwise.
class HoverIconButton : public QPushButton {
  Q_OBJECT

 public:
  HoverIconButton(const std::string& icon_name, const QColor& normal_color, const QColor& hover_color, int icon_px,
                  QWidget* parent = nullptr);
  bool showing_hover() const { return _hovered; }

 protected:
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  QIcon _normal;
  QIcon _hover;
  bool _hovered = false;
};

// The panel inside the flyout's menu. It takes every press and release its children left alone
// (the card's background, a right click), which the menu would otherwise treat as a click on
// its one entry and close.
class HistoryPanelWidget : public QWidget {
  Q_OBJECT

 public:
  using QWidget::QWidget;

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
};

// A label (text or a pixmap) with two gestures: a plain left click (fired on release) and a left
// drag past the platform's start distance (which runs the whole drag before it returns). A press
// that became a drag never clicks; other buttons get the label's ordinary handling.
class DraggableThumb : public QLabel {
  Q_OBJECT

 public:
  using OnClick = std::function<void(QMouseEvent*)>;
  using OnDrag = std::function<void()>;
  DraggableThumb(OnClick on_click, OnDrag on_drag, QWidget* parent = nullptr);
  void set_on_drag(OnDrag on_drag) { _on_drag = std::move(on_drag); }

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  OnClick _on_click;
  OnDrag _on_drag;
  std::optional<QPoint> _press;
};

// Places its items left to right and wraps them onto new lines. The first item of a line never
// wraps, so an item wider than the row sits alone on its line. Items whose widget has been
// destroyed are dropped before every pass and access, so a card tree torn down while the list
// is rebuilt never leaves a dangling item behind.
class FlowLayout : public QLayout {
 public:
  explicit FlowLayout(QWidget* parent = nullptr, int hspace = 5, int vspace = 4);
  ~FlowLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;
  void setGeometry(const QRect& rect) override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;

  int horizontal_spacing() const { return _hspace; }
  int vertical_spacing() const { return _vspace; }

 private:
  struct Slot {
    QLayoutItem* item = nullptr;
    QPointer<QWidget> widget;
    bool had_widget = false;
  };
  void _prune() const;
  // The used height of a pass over `rect`; places the items unless `measure_only`.
  int _do_layout(const QRect& rect, bool measure_only) const;

  mutable std::vector<Slot> _items;
  int _hspace;
  int _vspace;
};

}  // namespace detail

}  // namespace vv::app
