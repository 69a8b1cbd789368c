// What the dictation controller asks of neighbours that are not part of this build yet: the
// AI rewrite, the agent bridge's spoken answers, the capture tool's spoken notes, the
// first-run tour and the history panel. Each answers as the app behaves while that neighbour
// is absent: no provider and no rewrite (the raw text is delivered, so none is ever pending),
// no question pending, nothing to notify.
#include "veltrinvoice/app/floating_button.h"
#include "veltrinvoice/core/logging_setup.h"

namespace vv::app {

bool FloatingButton::_provider_available() { return false; }
bool FloatingButton::_mode_can_enhance(const util::Json&) { return false; }
bool FloatingButton::_run_enhance(const util::Json&, const std::string&, const std::optional<std::string>&,
                                  const std::string&, const util::Json&, std::function<void(const std::string&)>,
                                  const PreSnapshot&, bool, const std::optional<output_actions::Route>&) {
  return false;
}

void FloatingButton::_bridge_finish_ask(const std::string&, const util::Json&) {
  _bridge_ask_answering = false;
  _state = "ready";
  update();
}

void FloatingButton::_capture_on_transcription(const std::string& text) {
  if (_veltrin) _veltrin->on_transcription(text);
}

void FloatingButton::_notify_onboarding(const std::string&, const std::optional<std::string>&) {}

bool FloatingButton::_enhance_run_pending() const { return false; }

void FloatingButton::_refresh_history_panel() {}

}  // namespace vv::app
