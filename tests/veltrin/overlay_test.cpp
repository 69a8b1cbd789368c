// The region overlay offscreen: selection by drag, window click and the last region's ghost,
// keys, drawing, the toolbar's wiring and placement, two screens sharing a probe, bad input,
// and what it paints (pixel probes and screenshots), plus the tool cursors.
#include "veltrinvoice/veltrin/overlay.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineF>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <set>

#include "support/gui_app.h"
#include "support/x_session.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/veltrin/shapes.h"
#include "veltrinvoice/veltrin/toolbar.h"
#include "veltrinvoice/veltrin/window_level.h"

namespace vv::veltrin {
namespace {

using test::spin_until;

// Synthetic pictures and hand-built mouse and key events drive the overlay, and the tests read
// back its accessors, its signals and its rendered pixels. The fixture shows each overlay it makes
// and owns it until its list is cleared. A finished selection has to come before any drawing or
// toolbar check, since that is what brings up the toolbar and changes the tool from select to pen.
// Events and selections are in the overlay's local coordinates, while window lists and last
// regions are handed over in global ones, so a test that moves its overlay away from (0, 0)
// expects the offset taken off.
constexpr QSize SCREEN(640, 400);

// A made-up desktop: a gradient, a light document window with text lines and a coloured row,
// and a dark terminal window. Painted in logical pixels at the given device-pixel ratio.
QPixmap fake_desktop(QSize logical = SCREEN, double dpr = 1.0) {
  QPixmap pm(logical * dpr);
  // Set before the painter begins, so that the rectangles below are in logical pixels: at ratio 2
  // the 1280 x 800 store is painted with the same numbers as the 640 x 400 one at ratio 1.
  pm.setDevicePixelRatio(dpr);
  QPainter p(&pm);
  QLinearGradient g(0, 0, logical.width(), logical.height());
  g.setColorAt(0, QColor(38, 110, 140));
  g.setColorAt(1, QColor(120, 70, 150));
  p.fillRect(QRect(QPoint(0, 0), logical), g);
  // A document window.
  p.fillRect(QRect(60, 50, 300, 200), QColor(246, 246, 248));
  p.fillRect(QRect(60, 50, 300, 24), QColor(70, 110, 200));
  // The remainder varies the line lengths between 200 and 251 pixels: i = 3 gives 111 % 60 = 51,
  // the longest, which ends at x = 330 and so stays within the window's last column, 359.
  for (int i = 0; i < 6; ++i) p.fillRect(QRect(80, 92 + i * 18, 200 + (i * 37) % 60, 8), QColor(150, 150, 160));
  const QColor row[] = {QColor(230, 60, 60), QColor(60, 180, 90), QColor(240, 190, 40), QColor(50, 90, 220)};
  // Eight fields of 30 pixels fill x = 80 to 319 and y = 210 to 233. The mosaic test redacts
  // exactly this width and compares block edges with it, so the row cannot move without that test.
  for (int i = 0; i < 8; ++i) p.fillRect(QRect(80 + i * 30, 210, 30, 24), row[i % 4]);
  // A terminal.
  p.fillRect(QRect(330, 160, 260, 180), QColor(24, 26, 30));
  p.fillRect(QRect(330, 160, 260, 20), QColor(60, 62, 70));
  for (int i = 0; i < 7; ++i) p.fillRect(QRect(345, 195 + i * 18, 90 + (i * 53) % 130, 7), QColor(90, 220, 120));
  return pm;
}

// The widget as it paints, at the given ratio (children, the toolbar, included).
QImage shot(QWidget& w, double dpr = 1.0) {
  QImage img(w.size() * dpr, QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(dpr);
  // A new QImage holds uninitialised memory, so pixels the widget leaves unpainted would be random
  // without this.
  img.fill(Qt::transparent);
  w.render(&img);
  // The same format as the raw desktop pictures, so that the tests can compare pixel values from
  // the two directly.
  return img.convertToFormat(QImage::Format_ARGB32);
}

// Takes logical coordinates and reads one device pixel: at ratio 2, (300, 200) reads pixel (600,
// 400), the top left of the four that make up that point. The point has to lie inside the image.
QColor at(const QImage& img, int x, int y) {
  const double r = img.devicePixelRatio();
  return img.pixelColor(static_cast<int>(x * r), static_cast<int>(y * r));
}

// `over` laid on `under` (source over), as the painter blends a translucent fill.
QColor blend(const QColor& over, const QColor& under) {
  // Per channel the result is over * a + under * (1 - a), so red 1.0 at alpha 0.25 on red 0.0
  // gives 0.25. The result is opaque and the alpha of `under` is not looked at, so `under` should
  // be an opaque colour. Nest the calls for several layers, lowest one innermost.
  const double a = over.alphaF();
  return QColor::fromRgbF(over.redF() * a + under.redF() * (1 - a), over.greenF() * a + under.greenF() * (1 - a),
                          over.blueF() * a + under.blueF() * (1 - a));
}

::testing::AssertionResult near(const QColor& got, const QColor& want, int tol = 3);

// The three channel differences added up, from 0 for equal colours to 765 between black and white.
// Alpha does not count.
int distance(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

// A thin antialiased line in `want` over `under` passes within one pixel of (x, y): some pixel
// there has moved more than halfway from what lies under it towards the line's colour.
::testing::AssertionResult line_near(const QImage& img, int x, int y, const QColor& want, const QColor& under) {
  // Antialiasing can split a thin line over two rows or columns, so the nine pixels around the
  // point are tried. If the background is 300 away from the line's colour, a pixel 149 away passes
  // and one 150 away does not. When `under` equals `want` nothing can pass, so a probe needs a
  // background that differs from the line.
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx)
      if (2 * distance(at(img, x + dx, y + dy), want) < distance(under, want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no line in " << want.name().toStdString() << " around " << x << "," << y
                                       << " (" << at(img, x, y).name().toStdString() << " over "
                                       << under.name().toStdString() << ")";
}

::testing::AssertionResult near(const QColor& got, const QColor& want, int tol) {
  // Each channel is held to the tolerance by itself rather than the sum: with 3, (10, 10, 10)
  // matches (13, 7, 13) but not (14, 10, 10). The default leaves room for rounding in the blends.
  if (std::abs(got.red() - want.red()) <= tol && std::abs(got.green() - want.green()) <= tol &&
      std::abs(got.blue() - want.blue()) <= tol)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got.name().toStdString() << ", want " << want.name().toStdString();
}

// sendEvent delivers at once, so the overlay's handlers, and whatever is connected directly to
// their signals, have run by the time this returns. `held` is the button state after the event, as
// Qt reports it.
void mouse(QWidget* w, QEvent::Type type, QPoint p, Qt::MouseButton button, Qt::MouseButtons held,
           Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QMouseEvent ev(type, QPointF(p), QPointF(w->mapToGlobal(p)), button, held, mods);
  QApplication::sendEvent(w, &ev);
}
// Qt counts the button being pressed among those held, so it is passed twice here; release leaves
// it out and a move names no button of its own.
void press(QWidget* w, QPoint p, Qt::MouseButton b = Qt::LeftButton) { mouse(w, QEvent::MouseButtonPress, p, b, b); }
void move(QWidget* w, QPoint p, Qt::MouseButtons held = Qt::LeftButton) {
  mouse(w, QEvent::MouseMove, p, Qt::NoButton, held);
}
void hover(QWidget* w, QPoint p) { move(w, p, Qt::NoButton); }
void release(QWidget* w, QPoint p, Qt::MouseButton b = Qt::LeftButton) {
  mouse(w, QEvent::MouseButtonRelease, p, b, Qt::NoButton);
}
// One move and then a release at the same point. Both end points belong to the selection that
// results: (100, 100) to (300, 250) gives 201 x 151, not 200 x 150.
void drag(QWidget* w, QPoint from, QPoint to) {
  press(w, from);
  move(w, to);
  release(w, to);
}
// Sends one key press; true when the overlay took it.
bool key(QWidget* w, int k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  // A key event starts out accepted, so false means that the overlay explicitly ignored the key
  // and left it to others.
  QKeyEvent ev(QEvent::KeyPress, k, mods);
  QApplication::sendEvent(w, &ev);
  return ev.isAccepted();
}

QString qs(const char* s) { return QString::fromUtf8(s); }

// Gives each test the light palette and a place to keep its overlays. The theme manager is shared
// by the whole process, so the mode is put back after each test.
class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes googletest skip the test body, so no widget is created
    // without an application.
    ASSERT_NE(test::gui_app(), nullptr);
    theme::manager().set_mode("light");
  }
  void TearDown() override {
    // The overlays go first, while the palette they were made with is still set; the change of
    // mode after this finds none of them alive.
    overlays_.clear();
    theme::manager().set_mode("system");
  }
  // The reference stays good while more overlays are added, because the vector holds pointers and
  // growing it moves only those. It dies when overlays_ is cleared, which the looping tests do
  // after each case.
  VeltrinOverlay& make(const QPixmap& base = fake_desktop(), QRect geometry = QRect(QPoint(0, 0), SCREEN),
                       const util::Json& quality = "high") {
    overlays_.push_back(std::make_unique<VeltrinOverlay>(base, geometry, quality));
    VeltrinOverlay& o = *overlays_.back();
    o.show();
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and this function
    // has to return a reference.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&o));
    return o;
  }
  // Owns what make() creates. Clearing it destroys the overlays together with their child
  // toolbars.
  std::vector<std::unique_ptr<VeltrinOverlay>> overlays_;
};

// ---- Construction ----------------------------------------------------------------------------

TEST_F(OverlayTest, StartsAsAFramelessOnTopToolWindowOverItsScreenWithTheSelectTool) {
  // Placed to the right of a first screen, with a picture at twice the ratio, so that mixing up
  // local with global, or logical with device pixels, shows. The quality comes in capitals and has
  // to be stored in lower case.
  auto& o = make(fake_desktop(SCREEN, 2.0), QRect(QPoint(640, 0), SCREEN), "LOW");
  EXPECT_EQ(o.geometry(), QRect(QPoint(640, 0), SCREEN));
  EXPECT_EQ(o.origin_global(), QPoint(640, 0));
  const Qt::WindowFlags f = o.windowFlags();
  EXPECT_TRUE(f.testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(f.testFlag(Qt::WindowStaysOnTopHint));
  // Qt's window types share bits with one another, so the whole masked type is compared; testing
  // the Tool flag alone would also accept a splash screen.
  EXPECT_EQ(f & Qt::WindowType_Mask, Qt::Tool);
  EXPECT_TRUE(o.hasMouseTracking());
  EXPECT_EQ(o.focusPolicy(), Qt::StrongFocus);
  EXPECT_EQ(o.cursor().shape(), Qt::CrossCursor);
  EXPECT_EQ(o.tool(), "select");
  EXPECT_EQ(o.color(), "#EF4444");
  EXPECT_EQ(o.stroke(), 4);
  EXPECT_EQ(o.redact_style(), "blur");
  EXPECT_EQ(o.quality(), "low");
  EXPECT_EQ(o.toolbar(), nullptr);
  EXPECT_TRUE(o.window_snap_enabled());
  EXPECT_TRUE(o.window_snap_supported());
  EXPECT_FALSE(o.selection_rect());
  EXPECT_TRUE(o.selection_rect_global().is_null());
  // The picture converted once, at the same ratio.
  EXPECT_EQ(o.base_image().size(), QSize(1280, 800));
  EXPECT_EQ(o.base_image().devicePixelRatio(), 2.0);

  EXPECT_TRUE(o.contains_global({640, 0}));
  // The last pixel inside is 640 + 640 - 1 = 1279 across and 400 - 1 = 399 down. One step past
  // either edge is outside, so a point on the border of two adjoining screens belongs to one of
  // them.
  EXPECT_TRUE(o.contains_global({1279, 399}));
  EXPECT_FALSE(o.contains_global({1280, 10}));
  EXPECT_FALSE(o.contains_global({639, 10}));
  EXPECT_FALSE(o.contains_global({700, 400}));
  EXPECT_FALSE(o.contains_global({std::numeric_limits<int>::max(), std::numeric_limits<int>::min()}));

  // Without a geometry, or with an empty one, the union of the screens.
  VeltrinOverlay everywhere;
  // Compared with the function's own answer and not with numbers, because the union depends on the
  // screens of the machine that runs the test.
  EXPECT_EQ(everywhere.geometry(), VeltrinOverlay::virtual_geometry());
  // The position (10, 10) does not save a rectangle of no size, and a null quality gives the
  // default tier.
  VeltrinOverlay empty(QPixmap(), QRect(10, 10, 0, 0), util::Json());
  EXPECT_EQ(empty.geometry(), VeltrinOverlay::virtual_geometry());
  EXPECT_EQ(empty.quality(), "high");
  EXPECT_FALSE(VeltrinOverlay::virtual_geometry().isEmpty());
}

// ---- Selection ---------------------------------------------------------------------------------

struct Step {
  // One scripted mouse event at a local point. Move is sent with the left button held in every
  // case, the right-button one included, so that case shows that a held button without a left
  // press selects nothing.
  enum Kind { Press, Move, Release, RightPress, RightRelease } kind;
  QPoint p;
};

TEST_F(OverlayTest, SelectionByDragAndWindowClickAtBothRatios) {
  const QRect doc(60, 50, 300, 200);       // fully on screen
  // Cut to the 640 x 400 screen it keeps 640 - 500 = 140 by 400 - 300 = 100, the size the window
  // clicks below expect.
  const QRect term(500, 300, 300, 200);    // runs off the right and bottom edges
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::optional<QRect> selection;
  };
  // Travel from the press is the sum of both axes. (153, 103) is 3 + 3 = 6 away and still a click,
  // while (154, 103) is 4 + 3 = 7 and a drag, whose rectangle counts both ends: 5 x 4. Once 7 is
  // reached the press stays a drag even if the pointer comes back, so the window is no longer
  // taken. A result less than two pixels wide or high is no selection.
  const Case cases[] = {
      {"click on a window", {{Step::Press, {150, 100}}, {Step::Release, {150, 100}}}, doc},
      {"click on a window clipped to the screen", {{Step::Press, {600, 350}}, {Step::Release, {600, 350}}},
       QRect(500, 300, 140, 100)},
      {"the topmost of two windows", {{Step::Press, {520, 310}}, {Step::Release, {520, 310}}},
       QRect(500, 300, 140, 100)},
      {"6 away and released there still snaps",
       {{Step::Press, {150, 100}}, {Step::Move, {153, 103}}, {Step::Release, {153, 103}}}, doc},
      {"out and back within 6 still snaps",
       {{Step::Press, {150, 100}}, {Step::Move, {156, 100}}, {Step::Move, {151, 100}}, {Step::Release, {150, 100}}},
       doc},
      {"released 7 away gives the dragged rectangle",
       {{Step::Press, {150, 100}}, {Step::Release, {154, 103}}}, QRect(150, 100, 5, 4)},
      {"once 7 away, back on the press point: nothing",
       {{Step::Press, {150, 100}}, {Step::Move, {154, 103}}, {Step::Move, {150, 100}}, {Step::Release, {150, 100}}},
       std::nullopt},
      {"once 7 away, released 2 away: the dragged 2 x 2",
       {{Step::Press, {150, 100}}, {Step::Move, {157, 100}}, {Step::Release, {151, 101}}}, QRect(150, 100, 2, 2)},
      {"click with no window under it", {{Step::Press, {20, 380}}, {Step::Release, {20, 380}}}, std::nullopt},
      {"2 x 2 is the smallest selection", {{Step::Press, {10, 300}}, {Step::Release, {11, 301}}},
       QRect(10, 300, 2, 2)},
      {"one column never counts", {{Step::Press, {10, 300}}, {Step::Move, {10, 390}}, {Step::Release, {10, 390}}},
       std::nullopt},
      {"one row never counts", {{Step::Press, {10, 300}}, {Step::Release, {200, 300}}}, std::nullopt},
      {"dragged up and left", {{Step::Press, {200, 200}}, {Step::Move, {120, 150}}, {Step::Release, {100, 150}}},
       QRect(100, 150, 101, 51)},
      {"a drag past the edge is not clamped", {{Step::Press, {600, 20}}, {Step::Release, {700, 80}}},
       QRect(600, 20, 101, 61)},
      {"the right button is ignored",
       {{Step::RightPress, {20, 20}}, {Step::Move, {200, 200}}, {Step::RightRelease, {200, 200}}}, std::nullopt},
  };
  // Selections are in logical pixels, so the same expectations must hold at both ratios.
  for (double dpr : {1.0, 2.0}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " at ratio " + std::to_string(dpr));
      auto& o = make(fake_desktop(SCREEN, dpr), QRect(QPoint(1000, 0), SCREEN));
      // Global rectangles, topmost first. Locally the third one covers x = 400 to 599 from y = 250
      // down, so it also contains (520, 310), but the window listed before it wins. At (600, 350)
      // it has already ended and only the first is hit.
      o.set_window_rects({term.translated(1000, 0), doc.translated(1000, 0), QRect(1400, 250, 200, 200)});
      QSignalSpy activated(&o, &VeltrinOverlay::activated);
      int presses = 0;
      for (const Step& s : c.steps) {
        switch (s.kind) {
          case Step::Press: press(&o, s.p); ++presses; break;
          case Step::Move: move(&o, s.p, Qt::LeftButton); break;
          case Step::Release: release(&o, s.p); break;
          case Step::RightPress: press(&o, s.p, Qt::RightButton); break;
          case Step::RightRelease: release(&o, s.p, Qt::RightButton); break;
        }
      }
      EXPECT_EQ(o.selection_rect(), c.selection);
      EXPECT_FALSE(o.dragging());
      EXPECT_FALSE(o.snap_candidate());
      // The signal goes out once per left press, whether or not a selection comes of it, because a
      // press already takes over from the other screens. The right-button case therefore expects
      // none.
      EXPECT_EQ(activated.count(), presses);
      if (c.selection) {
        ASSERT_NE(o.toolbar(), nullptr);
        EXPECT_TRUE(o.toolbar()->isVisible());
        EXPECT_EQ(o.tool(), "pen");
        EXPECT_EQ(o.toolbar()->active_tool(), "pen");
        // Equal cache keys mean that the overlay carries the very pixmap tool_cursor hands out,
        // which is a stronger check than the shape, since glyph cursors all report a bitmap.
        EXPECT_EQ(o.cursor().pixmap().cacheKey(), tool_cursor("pen").pixmap().cacheKey());
        EXPECT_EQ(o.selection_rect_global(),
                  (util::Json{{"x", c.selection->x() + 1000}, {"y", c.selection->y()}, {"w", c.selection->width()},
                              {"h", c.selection->height()}}));
      } else {
        EXPECT_EQ(o.toolbar(), nullptr);
        EXPECT_EQ(o.tool(), "select");
        EXPECT_TRUE(o.selection_rect_global().is_null());
      }
      // Ends this case's overlay, so that the next one starts with no selection, no toolbar and
      // the select tool.
      overlays_.clear();
    }
  }
}

TEST_F(OverlayTest, TheLiveSelectionCountsDuringTheDragAndAPressDropsEverything) {
  auto& o = make();
  o.set_window_rects({QRect(60, 50, 300, 200)});
  press(&o, {100, 100});
  EXPECT_TRUE(o.dragging());
  // The press remembers the window under it as what a plain click would take. The hover state ends
  // at the same moment.
  EXPECT_EQ(o.snap_candidate(), QRect(60, 50, 300, 200));
  EXPECT_FALSE(o.hover_window());
  move(&o, {101, 100});
  EXPECT_FALSE(o.selection_rect());  // 2 x 1
  // Only 1 + 1 = 2 away from the press, so a release here would still be a click on the window,
  // yet the live rectangle already reports the dragged 2 x 2.
  move(&o, {101, 101});
  EXPECT_EQ(o.selection_rect(), QRect(100, 100, 2, 2));
  EXPECT_EQ(o.toolbar(), nullptr);  // only on release
  // 80 + 60 = 140 away, far past the click limit, so the dragged 81 x 61 wins over the window
  // remembered at the press.
  release(&o, {180, 160});
  EXPECT_EQ(o.selection_rect(), QRect(100, 100, 81, 61));
}

// ---- Keys --------------------------------------------------------------------------------------

TEST_F(OverlayTest, EscCancelsInEveryStateAndEnterCommitsOnlyWithASelection) {
  auto& o = make();
  QSignalSpy cancelled(&o, &VeltrinOverlay::cancelled);
  QSignalSpy committed(&o, &VeltrinOverlay::committed);

  // Esc only emits the signal. Nothing is connected to it here, so the overlay stays up and one
  // instance can be taken through all four states.
  EXPECT_TRUE(key(&o, Qt::Key_Escape));  // waiting
  // Without a selection the key is ignored, not swallowed, and no signal goes out.
  EXPECT_FALSE(key(&o, Qt::Key_Return));
  EXPECT_FALSE(key(&o, Qt::Key_Enter, Qt::KeypadModifier));
  EXPECT_EQ(committed.count(), 0);

  press(&o, {50, 50});
  move(&o, {150, 150});
  EXPECT_TRUE(key(&o, Qt::Key_Escape));  // mid-drag
  // The Esc before it did not end the drag, so this release still completes the selection, and the
  // next press starts a pen stroke inside it.
  release(&o, {150, 150});
  press(&o, {80, 80});
  move(&o, {90, 95});
  ASSERT_TRUE(o.draft());
  EXPECT_TRUE(key(&o, Qt::Key_Escape));  // drawing
  // Finishes the stroke that Esc interrupted. It is the one shape counted at the end of the test.
  release(&o, {90, 95});
  EXPECT_TRUE(key(&o, Qt::Key_Escape, Qt::ShiftModifier));  // annotating; modifiers do not matter
  EXPECT_EQ(cancelled.count(), 4);

  EXPECT_TRUE(key(&o, Qt::Key_Return));
  EXPECT_TRUE(key(&o, Qt::Key_Enter, Qt::KeypadModifier));
  EXPECT_EQ(committed.count(), 2);
  // No key of its own for undo, tools or moving the selection.
  for (int k : {int(Qt::Key_Z), int(Qt::Key_Delete), int(Qt::Key_Left), int(Qt::Key_P), int(Qt::Key_Backspace)})
    EXPECT_FALSE(key(&o, k, Qt::ControlModifier)) << k;
  // Compared after the ignored keys: Ctrl+Z and Delete removed no shape, and the arrow key did not
  // move the selection.
  EXPECT_EQ(o.shapes().size(), 1u);
  EXPECT_EQ(o.selection_rect(), QRect(50, 50, 101, 101));
}

TEST_F(OverlayTest, SpaceOrRReusesTheGhostOnlyWhenThereIsOneAndNoSelection) {
  struct Press {
    const char* name;
    int key;
    Qt::KeyboardModifiers mods;
  };
  // Modifiers make no difference to these keys, so each combination has to behave like the bare
  // one.
  const Press keys[] = {{"Space", Qt::Key_Space, Qt::NoModifier},
                        {"R", Qt::Key_R, Qt::NoModifier},
                        {"Shift+R", Qt::Key_R, Qt::ShiftModifier},
                        {"Ctrl+Space", Qt::Key_Space, Qt::ControlModifier}};
  for (const Press& k : keys) {
    SCOPED_TRACE(k.name);
    auto& o = make(fake_desktop(), QRect(QPoint(100, 50), SCREEN));
    QSignalSpy activated(&o, &VeltrinOverlay::activated);
    EXPECT_FALSE(key(&o, k.key, k.mods));  // no ghost yet
    EXPECT_FALSE(o.selection_rect());
    o.set_last_region(util::Json{{"x", 600}, {"y", 350}, {"w", 300}, {"h", 200}});
    // The overlay's origin is taken off: 600 - 100 = 500 and 350 - 50 = 300. The full size is kept
    // here, and clipping happens only when the ghost becomes a selection.
    ASSERT_EQ(o.ghost_rect(), QRect(500, 300, 300, 200));  // local, not clipped
    EXPECT_TRUE(key(&o, k.key, k.mods));
    EXPECT_EQ(o.selection_rect(), QRect(500, 300, 140, 100));  // clipped to this screen
    // Reusing the region counts as an activation just as a press does, so the other screens drop
    // their selection in this case too.
    EXPECT_EQ(activated.count(), 1);
    EXPECT_EQ(o.tool(), "pen");
    ASSERT_NE(o.toolbar(), nullptr);
    EXPECT_TRUE(o.toolbar()->isVisible());
    // With a selection it is passed on.
    EXPECT_FALSE(key(&o, k.key, k.mods));
    EXPECT_EQ(activated.count(), 1);
    overlays_.clear();
  }

  // A ghost whose visible part is a single column selects nothing.
  auto& o = make();
  // The region starts in the screen's last column, so 1 x 50 of it is visible. It is big enough to
  // be kept as a ghost, but its clipped part is below the smallest selection.
  o.set_last_region(util::Json{{"x", 639}, {"y", 10}, {"w", 50}, {"h", 50}});
  ASSERT_TRUE(o.ghost_rect());
  QSignalSpy activated(&o, &VeltrinOverlay::activated);
  key(&o, Qt::Key_Space);
  EXPECT_FALSE(o.selection_rect());
  EXPECT_EQ(activated.count(), 0);
  EXPECT_EQ(o.toolbar(), nullptr);
}

// ---- Drawing -------------------------------------------------------------------------------------

TEST_F(OverlayTest, DrawingToolsBuildShapesInsideTheSelection) {
  auto& o = make();
  drag(&o, {100, 100}, {300, 250});
  ASSERT_EQ(o.selection_rect(), QRect(100, 100, 201, 151));
  // Created after the drag, so that the activation from selecting is not in its count.
  QSignalSpy activated(&o, &VeltrinOverlay::activated);

  // Freehand tools keep every point, clamped into the selection.
  o.set_color("#22C55E");
  o.set_stroke(8);
  press(&o, {120, 120});
  EXPECT_EQ(activated.count(), 1);
  move(&o, {140, 130});
  move(&o, {400, 90});  // outside: clamped to the corner
  release(&o, {400, 90});
  // The move to (400, 90) was clamped on each axis separately, x to 300 and y to 100. The release
  // at the same place adds no fourth point.
  ASSERT_EQ(o.shapes().size(), 1u);
  Shape pen = o.shapes()[0];
  EXPECT_EQ(pen.tool, "pen");
  EXPECT_EQ(pen.color, "#22C55E");
  EXPECT_EQ(pen.width, 8);
  // A shape records the current redact style whatever its tool is.
  EXPECT_EQ(pen.style, "blur");
  EXPECT_EQ(pen.points, (std::vector<QPoint>{{120, 120}, {140, 130}, {300, 100}}));

  o.set_tool("highlight");
  press(&o, {150, 150});
  move(&o, {160, 150});
  move(&o, {170, 400});
  release(&o, {170, 400});
  EXPECT_EQ(o.shapes().back().width, 16);  // the highlighter's own width whatever the stroke
  EXPECT_EQ(o.shapes().back().points, (std::vector<QPoint>{{150, 150}, {160, 150}, {170, 250}}));

  // The others keep their start and the latest point.
  for (const char* tool : {"rect", "arrow", "line", "redact"}) {
    o.set_tool(tool);
    press(&o, {110, 110});
    move(&o, {130, 140});
    // Replaces the point before it, so two points remain however many moves arrive. (0, 500) is
    // clamped to (100, 250), the selection's lower left corner.
    move(&o, {0, 500});
    ASSERT_TRUE(o.draft());
    EXPECT_EQ(o.draft()->points, (std::vector<QPoint>{{110, 110}, {100, 250}})) << tool;
    release(&o, {0, 500});
    EXPECT_FALSE(o.draft());
    EXPECT_EQ(o.shapes().back().tool, tool);
    EXPECT_EQ(o.shapes().back().width, 8);
  }
  o.set_redact_style("block");
  press(&o, {200, 200});
  release(&o, {200, 200});  // a click commits a one-point shape
  EXPECT_EQ(o.shapes().back().points, std::vector<QPoint>{QPoint(200, 200)});
  EXPECT_EQ(o.shapes().back().style, "block");
  // One pen stroke, one highlighter stroke, the four shapes from the loop and the block.
  ASSERT_EQ(o.shapes().size(), 7u);

  // The selection's edges are inside; a press outside it does nothing at all.
  press(&o, {300, 250});
  release(&o, {300, 250});
  EXPECT_EQ(o.shapes().size(), 8u);
  const int before = activated.count();
  // The selection's last column is 300, so this press misses by one pixel. It starts no draft, and
  // the move into the selection after it has nothing to extend.
  press(&o, {301, 250});
  move(&o, {200, 200});
  release(&o, {200, 200});
  EXPECT_EQ(o.shapes().size(), 8u);
  EXPECT_EQ(activated.count(), before);
  EXPECT_EQ(o.selection_rect(), QRect(100, 100, 201, 151));

  // Undo removes one shape per call, newest first, and nothing once empty.
  o.undo();
  // Takes away the one-point shape made on the selection's corner, which leaves the block at (200,
  // 200) as the newest.
  ASSERT_EQ(o.shapes().size(), 7u);
  EXPECT_EQ(o.shapes().back().style, "block");
  // Ten calls for seven shapes: the three beyond the end must do nothing, and the selection must
  // survive them.
  for (int i = 0; i < 10; ++i) o.undo();
  EXPECT_TRUE(o.shapes().empty());
  EXPECT_EQ(o.selection_rect(), QRect(100, 100, 201, 151));

  // The toolbar's undo reaches the overlay; the shape in progress is not touched.
  o.set_tool("pen");
  press(&o, {120, 120});
  release(&o, {120, 120});
  press(&o, {150, 150});
  move(&o, {160, 160});
  // Comes in the middle of a stroke: the finished shape goes, while the draft stays and is still
  // committed by the release below.
  emit o.toolbar()->undoRequested();
  EXPECT_TRUE(o.shapes().empty());
  ASSERT_TRUE(o.draft());
  release(&o, {160, 160});
  EXPECT_EQ(o.shapes().size(), 1u);
}

TEST_F(OverlayTest, SelectAreaDiscardsSelectionAndShapesAndTheGhostWorksAgain) {
  auto& o = make();
  o.set_last_region(util::Json{{"x", 40}, {"y", 40}, {"w", 200}, {"h", 120}});
  ASSERT_TRUE(key(&o, Qt::Key_Space));
  press(&o, {60, 60});
  release(&o, {90, 90});
  ASSERT_EQ(o.shapes().size(), 1u);
  // The guarded pointer turns null if the toolbar is destroyed, so the checks below can tell a
  // hidden toolbar from a deleted one.
  QPointer<AnnotationToolbar> tb = o.toolbar();
  ASSERT_TRUE(tb && tb->isVisible());

  // Goes through the real button, so it also covers the path from the toolbar's tool signal to the
  // overlay, which discards the selection and the shapes when select is chosen.
  tb->tool_button("select")->click();
  EXPECT_EQ(o.tool(), "select");
  EXPECT_EQ(o.cursor().shape(), Qt::CrossCursor);
  EXPECT_FALSE(o.selection_rect());
  EXPECT_TRUE(o.shapes().empty());
  EXPECT_TRUE(tb);  // hidden, not destroyed
  EXPECT_FALSE(tb->isVisible());
  // The last region is kept apart from the selection, so discarding one leaves the other, and the
  // key below can use it again.
  EXPECT_EQ(o.ghost_rect(), QRect(40, 40, 200, 120));

  ASSERT_TRUE(key(&o, Qt::Key_R));
  EXPECT_EQ(o.selection_rect(), QRect(40, 40, 200, 120));
  EXPECT_EQ(o.toolbar(), tb.data());  // the same toolbar, shown again
  EXPECT_TRUE(tb->isVisible());
  EXPECT_EQ(tb->active_tool(), "pen");

  // Select area without a selection just changes the tool; clearing again clears nothing.
  tb->tool_button("select")->click();
  o.set_tool("select");
  EXPECT_FALSE(o.selection_rect());
  // Clearing twice must be harmless, because another screen may clear an overlay that holds
  // nothing.
  o.clear_selection();
  EXPECT_FALSE(tb->isVisible());
  EXPECT_EQ(o.ghost_rect(), QRect(40, 40, 200, 120));
}

// ---- Windows under the pointer -----------------------------------------------------------------

TEST_F(OverlayTest, HoverShowsTheWindowAClickWouldTake) {
  // The screen starts at y = 100, so the global rectangles below come back 100 higher: 260 becomes
  // 160 and 150 becomes 50.
  auto& o = make(fake_desktop(), QRect(QPoint(0, 100), SCREEN));
  o.set_window_rects({QRect(330, 260, 260, 180), QRect(60, 150, 300, 200)});  // global, topmost first
  ASSERT_EQ(o.window_rects().size(), 2u);
  // The two windows overlap in x = 330 to 359 and y = 160 to 249, and this point lies inside that
  // area, so the order of the list decides.
  hover(&o, {340, 200});
  EXPECT_EQ(o.hover_window(), QRect(330, 160, 260, 180));  // the topmost where they overlap
  hover(&o, {100, 100});
  EXPECT_EQ(o.hover_window(), QRect(60, 50, 300, 200));
  hover(&o, {620, 20});
  EXPECT_FALSE(o.hover_window());
  hover(&o, {100, 100});
  // Leaving the widget brings no further moves, so the highlight has to be dropped by the leave
  // event itself.
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&o, &leave);
  EXPECT_FALSE(o.hover_window());

  // With a selection and a drawing tool there is no hover.
  drag(&o, {10, 10}, {50, 50});
  hover(&o, {100, 100});
  EXPECT_FALSE(o.hover_window());
}

TEST_F(OverlayTest, TurningWindowCaptureOffStopsSnappingForTheRestOfTheCapture) {
  auto& o = make();
  o.set_window_rects({QRect(60, 50, 300, 200)});
  // Kept clear of the window, so that it is plainly a drag. It is needed because the toolbar, and
  // with it the window button, exists only once something has been selected.
  drag(&o, {400, 300}, {500, 380});
  ASSERT_NE(o.toolbar(), nullptr);
  QSignalSpy toggled(&o, &VeltrinOverlay::window_snap_toggled);
  o.set_tool("select");  // the pointer may rest over the window with the select tool
  hover(&o, {100, 100});
  ASSERT_TRUE(o.hover_window());

  o.toolbar()->window_button()->click();
  ASSERT_EQ(toggled.count(), 1);
  // takeFirst also removes the entry, so the next toggle is again expected as a count of one.
  EXPECT_EQ(toggled.takeFirst().at(0).toBool(), false);
  EXPECT_FALSE(o.window_snap_enabled());
  // Switching off empties the list and ends the current highlight at once, without waiting for the
  // pointer to move.
  EXPECT_TRUE(o.window_rects().empty());
  EXPECT_FALSE(o.hover_window());
  press(&o, {100, 100});
  EXPECT_FALSE(o.snap_candidate());
  release(&o, {100, 100});
  EXPECT_FALSE(o.selection_rect());  // a click is only a click now

  // A new list while off is ignored; on again brings nothing back.
  o.set_window_rects({QRect(60, 50, 300, 200)});
  // The list offered while snapping was off was not put aside for later.
  EXPECT_TRUE(o.window_rects().empty());
  drag(&o, {400, 300}, {500, 380});
  o.toolbar()->window_button()->click();
  ASSERT_EQ(toggled.count(), 1);
  EXPECT_EQ(toggled.takeFirst().at(0).toBool(), true);
  EXPECT_TRUE(o.window_snap_enabled());
  // Switching on again only permits new lists. Until somebody passes one, a click finds no window.
  EXPECT_TRUE(o.window_rects().empty());
  o.set_tool("select");
  press(&o, {100, 100});
  release(&o, {100, 100});
  EXPECT_FALSE(o.selection_rect());
}

// ---- Toolbar -----------------------------------------------------------------------------------

TEST_F(OverlayTest, TheToolbarIsSeededSilentlyEachTimeItShows) {
  auto& o = make();
  // These three are set before a toolbar exists, so the overlay has to remember them and hand them
  // over when it creates one.
  o.set_window_snap_supported(false);
  o.set_window_snap_enabled(false);
  o.set_quality("mid");
  drag(&o, {100, 100}, {200, 200});
  AnnotationToolbar* tb = o.toolbar();
  ASSERT_NE(tb, nullptr);
  EXPECT_EQ(tb->parentWidget(), &o);  // a child: it fades and hides with the overlay
  EXPECT_EQ(tb->quality(), "mid");
  EXPECT_FALSE(tb->window_snap());
  EXPECT_FALSE(tb->window_button()->isEnabled());
  EXPECT_EQ(tb->window_button()->toolTip(), "Window detection isn't available on this system");
  EXPECT_FALSE(tb->talk_button()->recording());

  // The user changes things on the toolbar; the overlay follows.
  tb->set_quality("low");
  // Signals are emitted by hand here in place of clicks, to test the wiring into the overlay
  // without relying on the toolbar's layout.
  emit tb->qualitySelected("low");
  emit tb->colorSelected("#4F8FF0");
  emit tb->strokeSelected(2);
  emit tb->redactStyleSelected("block");
  EXPECT_EQ(o.quality(), "low");
  EXPECT_EQ(o.color(), "#4F8FF0");
  EXPECT_EQ(o.stroke(), 2);
  EXPECT_EQ(o.redact_style(), "block");

  // Hidden and shown again: seeded with the overlay's values, and nothing fires.
  o.clear_selection();
  // Changed while the toolbar is hidden and still holds "low". The next show has to replace that
  // with the overlay's value.
  o.set_quality("high");
  o.set_recording(true);
  // Held by pointer because a signal spy cannot be copied or moved into a vector. The
  // argument-free signals share one pointer type and fit in a loop, and the three that carry a
  // value are added one by one.
  std::vector<std::unique_ptr<QSignalSpy>> spies;
  for (auto sig : {&AnnotationToolbar::undoRequested, &AnnotationToolbar::doneRequested,
                   &AnnotationToolbar::cancelRequested, &AnnotationToolbar::talkRequested,
                   &AnnotationToolbar::minimizeRequested})
    spies.push_back(std::make_unique<QSignalSpy>(tb, sig));
  spies.push_back(std::make_unique<QSignalSpy>(tb, &AnnotationToolbar::toolSelected));
  spies.push_back(std::make_unique<QSignalSpy>(tb, &AnnotationToolbar::qualitySelected));
  spies.push_back(std::make_unique<QSignalSpy>(tb, &AnnotationToolbar::windowSnapToggled));
  QSignalSpy snap(&o, &VeltrinOverlay::window_snap_toggled);
  drag(&o, {300, 100}, {400, 200});
  EXPECT_EQ(o.toolbar(), tb);
  EXPECT_EQ(tb->quality(), "high");
  EXPECT_TRUE(tb->talk_button()->recording());
  EXPECT_TRUE(tb->minimize_button()->isVisibleTo(tb));
  EXPECT_FALSE(tb->window_button()->isEnabled());
  // If seeding set off a signal, the overlay would take its own values back as if the user had
  // chosen them, and the snap toggle would be reported onwards.
  for (auto& s : spies) EXPECT_EQ(s->count(), 0);
  EXPECT_EQ(snap.count(), 0);
  EXPECT_EQ(o.color(), "#4F8FF0");  // colour, stroke and style are not reseeded
}

TEST_F(OverlayTest, ToolbarButtonsReachTheCapturerAsSignals) {
  auto& o = make();
  drag(&o, {100, 100}, {200, 200});
  AnnotationToolbar* tb = o.toolbar();
  ASSERT_NE(tb, nullptr);
  // The spies come after the selection, and every button is clicked once, so each signal must
  // arrive exactly once and no click may set off another button's signal.
  QSignalSpy committed(&o, &VeltrinOverlay::committed);
  QSignalSpy cancelled(&o, &VeltrinOverlay::cancelled);
  QSignalSpy voice(&o, &VeltrinOverlay::voice_requested);
  QSignalSpy minimise(&o, &VeltrinOverlay::minimize_requested);
  tb->confirm_button()->click();
  tb->cancel_button()->click();
  tb->talk_button()->click();
  o.set_recording(true);
  tb->minimize_button()->click();
  EXPECT_EQ(committed.count(), 1);
  EXPECT_EQ(cancelled.count(), 1);
  EXPECT_EQ(voice.count(), 1);
  EXPECT_EQ(minimise.count(), 1);
  EXPECT_TRUE(o.isVisible());  // the overlay only reports
}

TEST_F(OverlayTest, ToolbarPlacement) {
  struct Case {
    const char* what;
    QSize overlay;
    QRect selection;
    bool recording;
    // The toolbar's size depends on the fonts, so an expected position is worked out from the real
    // size when the case runs.
    std::function<QPoint(QSize)> where;  // from the toolbar's size
  };
  const QSize wide(1600, 900);
  // Below means 8 past the selection's last row: 100 + 200 - 1 + 8 = 307, and for the 90-pixel
  // selections 100 + 90 - 1 + 8 = 197. If that leaves no room, the toolbar's top is 8 plus its
  // height above the selection. Sideways it follows the selection's left edge but stays 4 inside
  // the overlay, and the left margin wins when the toolbar is wider than the overlay.
  const Case cases[] = {
      {"below, left-aligned", wide, QRect(100, 100, 300, 200), false, [](QSize) { return QPoint(100, 307); }},
      {"above when no room below", wide, QRect(300, 700, 300, 150), false,
       [](QSize t) { return QPoint(300, 700 - t.height() - 8); }},
      {"full screen: inside at (4, 4)", wide, QRect(QPoint(0, 0), wide), false, [](QSize) { return QPoint(4, 4); }},
      {"right edge: 4 inside the screen", wide, QRect(1500, 100, 90, 90), false,
       [&](QSize t) { return QPoint(1600 - t.width() - 4, 197); }},
      {"wider than the overlay: x = 4", QSize(500, 400), QRect(200, 50, 100, 100), false,
       [](QSize) { return QPoint(4, 157); }},
      {"left of the screen: x = 4", wide, QRect(2, 100, 90, 90), false, [](QSize) { return QPoint(4, 197); }},
      {"recording widens it and it is placed again", wide, QRect(1500, 100, 90, 90), true,
       [&](QSize t) { return QPoint(1600 - t.width() - 4, 197); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto& o = make(fake_desktop(c.overlay), QRect(QPoint(0, 0), c.overlay));
    // bottomRight() of a QRect is the last pixel inside, one less than left plus width. A drag
    // counts both ends, so it gives back exactly this rectangle.
    drag(&o, c.selection.topLeft(), c.selection.bottomRight());
    ASSERT_EQ(o.selection_rect(), c.selection);
    AnnotationToolbar* tb = o.toolbar();
    ASSERT_NE(tb, nullptr);
    // Read before recording starts. Recording makes the toolbar wider, and without a second
    // placement it would run over the right margin.
    const int idle_width = tb->width();
    EXPECT_EQ(tb->size(), tb->sizeHint());
    if (c.recording) {
      o.set_recording(true);
      EXPECT_GT(tb->width(), idle_width);
    }
    EXPECT_EQ(tb->pos(), c.where(tb->size()));
    overlays_.clear();
  }
}

TEST_F(OverlayTest, RecordingAndMicLevelsReachTheToolbarOnlyWhenThereIsOne) {
  auto& o = make();
  o.set_mic_level(0.8);  // no toolbar: nothing happens
  // Remembered without a toolbar, unlike the mic levels around it, because it is a state the
  // toolbar must show as soon as it appears.
  o.set_recording(true);
  o.set_mic_level(0.5);
  drag(&o, {100, 100}, {200, 200});
  AnnotationToolbar* tb = o.toolbar();
  ASSERT_NE(tb, nullptr);
  EXPECT_TRUE(tb->talk_button()->recording());  // comes up already recording
  for (double level : {0.25, 1.7, -0.2, std::nan(""), std::numeric_limits<double>::infinity()})
    o.set_mic_level(level);
  const auto& levels = tb->talk_button()->levels();
  // Five levels went in and four are expected: 0.25 stays, 1.7 is cut to 1, -0.2 is raised to 0,
  // the NaN is dropped and infinity is cut to 1.
  EXPECT_EQ(std::vector<double>(levels.end() - 4, levels.end()), (std::vector<double>{0.25, 1.0, 0.0, 1.0}));
  o.set_recording(false);
  EXPECT_FALSE(tb->talk_button()->recording());
  o.set_mic_level(0.9);
  // Stopping clears the wave, and a level that arrives afterwards is not recorded, so all the bars
  // are zero.
  EXPECT_EQ(tb->talk_button()->levels(), std::vector<double>(detail::WAVE_BARS, 0.0));
}

TEST_F(OverlayTest, MinimizeFadesOnceThenHidesAndKeepsWhatTheCaptureNeeds) {
  auto& o = make();
  drag(&o, {100, 100}, {300, 200});
  press(&o, {150, 150});
  release(&o, {180, 170});
  o.set_quality("low");
  o.minimize();
  // Holds from the first moment of the fade, so that clicks already reach what lies underneath
  // while the overlay is still partly visible.
  EXPECT_TRUE(o.testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_TRUE(o.fading());
  // A second call during the fade must not start another animation on the same property.
  o.minimize();
  EXPECT_EQ(o.findChildren<QPropertyAnimation*>().size(), 1);
  auto* anim = o.findChildren<QPropertyAnimation*>()[0];
  EXPECT_EQ(anim->duration(), 260);
  EXPECT_EQ(anim->easingCurve().type(), QEasingCurve::InOutCubic);
  EXPECT_EQ(anim->propertyName(), "windowOpacity");
  EXPECT_EQ(anim->endValue().toDouble(), 0.0);
  // The animation runs in real time, so the event loop has to be kept going until it ends and
  // hides the overlay.
  ASSERT_TRUE(spin_until([&] { return !o.isVisible(); }, 5));
  EXPECT_FALSE(o.fading());
  EXPECT_TRUE(o.testAttribute(Qt::WA_TransparentForMouseEvents));
  // Hiding is not ending: the capture still needs the selection, the shapes, the quality and the
  // picture after the overlay has gone from view.
  EXPECT_EQ(o.selection_rect(), QRect(100, 100, 201, 101));
  EXPECT_EQ(o.shapes().size(), 1u);
  EXPECT_EQ(o.quality(), "low");
  EXPECT_FALSE(o.base().isNull());
}

// ---- Two screens ---------------------------------------------------------------------------------

TEST_F(OverlayTest, TwoScreensShareOneSelection) {
  auto& a = make(fake_desktop(), QRect(QPoint(0, 0), SCREEN));
  auto& b = make(fake_desktop(), QRect(QPoint(640, 0), SCREEN));
  // As the capturer wires them: activation on one clears every other; each probes the others.
  VeltrinOverlay* all[] = {&a, &b};
  for (VeltrinOverlay* o : all) {
    // Runs inside the press, before that overlay has a new selection, so at most one screen holds
    // one at a time.
    QObject::connect(o, &VeltrinOverlay::activated, o, [o, &all] {
      for (VeltrinOverlay* other : all)
        if (other != o) other->clear_selection();
    });
    // Asked when the pointer moves: while another screen holds a selection, this one must not
    // offer its windows.
    o->set_selection_elsewhere_probe([o, &all] {
      for (VeltrinOverlay* other : all)
        if (other != o && other->selection_rect()) return true;
      return false;
    });
  }
  const QRect window(700, 50, 300, 200);  // global
  a.set_window_rects({window, QRect(100, 100, 200, 200)});
  b.set_window_rects({window});

  hover(&b, {100, 100});
  // 700 - 640 = 60, the window's left edge on the second screen. The first screen ends at 639, so
  // the window does not touch it.
  EXPECT_EQ(b.hover_window(), QRect(60, 50, 300, 200));
  drag(&a, {100, 100}, {300, 300});
  ASSERT_TRUE(a.selection_rect());
  press(&a, {150, 150});
  release(&a, {200, 200});
  hover(&b, {120, 110});  // A holds a selection: no hover on B
  EXPECT_FALSE(b.hover_window());

  // A shape started on B... B has no selection: a press there starts one and clears A.
  drag(&b, {50, 50}, {250, 250});
  EXPECT_FALSE(a.selection_rect());
  EXPECT_TRUE(a.shapes().empty());
  ASSERT_NE(a.toolbar(), nullptr);
  EXPECT_FALSE(a.toolbar()->isVisible());
  // Clearing from outside drops the selection and the shapes but leaves the tool alone. A press on
  // A still starts a selection further down although its tool is the pen, because there is no
  // selection to draw in.
  EXPECT_EQ(a.tool(), "pen");  // A keeps its tool and cursor
  EXPECT_EQ(a.cursor().pixmap().cacheKey(), tool_cursor("pen").pixmap().cacheKey());
  hover(&a, {150, 150});
  EXPECT_FALSE(a.hover_window());  // B holds one now

  // Drawing on B clears nothing more on A; a press on A starts a new selection there.
  press(&b, {100, 100});
  release(&b, {120, 120});
  EXPECT_EQ(b.shapes().size(), 1u);
  drag(&a, {10, 10}, {60, 60});
  EXPECT_EQ(a.selection_rect(), QRect(10, 10, 51, 51));
  EXPECT_FALSE(b.selection_rect());
  EXPECT_TRUE(b.shapes().empty());

  // A region spanning both screens: each shows its part and Space takes only that part.
  a.clear_selection();
  const util::Json region{{"x", 500}, {"y", 100}, {"w", 300}, {"h", 100}};
  a.set_last_region(region);
  b.set_last_region(region);
  EXPECT_EQ(a.ghost_rect(), QRect(500, 100, 300, 100));
  // The region begins 500 - 640 = -140 to the left of this screen, so 300 - 140 = 160 columns of
  // it are visible here. The other screen shows the remaining 140.
  EXPECT_EQ(b.ghost_rect(), QRect(-140, 100, 300, 100));
  key(&b, Qt::Key_Space);
  EXPECT_EQ(b.selection_rect(), QRect(0, 100, 160, 100));
  EXPECT_FALSE(a.selection_rect());
}

// ---- The capture may end inside the overlay's own handlers ---------------------------------------

TEST_F(OverlayTest, HandlersThatCloseTheOverlayLeaveNothingBehind) {
  // `signal` says which of the overlay's two ending signals the case reacts to, and `act` causes
  // it on an overlay that already has a selection.
  struct Case {
    const char* what;
    const char* signal;
    std::function<void(VeltrinOverlay&)> act;
  };
  const Case cases[] = {
      {"Esc", "cancelled", [](VeltrinOverlay& o) { key(&o, Qt::Key_Escape); }},
      {"Esc while drawing", "cancelled",
       [](VeltrinOverlay& o) {
         press(&o, {120, 120});
         move(&o, {130, 130});
         key(&o, Qt::Key_Escape);
       }},
      {"Enter", "committed", [](VeltrinOverlay& o) { key(&o, Qt::Key_Return); }},
      {"the toolbar's confirm", "committed", [](VeltrinOverlay& o) { o.toolbar()->confirm_button()->click(); }},
      {"the toolbar's cancel", "cancelled",
       [](VeltrinOverlay& o) {
         // A full mouse press and release instead of click(), so the overlay is closed while the
         // button is still handling its own release event.
         QTest::mouseClick(o.toolbar()->cancel_button(), Qt::LeftButton);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Not made through make(): the handler below deletes it, and an owner in overlays_ would
    // delete it a second time.
    auto* o = new VeltrinOverlay(fake_desktop(), QRect(QPoint(0, 0), SCREEN));
    o->show();
    drag(o, {100, 100}, {300, 300});
    QPointer<VeltrinOverlay> alive(o);
    QPointer<AnnotationToolbar> tb(o->toolbar());
    int ended = 0;
    // The capturer's reaction: the capture ends and every overlay is closed, deleted later.
    auto end = [&ended, o] {
      ++ended;
      o->close();
      o->deleteLater();
    };
    if (std::string(c.signal) == "cancelled")
      QObject::connect(o, &VeltrinOverlay::cancelled, o, end);
    else
      QObject::connect(o, &VeltrinOverlay::committed, o, end);
    c.act(*o);
    EXPECT_EQ(ended, 1);
    // processEvents alone does not carry out deferred deletions that were posted outside a running
    // event loop, so they are sent by name.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    // The overlay must be gone and its child toolbar with it, after exactly one ending signal.
    EXPECT_FALSE(alive);
    EXPECT_FALSE(tb);
  }
}

// ---- Bad input -----------------------------------------------------------------------------------

TEST_F(OverlayTest, ALastRegionIsTakenOnlyWhenItIsWholeAndTouchesTheScreen) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    util::Json region;
    std::optional<QRect> ghost;  // local; overlay at (100, 50)
  };
  // Local values are the global ones less (100, 50). Fractions are cut, so a height of 2.5 becomes
  // 2 and is kept while 1.9 becomes 1 and is refused. Text must be a whole number, though blanks
  // around it and a plus sign are allowed. The region left of the screen ends at -300 + 400 - 1 =
  // 99, one pixel short, and the one below starts at local row 400, one past the last.
  const Case cases[] = {
      {"a plain region", {{"x", 200}, {"y", 150}, {"w", 300}, {"h", 200}}, QRect(100, 100, 300, 200)},
      {"fractions are cut", {{"x", 200.9}, {"y", 150.2}, {"w", 300.7}, {"h", 2.5}}, QRect(100, 100, 300, 2)},
      {"integers in text", {{"x", " 200 "}, {"y", "150"}, {"w", "+300"}, {"h", "200"}}, QRect(100, 100, 300, 200)},
      {"partly off the screen", {{"x", 0}, {"y", 0}, {"w", 150}, {"h", 100}}, QRect(-100, -50, 150, 100)},
      {"not a map", util::Json::array({200, 150, 300, 200}), std::nullopt},
      {"text", "200,150,300,200", std::nullopt},
      {"null", nullptr, std::nullopt},
      {"a key missing", {{"x", 200}, {"y", 150}, {"w", 300}}, std::nullopt},
      {"text that is not a whole number", {{"x", "2e2"}, {"y", 150}, {"w", 300}, {"h", 200}}, std::nullopt},
      {"a fraction in text", {{"x", 200}, {"y", "150.5"}, {"w", 300}, {"h", 200}}, std::nullopt},
      {"words", {{"x", "left"}, {"y", 150}, {"w", 300}, {"h", 200}}, std::nullopt},
      {"a list as a value", {{"x", 200}, {"y", 150}, {"w", util::Json::array({300})}, {"h", 200}}, std::nullopt},
      {"one pixel wide", {{"x", 200}, {"y", 150}, {"w", 1}, {"h", 200}}, std::nullopt},
      {"one pixel high", {{"x", 200}, {"y", 150}, {"w", 300}, {"h", 1.9}}, std::nullopt},
      {"negative size", {{"x", 200}, {"y", 150}, {"w", -300}, {"h", -200}}, std::nullopt},
      {"left of the screen", {{"x", -300}, {"y", 150}, {"w", 400}, {"h", 200}}, std::nullopt},
      {"below the screen", {{"x", 200}, {"y", 450}, {"w", 300}, {"h", 200}}, std::nullopt},
      {"NaN", {{"x", std::nan("")}, {"y", 150}, {"w", 300}, {"h", 200}}, std::nullopt},
      {"infinite width", {{"x", 200}, {"y", 150}, {"w", inf}, {"h", 200}}, std::nullopt},
      {"minus infinity", {{"x", -inf}, {"y", 150}, {"w", 300}, {"h", 200}}, std::nullopt},
      {"1e300", {{"x", 200}, {"y", 150}, {"w", 1e300}, {"h", 200}}, std::nullopt},
      {"beyond 64 bits in text", {{"x", "99999999999999999999999"}, {"y", 150}, {"w", 300}, {"h", 200}},
       std::nullopt},
      {"an int64 edge", {{"x", std::numeric_limits<std::int64_t>::min()}, {"y", 150}, {"w", 300}, {"h", 200}},
       std::nullopt},
      {"wider than any screen", {{"x", 200}, {"y", 150}, {"w", std::int64_t(1) << 40}, {"h", 200}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.region.dump());
    auto& o = make(fake_desktop(), QRect(QPoint(100, 50), SCREEN));
    o.set_last_region(c.region);
    EXPECT_EQ(o.ghost_rect(), c.ghost);
    // Space is accepted exactly when a ghost was kept, so a refused region leaves no hidden trace
    // behind.
    EXPECT_EQ(key(&o, Qt::Key_Space), c.ghost.has_value());
    (void)shot(o);  // paints whatever it holds
    overlays_.clear();
  }
  // A bad region later leaves an earlier good one in place.
  auto& o = make();
  // Stored first, so that the refused region after it would show if a bad value cleared the ghost.
  o.set_last_region(util::Json{{"x", 10}, {"y", 10}, {"w", 50}, {"h", 50}});
  o.set_last_region(util::Json{{"x", 10}, {"y", 10}, {"w", 1e300}, {"h", 50}});
  EXPECT_EQ(o.ghost_rect(), QRect(10, 10, 50, 50));
}

TEST_F(OverlayTest, UnknownOrJunkChoicesFallBackOrAreIgnored) {
  auto& o = make();
  struct StrokeCase {
    util::Json given;
    int stored;
  };
  // Readable numbers are cut to whole ones and held between 1 and 1000: 2.9 gives 2, -40 gives 1
  // and 5000 gives 1000. What cannot be read as a usable whole number gives 1000, and that takes
  // in -1e300 as well, which does not end up at 1.
  const StrokeCase strokes[] = {
      {8, 8},           {2.9, 2},          {"6", 6},          {true, 1},        {0, 1},
      {-40, 1},         {5000, 1000},      {"wide", 1000},    {"3.5", 1000},    {std::nan(""), 1000},
      {1e300, 1000},    {-1e300, 1000},    {nullptr, 1000},   {util::Json::object(), 1000},
      {std::numeric_limits<double>::infinity(), 1000},         {"1" + std::string(30, '0'), 1000},
      {4, 4},
  };
  for (const StrokeCase& c : strokes) {
    o.set_stroke(c.given);
    EXPECT_EQ(o.stroke(), c.stored) << c.given.dump();
  }

  // Tool names have to match exactly, including case and blanks, unlike the quality tier below,
  // where "Mid" is understood.
  for (const char* tool : {"", "eraser", "PEN", " pen", "text"}) {
    o.set_tool(tool);
    EXPECT_EQ(o.tool(), "select") << tool;
  }
  EXPECT_EQ(o.cursor().shape(), Qt::CrossCursor);
  o.set_redact_style("pixelate");
  EXPECT_EQ(o.redact_style(), "blur");
  o.set_redact_style("block");
  EXPECT_EQ(o.redact_style(), "block");
  // An unknown tier gives "high". Blanks are not trimmed here, so " mid " counts as unknown.
  for (const util::Json& tier : {util::Json("ultra"), util::Json(3), util::Json(nullptr), util::Json(" mid ")}) {
    o.set_quality(tier);
    EXPECT_EQ(o.quality(), "high") << tier.dump();
  }
  o.set_quality("Mid");
  EXPECT_EQ(o.quality(), "mid");

  // A colour the painter cannot read is drawn in the default ink.
  o.set_color("not a colour");
  drag(&o, {100, 100}, {300, 300});
  // A thick line, so that the probe in its middle reads solid ink and not an antialiased edge.
  o.set_stroke(8);
  press(&o, {150, 200});
  move(&o, {250, 200});
  release(&o, {250, 200});
  EXPECT_EQ(o.shapes().back().color, "not a colour");
  EXPECT_TRUE(near(at(shot(o), 200, 200), QColor("#EF4444")));
}

TEST_F(OverlayTest, WindowRectanglesOfNoSizeOffScreenOrHugeAreSafe) {
  auto& o = make(fake_desktop(), QRect(QPoint(100, 100), SCREEN));
  // From `small` to `big` is more than an int can count, so the huge rectangle's width cannot be
  // worked out in int. Finding whether it meets the screen has to do without that.
  const int big = std::numeric_limits<int>::max();
  const int small = std::numeric_limits<int>::min();
  o.set_window_rects({
      QRect(150, 150, 0, 0),                        // no size
      QRect(150, 150, 1, 300),                      // one column
      QRect(150, 150, 300, -20),                    // negative
      QRect(-500, -500, 100, 100),                  // off every screen
      QRect(740, 100, 50, 50),                      // just right of this one
      QRect(QPoint(small, small), QPoint(big - 1, big - 1)),  // everything
      QRect(QPoint(big - 10, big - 10), QPoint(big - 1, big - 1)),
      QRect(QPoint(small, 300), QPoint(small + 5, 305)),
  });
  // The screen covers x = 100 to 739, so the window at 740 misses by one column. The others are
  // too thin, have no area or lie far away.
  ASSERT_EQ(o.window_rects().size(), 1u);  // only the huge one touches this screen
  hover(&o, {10, 10});
  ASSERT_TRUE(o.hover_window());
  (void)shot(o);
  press(&o, {10, 10});
  release(&o, {10, 10});
  EXPECT_EQ(o.selection_rect(), QRect(QPoint(0, 0), SCREEN));  // clipped to the screen
  EXPECT_EQ(o.selection_rect_global(), (util::Json{{"x", 100}, {"y", 100}, {"w", 640}, {"h", 400}}));

  // An empty list, then a list whose one window is one pixel too thin, leave nothing to snap.
  o.clear_selection();
  o.set_window_rects({});
  hover(&o, {10, 10});
  EXPECT_FALSE(o.hover_window());
  // 640 wide but a single row high, which could never become a selection, so it is dropped on
  // arrival.
  o.set_window_rects({QRect(100, 100, 640, 1)});
  EXPECT_TRUE(o.window_rects().empty());
}

TEST_F(OverlayTest, AnEmptyOrThrowingProbeMeansNoSelectionElsewhere) {
  auto& o = make();
  o.set_window_rects({QRect(60, 50, 300, 200)});
  o.set_selection_elsewhere_probe([] { return true; });
  hover(&o, {100, 100});
  EXPECT_FALSE(o.hover_window());
  o.set_selection_elsewhere_probe({});
  hover(&o, {100, 101});
  EXPECT_TRUE(o.hover_window());
  // An exception must not escape through Qt's event delivery, so a probe that throws counts as
  // finding no selection.
  o.set_selection_elsewhere_probe([]() -> bool { throw std::runtime_error("the other overlay is gone"); });
  // Moves off the window first, which ends the highlight. The one found by the next move therefore
  // comes from a fresh lookup made with the throwing probe.
  hover(&o, {620, 380});
  hover(&o, {100, 100});
  EXPECT_TRUE(o.hover_window());
}

TEST_F(OverlayTest, WithoutAPictureItStillWorksOnADarkBackground) {
  for (const QPixmap& base : {QPixmap(), QPixmap(0, 0)}) {
    auto& o = make(base);
    EXPECT_TRUE(o.base_image().isNull());
    const QImage waiting = shot(o);
    // With no picture the ground is (20, 20, 28), and the dim goes on top of it as it would on a
    // real desktop.
    EXPECT_TRUE(near(at(waiting, 320, 200), blend(theme::color("dim"), QColor(20, 20, 28))));
    o.set_window_rects({QRect(60, 50, 300, 200)});
    hover(&o, {100, 100});
    const QImage hovering = shot(o);
    // Outlined, but nothing to lift the dim with.
    EXPECT_TRUE(near(at(hovering, 100, 100), blend(theme::color("dim"), QColor(20, 20, 28))));
    // x = 60 is the window's left edge. The outline is still drawn, so the user can see what a
    // click would take.
    EXPECT_TRUE(line_near(hovering, 60, 150, theme::color("sel_accent"),
                          blend(theme::color("dim"), QColor(20, 20, 28))));

    drag(&o, {100, 100}, {300, 300});
    o.set_tool("redact");
    press(&o, {120, 120});
    move(&o, {200, 200});
    release(&o, {200, 200});
    const QImage img = shot(o);
    // With no pixels to mosaic, the default blur style falls back to a solid fill.
    EXPECT_TRUE(near(at(img, 160, 160), QColor("#0B0E12")));  // a blur previews as a block
    EXPECT_TRUE(near(at(img, 250, 250), QColor(20, 20, 28)));  // the selection is not dimmed
    EXPECT_TRUE(o.base().isNull() || o.base().size().isEmpty());
    overlays_.clear();
  }
}

// ---- Painting ------------------------------------------------------------------------------------

TEST_F(OverlayTest, PaintsTheSelectionBrightInsideFourDimBands) {
  for (double dpr : {1.0, 2.0}) {
    SCOPED_TRACE(dpr);
    const QPixmap base = fake_desktop(SCREEN, dpr);
    const QImage raw = base.toImage().convertToFormat(QImage::Format_ARGB32);
    // Scales and cuts the coordinates just as at() does, so both sides of a comparison read the
    // same device pixel.
    auto base_at = [&](int x, int y) { return raw.pixelColor(int(x * dpr), int(y * dpr)); };
    auto& o = make(base);
    drag(&o, {200, 120}, {400, 280});
    // The toolbar is a child and would be rendered into the picture, over the band below the
    // selection.
    o.toolbar()->hide();  // not what is probed here
    const QImage img = shot(o, dpr);
    const QColor dim = theme::color("dim");
    // Inside: the picture itself. Outside, in each band: the picture dimmed.
    for (QPoint p : {QPoint(300, 200), QPoint(210, 270), QPoint(390, 130)})
      EXPECT_TRUE(near(at(img, p.x(), p.y()), base_at(p.x(), p.y()))) << p.x() << "," << p.y();
    // One probe in each band and two near the lower corners. A corner covered by two bands would
    // be dimmed twice and come out too dark.
    for (QPoint p : {QPoint(300, 60), QPoint(300, 340), QPoint(100, 200), QPoint(500, 200), QPoint(630, 390),
                     QPoint(5, 395)})
      EXPECT_TRUE(near(at(img, p.x(), p.y()), blend(dim, base_at(p.x(), p.y())))) << p.x() << "," << p.y();
    // The outline, handles at corners and edge midpoints, and no handle in the middle.
    EXPECT_TRUE(line_near(img, 250, 120, theme::color("sel_accent"), base_at(250, 121)));
    EXPECT_TRUE(line_near(img, 400, 160, theme::color("sel_accent"), base_at(399, 160)));
    // Four corners and four edge midpoints, where 300 and 200 are halfway along the sides. The
    // wider tolerance allows for antialiasing on something this small.
    for (QPoint p : {QPoint(200, 120), QPoint(300, 120), QPoint(400, 120), QPoint(200, 200), QPoint(400, 200),
                     QPoint(200, 280), QPoint(300, 280), QPoint(400, 280)})
      EXPECT_TRUE(near(at(img, p.x(), p.y()), theme::color("handle_fill"), 10)) << p.x() << "," << p.y();
    EXPECT_TRUE(near(at(img, 300, 200), base_at(300, 200)));
    // The badge above the selection, left-aligned with it.
    const QFontMetrics fm(theme::mono_font(11, QFont::DemiBold));
    // The badge is the text height plus 8 and ends 6 above the selection, so its top is at 120 - 6
    // - bh. The probe is two rows below that, above the text.
    const int bh = fm.height() + 8;
    // The badge is translucent and lies on the dimmed part, so the expected colour is two blends:
    // the dim on the picture, then the badge on that.
    const QColor badge = blend(theme::color("badge_bg"), blend(dim, base_at(210, 120 - 6 - bh + 2)));
    EXPECT_TRUE(near(at(img, 210, 120 - 6 - bh + 2), badge, 6));
    EXPECT_EQ(detail::size_badge_text(*o.selection_rect()), QString::fromUtf8("201 × 161"));
    overlays_.clear();
  }
}

TEST_F(OverlayTest, BadgeGoesInsideNearTheTopAndCountsLogicalPixels) {
  const QFontMetrics fm(theme::mono_font(11, QFont::DemiBold));
  const int bh = fm.height() + 8;
  auto& o = make(fake_desktop(SCREEN, 2.0));
  // Top less than badge height + 8 from the overlay's top: inside, 6 below the top edge.
  drag(&o, {100, bh + 7}, {299, 200});
  // The drag ends at row 200, so the height is 200 - (bh + 7) + 1, which is what the last term
  // says.
  ASSERT_EQ(o.selection_rect(), QRect(100, bh + 7, 200, 200 - bh - 6));
  const QImage img = shot(o, 2.0);
  const QColor dim = theme::color("dim");
  const QImage raw = o.base().toImage().convertToFormat(QImage::Format_ARGB32);
  auto base_at = [&](int x, int y) { return raw.pixelColor(x * 2, y * 2); };
  // Two rows into a badge that starts 6 below the top edge. Inside the selection the picture is
  // not dimmed, so one blend is enough.
  EXPECT_TRUE(near(at(img, 110, bh + 7 + 6 + 2), blend(theme::color("badge_bg"), base_at(110, bh + 15)), 6));
  EXPECT_TRUE(near(at(img, 110, 4), blend(dim, base_at(110, 4))));
  // One row lower and it sits above.
  o.clear_selection();
  drag(&o, {100, bh + 8}, {299, 200});
  const QImage above = shot(o, 2.0);
  // With the selection at bh + 8 the badge starts at bh + 8 - 6 - bh = 2, so row 4 is now inside
  // it, although the same point was plain dim before.
  EXPECT_TRUE(near(at(above, 110, 4), blend(theme::color("badge_bg"), blend(dim, base_at(110, 4))), 6));

  // 400 x 200 device pixels at ratio 2 are 200 x 100.
  o.clear_selection();
  drag(&o, {100, 150}, {299, 249});
  EXPECT_EQ(o.selection_rect()->size(), QSize(200, 100));
  EXPECT_EQ(detail::size_badge_text(*o.selection_rect()), QString::fromUtf8("200 × 100"));
}

TEST_F(OverlayTest, HoverWindowIsLiftedAndGhostHasItsPillCentredOnTheVisiblePart) {
  const QPixmap base = fake_desktop();
  const QImage raw = base.toImage().convertToFormat(QImage::Format_ARGB32);
  const QColor dim = theme::color("dim");
  auto& o = make(base);
  o.set_window_rects({QRect(330, 160, 260, 180)});
  hover(&o, {400, 250});
  QImage img = shot(o);
  // The hovered window is shown without the dim, just as it would look once selected. When the
  // pointer leaves it, the same pixel has to be dimmed again.
  EXPECT_TRUE(near(at(img, 400, 250), raw.pixelColor(400, 250)));
  EXPECT_TRUE(near(at(img, 200, 250), blend(dim, raw.pixelColor(200, 250))));
  EXPECT_TRUE(line_near(img, 330, 250, theme::color("sel_accent"), raw.pixelColor(331, 250)));
  hover(&o, {20, 20});
  img = shot(o);
  EXPECT_TRUE(near(at(img, 400, 250), blend(dim, raw.pixelColor(400, 250))));

  // A ghost running off the left and bottom: its pill sits on the middle of what shows.
  o.set_last_region(util::Json{{"x", -200}, {"y", 300}, {"w", 500}, {"h", 200}});
  ASSERT_EQ(o.ghost_rect(), QRect(-200, 300, 500, 200));
  img = shot(o);
  // Columns 0 to 299 and rows 300 to 399 remain on the screen, so the pill is expected around
  // (149, 349). The middle of the whole ghost would be near x = 49.
  const QRect visible(0, 300, 300, 100);
  const QPoint c = visible.center();
  const QFontMetrics fm(theme::ui_font(11, QFont::DemiBold));
  const int pw = fm.horizontalAdvance("Space to reuse") + 18;
  // Three pixels in from the pill's left end. The 18 added to the text width leave about 9 on
  // either side, so the probe meets the background and not a letter.
  const QColor pill = blend(theme::color("badge_bg"), blend(dim, raw.pixelColor(c.x() - pw / 2 + 3, c.y())));
  EXPECT_TRUE(near(at(img, c.x() - pw / 2 + 3, c.y() + 1), pill, 8));
  EXPECT_TRUE(near(at(img, c.x() + pw / 2 - 3, c.y() + 1), pill, 8));
  EXPECT_FALSE(near(at(img, c.x() - pw / 2 - 4, c.y()), pill, 8));
  // The dashed outline shows faintly on the visible top edge.
  bool outline = false;
  // The line is dashed and a single probe might fall into a gap, so the edge is searched until one
  // pixel differs from the dimmed picture.
  for (int x = 0; x < 290 && !outline; ++x)
    outline = !near(at(img, x, 300), blend(dim, raw.pixelColor(x, 300)), 10);
  EXPECT_TRUE(outline);

  // With a selection neither hover nor ghost is drawn.
  drag(&o, {450, 20}, {600, 100});
  img = shot(o);
  // The pill's middle shows the dimmed picture again, although the ghost itself is still stored.
  EXPECT_TRUE(near(at(img, c.x(), c.y()), blend(dim, raw.pixelColor(c.x(), c.y()))));
}

TEST_F(OverlayTest, HintLineHasFourWaitingTextsAndOneAnnotatingText) {
  EXPECT_EQ(detail::hint_text(false, false, false), QString::fromUtf8("Drag to select · Esc to cancel"));
  EXPECT_EQ(detail::hint_text(false, true, false),
            QString::fromUtf8("Drag to select · click a window to snap · Esc to cancel"));
  EXPECT_EQ(detail::hint_text(false, false, true),
            QString::fromUtf8("Drag to select · Space to reuse the last region · Esc to cancel"));
  EXPECT_EQ(detail::hint_text(false, true, true),
            QString::fromUtf8(
                "Drag to select · click a window to snap · Space to reuse the last region · Esc to cancel"));
  EXPECT_EQ(detail::hint_text(true, true, true),
            QString::fromUtf8("Mark it up · speak your prompt · Enter or Done to finish · Esc to cancel"));

  // What the overlay draws: the right text at the baseline (16, 26), by the extent of its ink.
  const QFontMetrics fm(theme::ui_font(12));
  // Looks through the top 40 rows for pixels that differ from dimmed white and returns the
  // rightmost column and the first and last rows with ink. If nothing is drawn, right stays -1 and
  // the width check fails.
  auto ink_extent = [&](VeltrinOverlay& o) {
    const QImage img = shot(o);
    int right = -1, top = 1000, bottom = -1;
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < img.width(); ++x)
        if (!near(img.pixelColor(x, y), blend(theme::color("dim"), Qt::white), 8)) {
          right = std::max(right, x);
          top = std::min(top, y);
          bottom = std::max(bottom, y);
        }
    return std::array<int, 3>{right, top, bottom};
  };
  QPixmap white(SCREEN);
  white.fill(Qt::white);
  auto& o = make(white);
  for (int variant = 0; variant < 4; ++variant) {
    // Bit 0 stands for windows and bit 1 for the ghost. The order matters, because a ghost stays
    // once it is set: variants 0 and 1 have to run before 2 and 3.
    const bool windows = variant & 1, ghost = variant & 2;
    o.set_window_rects(windows ? std::vector<QRect>{QRect(300, 300, 100, 80)} : std::vector<QRect>{});
    if (ghost) o.set_last_region(util::Json{{"x", 500}, {"y", 300}, {"w", 100}, {"h", 80}});
    const auto [right, top, bottom] = ink_extent(o);
    // The text starts at x = 16, so its right end gives away which of the four texts was drawn.
    // The 3 pixels allow for the blank margin inside the last letter.
    const int want = 16 + fm.horizontalAdvance(detail::hint_text(false, windows, ghost));
    EXPECT_NEAR(right, want, 3) << variant;
    EXPECT_GE(top, 26 - fm.ascent() - 1);
    EXPECT_LE(bottom, 26 + fm.descent() + 1);
  }
}

// The hint is read on the dimmed screen: in both palettes its ink stands out from the dim over
// an ordinary grey desktop at least as much as body text must (4.5 : 1).
TEST_F(OverlayTest, TheHintLineIsReadableOnTheDimInBothPalettes) {
  QPixmap grey(SCREEN);
  grey.fill(QColor(128, 128, 128));
  const QFontMetrics fm(theme::ui_font(12));
  const int right = 16 + fm.horizontalAdvance(detail::hint_text(false, false, false));
  for (const char* mode : {"light", "dark"}) {
    theme::manager().set_mode(mode);
    auto& o = make(grey);
    const QImage img = shot(o);
    const QColor backdrop = blend(theme::color("dim"), QColor(128, 128, 128));
    // The best contrast in the text's area counts, since antialiased edges mix with the background
    // and always score lower than the solid core of a letter.
    double best = 1.0;
    for (int y = 26 - fm.ascent(); y <= 26 + fm.descent(); ++y)
      for (int x = 16; x <= right; ++x) best = std::max(best, detail::contrast_ratio(img.pixelColor(x, y), backdrop));
    EXPECT_GE(best, 4.5) << mode;
    // The same demand on the colour itself, laid on the backdrop by calculation, so the result
    // does not rest on how the font was rasterised.
    EXPECT_GE(detail::contrast_ratio(detail::over(detail::hint_color(), backdrop), backdrop), 4.5) << mode;
  }
  theme::manager().set_mode("light");
}

TEST_F(OverlayTest, ShapesAreClippedToTheSelectionAndBlurShowsTheRealPixelsMosaicked) {
  const QPixmap base = fake_desktop();
  const QImage raw = base.toImage().convertToFormat(QImage::Format_ARGB32);
  auto& o = make(base);
  drag(&o, {50, 40}, {380, 260});
  // A highlighter stroke along the right edge: half of it would fall outside.
  o.set_tool("highlight");
  // On the selection's last column. The highlighter is 16 wide, so about 8 pixels would reach past
  // it: x = 376 must show ink and x = 386 must not.
  press(&o, {380, 60});
  move(&o, {380, 100});
  release(&o, {380, 100});
  // A blur over the coloured row of the document.
  o.set_tool("redact");
  press(&o, {80, 205});
  move(&o, {319, 239});
  release(&o, {319, 239});
  const QImage img = shot(o);
  const QColor dim = theme::color("dim");
  EXPECT_TRUE(near(at(img, 386, 80), blend(dim, raw.pixelColor(386, 80))));  // clipped
  EXPECT_FALSE(near(at(img, 376, 80), raw.pixelColor(376, 80)));             // ink inside

  // The redaction shows the picture's own colours under it, in blocks of 240 / 12 = 20 pixels
  // across: the row's 30-pixel colour fields do not show through sharply.
  std::set<QRgb> seen;
  // The colours the picture has in the redacted area. Each one in the mosaic has to be among them,
  // which rules out averaging, since that would mix new colours.
  std::set<QRgb> source;
  for (int y = 205; y <= 239; ++y)
    for (int x = 80; x <= 319; ++x) {
      seen.insert(img.pixel(x, y));
      source.insert(raw.pixel(x, y));
    }
  for (QRgb c : seen) EXPECT_TRUE(source.count(c)) << QColor(c).name().toStdString();
  EXPECT_GE(seen.size(), 3u);  // not a solid bar
  // Every pixel in a 20-wide block must equal the block's first one in that row. The source
  // changes colour every 30 pixels, so unmosaicked content would fail in the second block, where x
  // = 110 falls in the middle.
  for (int y : {206, 220, 236})
    for (int block = 0; block < 12; ++block)
      for (int x = 80 + block * 20; x < 80 + block * 20 + 20; ++x)
        ASSERT_EQ(img.pixel(x, y), img.pixel(80 + block * 20, y)) << x << "," << y;
}

// ---- Screenshots ---------------------------------------------------------------------------------

TEST_F(OverlayTest, ScreenshotsInLightAndDark) {
  // Wide enough for the whole toolbar beside the selections.
  const QSize screen(1000, 560);
  const QRect area(QPoint(0, 0), screen);
  // Hides the fixture's make() inside this test, which is why the call has to name OverlayTest.
  // The overlays still go to the fixture's list and live until it is cleared at the end of each
  // palette.
  auto make = [&](double dpr = 1.0) -> VeltrinOverlay& { return OverlayTest::make(fake_desktop(screen, dpr), area); };
  for (const char* mode : {"light", "dark"}) {
    theme::manager().set_mode(mode);
    const std::string m = mode;
    {
      auto& o = make();
      o.set_window_rects({QRect(330, 160, 260, 180), QRect(60, 50, 300, 200)});
      o.set_last_region(util::Json{{"x", 40}, {"y", 240}, {"w", 240}, {"h", 130}});
      hover(&o, {450, 250});
      ASSERT_TRUE(o.hover_window());
      EXPECT_FALSE(test::save_screen(shot(o), "overlay_waiting_" + m).empty());
    }
    {
      auto& o = make();
      drag(&o, {60, 74}, {420, 300});
      o.set_tool("pen");
      press(&o, {90, 130});
      // Twenty steps of 8 pixels trace a wave up to 12 high from x = 98 to 250, so the picture
      // shows a curved stroke instead of a straight line.
      for (int i = 1; i <= 20; ++i) move(&o, {90 + i * 8, 130 + int(12 * std::sin(i / 3.0))});
      release(&o, {250, 130});
      o.set_tool("arrow");
      o.set_color("#4F8FF0");
      press(&o, {410, 290});
      move(&o, {340, 255});
      release(&o, {340, 255});
      o.set_tool("redact");
      press(&o, {80, 205});
      move(&o, {320, 240});
      release(&o, {320, 240});
      EXPECT_FALSE(test::save_screen(shot(o), "overlay_annotating_" + m).empty());
    }
    {
      auto& o = make();
      // Only 10 rows lie above the selection, less than the badge needs, so it is drawn inside.
      drag(&o, {150, 10}, {450, 200});
      EXPECT_FALSE(test::save_screen(shot(o), "overlay_badge_inside_" + m).empty());
    }
    {
      auto& o = make();
      // The upper 80 rows are off the screen, so the pill has to sit in the middle of the 180 that
      // show.
      o.set_last_region(util::Json{{"x", 400}, {"y", -80}, {"w", 400}, {"h", 260}});
      EXPECT_FALSE(test::save_screen(shot(o), "overlay_ghost_offscreen_" + m).empty());
    }
    {
      auto& o = make(2.0);
      drag(&o, {100, 150}, {299, 249});
      // Comes before the levels, which are dropped while nothing is being recorded.
      o.set_recording(true);
      for (double l : {0.2, 0.6, 0.9, 0.4, 0.7, 0.3}) o.set_mic_level(l);
      EXPECT_FALSE(test::save_screen(shot(o, 2.0), "overlay_dpr2_" + m).empty());
    }
    overlays_.clear();
  }
}

// ---- Tool cursors --------------------------------------------------------------------------------

TEST(ToolCursor, GlyphCursorsHaveTheirHotSpotsAtTheTipAndAreBuiltOnce) {
  ASSERT_NE(test::gui_app(), nullptr);
  struct Case {
    const char* tool;
    // In logical pixels, while the glyph image is 56 device pixels at ratio 2, that is 28 across.
    // (5, 5) is therefore device pixel (10, 10).
    QPoint hot;
    QPoint pointing;  // the direction the tip points
  };
  const Case cases[] = {{"pen", {5, 5}, {-1, -1}}, {"highlight", {6, 6}, {-1, -1}}, {"arrow", {22, 6}, {1, -1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    const QCursor cur = tool_cursor(c.tool);
    EXPECT_EQ(cur.shape(), Qt::BitmapCursor);
    EXPECT_EQ(cur.hotSpot(), c.hot);
    const QImage img = cur.pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(img.size(), QSize(56, 56));
    EXPECT_EQ(cur.pixmap().devicePixelRatio(), 2.0);
    // The tip, the white glyph's foremost pixels in the direction it points (a chisel's whole
    // edge, a nib's point), lies on the hot spot.
    std::vector<QPoint> white;
    int best = std::numeric_limits<int>::min();
    int halo = 0;
    // How far a pixel lies in the pointing direction, larger meaning nearer the tip. For the pen
    // (10, 10) scores -20 and (40, 40) scores -80; for the arrow (44, 12) scores 32.
    auto score = [&](QPoint p) { return p.x() * c.pointing.x() + p.y() * c.pointing.y(); };
    for (int y = 0; y < 56; ++y)
      for (int x = 0; x < 56; ++x) {
        const QColor px = img.pixelColor(x, y);
        // Nearly opaque and light counts as glyph, nearly opaque and dark as its outline. The
        // blended pixels between the two are in neither group.
        if (px.alpha() > 200 && px.lightness() > 230) {
          white.emplace_back(x, y);
          best = std::max(best, score(white.back()));
        } else if (px.alpha() > 200 && px.lightness() < 40) {
          ++halo;
        }
      }
    EXPECT_GT(white.size(), 50u);
    EXPECT_GT(halo, int(white.size()) / 2);  // an outline all round
    QPointF sum;
    int n = 0;
    for (QPoint p : white)
      if (score(p) >= best - 2) sum += QPointF(p) + QPointF(0.5, 0.5), ++n;
    // The average of the foremost pixels' centres, halved to get from device to logical pixels, so
    // it can be compared with the hot spot.
    const QPointF tip_logical = sum / n / 2.0;
    EXPECT_LE(QLineF(tip_logical, QPointF(c.hot)).length(), 1.5)
        << "tip at " << tip_logical.x() << "," << tip_logical.y();
  }
  // The pen and highlighter are flipped: unflipped, the pen's nib points down-left.
  const QImage pen = tool_cursor("pen").pixmap().toImage();
  // Device pixel (10, 10) is the pen's hot spot and has ink, while the lower left, where an
  // unflipped nib would be, is empty.
  EXPECT_GT(qAlpha(pen.pixel(10, 10)), 0);
  EXPECT_EQ(qAlpha(pen.pixel(9, 47)), 0);

  for (const char* tool : {"select", "rect", "line", "redact", "eraser", ""})
    EXPECT_EQ(tool_cursor(tool).shape(), Qt::CrossCursor) << tool;
  // The count is for the whole process, and the three glyph cursors have been asked for by now.
  // The cross cursors add nothing to it, so it must be 3 whatever ran before.
  const int built = detail::tool_cursor_builds();
  EXPECT_EQ(built, 3);
  for (int i = 0; i < 5; ++i)
    for (const char* tool : {"pen", "highlight", "arrow", "rect"}) tool_cursor(tool);
  // Twenty more requests build nothing new.
  EXPECT_EQ(detail::tool_cursor_builds(), built);
  EXPECT_EQ(tool_cursor("pen").pixmap().cacheKey(), tool_cursor("pen").pixmap().cacheKey());

  // The three glyphs on a mid grey, enlarged four times, each hot spot marked by a red pixel.
  QImage sheet(3 * 64, 64, QImage::Format_ARGB32_Premultiplied);
  sheet.fill(QColor(120, 130, 140));
  QPainter p(&sheet);
  int x = 4;
  for (const Case& c : cases) {
    const QPixmap pm = tool_cursor(c.tool).pixmap();
    p.drawImage(QPoint(x, 4), pm.toImage());
    p.fillRect(QRect(x + c.hot.x() * 2, 4 + c.hot.y() * 2, 1, 1), Qt::red);
    x += 64;
  }
  // The painter has to let go of the image before it is scaled and saved.
  p.end();
  EXPECT_FALSE(test::save_screen(sheet.scaled(sheet.size() * 4), "overlay_cursors").empty());
}

// ---- The macOS window level --------------------------------------------------------------------

class RecordingLayer : public window_level::Layer {
 public:
  explicit RecordingLayer(int mode) : mode_(mode) {}
  std::string raise_above_menu_bar(std::uintptr_t view) override {
    // Noted before the outcome is decided, so a call that is refused or throws is counted as well.
    views.push_back(view);
    // Text in the result means failure, and an empty string means success.
    if (mode_ == 1) return "refused";
    if (mode_ == 2) throw std::runtime_error("AppKit went away");
    return {};
  }
  // The window handles passed in, in call order. Public so that the test can read it afterwards.
  std::vector<std::uintptr_t> views;

 private:
  // 0 succeeds, 1 returns an error text and 2 throws.
  int mode_;
};

TEST_F(OverlayTest, TheWindowLevelIsRaisedOnEveryShowAndFailuresAreIgnored) {
  for (int mode : {0, 1, 2}) {
    // Shared with the test, so the recorded calls can still be read after the layer has been
    // uninstalled.
    auto layer = std::make_shared<RecordingLayer>(mode);
    window_level::install(layer);
    auto& o = make();
    o.hide();
    o.show();
    // Before the assertions, because a fatal one returns at once and would leave the fake
    // installed for the tests that follow.
    window_level::install(nullptr);
    // make() shows the overlay once and the hide and show add a second time. A layer that fails or
    // throws on the first show must be tried again on the next, and the overlay stays visible all
    // the same.
    ASSERT_EQ(layer->views.size(), 2u) << mode;
    EXPECT_EQ(layer->views[0], static_cast<std::uintptr_t>(o.winId()));
    EXPECT_TRUE(o.isVisible());
    overlays_.clear();
  }
  // Off macOS the process's own layer does nothing and says so by succeeding.
  EXPECT_EQ(window_level::current()->raise_above_menu_bar(0), "");
}

}  // namespace
}  // namespace vv::veltrin
