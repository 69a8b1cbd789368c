// What the history cards hand on to their neighbours: the capture preview, the click and drag
// of an entry, the deletion of one entry and the panel's footer. Until those arrive a card
// shows no preview, its text does nothing when clicked, and the footer is empty.
#include "veltrinvoice/app/floating_button.h"

namespace vv::app {

QWidget* FloatingButton::_build_history_preview(const HistoryEntry&) { return nullptr; }
void FloatingButton::_on_history_text_click(const HistoryEntry&, QMouseEvent*) {}
void FloatingButton::_drag_history_text(QWidget*, const HistoryEntry&) {}
void FloatingButton::_remove_history_entry(QWidget*, const std::string&) {}
QWidget* FloatingButton::_build_history_footer() { return nullptr; }
void FloatingButton::_sync_clear_button() {}

}  // namespace vv::app
