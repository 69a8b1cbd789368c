/*
 * Checks the pill's geometry, its choice of look and its painting. The layout tests compare plain
 * functions with fixed numbers and need no window. The painting tests draw a PillFace into a
 * transparent image and either read the opacity of single pixels or count the pixels that differ
 * between two images within a part of the layout. Both ways assume the image is drawn at scale 2.
 * Theme mode and asset directory are shared by the process, so tests that change them have to put
 * them back.
 */
#include "veltrinvoice/app/button/pill.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <cmath>

#include "support/gui_app.h"
#include "support/test_env.h"
#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/ui/theme.h"

namespace vv::app {
namespace {

TEST(PillLayout, RectanglesOfBothLayouts) {
  const PillLayout h = pill_layout(false);
  EXPECT_EQ(h.pill, QRectF(13, 9, 136, 46));
  EXPECT_EQ(h.cap, QRectF(20, 14, 36, 36));
  // The action area is exactly its three parts: 41 for the crop slot, 1 for the divider and 41 for
  // the microphone slot make 83. The vertical layout stacks the same lengths from y 55 to 138.
  EXPECT_EQ(h.action, QRectF(59, 13, 83, 38));
  EXPECT_EQ(h.crop, QRectF(59, 13, 41, 38));
  EXPECT_EQ(h.divider, QRectF(100, 21, 1, 22));
  EXPECT_EQ(h.mic, QRectF(101, 13, 41, 38));
  EXPECT_FALSE(h.vertical);

  const PillLayout v = pill_layout(true);
  EXPECT_EQ(v.pill, QRectF(13, 9, 46, 136));
  EXPECT_EQ(v.cap, QRectF(18, 16, 36, 36));
  EXPECT_EQ(v.action, QRectF(17, 55, 38, 83));
  EXPECT_EQ(v.crop, QRectF(17, 55, 38, 41));
  EXPECT_EQ(v.divider, QRectF(25, 96, 22, 1));
  EXPECT_EQ(v.mic, QRectF(17, 97, 38, 41));
  EXPECT_TRUE(v.vertical);

  // Around the pill the window keeps 13 on the left and right, 9 above and 17 below: 13 + 136 + 13
  // = 162 and 9 + 46 + 17 = 72.
  EXPECT_EQ(pill_window_logical(false), QSizeF(162, 72));
  EXPECT_EQ(pill_window_logical(true), QSizeF(72, 162));
}

TEST(PillLayout, HitTestTable) {
  // The points sit near the borders, where a small change of the rule shows: x 99.9 is still crop,
  // while 100, where the divider begins, already belongs to the microphone.
  struct Case {
    bool vertical;
    double x, y;
    const char* area;  // nullptr: no area
  } cases[] = {
      {false, 57, 32, "cap"},     // within 2 of the cap
      {false, 59.5, 32, "crop"},  // the gap after the cap belongs to the crop slot
      {false, 100, 32, "mic"},    // on the divider
      {false, 145, 32, "mic"},    // the 4-pixel band at the right end
      {false, 81, 2, nullptr},    // above the pill's band
      {false, 15, 32, "cap"},     // the band at the left end
      {false, 160, 32, nullptr},  // the shadow margin
      {false, 99.9, 13, "crop"},
      {true, 36, 53, "cap"},
      {true, 36, 55, "crop"},
      {true, 36, 97, "mic"},
      {true, 36, 10, "cap"},
      {true, 36, 150, nullptr},
      {true, 2, 80, nullptr},
  };
  for (const auto& c : cases) {
    const auto got = pill_area_at(pill_layout(c.vertical), QPointF(c.x, c.y));
    if (c.area) {
      ASSERT_TRUE(got.has_value()) << c.vertical << " " << c.x << "," << c.y;
      EXPECT_EQ(*got, c.area) << c.vertical << " " << c.x << "," << c.y;
    } else {
      EXPECT_FALSE(got.has_value()) << c.vertical << " " << c.x << "," << c.y << " -> " << got.value_or("");
    }
  }
}

// The order of the rules matters: a download or an error wins over a running capture, and a
// capture wins over the recorder's own state. So "recording" is "crop_talk" with a capture and
// voice, but "speaking" without a capture. An unknown state falls back to "idle".
TEST(PillLayout, VisualStateTableFirstMatchWins) {
  struct Case {
    const char* state;
    bool capture;
    const char* cap_state;
    bool voice;
    const char* look;
  } cases[] = {
      {"downloading", true, "selecting", true, "downloading"},
      {"error", true, "selecting", false, "error"},
      {"loading", false, "", false, "loading"},
      {"starting", false, "", false, "loading"},
      {"recording", true, "selecting", true, "crop_talk"},
      {"processing", true, "selecting", false, "cropping"},
      {"ready", true, "processing", false, "processing"},
      {"recording", false, "", false, "speaking"},
      {"processing", false, "", false, "processing"},
      {"ready", false, "", false, "idle"},
      {"something else", false, "", false, "idle"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(visual_state_for(c.state, c.capture, c.cap_state, c.voice), c.look) << c.state;
}

TEST(PillLayout, ActionHints) {
  EXPECT_EQ(action_hint("cap"), "Crop + voice");
  EXPECT_EQ(action_hint("crop"), "Crop");
  EXPECT_EQ(action_hint("mic"), "Voice");
  // An unknown area gives an empty hint rather than an error.
  EXPECT_EQ(action_hint("elsewhere"), "");
}

TEST(PillLayout, TravellingDashWrapsAcrossTheOutlineStart) {
  // Fraction 0.9 is reached at counter 0.9 / 0.022 (not an integer); check the rule itself.
  auto p = cap_dash_pieces(0);
  ASSERT_TRUE(p[0]);
  EXPECT_DOUBLE_EQ(p[0]->first, 0.0);
  // The dash covers 0.26 of the outline and starts at counter * 0.022. While it doesn't pass the
  // end, the second piece stays empty.
  EXPECT_DOUBLE_EQ(p[0]->second, 0.26);
  EXPECT_FALSE(p[1]);
  // Counter 41: start 0.902, wraps.
  p = cap_dash_pieces(41);
  // The dash would end at 0.902 + 0.26 = 1.162, so it is cut in two: from 0.902 to 1, and from 0
  // to 0.162.
  ASSERT_TRUE(p[0] && p[1]);
  EXPECT_NEAR(p[0]->first, 0.902, 1e-9);
  EXPECT_DOUBLE_EQ(p[0]->second, 1.0);
  EXPECT_DOUBLE_EQ(p[1]->first, 0.0);
  EXPECT_NEAR(p[1]->second, 0.162, 1e-9);
  // One lap every 1 / 0.022 ticks.
  p = cap_dash_pieces(46);
  // 46 * 0.022 = 1.012, so the second lap begins at about 0.012 and not at zero.
  EXPECT_NEAR(p[0]->first, std::fmod(46 * 0.022, 1.0), 1e-12);
}

TEST(PillLayout, OutlineIsWalkedClockwiseFromTheUpperEndOfTheLeftSide) {
  const QPainterPath path = rounded_outline(QRectF(0, 0, 40, 40), 13);
  const QPointF start = path.pointAtPercent(0.0);
  EXPECT_NEAR(start.x(), 0.0, 1e-6);
  EXPECT_NEAR(start.y(), 13.0, 1e-6);
  // Clockwise on screen: a little way along, we are on the top edge heading right.
  const QPointF q = path.pointAtPercent(0.2);
  // The outline is about 138 long, so 0.2 of it is about 27.5. The first corner takes about 20.4,
  // which leaves the point some 7 along the top edge, near x 20 and y 0. Walked the other way it
  // would still be low on the left side.
  EXPECT_LT(q.y(), 5.0);
  EXPECT_GT(q.x(), 10.0);
}

// ---- Painting -------------------------------------------------------------------------------

class PillPaint : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(test::gui_app(), nullptr); }
  // The mode is shared by the process, so a test's light or dark choice must not reach the next
  // one.
  void TearDown() override { theme::manager().set_mode("system"); }

  // Draws in logical units on a scaled painter, so the layout's numbers hold at any scale; at 2
  // the horizontal window becomes 324 by 144 pixels. The image starts transparent, which lets a
  // test tell unpainted margins from the pill.
  static QImage render(const PillFace& face, bool vertical, double scale = 2.0) {
    const QSizeF logical = pill_window_logical(vertical);
    QImage img(QSize(static_cast<int>(logical.width() * scale), static_cast<int>(logical.height() * scale)),
               QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.scale(scale, scale);
    paint_pill(p, pill_layout(vertical), face);
    p.end();
    return img;
  }

  // Pixels of `img` inside the logical rect (at scale 2) that differ from `other`.
  static int differing(const QImage& a, const QImage& b, const QRectF& logical) {
    int n = 0;
    const QRect r = QRectF(logical.x() * 2, logical.y() * 2, logical.width() * 2, logical.height() * 2).toRect();
    // QRect's right and bottom are the last pixels inside it, hence the <= in both loops.
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x)
        if (a.pixel(x, y) != b.pixel(x, y)) ++n;
    return n;
  }
};

TEST_F(PillPaint, EveryLookInBothLayoutsAndThemesRendersForReview) {
  const std::vector<double> levels{0.1, 0.5, 0.9, 0.3, 0.7, 0.2, 0.6, 0.4, 0.8};
  for (const char* mode : {"light", "dark"}) {
    theme::manager().set_mode(mode);
    // Fetched after the mode is set, because the mark depends on whether the theme is dark.
    const QPixmap mark = assets::mark_pixmap(theme::is_dark(), 96, 1.0);
    for (bool vertical : {false, true}) {
      for (std::string_view look : VISUAL_STATES) {
        PillFace face;
        face.visual = std::string(look);
        face.spinner = 7;
        face.wave_levels = levels;
        // The silence ring belongs to the speaking look, so the other looks are drawn with a ratio
        // of zero.
        face.silence_ratio = look == "speaking" ? 0.4 : 0.0;
        face.mark = mark;
        const QImage img = render(face, vertical);
        EXPECT_EQ(img.size(), vertical ? QSize(144, 324) : QSize(324, 144));
        // The pill body is opaque enough to show; the margins stay clear of it.
        const QPointF c = pill_layout(vertical).pill.center();
        EXPECT_GT(qAlpha(img.pixel(static_cast<int>(c.x() * 2), static_cast<int>(c.y() * 2))), 150) << look;
        EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);
        const std::string name = std::string("pill_") + std::string(look) + (vertical ? "_vertical_" : "_horizontal_") + mode;
        EXPECT_FALSE(test::save_screen(img, name).empty());
      }
      // Hover looks of the idle state.
      for (const char* area : {"cap", "crop", "mic"}) {
        PillFace face;
        face.hover_area = area;
        face.mark = mark;
        EXPECT_FALSE(test::save_screen(render(face, vertical),
                                       std::string("pill_idle_hover_") + area + (vertical ? "_vertical_" : "_horizontal_") + mode)
                         .empty());
      }
    }
  }
}

TEST_F(PillPaint, HoverHighlightsOnlyTheSlotUnderThePointer) {
  theme::manager().set_mode("light");
  PillFace plain;
  const QImage base = render(plain, false);
  PillFace mic;
  mic.hover_area = "mic";
  const QImage hovered = render(mic, false);
  const PillLayout l = pill_layout(false);
  EXPECT_GT(differing(base, hovered, l.mic), 100);
  // The crop slot ends where the divider begins, so its last unit is left out and smoothing at
  // that edge can't count as a highlight.
  EXPECT_EQ(differing(base, hovered, l.crop.adjusted(0, 0, -1, 0)), 0);
  EXPECT_EQ(differing(base, hovered, l.cap), 0);
}

TEST_F(PillPaint, SilenceRingFollowsTheRatioAndIgnoresJunk) {
  theme::manager().set_mode("light");
  const PillLayout l = pill_layout(false);
  // Counts what a ratio changes compared with the same face at its default ratio. The area is
  // widened by 4 on each side to take in the ring.
  auto ring_pixels = [&](double ratio) {
    PillFace face;
    face.visual = "speaking";
    face.silence_ratio = ratio;
    PillFace none;
    none.visual = "speaking";
    // The ring runs just outside the action area.
    return differing(render(face, false), render(none, false), l.action.adjusted(-4, -4, 4, 4));
  };
  EXPECT_EQ(ring_pixels(-0.5), 0);
  // NaN fails every ordered comparison, so it needs its own check that no ring is drawn.
  EXPECT_EQ(ring_pixels(std::nan("")), 0);
  const int half = ring_pixels(0.5);
  const int full = ring_pixels(1.0);
  EXPECT_GT(half, 50);
  EXPECT_GT(full, half);
  // A ratio above 1 is drawn as a full ring, pixel for pixel.
  EXPECT_EQ(ring_pixels(1.7), full);
}

TEST_F(PillPaint, WaitBadgeSitsOnTheCapsCorner) {
  theme::manager().set_mode("dark");
  PillFace face;
  face.visual = "error";
  const QImage without = render(face, false);
  face.wait_badge = true;
  const QImage with = render(face, false);
  const PillLayout l = pill_layout(false);
  // A 10 by 10 square from (49, 11), reaching past the cap's upper right corner at (56, 14). It
  // ends at x 59, where the action area begins, so the check below covers separate pixels.
  const QRectF corner(l.cap.right() - 7, l.cap.top() - 3, 10, 10);
  EXPECT_GT(differing(without, with, corner), 20);
  EXPECT_EQ(differing(without, with, l.action), 0);
}

TEST_F(PillPaint, StartingLooksLikeLoadingAndAMissingMarkStillDrawsTheShapes) {
  theme::manager().set_mode("light");
  PillFace face;
  // The look comes from the state table, so this ties the two together: "starting" maps to
  // "loading", and the image must equal one drawn with that look and the same spinner position.
  face.visual = visual_state_for("starting", false, "", false);
  face.spinner = 3;
  const QImage img = render(face, false);  // no mark pixmap at all
  const PillLayout l = pill_layout(false);
  const QPointF cap = l.cap.center();
  EXPECT_GT(qAlpha(img.pixel(static_cast<int>(cap.x() * 2), static_cast<int>(cap.y() * 2))), 200);
  face.visual = "loading";
  EXPECT_EQ(render(face, false), img);
}

TEST_F(PillPaint, MissingArtworkStillPaintsEveryLook) {
  test::TempDir empty;
  assets::_set_asset_dir_override(empty.path());
  // Without this, artwork loaded by an earlier test would still be served and the empty directory
  // would go unnoticed.
  assets::_clear_caches();
  const std::vector<double> levels(9, 0.5);
  for (std::string_view look : VISUAL_STATES) {
    PillFace face;
    face.visual = std::string(look);
    face.wave_levels = levels;
    face.mark = assets::mark_pixmap(false, 96, 1.0);  // transparent without its file
    const QImage img = render(face, false);
    const QPointF c = pill_layout(false).pill.center();
    EXPECT_GT(qAlpha(img.pixel(static_cast<int>(c.x() * 2), static_cast<int>(c.y() * 2))), 150) << look;
  }
  // Both steps are needed to undo the change: the real directory is set again, and the pictures
  // cached without their files are dropped. The checks above don't end the test early, so a failed
  // one still gets here.
  assets::_set_asset_dir_override(std::nullopt);
  assets::_clear_caches();
}

}  // namespace
}  // namespace vv::app
