#pragma once
// The floating pill of icon buttons that the region overlay shows beside a selected region:
// tools, ink, thickness, redaction style, this capture's quality tier, window capture, undo,
// voice, minimise, cancel and confirm. It draws nothing on the capture and holds no shapes;
// every choice leaves as a signal and the overlay acts on it. GUI thread only.
#include <QFrame>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "veltrinvoice/util/json_text.h"

class QScreen;

namespace vv::veltrin {

namespace detail {

inline constexpr int BTN = 36;        // side of a plain button
inline constexpr int ICON = 19;       // icon size of a plain button
inline constexpr int DOT = 19;        // colour dot diameter
inline constexpr int WAVE_BARS = 9;   // levels the talk button keeps

struct ToolSpec {
  std::string_view id;
  std::string_view icon;
  std::string_view tooltip;
};

// In button order.
inline constexpr std::array<ToolSpec, 7> TOOL_SPECS{{
    {"select", "crosshair", "Select area"},
    {"arrow", "arrow", "Arrow"},
    {"line", "line", "Line"},
    {"rect", "rectangle", "Rectangle"},
    {"pen", "pen", "Pen"},
    {"highlight", "highlighter", "Highlighter"},
    {"redact", "shield", "Redact \u2014 blur or block (click again for style)"},
}};

// ---- Glyphs: transparent squares of logical side d at device-pixel ratio 2 ----------------

// The ink colour as a dot on a light (or, in the dark theme, faint) rim; `ringed` adds a
// 1-pixel accent circle. A colour the toolkit cannot parse paints as the default ink.
QPixmap _swatch_pixmap(const QString& colour, bool ringed, int d = DOT);
// A rounded line as thick as `width` across the middle; `marked` tints the square behind it.
QPixmap _stroke_pixmap(int width, bool marked, int d = BTN);
// The tier's signal bars: `lit` of the quality table's bar count, in the active colour when
// `current`.
QPixmap _quality_pixmap(int lit, bool current, int d = ICON);
// A solid box for `block`, a 3 x 3 checker of full and faint ink for anything else.
QPixmap _redact_style_pixmap(const QString& style, bool current, int d = ICON);

// The microphone at `size` logical pixels centred on `centre`, in `colour`.
void paint_mic(QPainter& painter, const QPointF& centre, double size, const QColor& colour);

// ---- The talk button ---------------------------------------------------------------------

// A microphone that widens during a voice capture and shows the live waveform.
class TalkButton : public QPushButton {
  Q_OBJECT

 public:
  static constexpr int IDLE_W = 36;
  static constexpr int REC_W = 90;

  explicit TalkButton(QWidget* parent = nullptr);

  // Nothing when unchanged; otherwise resets the level window, changes width and tooltip.
  void set_recording(bool on);
  // Ignored unless recording or when `level` is NaN; clamped to [0, 1], newest last.
  void push_level(double level);

  bool recording() const { return _recording; }
  const std::vector<double>& levels() const { return _levels; }
  bool hovered() const { return _hover; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  bool _recording = false;
  bool _hover = false;
  std::vector<double> _levels;
};

// ---- Pickers: pop-ups that close on a click elsewhere and report one pick -------------------

class Picker : public QWidget {
  Q_OBJECT

 public:
  // The picker's buttons in display order.
  const std::vector<QPushButton*>& buttons() const { return _buttons; }

 protected:
  Picker(const char* object_name, QWidget* parent);
  void paintEvent(QPaintEvent* event) override;
  // Styles the panel and its transparent, borderless, pointing-hand buttons; `extra` follows.
  void _style(const std::string& extra = {});
  // Emits through `emit_pick`, then closes unless the pick destroyed the picker.
  void _wire(QPushButton* button, std::function<void()> emit_pick);

  std::vector<QPushButton*> _buttons;
};

class InkPopover : public Picker {
  Q_OBJECT

 public:
  // One dot per ink colour; the one equal to `current` (any letter case) ringed.
  explicit InkPopover(const QString& current, QWidget* parent = nullptr);

 signals:
  void picked(const QString& colour);
};

class StrokePopover : public Picker {
  Q_OBJECT

 public:
  explicit StrokePopover(int current, QWidget* parent = nullptr);

 signals:
  void picked(int width);
};

class QualityPopover : public Picker {
  Q_OBJECT

 public:
  // High, Medium, Low from top to bottom; `current` normalised (unknown means high).
  explicit QualityPopover(const util::Json& current, QWidget* parent = nullptr);

 signals:
  void picked(const QString& tier);
};

class RedactStylePopover : public Picker {
  Q_OBJECT

 public:
  struct Row {
    std::string_view style;
    std::string_view label;
    std::string_view tooltip;
  };
  static constexpr std::array<Row, 2> ROWS{{
      {"blur", "Blur", "Coarse mosaic \u2014 hides detail, shows something was there"},
      {"block", "Block", "Solid bar \u2014 fully hides the content"},
  }};

  // `current` other than blur or block means blur.
  explicit RedactStylePopover(const QString& current, QWidget* parent = nullptr);

 signals:
  void picked(const QString& style);
};

}  // namespace detail

// The overlay's annotation toolbar. The operations below never emit; the signals are the
// overlay's whole interface to the user's choices.
class AnnotationToolbar : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* DETECTION_UNAVAILABLE_TIP = "Window detection isn't available on this system";

  explicit AnnotationToolbar(QWidget* parent = nullptr);
  ~AnnotationToolbar() override;

  // Shows that tool as the only one on; an id outside the tool table changes nothing.
  void set_active_tool(const QString& tool);
  // Stores the tier normalised (unknown means high) and refreshes the chip.
  void set_quality(const util::Json& tier);
  void set_window_snap(bool on);
  // Widens the talk button and shows minimise while recording; takes the new preferred size.
  void set_recording(bool on);
  void push_level(double level);
  // Off: the window-capture toggle is disabled and explains why for as long as it stays so.
  void set_window_detection_supported(bool supported);

  const QString& color() const { return _color; }
  int stroke() const { return _stroke; }
  const QString& redact_style() const { return _redact_style; }
  const QString& active_tool() const { return _active_tool; }
  bool window_snap() const { return _window_snap; }
  const QString& quality() const { return _quality; }

  QPushButton* tool_button(const QString& tool) const;
  QPushButton* color_button() const { return _color_btn; }
  QPushButton* stroke_button() const { return _stroke_btn; }
  QPushButton* undo_button() const { return _undo_btn; }
  detail::TalkButton* talk_button() const { return _talk_btn; }
  QPushButton* minimize_button() const { return _min_btn; }
  QPushButton* window_button() const { return _win_btn; }
  QPushButton* quality_chip() const { return _quality_btn; }
  QPushButton* cancel_button() const { return _cancel_btn; }
  QPushButton* confirm_button() const { return _confirm_btn; }
  const std::vector<QFrame*>& separators() const { return _seps; }

  // The latest picker of each kind, or null before the first opening.
  detail::InkPopover* ink_popover() const { return _popover; }
  detail::StrokePopover* stroke_popover() const { return _stroke_popover; }
  detail::QualityPopover* quality_popover() const { return _quality_popover; }
  detail::RedactStylePopover* redact_popover() const { return _redact_popover; }

  // The fixed width of the quality chip: icon, gap, widest chip text, padding.
  static int chip_width();
  // "{short}  ▾" for the tier.
  static QString chip_text(const util::Json& tier);

 signals:
  void toolSelected(const QString& tool);
  void colorSelected(const QString& colour);
  void strokeSelected(int width);
  void redactStyleSelected(const QString& style);
  void windowSnapToggled(bool on);
  void qualitySelected(const QString& tier);
  void undoRequested();
  void doneRequested();
  void cancelRequested();
  void talkRequested();
  void minimizeRequested();

 protected:
  void hideEvent(QHideEvent* event) override;
  // The screen whose available area decides whether a picker flips above; null when unknown.
  virtual QScreen* _toolbar_screen() const;

 private:
  void _build_style();
  void _refresh_icons();
  void _pick_tool(const QString& tool);
  void _show_tool_on(const QString& tool);
  void _open_ink();
  void _open_stroke();
  void _open_quality();
  void _open_redact();
  // Shows `picker` at the opening button's bottom-left + (dx, 6); when `may_flip` and it would
  // pass the bottom of the screen's available area, above the button instead.
  void _place_and_show(QWidget* picker, QWidget* button, int dx, bool may_flip);
  void _close_pickers();

  QString _color;
  int _stroke;
  QString _redact_style;
  QString _active_tool;
  bool _window_snap = true;
  QString _quality;

  std::map<QString, QPushButton*> _tool_btns;
  QPushButton* _color_btn = nullptr;
  QPushButton* _stroke_btn = nullptr;
  QPushButton* _undo_btn = nullptr;
  detail::TalkButton* _talk_btn = nullptr;
  QPushButton* _min_btn = nullptr;
  QPushButton* _win_btn = nullptr;
  QPushButton* _quality_btn = nullptr;
  QPushButton* _cancel_btn = nullptr;
  QPushButton* _confirm_btn = nullptr;
  std::vector<QFrame*> _seps;

  QPointer<detail::InkPopover> _popover;
  QPointer<detail::StrokePopover> _stroke_popover;
  QPointer<detail::RedactStylePopover> _redact_popover;
  QPointer<detail::QualityPopover> _quality_popover;
};

}  // namespace vv::veltrin
