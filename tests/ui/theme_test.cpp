/*
 * Checks the theme from its data to its pixels. Two palettes map the same token names to values,
 * qcolor turns a value into a colour, and a manager chooses the palette from the mode and, in
 * "system" mode, from a probe of the platform's scheme, announcing only real flips. Managers built
 * with a stub probe keep those tests independent of the platform, while tests that change the
 * shared manager set it back to "system" at the end. The waveform painter is judged by measuring
 * rendered bars against formulas restated here.
 */
#include "veltrinvoice/ui/theme.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QSignalSpy>
#include <cmath>
#include <set>
#include <stdexcept>

#include "support/gui_app.h"

namespace vv::theme {
namespace {

// Only makes sure that a GUI application exists. The palette and colour tests use plain TEST
// because they work on values alone.
class ThemeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(test::gui_app(), nullptr); }
};

TEST(ThemePalettes, BothPalettesHoldTheSame71NamesInTheSameOrder) {
  std::set<std::string_view> seen;
  // Comparing by index checks the order too: a name added to one palette but not at the same place
  // in the other fails here.
  for (std::size_t i = 0; i < TOKEN_COUNT; ++i) {
    EXPECT_EQ(LIGHT[i].name, DARK[i].name) << i;
    // insert reports false in second when the name is already in the set, which exposes a
    // duplicate within the palette.
    EXPECT_TRUE(seen.insert(LIGHT[i].name).second) << "duplicate " << LIGHT[i].name;
  }
  EXPECT_EQ(seen.size(), 71u);
  EXPECT_EQ(LIGHT.front().name, "accent");
  EXPECT_EQ(LIGHT.back().name, "popover_border");
}

TEST(ThemePalettes, TokenValuesBecomeColoursWithFractionAlphasScaledHalfToEven) {
  struct Case {
    const Palette* palette;
    std::string_view token;
    int r, g, b, a;
  } cases[] = {
      {&LIGHT, "accent", 0x4F, 0x8F, 0xF0, 255},      {&DARK, "accent", 0x6E, 0xA2, 0xF5, 255},
      {&LIGHT, "accent_tint", 79, 143, 240, 31},      // 0.12 * 255 = 30.6
      {&LIGHT, "dim", 10, 13, 20, 128},               // 0.5 * 255 = 127.5, ties to even
      {&LIGHT, "pill_bg", 255, 255, 255, 230},        // 0.9 * 255 = 229.5
      {&DARK, "pill_bg", 22, 26, 33, 209},            // 0.82
      {&DARK, "badge_bg", 0x6E, 0xA2, 0xF5, 255},     {&LIGHT, "badge_bg", 20, 24, 32, 209},
      {&DARK, "sidebar_bg", 0x15, 0x17, 0x1C, 255},   {&LIGHT, "toggle_off", 20, 24, 32, 46},
      {&DARK, "segment_active_bg", 255, 255, 255, 33}, {&DARK, "confirm_bg", 0x4F, 0x8F, 0xF0, 255},
  };
  for (const auto& c : cases) {
    // A token that is not found gives null, so this is checked before the value is dereferenced.
    const TokenValue* v = find_token(*c.palette, c.token);
    ASSERT_NE(v, nullptr) << c.token;
    const QColor col = qcolor(*v);
    EXPECT_EQ(col, QColor(c.r, c.g, c.b, c.a)) << c.token << " " << v->text();
  }
  EXPECT_EQ(find_token(LIGHT, "no_such_token"), nullptr);
  // The text keeps the fraction as written, 0.12, not the 31 it becomes in a colour.
  EXPECT_EQ(find_token(LIGHT, "accent_tint")->text(), "(79, 143, 240, 0.12)");
}

// The kind of the fourth number matters as well as its value: 1.0 is a fraction and gives 255,
// while 1 is a plain alpha of 1. A ColorSpec must therefore remember whether each number was an
// integer.
TEST(ThemeColours, QcolorAcceptsColoursTextsAndThreeOrFourNumbers) {
  struct Case {
    ColorSpec spec;
    QColor want;
  } cases[] = {
      {QColor(1, 2, 3, 4), QColor(1, 2, 3, 4)},
      {"#4F8FF0", QColor(0x4F, 0x8F, 0xF0)},
      {"#abc", QColor(0xAA, 0xBB, 0xCC)},
      {"red", QColor(255, 0, 0)},
      {std::string("#80112233"), QColor(0x11, 0x22, 0x33, 0x80)},
      {{10, 20, 30}, QColor(10, 20, 30, 255)},
      {{10.9, 20.2, 30.7}, QColor(10, 20, 30, 255)},     // integer parts
      {{10, 20, 30, 0.5}, QColor(10, 20, 30, 128)},      // 127.5 -> 128 (even)
      {{10, 20, 30, 0.1}, QColor(10, 20, 30, 26)},       // 25.5 -> 26 (even)
      {{10, 20, 30, 1.0}, QColor(10, 20, 30, 255)},      // a fraction of one is opaque
      {{10, 20, 30, 1}, QColor(10, 20, 30, 1)},          // an integer one is nearly clear
      {{10, 20, 30, 128}, QColor(10, 20, 30, 128)},
      {{10, 20, 30, 200.7}, QColor(10, 20, 30, 200)},    // a fraction above 1 is 0-255
  };
  for (const auto& c : cases) EXPECT_EQ(qcolor(c.spec), c.want) << c.spec.describe();
}

TEST(ThemeColours, BadColourSpecsGiveAnInvalidColourOrAClearError) {
  // Text that names no colour gives an invalid QColor without throwing, so callers have to test
  // isValid. Only a wrong count of numbers throws.
  EXPECT_FALSE(qcolor("not-a-colour").isValid());
  EXPECT_FALSE(qcolor("").isValid());
  EXPECT_FALSE(qcolor("#12345").isValid());
  // The message repeats the numbers as given: 5.5 keeps its fraction and a single number gets a
  // trailing comma.
  const std::pair<ColorSpec, std::string> bad[] = {
      {ColorSpec(std::vector<Number>{}), "bad colour spec: ()"},
      {ColorSpec(std::vector<Number>{7}), "bad colour spec: (7,)"},
      {ColorSpec({1, 2}), "bad colour spec: (1, 2)"},
      {ColorSpec({1, 2, 3, 4, 5.5}), "bad colour spec: (1, 2, 3, 4, 5.5)"},
  };
  for (const auto& [spec, message] : bad) {
    try {
      qcolor(spec);
      // Reached only when nothing was thrown, so a spec that is silently accepted fails the test.
      ADD_FAILURE() << "no error for " << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST_F(ThemeTest, SetModeNormalisesItsWordAndEmitsOnlyWhenTheEffectiveThemeFlips) {
  std::string system = "light";
  // The probe captures the variable by reference, so assigning to system later changes what the
  // manager reads.
  detail::ThemeManager m([&system] { return system; });
  QSignalSpy spy(&m, &detail::ThemeManager::changed);
  EXPECT_EQ(m.mode(), "system");
  EXPECT_EQ(m.effective(), "light");

  m.set_mode("  DaRK \t");
  EXPECT_EQ(m.mode(), "dark");
  EXPECT_TRUE(m.is_dark());
  ASSERT_EQ(spy.count(), 1);
  // takeFirst also removes the signal, so the next count starts from zero again.
  EXPECT_EQ(spy.takeFirst().at(0).toString(), "dark");

  m.set_mode("dark");  // no flip, no signal
  // An unknown word means "system". The system is light and dark was showing, so this call is the
  // one that emits.
  m.set_mode("purple");
  EXPECT_EQ(m.mode(), "system");
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.takeFirst().at(0).toString(), "light");

  m.set_mode("");
  EXPECT_EQ(m.mode(), "system");
  m.set_mode("light");  // system is light too: nothing to announce
  EXPECT_EQ(spy.count(), 0);

  // A pinned mode ignores the system's scheme.
  system = "dark";
  // The platform's notice is called by hand; changing the variable alone tells the manager
  // nothing.
  m._on_system_scheme_changed();
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(m.effective(), "light");

  // Back to "system": the dark scheme now shows, and later system flips are followed.
  m.set_mode("system");
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.takeFirst().at(0).toString(), "dark");
  // The mode changes but dark is already showing, so there is no signal: what counts is the
  // effective theme, not the word.
  m.set_mode("dark");
  EXPECT_EQ(spy.count(), 0);
  m.set_mode("system");
  system = "";  // a scheme the platform cannot tell reads as light
  m._on_system_scheme_changed();
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.takeFirst().at(0).toString(), "light");
  // A second notice with the same scheme must stay silent.
  m._on_system_scheme_changed();
  EXPECT_EQ(spy.count(), 0);
}

TEST_F(ThemeTest, ReceiversRunBeforeSetModeReturnsAndSeeTheNewPalette) {
  detail::ThemeManager m([] { return std::string("light"); });
  std::string seen;
  // The receiver reads the palette back through the manager, so the new mode must be in place
  // before the signal goes out. No event loop runs here; a delivery put off until later would
  // leave seen empty.
  QObject::connect(&m, &detail::ThemeManager::changed, [&] { seen = m.hex("window_bg"); });
  m.set_mode("dark");
  EXPECT_EQ(seen, "#1b1e25");
}

TEST_F(ThemeTest, AFailingSchemeProbeReadsAsLight) {
  // The probe throws every time it is asked, and the exception must not leave the manager.
  detail::ThemeManager m([]() -> std::string { throw std::runtime_error("no platform"); });
  EXPECT_EQ(m.effective(), "light");
  m.set_mode("dark");
  // Going through dark and back shows that the fallback also holds on a return to "system", not
  // only at the start.
  m.set_mode("system");
  EXPECT_EQ(m.effective(), "light");
}

TEST_F(ThemeTest, StyleSheetFormsOfTokens) {
  detail::ThemeManager m([] { return std::string("light"); });
  m.set_mode("light");
  // The hex form has no place for alpha: pill_bg is partly transparent in the palette, yet only
  // its red, green and blue appear.
  EXPECT_EQ(m.hex("pill_bg"), "#ffffff");
  EXPECT_EQ(m.hex("accent"), "#4f8ff0");
  EXPECT_EQ(m.rgba_css("accent"), "rgba(79,143,240,1.000)");
  // The alpha is worked out from the rounded 0-255 value, not from the palette's fraction: 0.12
  // becomes 31, and 31 / 255 is 0.122. In the same way 0.5 becomes 128 and then 0.502.
  EXPECT_EQ(m.rgba_css("accent_tint"), "rgba(79,143,240,0.122)");
  EXPECT_EQ(m.rgba_css("dim"), "rgba(10,13,20,0.502)");
  EXPECT_EQ(m.ink_colors(), (std::vector<std::string>{"#EF4444", "#F59E0B", "#22C55E", "#4F8FF0", "#15171C", "#FFFFFF"}));
  m.set_mode("dark");
  EXPECT_EQ(m.hex("pill_bg"), "#161a21");
  EXPECT_EQ(m.rgba_css("accent_tint"), "rgba(110,162,245,0.161)");
  // Only the first and fourth inks differ from the light set; the other four are the same in both
  // themes.
  EXPECT_EQ(m.ink_colors(), (std::vector<std::string>{"#FB6A6A", "#F59E0B", "#22C55E", "#6EA2F5", "#15171C", "#FFFFFF"}));
  // Comparing addresses shows that the palette itself is returned, not a copy.
  EXPECT_EQ(&m.tokens(), &DARK);
}

TEST_F(ThemeTest, AnUnknownTokenWarnsOnceAndPaintsInTheMutedTextColour) {
  detail::ThemeManager m([] { return std::string("light"); });
  // Both lookups fall inside one capture, so that a repeated warning would be seen.
  testing::internal::CaptureStderr();
  const QColor c1 = m.color("no_such_token");
  const QColor c2 = m.color("no_such_token");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(c1, QColor("#6E7480"));
  EXPECT_EQ(c2, c1);
  EXPECT_NE(err.find("Unknown theme token 'no_such_token'"), std::string::npos) << err;
  // The first and last place of the name are the same only if it occurs once.
  EXPECT_EQ(err.find("no_such_token"), err.rfind("no_such_token")) << "warned twice: " << err;
  EXPECT_EQ(m.hex("also_unknown"), "#6e7480");
}

TEST_F(ThemeTest, TheProcessManagerIsOneObjectAndTheModuleFunctionsFollowIt) {
  auto& m = manager();
  EXPECT_EQ(&m, &manager());
  m.set_mode("dark");
  EXPECT_TRUE(is_dark());
  EXPECT_EQ(&tokens(), &DARK);
  EXPECT_EQ(color("window_bg"), QColor("#1B1E25"));
  m.set_mode("light");
  EXPECT_EQ(color("window_bg"), QColor("#FFFFFF"));
  // Sets the shared manager back, and also prepares the check below that system mode is light
  // here.
  m.set_mode("system");
  // The offscreen platform reports a light palette.
  EXPECT_EQ(detail::toolkit_color_scheme(), "light");
  EXPECT_FALSE(is_dark());
}

TEST_F(ThemeTest, SystemModeFollowsTheSchemeThePlatformReports) {
  detail::ThemeManager m;  // reads and follows the toolkit
  QSignalSpy spy(&m, &detail::ThemeManager::changed);
  // Fatal, because the signal counts below only make sense when starting from light.
  ASSERT_EQ(m.effective(), "light");
  // The palette belongs to the whole application, so it is saved here and put back before the test
  // ends.
  const QPalette original = QGuiApplication::palette();
  QPalette dark = original;
  dark.setColor(QPalette::Window, QColor("#1B1E25"));
  dark.setColor(QPalette::WindowText, QColor("#F3F5F8"));
  QGuiApplication::setPalette(dark);  // what a platform switching to a dark scheme hands the app
  // The signal has arrived by the time setPalette returns; no events are processed in between.
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.takeFirst().at(0).toString(), "dark");
  // Dark was showing, so pinning light is itself a flip and gives one signal, which is cleared
  // before the next step.
  m.set_mode("light");
  ASSERT_EQ(spy.count(), 1);
  spy.clear();
  QGuiApplication::setPalette(original);
  QGuiApplication::setPalette(dark);  // pinned: the system's flips are ignored
  EXPECT_EQ(spy.count(), 0);
  // The light palette has to be back before the return to "system"; with the dark one still set,
  // that call would flip the theme and emit.
  QGuiApplication::setPalette(original);
  m.set_mode("system");
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(m.effective(), "light");
}

TEST_F(ThemeTest, FontStacks) {
  EXPECT_EQ(mono_css_family(),
            "'JetBrains Mono', 'Cascadia Mono', 'Consolas', 'SF Mono', 'Menlo', 'DejaVu Sans Mono', monospace");
  const QFont mono = mono_font(13);
  // The order of the families is the order of preference, so the bundled face comes first and the
  // generic name last.
  EXPECT_EQ(mono.families().front(), "JetBrains Mono");
  EXPECT_EQ(mono.families().back(), "monospace");
  EXPECT_EQ(mono.pixelSize(), 13);
  // The monospace font defaults to medium weight, while the interface font checked below defaults
  // to normal.
  EXPECT_EQ(mono.weight(), QFont::Medium);
  const QFont ui = ui_font(12, QFont::DemiBold);
  EXPECT_EQ(ui.families().size(), 7);
  EXPECT_EQ(ui.families().front(), "Segoe UI");
  EXPECT_EQ(ui.families().back(), "sans-serif");
  EXPECT_EQ(ui.weight(), QFont::DemiBold);
  EXPECT_EQ(ui_font(12).weight(), QFont::Normal);
}

// ---- the recording waveform, measured on rendered pixels ---------------------------------

struct Bar {
  double height;  // summed coverage down the bar's centre column
  int alpha;      // at the bar's centre
};

// Eight bars across an 80 x 40 image: gap 10, bar width 3 (0.34 * 10 held at 3), bar i
// centred at x = 10 i + 5, so pixel columns 10 i + 4 and 10 i + 5 lie fully inside it.
std::vector<Bar> render_bars(const std::vector<double>& levels, QImage* out = nullptr) {
  QImage img(80, 40, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    // The painter lives in its own block so that it has finished with the image before the pixels
    // are read.
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    paint_wave_bars(p, QRectF(0, 0, 80, 40), "#000000", levels);
  }
  std::vector<Bar> bars;
  for (int i = 0; i < 8; ++i) {
    const int x = 10 * i + 4;
    // Row 20 is the middle of the image, where the bars are centred, so it lies inside a bar of
    // any height.
    const int centre_alpha = qAlpha(img.pixel(x, 20));
    double sum = 0;
    // Summing alpha and dividing by the centre's alpha gives the height in pixels, with partly
    // covered end rows counted in part. A resting bar of alpha 136 sums to about 821, and 821 /
    // 136 is 6.04.
    for (int y = 0; y < 40; ++y) sum += qAlpha(img.pixel(x, y));
    // A fully transparent bar is reported with height 0, which avoids dividing by zero.
    bars.push_back({centre_alpha ? sum / centre_alpha : 0.0, centre_alpha});
    // Outside the bar (between bars) nothing is painted.
    EXPECT_EQ(qAlpha(img.pixel(10 * i + 1, 20)), 0) << "gap of bar " << i;
  }
  if (out) *out = img;
  return bars;
}

// Full height of a bar in the 40 px image, twice its half height. Silence gives 2 x (2 + 8.5 x
// 0.12) = 6.04, level 0.3 gives 2 x (2 + 8.5 x 0.54) = 13.18, and the upper limit gives 21.
double expected_height(double level) { return 2.0 * (2.0 + 8.5 * std::clamp(level * 1.4 + 0.12, 0.08, 1.0)); }
// Silence gives 0.45 + 0.55 x 0.15 = 0.5325, or 136 of 255. There is no lower limit here, so the
// negative level further down is checked against a fixed number instead.
int expected_alpha(double level) {
  return static_cast<int>(std::lround(255 * (0.45 + 0.55 * std::min(1.0, level * 1.5 + 0.15))));
}

TEST_F(ThemeTest, WaveBarsRestAtTheirMinimumWithNoLevels) {
  // With no levels at all, eight bars are still drawn, each as if its level were 0.
  for (const auto& bar : render_bars({})) {
    EXPECT_NEAR(bar.height, 6.04, 0.5);
    EXPECT_NEAR(bar.alpha, 136, 1);  // 0.5325
  }
}

TEST_F(ThemeTest, WaveBarsShowTheNewestLevelAtTheLeftAndOlderOnesToItsRight) {
  const std::vector<double> levels{0.1, 0.3, 0.629};  // oldest first
  const auto bars = render_bars(levels);
  // The input reversed, newest first, then filled up with silence for the five bars that have no
  // level yet.
  const double shown[8] = {0.629, 0.3, 0.1, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) {
    EXPECT_NEAR(bars[i].height, expected_height(shown[i]), 0.5) << "bar " << i;
    EXPECT_NEAR(bars[i].alpha, expected_alpha(shown[i]), 1) << "bar " << i;
  }
  EXPECT_NEAR(bars[0].height, 21.0, 0.5);  // 0.88 / 1.4 reaches the full height
}

TEST_F(ThemeTest, WaveBarLevelsAboveOneOrNotANumberStayInRange) {
  // The newest level is drawn first, so loud[0] shows 7.5, loud[1] shows 1.0 and loud[2] shows
  // 0.567.
  const auto loud = render_bars({0.567, 1.0, 7.5});
  EXPECT_NEAR(loud[0].height, 21.0, 0.5);
  EXPECT_EQ(loud[0].alpha, 255);
  // 7.5 is no taller than 1.0, because both are held at the upper limit.
  EXPECT_NEAR(loud[1].height, loud[0].height, 0.01);
  EXPECT_EQ(loud[1].alpha, 255);
  EXPECT_EQ(loud[2].alpha, 255);  // 0.85 / 1.5 is fully opaque
  // Reversed again: odd[0] shows -3.0 and odd[1] shows the value that is not a number. For -3.0
  // the opacity works out at about -1.94, which must be held at 0.
  const auto odd = render_bars({NAN, -3.0});
  EXPECT_EQ(odd[0].alpha, 0);  // far below silence: transparent, not an error
  EXPECT_NEAR(odd[1].height, 6.04, 0.5);  // not a number rests like silence
  EXPECT_NEAR(odd[1].alpha, 136, 1);
}

TEST_F(ThemeTest, WaveBarsNeverDrawFewerThanOneBar) {
  QImage img(20, 30, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  // A count of 0 is raised to one bar, which sits in the middle of the 20 px width, so the check
  // at x = 10 hits it.
  paint_wave_bars(p, QRectF(0, 0, 20, 30), {0, 0, 0}, std::vector<double>{1.0}, 0);
  p.end();
  EXPECT_EQ(qAlpha(img.pixel(10, 15)), 255);
}

TEST_F(ThemeTest, WaveBarsScreenshotsInBothThemes) {
  for (const char* mode : {"light", "dark"}) {
    manager().set_mode(mode);
    QImage img(360, 96, QImage::Format_ARGB32_Premultiplied);
    img.fill(color("window_bg"));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The pill as the floating button paints it, with a live waveform inside.
    p.setPen(QPen(color("pill_border"), 1));
    p.setBrush(color("pill_bg"));
    // The half-pixel offset puts the one-pixel outline on whole pixels, so it stays sharp. A
    // radius of 23, half of the height of 46, makes the ends round.
    p.drawRoundedRect(QRectF(20.5, 24.5, 150, 46), 23, 23);
    const std::vector<double> speech{0.05, 0.1, 0.3, 0.55, 0.8, 0.45, 0.2, 0.6, 0.35};
    // Nine levels for nine bars, so no bar is left resting.
    paint_wave_bars(p, QRectF(40, 24, 110, 46), color("accent"), speech, 9);
    p.setBrush(color("pill_bg"));
    p.drawRoundedRect(QRectF(190.5, 24.5, 150, 46), 23, 23);
    // The second pill shows the resting bars that an empty list gives.
    paint_wave_bars(p, QRectF(210, 24, 110, 46), color("slot_icon"), std::vector<double>{});
    p.end();
    EXPECT_FALSE(test::save_screen(img, std::string("wave_bars_") + mode).empty());
  }
  manager().set_mode("system");
}

}  // namespace
}  // namespace vv::theme
