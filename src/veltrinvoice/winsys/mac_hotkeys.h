#pragma once
// Global shortcuts on macOS, through a keyboard event tap of the session.
//
// A tap that may drop events (not a listen-only one), so that a shortcut goes to the listener
// instead of the focused application, as a key grab does on X11 and a registered hotkey on
// Windows. Only the shortcut's own key is dropped (its press, the press's repeats and its
// release); modifier changes and every other key pass untouched. Such a tap needs the
// Accessibility grant: without it the listener binds nothing and ends at once, so the caller
// sees a listener that is not alive, as for any keyboard listener the OS blocks.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrinvoice/util/thread.h"
#include "veltrinvoice/winsys/hotkey_listener.h"
#include "veltrinvoice/winsys/mac_api.h"

namespace vv::winsys {

// A combo as the tap sees it: the modifier flags that must be down, no more and no fewer, and
// the virtual key codes of its key (the keypad's Enter is Enter too).
struct MacChord {
  std::uint64_t modifiers = 0;
  std::vector<std::uint16_t> codes;
};

namespace detail {
// The chord of a HotkeyCombo; throws std::invalid_argument when the combo does not parse, has
// no key, or names a key a Mac keyboard lacks.
MacChord mac_chord(std::string_view combo);
// The flags of a key event that choose a shortcut: Control, Option, Shift and Command, either
// hand's key. Caps Lock and the bits the system adds to arrows and function keys are left out.
std::uint64_t mac_shortcut_flags(std::uint64_t event_flags);
}  // namespace detail

// `start` checks the grant, creates the tap and binds every combo on a thread of its own
// ("mac-hotkeys"), and returns once that is done (at most 2 s); handlers run on that thread.
// A held combo fires once. A tap the system disables (a slow callback, user input) is enabled
// again. `stop` ends the tap and waits at most 2 s for the thread.
class MacHotkeyListener : public HotkeyListener {
 public:
  MacHotkeyListener(std::shared_ptr<mac::MacApi> api, HotkeyMapping mapping);
  ~MacHotkeyListener() override;
  void start() override;
  void stop() override;
  bool is_alive() const override;
  std::vector<std::string> registered() const override;
  std::vector<std::string> failed() const override;

  struct State;

 private:
  std::shared_ptr<State> state_;
  util::NamedThread thread_;
};

}  // namespace vv::winsys
