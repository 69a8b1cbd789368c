#pragma once
// The small windows beside the floating button: the history tab, the mode dot and the hint
// bubble. Like every satellite they are frameless top-level tool windows that stay on top and
// never take the keyboard focus or activate when shown, so the application the user dictates
// into keeps its focus. The button decides when they show and where they go.
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QRectF>
#include <QString>
#include <QWidget>

class QScreen;

namespace vv::app {

// Flags and attributes every satellite window shares. `click_through` lets pointer input
// fall through to whatever lies below (the hint bubble).
void make_satellite_window(QWidget* w, bool click_through = false);

// The outline of a rounded body whose `rect` and `radius` are drawn at the scale `scale`, for a
// window cut to its outline where the desktop shows no translucency (winsys/window_shape.h).
QPainterPath scaled_outline(const QRectF& rect, double radius, double scale);

// Where a bubble window of `size` goes above (or, without room, below) a global anchor
// rectangle: `gap` between bubble and anchor, `margin` of transparent shadow room around
// the bubble, then clamped into the available area of the screen under the anchor's centre
// (the primary screen when none; unclamped when there is no screen at all).
QPoint place_bubble(const QRectF& anchor, const QSize& window_size, double bubble_height, int gap, int margin);

// The history tab: a narrow button past the pill's end that opens the history panel.
class HoverTab : public QWidget {
  Q_OBJECT
 public:
  static constexpr int BTN_W = 28;
  static constexpr int BTN_H = 46;
  static constexpr double R = 9;
  static constexpr int MX = 8;
  static constexpr int MT = 6;
  static constexpr int MB = 14;
  static constexpr int TAB_W = BTN_W + 2 * MX;       // 44
  static constexpr int TAB_H = BTN_H + MT + MB;      // 66

  explicit HoverTab(double scale = 1.0, QWidget* parent = nullptr);

  void set_scale(double scale);
  void set_active(bool on);
  void set_count(int n);

  double scale() const { return _scale; }
  bool hovered() const { return _hover; }
  bool active() const { return _active; }
  int count() const { return _count; }
  // "99+" above 99, else the number.
  static QString count_text(int n);

 signals:
  void clicked();
  void hover_changed(bool hovered);

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  double _scale = 1.0;
  bool _hover = false;
  bool _active = false;
  int _count = 0;
  bool _screen_hooked = false;
};

// The mode dot: the active voice mode's colour, opens the mode picker.
class ModeTab : public QWidget {
  Q_OBJECT
 public:
  static constexpr int BTN_W = 11;
  static constexpr int BTN_H = 11;
  static constexpr double R = 3.5;
  static constexpr int MX = 8;
  static constexpr int MT = 6;
  static constexpr int MB = 12;
  static constexpr int TAB_W = BTN_W + 2 * MX;  // 27
  static constexpr int TAB_H = BTN_H + MT + MB;  // 29

  explicit ModeTab(double scale = 1.0, QWidget* parent = nullptr);

  void set_scale(double scale);
  void set_active(bool on);
  void set_color(const QString& colour);

  double scale() const { return _scale; }
  bool hovered() const { return _hover; }
  bool active() const { return _active; }
  const QString& color() const { return _color; }

 signals:
  void clicked();
  void hover_changed(bool hovered);

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  double _scale = 1.0;
  bool _hover = false;
  bool _active = false;
  QString _color = "#4F8FF0";
  bool _screen_hooked = false;
};

// One reusable tooltip bubble that fades in above what the pointer rests on. Clicks fall
// through it. Not scaled with the button.
class HoverHint : public QWidget {
  Q_OBJECT
 public:
  static constexpr int PAD_X = 9;
  static constexpr int PAD_Y = 4;
  static constexpr double RAD = 8;
  static constexpr int MARGIN = 9;
  static constexpr int GAP = 7;
  static constexpr int FADE_IN_MS = 120;
  static constexpr int FADE_OUT_MS = 90;

  explicit HoverHint(QWidget* parent = nullptr);

  void show_above(const QString& text, const QRectF& anchor);
  void hide_hint();
  // The bubble in window coordinates, for the current text.
  QRectF bubble_rect() const;

  const QString& text() const { return _text; }
  bool hiding() const { return _hiding; }
  double opacity() const { return windowOpacity(); }
  QPropertyAnimation* animation() const { return _anim; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString _text;
  QPropertyAnimation* _anim = nullptr;
  bool _hiding = false;
};

}  // namespace vv::app
