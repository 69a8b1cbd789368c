// Clearing the history on a real desktop (Xvfb with openbox), with real pointer input through
// XTEST, when the profile's `history_images` is a link to a folder of the user's own (their
// pictures): the history's saves and its Clear take the history's entries and file, and never
// a file in that folder.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include <filesystem>

#include "app/button/enhance_fixture.h"
#include "support/x_session.h"
#include "veltrinvoice/app/button/flyout_placement.h"
#include "veltrinvoice/app/history/history_store.h"
#include "veltrinvoice/util/subprocess.h"

namespace vv::app {
namespace {

namespace fs = std::filesystem;
using test::spin_until;
using util::Json;

class HistoryClearX11 : public testing_support::EnhanceTest {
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
  void click(QWidget* w) { pointer(w->mapToGlobal(w->rect().center()), true); }
  std::string display_;
};

TEST_F(HistoryClearX11, ClearingWithALinkedImagesFolderLeavesTheLinkedFolderAlone) {
  namespace hs = history_store;
  const fs::path pictures = home_.path() / "Pictures";
  test::write_text(pictures / "holiday.jpg", "a photo");
  test::write_text(pictures / "shot.png", "a screenshot the user kept");
  fs::create_directories(hs::store_path().parent_path());
  fs::create_directory_symlink(pictures, hs::images_dir());
  // A history kept on disk whose capture points into the folder through the link.
  Json rows = Json::array({Json{{"id", "2"}, {"ts", "10:01"}, {"text", "a note"}, {"kind", "voice"}},
                           Json{{"id", "1"}, {"ts", "10:00"}, {"text", ""}, {"kind", "veltrin"},
                                {"image_path", (hs::images_dir() / "shot.png").string()}}});
  test::write_text(hs::store_path(), rows.dump());
  use_config(Json{{"history_enabled", true}});

  pointer({5, 5});
  auto& b = make_enhancing({}, true);
  b._state = "ready";
  ASSERT_EQ(b._history.size(), 2u);
  // A save on its own: the folder's files are no orphans of the history.
  b._flush_history();
  ASSERT_EQ(b._history_flush_count, 1);
  EXPECT_TRUE(fs::exists(pictures / "holiday.jpg"));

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

  // The footer's two steps: Clear history, then its confirmation.
  QPushButton* clear = nullptr;
  ASSERT_TRUE(spin_until([&] {
    clear = b._history_panel ? b._history_panel->findChild<QPushButton*>(QStringLiteral("historyClear")) : nullptr;
    return clear && clear->isVisible() && clear->isEnabled();
  }, 5));
  EXPECT_EQ(clear->text().trimmed(), "Clear history");
  click(clear);
  QPushButton* confirm = nullptr;
  ASSERT_TRUE(spin_until([&] {
    confirm = b._history_panel->findChild<QPushButton*>(QStringLiteral("historyClearConfirm"));
    return confirm && confirm->isVisible();
  }, 5)) << "no confirmation";
  click(confirm);
  ASSERT_TRUE(spin_until([&] { return b._history.empty(); }, 5)) << "the history was not cleared";

  EXPECT_FALSE(fs::exists(hs::store_path()));
  EXPECT_TRUE(fs::is_symlink(hs::images_dir()));
  EXPECT_EQ(test::read_text(pictures / "holiday.jpg"), "a photo");
  EXPECT_EQ(test::read_text(pictures / "shot.png"), "a screenshot the user kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(pictures), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace vv::app
