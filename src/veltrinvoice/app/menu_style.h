#pragma once
// The one style sheet of the app's menus (tray, right-click, voice-mode picker, history
// flyout), from the theme's tokens at call time, so a menu built after a theme flip matches it.
#include <QString>

#include "veltrinvoice/ui/theme.h"

namespace vv::app {

// The history flyout's scale: its corner radius is the panel's 14 px scaled by it.
inline constexpr double HISTORY_MENU_SCALE = 0.9;

// The menu style sheet for the effective theme of `tm`.
QString _menu_style(const theme::detail::ThemeManager& tm = theme::manager());

}  // namespace vv::app
