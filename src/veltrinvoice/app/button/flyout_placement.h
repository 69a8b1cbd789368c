#pragma once
// Where a flyout (the voice-mode picker, the history panel) opens beside one of the button's
// tabs: always on the button's own screen, whatever the toolkit's own placement would do
// near a screen edge. Pure geometry in global logical pixels.
#include <QPoint>
#include <QRect>
#include <QSize>

#include <string_view>

namespace vv::app {

inline constexpr int FLYOUT_GAP = 6;

// The drawn button of a tab window at `frame_top_left`: its margins and size (the tab class's
// MX, MT, BTN_W, BTN_H) scaled by the button scale and rounded half to even.
QRect tab_button_rect(const QPoint& frame_top_left, int mx, int mt, int btn_w, int btn_h, double scale);

// The top-left corner of a flyout of `menu` size beside `button` within `area` (the screen's
// available geometry). "left" prefers the left side and flips right when it would leave the
// area; anything else prefers the right and flips left at the right edge. Then x and y are
// kept inside the area (its left and top edges win for a menu larger than the area); y starts
// level with the button's top.
QPoint _flyout_position(const QRect& button, const QSize& menu, const QRect& area, std::string_view prefer);

}  // namespace vv::app
