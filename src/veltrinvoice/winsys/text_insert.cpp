/*
 * Sends the platform's paste chord, or another key combo, to the focused window and reports how
 * that went. insert_at_cursor runs its checks in a fixed order, and the first one that fails
 * decides the outcome; after them send_paste_chord tries the Windows glue and then the keyboard
 * facility. The glue sits in one mutex-guarded slot that is filled on first use or by
 * _set_windows_glue. The pauses go through _idle_wait, so on the GUI thread timers and queued
 * calls can run in the middle of a paste.
 */
#include "veltrinvoice/winsys/text_insert.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/unicode.h"
#include "veltrinvoice/winsys/keyboard.h"
#include "veltrinvoice/winsys/win32_api.h"
#include "veltrinvoice/winsys/win_desktop.h"
#include "veltrinvoice/winsys/window_system.h"

namespace vv {

namespace {

// For texts shown to the user; the chord really sent comes from the keyboard facility's
// paste_chord().
std::string_view chord_for(OsKind os) { return os == OsKind::MacOS ? "Cmd+V" : "Ctrl+V"; }

void sleep_for_seconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// `chosen` tells "not looked up yet" from "looked up, and there is none", because a null glue is a
// valid answer off Windows.
struct Glue {
  std::mutex mutex;
  bool chosen = false;
  std::shared_ptr<winsys::win::WinDesktop> glue;
};

Glue& glue_slot() {
  static Glue g;
  return g;
}

}  // namespace

// The first call settles the choice under the lock and later calls return it. The caller gets its
// own shared pointer, so the glue it is using outlives a replacement through _set_windows_glue.
std::shared_ptr<winsys::win::WinDesktop> _windows_glue() {
  Glue& g = glue_slot();
  std::lock_guard lock(g.mutex);
  if (!g.chosen) {
    g.chosen = true;
    if (current_os() == OsKind::Windows)
      g.glue = std::make_shared<winsys::win::WinDesktop>(winsys::win32::system_win32_api(),
                                                         [](double s) { _idle_wait(s); });
  }
  return g.glue;
}

void _set_windows_glue(std::shared_ptr<winsys::win::WinDesktop> glue) {
  Glue& g = glue_slot();
  std::lock_guard lock(g.mutex);
  // Set for a null glue too, so that null sticks: the next _windows_glue() returns it instead of
  // creating the system's.
  g.chosen = true;
  g.glue = std::move(glue);
}

std::string_view outcome_value(PasteOutcome outcome) {
  switch (outcome) {
    case PasteOutcome::PASTED: return "pasted";
    case PasteOutcome::EMPTY: return "empty";
    case PasteOutcome::NO_TARGET: return "no_target";
    case PasteOutcome::UNAVAILABLE: return "unavailable";
    case PasteOutcome::NEEDS_PERMISSION: return "needs_permission";
    case PasteOutcome::BLOCKED_ELEVATED: return "blocked_elevated";
    case PasteOutcome::FAILED: return "failed";
    case PasteOutcome::KEYS_HELD: return "keys_held";
  }
  // Reached for a value outside the enumerators; the switch has no default, so a compiler can warn
  // when a new enumerator is not handled.
  return "failed";
}

OutcomeText describe_outcome(PasteOutcome outcome, OsKind os) {
  const std::string chord(chord_for(os));
  switch (outcome) {
    case PasteOutcome::PASTED:
      return {"Inserted at cursor", std::nullopt};
    case PasteOutcome::BLOCKED_ELEVATED:
      // The outcome arises on Windows only, so these texts name Ctrl+V everywhere.
      return {"Copied — press Ctrl+V (elevated window blocks auto-paste)",
              "Copied to clipboard — press Ctrl+V to paste.\n"
              "**Target window is running as administrator, so Windows blocks auto-paste into it.**"};
    case PasteOutcome::NEEDS_PERMISSION:
      return {"Copied — grant permission, then press " + chord,
              "Copied to clipboard — press " + chord + " to paste.\n"
              "Grant input permission (macOS: Accessibility) to enable auto-paste."};
    case PasteOutcome::KEYS_HELD:
      return {"Copied — release the shortcut keys, then press " + chord,
              "Copied to clipboard — press " + chord + " to paste.\n"
              "Keys of the shortcut were still held down, so auto-paste was skipped."};
    // These four share the plain text below and carry no toast.
    case PasteOutcome::EMPTY:
    case PasteOutcome::NO_TARGET:
    case PasteOutcome::UNAVAILABLE:
    case PasteOutcome::FAILED:
      break;
  }
  return {"Copied to clipboard", std::nullopt};
}

void _idle_wait(double seconds) {
  // Written as a negation so that NaN returns here too; `seconds <= 0` would let it through.
  if (!(seconds > 0)) return;
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!app || QThread::currentThread() != app->thread()) {
    sleep_for_seconds(seconds);
    return;
  }
  try {
    // Whole milliseconds, at least one: 0.03 s gives 30, while 0.0004 s rounds to 0 and is raised
    // to 1.
    const int ms = static_cast<int>(std::max<long long>(1, std::llround(seconds * 1000.0)));
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    // Qt's default coarse timer may be off by about 5 percent; these settles are short, so they
    // ask for millisecond accuracy.
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(ms);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
  } catch (...) {
    sleep_for_seconds(seconds);
  }
}

bool _foreground_is_own() {
  if (auto glue = _windows_glue()) return glue->_foreground_is_own();
  try {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
    // Qt reports a focus window only when it belongs to this application, so non-null means one of
    // our own is active.
    return QGuiApplication::focusWindow() != nullptr;
  } catch (...) {
    return false;
  }
}

std::optional<bool> _focused_is_editable() {
  if (auto glue = _windows_glue()) return glue->_win_focused_is_editable();
  return std::nullopt;
}

namespace {

// KEYS_HELD stays apart from FAILED so that insert_at_cursor can tell the user to let go of the
// keys; _send_paste turns both into false.
enum class Chord { SENT, FAILED, KEYS_HELD };

// How long a modifier that XTEST could not let go of may stay down before the paste is given up.
constexpr std::chrono::milliseconds kHeldModifierWait{1500};

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The keys of the shortcut that started a dictation may still be down when its text arrives:
// Ctrl+Alt+V is no paste, and once the clipboard is given back the text would be gone. True
// when no modifier is down any more.
bool let_go_of_held_modifiers(winsys::KeyboardFacility& keys) {
  std::vector<std::string> held;
  try {
    held = keys.held_modifiers();
  } catch (const std::exception& e) {
    vv::log(std::string("auto-insert: can't read the held keys: ") + e.what(), "warning");
    return true;  // the chord itself will tell whether the keyboard works
  }
  if (held.empty()) return true;
  // A failed release is not final: the loop below still waits for the user to lift the keys.
  try {
    keys.release_held_modifiers();
    vv::log("auto-insert: released held modifiers [" + joined(held) + "]");
  } catch (const std::exception& e) {
    vv::log("auto-insert: could not release held modifiers [" + joined(held) + "]: " + e.what(), "warning");
  }
  // The state is read before the deadline is tested, so it is polled at least once after the
  // release attempt. With 30 ms pauses, 1500 ms allow roughly 50 polls.
  const auto deadline = std::chrono::steady_clock::now() + kHeldModifierWait;
  for (;;) {
    try {
      held = keys.held_modifiers();
    } catch (...) {
      // An unreadable state counts as nothing held, as in the first read above, and the paste goes
      // ahead.
      held.clear();
    }
    if (held.empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) break;
    _idle_wait(0.03);  // the user may let go meanwhile
  }
  vv::log("auto-insert: modifier keys still held [" + joined(held) +
              "] — not synthesizing a paste (left on clipboard for a manual paste)",
          "warning");
  return false;
}

Chord send_paste_chord() {
  _idle_wait(0.05);  // lets the caller's clipboard write land
  const auto glue = _windows_glue();
  if (glue) {
    vv::log("auto-insert: target " + glue->_win_active_info());
    if (glue->_win_reactivate_foreground()) _idle_wait(0.12);  // lets the focus settle
    // Asked after the reactivation and its settle, since the foreground window may have changed by
    // then.
    if (glue->_foreground_is_own()) {
      vv::log("auto-insert: foreground is our own window — not synthesizing a paste (left on clipboard for a "
              "manual Ctrl+V)");
      return Chord::FAILED;
    }
    if (glue->_send_paste_windows()) {
      vv::log("auto-insert: Ctrl+V injected via SendInput");
      return Chord::SENT;
    }
    vv::log("auto-insert: SendInput reported zero events — trying the key sender instead", "warning");
  }
  auto keys = winsys::keyboard_facility();
  if (!keys) return Chord::FAILED;
  // With a glue the same question was already answered above.
  if (!glue && _foreground_is_own()) {
    vv::log("auto-insert: our own window is active — not synthesizing a paste (left on clipboard for a manual "
            "paste)");
    return Chord::FAILED;
  }
  std::vector<winsys::SynthKey> chord_keys;
  try {
    // Parsed before the held modifiers are touched, so a bad chord leaves them alone. The size
    // check guards the two fixed indexes below; its exception is caught right here and becomes
    // FAILED.
    chord_keys = keys->parse_combo(keys->paste_chord());
    if (chord_keys.size() != 2) throw std::runtime_error("the paste chord did not parse into two keys");
  } catch (const std::exception& e) {
    vv::log(std::string("Auto-insert paste failed: ") + e.what(), "warning");
    return Chord::FAILED;
  }
  if (!let_go_of_held_modifiers(*keys)) return Chord::KEYS_HELD;
  const winsys::SynthKey& modifier = chord_keys[0];
  const winsys::SynthKey& v = chord_keys[1];
  bool ok = true;
  std::string error;
  bool v_may_be_down = false;
  try {
    keys->press(modifier);
    v_may_be_down = true;  // a press that failed half-way may still have gone down
    keys->press(v);
    keys->release(v);
    v_may_be_down = false;
  } catch (const std::exception& e) {
    ok = false;
    error = e.what();
  }
  // If press(v) or release(v) threw, the flag is still true and v gets one more release. If
  // press(modifier) threw, v was never tried and is skipped.
  if (v_may_be_down) {
    try {
      keys->release(v);
    } catch (...) {
    }
  }
  // The modifier never stays down, whatever failed before.
  try {
    keys->release(modifier);
  } catch (const std::exception& e) {
    // The first error is the one logged; this one is kept only when nothing failed before it.
    if (ok) error = e.what();
    ok = false;
  }
  if (!ok) vv::log("Auto-insert paste failed: " + error, "warning");
  return ok ? Chord::SENT : Chord::FAILED;
}

}  // namespace

bool _send_paste() { return send_paste_chord() == Chord::SENT; }

PasteOutcome insert_at_cursor(std::string_view text, bool smart) {
  if (text.empty()) return PasteOutcome::EMPTY;
  auto ws = winsys::current();
  if (!ws->can_synth_paste()) return PasteOutcome::UNAVAILABLE;
  if (!ws->has_input_permission()) {
    ws->request_input_permission();
    return PasteOutcome::NEEDS_PERMISSION;
  }
  if (ws->target_blocks_injection()) {
    vv::log("auto-insert: target window is higher integrity (elevated) — left on clipboard for manual Ctrl+V");
    return PasteOutcome::BLOCKED_ELEVATED;
  }
  // A glue can send the chord itself, so a missing keyboard facility rules out the paste only when
  // there is no glue.
  if (!_windows_glue() && !winsys::keyboard_facility()) return PasteOutcome::UNAVAILABLE;
  // True only for a definite false; an undecided focus (no value) goes on to the paste.
  if (smart && _focused_is_editable() == false) return PasteOutcome::NO_TARGET;
  switch (send_paste_chord()) {
    case Chord::SENT: return PasteOutcome::PASTED;
    case Chord::KEYS_HELD: return PasteOutcome::KEYS_HELD;
    case Chord::FAILED: break;
  }
  return PasteOutcome::FAILED;
}

bool send_key_combo(std::string_view combo_in) {
  const std::string combo = util::trim(combo_in);
  if (combo.empty()) return false;
  auto keys = winsys::keyboard_facility();
  if (!keys) return false;
  if (_foreground_is_own()) {
    vv::log("after-insert: foreground is our own window — not sending '" + combo + "'");
    return false;
  }
  std::vector<winsys::SynthKey> parsed;
  try {
    parsed = keys->parse_combo(combo);
  } catch (const std::exception& e) {
    vv::log("after-insert: can't parse combo '" + combo + "' (" + e.what() + ")", "warning");
    return false;
  }
  if (parsed.empty()) return false;
  _idle_wait(0.03);
  std::vector<winsys::SynthKey> pressed;
  bool ok = true;
  try {
    for (const auto& key : parsed) {
      pressed.push_back(key);  // remembered first, so a half-sent press is released too
      keys->press(key);
    }
    vv::log("after-insert: sent " + combo);
  } catch (const std::exception& e) {
    vv::log("after-insert send failed (" + combo + "): " + e.what(), "warning");
    ok = false;
  }
  // Runs after success and failure alike. If the second of three presses throws, the second and
  // then the first key are released and the third is never touched. A failed release is ignored,
  // so the remaining keys still get theirs and the result reflects the presses alone.
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) {
    try {
      keys->release(*it);
    } catch (...) {
    }
  }
  return ok;
}

}  // namespace vv
