/*
 * Translates a key combination into virtual keys and injects them one event at a time. `parse`
 * sends nothing, so a bad combination can be rejected before any key goes down; its entries are
 * what `press` and `release` take. Both, like the releasing of held modifiers, go through `send`,
 * which throws when an event is refused.
 */
#include "veltrinvoice/winsys/win_keyboard.h"

#include <array>
#include <stdexcept>

#include "veltrinvoice/winsys/win_hotkeys.h"

namespace vv::winsys {

namespace {

struct NamedVk {
  std::string_view name;
  std::uint32_t vk;
};

// Virtual-key codes to inject, unlike the MOD_* flags a hotkey registration takes.
constexpr std::array<NamedVk, 4> kComboModifiers = {{
    {"<ctrl>", 0x11}, {"<alt>", 0x12}, {"<shift>", 0x10}, {"<cmd>", 0x5B}}};

// The sided modifier keys GetAsyncKeyState tells apart.
constexpr std::array<NamedVk, 8> kSidedModifiers = {{
    {"ctrl_l", 0xA2}, {"ctrl_r", 0xA3}, {"shift_l", 0xA0}, {"shift_r", 0xA1},
    {"alt_l", 0xA4}, {"alt_r", 0xA5}, {"cmd_l", 0x5B}, {"cmd_r", 0x5C}}};

constexpr std::uint16_t kKeyDown = 0x8000;

}  // namespace

WinKeySender::WinKeySender(std::shared_ptr<win32::Win32Api> api) : api_(std::move(api)) {}

// Keeps the written order and, unlike `parse_combo`, accepts several main keys or modifiers alone.
// "<ctrl>+v" splits at index 6 and gives 0x11, then 0x56.
std::vector<WinKey> WinKeySender::parse(std::string_view combo) const {
  if (combo.empty()) throw std::invalid_argument("empty key combination");
  std::vector<WinKey> keys;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = combo.find('+', start);
    const std::string_view token =
        combo.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    // Also catches a leading, trailing or doubled plus, so the plus sign itself cannot be named as
    // a key.
    if (token.empty()) throw std::invalid_argument("empty key in \"" + std::string(combo) + "\"");
    std::uint32_t vk = 0;
    for (const auto& m : kComboModifiers)
      if (m.name == token) vk = m.vk;
    if (vk == 0) {
      const auto key = _vk_for_key(token, *api_);
      if (!key) throw std::invalid_argument("no Windows key for \"" + std::string(token) + "\"");
      vk = *key;
    }
    keys.push_back({std::string(token), vk});
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return keys;
}

void WinKeySender::send(std::uint32_t vk, bool up, const std::string& what) {
  const auto scan = static_cast<std::uint16_t>(api_->map_virtual_key(vk));
  // SendInput returns the number of events inserted, so anything but 1 means this one was not.
  if (api_->send_key_input(static_cast<std::uint16_t>(vk), scan, up) != 1)
    throw std::runtime_error("SendInput refused to " + std::string(up ? "release " : "press ") + what + " (error " +
                             std::to_string(api_->last_error()) + ")");
}

void WinKeySender::press(const WinKey& key) { send(key.vk, false, key.token); }
void WinKeySender::release(const WinKey& key) { send(key.vk, true, key.token); }

std::vector<std::string> WinKeySender::held_modifiers() {
  std::vector<std::string> names;
  for (const auto& m : kSidedModifiers)
    if (static_cast<std::uint16_t>(api_->get_async_key_state(static_cast<int>(m.vk))) & kKeyDown)
      names.emplace_back(m.name);
  return names;
}

// Only keys that read as down get a release event, so nothing is sent for a modifier already up.
void WinKeySender::release_held_modifiers() {
  std::string refused;
  for (const auto& m : kSidedModifiers) {
    if (!(static_cast<std::uint16_t>(api_->get_async_key_state(static_cast<int>(m.vk))) & kKeyDown)) continue;
    try {
      send(m.vk, true, std::string(m.name));
    } catch (const std::exception& e) {
      // One refusal must not leave the remaining modifiers down, so the loop goes on and the first
      // message is thrown at the end.
      if (refused.empty()) refused = e.what();
    }
  }
  if (!refused.empty()) throw std::runtime_error(refused);
}

}  // namespace vv::winsys
