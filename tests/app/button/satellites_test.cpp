/*
 * Checks HoverTab, ModeTab and HoverHint through their sizes, window flags, signals and painted
 * pixels and, for the hint, its placement and fade. The tabs are driven without a real pointer:
 * helpers in the fixture send events straight to the widget, and shot() paints it into an image
 * for comparison. The hint is really shown, so the tests that follow its fade must let the event
 * loop run. The theme mode is state shared through theme::manager(), which the fixture sets before
 * and after each test.
 */
#include "veltrinvoice/app/button/satellites.h"

#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include "support/gui_app.h"
#include "veltrinvoice/ui/theme.h"

namespace vv::app {
namespace {

class SatelliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Widgets need the application object first. A fatal failure here makes gtest skip the test
    // body, so no widget is built without it.
    ASSERT_NE(test::gui_app(), nullptr);
    theme::manager().set_mode("light");
  }
  void TearDown() override { theme::manager().set_mode("system"); }
  static QRect area() { return QGuiApplication::primaryScreen()->availableGeometry(); }
  static void enter(QWidget& w) {
    QEnterEvent ev(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&w, &ev);
  }
  static void leave(QWidget& w) {
    QEvent ev(QEvent::Leave);
    QApplication::sendEvent(&w, &ev);
  }
  static void press(QWidget& w, Qt::MouseButton button) {
    QMouseEvent ev(QEvent::MouseButtonPress, QPointF(10, 10), QPointF(10, 10), QPointF(10, 10), button, button,
                   Qt::NoModifier);
    QApplication::sendEvent(&w, &ev);
  }
  // The widget as it paints, on a transparent canvas.
  static QImage shot(QWidget& w) {
    // Painting only the children flag leaves out the window background, so pixels the widget
    // doesn't paint keep an alpha of 0, which the pixel tests rely on.
    QImage img(w.size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    w.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    return img;
  }
};

// Scales 7.0 and 0.0 must give the sizes of 1.5 and 0.5, the ends of the range. Halves round to
// even: plain rounding up would turn 14.5 into 15 and 40.5 into 41.
TEST_F(SatelliteTest, TabsAreSizedByTheClampedScale) {
  struct Case {
    double scale;
    QSize history, mode;
  } cases[] = {{1.0, {44, 66}, {27, 29}},
               {0.5, {22, 33}, {14, 14}},  // 13.5 and 14.5 go to the even neighbours
               {1.5, {66, 99}, {40, 44}},  // 40.5 -> 40, 43.5 -> 44
               {7.0, {66, 99}, {40, 44}},
               {0.0, {22, 33}, {14, 14}}};
  for (const auto& c : cases) {
    HoverTab h(c.scale);
    ModeTab m(c.scale);
    EXPECT_EQ(h.size(), c.history) << c.scale;
    EXPECT_EQ(m.size(), c.mode) << c.scale;
  }
}

TEST_F(SatelliteTest, SatellitesNeverTakeTheFocus) {
  HoverTab h;
  ModeTab m;
  HoverHint hint;
  for (QWidget* w : std::initializer_list<QWidget*>{&h, &m, &hint}) {
    EXPECT_TRUE(w->windowFlags() & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(w->windowFlags() & Qt::FramelessWindowHint);
    // Qt::Tool shares bits with the other window types, so a plain bit test would pass for an
    // ordinary window too. The type has to be masked out and compared whole.
    EXPECT_EQ(w->windowFlags() & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(w->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(w->testAttribute(Qt::WA_TranslucentBackground));
  }
  // Clicks fall through the hint; the tabs take them.
  EXPECT_TRUE(hint.windowFlags() & Qt::WindowTransparentForInput);
  EXPECT_TRUE(hint.testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_FALSE(h.windowFlags() & Qt::WindowTransparentForInput);
  EXPECT_TRUE(m.toolTip().isEmpty());
}

TEST_F(SatelliteTest, HoverAndLeftPressSignals) {
  HoverTab h;
  QSignalSpy hover(&h, &HoverTab::hover_changed);
  QSignalSpy clicked(&h, &HoverTab::clicked);
  enter(h);
  EXPECT_TRUE(h.hovered());
  leave(h);
  // Fatal, because the next lines index both recorded signals.
  ASSERT_EQ(hover.count(), 2);
  EXPECT_TRUE(hover[0][0].toBool());
  EXPECT_FALSE(hover[1][0].toBool());
  press(h, Qt::RightButton);
  EXPECT_EQ(clicked.count(), 0);
  press(h, Qt::LeftButton);
  EXPECT_EQ(clicked.count(), 1);

  ModeTab m;
  QSignalSpy mclicked(&m, &ModeTab::clicked);
  press(m, Qt::LeftButton);
  EXPECT_EQ(mclicked.count(), 1);
}

TEST_F(SatelliteTest, CountTextAndColourRules) {
  EXPECT_EQ(HoverTab::count_text(100), "99+");
  EXPECT_EQ(HoverTab::count_text(99), "99");
  EXPECT_EQ(HoverTab::count_text(1), "1");
  ModeTab m;
  EXPECT_EQ(m.color(), "#4F8FF0");
  m.set_color("");
  EXPECT_EQ(m.color(), "#4F8FF0");
  m.set_color("#22C55E");
  EXPECT_EQ(m.color(), "#22C55E");
}

TEST_F(SatelliteTest, ActiveHistoryTabIsSolidWhetherOrNotHovered) {
  HoverTab h;
  h.set_active(true);
  const QImage plain = shot(h);
  enter(h);
  const QImage hovered = shot(h);
  EXPECT_EQ(plain, hovered);
  // A fill pixel near the bottom of the button (clear of the glyph) is the confirm colour.
  const QColor fill = QColor::fromRgba(plain.pixel(22, 45));
  // Looked up under the same light mode the tab was painted in; the tolerance of 3 leaves room for
  // small blending differences.
  const QColor confirm = theme::color("confirm_bg");
  EXPECT_NEAR(fill.red(), confirm.red(), 3);
  EXPECT_NEAR(fill.blue(), confirm.blue(), 3);
}

TEST_F(SatelliteTest, CountMovesTheGlyphUp) {
  HoverTab h;
  const QImage none = shot(h);
  h.set_count(12);
  const QImage some = shot(h);
  EXPECT_NE(none, some);
  // Without a count the glyph is centred (top at 21); rows 13..20 stay empty of it.
  auto ink = [](const QImage& img, int y0, int y1) {
    // Counts dark, mostly opaque pixels in columns 16 to 27, the middle of a 44 px wide tab, with
    // both row bounds included. The alpha test is needed because an untouched transparent pixel is
    // 0 and would pass as dark. The darkness limit assumes a dark glyph on a light tab.
    int n = 0;
    for (int y = y0; y <= y1; ++y)
      for (int x = 16; x < 28; ++x)
        if (qGray(img.pixel(x, y)) < 150 && qAlpha(img.pixel(x, y)) > 100) ++n;
    return n;
  };
  EXPECT_EQ(ink(none, 14, 19), 0);
  EXPECT_GT(ink(some, 14, 19), 0);
}

TEST_F(SatelliteTest, TabsAndHintRenderForReview) {
  for (const char* mode : {"light", "dark"}) {
    // Set before the widgets of this round are built; TearDown undoes the last mode.
    theme::manager().set_mode(mode);
    std::vector<QImage> row;
    for (int variant = 0; variant < 5; ++variant) {
      HoverTab h(1.5);  // the largest scale
      if (variant == 1) h.set_count(12);
      if (variant == 2) h.set_count(150);
      if (variant == 3) enter(h);
      if (variant == 4) h.set_active(true);
      row.push_back(shot(h));
    }
    for (int variant = 0; variant < 3; ++variant) {
      ModeTab m(1.5);
      m.set_color("#22C55E");
      if (variant == 1) enter(m);
      if (variant == 2) m.set_active(true);
      row.push_back(shot(m));
    }
    HoverHint hint;
    hint.show_above("History", QRectF(area().left() + 300, area().top() + 300, 28, 46));
    // The wait runs the event loop, without which the fade-in would not advance.
    ASSERT_TRUE(QTest::qWaitFor([&] { return hint.opacity() >= 0.999; }, 2000));
    row.push_back(shot(hint));
    int w = 0, hgt = 0;
    for (const auto& i : row) {
      EXPECT_FALSE(i.isNull());
      // Each image takes its width plus a gap of 8, the same step the drawing loop uses. The tabs
      // alone need 5 * (66 + 8) + 3 * (40 + 8) = 514 px; a change to one loop must be made in the
      // other.
      w += i.width() + 8;
      hgt = std::max(hgt, i.height());
    }
    QImage sheet(w, hgt, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(QColor("#8a8f99"));
    QPainter p(&sheet);
    int x = 0;
    for (const auto& i : row) {
      p.drawImage(x, 0, i);
      x += i.width() + 8;
    }
    // Painting must be finished before the sheet is handed on to be saved.
    p.end();
    EXPECT_FALSE(test::save_screen(sheet, std::string("tabs_and_hint_") + mode).empty());
  }
}

TEST_F(SatelliteTest, HintSitsAboveItsAnchorOrBelowWithoutRoomAndStaysOnScreen) {
  const QRect a = area();
  HoverHint hint;
  const QRectF anchor(a.left() + 400, a.top() + 300, 41, 38);
  hint.show_above("Voice", anchor);
  EXPECT_TRUE(hint.isVisible());
  const int bubble_bottom = hint.y() + hint.height() - HoverHint::MARGIN;
  // The widget reaches MARGIN beyond the bubble, so that is taken off first. With a gap of 7 the
  // bubble ends at 293 below the area's top.
  EXPECT_EQ(bubble_bottom, 300 + a.top() - HoverHint::GAP);
  // The anchor's centre falls on a half pixel (400 + 20.5) while the window sits on whole ones,
  // hence the slack of 1.
  EXPECT_NEAR(hint.x() + hint.width() / 2.0, anchor.center().x(), 0.5 + 0.5);

  // At the very top: below the anchor, 7 px from its bottom edge.
  hint.show_above("Voice", QRectF(a.left() + 400, a.top(), 41, 38));
  EXPECT_EQ(hint.y() + HoverHint::MARGIN, a.top() + 38 + HoverHint::GAP);
  // At the left edge: clamped to the area.
  hint.show_above("A rather long hint text", QRectF(a.left(), a.top() + 300, 10, 10));
  // Centred on the anchor, 5 px in from the edge, the hint would start off screen. It is the
  // window, margin included, that is held at the edge.
  EXPECT_EQ(hint.x(), a.left());
}

TEST_F(SatelliteTest, HintFadeOutRunsOnceAndAShowDuringItFadesBackFromWhereItIs) {
  HoverHint hint;
  hint.show_above("Crop", QRectF(area().left() + 300, area().top() + 300, 41, 38));
  ASSERT_TRUE(QTest::qWaitFor([&] { return hint.opacity() >= 0.999; }, 2000));
  hint.hide_hint();
  EXPECT_TRUE(hint.hiding());
  // One animation object serves both directions: the checks after the next show_above() read this
  // same pointer, so the hint must not replace it in between.
  QPropertyAnimation* anim = hint.animation();
  const int started = anim->currentLoopTime();
  hint.hide_hint();  // a second call does not restart the fade
  EXPECT_GE(anim->currentLoopTime(), started);
  EXPECT_EQ(anim->state(), QAbstractAnimation::Running);
  ASSERT_TRUE(QTest::qWaitFor([&] { return hint.opacity() < 0.9; }, 2000));
  const double mid = hint.opacity();
  hint.show_above("Crop", QRectF(area().left() + 300, area().top() + 300, 41, 38));
  EXPECT_FALSE(hint.hiding());
  // The fade back starts near the opacity reached: with mid at 0.85, a start from 0.0 would be far
  // outside the 0.2 allowed.
  EXPECT_NEAR(anim->startValue().toDouble(), mid, 0.2);
  EXPECT_EQ(anim->endValue().toDouble(), 1.0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return hint.opacity() >= 0.999; }, 2000));
  hint.hide_hint();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !hint.isVisible(); }, 2000));
  hint.hide_hint();  // hidden: nothing
  // Only both together fail: hiding() may still be true after the fade has ended, but no fade may
  // be running.
  EXPECT_FALSE(hint.hiding() && anim->state() == QAbstractAnimation::Running);
}

}  // namespace
}  // namespace vv::app
