// The tray and the menus without a tray host: the pictures pixel by pixel, the status line,
// the tray's icon and tooltip per state, both menus' entries, the quit routine's steps and the
// one-time notice about retired models, run through its real message box.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <sstream>
#include <thread>

#include "app/button/button_fixture.h"
#include "app/tour/tour_fixture.h"
#include "support/genai_fixtures.h"
#include "support/log_files.h"
#include "veltrinvoice/app/button/menu_style.h"
#include "veltrinvoice/app/button/pill.h"
#include "veltrinvoice/app/button/tray.h"
#include "veltrinvoice/bridge/mcp_state.h"
#include "veltrinvoice/core/config.h"
#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/text/enhance_proc.h"
#include "veltrinvoice/ui/assets.h"

namespace vv::app {
namespace {

namespace fs = std::filesystem;
using testing_support::ButtonTest;
using testing_support::FakeTourHost;
using testing_support::TourHostState;
using testing_support::RecordingButton;
using util::Json;

QColor px(const QPixmap& pm, int x, int y) { return pm.toImage().pixelColor(x, y); }
// Asking for a device pixel ratio of 1.0 keeps the coordinates on the TRAY_SIDE grid whatever the
// screen's scaling.
QColor px(const QIcon& icon, int x, int y) { return px(icon.pixmap(QSize(TRAY_SIDE, TRAY_SIDE), 1.0), x, y); }

// Compares exactly, alpha included, so a sampled pixel must lie fully inside a shape; one on an
// antialiased edge would not match.
bool is(const QColor& c, const char* hex, int alpha = 255) {
  const QColor want(hex);
  return c.red() == want.red() && c.green() == want.green() && c.blue() == want.blue() && c.alpha() == alpha;
}

QPixmap filled(const QColor& colour) {
  QPixmap pm(TRAY_SIDE, TRAY_SIDE);
  pm.fill(colour);
  return pm;
}

// The log belongs to the process and also holds lines from earlier tests, so callers count before
// the action and compare the difference.
int warnings_with(const std::string& text) {
  int n = 0;
  for (const auto& line : test::process_log_lines())
    if (line.find("[WARNING ]") != std::string::npos && line.find(text) != std::string::npos) ++n;
  return n;
}

// Flattens a menu into strings, so that one comparison covers the order, the labels, the
// separators and which entries are disabled.
std::vector<std::string> entries(const QMenu& menu) {
  std::vector<std::string> out;
  for (QAction* a : menu.actions())
    out.push_back(a->isSeparator() ? "---" : (a->isEnabled() ? "" : "(off) ") + a->text().toStdString());
  return out;
}

// Matches the whole label, including the ellipsis character, and returns null when there is none.
// Callers use the result without a check.
QAction* entry(const QMenu& menu, const QString& text) {
  for (QAction* a : menu.actions())
    if (a->text() == text) return a;
  return nullptr;
}

// ---- Pictures and the status line -----------------------------------------------------------

TEST(TrayPictures, DashPiecesAdvanceAndWrapAtTheEnd) {
  struct Case {
    int frame;
    double a0, a1;
    std::optional<std::pair<double, double>> second;
  };
  // A piece starts at frame x 0.03 modulo 1 and is 0.26 long. Frame 25 runs from 0.75 to 1.01, so
  // it is cut at 1.0 and the remaining 0.01 becomes a second piece from 0. Frame 34 starts at
  // 1.02, which is 0.02 of the next lap.
  const Case cases[] = {
      {0, 0.0, 0.26, std::nullopt},
      {10, 0.30, 0.56, std::nullopt},
      {24, 0.72, 0.98, std::nullopt},
      {25, 0.75, 1.0, std::make_pair(0.0, 0.01)},
      {30, 0.90, 1.0, std::make_pair(0.0, 0.16)},
      {34, 0.02, 0.28, std::nullopt},  // a lap is 33 1/3 frames
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    const auto pieces = tray_dash_pieces(c.frame);
    ASSERT_TRUE(pieces[0]);
    EXPECT_NEAR(pieces[0]->first, c.a0, 1e-9);
    EXPECT_NEAR(pieces[0]->second, c.a1, 1e-9);
    // The second piece must be absent, not merely empty, when the dash doesn't cross the end of
    // the outline.
    ASSERT_EQ(pieces[1].has_value(), c.second.has_value());
    if (c.second) {
      EXPECT_NEAR(pieces[1]->first, c.second->first, 1e-9);
      EXPECT_NEAR(pieces[1]->second, c.second->second, 1e-9);
    }
  }
}

// The outline runs clockwise from (3, 16), the upper end of its left side: over the top-left
// corner, then along the top edge at y = 3 (the 4 px pen covers rows 1 to 4).
TEST(TrayPictures, TheBusyDashHasItsColourLengthAndWrapsRoundTheCorner) {
  ASSERT_NE(test::gui_app(), nullptr);
  const QPixmap clear = filled(Qt::transparent);
  // At frame 0 the dash is 0.26 x 209.7 = 54.5 px long. The corner, a quarter circle of radius 13,
  // uses 20.4 px, and the other 34.1 px run along the top from x = 16 to about x = 50. So x = 47
  // is painted and x = 56 is clear.
  const QPixmap first = tray_busy_pixmap(clear, 0);
  ASSERT_EQ(first.size(), QSize(64, 64));
  EXPECT_TRUE(is(px(first, 30, 2), TRAY_BUSY_COLOUR));
  EXPECT_TRUE(is(px(first, 47, 2), TRAY_BUSY_COLOUR));   // 0.26 of 209.7 px ends near x = 50
  EXPECT_EQ(px(first, 56, 2).alpha(), 0);
  EXPECT_EQ(px(first, 2, 30).alpha(), 0);                 // not yet down the left side
  EXPECT_EQ(px(first, 32, 32).alpha(), 0);                // no fill
  // Frame 30 starts at 0.9 (the left side, going up) and wraps to 0.16 past the start.
  const QPixmap wrapped = tray_busy_pixmap(clear, 30);
  // The first piece begins a tenth of the outline, 21 px, before (3, 16), so at about y = 37 on
  // the left side: row 30 is painted and row 45 is clear. The second piece is 33.6 px long; less
  // 20.4 px for the corner it ends near x = 29, between the samples at 22 and 40.
  EXPECT_TRUE(is(px(wrapped, 2, 30), TRAY_BUSY_COLOUR));
  EXPECT_TRUE(is(px(wrapped, 22, 2), TRAY_BUSY_COLOUR));  // the second piece
  EXPECT_EQ(px(wrapped, 40, 2).alpha(), 0);
  EXPECT_EQ(px(wrapped, 2, 45).alpha(), 0);
  // Drawn on a copy of the base, which stays as it was.
  const QPixmap red = filled(QColor("#ff0000"));
  const QPixmap on_red = tray_busy_pixmap(red, 0);
  EXPECT_TRUE(is(px(on_red, 32, 32), "#ff0000"));
  EXPECT_TRUE(is(px(red, 30, 2), "#ff0000"));
  EXPECT_FALSE(test::save_screen(tray_busy_pixmap(tray_base_pixmap(assets::app_icon_qicon("dark", {64}), {}, {}), 30)
                                     .toImage(),
                                 "tray-busy-frame-30")
                   .empty());
}

TEST(TrayPictures, BadgesAreADotInTheCornerOverABlackHalo) {
  ASSERT_NE(test::gui_app(), nullptr);
  const QPixmap dot = badged_tray_pixmap(filled(Qt::transparent), QColor(C_ERROR));
  // d = 29.44 at (34.56, 34.56): centre 49.28, radius 14.72; the halo's radius is 17.72.
  EXPECT_TRUE(is(px(dot, 49, 49), C_ERROR));
  // Along this row the dot spans x = 34.56 to 64.0. Pixel 63 is cut by the curve and may be partly
  // transparent, so below it is only required to be painted at all.
  EXPECT_TRUE(is(px(dot, 36, 49), C_ERROR));
  EXPECT_TRUE(is(px(dot, 62, 49), C_ERROR));  // it reaches the edge
  EXPECT_GT(px(dot, 63, 49).alpha(), 0);
  int across = 0;
  for (int x = 0; x < 64; ++x) across += is(px(dot, x, 49), C_ERROR) ? 1 : 0;
  // A diameter of 29.44 px gives 29 full pixels, give or take one for the edges.
  EXPECT_GE(across, 28);
  EXPECT_LE(across, 30);
  // Row 32 has its middle 16.78 px above the centre, past the dot's 14.72 but within the halo's
  // 17.72. Row 30 is 18.78 px away and so outside both.
  EXPECT_TRUE(is(px(dot, 49, 32), "#000000", 170));  // the halo, outside the dot
  EXPECT_EQ(px(dot, 49, 30).alpha(), 0);
  EXPECT_EQ(px(dot, 20, 20).alpha(), 0);
  const QPixmap on_base = badged_tray_pixmap(filled(QColor("#ff0000")), QColor(C_ACCENT));
  EXPECT_TRUE(is(px(on_base, 49, 49), C_ACCENT));
  EXPECT_TRUE(is(px(on_base, 10, 10), "#ff0000"));
  // No base at all: the dot on a transparent square.
  const QPixmap bare = badged_tray_pixmap(QPixmap(), QColor(C_ACCENT));
  EXPECT_EQ(bare.size(), QSize(64, 64));
  EXPECT_TRUE(is(px(bare, 49, 49), C_ACCENT));
}

TEST(TrayPictures, TheBaseImageFallsBackToTheLogoThenTheWindowIconThenABlankSquare) {
  ASSERT_NE(test::gui_app(), nullptr);
  const QIcon app = assets::app_icon_qicon("dark", {64});
  ASSERT_FALSE(app.isNull());
  const QPixmap from_app = tray_base_pixmap(app, std::nullopt, QIcon());
  EXPECT_EQ(from_app.size(), QSize(64, 64));
  EXPECT_EQ(from_app.devicePixelRatio(), 1.0);
  // Compares the whole image, so the application icon must arrive unscaled and without anything
  // drawn over it.
  EXPECT_EQ(from_app.toImage(), app.pixmap(QSize(64, 64), 1.0).toImage());

  // QIcon doesn't enlarge a pixmap beyond its own size, so a 16 px window icon reaches 64 px only
  // if the base image is scaled up explicitly.
  QPixmap small(16, 16);
  small.fill(QColor("#00ff00"));
  const QIcon window(small);
  test::TempDir tmp;
  const std::string logo = (tmp.path() / "logo.png").string();
  filled(QColor("#0000ff")).save(QString::fromStdString(logo));
  // The logo and the window icon are both on offer here, and blue shows that the logo comes first.
  // In the next call its path names no file, so the choice falls through to the green window icon.
  EXPECT_TRUE(is(px(tray_base_pixmap(QIcon(), logo, window), 32, 32), "#0000ff"));
  const QPixmap from_window = tray_base_pixmap(QIcon(), (tmp.path() / "gone.png").string(), window);
  EXPECT_EQ(from_window.size(), QSize(64, 64));
  EXPECT_TRUE(is(px(from_window, 32, 32), "#00ff00"));
  // Nothing at all: a blank 64 px square, never an empty image.
  const QPixmap blank = tray_base_pixmap(QIcon(), std::nullopt, QIcon());
  ASSERT_EQ(blank.size(), QSize(64, 64));
  const QImage img = blank.toImage();
  // Steps of 7 sample 10 x 10 points from 0 to 63, all four corners among them.
  for (int y = 0; y < 64; y += 7)
    for (int x = 0; x < 64; x += 7) ASSERT_EQ(img.pixelColor(x, y).alpha(), 0);
  // With a blank base the busy frame still draws its dash.
  EXPECT_TRUE(is(px(tray_busy_pixmap(blank, 0), 30, 2), TRAY_BUSY_COLOUR));
}

TEST(StatusHeader, NameDeviceAndLanguage) {
  const std::vector<std::string> cpu_only{"cpu"}, with_gpu{"cuda", "cpu"};
  struct Case {
    const char* name;
    const char* engine;
    bool gpu;
    const std::vector<std::string>& providers;
    std::optional<std::string> lang;
    const char* want;
  };
  // GPU or CPU appears only when the engine is not online and there is more than one provider to
  // choose from. The language is trimmed and put in capitals, and a missing or empty one reads
  // AUTO. An empty name becomes "model", and characters such as & and < go through unescaped.
  const Case cases[] = {
      {"Parakeet", "sherpa", true, with_gpu, "en", "Parakeet  \u00b7  GPU  \u00b7  EN"},
      {"Parakeet", "sherpa", false, with_gpu, "de", "Parakeet  \u00b7  CPU  \u00b7  DE"},
      {"Parakeet", "sherpa", false, cpu_only, "en", "Parakeet  \u00b7  EN"},  // one provider: no choice shown
      {"Whisper API", "online", true, with_gpu, "fr", "Whisper API  \u00b7  FR"},  // online: never GPU/CPU
      {"Whisper API", "online", false, with_gpu, std::nullopt, "Whisper API  \u00b7  AUTO"},
      {"", "", false, cpu_only, std::nullopt, "model  \u00b7  AUTO"},
      {"x", "sherpa", false, cpu_only, "", "x  \u00b7  AUTO"},
      {"x", "sherpa", false, cpu_only, "  pt-br ", "x  \u00b7  PT-BR"},
      {"A & B <b>", "sherpa", false, cpu_only, "en", "A & B <b>  \u00b7  EN"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_status_header_text(c.name, c.engine, c.gpu, c.providers, c.lang), c.want) << c.want;
}

TEST(MenuStyle, FollowsTheThemeTokensAtCallTime) {
  ASSERT_NE(test::gui_app(), nullptr);
  auto& tm = theme::manager();
  // Kept so the mode can be put back at the end: the manager outlives this test, and the
  // assertions leave it in another mode.
  const std::string mode = tm.mode();
  for (const char* m : {"light", "dark"}) {
    tm.set_mode(m);
    const QString css = _menu_style();
    EXPECT_EQ(css, _menu_style(tm));
    for (const char* token : {"popover_bg", "text_strong", "text_tertiary", "text_faint"})
      EXPECT_TRUE(css.contains(QString::fromStdString(tm.hex(token)))) << m << " " << token;
    // Translucent tokens go into the sheet in their rgba form, the opaque ones above as hex.
    for (const char* token : {"popover_border", "accent_tint", "border_hairline"})
      EXPECT_TRUE(css.contains(QString::fromStdString(tm.rgba_css(token)))) << m << " " << token;
    EXPECT_TRUE(css.contains(theme::mono_css_family()));
    EXPECT_TRUE(css.contains("QMenu#historyMenu { padding: 0px; border-radius: 13px; }"));
    EXPECT_TRUE(css.contains("'Segoe UI','SF Pro Text',sans-serif"));
  }
  // Each argument sets its mode before it builds the sheet, and since C++17 two arguments can't
  // interleave. Which of them runs last is unspecified, so the mode must be set explicitly
  // afterwards.
  EXPECT_NE((tm.set_mode("light"), _menu_style()), (tm.set_mode("dark"), _menu_style()));
  tm.set_mode(mode);
}

// ---- The tray on the button -----------------------------------------------------------------

class TrayButtonTest : public ButtonTest {
 protected:
  // The setting belongs to the application and a button with a tray turns it off. Without this
  // reset it would carry over into the test that expects it to be on when there is no tray.
  void TearDown() override {
    ButtonTest::TearDown();
    QApplication::setQuitOnLastWindowClosed(true);
  }
  // The tray option is passed explicitly, so a test chooses between a button with a tray and one
  // without, whatever the desktop offers.
  RecordingButton& with_tray(bool tray = true) {
    ButtonOptions o;
    o.system_tray = tray;
    return make(o);
  }
  // Needs a button made with a tray, as it follows the pointer without a check.
  static std::string tip(const RecordingButton& b) { return b._tray->toolTip().toStdString(); }
};

TEST_F(TrayButtonTest, NoTrayMeansAWarningTheButtonAloneAndNoHideToTray) {
  const int before = warnings_with("System tray unavailable \u2014 running with the floating button only");
  auto& b = with_tray(false);
  EXPECT_EQ(b._tray, nullptr);
  EXPECT_EQ(b._tray_menu, nullptr);
  EXPECT_EQ(warnings_with("System tray unavailable \u2014 running with the floating button only"), before + 1);
  EXPECT_TRUE(QApplication::quitOnLastWindowClosed());
  // A busy state, because that is where an icon would have to be drawn.
  b._state = "recording";
  b._update_tray_icon();  // nothing to do, nothing breaks
  std::unique_ptr<QMenu> menu(b._build_context_menu());
  // "Hide to tray" is left out, since without a tray icon there would be nothing to bring the
  // button back with.
  EXPECT_EQ(entries(*menu), (std::vector<std::string>{"(off) model  \u00b7  AUTO", "---", "Settings\u2026", "---", "Quit"}));
}

TEST_F(TrayButtonTest, TheTrayHasItsMenuAndKeepsTheAppWhenTheLastWindowCloses) {
  auto& b = with_tray();
  ASSERT_NE(b._tray, nullptr);
  // As a child of the button, the tray icon is destroyed along with it.
  EXPECT_EQ(b._tray->parent(), &b);
  // Hiding the button may close the last visible window, which must not end an application that
  // lives on in the tray.
  EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
  ASSERT_EQ(b._tray->contextMenu(), b._tray_menu);
  EXPECT_EQ(entries(*b._tray_menu), (std::vector<std::string>{"Hide button", "Settings\u2026", "---", "Quit"}));
  EXPECT_EQ(b._tray_show_action, b._tray_menu->actions().front());
  EXPECT_EQ(b._tray_menu->styleSheet(), _menu_style());
  EXPECT_EQ(b._tray_base_pm.size(), QSize(64, 64));
  entry(*b._tray_menu, "Settings\u2026")->trigger();
  // The general entry names no page, hence the single nullopt.
  EXPECT_EQ(b.settings_pages, (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST_F(TrayButtonTest, AClickOnTheIconTogglesTheButtonAndTheFirstEntrySaysWhatItWillDo) {
  auto& b = with_tray();
  b.show();
  b._show_hover_tab();
  ASSERT_TRUE(b._hover_tab->isVisible());
  // Of the three activation reasons sent here only Trigger toggles. If a context click did so too,
  // opening the tray's menu would also hide the button.
  b._on_tray_activated(QSystemTrayIcon::Context);  // the menu's business
  b._on_tray_activated(QSystemTrayIcon::DoubleClick);
  EXPECT_TRUE(b.isVisible());
  b._on_tray_activated(QSystemTrayIcon::Trigger);
  EXPECT_FALSE(b.isVisible());
  // The hover tab is a widget of its own and has to be hidden together with the button.
  EXPECT_FALSE(b._hover_tab->isVisible());
  EXPECT_EQ(b._tray_show_action->text(), "Show button");
  b._tray_show_action->trigger();
  EXPECT_TRUE(b.isVisible());
  EXPECT_EQ(b._tray_show_action->text(), "Hide button");
  // "Hide to tray" of the right-click menu is the same toggle.
  std::unique_ptr<QMenu> menu(b._build_context_menu());
  entry(*menu, "Hide to tray")->trigger();
  EXPECT_FALSE(b.isVisible());
  EXPECT_EQ(b._tray_show_action->text(), "Show button");
}

TEST_F(TrayButtonTest, IconAndTooltipPerState) {
  auto& b = with_tray();
  const std::string name = APP_DISPLAY_NAME + " \u2014 ";
  struct Case {
    const char* state;
    bool update;
    const char* tip;
    const char* look;  // "busy", "error", "update" or "plain"
  };
  // The rows with an update pending show the order of precedence: the busy states and the error
  // win over the update badge, which is drawn only when the button is ready or starting.
  const Case cases[] = {
      {"recording", true, "Recording\u2026 \u2014 click to stop", "busy"},
      {"processing", false, "Transcribing\u2026", "busy"},
      {"downloading", false, "Downloading model\u2026", "busy"},
      {"loading", false, "Loading\u2026", "busy"},
      {"error", true, "Model failed to load", "error"},
      {"ready", true, "update available", "update"},
      {"starting", true, "update available", "update"},
      {"ready", false, "ready", "plain"},
      {"starting", false, "ready", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + (c.update ? " with an update" : ""));
    b._available_update = c.update ? std::optional<updater::UpdateInfo>(updater::UpdateInfo{.version = "1.5.0"}) : std::nullopt;
    b._state = c.state;
    // Frame 0 puts the dash over (30, 2), the pixel used below to recognise the busy look; at a
    // later frame it could have moved on.
    b._tray_anim = 0;
    b._update_tray_icon();
    EXPECT_EQ(tip(b), name + c.tip);
    const QIcon icon = b._tray->icon();
    const std::string look = c.look;
    // Comparing two booleans also checks the negative case: every row proves that the looks it
    // does not expect are missing.
    EXPECT_EQ(is(px(icon, 30, 2), TRAY_BUSY_COLOUR), look == "busy");
    EXPECT_EQ(is(px(icon, 49, 49), C_ERROR), look == "error");
    EXPECT_EQ(is(px(icon, 49, 49), C_ACCENT), look == "update");
    if (look == "plain") EXPECT_EQ(icon.pixmap(QSize(64, 64), 1.0).toImage(), b._tray_base_pm.toImage());
  }
}

// The tick refreshes the tray on a state change (frame 0) and every second busy tick after.
TEST_F(TrayButtonTest, TheTickAnimatesTheBusyIconEverySecondTick) {
  auto& b = with_tray();
  b._state = "recording";
  // The state change draws frame 0, and the counter then goes up to 1. Later ticks count first and
  // redraw on even numbers, so the second tick shows frame 2 and the third keeps it.
  b._tick();
  EXPECT_EQ(b._tray_anim, 1);
  const QImage frame0 = b._tray->icon().pixmap(QSize(64, 64), 1.0).toImage();
  EXPECT_EQ(frame0, tray_busy_pixmap(b._tray_base_pm, 0).toImage());
  b._tick();  // frame 2: refreshed
  EXPECT_EQ(b._tray->icon().pixmap(QSize(64, 64), 1.0).toImage(), tray_busy_pixmap(b._tray_base_pm, 2).toImage());
  b._tick();  // frame 3: not refreshed
  EXPECT_EQ(b._tray->icon().pixmap(QSize(64, 64), 1.0).toImage(), tray_busy_pixmap(b._tray_base_pm, 2).toImage());
  b._state = "ready";
  b._tick();
  // Back at 0, so that the next busy state starts with the first frame again.
  EXPECT_EQ(b._tray_anim, 0);
  EXPECT_EQ(tip(b), APP_DISPLAY_NAME + " \u2014 ready");
}

// ---- Right-click menu -----------------------------------------------------------------------

TEST_F(TrayButtonTest, RightClickMenuEntriesWithTheWindowSystemsElevation) {
  use_config({{"language", "de"}});
  struct Case {
    const char* what;
    bool relaunch, elevated, throws;
    std::vector<std::string> middle;  // between "Hide to tray" and the last separator
  };
  // The first row has elevated set as well, which shows that it is not looked at when the window
  // system can't relaunch elevated. In the last row the exception costs just the one entry: a
  // warning is logged, and the rest of the menu is built as usual.
  const Case cases[] = {
      {"not Windows", false, true, false, {}},
      {"elevated", true, true, false, {"(off) Running as administrator"}},
      {"not elevated", true, false, false, {"Restart as administrator\u2026"}},
      {"the query throws", true, false, true, {}},
  };
  // One button serves all the rows, so the elevation has to be queried each time a menu is built,
  // not once at start-up.
  auto& b = with_tray();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    desk_.backend->relaunch_elevated = c.relaunch;
    desk_.backend->elevated = c.elevated;
    desk_.backend->elevation_throws = c.throws;
    // The number of earlier warnings is taken afresh for each row, since an earlier test may have
    // logged the same line.
    const int skipped = warnings_with("elevation menu item skipped: token query refused");
    // The caller owns the menu; the button just keeps track of it in _active_context_menu.
    std::unique_ptr<QMenu> menu(b._build_context_menu());
    EXPECT_EQ(b._active_context_menu, menu.get());
    EXPECT_EQ(menu->styleSheet(), _menu_style());
    std::vector<std::string> want{"(off) model  \u00b7  DE", "---", "Settings\u2026", "Hide to tray"};
    want.insert(want.end(), c.middle.begin(), c.middle.end());
    want.insert(want.end(), {"---", "Quit"});
    EXPECT_EQ(entries(*menu), want);
    EXPECT_EQ(warnings_with("elevation menu item skipped: token query refused"), skipped + (c.throws ? 1 : 0));
  }
  std::unique_ptr<QMenu> menu(b._build_context_menu());
  entry(*menu, "Settings\u2026")->trigger();
  EXPECT_EQ(b.settings_pages.size(), 1u);
  // Comes last because it really starts the quit routine.
  entry(*menu, "Quit")->trigger();
  EXPECT_TRUE(b._quitting);
}

TEST_F(TrayButtonTest, TheMenuRunsAtThePointerAndIsForgottenWhenItCloses) {
  auto& b = with_tray();
  b.move(primary_area().topLeft() + QPoint(200, 200));
  b.show();
  QPointer<QMenu> seen;
  QPoint at;
  QTimer closer;
  closer.setInterval(10);
  // The context event doesn't return until the menu has closed, so the test can't act on the menu
  // after sending it. This timer fires in the menu's own event loop, notes the position while the
  // menu is open, and closes it.
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (!b._active_context_menu || !b._active_context_menu->isVisible()) return;
    seen = b._active_context_menu.data();
    at = seen->pos();
    seen->close();
  });
  closer.start();
  const QPoint global = b.pos() + QPoint(40, 30);
  QContextMenuEvent ev(QContextMenuEvent::Mouse, QPoint(40, 30), global);
  QApplication::sendEvent(&b, &ev);
  closer.stop();
  ASSERT_TRUE(seen);
  // The menu opens with its corner at the pointer: the button stands at (200, 200) in the area and
  // the click is at (40, 30) inside it, which gives (240, 230).
  EXPECT_EQ(at, global);
  EXPECT_EQ(b._active_context_menu, nullptr);
  EXPECT_TRUE(ev.isAccepted());
}

// ---- Quit -----------------------------------------------------------------------------------

TEST_F(TrayButtonTest, QuitHidesTheTrayAndLeavesTheStoppedRecordWithTheConfiguredPort) {
  struct Case {
    Json mcp;
    std::int64_t port;
  };
  const Case cases[] = {
      {Json{{"enabled", false}, {"port", 28000}}, 28000},
      {Json{{"enabled", true}, {"port", "28000"}}, 27181},  // junk port: the source run's default
      {Json{{"port", 27182}}, 27181},                        // the packaged build's port is refused
      {Json(5), 27181},
      {Json(), 27181},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(util::dump_json(c.mcp));
    // Removes the record left by the previous row, so that what is read below was written by this
    // quit.
    fs::remove_all(_user_app_dir());
    // A null entry stands for a configuration with no "mcp" key at all, as opposed to one whose
    // value is junk.
    use_config(c.mcp.is_null() ? Json::object() : Json{{"mcp", c.mcp}});
    auto& b = with_tray();
    // Made visible first, or the check that quitting hides it would prove nothing.
    b._tray->show();
    b._quit_app();
    EXPECT_FALSE(b._tray->isVisible());
    const auto rec = mcp_bridge::read_state();
    // The record has to be there even where the bridge is disabled or its settings can't be read;
    // in those cases the port falls back to the default.
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["port"], c.port);
    EXPECT_EQ((*rec)["status"], "stopped");
    EXPECT_EQ((*rec)["version"], std::string(APP_VERSION));
  }
}

TEST_F(TrayButtonTest, QuitFromTheTrayThenTheWindowCloseRunsTheRoutineOnce) {
  auto& b = with_tray();
  b.show();
  entry(*b._tray_menu, "Quit")->trigger();
  EXPECT_TRUE(b._quitting);
  ASSERT_TRUE(fs::exists(mcp_bridge::state_path()));
  // With the record deleted, a second run of the routine would give itself away by writing it
  // again when the window closes.
  fs::remove(mcp_bridge::state_path());
  b.close();
  EXPECT_FALSE(fs::exists(mcp_bridge::state_path()));
}

TEST_F(TrayButtonTest, AnUpdatingRecordAndAnUnwritableFolderLeaveTheQuitToFinish) {
  const std::string updating = R"({"port": 27181, "token": "t", "pid": 1, "version": "1.3.0", "status": "updating"})";
  // Marked by the updater while the app runs (a leftover marker is cleared at start-up).
  auto& first = make();
  test::write_text(mcp_bridge::state_path(), updating);
  first._quit_app();
  // Compared byte for byte: a "stopped" record written over it would lose the updater's mark.
  EXPECT_EQ(test::read_text(mcp_bridge::state_path()), updating);

  // The record can't be written: a warning, and the rest of the routine still runs.
  fs::remove(mcp_bridge::state_path());
  // A directory with something in it takes the place of the record, so the file can be neither
  // created there nor moved over it.
  fs::create_directories(mcp_bridge::state_path() / "in-the-way");
  const int before = warnings_with("mcp: could not write the stopped marker: ");
  auto& second = make();
  second.move(primary_area().topLeft() + QPoint(222, 111));
  second._quit_app();
  EXPECT_TRUE(second._quitting);
  EXPECT_EQ(warnings_with("mcp: could not write the stopped marker: "), before + 1);
  // The saved position proves that the failed record didn't cut the routine short.
  EXPECT_EQ(config_on_disk()["button_pos"]["x"], primary_area().left() + 222);
}

TEST_F(TrayButtonTest, BothRequestsInOnePollQuitAndTheShowIsNotAnswered) {
  auto& b = make();
  // The watch is armed before the request files appear, so both count as requests made to this
  // running button.
  b._arm_quit_request_watch();
  test::write_text(profile_dir() / "show.request", "1 2\n");
  test::write_text(profile_dir() / "quit.request", "");
  // One poll finds both files and reports the quit alone. The show request is neither answered
  // with a toast nor removed from the folder.
  EXPECT_EQ(b._poll_instance_requests(), "quit");
  EXPECT_TRUE(b._quitting);
  EXPECT_EQ(b._poll_instance_requests(), "");
  EXPECT_TRUE(fs::exists(profile_dir() / "show.request"));
  EXPECT_EQ(b._toast_widget, nullptr);
}

// ---- Model-retirement notice ----------------------------------------------------------------

TEST(RetirementPage, OnePageForNotesAboutOnePage) {
  struct Case {
    std::vector<std::string> notes;
    std::optional<std::string> page;
  };
  // "Speech model" and "Online transcription" notes lead to the same page, so the two together
  // still give one. Notes with an unknown start are passed over, and notes that point to two
  // different pages give none. The start has to match exactly: a leading blank makes a note
  // unknown.
  const Case cases[] = {
      {{"Speech model: the model \"a\" was retired."}, "Speech model"},
      {{"Speech model: a", "Online transcription: the OpenAI model \"whisper-1\" was retired."}, "Speech model"},
      {{"AI enhancement: the model \"q\" was retired."}, "AI enhancement"},
      {{"AI enhancement: q", "Online transcription: w"}, std::nullopt},
      {{"Something else: x"}, std::nullopt},
      {{"Something else: x", "AI enhancement: q"}, "AI enhancement"},
      {{" Speech model: leading blank"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FloatingButton::_retirement_settings_page(c.notes), c.page) << (c.notes.empty() ? "" : c.notes[0]);
}

// Watches for the message box from the event loop it runs, notes what it showed, and presses
// `press`; stops watching when it goes out of scope.
class BoxAnswer {
 public:
  // `press` has to name one of the box's buttons: polling stops once the box is found, so with a
  // wrong name the box would stay open and the test would hang in it.
  explicit BoxAnswer(const QString& press) {
    poll_.setInterval(10);
    QObject::connect(&poll_, &QTimer::timeout, [this, press] {
      // The box blocks the test in its own event loop, so it has to be found from a timer, as the
      // application's active modal widget.
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      shown = true;
      title = box->windowTitle();
      text = box->text();
      info = box->informativeText();
      // QMessageBox has no accessor for the format of its informative text, so the label is looked
      // up by the object name Qt gives it.
      if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        info_format = label->textFormat();
      on_top = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
      stand_alone = box->parentWidget() == nullptr;
      window_color = box->palette().color(QPalette::Window);
      // The ampersands mark keyboard shortcuts and may be added by the platform, so they are
      // removed before labels are compared.
      for (QAbstractButton* button : box->buttons()) buttons << button->text().remove('&');
      if (box->defaultButton()) default_button = box->defaultButton()->text().remove('&');
      // Stopped before the click, and after everything has been read, as the click ends the box's
      // event loop and the box may be gone afterwards.
      poll_.stop();
      for (QAbstractButton* button : box->buttons())
        if (button->text().remove('&') == press) button->click();
    });
    poll_.start();
  }

  // Stays false when no box turns up, which is how a test proves that nothing was shown.
  bool shown = false;
  QString title, text, info;
  Qt::TextFormat info_format = Qt::AutoText;
  bool on_top = false;
  bool stand_alone = false;
  QColor window_color;
  QStringList buttons;
  QString default_button;

 private:
  // The callback captures `this`; as a member the timer ends with the object, so it can't fire
  // into one that is gone.
  QTimer poll_;
};

class RetirementNoticeTest : public ButtonTest {
 protected:
  // The "done" list is stored next to the notes so that a test can check that clearing the notes
  // leaves it alone.
  void with_notes(const Json& notes) {
    Json doc = {{"model_retirement", {{"done", {"speech:old"}}, {"note", notes}}}};
    use_config(doc);
  }
};

TEST_F(RetirementNoticeTest, OpenSettingsGoesToThePageAndTheNoteIsClearedAndSavedOnce) {
  with_notes({"Speech model: the model \"old\" was retired. <b>Now</b> \"new\".",
              "Online transcription: the OpenAI model \"whisper-1\" was retired."});
  auto& b = make();
  // Has to exist before the call below, which doesn't return until the box has been answered.
  BoxAnswer seen("Open settings");
  b._maybe_show_model_retirement_note();
  ASSERT_TRUE(seen.shown);
  EXPECT_EQ(seen.title, "Models updated");
  EXPECT_EQ(seen.text, "This update discontinued some AI models.");
  // The notes are joined in their stored order with an empty line between them.
  EXPECT_EQ(seen.info,
            "Speech model: the model \"old\" was retired. <b>Now</b> \"new\".\n\nOnline transcription: the OpenAI "
            "model \"whisper-1\" was retired.");
  // The first note contains a <b> tag; as plain text it is shown literally instead of turning the
  // word bold.
  EXPECT_EQ(seen.info_format, Qt::PlainText);
  EXPECT_TRUE(seen.on_top);
  // Not a child of the translucent button, whose style sheet painted it black; the app's look.
  EXPECT_TRUE(seen.stand_alone);
  EXPECT_EQ(seen.window_color, theme::manager().color("window_bg"));
  // The order of the buttons depends on the platform's style, so it is taken out of the
  // comparison.
  seen.buttons.sort();
  EXPECT_EQ(seen.buttons, (QStringList{"OK", "Open settings"}));
  EXPECT_EQ(seen.default_button, "OK");
  // One note is about speech and the other about online transcription, yet both belong to this
  // page, so it can be opened directly.
  EXPECT_EQ(b.settings_pages, (std::vector<std::optional<std::string>>{"Speech model"}));
  const Json saved = config_on_disk()["model_retirement"];
  EXPECT_EQ(saved["note"], Json::array());
  EXPECT_EQ(saved["done"], Json::array({"speech:old"}));
  // Shown once: the next call finds nothing queued and writes nothing.
  fs::remove(profile_dir() / "config.json");
  b._maybe_show_model_retirement_note();
  EXPECT_FALSE(fs::exists(profile_dir() / "config.json"));
}

TEST_F(RetirementNoticeTest, OkClearsTheNoteAndOpensNothing) {
  with_notes({"AI enhancement: the model \"q\" was retired.", "Speech model: x"});
  auto& b = make();
  BoxAnswer seen("OK");
  b._maybe_show_model_retirement_note();
  EXPECT_TRUE(seen.shown);
  EXPECT_TRUE(b.settings_pages.empty());
  // Reading the notice is enough to clear it, whichever button is pressed.
  EXPECT_EQ(config_on_disk()["model_retirement"]["note"], Json::array());
}

TEST_F(RetirementNoticeTest, NothingWhileTheTourRunsOrForJunkRecords) {
  with_notes({"Speech model: x"});
  auto& b = make();
  BoxAnswer seen("OK");  // a box would be answered, and noticed
  auto tour = std::make_unique<onboarding::OnboardingController>(
      std::make_unique<FakeTourHost>(std::make_shared<TourHostState>()));
  b._onboarding = tour.get();
  b._maybe_show_model_retirement_note();
  // Nothing was written either, so the note stays queued and can be shown after the tour.
  EXPECT_FALSE(fs::exists(profile_dir() / "config.json"));
  tour.reset();

  // A string, a list without one usable note, and a number: none of them may open a box, and none
  // may be tidied up on disk.
  for (const Json& junk : {Json("Speech model: x"), Json::array({1, nullptr, "", Json::object()}), Json(3)}) {
    with_notes(junk);
    b._maybe_show_model_retirement_note();
    EXPECT_FALSE(fs::exists(profile_dir() / "config.json")) << util::dump_json(junk);
  }
  // Here the record itself has the wrong type, so even looking up "note" in it must be guarded.
  for (const Json& doc : {Json{{"model_retirement", "junk"}}, Json{{"model_retirement", Json::array()}}}) {
    use_config(doc);
    b._maybe_show_model_retirement_note();
    EXPECT_FALSE(fs::exists(profile_dir() / "config.json"));
  }
  // Covers all the calls above at once, since the watcher was active throughout.
  EXPECT_FALSE(seen.shown);
}

// ---- The enhancer's worker at quit ----------------------------------------------------------

bool tray_process_gone(pid_t pid) {
  // Signal 0 delivers nothing and just reports whether the process exists.
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may contain a ")" itself, so the last one is
  // searched for; the state letter comes two characters later. "Z" is a process that has ended but
  // has not been reaped. It still answers signal 0, yet counts as gone here.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Processes this test process started that still run.
std::vector<pid_t> live_children() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only entries of /proc made up entirely of digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = test::read_text(e.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    // What follows the program name starts with the state and the parent's pid, so two reads are
    // enough.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // A child that has ended but not been reaped is left out, as it no longer runs.
    if (ppid == ::getpid() && state != 'Z') out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

TEST_F(TrayButtonTest, QuitKillsTheEnhancementWorkerWithoutWaitingForTheRewriteInFlight) {
  VV_REQUIRE_GENAI_MODELS(models);
  test::TempDir home;
  enhance_proc::WorkerLaunch launch;
  // The shell sends the worker's error output to a file the test can read. `exec` replaces the
  // shell with the worker, so the pid the provider knows is the worker's own and killing it leaves
  // no process behind. The two arguments after the script become $0 and $1.
  launch.argv = {"/bin/sh", "-c", "exec \"$0\" 2>>\"$1\"", test::source_exe(), (home.path() / "worker.err").string()};
  launch.env = test::isolated_env(home.path());
  (*launch.env)["HF_HUB_CACHE"] = (home.path() / "hub").string();
  (*launch.env)["HF_ENDPOINT"] = "http://127.0.0.1:9";
  (*launch.env)["LD_PRELOAD"] = VV_TEST_GENAI_INTERPOSER;
  (*launch.env)["VV_RUNTIME_STALL_MS"] = "60000";  // the rewrite would take a minute
  auto provider = std::make_shared<enhance_proc::SubprocessGenaiProvider>((models / "chatml").string(),
                                                                          hub::HubOptions{}, launch);
  auto& b = make();
  // Places the provider where the button's quit routine looks for a worker to end.
  b._local_slot = std::make_pair((models / "chatml").string(), provider);
  // generate() blocks until the worker answers, so it needs a thread of its own. It may throw when
  // the worker is killed, and an exception leaving a thread would end the whole test process,
  // hence the catch-all. The captured copy keeps the provider alive for as long as the thread
  // runs.
  std::thread rewrite([provider] {
    try {
      provider->generate("Fix the grammar.", "Text: this are a test");
    } catch (...) {
    }
  });
  // Quitting too early would miss the case under test, so this waits for the worker's own word
  // that the rewrite has begun to stall.
  ASSERT_TRUE(test::wait_until(
      [&] { return test::read_text(home.path() / "worker.err").find("stalling") != std::string::npos; }, 60));
  const pid_t worker = provider->worker_pid();
  ASSERT_GT(worker, 0);
  const auto t0 = std::chrono::steady_clock::now();
  b._quit_app();
  // The stall lasts 60000 ms, so finishing within 1500 ms means that the quit did not wait for the
  // rewrite.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_TRUE(tray_process_gone(worker));
  EXPECT_EQ(provider->worker_pid(), -1);
  EXPECT_TRUE(b._local_slot);  // the slot itself is the enhancer's to release
  // The join returns because the blocked call ends with its worker. Looking for children after it
  // also catches a worker that the call might have started anew.
  rewrite.join();
  EXPECT_TRUE(live_children().empty());
}

TEST_F(TrayButtonTest, QuitWithoutAWorkerProviderHasNothingToEnd) {
  auto& b = make();
  // The slot is filled but its provider is null, so the quit routine has to check the pointer as
  // well as the slot.
  b._local_slot = std::make_pair(std::string("repo"), std::shared_ptr<text_enhance::EnhanceProvider>());
  b._quit_app();
  EXPECT_TRUE(b._quitting);
}

}  // namespace
}  // namespace vv::app
