// The RegisterHotKey listener against the real window manager of Wine.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "veltrinvoice/winsys/win_hotkeys.h"
#include "wine_support.h"

namespace vv::winsys {
namespace {

using wine_test::pump_until;

void key(WORD vk, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  ASSERT_EQ(SendInput(1, &in, sizeof in), 1u);
}

// A window of this process in front: Wine delivers hotkeys only while one of its windows has
// the focus.
struct FocusWindow {
  HWND hwnd = CreateWindowExW(0, L"STATIC", L"vv hotkey focus", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50, 200, 100,
                              nullptr, nullptr, nullptr, nullptr);
  FocusWindow() {
    SetForegroundWindow(hwnd);
    pump_until([&] { return GetForegroundWindow() == hwnd; }, std::chrono::seconds(3));
  }
  ~FocusWindow() { DestroyWindow(hwnd); }
};

TEST(WinHotkeysParse, TranslatesTheGrammarToFlagsAndKeys) {
  struct Row {
    const char* combo;
    std::optional<Win32Chord> want;
  };
  const Row rows[] = {
      {"<ctrl>+<shift>+1", Win32Chord{MOD_CONTROL_FLAG | MOD_SHIFT_FLAG, 0x31}},
      {"<ctrl>+`", Win32Chord{MOD_CONTROL_FLAG, 0xC0}},
      {"<alt>+<f24>", Win32Chord{MOD_ALT_FLAG, 0x87}},
      {"<cmd>+<shift>+<ctrl>+<alt>+a", Win32Chord{15, 0x41}},
      {"<esc>", Win32Chord{0, 0x1B}},
      {"<alt>+<f25>", std::nullopt},
      {"<ctrl>+a+b", std::nullopt},
      {"<ctrl>+<shift>", std::nullopt},
      {"<ctrl>+<nope>", std::nullopt},
      {"<ctrl>++", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_combo(r.combo), r.want) << r.combo;
}

TEST(WinHotkeysListener, RegistersFiresOncePerChordAndFreesTheComboOnStop) {
  FocusWindow focus;
  std::atomic<int> calls{0};
  wine_test::clear_log();
  auto listener = std::make_unique<Win32HotkeyListener>(
      HotkeyMapping{{"<ctrl>+<shift>+1", [&] { ++calls; }}, {"<alt>+<f25>", [] {}}});
  listener->start();
  EXPECT_EQ(listener->registered(), std::vector<std::string>{"<ctrl>+<shift>+1"});
  EXPECT_EQ(listener->failed(), std::vector<std::string>{"<alt>+<f25>"});
  EXPECT_TRUE(listener->is_alive());
  EXPECT_TRUE(wine_test::log_has("hotkey: cannot map combo '<alt>+<f25>' to a Win32 key"));

  // One chord, one call. The keys go out from another thread while this one pumps its
  // messages. (Wine does not treat a second injected key-down as a repeat, so MOD_NOREPEAT
  // cannot be shown here.)
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    for (auto [vk, up] : {std::pair<WORD, bool>{VK_CONTROL, false}, {VK_SHIFT, false}, {'1', false},
                          {'1', true}, {VK_SHIFT, true}, {VK_CONTROL, true}})
      key(vk, up);
    sent = true;
  });
  EXPECT_TRUE(pump_until([&] { return sent.load() && calls.load() >= 1; }));
  sender.join();
  pump_until([] { return false; }, std::chrono::milliseconds(150));
  EXPECT_EQ(calls.load(), 1);

  // A second owner of the same combo is refused by the system.
  Win32HotkeyListener rival(HotkeyMapping{{"<ctrl>+<shift>+1", [] {}}});
  rival.start();
  EXPECT_EQ(rival.failed(), std::vector<std::string>{"<ctrl>+<shift>+1"});
  EXPECT_FALSE(rival.is_alive());
  EXPECT_TRUE(wine_test::log_has("RegisterHotKey failed for '<ctrl>+<shift>+1' (err=1409)"));

  listener->stop();
  EXPECT_FALSE(listener->is_alive());
  EXPECT_EQ(listener->thread_id(), 0u);
  Win32HotkeyListener next(HotkeyMapping{{"<ctrl>+<shift>+1", [] {}}});
  next.start();
  EXPECT_EQ(next.registered(), std::vector<std::string>{"<ctrl>+<shift>+1"});
  next.stop();
}

TEST(WinHotkeysListener, NothingRegisteredEndsAtOnce) {
  Win32HotkeyListener listener(HotkeyMapping{{"<ctrl>+a+b", [] {}}, {"<f30>", [] {}}});
  listener.start();
  EXPECT_FALSE(listener.is_alive());
  EXPECT_EQ(listener.failed().size(), 2u);
  const auto t0 = std::chrono::steady_clock::now();
  listener.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace vv::winsys
