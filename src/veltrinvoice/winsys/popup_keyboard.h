#pragma once
// Whether an open pop-up holds the keyboard. The toolkit gives every pop-up the keyboard while
// it is open; a flyout that only shows things (the history panel) must leave it with the
// window the user types in, and take it only when the user starts typing into it.
//
// On X11 the pop-up's keyboard grab is released; the focus events that a grab and its release
// produce on the pop-up's own window are kept from the toolkit, which would otherwise take the
// release for the application losing the focus and close every pop-up. Since the pop-up no
// longer sees Esc, Escape alone is grabbed for it while it shows released, and closes it.
// Elsewhere releasing does nothing and taking activates the pop-up's window. GUI thread only.
class QWindow;

namespace vv::winsys {

// Lets go of the keyboard that `popup` grabbed when it opened; false where that is not possible.
// A shown pop-up keeps Esc: it closes the pop-up until the pop-up hides or takes the keyboard.
bool release_popup_keyboard(QWindow* popup);
// Gives `popup` the keyboard (the user turned on a field inside it).
void take_popup_keyboard(QWindow* popup);
// Whether Esc is bound to close the released `popup` now (X11).
bool popup_escape_bound(const QWindow* popup);
// How many keyboard grabs of a released pop-up were let go once they arrived (X11).
int popup_grabs_let_go(const QWindow* popup);

}  // namespace vv::winsys
