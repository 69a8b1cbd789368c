#pragma once
// The look every menu of the app shares (tray, right-click, voice-mode picker, history
// flyout, settings window), and the two conversions that keep outside text plain in menus
// and tooltips. GUI thread only.
#include <QString>

namespace vv::theme::detail {
class ThemeManager;
}

namespace vv::app {

// The menu style sheet for the current theme, built from the theme's tokens at call time
// (`manager` null: the application's theme manager). Disabled entries look like status rows,
// except in the voice-mode picker (`modeMenu`), where an unavailable mode stays a normal-sized
// greyed row. A menu's default action is drawn in bold.
QString _menu_style(const theme::detail::ThemeManager* manager = nullptr);

// A menu entry's text shown as it is: "&" would otherwise mark a shortcut letter.
QString menu_entry_text(const QString& text);

// A tooltip shown as plain text: text the toolkit would take for markup is converted so that
// its tags show as written; other text is left as it is.
QString plain_tooltip(const QString& text);

}  // namespace vv::app
