// "Settings…" on the real app, as a user reaches it: the program as a source run on a real X
// desktop with openbox, a right click on the pill, the menu entry chosen from the keyboard. The
// window stands beside the pill on its screen without covering it, a second "Settings…" raises
// the same window, and a click on "Updates" in the sidebar shows that page.
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <sstream>

#include "app/dictation_e2e_harness.h"
#include "support/x_probe.h"
#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_nav.h"
#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/ui/theme.h"

namespace vv {
namespace {

using test::spin_until;

const QPoint PILL_AT(80, 280);
// The toolkit may add the application's display name to the title.
const std::string FRAME_SETTINGS_TITLE = "^Settings( .*)?$";

class SettingsE2E : public test::DictationAppTest {
 protected:
  std::vector<std::uint64_t> windows_named(const std::string& pattern) {
    util::RunOptions o;
    o.timeout_s = 5;
    std::vector<std::uint64_t> ids;
    std::istringstream in(util::run({"xdotool", "search", "--onlyvisible", "--name", pattern}, o).out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) ids.push_back(std::stoull(line));
    return ids;
  }
  // The app's own log, mirrored to its standard error in debug mode. (A source run's session log
  // goes to the checkout's logs folder, which every app that other tests start writes into too.)
  std::string session_log() { return app_ ? app_->stderr_text() : std::string(); }
  bool logged(const std::string& text) { return session_log().find(text) != std::string::npos; }
  test::Child* app_ = nullptr;
  // Right click on the pill, then the first entry one can choose: "Settings…".
  bool choose_settings_from_the_menu() { return choose_from_menu(PILL_AT + QPoint(20, 20), {"Down", "Return"}); }
  // The window with the frame the window manager put around it.
  QRect frame_of(test::XProbe& x, std::uint64_t w) {
    const auto g = x.geometry(w);
    if (!g) return {};
    const auto ext = x.cardinals(w, "_NET_FRAME_EXTENTS");  // left, right, top, bottom
    QRect r(g->x, g->y, g->width, g->height);
    if (ext.size() == 4)
      r.adjust(-static_cast<int>(ext[0]), -static_cast<int>(ext[2]), static_cast<int>(ext[1]),
               static_cast<int>(ext[3]));
    return r;
  }
  // Where the sidebar's row `index` is inside a window of `size`: a twin of the window laid out
  // here with the same fonts and style (never shown on the screen).
  QPoint row_in_window(int index, const QSize& size) {
    assets::load_fonts();
    theme::manager().set_mode("light");
    QWidget owner;
    app::SettingsDialog twin(&owner, app::SettingsInputs{});
    twin.setAttribute(Qt::WA_DontShowOnScreen);
    twin.resize(size);
    twin.show();
    auto* row = twin._nav->row(index);
    return row->mapTo(&twin, row->rect().center());
  }
};

TEST_F(SettingsE2E, SettingsOpensBesideThePillOnceAndItsSidebarSwitchesPages) {
  install_model();
  write_config({{"theme", "light"}, {"button_pos", {{"x", PILL_AT.x()}, {"y", PILL_AT.y()}}}});
  util::Environ env = app_env();
  env["WHISPER_DEBUG"] = "true";  // the page shown is a debug line
  test::Child app({test::source_exe()}, env, tmp_ / "app-out");
  app_ = &app;
  ASSERT_TRUE(spin_until([&] { return !app.running() || app_window_shown(); }, 20)) << app.stderr_text();
  ASSERT_TRUE(app.running()) << app.stderr_text();
  test::XProbe x(display_);
  ASSERT_TRUE(x.ok());

  ASSERT_TRUE(choose_settings_from_the_menu());
  ASSERT_TRUE(spin_until([&] { return windows_named(FRAME_SETTINGS_TITLE).size() == 1; }, 10)) << app.stderr_text();
  const std::uint64_t window = windows_named(FRAME_SETTINGS_TITLE)[0];
  QRect frame;
  // Framed by the window manager (and settled once it knows the frame).
  ASSERT_TRUE(settled_geometry(x, window));
  frame = frame_of(x, window);
  const QRect pill(PILL_AT, app::pill_window_logical(false).toSize());
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  EXPECT_FALSE(frame.intersects(pill)) << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                       << frame.height();
  EXPECT_GT(frame.left(), pill.right());  // room on the right: that side
  EXPECT_TRUE(screen.contains(frame));
  EXPECT_TRUE(logged("Settings page shown: General")) << session_log();

  // A second "Settings…" raises the same window.
  ASSERT_TRUE(choose_settings_from_the_menu());
  EXPECT_EQ(windows_named(FRAME_SETTINGS_TITLE), std::vector<std::uint64_t>{window});

  // A click on "Updates" in the sidebar.
  const auto g = x.geometry(window);
  ASSERT_TRUE(g);
  const QPoint updates =
      QPoint(g->x, g->y) + row_in_window(app::settings_pages::UPDATES, QSize(g->width, g->height));
  ASSERT_TRUE(click(updates));
  EXPECT_TRUE(spin_until([&] { return logged("Settings page shown: Updates"); }, 5)) << session_log();
  spin_until([] { return false; }, 0.3);  // painted, for the picture
  frame = frame_of(x, window);
  EXPECT_FALSE(test::save_screen(area_shot(frame), "settings_e2e_updates").empty());

  test::write_text(profile_dir() / "quit.request", "");
  EXPECT_EQ(app.wait(20), 0) << app.stderr_text();
}

}  // namespace
}  // namespace vv
