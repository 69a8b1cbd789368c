#pragma once
// Where a window goes beside another without covering it: the settings window beside the
// floating button, the tour's card beside what it points at. Pure geometry, no widgets.
#include <QPoint>
#include <QRect>
#include <QSize>

namespace vv::placement {

inline constexpr int PLACEMENT_GAP = 14;

// The top-left corner for a window of `size` beside `anchor`, wholly inside `available`:
// right of the anchor when that does not cover it, else left, below, above; when every side
// covers it, the side that covers least (the earlier one on a tie). A window larger than the
// available area sits on its left / top edge.
QPoint _placement_clear_of(const QRect& anchor, const QSize& size, const QRect& available, int gap = PLACEMENT_GAP);

}  // namespace vv::placement
