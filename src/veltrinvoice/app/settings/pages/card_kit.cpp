/*
 * Stateless helpers for pages made of cards: the caller hands in a text, a registry or a column,
 * and gets back a new object or has the given one acted upon.
 */
#include "veltrinvoice/app/settings/pages/card_kit.h"

#include <QLabel>
#include <QLayoutItem>
#include <QTransform>
#include <QVBoxLayout>
#include <exception>
#include <string>

#include "veltrinvoice/app/settings/settings_widgets.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/ui/theme.h"

namespace vv::app::settings_pages {

QLabel* make_hint(const QString& text, QWidget* parent) {
  auto* label = new detail::Hint(text, parent);
  label->setObjectName(QStringLiteral("hint"));
  label->setTextFormat(Qt::RichText);
  label->setWordWrap(true);
  return label;
}

QString link(const QString& page, const QString& text) {
  return QStringLiteral("<a href=\"%1\">%2</a>").arg(page.toHtmlEscaped(), text.toHtmlEscaped());
}

void run_all(const std::vector<std::function<void()>>& registry, const char* what) {
  const auto copy = registry;
  for (const auto& fn : copy) {
    try {
      // Calling an empty `std::function` would throw, so empty entries are passed over without a
      // log line.
      if (fn) fn();
    } catch (const std::exception& e) {
      log(std::string("Settings: a ") + what + " failed: " + e.what(), "warning");
    } catch (...) {
      log(std::string("Settings: a ") + what + " failed", "warning");
    }
  }
}

void clear_column(QVBoxLayout* column) {
  if (!column) return;
  while (QLayoutItem* item = column->takeAt(0)) {
    // Spacers have no widget; for them deleting the item is enough.
    if (QWidget* w = item->widget()) {
      w->blockSignals(true);
      // `blockSignals` covers one object and not its children, so each descendant has to be
      // silenced as well.
      for (QObject* o : w->findChildren<QObject*>()) o->blockSignals(true);
      // Hidden at once, because the widget lives on until the event loop runs the deletion and
      // would otherwise still be drawn.
      w->hide();
      w->deleteLater();
    }
    // `takeAt` hands the item to the caller. Deleting it does not delete the widget it held.
    delete item;
  }
}

QPixmap chevron_pixmap(bool open) {
  const QPixmap down = assets::icon_pixmap("chevron", theme::manager().hex("text_muted"), 14);
  if (open) return down;
  // Positive angles turn clockwise in Qt, so -90 swings the downward arrow to the right.
  QPixmap right = down.transformed(QTransform().rotate(-90), Qt::SmoothTransformation);
  // Takes over the source's pixel density, so both arrows have the same size on a high-density
  // screen.
  right.setDevicePixelRatio(down.devicePixelRatio());
  return right;
}

}  // namespace vv::app::settings_pages
