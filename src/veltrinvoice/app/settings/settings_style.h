#pragma once
// The settings window's one style sheet, built from the theme's colour tokens at the moment of
// the call, so the window follows the light or dark theme when it is built again and set.
// Widgets pick their look by object name.
#include <QString>

#include "veltrinvoice/ui/theme.h"

namespace vv::app {

// The whole sheet for the effective theme of `tm`. Opaque tokens are written "#rrggbb";
// translucent ones keep their alpha as "rgba(r,g,b,a)". No other effect.
QString _build_settings_style(const theme::detail::ThemeManager& tm = theme::manager());

}  // namespace vv::app
