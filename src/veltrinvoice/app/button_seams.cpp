// The places where neighbours of the button hook in: the dictation controller, the capture
// tool, the history panel, the tray, the agent bridge, the settings window and the
// updater. Each answers here with what the app does while that neighbour is absent, so the
// button runs whole without it.
#include "veltrinvoice/app/floating_button.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/stt/audio_recorder.h"

namespace vv::app {

// ---- Entry points ---------------------------------------------------------------------------

void FloatingButton::_veltrin_hotkey(bool with_voice) {
  log(std::string("Capture requested (") + (with_voice ? "with voice" : "without voice") + ")", "debug");
}

// The capture shortcuts reach the capture tool through the same entry point as a click.
void FloatingButton::_on_veltrin_hotkey_toggle() { _veltrin_hotkey(true); }
void FloatingButton::_on_veltrin_silent_hotkey_toggle() { _veltrin_hotkey(false); }

void FloatingButton::_open_history_popup() {}

// ---- Tick hooks -----------------------------------------------------------------------------

double FloatingButton::_recorder_level() const { return recorder ? static_cast<double>(recorder->level()) : 0.0; }
// A question can wait for the user only while the agent bridge runs.
bool FloatingButton::_bridge_ask_pending() { return false; }

// ---- Construction and deferred start-up work ------------------------------------------------

void FloatingButton::_apply_bridge_settings() {}
void FloatingButton::_open_settings(const std::optional<std::string>&) {
  log("The settings window is not available in this build", "info");
}
void FloatingButton::_maybe_toast_failed_update() {}
void FloatingButton::_maybe_check_for_updates(std::optional<std::int64_t>) {}
// The found-update toast; its "Update now" comes with the update offer.
void FloatingButton::_show_update_toast(const updater::UpdateInfo& info) {
  _toast(QString::fromStdString("Update available \u2014 version " + info.version +
                                ".\nUpdate now, or open Settings \u2192 Updates later."),
         10000);
}

// ---- Quit steps -----------------------------------------------------------------------------

// A take in progress ends and nothing is transcribed.
void FloatingButton::_stop_recording_for_quit() {
  if (recorder) recorder->clear_recording();
}
// The bridge's client ledger comes with the bridge; until then there is nothing to save.
void FloatingButton::_save_bridge_clients_for_quit() {}

// ---- Right-click menu -----------------------------------------------------------------------

// No agent waits for a capture or asks a question while the bridge is absent.
int FloatingButton::_add_bridge_wait_menu_items(QMenu*) { return 0; }
int FloatingButton::_add_bridge_ask_menu_items(QMenu*) { return 0; }

}  // namespace vv::app
