// The history flyout on a real desktop (Xvfb with openbox): real pointer and key input through
// XTEST. A click on the history tab opens the flyout beside it while the application the user
// types in keeps the keyboard (typed keys still reach it); turning the search on takes the
// keyboard for the search field. Esc still closes the flyout while the keyboard stays with that
// application, and is the application's again once the flyout has closed.
#include <gtest/gtest.h>

#include <algorithm>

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
  // The button with three entries, and its flyout opened by a real click on the history tab
  // while `target` has the focus. Null (with a failure) when it never opened.
  QMenu* open_flyout(test::PasteTarget& target, QRect* tab_out = nullptr) {
    test::XProbe x(display_);
    if (!x.ok()) return nullptr;
    if (!spin_until([&] { return x.active_window() == target.window(); }, 10)) {
      ADD_FAILURE() << "the target never got the focus";
      return nullptr;
    }
    pointer({5, 5});
    auto& b = make_enhancing({}, true);
    b_ = &b;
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
    if (!QTest::qWaitForWindowExposed(&b)) return nullptr;
    pointer({660, 336});
    if (!spin_until([&] { return b._hover_tab->isVisible(); }, 5) || !QTest::qWaitForWindowExposed(b._hover_tab)) {
      ADD_FAILURE() << "the history tab never showed";
      return nullptr;
    }
    const QRect tab = tab_button_rect(b._hover_tab->frameGeometry().topLeft(), HoverTab::MX, HoverTab::MT,
                                      HoverTab::BTN_W, HoverTab::BTN_H, b._scale);
    if (tab_out) *tab_out = tab;
    pointer(tab.center(), true);
    if (!spin_until([&] { return b._history_menu && b._history_menu->isVisible(); }, 5)) {
      ADD_FAILURE() << "no flyout";
      return nullptr;
    }
    return qobject_cast<QMenu*>(b._history_menu.data());
  }
  std::string display_;
  FloatingButton* b_ = nullptr;
};

TEST_F(HistoryPanelX11, TheFlyoutOpensWithoutTakingTheKeyboardUntilTheSearchIsOn) {
  test::PasteTarget target;
  ASSERT_TRUE(target.start());
  test::XProbe x(display_);
  ASSERT_TRUE(x.ok());
  QRect tab;
  QMenu* menu = open_flyout(target, &tab);
  ASSERT_TRUE(menu);
  auto& b = *b_;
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

// Esc closes the flyout although the keyboard stays with the user's window: only while the
// flyout shows, and without the key reaching that window; afterwards Esc is the window's again.
TEST_F(HistoryPanelX11, EscClosesTheFlyoutWhileTheKeyboardStaysWithTheUsersWindow) {
  test::PasteTarget target;
  ASSERT_TRUE(target.start());
  QMenu* menu = open_flyout(target);
  ASSERT_TRUE(menu);
  auto& b = *b_;
  ASSERT_TRUE(spin_until([&] { return winsys::popup_grabs_let_go(menu->windowHandle()) >= 1; }, 3))
      << "the flyout kept the keyboard";
  EXPECT_TRUE(winsys::popup_escape_bound(menu->windowHandle()));
  const auto esc_count = [&] {
    const auto keys = target.keys();
    return std::count(keys.begin(), keys.end(), QStringLiteral("Esc"));
  };

  xdotool({"key", "Escape"});
  EXPECT_TRUE(spin_until([&] { return b._history_menu.isNull() && !b._hover_tab->active(); }, 3))
      << "Esc left the flyout open";
  xdotool({"type", "--delay", "20", "ok"});
  ASSERT_TRUE(target.wait_text("ok", 5)) << "the target lost the keyboard: '" << target.text().toStdString() << "'";
  EXPECT_EQ(esc_count(), 0) << "the flyout's Esc reached the user's window too";

  // Closed: Esc is no longer taken from the user's window.
  xdotool({"key", "Escape"});
  EXPECT_TRUE(spin_until([&] { return esc_count() == 1; }, 3)) << "Esc stayed bound after the flyout closed";

  // Open again, and the search turned on: the flyout holds the keyboard itself and the bound
  // Esc goes; turning the search off keeps it so, and Esc still closes the flyout.
  b._open_history_popup();
  ASSERT_TRUE(spin_until([&] { return b._history_menu && b._history_menu->isVisible(); }, 5));
  menu = qobject_cast<QMenu*>(b._history_menu.data());
  ASSERT_TRUE(menu && winsys::popup_escape_bound(menu->windowHandle()));
  auto* toggle = b._history_panel->findChild<QPushButton*>(QStringLiteral("historySearchBtn"));
  ASSERT_TRUE(toggle);
  toggle->click();
  EXPECT_FALSE(winsys::popup_escape_bound(menu->windowHandle()));
  xdotool({"key", "Escape"});
  EXPECT_TRUE(spin_until([&] { return b._history_menu.isNull(); }, 3)) << "Esc left the searching flyout open";
  EXPECT_EQ(esc_count(), 1);
}

}  // namespace
}  // namespace vv::app
