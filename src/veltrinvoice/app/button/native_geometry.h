#pragma once
// Where the window system really shows one of our windows. On X11 a reparenting window
// manager can leave the toolkit's idea of a top-level's position behind (it may believe the
// window sits at the frame's origin, 0,0); the server itself is asked instead.
#include <QPoint>
#include <optional>

class QWidget;

namespace vv::app {

// The top-left corner of the widget's native window in desktop coordinates, as the window
// system reports it now; none where it cannot be asked (no native window yet, a platform
// other than X11).
std::optional<QPoint> native_top_left(const QWidget* window);

}  // namespace vv::app
