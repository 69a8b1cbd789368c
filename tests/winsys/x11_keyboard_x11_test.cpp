// The X11 shortcut listener and key sender against the private desktop: combos arrive as XTEST
// key events sent by xdotool, exactly as a real key press reaches the server.
#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>

#include <sys/socket.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/x_session.h"
#include "veltrinvoice/util/subprocess.h"
#include "veltrinvoice/winsys/keyboard.h"
#include "veltrinvoice/winsys/x11_keyboard.h"

namespace vv::winsys {
namespace {

using test::spin_until;

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
    display_ = test::x11_desktop_display();
  }
  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto r = util::run(args, {.timeout_s = 10});
    ASSERT_TRUE(r.ok()) << r.err;
  }
  std::string display_;
};

TEST_F(ListenerTest, FiresOnTheComboUntilStopped) {
  std::atomic<int> fired{0};
  int delivered_on_gui = 0;
  auto* gui_thread = QThread::currentThread();
  bool wrong_thread = false;
  HotkeyMapping mapping = {
      // The handler only queues work for the GUI thread, as the app's handlers do.
      {"<ctrl>+<alt>+h",
       [&] {
         ++fired;
         QMetaObject::invokeMethod(
             qApp,
             [&] {
               wrong_thread |= QThread::currentThread() != gui_thread;
               ++delivered_on_gui;
             },
             Qt::QueuedConnection);
       }},
      {"<ctrl>+<bogus>", [] {}},
      {"<ctrl>+<shift>", [] {}},
  };
  X11HotkeyListener listener(mapping);
  EXPECT_FALSE(listener.is_alive());
  ::testing::internal::CaptureStderr();
  listener.start();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(listener.is_alive());
  EXPECT_EQ(listener.registered(), std::vector<std::string>{"<ctrl>+<alt>+h"});
  EXPECT_EQ(listener.failed(), (std::vector<std::string>{"<ctrl>+<bogus>", "<ctrl>+<shift>"}));
  EXPECT_NE(err.find("hotkey: cannot map combo '<ctrl>+<bogus>' to an X11 key"), std::string::npos) << err;

  xdotool({"key", "ctrl+alt+h"});
  ASSERT_TRUE(spin_until([&] { return delivered_on_gui == 1; }, 5));
  EXPECT_FALSE(wrong_thread);
  // Other modifiers, or none, are not the combo.
  xdotool({"key", "ctrl+h", "alt+h", "h", "ctrl+shift+alt+h"});
  // Caps Lock on: the combo still fires.
  xdotool({"key", "Caps_Lock", "ctrl+alt+h", "Caps_Lock"});
  ASSERT_TRUE(spin_until([&] { return fired.load() >= 2; }, 5));
  spin_until([] { return false; }, 0.3);
  EXPECT_EQ(fired.load(), 2);

  // Held down long enough to auto-repeat, it fires once.
  xdotool({"keydown", "ctrl+alt+h", "sleep", "1", "keyup", "ctrl+alt+h"});
  ASSERT_TRUE(spin_until([&] { return fired.load() >= 3; }, 5));
  spin_until([] { return false; }, 0.3);
  EXPECT_EQ(fired.load(), 3);

  listener.stop();
  EXPECT_FALSE(listener.is_alive());
  xdotool({"key", "ctrl+alt+h"});
  spin_until([] { return false; }, 0.5);
  EXPECT_EQ(fired.load(), 3);
  EXPECT_EQ(delivered_on_gui, 3);
}

TEST_F(ListenerTest, AComboHeldByAnotherClientFails) {
  X11HotkeyListener first({{"<ctrl>+<alt>+j", [] {}}});
  first.start();
  ASSERT_EQ(first.registered(), std::vector<std::string>{"<ctrl>+<alt>+j"});

  int second_fired = 0;
  X11HotkeyListener second({{"<ctrl>+<alt>+j", [&] { ++second_fired; }}});
  ::testing::internal::CaptureStderr();
  second.start();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(second.registered().empty());
  EXPECT_EQ(second.failed(), std::vector<std::string>{"<ctrl>+<alt>+j"});
  EXPECT_NE(err.find("hotkey: XGrabKey failed for '<ctrl>+<alt>+j'"), std::string::npos) << err;
  // Nothing registered: the thread has ended, and stop returns at once.
  EXPECT_FALSE(second.is_alive());
  second.stop();

  // Once the first lets go, the combo is free for a new listener.
  first.stop();
  std::atomic<int> third_fired{0};
  X11HotkeyListener third({{"<ctrl>+<alt>+j", [&] { ++third_fired; }}});
  third.start();
  EXPECT_EQ(third.registered(), std::vector<std::string>{"<ctrl>+<alt>+j"});
  xdotool({"key", "ctrl+alt+j"});
  EXPECT_TRUE(spin_until([&] { return third_fired.load() == 1; }, 5));
}

TEST_F(ListenerTest, AFailingHandlerDoesNotEndTheListener) {
  std::atomic<int> calls{0};
  X11HotkeyListener listener({{"<esc>", [&] {
                                 ++calls;
                                 throw std::runtime_error("handler broke");
                               }}});
  listener.start();
  ::testing::internal::CaptureStderr();
  xdotool({"key", "Escape"});
  ASSERT_TRUE(spin_until([&] { return calls.load() == 1; }, 5));
  xdotool({"key", "Escape"});
  ASSERT_TRUE(spin_until([&] { return calls.load() == 2; }, 5));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("hotkey handler error: handler broke"), std::string::npos) << err;
  EXPECT_TRUE(listener.is_alive());
}

TEST_F(ListenerTest, TheFacilityHandsOutListenersAndKeys) {
  reset_keyboard_facility();
  auto keys = keyboard_facility();
  ASSERT_NE(keys, nullptr);
  auto parsed = keys->parse_combo("<ctrl>+<shift>+<f5>");
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[0].token, "<ctrl>");
  EXPECT_EQ(parsed[2].token, "<f5>");
  EXPECT_THROW(keys->parse_combo("<ctrl>+<nope>"), std::invalid_argument);
  EXPECT_THROW(keys->parse_combo("<ctrl>+\xE2\x82\xAC"), std::invalid_argument);  // no such key here

  std::atomic<int> fired{0};
  auto listener = keys->global_hotkeys({{"<cmd>+<f7>", [&] { ++fired; }}});
  ASSERT_NE(listener, nullptr);
  listener->start();
  xdotool({"key", "super+F7"});
  EXPECT_TRUE(spin_until([&] { return fired.load() == 1; }, 5));
  listener->stop();
  reset_keyboard_facility();
}

// Keys go through one connection kept for the process; one the server has let go of (here its
// socket is shut from our side) is replaced at the next use instead of failing every paste.
TEST_F(ListenerTest, KeysShareOneConnectionThatIsReopenedWhenItBreaks) {
  X11KeyboardFacility keys;
  const auto shift = keys.parse_combo("<shift>");
  ASSERT_EQ(shift.size(), 1u);
  const int opened = x11_input_connections_opened();
  const auto shift_goes_down_and_up = [&] {
    keys.press(shift[0]);
    const auto held = keys.held_modifiers();
    keys.release(shift[0]);
    EXPECT_EQ(held, std::vector<std::string>{"Shift_L"});
    EXPECT_TRUE(keys.held_modifiers().empty());
  };
  shift_goes_down_and_up();
  keys.parse_combo("<ctrl>+v");
  EXPECT_EQ(x11_input_connections_opened(), opened);

  for (int round = 1; round <= 2; ++round) {
    const int fd = x11_input_connection_fd();
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_RDWR);
    shift_goes_down_and_up();
    EXPECT_EQ(x11_input_connections_opened(), opened + round);
  }

  // Several threads at once (a delivery lane beside the GUI thread) share it safely.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        try {
          keys.parse_combo("<ctrl>+v");
          keys.held_modifiers();
        } catch (...) {
          ++failures;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(x11_input_connections_opened(), opened + 2);
}

TEST(X11Keysyms, TokenTable) {
  EXPECT_EQ(x11_keysym_for_token("<ctrl>"), 0xffe3u);   // Control_L
  EXPECT_EQ(x11_keysym_for_token("<cmd>"), 0xffebu);    // Super_L
  EXPECT_EQ(x11_keysym_for_token("<enter>"), 0xff0du);  // Return
  EXPECT_EQ(x11_keysym_for_token("<f1>"), 0xffbeu);
  EXPECT_EQ(x11_keysym_for_token("<f35>"), 0xffe0u);
  EXPECT_EQ(x11_keysym_for_token("a"), 0x61u);
  EXPECT_EQ(x11_keysym_for_token("A"), 0x61u);
  EXPECT_EQ(x11_keysym_for_token("`"), 0x60u);
  EXPECT_EQ(x11_keysym_for_token("\xC3\xA9"), 0xe9u);        // é, Latin-1
  EXPECT_EQ(x11_keysym_for_token("\xE2\x82\xAC"), 0x10020acu);  // €, Unicode range
  EXPECT_FALSE(x11_keysym_for_token("<f36>"));
  EXPECT_FALSE(x11_keysym_for_token("ab"));
  EXPECT_FALSE(x11_keysym_for_token("<bogus>"));
}

}  // namespace
}  // namespace vv::winsys
