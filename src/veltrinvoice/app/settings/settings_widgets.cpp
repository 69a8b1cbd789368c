#include "veltrinvoice/app/settings/settings_widgets.h"

#include <QEvent>
#include <QFont>
#include <QTimer>
#include <QWidget>

namespace vv::app::detail {

// ---- Hint -----------------------------------------------------------------------------------

Hint::Hint(const QString& text, QWidget* parent) : QLabel(text, parent) { setWordWrap(true); }

void Hint::setText(const QString& text) {
  QLabel::setText(text);
  _pin_height();
}

void Hint::_pin_height() {
  const int h = heightForWidth(width());
  if (h > 0) setFixedHeight(h);
}

void Hint::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  _pin_height();
}

// ---- EditRefit ------------------------------------------------------------------------------

EditRefit::EditRefit(QWidget* edit, std::function<void()> fit) : QObject(edit), edit_(edit), fit_(std::move(fit)) {
  edit->installEventFilter(this);
}

bool EditRefit::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edit_) {
    switch (event->type()) {
      case QEvent::Show:
      case QEvent::Resize:
      case QEvent::Polish:
      case QEvent::FontChange:
      case QEvent::StyleChange:
        // The edit is the timer's context: a fit still pending when it goes is dropped.
        QTimer::singleShot(0, edit_, fit_);
        break;
      default:
        break;
    }
  }
  return false;
}

void no_ligatures(QWidget* widget) {
  if (!widget) return;
  QFont f = widget->font();
  // Latin text needs no shaping, so this drops only the optional features.
  f.setStyleStrategy(QFont::StyleStrategy(f.styleStrategy() | QFont::PreferNoShaping));
  widget->setFont(f);
}

}  // namespace vv::app::detail
