// The button's two hooks into the recorder it owns: the level the tick paints, and the quit step
// that drops a take in progress.
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/stt/audio_recorder.h"

namespace vv::app {

// ---- Tick hooks -----------------------------------------------------------------------------

double FloatingButton::_recorder_level() const { return recorder ? static_cast<double>(recorder->level()) : 0.0; }

// ---- Quit steps -----------------------------------------------------------------------------

// A take in progress ends and nothing is transcribed.
void FloatingButton::_stop_recording_for_quit() {
  if (recorder) recorder->clear_recording();
}

}  // namespace vv::app
