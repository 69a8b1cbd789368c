/*
 * Holds the light and dark colour tables and turns token names or loose colour specs into QColor,
 * CSS and hex text; it also builds font stacks and paints the wave bars. One process-wide
 * ThemeManager combines the chosen mode with the scheme the platform reports, and emits changed
 * only when the resolved theme differs from the last one. The free functions tokens, color and
 * is_dark forward to it, so the first such call creates it. It subscribes to system scheme changes
 * only in its constructor, so the application object must exist before that first call for live
 * changes to be followed.
 */
#include "veltrinvoice/ui/theme.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QStyleHints>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/rounding.h"

namespace vv::theme {

namespace {

constexpr TokenValue H(std::string_view text) { return TokenValue::hex(text); }
constexpr TokenValue A(int r, int g, int b, double a) { return TokenValue::rgba(r, g, b, a); }

// std::to_chars ignores the locale, so the decimal separator is a point everywhere, as CSS
// requires. The buffer is ample for the alpha fractions passed here.
std::string format_fixed(double v, int decimals) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, res.ptr);
}

// Python-like text of a number, for error messages.
std::string number_text(const Number& n) {
  if (n.is_integer) return std::to_string(static_cast<long long>(n.value));
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, n.value);
  std::string s(buf, res.ptr);
  // Marks a whole-valued double as such: 1.0 prints as "1.0", not "1". Exponents, "inf" and "nan"
  // contain one of the searched letters and stay as they are.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Truncates toward zero, so -1.7 gives -1. Converting an out-of-range double to int is undefined,
// hence the clamp before the cast; a clamped value is still outside 0 to 255, so QColor treats it
// as invalid.
int integer_part(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::clamp(std::trunc(v), -1.0e6, 1.0e6));
}

QColor from_value(const TokenValue& v) {
  if (v.is_hex()) return QColor(QString::fromLatin1(v.hex_text.data(), static_cast<qsizetype>(v.hex_text.size())));
  // Alpha is stored as a fraction: 0.12 becomes 30.6 and then 31, and 0.5 becomes 127.5 and then
  // 128, the even neighbour.
  return QColor(v.r, v.g, v.b, static_cast<int>(util::round_half_even(v.alpha * 255.0)));
}

}  // namespace

// Token palettes: same names, same order in both.
constexpr Palette LIGHT = {{
    {"accent", H("#4F8FF0")},
    {"accent_hover", H("#3F80E6")},
    {"accent_deep", H("#1F6FD0")},
    {"accent_tint", A(79, 143, 240, 0.12)},
    {"accent_tint_hi", A(79, 143, 240, 0.14)},
    {"focus_ring", A(79, 143, 240, 0.1)},
    {"ink", H("#15171C")},
    {"paper", H("#F4F6F9")},
    {"window_bg", H("#FFFFFF")},
    {"titlebar_bg", H("#FBFBFC")},
    {"sidebar_bg", H("#F3F5F8")},
    {"content_bg", H("#FFFFFF")},
    {"text_primary", H("#15171C")},
    {"text_strong", H("#22262D")},
    {"text_secondary", H("#5B616C")},
    {"text_muted", H("#6E7480")},
    {"text_tertiary", H("#636974")},
    {"text_faint", H("#AEB3BD")},
    {"border_hairline", A(20, 24, 32, 0.07)},
    {"border", A(20, 24, 32, 0.12)},
    {"border_soft", A(20, 24, 32, 0.08)},
    {"nav_group", H("#9AA0AB")},
    {"nav_fg", H("#2A2E36")},
    {"nav_icon", H("#6E7480")},
    {"nav_active_bg", A(79, 143, 240, 0.12)},
    {"nav_active_fg", H("#1F6FD0")},
    {"nav_active_icon", H("#2F7FE6")},
    {"toggle_off", A(20, 24, 32, 0.18)},
    {"toggle_knob", H("#FFFFFF")},
    {"segment_track", H("#ECEFF3")},
    {"segment_active_bg", H("#FFFFFF")},
    {"segment_active_fg", H("#15171C")},
    {"segment_fg", H("#6E7480")},
    {"keycap_bg", H("#FFFFFF")},
    {"keycap_border", A(20, 24, 32, 0.16)},
    {"keycap_fg", H("#2A2E36")},
    {"keycap_plus", H("#B4B9C2")},
    {"field_bg", H("#FFFFFF")},
    {"field_border", A(20, 24, 32, 0.16)},
    {"field_fg", H("#22262D")},
    {"tile_bg", H("#F1F3F7")},
    {"tile_border", A(20, 24, 32, 0.07)},
    {"pill_bg", A(255, 255, 255, 0.9)},
    {"pill_border", A(20, 24, 32, 0.12)},
    {"pill_focus_border", A(79, 143, 240, 0.45)},
    {"cap_bg", H("#FFFFFF")},
    {"cap_border", A(20, 24, 32, 0.1)},
    {"slot_icon", H("#23262D")},
    {"slot_divider", A(20, 24, 32, 0.14)},
    {"pill_shadow", A(20, 24, 40, 0.34)},
    {"pill_disabled_icon", H("#9AA0AB")},
    {"dim", A(10, 13, 20, 0.5)},
    {"sel_accent", H("#4F8FF0")},
    {"handle_fill", H("#FFFFFF")},
    {"handle_border", H("#4F8FF0")},
    {"badge_bg", A(20, 24, 32, 0.82)},
    {"badge_fg", H("#FFFFFF")},
    {"hint_fg", A(20, 24, 32, 0.55)},
    {"toolbar_bg", A(255, 255, 255, 0.96)},
    {"toolbar_border", A(20, 24, 32, 0.12)},
    {"toolbar_icon", H("#3A3E46")},
    {"toolbar_active_bg", A(79, 143, 240, 0.14)},
    {"toolbar_active_icon", H("#1F6FD0")},
    {"toolbar_divider", A(20, 24, 32, 0.12)},
    {"talk_bg", A(79, 143, 240, 0.12)},
    {"talk_fg", H("#1F6FD0")},
    {"confirm_bg", H("#4F8FF0")},
    {"confirm_fg", H("#FFFFFF")},
    {"cancel_icon", H("#6E7480")},
    {"popover_bg", H("#FFFFFF")},
    {"popover_border", A(20, 24, 32, 0.1)}
}};

// Positions matter: find_token takes its index from LIGHT, so an entry at another position here is
// reported as not found. Add, move or remove a token in both tables together. "text_muted" has to
// stay in both, since _lookup falls back to it without a null check.
constexpr Palette DARK = {{
    {"accent", H("#6EA2F5")},
    {"accent_hover", H("#7FB0F6")},
    {"accent_deep", H("#9EC3FB")},
    {"accent_tint", A(110, 162, 245, 0.16)},
    {"accent_tint_hi", A(110, 162, 245, 0.2)},
    {"focus_ring", A(110, 162, 245, 0.12)},
    {"ink", H("#15171C")},
    {"paper", H("#F4F6F9")},
    {"window_bg", H("#1B1E25")},
    {"titlebar_bg", H("#20242C")},
    {"sidebar_bg", H("#15171C")},
    {"content_bg", H("#1C2027")},
    {"text_primary", H("#F3F5F8")},
    {"text_strong", H("#E7EBF2")},
    {"text_secondary", H("#CFD3DA")},
    {"text_muted", H("#9AA0AB")},
    {"text_tertiary", H("#9AA0AB")},
    {"text_faint", H("#6B727C")},
    {"border_hairline", A(255, 255, 255, 0.07)},
    {"border", A(255, 255, 255, 0.12)},
    {"border_soft", A(255, 255, 255, 0.08)},
    {"nav_group", H("#6B727C")},
    {"nav_fg", H("#CFD3DA")},
    {"nav_icon", H("#9AA0AB")},
    {"nav_active_bg", A(110, 162, 245, 0.16)},
    {"nav_active_fg", H("#9EC3FB")},
    {"nav_active_icon", H("#7FB0F6")},
    {"toggle_off", A(255, 255, 255, 0.16)},
    {"toggle_knob", H("#FFFFFF")},
    {"segment_track", A(255, 255, 255, 0.06)},
    {"segment_active_bg", A(255, 255, 255, 0.13)},
    {"segment_active_fg", H("#F3F5F8")},
    {"segment_fg", H("#9AA0AB")},
    {"keycap_bg", A(255, 255, 255, 0.07)},
    {"keycap_border", A(255, 255, 255, 0.14)},
    {"keycap_fg", H("#E7EBF2")},
    {"keycap_plus", H("#6B727C")},
    {"field_bg", A(255, 255, 255, 0.05)},
    {"field_border", A(255, 255, 255, 0.14)},
    {"field_fg", H("#E7EBF2")},
    {"tile_bg", A(255, 255, 255, 0.05)},
    {"tile_border", A(255, 255, 255, 0.08)},
    {"pill_bg", A(22, 26, 33, 0.82)},
    {"pill_border", A(255, 255, 255, 0.12)},
    {"pill_focus_border", A(110, 162, 245, 0.5)},
    {"cap_bg", H("#15171C")},
    {"cap_border", A(255, 255, 255, 0.14)},
    {"slot_icon", H("#E7EBF2")},
    {"slot_divider", A(255, 255, 255, 0.16)},
    {"pill_shadow", A(0, 0, 0, 0.55)},
    {"pill_disabled_icon", H("#9AA0AB")},
    {"dim", A(4, 6, 10, 0.62)},
    {"sel_accent", H("#6EA2F5")},
    {"handle_fill", H("#FFFFFF")},
    {"handle_border", H("#6EA2F5")},
    {"badge_bg", H("#6EA2F5")},
    {"badge_fg", H("#15171C")},
    {"hint_fg", A(255, 255, 255, 0.6)},
    {"toolbar_bg", A(28, 32, 40, 0.94)},
    {"toolbar_border", A(255, 255, 255, 0.12)},
    {"toolbar_icon", H("#CFD3DA")},
    {"toolbar_active_bg", A(110, 162, 245, 0.2)},
    {"toolbar_active_icon", H("#9EC3FB")},
    {"toolbar_divider", A(255, 255, 255, 0.14)},
    {"talk_bg", A(110, 162, 245, 0.2)},
    {"talk_fg", H("#9EC3FB")},
    {"confirm_bg", H("#4F8FF0")},
    {"confirm_fg", H("#FFFFFF")},
    {"cancel_icon", H("#9AA0AB")},
    {"popover_bg", H("#21262F")},
    {"popover_border", A(255, 255, 255, 0.12)}
}};

// ink_colors takes one side of each pair, so a position names the same ink in both themes. Only
// the red and the blue differ between the sides.
constexpr std::array<InkPair, 6> INK_COLORS = {{
    {"#EF4444", "#FB6A6A"},
    {"#F59E0B", "#F59E0B"},
    {"#22C55E", "#22C55E"},
    {"#4F8FF0", "#6EA2F5"},
    {"#15171C", "#15171C"},
    {"#FFFFFF", "#FFFFFF"},
}};

// In order of preference. load_fonts expects the first name among the bundled fonts, and
// mono_css_family treats the last as a generic keyword, so both ends carry meaning.
constexpr std::array<std::string_view, 7> MONO_FAMILIES = {
    "JetBrains Mono", "Cascadia Mono", "Consolas", "SF Mono", "Menlo", "DejaVu Sans Mono", "monospace"};
// stack_font accepts arrays of exactly seven names, so a change of length has to be made there and
// in both lists.
constexpr std::array<std::string_view, 7> UI_FAMILIES = {
    "Segoe UI", "-apple-system", "SF Pro Text", "Roboto", "Helvetica Neue", "Arial", "sans-serif"};

std::string TokenValue::text() const {
  if (is_hex()) return std::string(hex_text);
  return "(" + std::to_string(r) + ", " + std::to_string(g) + ", " + std::to_string(b) + ", " +
         number_text(Number(alpha)) + ")";
}

// Returns a pointer into the given palette, or null for an unknown name; it is valid as long as
// that palette is.
const TokenValue* find_token(const Palette& palette, std::string_view name) {
  // Both palettes share one order, so one index serves them.
  static const std::unordered_map<std::string_view, std::size_t> index = [] {
    // The keys are views of the string literals in LIGHT, which live for the whole program, so no
    // name is copied.
    std::unordered_map<std::string_view, std::size_t> m;
    for (std::size_t i = 0; i < LIGHT.size(); ++i) m.emplace(LIGHT[i].name, i);
    return m;
  }();
  auto it = index.find(name);
  // The name is compared again because the index describes LIGHT; a palette in another order gives
  // null here instead of a wrong colour.
  if (it == index.end() || palette[it->second].name != name) return nullptr;
  return &palette[it->second].value;
}

// Hex tokens become text and the others four numbers, so a token takes the same route through
// qcolor as a colour written by hand. Alpha stays a fraction, which qcolor scales by 255.
ColorSpec::ColorSpec(const TokenValue& v) : kind_(Kind::Numbers) {
  if (v.is_hex()) {
    kind_ = Kind::Text;
    text_ = QString::fromLatin1(v.hex_text.data(), static_cast<qsizetype>(v.hex_text.size()));
  } else {
    numbers_ = {Number(v.r), Number(v.g), Number(v.b), Number(v.alpha)};
  }
}

// Supplies the text for the exception in qcolor, quoting strings so that an empty or padded one is
// visible.
std::string ColorSpec::describe() const {
  switch (kind_) {
    case Kind::Color:
      return color_.name(QColor::HexArgb).toStdString();
    case Kind::Text:
      return "'" + text_.toStdString() + "'";
    case Kind::Numbers: {
      std::string s = "(";
      for (std::size_t i = 0; i < numbers_.size(); ++i) {
        if (i) s += ", ";
        s += number_text(numbers_[i]);
      }
      // A single number prints as "(5,)", the way Python writes a one-element tuple.
      if (numbers_.size() == 1) s += ",";
      return s + ")";
    }
  }
  return "?";
}

// Throws std::invalid_argument only for a number list whose length is neither 3 nor 4. Text that
// QColor cannot parse gives an invalid QColor instead, so callers that accept free text should
// check isValid().
QColor qcolor(const ColorSpec& spec) {
  switch (spec.kind()) {
    case ColorSpec::Kind::Color:
      return spec.color();
    case ColorSpec::Kind::Text:
      return QColor(spec.text());
    case ColorSpec::Kind::Numbers: {
      const auto& n = spec.numbers();
      if (n.size() == 3) return QColor(integer_part(n[0].value), integer_part(n[1].value), integer_part(n[2].value));
      if (n.size() == 4) {
        const Number& a = n[3];
        int alpha = 0;
        // A non-integer up to 1.0 is a fraction, anything else a 0 to 255 value: 0.5 gives 128 and
        // 1.0 gives 255, but the integer 1 gives 1. NaN fails the comparison and ends as 0 through
        // integer_part.
        if (!a.is_integer && a.value <= 1.0)
          alpha = static_cast<int>(util::round_half_even(a.value * 255.0));
        else
          alpha = integer_part(a.value);
        return QColor(integer_part(n[0].value), integer_part(n[1].value), integer_part(n[2].value), alpha);
      }
      break;
    }
  }
  throw std::invalid_argument("bad colour spec: " + spec.describe());
}

namespace detail {

// Returns "dark", "light" or an empty string for "unknown", which _resolve treats as light.
std::string toolkit_color_scheme() {
  // The cast also rejects a plain QCoreApplication, which has no GUI style hints or palette to
  // ask.
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!app) return {};
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
  switch (QGuiApplication::styleHints()->colorScheme()) {
    case Qt::ColorScheme::Dark:
      return "dark";
    case Qt::ColorScheme::Light:
      return "light";
    default:
      return {};
  }
#else
  // Before Qt 6.5 the platform's scheme shows only in the palette it hands the application:
  // light text on a darker window means a dark scheme.
  const QPalette pal = QGuiApplication::palette();
  const int window = pal.color(QPalette::Active, QPalette::Window).lightness();
  const int text = pal.color(QPalette::Active, QPalette::WindowText).lightness();
  // Equal lightness says nothing about the scheme, so it is reported as unknown.
  if (window == text) return {};
  return window < text ? "dark" : "light";
#endif
}

ThemeManager::ThemeManager(SchemeProbe probe, QObject* parent) : QObject(parent), probe_(std::move(probe)) {
  // Has to be read before probe_ is filled in below. A probe given by the caller turns off the
  // toolkit notifications, and the owner then reports changes through _on_system_scheme_changed.
  const bool follow_toolkit = !probe_;
  if (follow_toolkit) probe_ = toolkit_color_scheme;
  // Resolved before anything is connected, so construction itself emits no signal.
  effective_ = _resolve();
  if (!follow_toolkit) return;
  try {
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    // Without an application object nothing is connected, and no later step makes up for it.
    if (QCoreApplication::instance())
      connect(QGuiApplication::styleHints(), &QStyleHints::colorSchemeChanged, this,
              [this](Qt::ColorScheme) { _on_system_scheme_changed(); });
#else
    // The platform announces a new scheme as a theme or palette change of the application.
    if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);
#endif
  } catch (...) {
    // Without the notification the manager simply keeps the scheme it saw at start.
  }
}

ThemeManager::~ThemeManager() {
  // Removing a filter that was never installed is harmless in Qt, so no record of it is needed.
  // The application may already be gone, hence the null check.
  if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

// Installed only on Qt before 6.5. It merely observes: returning false lets the application handle
// the event as usual.
bool ThemeManager::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QCoreApplication::instance() &&
      (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange))
    _on_system_scheme_changed();
  return false;
}

// A fixed mode wins without calling the probe. In system mode anything but "dark", including an
// empty answer, a missing probe or an exception, means light, so callers always get one of two
// values.
std::string ThemeManager::_resolve() const {
  if (mode_ == "light" || mode_ == "dark") return mode_;
  try {
    return probe_ && probe_() == "dark" ? "dark" : "light";
  } catch (...) {
    return "light";
  }
}

void ThemeManager::_maybe_emit() {
  std::string now = _resolve();
  if (now == effective_) return;
  // Stored before the signal goes out, so a slot that calls set_mode again is compared against the
  // new theme and not the old one.
  effective_ = now;
  emit changed(QString::fromStdString(effective_));
}

// Trims and ignores case, so " Dark " selects dark, and an unknown word selects "system". Going
// from "system" to "dark" on a dark desktop changes mode_ but emits nothing, as the resolved theme
// stays the same.
void ThemeManager::set_mode(std::string_view mode) {
  QString m = QString::fromUtf8(mode.data(), static_cast<qsizetype>(mode.size())).trimmed().toLower();
  std::string chosen = m.toStdString();
  if (std::find(MODES.begin(), MODES.end(), chosen) == MODES.end()) chosen = "system";
  mode_ = chosen;
  _maybe_emit();
}

void ThemeManager::_on_system_scheme_changed() {
  // A fixed mode ignores the system. Nothing is lost by that, because set_mode asks the probe
  // afresh on the way back to "system".
  if (mode_ != "system") return;
  _maybe_emit();
}

// An unknown token never fails: it gets the text_muted colour, so a typo shows up in the log and
// not as a crash while painting.
const TokenValue& ThemeManager::_lookup(std::string_view token) const {
  const Palette& pal = tokens();
  if (const TokenValue* v = find_token(pal, token)) return *v;
  // Shared by the whole process, so a token looked up on each repaint is logged once. The
  // transparent comparator lets find take the view without building a string.
  static std::set<std::string, std::less<>> warned;
  if (warned.find(token) == warned.end()) {
    warned.emplace(token);
    log("Unknown theme token '" + std::string(token) + "'; painting it in text_muted", "warning");
  }
  return *find_token(pal, "text_muted");
}

QColor ThemeManager::color(std::string_view token) const { return from_value(_lookup(token)); }

// Alpha is taken from the 8-bit colour, not from the table: accent_tint in the light theme stores
// 0.12, which becomes 31 and prints as "rgba(79,143,240,0.122)".
std::string ThemeManager::rgba_css(std::string_view token) const {
  const QColor c = color(token);
  return "rgba(" + std::to_string(c.red()) + "," + std::to_string(c.green()) + "," + std::to_string(c.blue()) +
         "," + format_fixed(c.alpha() / 255.0, 3) + ")";
}

// Drops the alpha, so a translucent token comes out as its opaque base colour: the light
// accent_tint gives "#4f8ff0".
std::string ThemeManager::hex(std::string_view token) const { return color(token).name(QColor::HexRgb).toStdString(); }

std::vector<std::string> ThemeManager::ink_colors() const {
  std::vector<std::string> out;
  out.reserve(INK_COLORS.size());
  for (const auto& pair : INK_COLORS) out.emplace_back(is_dark() ? pair.dark : pair.light);
  return out;
}

}  // namespace detail

detail::ThemeManager& manager() {
  // Lives until the process ends, like the application it belongs to.
  static detail::ThemeManager* instance = new detail::ThemeManager();
  return *instance;
}

const Palette& tokens() { return manager().tokens(); }
QColor color(std::string_view token) { return manager().color(token); }
bool is_dark() { return manager().is_dark(); }

namespace {
QFont stack_font(const std::array<std::string_view, 7>& stack, int pixel_size, QFont::Weight weight) {
  QStringList families;
  for (auto f : stack) families << QString::fromLatin1(f.data(), static_cast<qsizetype>(f.size()));
  QFont font;
  font.setFamilies(families);
  // Qt rejects pixel sizes of zero or less, so the smallest accepted value is used.
  font.setPixelSize(std::max(1, pixel_size));
  font.setWeight(weight);
  return font;
}
}  // namespace

QFont mono_font(int pixel_size, QFont::Weight weight) { return stack_font(MONO_FAMILIES, pixel_size, weight); }
QFont ui_font(int pixel_size, QFont::Weight weight) { return stack_font(UI_FAMILIES, pixel_size, weight); }

QString mono_css_family() {
  QStringList parts;
  for (std::size_t i = 0; i < MONO_FAMILIES.size(); ++i) {
    QString name = QString::fromLatin1(MONO_FAMILIES[i].data(), static_cast<qsizetype>(MONO_FAMILIES[i].size()));
    // The final name is a generic CSS keyword; in quotes it would be taken for a font called
    // "monospace" and the last fallback would be lost.
    parts << (i + 1 == MONO_FAMILIES.size() ? name : "'" + name + "'");
  }
  return parts.join(", ");
}

void paint_wave_bars(QPainter& painter, const QRectF& rect, const ColorSpec& colour, std::span<const double> levels,
                     int bars, double max_h) {
  // At least one bar, which also keeps the division below defined.
  const int n = std::max(1, bars);
  const double gap = rect.width() / n;
  // A bar takes about a third of its slot, held between 2 and 3 pixels: 20 bars in 120 pixels give
  // slots of 6 and bars of 2.04.
  const double width = std::clamp(gap * 0.34, 2.0, 3.0);
  const double half = max_h / 2.0;
  const double centre_y = rect.center().y();
  // Converted before save(), so a bad spec throws while the painter's state is still untouched.
  const QColor base = qcolor(colour);
  painter.save();
  painter.setPen(Qt::NoPen);
  for (int i = 0; i < n; ++i) {
    // Newest level at the left edge; bars past the end of the list rest at 0.
    double level = 0.0;
    // The list is ordered oldest to newest and read backwards: with 5 levels, bar 0 takes index 4,
    // bar 4 takes index 0 and bar 5 stays at rest.
    if (static_cast<std::size_t>(i) < levels.size()) level = levels[levels.size() - 1 - static_cast<std::size_t>(i)];
    // NaN and negative infinity count as silence, positive infinity as full level, so the formulas
    // below see only finite numbers.
    if (!std::isfinite(level)) level = std::isnan(level) ? 0.0 : (level > 0 ? 1.0 : 0.0);
    // Half the bar's height. With max_h 40, level 0 gives 2 + 18 * 0.12 = 4.16, so a silent bar
    // stays visible; level 0.5 gives 16.76, and from about 0.63 up the bar has its full 20.
    const double half_h = 2.0 + (half - 2.0) * std::clamp(level * 1.4 + 0.12, 0.08, 1.0);
    const double x = rect.left() + gap * (i + 0.5);
    QColor c = base;
    // Replaces the alpha of the given colour. Level 0 gives about 0.53, and full opacity is
    // reached near level 0.57, a little before full height.
    c.setAlphaF(static_cast<float>(std::clamp(0.45 + 0.55 * std::min(1.0, level * 1.5 + 0.15), 0.0, 1.0)));
    painter.setBrush(c);
    // A corner radius of half the width gives the bars round ends.
    painter.drawRoundedRect(QRectF(x - width / 2.0, centre_y - half_h, width, half_h * 2.0), width / 2.0, width / 2.0);
  }
  painter.restore();
}

}  // namespace vv::theme
