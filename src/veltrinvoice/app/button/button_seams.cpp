// The places where neighbours of the button hook in: the dictation controller, the capture
// tool, the tray, the agent bridge, the settings apply and the updater. Each answers
// here with what the app does while that neighbour is absent, so the button runs whole without
// it.
#include <QDateTime>

#include "veltrinvoice/app/bridge_wire.h"
#include "veltrinvoice/app/floating_button.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/stt/audio_recorder.h"

namespace vv::app {

// ---- Tick hooks -----------------------------------------------------------------------------

double FloatingButton::_recorder_level() const { return recorder ? static_cast<double>(recorder->level()) : 0.0; }

// ---- Captures for agents ----------------------------------------------------------------------

// The record an agent's ticket is answered with: the capture record with the image's wire copy.
util::Json FloatingButton::_bridge_capture_dict(const std::string& text, const std::string& path,
                                                const std::string& app, const util::Json& info, bool with_image) {
  return bridge_wire::_bridge_capture_dict(text, path, {}, app, info, with_image);
}


// ---- Quit steps -----------------------------------------------------------------------------

// A take in progress ends and nothing is transcribed.
void FloatingButton::_stop_recording_for_quit() {
  if (recorder) recorder->clear_recording();
}

}  // namespace vv::app
