/*
 * Emits clicked() on the left press itself, not on the release, and accepts both events so that Qt
 * does not pass them on to the parent widget.
 */
#include "veltrinvoice/app/clickable_row.h"

#include <QMouseEvent>

namespace vv::app::detail {

ClickableRow::ClickableRow(QWidget* parent) : QWidget(parent) {}

void ClickableRow::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  event->accept();
  emit clicked();
}

void ClickableRow::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QWidget::mouseReleaseEvent(event);
    return;
  }
  event->accept();
}

}  // namespace vv::app::detail
