// The General and Zori & Vodaz pages on a real desktop (Xvfb with openbox): every row changed
// with the real pointer and keyboard through xdotool (XTEST), the window saved with its Save
// button, then config.json and a reopened window read back; both pages photographed in both
// themes.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include "support/settings_harness.h"
#include "support/x_session.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/settings/pages/capture.h"
#include "veltrinvoice/app/settings/pages/general.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_widgets.h"
#include "veltrinvoice/ui/ui_controls.h"
#include "veltrinvoice/util/subprocess.h"

namespace vv::app {
namespace {

using test::spin_until;
using util::Json;

// Each test works through one harness: open() creates it, the helpers send real input to its
// window, and the tests check the widgets and then the saved config. Nothing but open() may come
// first, because h_ is null until then.
class SettingsPagesDesktop : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from here and keeps the test body from running, so no window is created
  // without a desktop and xdotool.
  void SetUp() override {
    if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
    if (!util::which("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    display_ = test::x11_desktop_display();
  }
  void TearDown() override { h_.reset(); }

  // Replaces the harness, so references from an earlier call must not be used afterwards. To read
  // back saved settings the tests call h_->open() instead, which keeps the same harness.
  SettingsDialog& open(const Json& config, const std::string& page) {
    h_ = std::make_unique<test::SettingsHarness>(test::SettingsHarnessOptions{.config = config});
    SettingsDialog& d = h_->open(page);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&d));
    // The two rectangles differ once the window manager has added its frame. Clicking earlier
    // could miss, as framing can still move the contents.
    EXPECT_TRUE(spin_until([&] { return d.frameGeometry() != d.geometry(); }, 5)) << "never framed";
    // The condition never holds, so this is a plain 0.3 s wait.
    spin_until([] { return false; }, 0.3);
    // Keys sent by xdotool go to whichever window has the focus, so the dialog must be active
    // before any typing.
    d.activateWindow();
    EXPECT_TRUE(spin_until([&] { return d.isActiveWindow(); }, 5));
    return d;
  }
  // True means only that xdotool succeeded. The widget may not have handled the input yet, so
  // callers wait for its state to change. The arguments are taken by value because the program
  // name is put in front of them.
  bool xdo(std::vector<std::string> args) {
    util::RunOptions o;
    o.timeout_s = 10;
    o.env = util::current_environ();
    o.env->insert_or_assign("DISPLAY", display_);
    args.insert(args.begin(), "xdotool");
    const bool ok = util::run(args, o).ok();
    QApplication::processEvents();
    return ok;
  }
  // Scrolled into view, then clicked where it is on the desktop.
  bool click(QWidget* w, QPoint at = {-1, -1}) {
    // The search stops at the nearest enclosing scroll area. A widget with none is clicked where
    // it stands.
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
      if (auto* scroll = qobject_cast<QScrollArea*>(p)) {
        scroll->ensureWidgetVisible(w, 20, 40);
        break;
      }
    // The position is read only after this pause, since scrolling moves the widget on the desktop.
    spin_until([] { return false; }, 0.1);
    // A negative x, as in the default argument, stands for the centre of the widget.
    if (at.x() < 0) at = w->rect().center();
    const QPoint g = w->mapToGlobal(at);
    return xdo({"mousemove", std::to_string(g.x()), std::to_string(g.y()), "click", "1"});
  }
  // Opens the list with the pointer and picks row `index` from the keyboard.
  void pick(QComboBox* combo, int index) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(click(combo));
    ASSERT_TRUE(spin_until([&] { return combo->view()->isVisible(); }, 5)) << "the list never opened";
    // Home makes the result independent of the row selected before: index 2 sends Home, Down,
    // Down, Return.
    std::vector<std::string> keys{"key", "Home"};
    for (int i = 0; i < index; ++i) keys.push_back("Down");
    keys.push_back("Return");
    ASSERT_TRUE(xdo(keys));
    EXPECT_TRUE(spin_until([&] { return combo->currentIndex() == index; }, 5)) << combo->currentText().toStdString();
  }
  // The keycap stays checked while it waits for a chord. Keys sent before that would not be
  // recorded, and its unchecking shows that the chord was taken.
  void record(QPushButton* keycap, const std::string& chord) {
    ASSERT_TRUE(click(keycap));
    ASSERT_TRUE(spin_until([&] { return keycap->isChecked(); }, 5));
    ASSERT_TRUE(xdo({"key", chord}));
    EXPECT_TRUE(spin_until([&] { return !keycap->isChecked(); }, 5)) << "the chord was never recorded";
  }
  // Returns after the window has closed, so config.json is read only once the save is through.
  void save(SettingsDialog& d) {
    ASSERT_TRUE(click(d._buttons->button(QDialogButtonBox::Save)));
    ASSERT_TRUE(h_->wait_closed());
  }

  std::string display_;
  std::unique_ptr<test::SettingsHarness> h_;
};

TEST_F(SettingsPagesDesktop, TheGeneralPageDrivenByPointerAndKeysIsSavedAndReopened) {
  // The starting values differ from those chosen below, so a row that was never saved cannot pass
  // by accident.
  const Json start = {{"theme", "light"},
                      {"hotkey", {{"display", "F2"}, {"combo", "<f2>"}}},
                      {"hotkey_mode", "toggle"},
                      {"insert_mode", "smart"},
                      {"restore_clipboard", true},
                      {"live", {{"cadence", "end"}, {"caption", false}}},
                      {"auto_stop", {{"enabled", false}, {"threshold", 0.02}}}};
  SettingsDialog& d = open(start, "General");
  auto& g = *d._general;
  record(g.keycap, "ctrl+shift+F6");
  EXPECT_EQ(g.keycap->text(), "Ctrl+Shift+F6");
  // The mode comes before the hold time because the hold list has to be enabled before it can be
  // opened. Row 1 is stored as "hybrid", and row 2 of the hold list as 600.
  pick(g.mode_combo, 1);
  EXPECT_TRUE(g.hold_combo->isEnabled());
  pick(g.hold_combo, 2);
  // Auto-stop starts off, so this one click turns it on and enables the silence list, whose row 3
  // is stored as 2500.
  ASSERT_TRUE(click(g.auto_stop_switch));
  EXPECT_TRUE(spin_until([&] { return g.silence_combo->isEnabled(); }, 5));
  pick(g.silence_combo, 3);
  pick(g.insert_combo, 2);
  pick(g.cadence_combo, 1);
  pick(g.pause_combo, 2);
  ASSERT_TRUE(click(g.restore_switch));
  ASSERT_TRUE(click(g.caption_switch));
  EXPECT_TRUE(spin_until([&] { return g.caption_switch->isChecked() && !g.restore_switch->isChecked(); }, 5));
  save(d);

  const Json cfg = h_->config_on_disk();
  EXPECT_EQ(cfg["hotkey"], (Json{{"display", "Ctrl+Shift+F6"}, {"combo", "<ctrl>+<shift>+<f6>"}}));
  EXPECT_EQ(cfg["hotkey_mode"], "hybrid");
  EXPECT_EQ(cfg["hotkey_hold_ms"], 600);
  EXPECT_EQ(cfg["auto_stop"]["enabled"], true);
  EXPECT_EQ(cfg["auto_stop"]["silence_ms"], 2500);
  // No step above touches the threshold; saving must carry it over unchanged.
  EXPECT_DOUBLE_EQ(cfg["auto_stop"]["threshold"].get<double>(), 0.02);
  EXPECT_EQ(cfg["insert_mode"], "insert");
  EXPECT_EQ(cfg["live"]["cadence"], "pauses");
  EXPECT_EQ(cfg["live"]["endpoint_ms"], 1500);
  EXPECT_EQ(cfg["live"]["caption"], true);
  EXPECT_EQ(cfg["restore_clipboard"], false);

  SettingsDialog& again = h_->open("General");
  auto& a = *again._general;
  EXPECT_EQ(a.keycap->text(), "Ctrl+Shift+F6");
  // currentData() is the stored value behind the row, so these checks do not depend on the wording
  // of the list.
  EXPECT_EQ(a.mode_combo->currentData(), "hybrid");
  EXPECT_EQ(a.hold_combo->currentData(), 600);
  EXPECT_TRUE(a.auto_stop_switch->isChecked());
  EXPECT_EQ(a.silence_combo->currentData(), 2500);
  EXPECT_EQ(a.insert_combo->currentData(), "insert");
  EXPECT_EQ(a.cadence_combo->currentData(), "pauses");
  EXPECT_EQ(a.pause_combo->currentData(), 1500);
  EXPECT_TRUE(a.caption_switch->isChecked());
  EXPECT_FALSE(a.restore_switch->isChecked());
  h_->cancel();
}

TEST_F(SettingsPagesDesktop, TheZoriVodazPageDrivenByPointerAndKeysIsSavedAndReopened) {
  const Json start = {{"theme", "light"},
                      {"insert_mode", "smart"},
                      {"veltrin",
                       {{"hotkey", {{"display", "F3"}, {"combo", "<f3>"}}},
                        {"hotkey_novoice", {{"display", "F4"}, {"combo", "<f4>"}}},
                        {"delivery", "auto"},
                        {"quality", "high"},
                        {"auto_paste_image", true},
                        {"window_snap", false}}}};
  SettingsDialog& d = open(start, "Zori & Vodaz");
  auto& c = *d._capture;
  record(c.keycap_voice, "F7");
  record(c.keycap_novoice, "shift+F8");
  EXPECT_EQ(c.keycap_voice->text(), "F7");
  EXPECT_EQ(c.keycap_novoice->text(), "Shift+F8");
  pick(c.delivery_combo, 2);
  // Segment 1 is the second one, counted from zero: it reads "Medium" and is stored as "mid".
  ASSERT_TRUE(click(c.quality, c.quality->segmentRects()[1].center().toPoint()));
  EXPECT_TRUE(spin_until([&] { return c.quality->currentText() == "Medium"; }, 5));
  ASSERT_TRUE(click(c.auto_paste_switch));
  EXPECT_TRUE(spin_until([&] { return !c.auto_paste_switch->isChecked(); }, 5));
  ASSERT_TRUE(click(c.save_dir_edit));
  // Selects whatever the field holds, so that the typed path replaces it instead of being added to
  // it.
  ASSERT_TRUE(xdo({"key", "ctrl+a"}));
  // The field keeps the outer spaces as typed, while the saved path loses them and keeps the one
  // inside.
  ASSERT_TRUE(xdo({"type", "  /tmp/vv captures  "}));
  EXPECT_TRUE(spin_until([&] { return c.save_dir_edit->text() == "  /tmp/vv captures  "; }, 5));
  save(d);

  const Json v = h_->config_on_disk()["veltrin"];
  EXPECT_EQ(v["hotkey"], (Json{{"display", "F7"}, {"combo", "<f7>"}}));
  EXPECT_EQ(v["hotkey_novoice"], (Json{{"display", "Shift+F8"}, {"combo", "<shift>+<f8>"}}));
  EXPECT_EQ(v["delivery"], "path");
  EXPECT_EQ(v["quality"], "mid");
  EXPECT_EQ(v["auto_paste_image"], false);
  EXPECT_EQ(v["save_dir"], "/tmp/vv captures");
  // Not changed on the page, so it must come through the save as it was.
  EXPECT_EQ(v["window_snap"], false);

  SettingsDialog& again = h_->open("Zori & Vodaz");
  auto& a = *again._capture;
  EXPECT_EQ(a.keycap_voice->text(), "F7");
  EXPECT_EQ(a.keycap_novoice->text(), "Shift+F8");
  EXPECT_EQ(a.delivery_combo->currentData(), "path");
  EXPECT_EQ(a.quality->currentText(), "Medium");
  EXPECT_FALSE(a.auto_paste_switch->isChecked());
  EXPECT_EQ(a.save_dir_edit->text(), "/tmp/vv captures");
  h_->cancel();
}

TEST_F(SettingsPagesDesktop, BothPagesPhotographedInBothThemes) {
  // The streaming cadence is set from the start because the hint's row is expected to show with
  // it.
  SettingsDialog& d = open({{"theme", "light"}, {"insert_mode", "smart"}, {"live", {{"cadence", "streaming"}}}},
                           "General");
  auto* hint = d._general->streaming_hint;
  ASSERT_TRUE(d._row_is_visible(hint));
  // Scrolled so that the streaming hint is in the picture.
  for (QWidget* p = hint->parentWidget(); p; p = p->parentWidget())
    if (auto* scroll = qobject_cast<QScrollArea*>(p)) {
      scroll->ensureWidgetVisible(hint, 0, 60);
      break;
    }
  spin_until([] { return false; }, 0.2);
  EXPECT_TRUE(hint->isVisible());
  // One picture for each theme makes two.
  EXPECT_EQ(h_->screenshot_page("General").size(), 2u);
  EXPECT_EQ(h_->screenshot_page("Zori & Vodaz").size(), 2u);
  h_->cancel();
}

}  // namespace
}  // namespace vv::app
