// The voice-mode picker on a real desktop (Xvfb with openbox): real pointer input through
// XTEST opens it from the mode tab beside that tab, a click on an entry chooses the mode, and
// the application the user dictates into keeps its focus throughout.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include "app/button/enhance_fixture.h"
#include "support/paste_target.h"
#include "support/x_probe.h"
#include "support/x_session.h"
#include "veltrinvoice/app/button/flyout_placement.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/util/subprocess.h"

namespace vv::app {
namespace {

using test::spin_until;
using util::Json;

// Adds the real desktop to the shared button fixture: the button runs in this process, while the
// pointer is moved by xdotool from outside, so events reach it through the X server.
class ModePickerX11 : public testing_support::EnhanceTest {
 protected:
  void SetUp() override {
    // The checks come before the base class's SetUp, so a machine without the desktop builds
    // nothing.
    if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
    if (!util::which("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    display_ = test::x11_desktop_display();
    EnhanceTest::SetUp();
  }
  // Moves the pointer to a screen position and clicks there on request. With --sync xdotool waits
  // for the move before it clicks. A failed run ends this helper, not the calling test.
  void pointer(const QPoint& p, bool click = false) {
    std::vector<std::string> args = {"xdotool", "mousemove", "--sync", std::to_string(p.x()), std::to_string(p.y())};
    if (click) args.insert(args.end(), {"click", "1"});
    util::RunOptions o;
    util::Environ env = util::current_environ();
    env["DISPLAY"] = display_;
    o.env = env;
    o.timeout_s = 10;
    const auto r = util::run(args, o);
    ASSERT_TRUE(r.ok()) << r.err;
  }
  std::string display_;
};

TEST_F(ModePickerX11, AClickOnTheModeTabOpensThePickerBesideItAndAChoiceKeepsTheTargetFocused) {
  test::PasteTarget target;
  ASSERT_TRUE(target.start());
  test::XProbe x(display_);
  ASSERT_TRUE(x.ok());
  // The focus checks below compare with this window, so they mean something only once it is
  // active.
  ASSERT_TRUE(spin_until([&] { return x.active_window() == target.window(); }, 10)) << "the target never got the focus";

  use_config(Json{{"enhance", {{"provider", "openai"}, {"openai", {{"api_key", "k"}, {"model", "m"}}}}}});
  // Parks the pointer in the corner, away from where the button appears, so the tabs are brought
  // out by the later move and not by chance.
  pointer({5, 5});
  auto& b = make_enhancing({}, true);
  // Set directly, so the test need not wait for a speech model to load.
  b._state = "ready";
  b.move(600, 300);
  b.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&b));
  // The pointer over the pill brings out the tabs.
  pointer({660, 336});
  ASSERT_TRUE(spin_until([&] { return b._mode_tab->isVisible(); }, 5)) << "the mode tab never showed";
  ASSERT_TRUE(QTest::qWaitForWindowExposed(b._mode_tab));
  const QRect dot = tab_button_rect(b._mode_tab->frameGeometry().topLeft(), ModeTab::MX, ModeTab::MT, ModeTab::BTN_W,
                                    ModeTab::BTN_H, b._scale);
  pointer(dot.center(), true);
  ASSERT_TRUE(spin_until([&] { return b._mode_menu && b._mode_menu->isVisible(); }, 5)) << "no picker";
  QMenu* menu = b._mode_menu;
  // Polled, because a window's final position on a real desktop can arrive after it is shown.
  ASSERT_TRUE(spin_until([&] { return menu->geometry().topLeft() == QPoint(dot.x() + dot.width() + 6, dot.y()); }, 3))
      << "picker at " << menu->geometry().x() << "," << menu->geometry().y() << ", tab button at " << dot.x() << ","
      << dot.y();
  EXPECT_TRUE(b._mode_tab->active());
  spin_until([] { return false; }, 0.2);
  test::save_screen(QGuiApplication::primaryScreen()->grabWindow(0, 560, 260, 420, 260).toImage(), "mode_picker_open");
  EXPECT_EQ(x.active_window(), target.window()) << "opening the picker took the focus";

  // Found by its text, and null if missing. The config above lists no voice_modes, so this entry
  // is there without being configured.
  QAction* polish = nullptr;
  for (QAction* a : menu->actions())
    if (a->text() == "Polish") polish = a;
  ASSERT_TRUE(polish);
  pointer(menu->mapToGlobal(menu->actionGeometry(polish).center()), true);
  ASSERT_TRUE(spin_until([&] { return settings()->VOICE_MODE == "polish"; }, 5)) << "the choice never arrived";
  // Choosing an entry must also close the menu, clear the button's pointer to it and reset the
  // tab's active look.
  EXPECT_TRUE(spin_until([&] { return b._mode_menu.isNull() && !b._mode_tab->active(); }, 3));
  EXPECT_EQ(config_on_disk()["voice_mode"], "polish");
  // Waits before the focus is read, so a change that comes late is noticed too.
  spin_until([] { return false; }, 0.3);
  EXPECT_EQ(x.active_window(), target.window()) << "choosing a mode took the focus";
  EXPECT_FALSE(b.isActiveWindow());
}

}  // namespace
}  // namespace vv::app
