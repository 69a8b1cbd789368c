#pragma once
// Plain helpers behind the agent captures on the button (bridge_capture.cpp): cutting a
// logical rectangle out of a whole-desktop grab, and the union of the screens.
#include <QImage>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <optional>

namespace vv::app {

// `rect` (virtual-desktop logical coordinates) cut out of a grab whose top-left is the logical
// point `origin`, in device pixels at the grab's ratio (halves rounded to even) and clipped to
// the grab; tagged with the grab's ratio. A null image when nothing of it lies on the grab.
QImage desktop_crop(const QPixmap& grab, const QPoint& origin, const QRect& rect);

// The union of every screen's logical geometry, or nothing without screens.
std::optional<QRect> screens_union();

}  // namespace vv::app
