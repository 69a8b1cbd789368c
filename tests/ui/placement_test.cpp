// The rule that places a window beside another without covering it: the settings window beside
// the floating button, the first-run tour's card beside it too.
#include "veltrinvoice/ui/placement.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace vv::placement {
namespace {

TEST(Placement, BesideTheAnchorWithoutCoveringIt) {
  const QRect screen(0, 0, 1280, 800);
  const QSize win(760, 700);
  struct Case {
    const char* name;
    QRect anchor;
    QSize size;
    QRect available;
    int gap;
    QPoint expected;
  };
  for (const Case& c : std::vector<Case>{
           // Right edges are inclusive: x = anchor right + gap.
           {"right of it", QRect(100, 50, 120, 40), win, screen, 14, QPoint(233, 50)},
           {"at the right edge: left of it", QRect(1160, 500, 120, 40), win, screen, 14, QPoint(386, 100)},
           {"neither side fits: below", QRect(500, 20, 120, 40), QSize(900, 300), screen, 14, QPoint(380, 73)},
           {"nor below: above", QRect(500, 740, 120, 40), QSize(900, 300), screen, 14, QPoint(380, 426)},
           {"larger than the screen: its top-left", QRect(600, 400, 100, 40), QSize(2000, 1000), screen, 14,
            QPoint(0, 0)},
           {"larger than a screen left of the primary", QRect(-600, 100, 100, 40), QSize(2000, 1100),
            QRect(-1280, 0, 1280, 1024), 14, QPoint(-1280, 0)},
           {"a monitor at negative coordinates", QRect(-300, 200, 100, 40), win, QRect(-1280, 0, 1280, 1024), 14,
            QPoint(-1074, 200)},
           // Nothing clears it (a small screen around a big anchor): the least overlap wins...
           {"every side covers it: below covers least", QRect(100, 100, 600, 400), QSize(500, 500),
            QRect(0, 0, 800, 800), 14, QPoint(100, 300)},
           // ...and of equal overlaps the earlier side.
           {"equal overlaps: the right", QRect(100, 100, 600, 600), QSize(500, 500), QRect(0, 0, 800, 800), 14,
            QPoint(300, 100)},
           // Junk sizes and far-off anchors: the far edges are computed without overflowing, so
           // a window as wide as the coordinate range still sees that it covers the anchor.
           {"wider than any screen, on one right of the primary: below", QRect(1500, 300, 162, 72),
            QSize(INT_MAX, 250), QRect(1280, 0, 1280, 800), 14, QPoint(1280, 385)},
           {"an anchor at the end of the coordinate range", QRect(INT_MAX - 100, 0, 100, 40), win, screen, 14,
            QPoint(520, 0)},
       }) {
    SCOPED_TRACE(c.name);
    const QPoint p = _placement_clear_of(c.anchor, c.size, c.available, c.gap);
    EXPECT_EQ(p, c.expected);
  }
}

}  // namespace
}  // namespace vv::placement
