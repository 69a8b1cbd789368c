#pragma once
// The one style sheet of the app's menus (tray, right-click, voice-mode picker, history
// flyout), from the theme's tokens at call time, so a menu built after a theme flip matches it;
// and the two conversions that keep outside text plain in menus and tooltips.
#include <QString>

class QMenu;

#include "veltrinvoice/ui/theme.h"

namespace vv::app {

// The interface font stack as style sheets name it. A widget-level style that sets a size or a
// weight without a family falls back to the application's default face, so such styles spell
// it out.
inline constexpr const char* _UI_FONT_QSS = "'Segoe UI','SF Pro Text',sans-serif";

// The history flyout's scale: its corner radius is the panel's 14 px scaled by it.
inline constexpr double HISTORY_MENU_SCALE = 0.9;

// The menu style sheet for the effective theme of `tm`. A menu's default action (the active
// voice mode in the picker) is drawn in bold.
QString _menu_style(const theme::detail::ThemeManager& tm = theme::manager());

// Cuts `menu` to its rounded outline where the desktop shows no translucency (the corner
// radius its style sheet gives it), so it never sits on a black rectangle.
void keep_menu_outline(QMenu* menu);

// A menu entry's text shown as it is: "&" would otherwise mark a shortcut letter.
QString menu_entry_text(const QString& text);

// A tooltip shown as plain text: text the toolkit would take for markup is converted so that
// its tags show as written; other text is left as it is.
QString plain_tooltip(const QString& text);

}  // namespace vv::app
