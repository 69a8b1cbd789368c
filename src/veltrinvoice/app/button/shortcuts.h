#pragma once
// The pieces of the button's global shortcuts that need no button: which combos get bound to
// which handler, the help text shown when the record shortcut cannot work, and the stand-in
// listener kept when Esc could not be bound.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/winsys/window_system.h"

namespace vv::app {

// (combo, voice-mode id) for every enabled configured voice mode whose own shortcut is set, in
// the configured order. The plain mode is never configured and so never has one.
std::vector<std::pair<std::string, std::string>> _mode_hotkeys(const util::Json& voice_modes_cfg);

// The shortcut mapping: the record combo, the capture combo with voice, the one without, then
// each voice mode's combo (only when `on_mode` is given). Blank combos are left out; a combo
// that names a chord already bound is left out too, so the first binding wins. Two spellings
// of one chord ("<alt>+<ctrl>+r", "<ctrl>+<alt>+R") count as the same chord.
winsys::HotkeyMapping _global_hotkey_mapping(const std::string& record, const std::string& capture,
                                             const std::string& capture_silent, winsys::HotkeyHandler on_record,
                                             winsys::HotkeyHandler on_capture, winsys::HotkeyHandler on_capture_silent,
                                             const std::vector<std::pair<std::string, std::string>>& mode_hotkeys,
                                             std::function<void(const std::string&)> on_mode);

// One spelling per chord: modifiers in a fixed order, the key lower-cased. A combo that does not
// parse is its own chord (trimmed), so it still reaches the listener and is reported there.
std::string chord_identity(const std::string& combo);

// "Global shortcut unavailable ({reason}). {fix}", with the fix for that system.
std::string hotkey_help_text(const std::string& reason, winsys::detail::Platform platform);

// Why the record shortcut does not work.
inline constexpr const char* REASON_TAKEN = "the recording shortcut is already in use by another app";
inline constexpr const char* REASON_INVALID = "the recording shortcut is not a key combination this keyboard has";
inline constexpr const char* REASON_NO_KEYBOARD = "this session offers no global keyboard access";
inline constexpr const char* REASON_BLOCKED = "the OS blocked the keyboard listener";
inline constexpr const char* REASON_START_FAILED = "could not start: ";

namespace detail {

// Held as the Esc binding when nothing could bind Esc, so the tick does not try again every
// 33 ms while the button stays busy.
class NullCancelListener : public winsys::HotkeyListener {
 public:
  void start() override {}
  void stop() override {}
  bool is_alive() const override { return false; }
};

}  // namespace detail

}  // namespace vv::app
