#pragma once
// The one source of colours, font families and the light or dark look. Surfaces read tokens
// at paint or styling time and keep no copy of a palette; windows connect to the manager's
// `changed` to restyle when the effective theme flips. GUI thread only.
#include <QColor>
#include <QFont>
#include <QObject>
#include <QString>
#include <QRectF>
#include <array>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class QPainter;

namespace vv::theme {

inline constexpr std::array<std::string_view, 3> MODES{"system", "light", "dark"};

// A palette entry: an opaque "#RRGGBB" colour, or red, green, blue (0-255) with an alpha
// fraction from 0 to 1.
struct TokenValue {
  std::string_view hex_text;  // empty for the rgba form
  int r = 0, g = 0, b = 0;
  double alpha = 1.0;

  static constexpr TokenValue hex(std::string_view text) { return TokenValue{text, 0, 0, 0, 1.0}; }
  static constexpr TokenValue rgba(int r, int g, int b, double a) { return TokenValue{{}, r, g, b, a}; }
  bool is_hex() const { return !hex_text.empty(); }
  // "#RRGGBB" or "(r, g, b, a)", as the value is written in the palette.
  std::string text() const;
};

struct Token {
  std::string_view name;
  TokenValue value;
};

inline constexpr std::size_t TOKEN_COUNT = 71;
using Palette = std::array<Token, TOKEN_COUNT>;

// Both palettes hold the same names in the same order.
extern const Palette LIGHT;
extern const Palette DARK;

// The value of `name` in `palette`, or nullptr when the palette has no such token.
const TokenValue* find_token(const Palette& palette, std::string_view name);

struct InkPair {
  std::string_view light;
  std::string_view dark;
};
// Annotation ink colours: red, amber, green, blue, near-black, white.
extern const std::array<InkPair, 6> INK_COLORS;

// Font stacks, tried in order; the generic family comes last.
extern const std::array<std::string_view, 7> MONO_FAMILIES;
extern const std::array<std::string_view, 7> UI_FAMILIES;

// A number as a colour component: integers and fractions mean different things for alpha.
struct Number {
  Number(int v) : value(v), is_integer(true) {}
  Number(long v) : value(static_cast<double>(v)), is_integer(true) {}
  Number(long long v) : value(static_cast<double>(v)), is_integer(true) {}
  Number(double v) : value(v), is_integer(false) {}
  double value;
  bool is_integer;
};

// What `qcolor` accepts: a colour, a colour name or hex text, or three or four numbers.
class ColorSpec {
 public:
  ColorSpec(const QColor& c) : kind_(Kind::Color), color_(c) {}
  ColorSpec(Qt::GlobalColor c) : kind_(Kind::Color), color_(c) {}
  ColorSpec(const char* text) : kind_(Kind::Text), text_(QString::fromUtf8(text)) {}
  ColorSpec(std::string_view text)
      : kind_(Kind::Text), text_(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))) {}
  ColorSpec(const std::string& text) : ColorSpec(std::string_view(text)) {}
  ColorSpec(const QString& text) : kind_(Kind::Text), text_(text) {}
  ColorSpec(std::initializer_list<Number> numbers) : kind_(Kind::Numbers), numbers_(numbers) {}
  ColorSpec(std::vector<Number> numbers) : kind_(Kind::Numbers), numbers_(std::move(numbers)) {}
  ColorSpec(const TokenValue& v);

  enum class Kind { Color, Text, Numbers };
  Kind kind() const { return kind_; }
  const QColor& color() const { return color_; }
  const QString& text() const { return text_; }
  const std::vector<Number>& numbers() const { return numbers_; }
  // The colour value as an error message shows it.
  std::string describe() const;

 private:
  Kind kind_;
  QColor color_;
  QString text_;
  std::vector<Number> numbers_;
};

// A colour from a spec: a copy of a colour; text by the toolkit's colour-name rules (text that
// does not parse gives an invalid colour); three numbers give an opaque colour from their
// integer parts; with four, a fractional alpha of at most 1.0 is scaled by 255 and rounded
// half to even, an integer alpha (or a fraction above 1.0) is a 0-255 value. Any other count
// throws std::invalid_argument("bad colour spec: {spec}").
QColor qcolor(const ColorSpec& spec);

namespace detail {

// The process-wide theme state. `changed` fires, delivered directly, only when the effective
// theme flips.
class ThemeManager : public QObject {
  Q_OBJECT

 public:
  // Reports the operating system's colour scheme: "dark", "light", or "" when it cannot tell.
  using SchemeProbe = std::function<std::string()>;

  // Without a probe the toolkit's report is used, and the manager follows later changes of it.
  explicit ThemeManager(SchemeProbe probe = {}, QObject* parent = nullptr);
  ~ThemeManager() override;

  const std::string& mode() const { return mode_; }
  // Trimmed and lower-cased; empty or unknown words mean "system".
  void set_mode(std::string_view mode);
  const std::string& effective() const { return effective_; }
  bool is_dark() const { return effective_ == "dark"; }
  const Palette& tokens() const { return is_dark() ? DARK : LIGHT; }

  // The token's colour in the effective palette. An unknown name logs a warning (once per
  // name) and gives the neutral fallback colour `text_muted`.
  QColor color(std::string_view token) const;
  // "rgba(r,g,b,a)" with alpha = 8-bit alpha / 255 to three decimals, for style sheets.
  std::string rgba_css(std::string_view token) const;
  // "#rrggbb", lower-case, alpha dropped.
  std::string hex(std::string_view token) const;
  // The six ink colours of the effective theme.
  std::vector<std::string> ink_colors() const;

  // Entry point for a change of the operating system's colour scheme.
  void _on_system_scheme_changed();

 signals:
  void changed(const QString& effective);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::string _resolve() const;
  void _maybe_emit();
  const TokenValue& _lookup(std::string_view token) const;

  SchemeProbe probe_;
  std::string mode_ = "system";
  std::string effective_ = "light";
};

// What the toolkit reports about the system's colour scheme: "dark", "light" or "". Before
// Qt 6.5 the only report is the application palette (light text on a darker window reads as
// dark), so windows restyle through style sheets and never set an application-wide palette.
std::string toolkit_color_scheme();

}  // namespace detail

// The one theme manager, created on the first call (after the GUI application exists).
detail::ThemeManager& manager();

const Palette& tokens();
QColor color(std::string_view token);
bool is_dark();

// Fonts over the stacks, sized in pixels.
QFont mono_font(int pixel_size, QFont::Weight weight = QFont::Medium);
QFont ui_font(int pixel_size, QFont::Weight weight = QFont::Normal);
// "'JetBrains Mono', 'Cascadia Mono', ..., monospace" for style sheets.
QString mono_css_family();

// The recording waveform: `bars` bars across `rect`, the newest level (the last of `levels`,
// each 0..1) at the left edge, older ones to its right, missing ones at rest.
void paint_wave_bars(QPainter& painter, const QRectF& rect, const ColorSpec& colour,
                     std::span<const double> levels, int bars = 8, double max_h = 21.0);

}  // namespace vv::theme
