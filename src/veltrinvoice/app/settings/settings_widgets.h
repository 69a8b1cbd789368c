#pragma once
// Small widgets the settings pages share. GUI thread only.
#include <QLabel>
#include <QObject>
#include <QString>
#include <functional>

class QWidget;

namespace vv::app::detail {

// A word-wrapped hint whose height is pinned to its wrapped content. A plain word-wrapping
// label advertises a minimum height far above its content with some fonts, which left large
// gaps under fields.
class Hint : public QLabel {
  Q_OBJECT

 public:
  explicit Hint(const QString& text = {}, QWidget* parent = nullptr);

  QSize minimumSizeHint() const override { return {0, 0}; }
  // Hides the label's setter for callers that hold a Hint: the height follows the new text.
  void setText(const QString& text);
  // Fixes the height to the height-for-width at the current width, when that is positive.
  void _pin_height();

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

// Re-fits an auto-sizing text box on the next turn of the event loop after it is shown, resized,
// polished or restyled, never inside the event that asked for it. A child of the edit: a pending
// fit is dropped when the edit goes. Never consumes an event.
class EditRefit : public QObject {
  Q_OBJECT

 public:
  EditRefit(QWidget* edit, std::function<void()> fit);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* edit_;
  std::function<void()> fit_;
};

// Monospace examples show what the user types: "=>" must stay two characters, never merge into
// the font's arrow ligature. Turns off the font's optional shaping (ligatures and contextual
// alternates) for the widget.
void no_ligatures(QWidget* widget);

}  // namespace vv::app::detail
