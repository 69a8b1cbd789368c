#pragma once
// Windows global shortcuts through RegisterHotKey. The window manager matches a registered
// combo itself, not through an input hook, so it fires whatever the integrity level of the
// window in front, and holding a combo down (MOD_NOREPEAT) gives one press.
//
// A hotkey registered without a window is posted to the registering thread's queue and only
// that thread may unregister it, so registration, the message loop and unregistration all run
// on the listener's own thread ("win-hotkeys"). Qt-free: builds for Windows and, against a
// scripted Win32 layer, everywhere else.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrinvoice/winsys/hotkey_listener.h"
#include "veltrinvoice/winsys/win32_api.h"

namespace vv::winsys {

inline constexpr std::uint32_t MOD_ALT_FLAG = 1;
inline constexpr std::uint32_t MOD_CONTROL_FLAG = 2;
inline constexpr std::uint32_t MOD_SHIFT_FLAG = 4;
inline constexpr std::uint32_t MOD_WIN_FLAG = 8;

struct Win32Chord {
  std::uint32_t modifiers = 0;  // MOD_* flags, MOD_NOREPEAT not included
  std::uint32_t vk = 0;
  bool operator==(const Win32Chord&) const = default;
};

// The virtual-key code of one non-modifier token; none when it has no code (function keys past
// F24, characters no key of the current layout produces). Characters outside the fixed tables
// ask the layer's VkKeyScanW.
std::optional<std::uint32_t> _vk_for_key(std::string_view token, win32::Win32Api& api);
// (modifiers, key) of a HotkeyCombo; none for an empty combo, no key, two keys or a token that
// does not translate.
std::optional<Win32Chord> parse_combo(std::string_view combo, win32::Win32Api& api);
std::optional<Win32Chord> parse_combo(std::string_view combo);
std::optional<std::uint32_t> main_key_vk(std::string_view combo, win32::Win32Api& api);

class Win32HotkeyListener final : public HotkeyListener {
 public:
  // `wait` bounds both `start` (registration) and `stop` (the thread's end).
  explicit Win32HotkeyListener(HotkeyMapping mapping, std::shared_ptr<win32::Win32Api> api = win32::system_win32_api(),
                               std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
  // Stops the listener.
  ~Win32HotkeyListener() override;

  void start() override;
  // Posts WM_QUIT to the listener thread and waits for it. A thread that has not ended in time
  // is let go: it owns everything it still touches, finishes its loop and unregisters alone.
  void stop() override;
  bool is_alive() const override;
  std::vector<std::string> registered() const override;
  std::vector<std::string> failed() const override;
  // The listener thread's id, 0 before it recorded it and after `stop`.
  std::uint32_t thread_id() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::chrono::milliseconds wait_;
  bool started_ = false;
};

}  // namespace vv::winsys
