#pragma once
// The global keyboard facility: synthetic key presses into the focused window, and the
// keyboard-hook shortcut listener that the app falls back to when the window-system backend
// offers no listener of its own. On Linux it is backed by X11 (XTEST to send, key grabs on the
// root window to listen); where no X display with XTEST is reachable there is none. On Windows
// it is SendInput (win_keyboard.h) with RegisterHotKey for shortcuts.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/winsys/window_system.h"

namespace vv::winsys {

// One key of a parsed combo: its token in the combo grammar and the platform's key symbol.
struct SynthKey {
  std::string token;
  unsigned long code = 0;
  bool operator==(const SynthKey&) const = default;
};

class KeyboardFacility {
 public:
  virtual ~KeyboardFacility() = default;
  // The keys of a HotkeyCombo in written order; throws std::invalid_argument when the combo
  // does not parse or a key does not exist on this keyboard.
  virtual std::vector<SynthKey> parse_combo(std::string_view combo) = 0;
  // Synthetic press and release; throw std::runtime_error when the event cannot be sent.
  virtual void press(const SynthKey& key) = 0;
  virtual void release(const SynthKey& key) = 0;
  // Modifier keys (Ctrl, Alt, Shift, the logo key, AltGr) down right now, by key name: usually
  // the shortcut that started a dictation, still held while its text arrives. Empty when none
  // are down or the keyboard cannot tell.
  virtual std::vector<std::string> held_modifiers() { return {}; }
  // Synthetic release of every modifier key that is down; throws std::runtime_error when the
  // events cannot be sent.
  virtual void release_held_modifiers() {}
  // The platform's paste chord as a combo: Cmd+V on macOS, Ctrl+V elsewhere.
  virtual std::string paste_chord() const { return current_os() == OsKind::MacOS ? "<cmd>+v" : "<ctrl>+v"; }
  // A keyboard-hook shortcut listener over the mapping, not yet started.
  virtual std::unique_ptr<HotkeyListener> global_hotkeys(const HotkeyMapping& mapping) = 0;
};

// The facility of this process, probed once; null when synthetic input is unavailable here.
std::shared_ptr<KeyboardFacility> keyboard_facility();
// Replaces the facility (a scripted one in tests; null: none); `reset_keyboard_facility`
// forgets any choice so the next call probes again.
void set_keyboard_facility(std::shared_ptr<KeyboardFacility> facility);
void reset_keyboard_facility();

}  // namespace vv::winsys
