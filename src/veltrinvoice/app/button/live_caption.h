#pragma once
// The live caption: a pill-shaped window at the bottom centre of the screen under the pointer
// that shows the words of a live dictation while the user speaks. The microphone waveform sits
// on its left, a round Stop button on its right; the text grows the pill upward line by line up
// to six lines, after which the oldest lines leave at the top. It never takes the keyboard
// focus (the field the user dictates into keeps it) but it does take clicks on Stop.
//
// Built once by the button and reused by every take; GUI thread only.
#include <QRectF>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <vector>

namespace vv::app {

class LiveCaption : public QWidget {
  Q_OBJECT

 public:
  static constexpr int HEIGHT = 40;      // one line; also fixes the corner radius at 20
  static constexpr int MARGIN = 14;      // transparent shadow room around the pill
  static constexpr int PAD_X = 18;
  static constexpr int PAD_Y = 9;
  static constexpr int STOP_D = 26;
  static constexpr int BOTTOM_GAP = 48;  // pill bottom to the bottom of the available area
  static constexpr int WAVE_W = 34;
  static constexpr int MAX_LINES = 6;
  static constexpr int FONT_PX = 13;
  static constexpr int WAVE_BARS = 9;
  static constexpr int HIDE_AFTER_MS = 900;
  static constexpr int STOP_SLOP = 4;  // a release this close around Stop still counts
  static constexpr int MIN_W = 320;
  static constexpr int MAX_W = 720;
  static constexpr int DEFAULT_W = 560;  // no screen to ask

  explicit LiveCaption(QWidget* parent = nullptr);

  // A new take: empty text, listening, silent waveform; sized, placed, shown and raised. Drops
  // a hide still pending from the last `finish`.
  void begin();
  // One microphone level: ignored unless listening, NaN dropped, clamped to 0..1.
  void push_level(double level);
  // Appends a finished pause segment with one space between; a blank one changes nothing.
  void add_segment(const QString& text);
  // Replaces the whole text with the latest streaming hypothesis; the same text (after
  // trimming) changes nothing at all.
  void set_live_text(const QString& text);
  // Stops listening; hides 900 ms later when there is text, at once otherwise.
  void finish();

  const QString& text() const { return _text; }
  bool listening() const { return _listening; }
  int pill_w() const { return _pill_w; }
  double pill_h() const { return _pill_h; }
  bool overflowing() const { return _overflowing; }
  const std::vector<double>& wave_levels() const { return _wave_levels; }
  QTimer* hide_timer() { return &_hide_timer; }

  // The pill in window coordinates at its current size.
  QRectF pill_rect() const;
  // Where the text goes inside a pill rectangle (depends on listening).
  QRectF text_rect(const QRectF& pill) const;
  // The Stop button in window coordinates.
  QRectF stop_rect() const;
  // The pill height the current text needs; sets `overflowing`.
  double _measure_pill_h();
  // Sizes the window to the pill and puts it at the bottom centre of the pointer's screen.
  void _place();

 signals:
  void stop_clicked();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void _relayout();

  QString _text;
  bool _listening = false;
  int _pill_w = DEFAULT_W;
  double _pill_h = HEIGHT;
  bool _overflowing = false;
  std::vector<double> _wave_levels = std::vector<double>(WAVE_BARS, 0.0);
  QTimer _hide_timer;
};

}  // namespace vv::app
