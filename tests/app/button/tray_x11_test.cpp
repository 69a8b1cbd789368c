// The tray on a real desktop: a real tray host (trayer) on the test display embeds the icon;
// clicks on it reach the button through the X server; the real program is left through the
// tray's menu and through the pill's right-click menu, and, without a tray host, by closing
// its window. Each test starts its own tray host and stops it by its pid.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include "app/button/button_fixture.h"
#include "support/log_files.h"
#include "support/x_session.h"
#include "veltrinvoice/app/button/pill.h"
#include "veltrinvoice/app/button/tray.h"
#include "veltrinvoice/util/subprocess.h"

namespace vv::app {
namespace {

namespace fs = std::filesystem;
using test::spin_until;

util::RunResult tray_xdotool(const std::string& display, std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  util::RunOptions o;
  util::Environ env = util::current_environ();
  env["DISPLAY"] = display;
  o.env = env;
  o.timeout_s = 10;
  return util::run(args, o);
}

QImage grab(int x, int y, int w, int h) { return QGuiApplication::primaryScreen()->grabWindow(0, x, y, w, h).toImage(); }

// How many pixels of `img` are within `tolerance` of `colour` on every channel.
int pixels_like(const QImage& img, const QColor& colour, int tolerance = 30) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (std::abs(c.red() - colour.red()) <= tolerance && std::abs(c.green() - colour.green()) <= tolerance &&
          std::abs(c.blue() - colour.blue()) <= tolerance)
        ++n;
    }
  return n;
}

class TrayX11Test : public testing_support::ButtonTest {
 protected:
  void SetUp() override {
    if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
    if (!util::which("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    if (!util::which("trayer")) GTEST_SKIP() << "trayer is not installed (scripts/debian-packages.txt)";
    display_ = test::x11_desktop_display();
    ButtonTest::SetUp();
  }
  void TearDown() override {
    ButtonTest::TearDown();
    tray_host_.stop();
    QApplication::setQuitOnLastWindowClosed(true);
  }

  // The tray host, started and owning the tray selection before anything looks for a tray.
  void start_tray_host() {
    tray_host_ = test::start_tray_host(display_);
    ASSERT_TRUE(tray_host_.running()) << "trayer did not take the tray selection";
  }
  std::optional<QRect> icon_area(double timeout_s = 10) {
    std::optional<QRect> area;
    spin_until(
        [&] {
          auto a = test::tray_icon_area(display_);
          if (a) area = QRect((*a)[0], (*a)[1], (*a)[2], (*a)[3]);
          return area.has_value();
        },
        timeout_s);
    return area;
  }
  // xdotool's --sync would wait for ever for a move to where the pointer already is.
  void click(const QPoint& p, int button = 1) {
    auto r = tray_xdotool(display_, {"mousemove", std::to_string(p.x()), std::to_string(p.y()), "sleep", "0.05", "click",
                                std::to_string(button)});
    ASSERT_TRUE(r.ok()) << r.err;
  }
  void keys(const std::vector<std::string>& names) {
    std::vector<std::string> args{"key"};
    args.insert(args.end(), names.begin(), names.end());
    auto r = tray_xdotool(display_, args);
    ASSERT_TRUE(r.ok()) << r.err;
  }

  std::string display_;
  test::HelperProcess tray_host_;
};

// The icon embeds in the real tray host; a left click hides the button and the menu's first
// entry then offers to show it; a second click shows it; a right click opens the tray's menu.
// While busy the icon runs its blue dash (screenshot). When the host goes away the button goes
// on; when one comes back the icon embeds again.
TEST_F(TrayX11Test, TheIconEmbedsClicksToggleTheButtonAndItOutlivesItsHost) {
  start_tray_host();
  ASSERT_TRUE(spin_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 5));
  auto& b = make();
  EXPECT_EQ(b._tray, nullptr) << "the tray is asked for only once the button is on screen";
  b.move(500, 300);
  b.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&b));
  ASSERT_TRUE(spin_until([&] { return b._tray != nullptr; }, 5)) << "a tray host runs, yet no tray icon";
  const auto area = icon_area();
  ASSERT_TRUE(area) << "the icon never embedded";
  EXPECT_GT(area->x(), 1100);
  EXPECT_GT(area->y(), 700);
  const QPoint centre = area->center();

  click(centre);
  EXPECT_TRUE(spin_until([&] { return !b.isVisible(); }, 5));
  EXPECT_EQ(b._tray_show_action->text(), "Show button");
  spin_until([] { return false; }, 0.7);  // two clicks in quick succession are a double click
  click(centre);
  EXPECT_TRUE(spin_until([&] { return b.isVisible(); }, 5));
  EXPECT_EQ(b._tray_show_action->text(), "Hide button");
  spin_until([] { return false; }, 0.7);
  click(centre, 3);
  EXPECT_TRUE(spin_until([&] { return b._tray_menu->isVisible(); }, 5)) << "no menu on a right click";
  EXPECT_TRUE(b.isVisible());
  keys({"Escape"});
  EXPECT_TRUE(spin_until([&] { return !b._tray_menu->isVisible(); }, 5));

  // Busy: the dash shows in the embedded icon.
  b._state = "recording";
  b._tray_anim = 30;
  b._update_tray_icon();
  spin_until([] { return false; }, 0.3);
  const QImage busy = grab(area->x() - 40, area->y() - 10, area->width() + 40, area->height() + 10);
  EXPECT_FALSE(test::save_screen(busy, "tray-busy-in-trayer").empty());
  const int dash = pixels_like(grab(area->x(), area->y(), area->width(), area->height()), QColor(TRAY_BUSY_COLOUR));
  b._state = "ready";
  b._update_tray_icon();
  spin_until([] { return false; }, 0.3);
  // The app icon has blue of its own: the dash adds a whole edge of it.
  const int plain = pixels_like(grab(area->x(), area->y(), area->width(), area->height()), QColor(TRAY_BUSY_COLOUR));
  EXPECT_GT(dash, plain + 8) << dash << " vs " << plain;

  // The host goes away: nothing breaks, the button still hides and shows.
  tray_host_.stop();
  EXPECT_TRUE(spin_until([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, 5));
  b._state = "processing";
  b._update_tray_icon();
  b._toggle_button_visible();
  EXPECT_FALSE(b.isVisible());
  b._toggle_button_visible();
  EXPECT_TRUE(b.isVisible());
  // A new host: the icon embeds again.
  start_tray_host();
  EXPECT_TRUE(icon_area(10)) << "the icon did not come back to the new tray host";
}

// ---- The real program -----------------------------------------------------------------------

class TrayAppX11Test : public TrayX11Test {
 protected:
  util::Environ env() {
    util::Environ e = test::isolated_env(home_.path());
    e["QT_QPA_PLATFORM"] = "xcb";
    e["DISPLAY"] = display_;
    e["JACK_NO_START_SERVER"] = "1";
    e["HF_HUB_OFFLINE"] = "1";
    e["VELTRINVOICE_ONBOARDING"] = "hide";
    e.erase("DBUS_SESSION_BUS_ADDRESS");  // the tray is the X11 one, not a desktop bus service
    return e;
  }
  fs::path user_dir() { return home_.path() / ".config" / "VeltrinVoice"; }
  std::string session_log() {
    auto files = test::session_logs(user_dir() / "logs");
    return files.empty() ? std::string() : test::read_text(files.back());
  }
  static bool has_line(const std::string& text, const std::string& pattern) {
    return test::find_line(test::split_lines(text), test::LOG_STAMP + " " + pattern) != -1;
  }
  // The pill's window (162 wide) among the visible windows of the class, or 0.
  std::uint64_t button_window() {
    auto r = tray_xdotool(display_, {"search", "--onlyvisible", "--class", "VeltrinVoice"});
    for (std::size_t at = 0; r.ok() && at < r.out.size();) {
      const std::size_t end = r.out.find('\n', at);
      const std::string id = r.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (!id.empty()) {
        auto g = tray_xdotool(display_, {"getwindowgeometry", "--shell", id});
        if (g.ok() && g.out.find("WIDTH=162\n") != std::string::npos) return std::stoull(id);
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return 0;
  }
  util::Json stopped_record(const fs::path& profile) {
    return util::parse_json(test::read_text(profile / "mcp-bridge.json")).value_or(util::Json());
  }
};

// With a tray host: the icon appears, a left click hides the pill and a second shows it, and the
// tray menu's "Quit" ends the session cleanly with the stopped record for the connectors.
TEST_F(TrayAppX11Test, TheTrayHidesAndShowsThePillAndItsQuitEndsTheSessionCleanly) {
  start_tray_host();
  test::Child app({test::packaged_exe()}, env(), home_.path() / "out");
  ASSERT_TRUE(spin_until([&] { return has_line(session_log(), R"(\[INFO    \] \[MainThread\] System tray icon created)"); }, 20))
      << session_log() << app.stderr_text();
  ASSERT_TRUE(spin_until([&] { return button_window() != 0; }, 20));
  const auto area = icon_area();
  ASSERT_TRUE(area) << "the program's icon never embedded";
  click(area->center());
  EXPECT_TRUE(spin_until([&] { return button_window() == 0; }, 5)) << "a left click did not hide the pill";
  spin_until([] { return false; }, 0.7);  // not a double click
  click(area->center());
  EXPECT_TRUE(spin_until([&] { return button_window() != 0; }, 5)) << "a second click did not show it";

  click(area->center(), 3);
  spin_until([] { return false; }, 0.5);  // the menu opens and grabs the keyboard
  const QImage menu = grab(area->right() - 260, area->y() - 200, 270, 200);
  EXPECT_FALSE(test::save_screen(menu, "tray-menu").empty());
  keys({"Up", "Return"});  // the last entry: "Quit"
  EXPECT_EQ(app.wait(15), 0) << app.stderr_text();
  const std::string log = session_log();
  EXPECT_TRUE(has_line(log, R"(\[INFO    \] \[MainThread\] Session ended cleanly \(exit_code=0\))")) << log;
  const util::Json rec = stopped_record(user_dir());
  EXPECT_EQ(rec["status"], "stopped");
  EXPECT_EQ(rec["port"], 27182);
  EXPECT_EQ(rec.find("token"), rec.end());
}

// A source run: a right click on the pill opens the menu with its status line, and its "Quit"
// leaves the stopped record with the source run's port.
TEST_F(TrayAppX11Test, ARightClickOnThePillOffersQuitAndASourceRunLeavesItsOwnPort) {
  start_tray_host();
  util::Environ e = env();
  e["XDG_CONFIG_HOME"] = (home_.path() / "xdg").string();
  const fs::path profile = home_.path() / "xdg" / "VeltrinVoice" / "dev";
  test::write_text(profile / "config.json", R"({"button_pos": {"x": 400, "y": 300}, "auto_update_check": false})");
  test::Child app({test::source_exe()}, e, home_.path() / "out");
  ASSERT_TRUE(spin_until([&] { return button_window() != 0; }, 20)) << app.stderr_text();
  ASSERT_TRUE(icon_area()) << "the program's icon never embedded";
  const QPoint on_pill = QPoint(400, 300) + pill_layout(false).mic.center().toPoint();
  click(on_pill, 3);
  spin_until([] { return false; }, 0.5);
  EXPECT_FALSE(test::save_screen(grab(390, 290, 320, 260), "pill-right-click-menu").empty());
  keys({"Up", "Return"});
  EXPECT_EQ(app.wait(15), 0) << app.stderr_text();
  const util::Json rec = stopped_record(profile);
  EXPECT_EQ(rec["status"], "stopped");
  EXPECT_EQ(rec["port"], 27181);
}

// Without a tray host: the warning, the pill alone, and closing its window ends the program.
TEST_F(TrayAppX11Test, WithoutATrayHostClosingThePillEndsTheProgram) {
  test::Child app({test::packaged_exe()}, env(), home_.path() / "out");
  ASSERT_TRUE(spin_until([&] { return button_window() != 0; }, 20)) << app.stderr_text();
  EXPECT_TRUE(spin_until(
      [&] {
        return has_line(session_log(),
                        R"(\[WARNING \] \[MainThread\] System tray unavailable — running with the floating button only)");
      },
      10))
      << session_log();
  EXPECT_FALSE(has_line(session_log(), R"(.*System tray icon created)"));
  ASSERT_TRUE(test::request_window_close(display_, button_window()));
  EXPECT_EQ(app.wait(15), 0) << app.stderr_text();
  EXPECT_TRUE(has_line(session_log(), R"(\[INFO    \] \[MainThread\] Session ended cleanly \(exit_code=0\))"));
  EXPECT_EQ(stopped_record(user_dir())["status"], "stopped");
}

}  // namespace
}  // namespace vv::app
