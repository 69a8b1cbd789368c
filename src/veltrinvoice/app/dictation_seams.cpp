// What the dictation controller asks of neighbours that are not part of this build yet: the
// agent bridge's spoken answers and the history panel. Each answers as the app behaves while
// that neighbour is absent: no question pending, nothing to refresh.
#include "veltrinvoice/app/floating_button.h"
#include "veltrinvoice/core/logging_setup.h"

namespace vv::app {

void FloatingButton::_bridge_finish_ask(const std::string&, const util::Json&) {
  _bridge_ask_answering = false;
  _state = "ready";
  update();
}

void FloatingButton::_refresh_history_panel() {}

}  // namespace vv::app
