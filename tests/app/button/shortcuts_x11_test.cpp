// The button's shortcuts through the real keyboard facility on a private X desktop: the record
// chord and Esc arrive as XTEST key events from xdotool, through real key grabs, on the
// listener's thread, and reach the button's slots on the GUI thread.
#include <gtest/gtest.h>

#include <QTest>

#include "app/button/button_fixture.h"
#include "support/x_session.h"
#include "veltrinvoice/app/button/shortcuts.h"
#include "veltrinvoice/util/subprocess.h"
#include "veltrinvoice/winsys/keyboard.h"
#include "veltrinvoice/winsys/x11_keyboard.h"

namespace vv::app {
namespace {

using test::spin_until;
using util::Json;

class ShortcutsX11Test : public testing_support::ButtonTest {
 protected:
  void SetUp() override {
    if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
    if (!util::which("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    display_ = test::x11_desktop_display();
    ButtonTest::SetUp();
    // The real window system and keyboard of the test desktop, not the scripted ones.
    winsys::reset_cache();
    winsys::reset_keyboard_facility();
    ASSERT_TRUE(winsys::keyboard_facility());
  }
  void key(const std::string& keys) {
    util::RunOptions o;
    o.timeout_s = 10;
    o.env = util::current_environ();
    o.env->insert_or_assign("DISPLAY", display_);
    ASSERT_TRUE(util::run({"xdotool", "key", keys}, o).ok());
  }
  static bool waits(const std::function<bool()>& pred) { return spin_until(pred, 5); }
  std::string display_;
};

TEST_F(ShortcutsX11Test, TheRecordChordAndEscReachTheButtonThroughTheXServer) {
  use_config({{"hotkey", {{"display", "Ctrl+Alt+K"}, {"combo", "<ctrl>+<alt>+k"}}}});
  auto& b = make();
  b._state = "ready";
  ASSERT_TRUE(b._hotkey_listener);
  EXPECT_TRUE(b._hotkey_listener->is_alive());
  EXPECT_FALSE(b._hotkey_unavailable);

  key("ctrl+alt+k");
  EXPECT_TRUE(waits([&] { return b.dictation_clicks == 1; }));

  // Esc is grabbed only while something is in flight.
  b._state = "recording";
  b._tick();
  ASSERT_TRUE(b._cancel_listener);
  EXPECT_FALSE(dynamic_cast<detail::NullCancelListener*>(b._cancel_listener.get()));
  key("Escape");
  ASSERT_TRUE(waits([&] { return b._state == "ready"; }));
  ASSERT_TRUE(b._toast_widget);
  EXPECT_EQ(b._toast_widget->text(), QString::fromUtf8("Recording cancelled \xE2\x80\x94 nothing was inserted."));
  b._tick();
  EXPECT_FALSE(b._cancel_listener);

  // The record listener outlives its 500 ms check and lets go of the chord when stopped.
  QTest::qWait(600);
  EXPECT_TRUE(b._hotkey_listener);
  b._stop_hotkey_listener();
  winsys::X11HotkeyListener next({{"<ctrl>+<alt>+k", [] {}}});
  next.start();
  EXPECT_EQ(next.registered(), std::vector<std::string>{"<ctrl>+<alt>+k"});
}

TEST_F(ShortcutsX11Test, EscHeldByAnotherClientLeavesTheStandInAndTheRecordChordSaysWhy) {
  winsys::X11HotkeyListener other({{"<esc>", [] {}}, {"<ctrl>+<alt>+j", [] {}}});
  other.start();
  ASSERT_EQ(other.registered().size(), 2u);

  use_config({{"hotkey", {{"display", "Ctrl+Alt+J"}, {"combo", "<ctrl>+<alt>+j"}}}});
  auto& b = make();
  b._state = "ready";
  b._refresh_idle_tooltip();
  ASSERT_TRUE(b._hotkey_unavailable);
  EXPECT_EQ(*b._hotkey_unavailable, hotkey_help_text(REASON_TAKEN, winsys::detail::Platform::Linux));
  EXPECT_EQ(b.toolTip().toStdString(), *b._hotkey_unavailable);
  b._verify_hotkey_listener();  // the listener has ended: it holds nothing
  EXPECT_FALSE(b._hotkey_listener);
  EXPECT_EQ(*b._hotkey_unavailable, hotkey_help_text(REASON_TAKEN, winsys::detail::Platform::Linux));

  b._state = "processing";
  b._tick();
  EXPECT_TRUE(dynamic_cast<detail::NullCancelListener*>(b._cancel_listener.get()));
  EXPECT_TRUE(b._cancel_key_failed);
  other.stop();
}

}  // namespace
}  // namespace vv::app
