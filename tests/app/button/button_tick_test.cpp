// The tick on a hand-driven clock: idle fade, tab hiding, busy animation, the capture pulse.
#include <gtest/gtest.h>

#include <QCursor>
#include <QEnterEvent>
#include <QMenu>
#include <functional>
#include <vector>

#include "app/button/button_fixture.h"
#include "app/tour/tour_fixture.h"

namespace vv::app {
namespace {

using testing_support::ButtonTest;
using testing_support::FakeCapture;
using testing_support::running_tour;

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

  b._onboarding = running_tour(&b);
  now_ += 60;
  ticks(b, 50);
  EXPECT_DOUBLE_EQ(b._applied_opacity, 1.0);
  b._onboarding->shutdown();
  delete b._onboarding.data();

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

// ---- The tick sleeps at rest ----------------------------------------------------------------

class RestTest : public TickTest {
 protected:
  // Ticks until the tick puts itself to sleep; the number of ticks it took (-1: it never did).
  static int ticks_until_asleep(FloatingButton& b, int limit = 200) {
    for (int n = 1; n <= limit; ++n) {
      b._tick();
      if (!b._tick_running) return n;
    }
    return -1;
  }
  // A ready button at rest, faded to its idle opacity: nothing pending, no deadline left.
  testing_support::RecordingButton& faded() {
    auto& b = ready();
    now_ += FloatingButton::IDLE_FADE_AFTER_S;
    b._kick_tick();
    EXPECT_GT(ticks_until_asleep(b), 0);
    EXPECT_NEAR(b._applied_opacity, 0.4, 1e-9);
    EXPECT_FALSE(b._fade_due);
    return b;
  }
};

TEST_F(RestTest, AReadyButtonSleepsAtOnceAndOnlyTheFadeDeadlineWaits) {
  auto& b = ready();
  EXPECT_TRUE(b._tick_running);  // it runs from construction until it first comes to rest
  b._wake();
  const double woke = now_;
  EXPECT_EQ(ticks_until_asleep(b), 1);
  ASSERT_TRUE(b._fade_due);
  EXPECT_DOUBLE_EQ(*b._fade_due, woke + FloatingButton::IDLE_FADE_AFTER_S);
  EXPECT_FALSE(b._timer.isActive());

  // The deadline's action: the fade runs its 30 steps, one more tick sees it settled, and the
  // faded button sleeps with nothing left to wait for.
  now_ = *b._fade_due;
  b._kick_tick();
  EXPECT_TRUE(b._tick_running);
  EXPECT_FALSE(b._fade_due);
  EXPECT_EQ(ticks_until_asleep(b), 31);
  EXPECT_NEAR(b._applied_opacity, 0.4, 1e-9);
  EXPECT_FALSE(b._fade_due);

  // With the fade off there is no deadline either.
  use_config({{"button_idle_fade", false}});
  auto& off = ready();
  EXPECT_EQ(ticks_until_asleep(off), 1);
  EXPECT_FALSE(off._fade_due);
}

TEST_F(RestTest, HoverPressStateWakePulseAndHintsWakeTheTickAndItSleepsAgain) {
  struct Case {
    const char* what;
    std::function<void(testing_support::RecordingButton&)> wake;
    std::function<void(testing_support::RecordingButton&)> end;
    bool engages = true;  // counts as use: the button comes back from the fade
  };
  const std::vector<Case> cases = {
      {"pointer enters", [](auto& b) { QCursor::setPos(b.frameGeometry().center()); enter(b); },
       [this](auto&) { QCursor::setPos(primary_area().bottomRight() - QPoint(5, 5)); }},
      {"press", [](auto& b) { press(b, at(b, 100, 30)); }, [](auto& b) { release(b, at(b, 100, 30)); }},
      {"state change", [](auto& b) { b._state = "recording"; }, [](auto& b) { b._state = "ready"; }},
      {"wake (a shortcut, a show request)", [](auto& b) { b._wake(); }, [](auto&) {}},
      {"capture pulse", [](auto& b) { b._arm_capture_pulse(); }, [this](auto&) { now_ += 1.0; }, false},
      {"hint", [](auto& b) { b._show_hover_tab(); b._on_history_hover(true); },
       [](auto& b) {
         b._hover_tab->hide();
         b._mode_tab->hide();
         b._hint->hide();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& b = faded();
    c.wake(b);
    EXPECT_TRUE(b._tick_running);
    for (int i = 0; i < 3; ++i) b._tick();
    EXPECT_TRUE(b._tick_running) << "still due three ticks later";
    c.end(b);
    EXPECT_GT(ticks_until_asleep(b), 0);
    if (!c.engages) {
      EXPECT_NEAR(b._applied_opacity, 0.4, 1e-9);
      EXPECT_FALSE(b._fade_due);
      continue;
    }
    EXPECT_DOUBLE_EQ(b._applied_opacity, 1.0);
    ASSERT_TRUE(b._fade_due) << "back at rest, the fade waits for its deadline";
    EXPECT_GE(*b._fade_due, now_ + FloatingButton::IDLE_FADE_AFTER_S - 0.2);
  }
}

TEST_F(RestTest, APointerThatLeavesWhileTheFadeRunsLetsItFinishThenTheTickSleeps) {
  auto& b = ready();
  ASSERT_EQ(ticks_until_asleep(b), 1);
  now_ = *b._fade_due;
  b._kick_tick();
  for (int i = 0; i < 10; ++i) b._tick();  // halfway down: 0.8
  ASSERT_NEAR(b._applied_opacity, 0.8, 1e-9);

  // In and straight out again, before the fade back has finished.
  QCursor::setPos(b.frameGeometry().center());
  enter(b);
  b._tick();
  QCursor::setPos(primary_area().bottomRight() - QPoint(5, 5));
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&b, &leave);
  EXPECT_LT(b._applied_opacity, 1.0);
  EXPECT_TRUE(b._tick_running);

  // The fade back completes, the tabs go after five ticks away, and the tick sleeps with the
  // countdown restarted from the last moment the button was in use.
  const int n = ticks_until_asleep(b);
  EXPECT_GE(n, FloatingButton::TAB_MISS_LIMIT);
  EXPECT_LE(n, FloatingButton::TAB_MISS_LIMIT + 2);
  EXPECT_DOUBLE_EQ(b._applied_opacity, 1.0);
  EXPECT_FALSE(b._hover_tab->isVisible());
  ASSERT_TRUE(b._fade_due);
  EXPECT_DOUBLE_EQ(*b._fade_due, now_ + FloatingButton::IDLE_FADE_AFTER_S);

  // Nobody comes back: at the deadline it fades to the idle opacity and sleeps for good.
  now_ = *b._fade_due;
  b._kick_tick();
  EXPECT_GT(ticks_until_asleep(b), 30);
  EXPECT_NEAR(b._applied_opacity, 0.4, 1e-9);
  EXPECT_FALSE(b._fade_due);
}

TEST_F(RestTest, EngagedAtRestSleepsWithoutAFadeAndTheCountdownStartsWhenItEnds) {
  // The static error look: asleep, never fading, however long.
  auto& b = ready();
  b._state = "error";
  EXPECT_EQ(ticks_until_asleep(b), 1);
  EXPECT_FALSE(b._fade_due);
  now_ += 600;
  b._state = "ready";  // the model loaded after all
  EXPECT_TRUE(b._tick_running);
  EXPECT_DOUBLE_EQ(b._last_wake_t, now_);
  EXPECT_EQ(ticks_until_asleep(b), 1);
  ASSERT_TRUE(b._fade_due);
  EXPECT_DOUBLE_EQ(*b._fade_due, now_ + FloatingButton::IDLE_FADE_AFTER_S);
  EXPECT_DOUBLE_EQ(b._applied_opacity, 1.0);

  // An open menu: asleep while it shows; closing it wakes the tick and restarts the countdown.
  auto& m = ready();
  QMenu menu;
  m._active_context_menu = &menu;
  menu.show();
  EXPECT_EQ(ticks_until_asleep(m), 1);
  EXPECT_FALSE(m._fade_due);
  now_ += 60;
  menu.hide();
  EXPECT_TRUE(m._tick_running);
  EXPECT_DOUBLE_EQ(m._last_wake_t, now_);
  EXPECT_EQ(ticks_until_asleep(m), 1);
  EXPECT_DOUBLE_EQ(m._applied_opacity, 1.0);

  // A tour or an agent's question says nothing when it ends: the tick keeps watching.
  auto& t = ready();
  t._onboarding = running_tour(&t);
  for (int i = 0; i < 20; ++i) t._tick();
  EXPECT_TRUE(t._tick_running);
  t._onboarding->shutdown();
  EXPECT_EQ(ticks_until_asleep(t), 1);
  ASSERT_TRUE(t._fade_due);
}

TEST_F(RestTest, BusyStatesACaptureAndAParkedEngineChangeKeepItRunning) {
  auto& b = ready();
  for (const char* state : {"loading", "downloading", "recording", "processing"}) {
    b._state = state;
    for (int i = 0; i < 5; ++i) b._tick();
    EXPECT_TRUE(b._tick_running) << state;
  }
  b._state = "ready";
  auto* capture = new FakeCapture();
  b._veltrin.reset(capture);
  capture->is_active = true;
  b._wake();
  for (int i = 0; i < 5; ++i) b._tick();
  EXPECT_TRUE(b._tick_running) << "an active capture";
  capture->is_active = false;
  EXPECT_EQ(ticks_until_asleep(b), 1);

  // Parked while starting: applied on the first tick after the state allows it.
  b._state = "starting";
  b._pending_engine_apply = util::Json{{"speech_model", "x"}};
  for (int i = 0; i < 5; ++i) b._tick();
  EXPECT_TRUE(b._tick_running);
  b._state = "ready";
  EXPECT_EQ(ticks_until_asleep(b), 1);
  EXPECT_FALSE(b._pending_engine_apply);
}

}  // namespace
}  // namespace vv::app
