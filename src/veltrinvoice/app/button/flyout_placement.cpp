/*
 * Works out the drawn button's rectangle from a tab's margins and scale, and a menu's corner
 * beside a button rectangle; neither function keeps state.
 */
#include "veltrinvoice/app/button/flyout_placement.h"

#include <algorithm>

#include "veltrinvoice/util/rounding.h"

namespace vv::app {

namespace {
int flyout_rnd(double v) { return static_cast<int>(util::round_half_even(v)); }
}  // namespace

QRect tab_button_rect(const QPoint& frame_top_left, int mx, int mt, int btn_w, int btn_h, double scale) {
  // Each product is rounded on its own, ties going to the even number: 3 * 1.5 = 4.5 gives 4.
  return QRect(frame_top_left.x() + flyout_rnd(mx * scale), frame_top_left.y() + flyout_rnd(mt * scale),
               flyout_rnd(btn_w * scale), flyout_rnd(btn_h * scale));
}

QPoint _flyout_position(const QRect& button, const QSize& menu, const QRect& area, std::string_view prefer) {
  // Edges as left + width: the first pixel past the rectangle, not Qt's last pixel inside.
  const int bl = button.x(), br = button.x() + button.width(), bt = button.y();
  const int sl = area.x(), sr = area.x() + area.width(), st = area.y(), sb = area.y() + area.height();
  const int mw = menu.width(), mh = menu.height();
  int x;
  if (prefer == "left") {
    x = bl - FLYOUT_GAP - mw;
    // With the button at x 100, 40 wide, and a menu 200 wide in an area starting at 0, -106 flips
    // to 146.
    if (x < sl) x = br + FLYOUT_GAP;
  } else {
    x = br + FLYOUT_GAP;
    if (x + mw > sr) x = bl - FLYOUT_GAP - mw;
  }
  x = std::max(sl, std::min(x, sr - mw));
  const int y = std::max(st, std::min(bt, sb - mh));
  return QPoint(x, y);
}

}  // namespace vv::app
