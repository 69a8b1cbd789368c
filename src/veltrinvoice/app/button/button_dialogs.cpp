#include "veltrinvoice/app/button/button_dialogs.h"

#include <QColor>
#include <QGuiApplication>
#include <QPalette>
#include <QRect>
#include <QScreen>
#include <QWidget>

#include "veltrinvoice/ui/theme.h"

namespace vv::app {

namespace detail {

// The dialogs follow the app's light or dark look rather than the desktop's. Tokens with an
// alpha are laid over the window colour: the style paints palette colours as they are.
void theme_dialog(QWidget* w) {
  const auto& tm = theme::manager();
  const QColor bg = tm.color("window_bg");
  auto solid = [&](const char* token) {
    const QColor c = tm.color(token);
    const double a = c.alphaF();
    return QColor::fromRgbF(static_cast<float>(c.redF() * a + bg.redF() * (1 - a)),
                            static_cast<float>(c.greenF() * a + bg.greenF() * (1 - a)),
                            static_cast<float>(c.blueF() * a + bg.blueF() * (1 - a)));
  };
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, bg);
  pal.setColor(QPalette::WindowText, solid("text_primary"));
  pal.setColor(QPalette::Base, solid("field_bg"));
  pal.setColor(QPalette::AlternateBase, solid("tile_bg"));
  pal.setColor(QPalette::Text, solid("field_fg"));
  pal.setColor(QPalette::Button, solid("segment_track"));
  pal.setColor(QPalette::ButtonText, solid("text_primary"));
  pal.setColor(QPalette::Highlight, solid("accent"));
  pal.setColor(QPalette::HighlightedText, QColor(Qt::white));
  pal.setColor(QPalette::Disabled, QPalette::ButtonText, solid("text_faint"));
  pal.setColor(QPalette::Disabled, QPalette::WindowText, solid("text_faint"));
  w->setPalette(pal);
}

// The window a dialog belongs to. The floating button is a translucent window whose style sheet
// clears every child's background, so its dialogs stand alone, on top like the button, centred
// on its screen; any other window (the settings window) owns its dialogs.
QWidget* dialog_owner(QWidget* parent) {
  if (parent && !parent->window()->testAttribute(Qt::WA_TranslucentBackground)) return parent;
  return nullptr;
}
void place_over(QWidget* dialog, QWidget* parent) {
  if (dialog->parentWidget()) return;
  dialog->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  // The button is a tool window, which the toolkit does not count: closing this would otherwise
  // look like closing the app's last window.
  dialog->setAttribute(Qt::WA_QuitOnClose, false);
  QScreen* screen = parent ? parent->screen() : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  dialog->adjustSize();
  QRect r(QPoint(), dialog->sizeHint().expandedTo(dialog->minimumSize()));
  r.moveCenter(screen->availableGeometry().center());
  dialog->move(r.topLeft());
}

}  // namespace detail

}  // namespace vv::app
