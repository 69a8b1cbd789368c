// What the dictation controller asks of a neighbour that is not part of this build yet: the
// agent bridge's spoken answers. It answers as the app behaves while that neighbour is absent:
// no question pending.
#include "veltrinvoice/app/floating_button.h"
#include "veltrinvoice/core/logging_setup.h"

namespace vv::app {

void FloatingButton::_bridge_finish_ask(const std::string&, const util::Json&) {
  _bridge_ask_answering = false;
  _state = "ready";
  update();
}

}  // namespace vv::app
