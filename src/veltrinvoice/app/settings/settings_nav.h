#pragma once
// The settings window's sidebar: group headers and icon-marked rows, the one selected row drawn
// as a filled pill. It offers the part of a list widget's interface the window uses (current
// row, row count, row text), so the window wires to it as to a plain list. GUI thread only.
#include <QFrame>
#include <QLabel>
#include <QString>
#include <QWidget>
#include <string>
#include <vector>

class QVBoxLayout;

namespace vv::app::detail {

class NavRow : public QFrame {
  Q_OBJECT

 public:
  NavRow(int index, const QString& text, std::string icon, QWidget* parent = nullptr);

  int index() const { return index_; }
  QString text() const;
  const std::string& icon_name() const { return icon_; }
  bool is_active() const { return active_; }
  bool is_hovered() const { return hovered_; }
  bool badge_visible() const;

  // Both act only on a change and repaint at once; set_active re-tints first.
  void set_hovered(bool on);
  void set_active(bool on);
  void set_badge(bool on);
  // Label, icon and dot in the colours of the current theme and state.
  void retheme();

  QLabel* icon_label() const { return icon_label_; }
  QLabel* text_label() const { return text_label_; }
  QLabel* dot() const { return dot_; }

 signals:
  void clicked(int index);
  void hoverChanged(int index, bool entered);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  // The pill comes from the two flags, never from style-sheet hover states, which could stay
  // on after the pointer left during a click and look like a second selected row.
  void paintEvent(QPaintEvent* event) override;

 private:
  int index_;
  std::string icon_;
  bool active_ = false;
  bool hovered_ = false;
  QLabel* icon_label_;
  QLabel* text_label_;
  QLabel* dot_;
};

class SettingsNav : public QWidget {
  Q_OBJECT

 public:
  static constexpr int WIDTH = 190;

  explicit SettingsNav(QWidget* parent = nullptr);

  void add_header(const QString& text);
  // The new row's index.
  int add_item(const QString& text, const std::string& icon);
  int count() const { return static_cast<int>(rows_.size()); }
  // "" when out of range.
  QString item_text(int i) const;
  int currentRow() const { return current_; }
  // Ignored when out of range or already current.
  void setCurrentRow(int i);
  // Shows or hides row i's dot; ignored when out of range.
  void set_badge(int i, bool on);
  void retheme();

  NavRow* row(int i) const;
  const std::vector<QLabel*>& headers() const { return headers_; }
  // The rows now marked hovered (at most one).
  std::vector<int> hovered_rows() const;

 signals:
  void currentRowChanged(int row);

 protected:
  void leaveEvent(QEvent* event) override;

 private:
  // The sidebar is the one hover authority: entering a row clears every other, so a missed or
  // late leave event can never strand a highlight.
  void _on_row_hover(int index, bool entered);
  void _insert(QWidget* w);

  QVBoxLayout* layout_;
  std::vector<NavRow*> rows_;
  std::vector<QLabel*> headers_;
  int current_ = -1;
};

}  // namespace vv::app::detail
