#pragma once
// A plain container that reports a left-button press reaching it as `clicked()`: a press on a
// label or on empty space does, one that an interactive child (a button, a line edit, a switch)
// consumed never arrives. Left presses and releases stop here; other buttons get the ordinary
// handling. The explainer triggers and card headers of the settings window use it.
#include <QWidget>

namespace vv::app::detail {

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

}  // namespace vv::app::detail
