#pragma once
// The Windows key sender: the keys of a HotkeyCombo pressed and released through SendInput,
// each event carrying both the virtual key and its scan code (classic edit controls and
// consoles read the one, web renderers the other). Modifiers are the generic virtual keys
// (Ctrl, Alt, Shift) and the left logo key for <cmd>; other keys translate as for the global
// shortcuts (win_hotkeys.h). Qt-free: builds for Windows and, against a scripted Win32 layer,
// everywhere else; `KeyboardFacility` on Windows is this class behind the common interface.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "veltrinvoice/winsys/win32_api.h"

namespace vv::winsys {

struct WinKey {
  std::string token;
  std::uint32_t vk = 0;
  bool operator==(const WinKey&) const = default;
};

class WinKeySender {
 public:
  explicit WinKeySender(std::shared_ptr<win32::Win32Api> api = win32::system_win32_api());

  // The keys of the combo in written order; std::invalid_argument when it is empty, has an
  // empty token, or names a key no virtual key stands for.
  std::vector<WinKey> parse(std::string_view combo) const;
  // One key event; std::runtime_error when SendInput takes no event (input blocked, or a
  // window of higher integrity in front).
  void press(const WinKey& key);
  void release(const WinKey& key);
  // The modifier keys down now, by name ("ctrl_l", "shift_r", "alt_l", "cmd_l", …).
  std::vector<std::string> held_modifiers();
  // Releases every modifier key that is down; std::runtime_error when one is refused (the
  // others are still released).
  void release_held_modifiers();

 private:
  void send(std::uint32_t vk, bool up, const std::string& what);
  std::shared_ptr<win32::Win32Api> api_;
};

}  // namespace vv::winsys
