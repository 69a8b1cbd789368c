/*
 * Produces the settings window's style sheet by filling the placeholders of one fixed template
 * with a theme's colours and fonts. The template selects widgets by class and by object name, so a
 * rule such as QFrame#navRow applies only while the widget's code sets that same name. The builder
 * walks the template once, copying the text between placeholders and putting a value in place of
 * each. The result holds plain colour values, so after a theme change it has to be built and set
 * again.
 */
#include "veltrinvoice/app/settings/settings_style.h"

#include <QRegularExpression>

#include "veltrinvoice/app/button/menu_style.h"

namespace vv::app {

namespace {

// The rules in order (later ones win over earlier ones of equal weight). In the text, {name}
// is a token as "#rrggbb", {a:name} a token with its alpha, {ui} the interface font stack and
// {mono} the monospace one. Reading text is weight 600: 400 read too thin with this stack and
// 500 looked the same as 400.
constexpr const char* RULES = R"QSS(
QLabel, QPushButton, QComboBox, QLineEdit, QCheckBox, QPlainTextEdit { font-family: {ui}; }
QDialog { background: {content_bg}; }
QStackedWidget { background: {content_bg}; }
QScrollArea { background: transparent; border: none; }
QWidget#settingsPage { background: {content_bg}; }
QLabel { color: {text_strong}; font-size: 13px; }
QLabel#hint { color: {text_tertiary}; font-size: 12px; font-weight: 600; }
QLabel#pageTitle { color: {text_primary}; font-size: 19px; font-weight: 600; }
QLabel#pageDesc { color: {text_muted}; font-size: 13px; }
QLabel#fieldLabel { color: {text_strong}; font-size: 14px; font-weight: 500; }
QLabel#fieldDesc { color: {text_tertiary}; font-size: 12px; font-weight: 600; }
QLabel#infoBody { color: {text_secondary}; font-size: 12px; font-weight: 600; }
QLabel a { color: {accent}; }
QFrame#fieldRule { border: none; background: {a:border_hairline}; min-height: 1px; max-height: 1px; }
QLineEdit, QComboBox, QPlainTextEdit { color: {field_fg}; background: {a:field_bg}; border: 1px solid {a:field_border}; border-radius: 8px; padding: 9px 12px; font-size: 13px; min-height: 20px; selection-background-color: {a:accent_tint_hi}; selection-color: {field_fg}; }
QComboBox { min-width: 132px; padding-left: 10px; padding-right: 6px; font-weight: 600; }
QLineEdit:hover, QComboBox:hover, QPlainTextEdit:hover { border-color: {text_muted}; }
QLineEdit:focus, QComboBox:focus, QPlainTextEdit:focus { border: 1px solid {accent}; }
QLineEdit:disabled, QPlainTextEdit:disabled { color: {text_muted}; background: transparent; border-color: {a:border_hairline}; }
QLabel#fieldDesc:disabled { color: {text_faint}; }
#helpTrigger { background: {a:accent_tint}; border: 1px solid {a:border_hairline}; border-radius: 13px; }
#helpTrigger:hover { border-color: {accent}; }
QLabel#helpTriggerText { color: {accent}; font-size: 12px; font-weight: 600; background: transparent; }
QLabel#helpQ { color: white; background: {accent}; border-radius: 8px; font-size: 11px; font-weight: 700; }
QFrame#helpPanel { border: 1px solid {a:border_hairline}; border-radius: 12px; background: {a:accent_tint}; }
QLabel#helpBody { color: {text_secondary}; font-size: 12px; background: transparent; }
#oaRecipeRow { border: 1px solid {a:border_hairline}; border-radius: 10px; background: {a:accent_tint}; }
#oaRecipeRow:hover { border-color: {accent}; }
QLabel#oaRecipeTitle { color: {text_strong}; font-size: 13px; font-weight: 600; background: transparent; }
QLabel#codeExample, QPlainTextEdit#codeExample { font-family: {mono}; font-size: 12px; color: {field_fg}; background: {a:accent_tint}; border: 1px solid {a:field_border}; border-radius: 8px; padding: 8px 10px; }
QComboBox::drop-down { border: none; width: 28px; }
QComboBox::down-arrow { image: none; width: 0px; height: 0px; }
QComboBox QAbstractItemView { background: {popover_bg}; color: {field_fg}; border: 1px solid {a:popover_border}; border-radius: 8px; padding: 4px; outline: none; selection-background-color: {a:accent_tint}; selection-color: {accent_deep}; font-weight: 600; }
QComboBox QAbstractItemView::item { min-height: 26px; padding: 4px 8px; border-radius: 6px; }
QPushButton#keycap { color: {keycap_fg}; background: {a:keycap_bg}; border: 1px solid {a:keycap_border}; border-radius: 6px; padding: 8px 14px; font-family: {mono}; font-size: 12px; font-weight: 600; min-width: 96px; }
QPushButton#keycap:hover { border-color: {accent}; }
QPushButton#keycap:checked { border: 1px solid {accent}; background: {a:accent_tint}; color: {accent_deep}; }
QPushButton { color: {field_fg}; background: {a:field_bg}; border: 1px solid {a:field_border}; border-radius: 8px; padding: 8px 14px; font-size: 12px; font-weight: 600; min-width: 0px; }
QPushButton:hover { background: {a:accent_tint}; }
QPushButton:checked { background: {a:accent_tint_hi}; border-color: {accent}; }
QPushButton#browseBtn { padding: 8px 14px; }
QProgressBar { border: 1px solid {a:field_border}; border-radius: 6px; background: {a:field_bg}; color: {field_fg}; text-align: center; font-size: 10px; }
QProgressBar::chunk { background: {accent}; border-radius: 5px; }
QLabel#sizeValue { color: {text_strong}; font-size: 12px; font-weight: 600; min-width: 38px; font-family: {ui}; }
QSlider::groove:horizontal { height: 5px; border-radius: 3px; background: {a:segment_track}; }
QSlider::sub-page:horizontal { height: 5px; border-radius: 3px; background: {accent}; }
QSlider::add-page:horizontal { height: 5px; border-radius: 3px; background: {a:segment_track}; }
QSlider::handle:horizontal { width: 16px; height: 16px; margin: -6px 0px; border-radius: 8px; background: {toggle_knob}; border: 1px solid {a:field_border}; }
QWidget#settingsNav { background: {sidebar_bg}; border-right: 1px solid {a:border_hairline}; }
QLabel#navHeader { color: {text_muted}; font-family: {mono}; font-size: 10px; font-weight: 600; }
QFrame#navRow { background: transparent; }
QLabel#navLabel { color: {nav_fg}; font-size: 13px; background: transparent; }
QCheckBox { color: {text_strong}; font-size: 13px; spacing: 8px; }
QWidget#vmCard { background: {a:field_bg}; border: 1px solid {a:border_hairline}; border-radius: 10px; }
QWidget#vmHeader, QWidget#vmBody { background: transparent; border: none; }
QLineEdit#vmTitle { font-weight: 600; min-width: 0px; }
QLabel#vmTitleLabel { font-weight: 600; }
QLabel#vmTitleLabel:disabled { color: {text_tertiary}; }
QLabel#vmInstrLabel { color: {text_tertiary}; font-size: 11px; font-weight: 600; }
QLabel#profileAppChip { color: {accent_deep}; background: {a:accent_tint}; border: 1px solid {a:popover_border}; border-radius: 7px; padding: 4px 9px; font-family: {mono}; font-size: 12px; font-weight: 600; }
QPushButton#vmSwatch { min-width: 0px; max-width: 28px; min-height: 24px; padding: 0px; border-radius: 6px; }
QPushButton#vmRemove { min-width: 0px; padding: 6px 12px; }
QPushButton#vmReset { min-width: 0px; padding: 4px 10px; font-size: 12px; color: {text_tertiary}; }
QPushButton#vmReset:disabled { color: {text_faint}; }
QPushButton#vmAddBtn { min-width: 0px; padding: 8px 14px; }
)QSS";

}  // namespace

// Copies the template from `at` up to each placeholder, appends the value, then moves `at` past
// the placeholder. For the text `QDialog { background: {content_bg}; }` the match spans 22 to 34:
// characters 0 to 21 are copied, the colour goes in, `at` becomes 34 and the rest, `; }`, follows
// after the loop. Inserted values are never scanned again, so a brace in one would stay as it is.
QString _build_settings_style(const theme::detail::ThemeManager& tm) {
  // Matches an opening brace, an optional `a:`, lower-case letters or underscores, and the closing
  // brace, with nothing else between. Rule bodies open with a brace and a space and so don't
  // match, which lets both uses of braces share the text. A token name with a digit or capital
  // wouldn't match either and would stay in the sheet as written. Static, so the pattern object is
  // made once and kept for later calls.
  static const QRegularExpression placeholder(QStringLiteral(R"(\{(a:)?([a-z_]+)\})"));
  // Match offsets below count from this trimmed text, so each mid() must cut from it and not from
  // RULES.
  const QString rules = QString::fromUtf8(RULES).trimmed();
  const QString ui = QString::fromLatin1(_UI_FONT_QSS);
  const QString mono = theme::mono_css_family();
  QString out;
  // Room for values longer than their placeholders; only a hint, as the string can still grow past
  // it.
  out.reserve(rules.size() + 1024);
  qsizetype at = 0;
  // The loop header has no step because it.next() in the body advances the iterator.
  for (auto it = placeholder.globalMatch(rules); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    out += rules.mid(at, m.capturedStart() - at);
    const QString name = m.captured(2);
    // The two font names are tested first, so they never reach the theme's colour lookup; a
    // prefix, as in {a:ui}, would have no effect on them.
    if (name == QLatin1String("ui")) {
      out += ui;
    } else if (name == QLatin1String("mono")) {
      out += mono;
    } else {
      const std::string token = name.toStdString();
      // Group 1 is empty without the prefix: {accent} asks for tm.hex("accent"), while
      // {a:accent_tint} asks for tm.rgba_css("accent_tint"), which keeps the alpha.
      out += QString::fromStdString(m.captured(1).isEmpty() ? tm.hex(token) : tm.rgba_css(token));
    }
    // Without this the next copy would start too early and repeat text already written,
    // placeholder included.
    at = m.capturedEnd();
  }
  // The text after the last placeholder, or the whole template if there was none.
  out += rules.mid(at);
  return out;
}

}  // namespace vv::app
