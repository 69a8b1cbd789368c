#pragma once
// Puts text the caller has already placed on the clipboard into the control that holds the
// keyboard focus, by synthesizing the platform's paste chord (Ctrl+V, Cmd+V on macOS), and says
// why a paste did or did not happen. Pasting through the clipboard keeps scripts and input-method
// text intact; there is no typing of characters one by one. This module never reads or writes
// the clipboard itself.
//
// GUI thread only. Its waits ("settles") run a nested event loop that excludes user input: timers,
// queued signals and repaints go on, clicks and keys wait until the settle ends.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "veltrinvoice/core/paths.h"

namespace vv::winsys::win {
class WinDesktop;
}

namespace vv {

enum class PasteOutcome {
  PASTED,            // "pasted": the paste chord was sent
  EMPTY,             // "empty": nothing to paste
  NO_TARGET,         // "no_target": the focus is clearly not editable (or clipboard mode)
  UNAVAILABLE,       // "unavailable": this session cannot synthesize a paste
  NEEDS_PERMISSION,  // "needs_permission": synthetic input not permitted yet; the prompt was asked for
  BLOCKED_ELEVATED,  // "blocked_elevated": the target runs elevated and would drop the keystroke
  FAILED,            // "failed": attempted and failed, or refused because our own window is in front
  KEYS_HELD,         // "keys_held": modifier keys stayed down and would have changed the chord; not sent
};

// The outcome's lower-case string value.
std::string_view outcome_value(PasteOutcome outcome);
inline bool pasted(PasteOutcome outcome) { return outcome == PasteOutcome::PASTED; }

struct OutcomeText {
  std::string tooltip;                // the hover text the caller always sets
  std::optional<std::string> toast;   // a notice the caller must show (the user has to act)
  bool operator==(const OutcomeText&) const = default;
};

// Touches no toolkit object. The chord is "Cmd+V" on macOS, else "Ctrl+V".
OutcomeText describe_outcome(PasteOutcome outcome, OsKind os = current_os());

// Pastes the clipboard into the focused control; `text` is only tested for emptiness. With
// `smart`, a focus that is clearly not editable is left alone.
PasteOutcome insert_at_cursor(std::string_view text, bool smart);

// Presses the keys of a HotkeyCombo in order into the focused window and releases them in
// reverse order; true when every press went out.
bool send_key_combo(std::string_view combo);

// The paste chord itself, without the policy checks.
bool _send_paste();

// Waits without freezing the interface (no user input meanwhile); sleeps without a GUI
// application or off its thread.
void _idle_wait(double seconds);

// Whether the focused control takes text: true, false, or no value (undecided). Only Windows
// can tell; elsewhere undecided.
std::optional<bool> _focused_is_editable();

// One of this process's windows is the active window (on Windows the glue asks the system).
bool _foreground_is_own();

// The Windows paste and focus glue the paste chord, the own-window check and the editability
// probe use: on Windows the system's (settling with `_idle_wait`); elsewhere none, unless a test
// installs one over a scripted layer.
std::shared_ptr<winsys::win::WinDesktop> _windows_glue();
void _set_windows_glue(std::shared_ptr<winsys::win::WinDesktop> glue);

}  // namespace vv
