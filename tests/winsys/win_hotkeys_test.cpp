// The RegisterHotKey listener's logic against a scripted Win32 layer: what Wine cannot show
// (a listener thread that is slow to end) and the translation tables.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/fake_win32_api.h"
#include "veltrinvoice/winsys/win_hotkeys.h"

namespace vv::winsys {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F done, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(Win32HotkeyListener, AThreadSlowToEndFinishesOnItsOwnStateAndCallsNobody) {
  auto api = std::make_shared<test::FakeWin32Api>();
  api->hold_quit = true;
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto listener = std::make_unique<Win32HotkeyListener>(
      HotkeyMapping{{"<ctrl>+<shift>+1", [calls] { ++*calls; }}, {"<alt>+x", [calls] { ++*calls; }}}, api, 50ms);
  listener->start();
  ASSERT_EQ(listener->registered().size(), 2u);
  api->post_hotkey(1);
  ASSERT_TRUE(eventually([&] { return calls->load() == 1; }));

  const auto t0 = std::chrono::steady_clock::now();
  listener->stop();  // WM_QUIT is held back: stop gives up after its wait
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(listener->is_alive());
  listener.reset();  // the owner is gone; the thread still runs on its own state

  api->post_hotkey(2);  // a late press reaches nobody
  api->release_quit();
  ASSERT_TRUE(eventually([&] { return api->unregistered().size() == 2; }));
  EXPECT_EQ(calls->load(), 1);
}

TEST(Win32HotkeyListener, RefusedAndUntranslatableCombosLandInFailed) {
  auto api = std::make_shared<test::FakeWin32Api>();
  api->taken_keys = {0x41};
  api->key_scan = {{U'é', 0x01BA}};  // a national letter: the key, shift state dropped
  Win32HotkeyListener listener(HotkeyMapping{{"<ctrl>+a", [] {}}, {"<ctrl>+é", [] {}}, {"<ctrl>+ß", [] {}}}, api, 1s);
  listener.start();
  EXPECT_EQ(listener.registered(), std::vector<std::string>{"<ctrl>+é"});
  EXPECT_EQ(listener.failed(), (std::vector<std::string>{"<ctrl>+a", "<ctrl>+ß"}));
  EXPECT_TRUE(listener.is_alive());
  listener.stop();
  EXPECT_FALSE(listener.is_alive());
  EXPECT_EQ(api->unregistered(), std::vector<int>{2});  // ids count translated combos only
  EXPECT_EQ(main_key_vk("<ctrl>+é", *api), std::optional<std::uint32_t>(0xBA));
  EXPECT_EQ(main_key_vk("<f25>", *api), std::nullopt);
}

}  // namespace
}  // namespace vv::winsys
