// The tick on a hand-driven clock: idle fade, tab hiding, busy animation, the capture pulse.
#include <gtest/gtest.h>

#include <QCursor>
#include <QEnterEvent>
#include <QMenu>

#include "app/button_fixture.h"

namespace vv::app {
namespace {

using testing_support::ButtonTest;
using testing_support::FakeCapture;

class TickTest : public ButtonTest {
 protected:
  // A ready button, shown, with the pointer far away from it.
  testing_support::RecordingButton& ready(ButtonOptions o = {}) {
    auto& b = make(o);
    b.move(primary_area().topLeft() + QPoint(300, 300));
    b.show();
    b._state = "ready";
    b._tray_state = "ready";
    QCursor::setPos(primary_area().bottomRight() - QPoint(5, 5));
    return b;
  }
  void ticks(FloatingButton& b, int n) {
    for (int i = 0; i < n; ++i) b._tick();
  }
  static void enter(QWidget& w) {
    QEnterEvent ev(QPointF(5, 5), QPointF(5, 5), QPointF(w.pos() + QPoint(5, 5)));
    QApplication::sendEvent(&w, &ev);
  }
};

TEST_F(TickTest, IdleFadeStepsDownAfterFiveSecondsAndComesBackWithinFiveTicks) {
  auto& b = ready();
  b._wake();
  now_ += 4.9;
  ticks(b, 3);
  EXPECT_DOUBLE_EQ(b._applied_opacity, 1.0);  // not yet five seconds
  now_ += 0.2;
  b._tick();
  EXPECT_NEAR(b._applied_opacity, 0.98, 1e-9);
  int n = 1;
  while (b._applied_opacity > 0.4 + 1e-9 && n < 100) {
    b._tick();
    ++n;
  }
  EXPECT_EQ(n, 30);  // 1.0 -> 0.4 by 0.02 per tick
  EXPECT_NEAR(b.windowOpacity(), 0.4, 1e-3);
  ticks(b, 10);
  EXPECT_NEAR(b._applied_opacity, 0.4, 1e-9);

  // The pointer comes onto the button: awake, tabs out, full opacity within five ticks.
  QCursor::setPos(b.frameGeometry().center());
  enter(b);
  EXPECT_TRUE(b._hover_tab->isVisible());
  ticks(b, 4);
  EXPECT_LT(b._applied_opacity, 1.0);
  b._tick();
  EXPECT_DOUBLE_EQ(b._applied_opacity, 1.0);
}

TEST_F(TickTest, IdleTargetNeverExceedsTheUsersOpacity) {
  struct Case {
    double user, idle;
  } cases[] = {{1.0, 0.4}, {0.5, 0.2}, {0.3, 0.15}, {0.2, 0.15}};
  for (const auto& c : cases) {
    use_config({{"button_opacity", c.user}});
    auto& b = ready();
    EXPECT_NEAR(b._idle_faded_opacity(), c.idle, 1e-9) << c.user;
    now_ += 10;
    ticks(b, 80);
    EXPECT_NEAR(b._applied_opacity, c.idle, 1e-9) << c.user;
    EXPECT_LE(b._applied_opacity, c.user);
  }
}

TEST_F(TickTest, NoFadeWhenTurnedOffOrWhileEngaged) {
  use_config({{"button_idle_fade", false}});
  auto& off = ready();
  now_ += 60;
  ticks(off, 50);
  EXPECT_DOUBLE_EQ(off._applied_opacity, 1.0);

  use_config(util::Json::object());
  for (const char* state : {"error", "loading", "downloading", "starting", "recording", "processing"}) {
    auto& b = ready();
    b._state = state;
    now_ += 60;
    ticks(b, 50);
    EXPECT_DOUBLE_EQ(b._applied_opacity, 1.0) << state;
  }

  // A menu, a settings window, a tour, a visible tab or the pointer nearby keeps it awake.
  auto& b = ready();
  QMenu menu;
  b._active_context_menu = &menu;
  menu.show();
  now_ += 60;
  ticks(b, 50);
  EXPECT_DOUBLE_EQ(b._applied_opacity, 1.0);
  menu.hide();

  struct Tour : TourView {
    bool is_active() const override { return true; }
  };
  b._onboarding = std::make_unique<Tour>();
  now_ += 60;
  ticks(b, 50);
  EXPECT_DOUBLE_EQ(b._applied_opacity, 1.0);
  b._onboarding.reset();

  // 6 px beyond the button's frame still counts as near.
  QCursor::setPos(b.frameGeometry().topRight() + QPoint(6, 0));
  now_ += 60;
  ticks(b, 50);
  EXPECT_DOUBLE_EQ(b._applied_opacity, 1.0);
  QCursor::setPos(b.frameGeometry().topRight() + QPoint(8, 0));
  now_ += 60;
  ticks(b, 50);
  EXPECT_LT(b._applied_opacity, 1.0);
}

TEST_F(TickTest, TheModeDotShowsOnlyWithAnEnabledVoiceMode) {
  auto& seeded = ready();  // the two seeded presets are enabled
  seeded._show_hover_tab();
  EXPECT_TRUE(seeded._mode_tab->isVisible());
  EXPECT_EQ(seeded._mode_tab->color(), "#4F8FF0");  // the plain mode is selected
  use_config({{"voice_modes", util::Json::array()}});
  auto& b = ready();
  b._show_hover_tab();
  EXPECT_TRUE(b._hover_tab->isVisible());
  EXPECT_FALSE(b._mode_tab->isVisible());
  use_config({{"voice_mode", "polish"}});
  auto& polish = ready();
  polish._show_hover_tab();
  EXPECT_EQ(polish._mode_tab->color(), "#22C55E");
}

TEST_F(TickTest, TabsHideAfterFiveTicksAwayUnlessThePanelIsOpen) {
  auto& b = ready();
  b._show_hover_tab();
  ASSERT_TRUE(b._hover_tab->isVisible());
  ASSERT_TRUE(b._mode_tab->isVisible());
  b._hint->show_above("History", QRectF(b._tab_visible_rect(b._hover_tab)));
  ticks(b, 4);
  EXPECT_TRUE(b._hover_tab->isVisible());
  b._tick();
  EXPECT_FALSE(b._hover_tab->isVisible());
  EXPECT_FALSE(b._mode_tab->isVisible());
  EXPECT_TRUE(b._hint->hiding());

  // An open history panel keeps them however long the pointer is away.
  QWidget panel;
  b._history_menu = &panel;
  panel.show();
  b._show_hover_tab();
  ticks(b, 20);
  EXPECT_TRUE(b._hover_tab->isVisible());
  EXPECT_EQ(b._tab_miss, 0);
  panel.hide();
  ticks(b, 5);
  EXPECT_FALSE(b._hover_tab->isVisible());
}

TEST_F(TickTest, TabPlacementBesideThePillFlippingAtTheScreenEdge) {
  auto& b = ready();
  const QRect a = primary_area();
  b.move(a.left() + 200, a.top() + 200);
  b._show_hover_tab();
  EXPECT_EQ(b._hover_tab->pos(), b.pos() + QPoint(144, 3));
  b._position_mode_tab();
  EXPECT_EQ(b._mode_tab->pos(), b.pos() + QPoint(175, 3));
  EXPECT_EQ(b._tab_visible_rect(b._hover_tab), QRect(b.pos() + QPoint(152, 9), QSize(28, 46)));

  // Near the right edge the history tab goes left of the pill; the dot is clamped.
  b.move(a.left() + a.width() - 170, a.top() + 200);
  b._position_hover_tab();
  b._position_mode_tab();
  EXPECT_EQ(b._hover_tab->pos(), b.pos() + QPoint(-26, 3));
  EXPECT_EQ(b._mode_tab->x(), a.left() + a.width() - b._mode_tab->width());

  // Vertical layout near the bottom: above the pill.
  b.set_button_layout("vertical");
  b.move(a.left() + 300, a.top() + 100);
  b._position_hover_tab();
  EXPECT_EQ(b._hover_tab->pos(), b.pos() + QPoint(36 - 14 - 8, 145 + 3 - 6));
  b.move(a.left() + 300, a.top() + a.height() - 170);
  b._position_hover_tab();
  EXPECT_EQ(b._hover_tab->pos(), b.pos() + QPoint(14, 9 - 3 - 46 - 6));

  // Scaled: every offset is rounded half to even.
  b.set_button_layout("horizontal");
  b.set_button_scale(1.25);
  b.move(a.left() + 200, a.top() + 200);
  b._position_hover_tab();
  EXPECT_EQ(b._hover_tab->pos(), b.pos() + QPoint(180, 4));  // 144 x 1.25, 3 x 1.25 = 3.75
}

TEST_F(TickTest, BusyStatesSpinAndRecordingKeepsNineLevels) {
  auto& b = ready();
  b._state = "ready";
  ticks(b, 3);
  EXPECT_EQ(b._spinner, 0);
  b._state = "loading";
  ticks(b, 3);
  EXPECT_EQ(b._spinner, 3);
  EXPECT_EQ(b._tray_state, "loading");
  b._state = "starting";
  ticks(b, 3);
  EXPECT_EQ(b._spinner, 3);  // "starting" does not spin
  b._state = "recording";
  auto* capture = new FakeCapture();
  b._veltrin.reset(capture);
  ticks(b, 12);
  EXPECT_EQ(b._wave_levels.size(), 9u);
  EXPECT_TRUE(capture->levels.empty());  // only an active capture with a voice note gets the level
  capture->is_active = true;
  capture->voice = true;
  ticks(b, 2);
  EXPECT_EQ(capture->levels.size(), 2u);
}

TEST_F(TickTest, CapturePulseRunsItsLengthPaintsAsCroppingAndEndsWithOneMoreFrame) {
  auto& b = ready();
  b._arm_capture_pulse();
  b._tick();
  EXPECT_TRUE(b._capture_pulse_active());
  EXPECT_EQ(b._spinner, 1);
  now_ += 0.5;
  b._tick();
  EXPECT_EQ(b._spinner, 2);
  now_ += 0.5;  // past 900 ms
  EXPECT_FALSE(b._capture_pulse_active());
  b._tick();
  EXPECT_EQ(b._spinner, 3);  // the last repaint restores the normal look
  b._tick();
  EXPECT_EQ(b._spinner, 3);
}

TEST_F(TickTest, ParkedEngineChangeWaitsForAnIdleState) {
  auto& b = ready();
  b._state = "recording";
  b._pending_engine_apply = util::Json{{"speech_model", "x"}};
  b._tick();
  EXPECT_TRUE(b._pending_engine_apply);
  b._state = "ready";
  b._tick();
  EXPECT_FALSE(b._pending_engine_apply);
}

}  // namespace
}  // namespace vv::app
