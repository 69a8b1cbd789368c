#pragma once
// Painted controls of the settings window, coloured from the theme's tokens at paint time,
// so a theme flip shows on the next repaint. None shows a text label of its own: the label
// stands in the settings row. GUI thread only.
#include <QCheckBox>
#include <QComboBox>
#include <QPropertyAnimation>
#include <QRectF>
#include <QString>
#include <QStyledItemDelegate>
#include <QVariant>
#include <QWidget>
#include <vector>

namespace vv::ui_controls {

// A pill-shaped on/off switch with the interface of a check box (`isChecked`, `setChecked`,
// `toggled`). The whole rectangle is clickable.
class ToggleSwitch : public QCheckBox {
  Q_OBJECT
  Q_PROPERTY(qreal knobPos READ knobPos WRITE setKnobPos)

 public:
  static constexpr int TRACK_W = 40;
  static constexpr int TRACK_H = 23;
  static constexpr int KNOB = 19;
  static constexpr int MARGIN = 2;
  static constexpr int ANIMATION_MS = 130;

  explicit ToggleSwitch(QWidget* parent = nullptr);

  // 0 = off (knob at the left) .. 1 = on (knob at the right).
  qreal knobPos() const { return knob_pos_; }
  void setKnobPos(qreal pos);
  QPropertyAnimation* animation() const { return anim_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  bool hitButton(const QPoint& pos) const override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void _on_toggled(bool on);

  qreal knob_pos_ = 0.0;
  QPropertyAnimation* anim_ = nullptr;
};

// A pill of mutually exclusive segments offering the part of the combo-box interface the
// settings code uses. The first segment added becomes current without a signal.
class SegmentedControl : public QWidget {
  Q_OBJECT

 public:
  static constexpr int PAD_X = 13;
  static constexpr int PAD_Y = 6;
  static constexpr int GAP = 2;
  static constexpr int INSET = 3;
  static constexpr int RADIUS = 8;

  explicit SegmentedControl(QWidget* parent = nullptr);

  void addItem(const QString& text, const QVariant& data = QVariant());
  int count() const { return static_cast<int>(items_.size()); }
  int currentIndex() const { return current_; }
  QVariant currentData() const { return itemData(current_); }
  QString currentText() const { return itemText(current_); }
  int findData(const QVariant& data) const;
  int findText(const QString& text) const;
  QVariant itemData(int index) const;
  QString itemText(int index) const;
  // Ignored when out of range or already current; otherwise selects, repaints and emits.
  void setCurrentIndex(int index);
  int hoveredIndex() const { return hovered_; }

  // The segments' rectangles (for painting and hit tests), left to right.
  std::vector<QRectF> segmentRects() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 signals:
  void currentIndexChanged(int index);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  int _segment_at(const QPointF& pos) const;

  struct Item {
    QString text;
    QVariant data;
  };
  std::vector<Item> items_;
  int current_ = -1;
  int hovered_ = -1;
};

namespace detail {

inline constexpr int LPAD = 10;         // text inset from the left edge
inline constexpr int CHEVRON_RES = 34;  // room kept on the right for the chevron
inline constexpr int VMARGIN = 7;
inline constexpr int MAX_LINES = 5;  // of the closed box
inline constexpr int POPUP_ITEMS = 6;
inline constexpr double WIDTH_SCALE = 1.44;

// Paints and measures the rows of the open list word-wrapped. Widths always come from the
// combo, never from the row, so the list opens at its final height.
class WrapItemDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  static constexpr int HPAD = 12;
  static constexpr int VPAD = 7;
  static constexpr int FRAME = 22;

  explicit WrapItemDelegate(QComboBox* combo);

  int available_width() const;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  QComboBox* combo_;
};

// A plain container that reports a left-button press reaching it (one that no interactive
// child consumed) as `clicked()`. Left presses and releases stop here; other buttons get the
// ordinary handling. Holds a history chip, and rows of the settings window.
class ClickableRow : public QWidget {
  Q_OBJECT

 public:
  explicit ClickableRow(QWidget* parent = nullptr);

 signals:
  void clicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
};

}  // namespace detail

// A drop-down list that word-wraps long texts, in the closed box (up to five lines) and in
// the open list (all lines), and paints its own chevron.
class SettingsCombo : public QComboBox {
  Q_OBJECT

 public:
  explicit SettingsCombo(QWidget* parent = nullptr);

  int text_width(int width = 0) const;
  int wrapped_height(int width = 0) const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // The open list is as wide as the box: its rows were measured at that width.
  void showPopup() override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  int _measure_width(int hint_width) const;
};

}  // namespace vv::ui_controls
