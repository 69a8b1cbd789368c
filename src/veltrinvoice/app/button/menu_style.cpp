/*
 * Builds the menus' style sheet from theme tokens, cuts a menu's window to the matching rounded
 * shape, and escapes text for entries and tooltips. The style sheet and the outline take their
 * corner radii from the same two sources here, so changing a radius keeps drawing and cut-out in
 * step. The history flyout is told apart by its object name in both places.
 */
#include "veltrinvoice/app/button/menu_style.h"

#include <QMenu>
#include <QPainterPath>
#include <QTextDocument>

#include "veltrinvoice/ui/qt_text.h"
#include "veltrinvoice/util/rounding.h"
#include "veltrinvoice/winsys/window_shape.h"

namespace vv::app {

namespace {

using ui::q;

constexpr int MENU_RADIUS = 12;

// 14 x 0.9 = 12.6 rounds to 13, a whole number because the style sheet takes it as pixels.
int history_menu_radius() { return static_cast<int>(util::round_half_even(14.0 * HISTORY_MENU_SCALE)); }

}  // namespace

QString _menu_style(const theme::detail::ThemeManager& tm) {
  const QString ui = QString::fromLatin1(_UI_FONT_QSS);
  const QString mono = theme::mono_css_family();
  const int history_radius = history_menu_radius();
  // The nine-string arg() fills %1 to %9 in one pass; each later arg() fills the lowest marker
  // left, so the history radius must come before MENU_RADIUS.
  return QStringLiteral(
             "QMenu { background: %1; border: 1px solid %2; border-radius: %11px; padding: 5px; }"
             "QMenu::item { font-family: %3; font-size: 12px; color: %4; padding: 7px 14px; margin: 1px 0px;"
             " background: transparent; border-radius: 7px; }"
             "QMenu::item:selected { background: %5; color: %4; }"
             // A style sheet that sets the entries' font drops an action's own bold face: the
             // default action is bold through this rule instead.
             "QMenu::item:default { font-weight: bold; }"
             "QMenu::item:disabled { font-family: %6; font-size: 10px; color: %7; padding: 6px 14px 5px;"
             " background: transparent; }"
             "QMenu#modeMenu::item:disabled { font-family: %3; font-size: 12px; color: %8; padding: 7px 14px;"
             " margin: 1px 0px; background: transparent; border-radius: 7px; }"
             "QMenu::separator { height: 1px; background: %9; margin: 5px 10px; }"
             "QMenu#historyMenu { padding: 0px; border-radius: %10px; }")
      .arg(q(tm.hex("popover_bg")), q(tm.rgba_css("popover_border")), ui, q(tm.hex("text_strong")),
           q(tm.rgba_css("accent_tint")), mono, q(tm.hex("text_tertiary")), q(tm.hex("text_faint")),
           q(tm.rgba_css("border_hairline")))
      .arg(history_radius)
      .arg(MENU_RADIUS);
}

void keep_menu_outline(QMenu* menu) {
  if (!menu) return;
  winsys::keep_outline(menu, [menu] {
    // "historyMenu" must match the #historyMenu selector above, or cut and border would differ.
    const double r = menu->objectName() == QLatin1String("historyMenu") ? history_menu_radius() : MENU_RADIUS;
    QPainterPath path;
    path.addRoundedRect(QRectF(menu->rect()), r, r);
    return path;
  });
}

QString menu_entry_text(const QString& text) {
  QString out = text;
  // "R&D" becomes "R&&D"; apply it once only, since a second pass would double the ampersands
  // again.
  out.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return out;
}

QString plain_tooltip(const QString& text) {
  if (!Qt::mightBeRichText(text)) return text;
  return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

}  // namespace vv::app
