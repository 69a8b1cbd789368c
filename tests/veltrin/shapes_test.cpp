#include "veltrinvoice/veltrin/shapes.h"

#include <gtest/gtest.h>

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <algorithm>
#include <climits>
#include <functional>
#include <thread>
#include <cmath>
#include <limits>
#include <set>

#include "support/gui_app.h"

namespace vv::veltrin {
namespace {

// A picture in which every pixel has its own colour: red is x, green is y (below 256), so a
// sampled colour says where it came from.
QImage coordinate_image(int w, int h, double dpr = 1.0) {
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.setPixel(x, y, qRgb(x % 256, y % 256, 60 + (x / 256) * 50 + (y / 256) * 20));
  img.setDevicePixelRatio(dpr);
  return img;
}

QImage canvas(int w, int h, QColor fill = Qt::white) {
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  img.fill(fill);
  return img;
}

// Paints like every caller does: antialiasing on, shapes in order.
QImage painted(QImage target, const std::vector<Shape>& shapes, const QImage& source = QImage()) {
  QPainter p(&target);
  p.setRenderHint(QPainter::Antialiasing);
  paint_all(p, shapes, source);
  p.end();
  return target;
}

Shape make(std::string_view tool, std::vector<QPoint> points, int width = DEFAULT_WIDTH,
           std::string_view color = DEFAULT_COLOR, std::string_view style = "") {
  return Shape(std::string(tool), std::string(color), width, std::move(points), std::string(style));
}

QColor straight(const QImage& img, int x, int y) {
  return img.convertToFormat(QImage::Format_ARGB32).pixelColor(x, y);
}

// Lengths of the runs of equal colour along row `y` (or column `x` when `vertical`).
std::vector<int> runs(const QImage& img, int index, bool vertical) {
  std::vector<int> out;
  const int n = vertical ? img.height() : img.width();
  QRgb prev = 0;
  for (int i = 0; i < n; ++i) {
    const QRgb c = vertical ? img.pixel(index, i) : img.pixel(i, index);
    if (i == 0 || c != prev) out.push_back(0);
    ++out.back();
    prev = c;
  }
  return out;
}

// Where a colour of coordinate_image came from (rows below 256).
int x_of(QRgb c) { return qRed(c) + 256 * ((qBlue(c) - 60) / 50); }

const QRgb BLOCK = qRgb(0x0B, 0x0E, 0x12);

TEST(Shapes, SetEndKeepsTheStartAndTheCurrentPoint) {
  Shape s(std::string{ARROW});
  s.set_end(QPoint(1, 2));
  EXPECT_EQ(s.points, (std::vector<QPoint>{{1, 2}}));
  s.set_end(QPoint(3, 4));
  EXPECT_EQ(s.points, (std::vector<QPoint>{{1, 2}, {3, 4}}));
  s.set_end(QPoint(5, 6));
  EXPECT_EQ(s.points, (std::vector<QPoint>{{1, 2}, {5, 6}}));
  // A freehand stroke that grew first keeps its start and only its last point moves.
  Shape pen(std::string{PEN});
  for (int i = 0; i < 4; ++i) pen.add(QPoint(i, i));
  pen.set_end(QPoint(9, 9));
  EXPECT_EQ(pen.points, (std::vector<QPoint>{{0, 0}, {1, 1}, {2, 2}, {9, 9}}));
}

TEST(Shapes, PointsFromOutsideAreFiniteAndBounded) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Shape s(std::string{PEN});
  s.add(QPointF(nan, 3));
  s.add(QPointF(4, inf));
  s.set_end(QPointF(nan, nan));
  EXPECT_TRUE(s.points.empty());
  s.add(QPointF(2.5, 3.5));  // halves to even
  s.add(QPointF(1e300, -1e300));
  s.add(QPoint(INT_MIN, INT_MAX));
  EXPECT_EQ(s.points, (std::vector<QPoint>{{2, 4}, {COORD_LIMIT, -COORD_LIMIT}, {-COORD_LIMIT, COORD_LIMIT}}));
}

TEST(Shapes, RedactStyleAndWidthForFallBackToTheDefaults) {
  EXPECT_EQ(redact_style("blur"), "blur");
  EXPECT_EQ(redact_style("block"), "block");
  for (const char* junk : {"", "Block", "pixelate", " blur"}) EXPECT_EQ(redact_style(junk), "blur") << junk;
  EXPECT_EQ(width_for(HIGHLIGHT, 2), 16);
  EXPECT_EQ(width_for(HIGHLIGHT), 16);
  EXPECT_EQ(width_for(PEN, 8), 8);
  EXPECT_EQ(width_for(ARROW), 4);
}

TEST(Shapes, EachDrawingToolLeavesItsMark) {
  const QImage blank = canvas(100, 100);
  for (std::string_view tool : {"pen", "rect", "arrow", "line", "highlight", "redact"})
    EXPECT_NE(painted(blank, {make(tool, {{10, 10}, {90, 90}})}, coordinate_image(100, 100)), blank) << tool;
}

TEST(Shapes, AOnePointStrokeIsARoundDotAsWideAsThePen) {
  struct Case {
    std::string_view tool;
    int width;
  } cases[] = {{PEN, 2}, {PEN, 4}, {PEN, 8}, {HIGHLIGHT, 16}, {PEN, 24}};
  for (const auto& c : cases) {
    const QImage img = painted(canvas(80, 80, Qt::transparent), {make(c.tool, {{40, 40}}, c.width)});
    // Coverage of at least half of the pen's own alpha counts as painted.
    const int alpha = c.tool == HIGHLIGHT ? HIGHLIGHT_ALPHA : 255;
    int left = 80, right = -1, top = 80, bottom = -1;
    for (int y = 0; y < 80; ++y)
      for (int x = 0; x < 80; ++x)
        if (qAlpha(img.pixel(x, y)) * 2 >= alpha) {
          left = std::min(left, x), right = std::max(right, x);
          top = std::min(top, y), bottom = std::max(bottom, y);
        }
    EXPECT_NEAR(right - left + 1, c.width, 1) << c.tool << " " << c.width;
    EXPECT_NEAR(bottom - top + 1, c.width, 1) << c.tool << " " << c.width;
    if (c.width >= 8) {  // round, not square: the bounding box's corners stay clear
      EXPECT_LT(qAlpha(img.pixel(left, top)) * 2, alpha) << c.tool << " " << c.width;
      EXPECT_LT(qAlpha(img.pixel(right, bottom)) * 2, alpha) << c.tool << " " << c.width;
    }
  }
}

TEST(Shapes, ArrowBarbsRunAt150DegreesAndGrowWithThePen) {
  struct Case {
    int width;
    QPoint first, tip, barb_a, barb_b;
  } cases[] = {
      {2, {10, 50}, {110, 50}, {100, 56}, {100, 44}},  // 12 long (the floor)
      {4, {10, 50}, {110, 50}, {96, 58}, {96, 42}},    // 16 long
      {8, {10, 50}, {110, 50}, {82, 66}, {82, 34}},    // 32 long
      {4, {10, 10}, {40, 50}, {25, 44}, {38, 34}},     // a slanted shaft: ends rounded
      {2, {60, 100}, {60, 20}, {66, 30}, {54, 30}},    // pointing up
  };
  for (const auto& c : cases) {
    const auto [a, b] = detail::arrow_barbs(c.first, c.tip, c.width);
    EXPECT_EQ(a, c.barb_a) << c.width;
    EXPECT_EQ(b, c.barb_b) << c.width;
    // What is painted is the shaft plus these two barbs with the shaft's round-capped pen.
    QImage expected = canvas(140, 120);
    {
      QPainter p(&expected);
      p.setRenderHint(QPainter::Antialiasing);
      QPen pen(QColor("#22C55E"), c.width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
      p.setPen(pen);
      p.drawLine(c.first, c.tip);
      p.drawLine(c.tip, c.barb_a);
      p.drawLine(c.tip, c.barb_b);
    }
    EXPECT_EQ(painted(canvas(140, 120), {make(ARROW, {c.first, c.tip}, c.width, "#22C55E")}), expected) << c.width;
  }
  // Equal ends: no head, the same dot a line of no length makes.
  EXPECT_EQ(painted(canvas(60, 60), {make(ARROW, {{30, 30}, {30, 30}}, 8)}),
            painted(canvas(60, 60), {make(LINE, {{30, 30}, {30, 30}}, 8)}));
}

TEST(Shapes, AHighlightIsTranslucentSixteenWideAndOneStroke) {
  Shape hl = make(HIGHLIGHT, {{20, 40}, {180, 40}}, width_for(HIGHLIGHT, 2), COLORS[0]);
  const QImage img = painted(canvas(200, 200, Qt::transparent), {hl});
  const QColor mid = straight(img, 100, 40);
  EXPECT_NEAR(mid.alpha(), HIGHLIGHT_ALPHA, 1);
  EXPECT_NEAR(mid.red(), 0xEF, 2);
  EXPECT_NEAR(mid.green(), 0x44, 2);
  EXPECT_NEAR(mid.blue(), 0x44, 2);
  int covered = 0;
  for (int y = 0; y < 200; ++y) covered += qAlpha(img.pixel(100, y)) * 2 >= HIGHLIGHT_ALPHA ? 1 : 0;
  EXPECT_EQ(covered, 16);
  // A stroke that crosses itself is one path: no darker spot where it crosses.
  const QImage cross = painted(canvas(200, 200, Qt::transparent),
                               {make(HIGHLIGHT, {{20, 20}, {180, 180}, {180, 20}, {20, 180}}, 16, COLORS[1])});
  EXPECT_NEAR(qAlpha(cross.pixel(100, 100)), HIGHLIGHT_ALPHA, 1);
  // Other tools paint opaque.
  EXPECT_EQ(qAlpha(painted(canvas(200, 80, Qt::transparent), {make(PEN, {{20, 40}, {180, 40}})}).pixel(100, 40)), 255);
}

TEST(Shapes, RedactionStylesAndTheSolidBarFallback) {
  const QImage source = coordinate_image(200, 100);
  struct Case {
    std::string_view style;
    bool with_source;
    bool mosaic;
  } cases[] = {{"blur", true, true},  {"", true, true},     {"whatever", true, true},
               {"block", true, false}, {"blur", false, false}, {"", false, false}};
  for (const auto& c : cases) {
    const QImage img = painted(source.copy(), {make(REDACT, {{20, 20}, {119, 69}}, 4, "#4F8FF0", c.style)},
                               c.with_source ? source : QImage());
    std::set<QRgb> colours;
    for (int y = 20; y < 70; ++y)
      for (int x = 20; x < 120; ++x) colours.insert(img.pixel(x, y));
    if (c.mosaic) {
      EXPECT_GT(colours.size(), 1u) << c.style;
      EXPECT_EQ(colours.count(BLOCK), 0u) << c.style;
    } else {
      EXPECT_EQ(colours, std::set<QRgb>{BLOCK}) << c.style << " " << c.with_source;
    }
    // Nothing outside the rectangle changed.
    EXPECT_EQ(img.pixel(19, 19), source.pixel(19, 19));
    EXPECT_EQ(img.pixel(120, 70), source.pixel(120, 70));
  }
}

TEST(Shapes, BlurOf300By60BecomesTwelveByTwoBlocksOf25By30) {
  const QImage source = coordinate_image(340, 100);
  const QImage img = painted(source.copy(), {make(REDACT, {{10, 20}, {309, 79}})}, source);
  const QImage region = img.copy(10, 20, 300, 60);
  for (int y : {0, 29, 30, 59}) EXPECT_EQ(runs(region, y, false), std::vector<int>(12, 25)) << y;
  for (int x : {0, 150, 299}) EXPECT_EQ(runs(region, x, true), (std::vector<int>{30, 30})) << x;
  // Each block is the colour of one pixel of the region beneath it.
  for (int by = 0; by < 2; ++by)
    for (int bx = 0; bx < 12; ++bx) {
      const QRgb c = region.pixel(bx * 25, by * 30);
      EXPECT_GE(x_of(c), 10 + bx * 25);
      EXPECT_LT(x_of(c), 10 + (bx + 1) * 25);
      EXPECT_GE(qGreen(c), 20 + by * 30);
      EXPECT_LT(qGreen(c), 20 + (by + 1) * 30);
    }
}

TEST(Shapes, MosaicBlocksNeverGetSmallEnoughToRead) {
  // side lengths in source pixels -> blocks across and down
  struct Case {
    int w, h, across, down;
  } cases[] = {{5, 3, 1, 1},   {7, 40, 1, 5},  {8, 8, 1, 1},     {12, 12, 1, 1}, {20, 12, 2, 1},
               {30, 14, 3, 1}, {24, 9, 3, 1},  {97, 23, 12, 2},  {300, 60, 12, 2}, {1000, 7, 12, 1},
               {16, 16, 2, 2}, {95, 95, 11, 11}, {96, 200, 6, 12}};
  const QImage source = coordinate_image(1100, 300);
  for (const auto& c : cases) {
    const QRect rect(3, 5, c.w, c.h);
    EXPECT_EQ(detail::mosaic(source, rect).size(), QSize(c.across, c.down)) << c.w << "x" << c.h;
    const QImage img = painted(source.copy(), {make(REDACT, {rect.topLeft(), rect.bottomRight()})}, source);
    const QImage m = img.copy(rect);
    const auto row = runs(m, 0, false), col = runs(m, 0, true);
    EXPECT_EQ(int(row.size()), c.across) << c.w << "x" << c.h;
    EXPECT_EQ(int(col.size()), c.down) << c.w << "x" << c.h;
    for (int r : row) EXPECT_GE(r, std::min(c.w, REDACT_MIN_BLOCK)) << c.w << "x" << c.h;
    for (int r : col) EXPECT_GE(r, std::min(c.h, REDACT_MIN_BLOCK)) << c.w << "x" << c.h;
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        const QRgb p = m.pixel(x, y);
        ASSERT_TRUE(x_of(p) >= rect.left() && x_of(p) <= rect.right() && qGreen(p) >= rect.top() &&
                    qGreen(p) <= rect.bottom())
            << c.w << "x" << c.h << " at " << x << "," << y;
      }
  }
}

TEST(Shapes, MosaicSamplesTheSourceAtItsDevicePixelRatio) {
  const QImage source = coordinate_image(200, 200, 2.0);  // 100 x 100 logical
  // A logical 10 x 10 is 20 x 20 device pixels: two blocks of 10 each way.
  const QImage m = detail::mosaic(source, QRect(10, 15, 10, 10));
  ASSERT_EQ(m.size(), QSize(2, 2));
  const QImage img = painted(source.copy(), {make(REDACT, {{10, 15}, {19, 24}})}, source);
  const QImage region = img.copy(20, 30, 20, 20);
  EXPECT_EQ(runs(region, 0, false), (std::vector<int>{10, 10}));
  EXPECT_EQ(runs(region, 19, true), (std::vector<int>{10, 10}));
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) {
      const QRgb c = region.pixel(x, y);
      ASSERT_EQ(c, m.pixel(x / 10, y / 10));
      ASSERT_TRUE(qRed(c) >= 20 && qRed(c) < 40 && qGreen(c) >= 30 && qGreen(c) < 50) << x << "," << y;
    }
  // Around it the picture is untouched.
  EXPECT_EQ(img.pixel(19, 30), source.pixel(19, 30));
  EXPECT_EQ(img.pixel(40, 49), source.pixel(40, 49));
}

TEST(Shapes, RedactionOutsideTheSourceIsASolidBarAndPartlyOutsideStretchesTheInside) {
  const QImage source = coordinate_image(100, 100);
  const QImage outside = painted(canvas(200, 200), {make(REDACT, {{150, 150}, {179, 179}})}, source);
  EXPECT_EQ(outside.pixel(150, 150), BLOCK);
  EXPECT_EQ(outside.pixel(179, 179), BLOCK);
  EXPECT_EQ(outside.pixel(149, 149), qRgb(255, 255, 255));
  // 80..119 spans the source's edge at 100: the inside 20 x 20 makes a 2 x 2 mosaic that is
  // stretched over all 40 x 40, so each block is 20 wide.
  const QImage partly = painted(canvas(200, 200), {make(REDACT, {{80, 80}, {119, 119}})}, source);
  const QImage region = partly.copy(80, 80, 40, 40);
  EXPECT_EQ(runs(region, 0, false), (std::vector<int>{20, 20}));
  EXPECT_EQ(runs(region, 39, true), (std::vector<int>{20, 20}));
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) {
      const QRgb c = region.pixel(x, y);
      ASSERT_TRUE(qRed(c) >= 80 && qRed(c) < 100 && qGreen(c) >= 80 && qGreen(c) < 100) << x << "," << y;
    }
}

TEST(Shapes, DegenerateAndInvertedRectanglesStayInsideTheirCorners) {
  const QImage source = coordinate_image(100, 100);
  // Dragged up and to the left: still a bar, within the spanned corners.
  const QImage inverted = painted(canvas(100, 100), {make(REDACT, {{70, 60}, {20, 10}}, 4, "", "block")});
  EXPECT_EQ(inverted.pixel(45, 35), BLOCK);
  for (QPoint outside : {QPoint(19, 35), QPoint(71, 35), QPoint(45, 9), QPoint(45, 61)})
    EXPECT_NE(inverted.pixel(outside), BLOCK) << outside.x() << "," << outside.y();
  // A corner pair with no width covers nothing, and a shape without points draws nothing.
  const QImage blank = canvas(100, 100);
  EXPECT_EQ(painted(blank, {make(REDACT, {{50, 10}, {49, 40}}, 4, "", "block")}), blank);
  EXPECT_EQ(painted(blank, {make(REDACT, {}), make(PEN, {}), make(RECT, {})}), blank);
}

TEST(Shapes, PaintAllPaintsInListOrderOverTheUnannotatedPicture) {
  const QImage source = coordinate_image(200, 120);
  // A box after a redaction lies over it.
  const QImage boxed = painted(source.copy(), {make(REDACT, {{20, 20}, {119, 79}}, 4, "", "block"),
                                               make(RECT, {{40, 30}, {100, 70}}, 4, "#EF4444")}, source);
  EXPECT_EQ(boxed.pixel(40, 50), qRgb(0xEF, 0x44, 0x44));
  EXPECT_EQ(boxed.pixel(70, 50), BLOCK);
  // A redaction after an arrow hides it under the mosaic of the pixels without the arrow.
  const std::vector<Shape> shapes{make(ARROW, {{30, 50}, {110, 50}}, 8, "#EF4444"),
                                  make(REDACT, {{20, 20}, {139, 89}})};
  const QImage hidden = painted(source.copy(), shapes, source);
  for (int y = 20; y < 90; ++y)
    for (int x = 20; x < 140; ++x) {
      const QRgb c = hidden.pixel(x, y);
      ASSERT_TRUE(qRed(c) >= 20 && qRed(c) < 140 && qGreen(c) >= 20 && qGreen(c) < 90) << x << "," << y;
    }
  // The other order leaves the arrow on top.
  const QImage shown = painted(source.copy(), {shapes[1], shapes[0]}, source);
  EXPECT_EQ(shown.pixel(70, 50), qRgb(0xEF, 0x44, 0x44));
}

TEST(Shapes, JunkShapesNeverCrashAndDrawOnlyWhatTheyCan) {
  const QImage blank = canvas(100, 100);
  // Unknown tools, and the selection tool, draw nothing.
  EXPECT_EQ(painted(blank, {make("lasso", {{10, 10}, {90, 90}}), make(SELECT, {{10, 10}, {90, 90}})}), blank);
  // An unparsable colour paints in the default red.
  EXPECT_EQ(painted(blank, {make(LINE, {{10, 50}, {90, 50}}, 4, "not a colour")}).pixel(50, 50),
            qRgb(0xEF, 0x44, 0x44));
  // Widths out of range are brought into it.
  for (int w : {0, -7, INT_MAX}) {
    const QImage img = painted(blank, {make(PEN, {{10, 50}, {90, 50}}, w)});
    EXPECT_NE(img.pixel(50, 50), blank.pixel(50, 50)) << w;
  }
  // Points far outside the picture, set directly: every tool still paints and returns.
  std::vector<QPoint> far{{INT_MIN, INT_MIN}, {INT_MAX, INT_MAX}, {INT_MAX, INT_MIN}};
  QImage img = blank;
  for (std::string_view tool : DRAW_TOOLS)
    img = painted(img, {make(tool, far, 8)}, coordinate_image(100, 100));
  // A see-through picture still gets an opaque mosaic: nothing painted under it shows.
  QImage glass(100, 60, QImage::Format_ARGB32_Premultiplied);
  glass.fill(Qt::transparent);
  {
    QPainter p(&glass);
    p.fillRect(QRect(40, 20, 20, 20), QColor(0, 0, 0, 128));  // translucent "text"
  }
  QImage marked = glass.copy();
  marked = painted(marked, {make(LINE, {{0, 30}, {99, 30}}, 6), make(REDACT, {{10, 10}, {89, 49}})}, glass);
  for (int y = 10; y < 50; ++y)
    for (int x = 10; x < 90; ++x) {
      const QRgb c = marked.pixel(x, y);
      ASSERT_EQ(qAlpha(c), 255) << x << "," << y;
      ASSERT_NE(c, qRgb(0xEF, 0x44, 0x44)) << x << "," << y;
    }
  // A null or zero-sized source gives the solid bar.
  EXPECT_EQ(painted(blank, {make(REDACT, {{10, 10}, {30, 30}})}, QImage(0, 0, QImage::Format_RGB32)).pixel(20, 20),
            BLOCK);
  // A source with a nonsense device-pixel ratio counts as ratio 1.
  QImage odd = coordinate_image(100, 100);
  odd.setDevicePixelRatio(0.0);
  EXPECT_EQ(detail::mosaic(odd, QRect(0, 0, 16, 16)).size(), QSize(2, 2));
  // A one-bit picture is sampled as well as any other.
  const QImage mono = coordinate_image(64, 64).convertToFormat(QImage::Format_Mono);
  EXPECT_EQ(detail::mosaic(mono, QRect(0, 0, 64, 64)).size(), QSize(8, 8));
}

// The strokes drawn the plain way, straight from what each tool is: the rendering every repaint
// must match. Redactions go through the painter (nothing is kept of them between repaints).
void reference_paint(QPainter& p, const std::vector<Shape>& shapes, const QImage& source) {
  for (const Shape& s : shapes) {
    if (s.points.empty()) continue;
    if (s.tool == REDACT) {
      paint_shape(p, Shape(s.tool, s.color, s.width, s.points, s.style), source);
      continue;
    }
    QColor c(QString::fromStdString(s.color));
    if (!c.isValid()) c = QColor(0xEF, 0x44, 0x44);
    c.setAlpha(s.tool == HIGHLIGHT ? HIGHLIGHT_ALPHA : 255);
    p.setPen(QPen(c, std::clamp(s.width, 1, MAX_PEN_WIDTH), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    const QPoint first = s.points.front(), last = s.points.back();
    if (s.tool == PEN || s.tool == HIGHLIGHT) {
      if (s.points.size() == 1) {
        p.drawPoint(first);
      } else {
        QPolygon line;
        for (QPoint q : s.points) line << q;
        p.drawPolyline(line);
      }
    } else if (s.tool == RECT) {
      p.drawRect(QRect(first, last).normalized());
    } else if (s.tool == ARROW || s.tool == LINE) {
      p.drawLine(first, last);
      if (s.tool == ARROW && first != last) {
        const auto [a, b] = detail::arrow_barbs(first, last, s.width);
        p.drawLine(last, a);
        p.drawLine(last, b);
      }
    }
  }
}

// The largest difference of any channel of any pixel.
int max_difference(const QImage& a, const QImage& b) {
  const QImage x = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const QImage y = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (x.size() != y.size()) return 256;
  int most = 0;
  for (int row = 0; row < x.height(); ++row) {
    const auto* l = reinterpret_cast<const QRgb*>(x.constScanLine(row));
    const auto* r = reinterpret_cast<const QRgb*>(y.constScanLine(row));
    for (int col = 0; col < x.width(); ++col)
      most = std::max({most, std::abs(qRed(l[col]) - qRed(r[col])), std::abs(qGreen(l[col]) - qGreen(r[col])),
                       std::abs(qBlue(l[col]) - qBlue(r[col])), std::abs(qAlpha(l[col]) - qAlpha(r[col]))});
  }
  return most;
}

// A busy annotation set on a 240 x 160 picture: every tool, freehand strokes of many points, a
// translucent highlight crossing itself at (120, 80), one-point dots, an arrow, a redaction
// between strokes.
std::vector<Shape> busy_set() {
  std::vector<Shape> shapes;
  Shape scribble = make(PEN, {}, 8, COLORS[3]);
  for (int i = 0; i < 60; ++i) scribble.add(QPoint(20 + i * 3, 30 + int(12 * std::sin(i * 0.4))));
  shapes.push_back(scribble);
  shapes.push_back(make(HIGHLIGHT, {{60, 40}, {180, 120}, {180, 40}, {60, 120}}, HIGHLIGHT_WIDTH, COLORS[1]));
  shapes.push_back(make(REDACT, {{150, 100}, {230, 150}}));
  shapes.push_back(make(RECT, {{200, 20}, {140, 70}}, 2, COLORS[2]));
  shapes.push_back(make(ARROW, {{20, 150}, {110, 95}}, 4, COLORS[0]));
  shapes.push_back(make(LINE, {{10, 80}, {230, 85}}, 2, COLORS[4]));
  shapes.push_back(make(PEN, {{30, 110}}, 8, COLORS[0]));
  shapes.push_back(make(HIGHLIGHT, {{220, 140}}, HIGHLIGHT_WIDTH, COLORS[2]));
  Shape swipe = make(HIGHLIGHT, {}, HIGHLIGHT_WIDTH, COLORS[0]);
  for (int i = 0; i < 40; ++i) swipe.add(QPoint(40 + i * 4, 125 + (i % 3)));
  shapes.push_back(swipe);
  return shapes;
}

TEST(Shapes, RepaintsMatchTheStraightforwardRendering) {
  ASSERT_NE(test::gui_app(), nullptr);
  struct Case {
    const char* name;
    double ratio;                          // of the target and the source
    std::function<void(QPainter&)> setup;  // what the caller prepares
    int tolerance;                         // channel levels
  } cases[] = {
      {"plain", 1.0, [](QPainter&) {}, 2},
      {"ratio 2", 2.0, [](QPainter&) {}, 2},
      {"ratio 1.5", 1.5, [](QPainter&) {}, 2},
      {"crop", 1.0, [](QPainter& p) { p.translate(-17, -9); }, 2},
      {"clipped", 1.0, [](QPainter& p) { p.setClipRect(QRect(50, 30, 120, 90)); }, 2},
      {"half pixel", 1.0, [](QPainter& p) { p.translate(0.5, 0.25); }, 2},
      {"translucent", 1.0, [](QPainter& p) { p.setOpacity(0.5); }, 2},
      // Nothing kept can stand in for a stroke here: it is drawn as it always was.
      {"source mode", 1.0, [](QPainter& p) { p.setCompositionMode(QPainter::CompositionMode_Source); }, 0},
      {"rotated", 1.0, [](QPainter& p) { p.rotate(7); }, 0},
  };
  for (const auto& c : cases) {
    const QImage source = coordinate_image(int(240 * c.ratio), int(160 * c.ratio), c.ratio);
    auto paint = [&](auto&& draw) {
      QImage target = source.copy();
      QPainter p(&target);
      p.setRenderHint(QPainter::Antialiasing);
      c.setup(p);
      draw(p);
      p.end();
      return target;
    };
    const std::vector<Shape> shapes = busy_set();
    const QImage expected = paint([&](QPainter& p) { reference_paint(p, shapes, source); });
    // The first paint, the one that keeps the strokes, and two that lay what was kept.
    for (int repaint = 0; repaint < 4; ++repaint) {
      const QImage got = paint([&](QPainter& p) { paint_all(p, shapes, source); });
      EXPECT_LE(max_difference(got, expected), c.tolerance) << c.name << ", paint " << repaint + 1;
    }
    // Kept pixels were laid, so the comparison above proved something.
    if (c.tolerance > 0) EXPECT_TRUE(detail::has_raster(shapes[0])) << c.name;
  }
  // Not darker where a highlight crosses itself, repainted from what was kept as well.
  const Shape cross = busy_set()[1];
  for (int repaint = 0; repaint < 3; ++repaint)
    EXPECT_NEAR(qAlpha(painted(canvas(240, 160, Qt::transparent), {cross}).pixel(120, 80)), HIGHLIGHT_ALPHA, 1)
        << repaint;
  EXPECT_TRUE(detail::has_raster(cross));
}

TEST(Shapes, AKeptStrokeFollowsEveryChangeOfTheShape) {
  ASSERT_NE(test::gui_app(), nullptr);
  const QImage source = coordinate_image(200, 120);
  auto check = [&](const Shape& shape, const char* what) {
    QImage expected = source.copy();
    {
      QPainter p(&expected);
      p.setRenderHint(QPainter::Antialiasing);
      reference_paint(p, {shape}, source);
    }
    for (int repaint = 0; repaint < 3; ++repaint)
      EXPECT_LE(max_difference(painted(source.copy(), {shape}, source), expected), 2) << what << " " << repaint;
  };
  Shape s = make(PEN, {{20, 20}, {60, 80}, {100, 30}, {150, 90}}, 4, COLORS[0]);
  check(s, "as drawn");
  ASSERT_TRUE(detail::has_raster(s));
  // Fields changed directly, as a plain record allows: never the old pixels.
  s.points[2] = QPoint(100, 100);
  check(s, "a point moved");
  s.color = std::string(COLORS[3]);
  check(s, "recoloured");
  s.width = 8;
  check(s, "widened");
  s.tool = std::string(HIGHLIGHT);
  check(s, "now a highlight");
  s.add(QPoint(190, 10));
  EXPECT_FALSE(detail::has_raster(s));
  check(s, "grown");
  // A copy shares what was kept until one of them changes.
  Shape copy = s;
  EXPECT_TRUE(detail::has_raster(copy));
  copy.set_end(QPoint(10, 110));
  check(copy, "copy changed");
  check(s, "original after its copy changed");
  // A stroke too large to keep is drawn directly every time, and still right.
  check(make(LINE, {{-5000, -5000}, {5000, 5000}}, 8, COLORS[1]), "huge line");
}

TEST(Shapes, ThreadsRepaintingTheSameShapesAgree) {
  ASSERT_NE(test::gui_app(), nullptr);
  const QImage source = coordinate_image(240, 160);
  const std::vector<Shape> shapes = busy_set();
  QImage expected = source.copy();
  {
    QPainter p(&expected);
    p.setRenderHint(QPainter::Antialiasing);
    reference_paint(p, shapes, source);
  }
  std::vector<int> worst(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i)
        worst[t] = std::max(worst[t], max_difference(painted(source.copy(), shapes, source), expected));
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_LE(worst[t], 2) << t;
}

// One capture-like picture with every tool and both redaction styles, for review.
TEST(Shapes, ScreenshotOfAnAnnotatedCapture) {
  ASSERT_NE(test::gui_app(), nullptr);
  QImage source(720, 420, QImage::Format_ARGB32_Premultiplied);
  {
    QPainter p(&source);
    QLinearGradient g(0, 0, 0, 420);
    g.setColorAt(0, QColor("#F4F6FA"));
    g.setColorAt(1, QColor("#DDE3EC"));
    p.fillRect(source.rect(), g);
    p.fillRect(QRect(0, 0, 720, 40), QColor("#2B3340"));
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setPixelSize(16);
    p.setFont(f);
    p.drawText(QRect(16, 0, 400, 40), Qt::AlignVCenter, "Invoices \u2014 March");
    p.setPen(QColor("#15171C"));
    const char* rows[] = {"ACME Corp.   4 200,00   paid", "Jane Roe      812,50   due 12.04",
                          "API key  sk-live-8f3a9c2e7b", "Total        5 012,50"};
    for (int i = 0; i < 4; ++i) p.drawText(QRect(40, 70 + i * 44, 600, 32), Qt::AlignVCenter, rows[i]);
    p.fillRect(QRect(460, 290, 200, 90), QColor("#4F8FF0"));
    p.setPen(Qt::white);
    p.drawText(QRect(460, 290, 200, 90), Qt::AlignCenter, "Pay now");
  }
  std::vector<Shape> shapes{
      make(HIGHLIGHT, {{36, 86}, {150, 86}, {300, 86}}, width_for(HIGHLIGHT), COLORS[1]),
      make(REDACT, {{36, 160}, {360, 190}}, 4, "", "blur"),
      make(REDACT, {{210, 200}, {360, 230}}, 4, "", "block"),
      make(RECT, {{454, 284}, {666, 386}}, 4, COLORS[0]),
      make(ARROW, {{330, 340}, {446, 334}}, 4, COLORS[0]),
      make(LINE, {{40, 262}, {360, 262}}, 2, COLORS[2]),
      make(PEN, {{560, 80}, {580, 70}, {610, 74}, {630, 96}, {612, 122}, {578, 126}, {560, 104}}, 8, COLORS[3]),
      make(PEN, {{680, 220}}, 8, COLORS[4]),
  };
  QImage shot = painted(source.copy(), shapes, source);
  EXPECT_FALSE(test::save_screen(shot, "veltrin_annotations").empty());
  EXPECT_EQ(shot.pixel(300, 215), BLOCK);
}

}  // namespace
}  // namespace vv::veltrin
