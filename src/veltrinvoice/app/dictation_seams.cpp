// What the dictation controller asks of neighbours that are not part of this build yet: the
// agent bridge's spoken answers and the first-run tour. Each answers as the app behaves while
// that neighbour is absent: no question pending, nothing to notify.
#include "veltrinvoice/app/floating_button.h"
#include "veltrinvoice/core/logging_setup.h"

namespace vv::app {

void FloatingButton::_bridge_finish_ask(const std::string&, const util::Json&) {
  _bridge_ask_answering = false;
  _state = "ready";
  update();
}

void FloatingButton::_notify_onboarding(const std::string&, const std::optional<std::string>&) {}

}  // namespace vv::app
