#pragma once
// The look and placement the button's stand-alone dialogs share (the update offer, the model
// retirement note).
class QWidget;

namespace vv::app::detail {

// The button's dialogs: `dialog_owner` is the window a dialog belongs to (none for the
// translucent button, whose style sheet would blank the dialog), `theme_dialog` gives it the
// app's light or dark palette, and `place_over` puts a stand-alone one on top, centred on the
// parent's screen, without it counting as the app's last window.
QWidget* dialog_owner(QWidget* parent);
void theme_dialog(QWidget* w);
void place_over(QWidget* dialog, QWidget* parent);

}  // namespace vv::app::detail
