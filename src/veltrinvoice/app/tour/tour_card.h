#pragma once
// The first-run tour's one window: a frameless, rounded, always-on-top card with a painted
// soft shadow beside the floating button. Each step gets a fresh page (title, body, the step's
// extra rows, footer); the model row, the trouble line and the success state change in place,
// so download progress and a dictation landing in the practice box are never disturbed. Every
// decision belongs to the controller, which the card calls back. GUI thread only.
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "veltrinvoice/app/tour/onboarding.h"

class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace vv::app::onboarding {

namespace detail {

// A word-wrapping label whose height is pinned to its text, so every row (and the card) has
// exactly its content's size. With a width it keeps that width; without one it re-pins on
// every resize.
class WrapLabel : public QLabel {
  Q_OBJECT
 public:
  explicit WrapLabel(const QString& text = {}, int width = 0, QWidget* parent = nullptr);
  void setText(const QString& text);
  void pin();

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  bool _fixed_width = false;
};

// One settings link of a `links` card: a press anywhere on it opens that page.
class LinkRow : public QFrame {
  Q_OBJECT
 public:
  LinkRow(const StepLink& link, std::function<void()> on_press, QWidget* parent = nullptr);

 protected:
  void mousePressEvent(QMouseEvent* e) override;

 private:
  std::function<void()> _on_press;
};

}  // namespace detail

// Bodies are escaped, line feeds become breaks and **phrases** bold.
QString tour_rich_text(const std::string& text);

class TourCard : public QWidget {
  Q_OBJECT

 public:
  static constexpr int MARGIN = 16;
  static constexpr int PAD = 18;
  static constexpr int RAD = 12;
  static constexpr int CONTENT_W = 356;
  static constexpr int WIDTH = CONTENT_W + 2 * (MARGIN + PAD);  // 424

  explicit TourCard(TourCardListener* controller, QWidget* parent = nullptr);

  void set_step(const OnboardingStep& step, const TourContext& ctx, int index, int total);
  void update_model(const util::Json& status);
  void update_trouble(const std::string& text);
  void show_try_ready(const OnboardingStep& step, const TourContext& ctx);
  // Re-renders the body for the context in place (nothing else on the page changes).
  void update_body(const OnboardingStep& step, const TourContext& ctx);
  void fill_practice(const std::string& text);
  void show_try_success(const OnboardingStep& step, const TourContext& ctx);
  void retheme();
  // Closes without calling back the controller; from now on the card calls nothing.
  void close_silently();

  // The current page's parts, for the controller's tests and screenshots (null when absent).
  QWidget* page() const { return _page; }
  detail::WrapLabel* title_label() const { return _title; }
  detail::WrapLabel* body_label() const { return _body; }
  QWidget* model_row() const { return _model_row; }
  detail::WrapLabel* model_label() const { return _model_label; }
  QProgressBar* model_bar() const { return _model_bar; }
  detail::WrapLabel* trouble_label() const { return _trouble; }
  QPlainTextEdit* practice() const { return _practice; }
  QPushButton* primary_button() const { return _primary; }
  QLabel* dots_label() const { return _dots; }

  static QString style_sheet();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void _clear_refs();
  QWidget* _build_model_row();
  QWidget* _build_icon_row(const OnboardingStep& step);
  QWidget* _build_footer(const OnboardingStep& step, int index, int total);
  void _resize_to_content();

  TourCardListener* _controller;
  bool _closing = false;
  std::optional<QPoint> _drag_origin;
  QVBoxLayout* _root = nullptr;
  QPointer<QWidget> _page;
  detail::WrapLabel* _title = nullptr;
  detail::WrapLabel* _body = nullptr;
  QWidget* _model_row = nullptr;
  detail::WrapLabel* _model_label = nullptr;
  QProgressBar* _model_bar = nullptr;
  detail::WrapLabel* _trouble = nullptr;
  QPlainTextEdit* _practice = nullptr;
  QPushButton* _primary = nullptr;
  QLabel* _dots = nullptr;
};

}  // namespace vv::app::onboarding
