// The button's global shortcuts and what their presses do: the record shortcut (toggle,
// hold-to-talk or tap-or-hold), the capture and voice-mode shortcuts, the automatic stop on
// trailing silence, and the global Esc that throws away whatever is in flight.
//
// Listener threads only emit the button's signals; every decision here runs on the GUI thread,
// and a take starts and stops only through `_handle_click`.
#include <QMenu>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>

#include "veltrinvoice/app/config/config_rules.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/app/button/shortcuts.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/stt/audio_recorder.h"
#include "veltrinvoice/text/profiles.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/winsys/hotkeys.h"
#include "veltrinvoice/winsys/keyboard.h"

namespace vv::app {

using winsys::HotkeyListener;
using winsys::HotkeyMapping;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string joined_sorted(std::vector<std::string> combos) {
  std::sort(combos.begin(), combos.end());
  std::string out;
  for (const auto& c : combos) out += (out.empty() ? "" : ", ") + c;
  return out;
}

std::vector<std::string> combos_of(const HotkeyMapping& mapping) {
  std::vector<std::string> out;
  for (const auto& [combo, handler] : mapping) out.push_back(combo);
  return out;
}

// A listener that fails to stop is no reason to stop anything else.
void stop_quietly(HotkeyListener* listener) {
  if (!listener) return;
  try {
    listener->stop();
  } catch (const std::exception& e) {
    log(std::string("hotkey listener stop failed (ignored): ") + e.what(), "debug");
  } catch (...) {
  }
}

// Whether a started listener really holds `combo`: it runs, did not report the combo as failed,
// and, when it lists what it bound, lists it.
bool holds(const HotkeyListener& listener, const std::string& combo) {
  try {
    if (!listener.is_alive()) return false;
    if (contains(listener.failed(), combo)) return false;
    const auto registered = listener.registered();
    return registered.empty() || contains(registered, combo);
  } catch (...) {
    return false;
  }
}

// Starts `listener` and keeps it only when it really holds `combo` (another client may hold it
// already: the X server refuses a second grab).
void start_holding(std::unique_ptr<HotkeyListener>& listener, const std::string& combo) {
  if (!listener) return;
  listener->start();
  if (!holds(*listener, combo)) {
    stop_quietly(listener.get());
    listener.reset();
  }
}

std::string fmt_ms(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", ms);
  return buf;
}

bool capture_active(const std::unique_ptr<CaptureView>& v) { return v && v->active(); }

}  // namespace

winsys::HotkeyHandler FloatingButton::_emitter(void (FloatingButton::*signal)()) {
  return [gate = _signal_gate, signal] {
    std::lock_guard lock(gate->mutex);
    if (gate->button) emit(gate->button->*signal)();
  };
}

// ---- The global listener --------------------------------------------------------------------

void FloatingButton::_start_global_hotkey_listener() {
  if (_hotkey_listener) _stop_hotkey_listener();
  _hotkey_unavailable.reset();
  _refresh_idle_tooltip();
  _update_ptt_capability();

  const auto s = settings();
  const std::string record = s->HOTKEY.combo;
  auto gate = _signal_gate;
  HotkeyMapping mapping = _global_hotkey_mapping(
      record, s->VELTRIN_HOTKEY.combo, s->VELTRIN_NOVOICE_HOTKEY.combo, _emitter(&FloatingButton::hotkey_pressed),
      _emitter(&FloatingButton::veltrin_toggle_requested), _emitter(&FloatingButton::veltrin_silent_toggle_requested),
      _mode_hotkeys(s->VOICE_MODES_CFG), [gate](const std::string& mode_id) {
        std::lock_guard lock(gate->mutex);
        if (gate->button) emit gate->button->mode_hotkey_pressed(QString::fromStdString(mode_id));
      });
  if (mapping.empty()) {
    log("No global shortcuts configured \xE2\x80\x94 hotkey listener not started");
    return;
  }

  // The window system's own listener first.
  std::unique_ptr<HotkeyListener> listener;
  try {
    listener = winsys::current()->create_hotkey_listener(mapping);
  } catch (const std::exception& e) {
    log(std::string("platform hotkey listener unavailable: ") + e.what(), "warning");
    listener.reset();
  }
  if (listener) {
    try {
      listener->start();
    } catch (const std::exception& e) {
      log(std::string("platform hotkey listener failed to start: ") + e.what(), "warning");
      stop_quietly(listener.get());
      listener.reset();
    }
  }
  if (listener) {
    const auto registered = listener->registered();
    log("Global hotkey listener started via RegisterHotKey (" + std::to_string(registered.size()) + "/" +
        std::to_string(mapping.size()) + " combo(s): " + joined_sorted(registered) + ")");
  } else {
    // The keyboard facility's listener.
    auto keys = winsys::keyboard_facility();
    try {
      if (keys) listener = keys->global_hotkeys(mapping);
    } catch (const std::exception& e) {
      _set_hotkey_unavailable(_hotkey_help_text(REASON_START_FAILED + std::string(e.what())));
      return;
    }
    if (!listener) {
      _set_hotkey_unavailable(_hotkey_help_text(REASON_NO_KEYBOARD));
      return;
    }
    try {
      listener->start();
    } catch (const std::exception& e) {
      stop_quietly(listener.get());
      _set_hotkey_unavailable(_hotkey_help_text(REASON_START_FAILED + std::string(e.what())));
      return;
    }
    log("Global hotkey listener started (" + std::to_string(mapping.size()) +
        " combo(s): " + joined_sorted(combos_of(mapping)) + ")");
  }
  _hotkey_listener = std::move(listener);

  // Whichever listener it is, a record combo it could not bind makes the shortcut dead; other
  // combos it could not bind were logged by the listener and are skipped.
  std::vector<std::string> failed;
  try {
    failed = _hotkey_listener->failed();
  } catch (...) {
  }
  if (!record.empty() && contains(failed, record)) {
    bool parses = true;
    try {
      combo_tokens(record);
      if (auto keys = winsys::keyboard_facility()) keys->parse_combo(record);
    } catch (const std::invalid_argument&) {
      parses = false;
    } catch (...) {
    }
    _set_hotkey_unavailable(_hotkey_help_text(parses ? REASON_TAKEN : REASON_INVALID));
  }
  _hotkey_verify_timer.start(HOTKEY_VERIFY_MS);
}

void FloatingButton::_stop_hotkey_listener() {
  _hotkey_verify_timer.stop();
  std::unique_ptr<HotkeyListener> old = std::move(_hotkey_listener);
  stop_quietly(old.get());
}

void FloatingButton::_verify_hotkey_listener() {
  if (!_hotkey_listener) return;
  bool alive = false;
  bool nothing_bound = false;
  try {
    alive = _hotkey_listener->is_alive();
    nothing_bound = _hotkey_listener->registered().empty() && !_hotkey_listener->failed().empty();
  } catch (...) {
  }
  if (alive) return;
  _stop_hotkey_listener();
  // A listener that could bind none of its combos ends at once; the record combo among them
  // was already reported with its real reason, which must not turn into a vaguer one.
  if (nothing_bound || _hotkey_unavailable) return;
  _set_hotkey_unavailable(_hotkey_help_text(REASON_BLOCKED));
}

void FloatingButton::_set_hotkey_capture(bool on) {
  if (on) {
    _stop_hotkey_listener();
  } else if (!_hotkey_listener && !_quitting) {
    _start_global_hotkey_listener();
  }
}

std::string FloatingButton::_hotkey_help_text(const std::string& reason) const {
  return hotkey_help_text(reason, winsys::detail::running_platform());
}

void FloatingButton::_set_hotkey_unavailable(const std::string& msg) {
  _hotkey_unavailable = msg;
  log(msg, "warning");
  _refresh_idle_tooltip();
}

void FloatingButton::_dismiss_transient_popups() {
  if (_active_context_menu && _active_context_menu->isVisible()) _active_context_menu->close();
  if (_history_menu && _history_menu->isVisible()) _history_menu->close();
}

// ---- Record shortcut and push-to-talk -------------------------------------------------------

void FloatingButton::_update_ptt_capability() {
  const auto s = settings();
  _ptt_mode = s->HOTKEY_MODE;
  _ptt_hold_ms = s->HOTKEY_HOLD_MS;
  bool can = false;
  try {
    const std::string& combo = s->HOTKEY.combo;
    if (!combo.empty() && (_ptt_mode == "hold" || _ptt_mode == "hybrid")) {
      auto backend = winsys::current();
      can = backend->can_hold_to_talk() && backend->hotkey_main_key_down(combo).has_value();
    }
  } catch (...) {
    can = false;
  }
  _ptt_can_poll = can;
}

void FloatingButton::_on_hotkey_pressed() {
  if (_quitting) return;
  log("Recording hotkey fired (state=" + _state.str() + ", mode=" + _ptt_mode + ")");
  _wake();
  _dismiss_transient_popups();
  if (_ptt_mode == "toggle" || !_ptt_can_poll) {
    _handle_click();
  } else if (_state == "error") {
    _handle_click();  // retries the model load
  } else if (_ptt_latched && _state == "recording") {
    _ptt_latched = false;
    _stop_ptt_poll();
    _handle_click();
  } else if (_state == "ready") {
    _ptt_press_t = _monotonic();
    _ptt_last_down_t = _ptt_press_t;
    _ptt_latched = false;
    _handle_click();
    if (_state == "recording") _start_ptt_poll();
  } else if (_state == "recording") {
    _stop_ptt_poll();
    _handle_click();
  }
}

void FloatingButton::_start_ptt_poll() {
  if (!_ptt_timer) {
    _ptt_timer = new QTimer(this);
    _ptt_timer->setInterval(PTT_POLL_MS);
    connect(_ptt_timer, &QTimer::timeout, this, [this] { _on_ptt_poll(); });
  }
  _ptt_timer->start();
}

void FloatingButton::_stop_ptt_poll() {
  if (_ptt_timer) _ptt_timer->stop();
}

bool FloatingButton::_ptt_hold_active() const { return _ptt_timer && _ptt_timer->isActive(); }

void FloatingButton::_on_ptt_poll() {
  if (_state != "recording") {
    _stop_ptt_poll();
    return;
  }
  std::optional<bool> down;
  try {
    down = winsys::current()->hotkey_main_key_down(settings()->HOTKEY.combo);
  } catch (...) {
    down.reset();
  }
  const double now = _monotonic();
  const double elapsed_ms = (now - _ptt_press_t) * 1000.0;
  if (!down) {
    // The key can no longer be read: the take runs on until the next press.
    _stop_ptt_poll();
    _ptt_latched = true;
    return;
  }
  if (*down) {
    _ptt_last_down_t = now;
    if (elapsed_ms >= static_cast<double>(PTT_MAX_HOLD_MS)) {
      log("PTT watchdog: shortcut held too long \xE2\x80\x94 auto-stopping", "warning");
      _stop_ptt_poll();
      _handle_click();
    }
    return;
  }
  _stop_ptt_poll();
  // The hold the polls saw, not the time since the press: a first poll delayed by the first
  // take's one-time work must not turn a tap into a hold.
  const double held_ms = std::max(0.0, (_ptt_last_down_t - _ptt_press_t) * 1000.0);
  const std::string action = hotkey_release_action(_ptt_mode, held_ms, static_cast<double>(_ptt_hold_ms));
  log("PTT release: observed hold " + fmt_ms(held_ms) + " ms (wall " + fmt_ms(elapsed_ms) + " ms) \xE2\x86\x92 " +
      action);
  if (action == "latch")
    _ptt_latched = true;
  else
    _handle_click();
}

// ---- Voice-mode shortcuts -------------------------------------------------------------------

void FloatingButton::_on_mode_hotkey_pressed(const QString& qmode_id) {
  if (_quitting) return;
  const std::string mode_id = qmode_id.toStdString();
  const bool capturing = capture_active(_veltrin);
  log("Mode hotkey fired (" + mode_id + ", state=" + _state.str() + ", capture=" + (capturing ? "active" : "idle") + ")");
  _wake();
  _dismiss_transient_popups();
  const auto mode = profiles::voice_mode_get(mode_id, settings()->VOICE_MODES_CFG);
  if (!mode) return;
  if (mode_id != "voice" && !util::truthy(mode->value("enabled", util::Json(true)))) return;
  _set_voice_mode(mode_id);
  if (capturing) return;  // the capture's own finish takes its note through the new mode
  if (_state == "recording") _handle_click();
}

// ---- Silence auto-stop ----------------------------------------------------------------------

void FloatingButton::_start_endpointer() {
  _silence_ratio = 0.0;
  _endpointer.reset();
  const util::Json cfg = settings()->AUTO_STOP;
  if (!cfg.is_object() || !util::truthy(cfg.value("enabled", util::Json(false)))) return;
  if (capture_active(_veltrin)) return;
  _endpointer.emplace(stt::SilenceEndpointer::from_config(cfg));
  _endpointer->reset(_monotonic() * 1000.0);
}

void FloatingButton::_drop_endpointer() {
  _endpointer.reset();
  _silence_ratio = 0.0;
}

void FloatingButton::_update_endpointer() {
  if (!_endpointer) return;
  const double now_ms = _monotonic() * 1000.0;
  if (_ptt_hold_active()) {
    // A held take ends when the key is let go, not on silence.
    _endpointer->reset(now_ms);
    _silence_ratio = 0.0;
    return;
  }
  const auto verdict = _endpointer->feed(_recorder_level(), now_ms);
  _silence_ratio = _endpointer->silence_ratio();
  if (verdict == stt::SilenceEndpointer::Verdict::Stop) {
    log("Auto-stop: trailing silence \xE2\x80\x94 finishing the recording");
    _auto_stop();
  }
}

void FloatingButton::_auto_stop() {
  if (_state != "recording") return;
  _drop_endpointer();
  _state = "processing";
  _spinner = 0;
  if (recorder) recorder->stop_recording();
  update();
}

// ---- Esc ------------------------------------------------------------------------------------

bool FloatingButton::_want_cancel_key() const {
  if (_quitting) return false;
  return _state == "recording" || _state == "processing" || capture_active(_veltrin);
}

void FloatingButton::_sync_cancel_key() {
  const bool want = _want_cancel_key();
  if (want == static_cast<bool>(_cancel_listener)) return;
  if (want)
    _start_cancel_listener();
  else
    _stop_cancel_listener();
}

void FloatingButton::_start_cancel_listener() {
  const std::string esc = _CANCEL_KEY_COMBO;
  const HotkeyMapping mapping{{esc, _emitter(&FloatingButton::cancel_hotkey_pressed)}};
  std::unique_ptr<HotkeyListener> listener;
  try {
    listener = winsys::current()->create_hotkey_listener(mapping);
    start_holding(listener, esc);
  } catch (const std::exception& e) {
    log(std::string("Esc-cancel: platform listener failed (") + e.what() + ")", "warning");
    stop_quietly(listener.get());
    listener.reset();
  }
  if (!listener) {
    try {
      if (auto keys = winsys::keyboard_facility()) {
        listener = keys->global_hotkeys(mapping);
        start_holding(listener, esc);
      }
    } catch (const std::exception& e) {
      log(std::string("Esc-cancel: keyboard listener could not start (") + e.what() + ")", "warning");
      stop_quietly(listener.get());
      listener.reset();
    }
  }
  if (!listener) {
    if (!_cancel_key_failed) {
      log("Esc-to-cancel unavailable on this session \xE2\x80\x94 a click or the shortcut still stops a recording",
          "warning");
      _cancel_key_failed = true;
    }
    listener = std::make_unique<detail::NullCancelListener>();
  } else {
    log("Esc-to-cancel bound", "debug");
  }
  _cancel_listener = std::move(listener);
}

void FloatingButton::_stop_cancel_listener() {
  std::unique_ptr<HotkeyListener> old = std::move(_cancel_listener);
  if (!old) return;
  stop_quietly(old.get());
  log("Esc-to-cancel released", "debug");
}

void FloatingButton::_on_cancel_hotkey_pressed() {
  if (_quitting) return;
  log(std::string("Esc pressed (state=") + _state.str() + ", capture=" + (capture_active(_veltrin) ? "active" : "idle") +
      ")");
  _cancel_in_flight();
}

bool FloatingButton::_cancel_in_flight() {
  if (capture_active(_veltrin)) {
    log("Cancelled: Zori & Vodaz capture (Esc)");
    _veltrin->cancel();
    _wake();
    return true;
  }
  if (_state != "recording" && _state != "processing") return false;

  const bool answering = _bridge_ask_answering;
  _bridge_ask_answering = false;
  if (_has_live_run()) _finish_live_caption();
  _clear_live_run();

  std::string what;
  if (_state == "recording") {
    _stop_ptt_poll();
    _ptt_latched = false;
    _drop_endpointer();
    const bool discarded = recorder && recorder->cancel_recording();
    if (discarded)
      _transcript_due = false;
    else if (_transcript_due)
      _cancel_transcript = true;  // the recorder had already ended the take itself
    log("Cancelled: recording (Esc) \xE2\x80\x94 audio discarded");
    what = "Recording cancelled";
  } else {
    // The recorder hands its transcript over before it clears its transcribing flag, so the
    // flag alone would miss a transcript already on its way to the GUI thread.
    if (_transcript_due || (recorder && recorder->_transcribing())) _cancel_transcript = true;
    if (_enhance_run_pending()) _cancel_enhance = true;
    log("Cancelled: processing (Esc) \xE2\x80\x94 the result will be dropped");
    what = "Cancelled";
  }

  _state = "ready";
  _spinner = 0;
  _wave_levels.assign(WAVE_BARS, 0.0);
  setToolTip(QString());
  _wake();
  if (answering) {
    _toast(QStringLiteral("Answer cancelled \u2014 the question is still waiting in the button's right-click menu."),
           5000);
  } else {
    _toast(QString::fromStdString(what) + QStringLiteral(" \u2014 nothing was inserted."), 3000);
  }
  update();
  return true;
}

// ---- Quit -----------------------------------------------------------------------------------

void FloatingButton::_stop_listeners_for_quit() {
  _stop_ptt_poll();
  _stop_hotkey_listener();
  _stop_cancel_listener();
}

}  // namespace vv::app
