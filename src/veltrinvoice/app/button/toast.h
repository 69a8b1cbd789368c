#pragma once
// The application's own notification: a rounded bubble with a title, a short body and up to
// two buttons that fades in beside the floating button, stays a few seconds and fades out.
// It never takes the keyboard focus, but it takes clicks. GUI thread only.
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRectF>
#include <QTextDocument>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

namespace vv::app {

// The body's markup: the text HTML-escaped, line breaks as <br>, and every run between two
// pairs of asterisks (at least one character, shortest first) in bold.
QString toast_body_markup(const QString& text);

class Toast : public QWidget {
  Q_OBJECT
 public:
  static constexpr int PAD_X = 13;
  static constexpr int PAD_Y = 10;
  static constexpr double RAD = 10;
  static constexpr int MARGIN = 13;
  static constexpr int GAP = 9;
  static constexpr int TITLE_GAP = 3;
  static constexpr int BTN_GAP = 9;
  static constexpr int SUBBTN_GAP = 5;
  static constexpr int MAX_W = 330;
  static constexpr int BODY_W = MAX_W - 2 * PAD_X;  // 304
  static constexpr int MIN_MS = 1500;
  static constexpr int FADE_IN_MS = 140;
  static constexpr int FADE_OUT_MS = 180;

  using Callback = std::function<void()>;

  explicit Toast(QWidget* parent = nullptr);

  // Shows (or replaces) the message centred above the global `anchor` (below it when there
  // is no room above). The title defaults to the app's display name.
  void show_message(const QString& text, const QRectF& anchor, int msec = 5000,
                    std::optional<QString> title = std::nullopt, const QString& action_text = {},
                    Callback action_cb = {}, const QString& action2_text = {}, Callback action2_cb = {});
  // Fades out and hides; nothing when hidden or already fading out.
  void dismiss();

  // The content box and the bubble (content plus padding) of the current message.
  struct Layout {
    double title_h = 0, title_w = 0, body_w = 0, body_h = 0, title_gap = 0;
    double btn1_w = 0, btn1_h = 0, btn2_w = 0, btn2_h = 0, btn_gap = 0, subbtn_gap = 0;
    double content_w = 0, content_h = 0;
    double bubble_w() const { return content_w + 2 * PAD_X; }
    double bubble_h() const { return content_h + 2 * PAD_Y; }
  };
  Layout _layout() const;

  const QString& title() const { return _title; }
  const QString& text() const { return _text; }
  const QTextDocument* body() const { return _body.get(); }
  QPushButton* action_button() const { return _action_btn; }
  QPushButton* action_button2() const { return _action_btn2; }
  bool hiding() const { return _hiding; }
  double opacity() const { return windowOpacity(); }
  QTimer* dismiss_timer() { return &_dismiss_timer; }
  QPropertyAnimation* animation() const { return _anim; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;

 private:
  void _style_buttons();
  void _place_buttons();
  QRectF _bubble_rect() const;
  void _fade_to(double target, int ms);

  QString _title;
  QString _text;
  std::unique_ptr<QTextDocument> _body;
  QPushButton* _action_btn = nullptr;
  QPushButton* _action_btn2 = nullptr;
  Callback _action_cb, _action2_cb;
  bool _show_btn1 = false, _show_btn2 = false;
  QPropertyAnimation* _anim = nullptr;
  bool _hiding = false;
  QTimer _dismiss_timer;
};

}  // namespace vv::app
