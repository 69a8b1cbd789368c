#include "veltrinvoice/app/menu_style.h"

#include <QTextDocument>

#include <string>

#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/util/rounding.h"

namespace vv::app {

namespace {

// The interface face menus use on every platform; the theme's monospace family is for the
// status rows.
constexpr const char* UI_FAMILY = "'Segoe UI','SF Pro Text',sans-serif";
// The history flyout's corners follow its panel, which is drawn at this scale.
constexpr double HISTORY_PANEL_SCALE = 0.9;
constexpr double HISTORY_PANEL_RADIUS = 14.0;

}  // namespace

QString _menu_style(const theme::detail::ThemeManager* manager) {
  const theme::detail::ThemeManager& tm = manager ? *manager : theme::manager();
  auto hex = [&](const char* token) { return QString::fromStdString(tm.hex(token)); };
  auto rgba = [&](const char* token) { return QString::fromStdString(tm.rgba_css(token)); };
  const QString ui = QString::fromLatin1(UI_FAMILY);
  const QString mono = theme::mono_css_family();
  const int history_radius = static_cast<int>(util::round_half_even(HISTORY_PANEL_RADIUS * HISTORY_PANEL_SCALE));

  QString css;
  css += QStringLiteral("QMenu { background: %1; border: 1px solid %2; border-radius: 12px; padding: 5px; }\n")
             .arg(hex("popover_bg"), rgba("popover_border"));
  css += QStringLiteral(
             "QMenu::item { font-family: %1; font-size: 12px; color: %2; padding: 7px 14px; margin: 1px 0px; "
             "background: transparent; border-radius: 7px; }\n")
             .arg(ui, hex("text_strong"));
  css += QStringLiteral("QMenu::item:selected { background: %1; color: %2; }\n")
             .arg(rgba("accent_tint"), hex("text_strong"));
  // A style sheet that sets the entries' font drops an action's own bold face: a menu's
  // default action (the active voice mode in the picker) is bold through this rule instead.
  css += QStringLiteral("QMenu::item:default { font-weight: bold; }\n");
  css += QStringLiteral(
             "QMenu::item:disabled { font-family: %1; font-size: 10px; color: %2; padding: 6px 14px 5px; "
             "background: transparent; }\n")
             .arg(mono, hex("text_tertiary"));
  css += QStringLiteral(
             "QMenu#modeMenu::item:disabled { font-family: %1; font-size: 12px; color: %2; padding: 7px 14px; "
             "margin: 1px 0px; background: transparent; border-radius: 7px; }\n")
             .arg(ui, hex("text_faint"));
  css += QStringLiteral("QMenu::separator { height: 1px; background: %1; margin: 5px 10px; }\n")
             .arg(rgba("border_hairline"));
  css += QStringLiteral("QMenu#historyMenu { padding: 0px; border-radius: %1px; }\n").arg(history_radius);
  return css;
}

QString menu_entry_text(const QString& text) {
  QString out = text;
  out.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return out;
}

QString plain_tooltip(const QString& text) {
  if (!Qt::mightBeRichText(text)) return text;
  return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

}  // namespace vv::app
