// The history flyout on a real desktop (Xvfb with openbox): real pointer and key input through
// XTEST. A click on the history tab opens the flyout beside it while the application the user
// types in keeps the keyboard (typed keys still reach it); turning the search on takes the
// keyboard for the search field.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "app/button/enhance_fixture.h"
#include "support/paste_target.h"
#include "support/x_probe.h"
#include "support/x_session.h"
#include "veltrinvoice/app/button/flyout_placement.h"
#include "veltrinvoice/util/subprocess.h"
#include "veltrinvoice/winsys/popup_keyboard.h"

namespace vv::app {
namespace {

using test::spin_until;
using util::Json;

class HistoryPanelX11 : public testing_support::EnhanceTest {
 protected:
  void SetUp() override {
    if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
    if (!util::which("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    display_ = test::x11_desktop_display();
    EnhanceTest::SetUp();
  }
  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    util::RunOptions o;
    util::Environ env = util::current_environ();
    env["DISPLAY"] = display_;
    o.env = env;
    o.timeout_s = 10;
    const auto r = util::run(args, o);
    ASSERT_TRUE(r.ok()) << r.err;
  }
  void pointer(const QPoint& p, bool click = false) {
    std::vector<std::string> args = {"mousemove", "--sync", std::to_string(p.x()), std::to_string(p.y())};
    if (click) args.insert(args.end(), {"click", "1"});
    xdotool(args);
  }
  std::string display_;
};

TEST_F(HistoryPanelX11, TheFlyoutOpensWithoutTakingTheKeyboardUntilTheSearchIsOn) {
  test::PasteTarget target;
  ASSERT_TRUE(target.start());
  test::XProbe x(display_);
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(spin_until([&] { return x.active_window() == target.window(); }, 10)) << "the target never got the focus";

  pointer({5, 5});
  auto& b = make_enhancing({}, true);
  b._state = "ready";
  for (int i = 0; i < 3; ++i) {
    HistoryEntry e;
    e.id = std::to_string(i + 1);
    e.ts = "10:0" + std::to_string(i);
    e.kind = i == 1 ? "veltrin" : "voice";
    e.text = "entry " + std::to_string(i + 1);
    e.day = today_local();
    b._history.insert(b._history.begin(), e);
  }
  b.move(600, 300);
  b.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&b));
  pointer({660, 336});
  ASSERT_TRUE(spin_until([&] { return b._hover_tab->isVisible(); }, 5)) << "the history tab never showed";
  ASSERT_TRUE(QTest::qWaitForWindowExposed(b._hover_tab));
  const QRect tab = tab_button_rect(b._hover_tab->frameGeometry().topLeft(), HoverTab::MX, HoverTab::MT, HoverTab::BTN_W,
                                    HoverTab::BTN_H, b._scale);
  pointer(tab.center(), true);
  ASSERT_TRUE(spin_until([&] { return b._history_menu && b._history_menu->isVisible(); }, 5)) << "no flyout";
  QMenu* menu = qobject_cast<QMenu*>(b._history_menu.data());
  ASSERT_TRUE(menu);
  ASSERT_TRUE(spin_until([&] { return menu->geometry().topLeft() == QPoint(tab.x() + tab.width() + 6, tab.y()); }, 3))
      << "flyout at " << menu->geometry().x() << "," << menu->geometry().y();
  EXPECT_TRUE(b._hover_tab->active());
  EXPECT_EQ(x.active_window(), target.window()) << "opening the flyout took the focus";

  // What the user types still lands in the target.
  // The toolkit grabs the keyboard for a pop-up once it is on the screen; the flyout lets go of
  // it as soon as its event loop sees that (xdotool below blocks this thread while it types).
  ASSERT_TRUE(spin_until([&] { return winsys::popup_grabs_let_go(menu->windowHandle()) >= 1; }, 3))
      << "the flyout kept the keyboard";
  xdotool({"type", "--delay", "20", "abc"});
  EXPECT_TRUE(target.wait_text("abc", 5)) << "typed keys did not reach the target: '" << target.text().toStdString() << "'";
  EXPECT_TRUE(menu->isVisible());
  spin_until([] { return false; }, 0.2);
  test::save_screen(QGuiApplication::primaryScreen()->grabWindow(0, 80, 80, 1140, 640).toImage(), "history_panel_x11");

  // The search takes the keyboard for its field.
  auto* toggle = b._history_panel->findChild<QPushButton*>(QStringLiteral("historySearchBtn"));
  auto* field = b._history_panel->findChild<QLineEdit*>(QStringLiteral("historySearch"));
  ASSERT_TRUE(toggle && field);
  pointer(toggle->mapToGlobal(toggle->rect().center()), true);
  ASSERT_TRUE(spin_until([&] { return toggle->isChecked() && field->isVisible(); }, 3));
  ASSERT_TRUE(spin_until([&] { return field->hasFocus(); }, 3)) << "the search field has no focus";
  xdotool({"type", "--delay", "20", "crop"});
  EXPECT_TRUE(spin_until([&] { return field->text() == "crop"; }, 5)) << "field: " << field->text().toStdString();
  EXPECT_TRUE(spin_until([&] { return b._history_rendered == 1u; }, 3)) << "the search did not narrow the list";
  EXPECT_EQ(target.text(), "abc") << "the search's keys leaked into the target";

  // Esc closes the flyout now that it holds the keyboard.
  xdotool({"key", "Escape"});
  EXPECT_TRUE(spin_until([&] { return b._history_menu.isNull() && !b._hover_tab->active(); }, 3));
}

}  // namespace
}  // namespace vv::app
