/*
 * Checks the floating button's geometry, saved position, pointer handling, hints, display changes
 * and cross-thread calls by driving one button object and reading its internal fields. A test that
 * depends on settings calls use_config first and make afterwards, because the button picks up its
 * settings as it is built. Pointer tests go through press, move_held, release and hover, with at
 * turning a point in the pill's unscaled coordinates into a screen point. Clicks end up in the
 * counters captures and dictation_clicks, so nothing is really recorded. Position tests compare
 * three places that must agree or deliberately differ: the window, the settings in memory and
 * config.json on disk.
 */
#include "veltrinvoice/app/button/floating_button.h"

#include <gtest/gtest.h>

#include <QCursor>
#include <QEnterEvent>
#include <QHelpEvent>
#include <QPalette>
#include <QSignalSpy>
#include <QTest>
#include <thread>

#include "app/button/button_fixture.h"
#include "support/fake_keystores.h"
#include "veltrinvoice/app/app_main.h"
#include "veltrinvoice/ui/theme.h"

namespace vv::app {
namespace {

using testing_support::ButtonTest;
using testing_support::FakeCapture;
using testing_support::RecordingButton;

// ---- Geometry -------------------------------------------------------------------------------

TEST_F(ButtonTest, WindowSizePerScaleAndLayout) {
  // The pill is 162 by 72 at scale 1, and vertical swaps the two sides. Halves round to the even
  // neighbour, which takes both marked rows to pin down: plain truncation would turn 121.5 into
  // 121, and rounding halves up would turn 202.5 into 203.
  struct Case {
    double scale;
    const char* layout;
    QSize size;
  } cases[] = {
      {1.0, "horizontal", {162, 72}}, {1.0, "vertical", {72, 162}},  {0.5, "horizontal", {81, 36}},
      {1.25, "horizontal", {202, 90}},  // 202.5 goes to the even neighbour
      {1.5, "vertical", {108, 243}},    {0.75, "vertical", {54, 122}},  // 121.5 -> 122
  };
  for (const auto& c : cases) {
    use_config({{"button_scale", c.scale}, {"button_layout", c.layout}});
    auto& b = make();
    EXPECT_EQ(b._scaled_size(), c.size) << c.scale << " " << c.layout;
    EXPECT_EQ(b.size(), c.size) << c.scale << " " << c.layout;
  }
}

// A button nobody shows never paints: the work held for its first paint (the speech model's
// load, the tray check) runs on the event loop's first turn instead, in order.
TEST_F(ButtonTest, WorkHeldForTheFirstPaintOfAButtonNobodyShowsRunsOnTheLoopsFirstTurn) {
  // The button is never shown in this test, so no paint can trigger the held work. The flag
  // _first_painted still being false at the end proves the work ran by the other route.
  auto& b = make();
  std::vector<int> runs;
  b._after_first_paint([&] { runs.push_back(1); });
  b._after_first_paint([&] { runs.push_back(2); });
  EXPECT_TRUE(runs.empty()) << "ran inside the call";
  QCoreApplication::processEvents();
  EXPECT_EQ(runs, (std::vector<int>{1, 2}));
  EXPECT_FALSE(b._first_painted);
}

TEST_F(ButtonTest, ScaleSetterClampsKeepsTheCornerAndPassesTheScaleToTheTabs) {
  auto& b = make();
  b.move(300, 200);
  b.set_button_scale(1.0);  // unchanged: nothing happens
  EXPECT_EQ(b.size(), QSize(162, 72));
  // 7 is clamped to the upper limit 1.5, giving 162 × 1.5 = 243 by 72 × 1.5 = 108. The top-left
  // corner must stay at (300, 200), so the pill grows to the right and downwards.
  b.set_button_scale(7);
  EXPECT_EQ(b._scale, 1.5);
  EXPECT_EQ(b.size(), QSize(243, 108));
  EXPECT_EQ(b.pos(), QPoint(300, 200));
  EXPECT_EQ(b._hover_tab->scale(), 1.5);
  EXPECT_EQ(b._hover_tab->size(), QSize(66, 99));
  EXPECT_EQ(b._mode_tab->scale(), 1.5);
  b.set_button_scale(0);  // junk-low values clamp to the smallest size
  EXPECT_EQ(b._scale, 0.5);
  EXPECT_EQ(b.size(), QSize(81, 36));
}

TEST_F(ButtonTest, LayoutSwitchSwapsTheSidesAroundTheSameTopLeft) {
  auto& b = make();
  b.move(250, 150);
  // The name is trimmed and compared without regard to case. An unknown name such as "sideways"
  // selects horizontal instead of keeping the current layout.
  b.set_button_layout(" Vertical ");
  EXPECT_EQ(b._layout_dir, "vertical");
  EXPECT_EQ(b.size(), QSize(72, 162));
  EXPECT_EQ(b.pos(), QPoint(250, 150));
  b.set_button_layout("sideways");
  EXPECT_EQ(b._layout_dir, "horizontal");
  EXPECT_EQ(b.size(), QSize(162, 72));
}

TEST_F(ButtonTest, ToLogicalDividesByTheScaleAndTreatsZeroAsOne) {
  auto& b = make();
  b._scale = 1.25;
  // 125 / 1.25 = 100 and 40 / 1.25 = 32. Areas are looked up in these unscaled coordinates, so a
  // hit test on raw window coordinates would miss at every scale but 1.
  EXPECT_EQ(b._to_logical(QPointF(125, 40)), QPointF(100, 32));
  EXPECT_EQ(b._area_at(b._to_logical(QPointF(125, 40))), "mic");
  b._scale = 0;
  EXPECT_EQ(b._to_logical(QPointF(57, 32)), QPointF(57, 32));
}

TEST_F(ButtonTest, OpacitySetterClampsWakesAndReachesBothTabs) {
  auto& b = make();
  // Cleared so that the last check can only pass if the opacity setter itself stamped the wake
  // time from the test's clock.
  b._last_wake_t = 0;
  b.set_button_opacity(0.0);
  EXPECT_EQ(b._opacity, 0.2);
  EXPECT_EQ(b._applied_opacity, 0.2);
  EXPECT_DOUBLE_EQ(b.windowOpacity(), 0.2);
  EXPECT_DOUBLE_EQ(b._hover_tab->windowOpacity(), 0.2);
  EXPECT_DOUBLE_EQ(b._mode_tab->windowOpacity(), 0.2);
  EXPECT_EQ(b._last_wake_t, now_);
}

// ---- Position -------------------------------------------------------------------------------

TEST_F(ButtonTest, SavedPositionParsingTable) {
  // Numbers are cut towards zero (100.9 becomes 100, -3.7 becomes -3), while text must be a whole
  // integer once trimmed, so "1.5" is refused. One missing or unusable coordinate discards the
  // whole position; there is no half-restored spot.
  struct Case {
    util::Json pos;
    std::optional<QPoint> expected;
  } cases[] = {
      {{{"x", 100.9}, {"y", "40"}}, QPoint(100, 40)},
      {{{"x", -250}, {"y", -3.7}}, QPoint(-250, -3)},
      {{{"x", " 12 "}, {"y", 7}}, QPoint(12, 7)},
      {{{"x", 5}}, std::nullopt},
      {{{"x", "1.5"}, {"y", 2}}, std::nullopt},
      {{{"x", nullptr}, {"y", 2}}, std::nullopt},
      {{{"x", util::Json::array()}, {"y", 2}}, std::nullopt},
      {"100,40", std::nullopt},
      {util::Json::array({100, 40}), std::nullopt},
      {{{"x", 1e300}, {"y", -1e300}}, QPoint(1'000'000'000, -1'000'000'000)},  // saturated, never overflowing
  };
  for (const auto& c : cases) {
    use_config({{"button_pos", c.pos}});
    auto& b = make();
    EXPECT_EQ(b._saved_position(), c.expected) << c.pos.dump();
  }
}

TEST_F(ButtonTest, RestoreUsesAVisibleSavedSpotElseTheDefaultAndKeepsTheSavedOne) {
  const QRect a = primary_area();
  use_config({{"button_pos", {{"x", a.left() + 400}, {"y", a.top() + 300}}}});
  EXPECT_EQ(make().pos(), QPoint(a.left() + 400, a.top() + 300));

  // A spot that no screen shows, as after unplugging a display. The button opens at the default,
  // 100 px in from the available corner, but the saved spot stays in the settings so it can be
  // used again when the display returns.
  const util::Json far{{"button_pos", {{"x", 50000}, {"y", -40000}}}};
  use_config(far);
  auto& b = make();
  EXPECT_EQ(b.pos(), a.topLeft() + QPoint(100, 100));
  EXPECT_EQ(settings()->CONFIG["button_pos"], far["button_pos"]);
  EXPECT_TRUE(b._displaced_from_saved());
}

TEST_F(ButtonTest, PositionVisibleTestsTheCentreAgainstEveryScreen) {
  auto& b = make();
  const QRect a = primary_area();
  EXPECT_TRUE(b._position_visible(a.left(), a.top(), 162, 72));
  // Centre exactly on the area's last pixel: still inside; one past it: outside.
  EXPECT_TRUE(b._position_visible(a.right() - 81, a.bottom() - 36, 162, 72));
  // The centre is at a.right() - 80 + 81 = a.right() + 1. QRect::right() is the last pixel inside
  // the rectangle, so this is the first one outside.
  EXPECT_FALSE(b._position_visible(a.right() - 80, a.bottom() - 36, 162, 72));
  // The centre uses floor division: -81 + 161 / 2 = -1, left of the screen.
  EXPECT_FALSE(b._position_visible(a.left() - 81, a.top(), 161, 72));
  // A huge coordinate must simply count as not visible; the centre has to be computed in a type
  // wide enough for it.
  EXPECT_FALSE(b._position_visible(INT64_MAX / 2, 0, 162, 72));
}

TEST_F(ButtonTest, ResetMovesToTheDefaultAndSavesIt) {
  auto& b = make();
  b.move(700, 500);
  b.reset_button_position();
  const QPoint expected = primary_area().topLeft() + QPoint(100, 100);
  EXPECT_EQ(b.pos(), expected);
  // The reset must reach the file as well as the settings in memory; with only one of them
  // updated, the old spot could come back later.
  const util::Json disk = config_on_disk();
  EXPECT_EQ(disk["button_pos"], (util::Json{{"x", expected.x()}, {"y", expected.y()}}));
  EXPECT_EQ(settings()->CONFIG["button_pos"], disk["button_pos"]);
}

TEST_F(ButtonTest, JunkInEveryKeyTheButtonReadsGivesTheDefaults) {
  // Each value has the wrong type or an unknown word for its key. Building the button must not
  // throw, and one bad key must not spoil the others.
  use_config({{"button_scale", "huge"},
              {"button_opacity", util::Json::object()},
              {"button_layout", 42},
              {"button_idle_fade", util::Json::array()},
              {"button_pos", "top left"},
              {"hotkey_mode", nullptr},
              {"hotkey_hold_ms", "long"},
              {"voice_mode", 7},
              {"voice_modes", "many"},
              {"theme", false},
              {"veltrin", "no"}});
  auto& b = make();
  EXPECT_EQ(b._scale, 1.0);
  EXPECT_EQ(b._opacity, 1.0);
  EXPECT_EQ(b._layout_dir, "horizontal");
  EXPECT_FALSE(b._idle_fade);  // an empty list is false
  EXPECT_EQ(b._ptt_mode, "toggle");
  EXPECT_EQ(b._ptt_hold_ms, 400);
  EXPECT_EQ(b.size(), QSize(162, 72));
  EXPECT_EQ(b.pos(), primary_area().topLeft() + QPoint(100, 100));
}

// ---- Pointer --------------------------------------------------------------------------------

TEST_F(ButtonTest, ShortMovesAreClicksOnThePressedAreaLongerOnesDragAndSave) {
  auto& b = make();
  b.move(400, 300);
  b.show();
  // Press on the crop slot, wander 8 px (Manhattan) onto the mic slot: a click on crop.
  press(b, at(b, 90, 32));
  // The move is 5 + 3 = 8 px, exactly the threshold, so 8 still counts as a click. The pressed
  // area decides, not the one under the release.
  move_held(b, at(b, 95, 35));
  EXPECT_EQ(b.pos(), QPoint(400, 300));
  release(b, at(b, 95, 35));
  EXPECT_EQ(b.captures, std::vector<bool>{false});
  EXPECT_EQ(b.dictation_clicks, 0);
  EXPECT_FALSE(std::filesystem::exists(profile_dir() / "config.json"));

  // Press on the mic and pull 30 px: a drag that moves the window and saves the spot.
  press(b, at(b, 120, 32));
  move_held(b, at(b, 120, 32) + QPoint(4, 4));  // within the threshold: no move yet
  EXPECT_EQ(b.pos(), QPoint(400, 300));
  // Once past the threshold the window follows by the full distance, 400 + 30 = 430, without
  // subtracting the threshold.
  move_held(b, at(b, 120, 32) + QPoint(30, 0));
  EXPECT_EQ(b.pos(), QPoint(430, 300));
  EXPECT_TRUE(b._drag_moved);
  EXPECT_FALSE(b._hover_tab->isVisible());
  // Coming back within 8 px of the grabbed point mid-drag does not move the window.
  move_held(b, b.pos() + QPoint(120 + 3, 32));
  EXPECT_EQ(b.pos(), QPoint(430, 300));
  // Released 3 px from the grabbed point, yet this is no click: once a press has become a drag it
  // stays one until the release.
  release(b, b.pos() + QPoint(123, 32));
  EXPECT_EQ(b.dictation_clicks, 0);
  EXPECT_EQ(config_on_disk()["button_pos"], (util::Json{{"x", 430}, {"y", 300}}));
  EXPECT_TRUE(b._hover_tab->isVisible());  // the tabs come back beside the new spot
  EXPECT_FALSE(b._drag_origin);
}

TEST_F(ButtonTest, ClickDispatchTable) {
  auto& b = make();
  b.move(400, 300);
  b.show();
  // The button's smart pointer takes ownership; the raw pointer is kept only to switch the fake's
  // state and is valid while the button holds it.
  auto* capture = new FakeCapture();
  b._veltrin.reset(capture);
  auto click = [&](double lx, double ly) {
    press(b, at(b, lx, ly));
    release(b, at(b, lx, ly));
  };
  b._state = "ready";
  click(38, 32);  // cap: capture with voice
  click(80, 32);  // crop: capture only
  click(120, 32); // mic: dictation
  click(2, 2);    // the shadow margin: nothing
  EXPECT_EQ(b.captures, (std::vector<bool>{true, false}));
  EXPECT_EQ(b.dictation_clicks, 1);

  // Here even the shadow margin counts, so both clicks add up: 1 + 2 = 3. In the ready state the
  // same margin click did nothing.
  b._state = "recording";  // any click stops the take
  click(38, 32);
  click(2, 2);
  EXPECT_EQ(b.dictation_clicks, 3);
  EXPECT_EQ(b.captures.size(), 2u);

  capture->is_active = true;  // an active capture finishes with its own voice choice
  capture->voice = true;
  click(120, 32);
  EXPECT_EQ(b.captures, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(b.dictation_clicks, 3);

  // A press on the margin released over an area (no drag) is a click on the release area.
  capture->is_active = false;
  b._state = "ready";
  // The mic slot spans y 13 to 50, so y 60 lies below it in the margin and y 50 is its last row.
  press(b, at(b, 120, 60));
  release(b, at(b, 120, 50));
  EXPECT_EQ(b.dictation_clicks, 4);

  // The error look offers a retry over the whole pill: cap and crop retry too, no capture starts.
  b._state = "error";
  click(38, 32);
  click(80, 32);
  click(120, 32);
  click(2, 2);
  // Four clicks but only three retries, from 4 to 7: the click at (2, 2) is on the margin, outside
  // the pill, and is ignored in the error look.
  EXPECT_EQ(b.dictation_clicks, 7);
  EXPECT_EQ(b.captures.size(), 3u);
}

TEST_F(ButtonTest, HoverShowsTheAreaHintOnlyInTheIdleLook) {
  auto& b = make();
  b.move(400, 300);
  b.show();
  b._state = "ready";
  hover(b, at(b, 38, 32));
  EXPECT_EQ(b._hover_area, "cap");
  EXPECT_TRUE(b._hint->isVisible());
  EXPECT_EQ(b._hint->text(), "Crop + voice");
  hover(b, at(b, 80, 32));
  EXPECT_EQ(b._hint->text(), "Crop");
  hover(b, at(b, 120, 32));
  EXPECT_EQ(b._hint->text(), "Voice");
  // The bubble's bottom sits 7 px above the slot.
  const QRect mic = QRect(b.pos() + QPoint(101, 13), QSize(41, 38));
  // The hint window is larger than the bubble it draws, so HoverHint::MARGIN is taken off its
  // lower edge before comparing with the slot.
  EXPECT_EQ(b._hint->y() + b._hint->height() - HoverHint::MARGIN, mic.top() - HoverHint::GAP);

  b._state = "downloading";
  b._download_status = "Downloading model — 120 / 600 MB";
  hover(b, at(b, 80, 32));
  EXPECT_EQ(b._hint->text(), QString::fromUtf8("Downloading model — 120 / 600 MB"));
  // With no progress text to show, the hint falls back to a fixed wording; either way the download
  // message replaces the area's name.
  b._download_status.clear();
  hover(b, at(b, 38, 32));
  EXPECT_EQ(b._hint->text(), QString::fromUtf8("Downloading model…"));

  b._state = "processing";
  hover(b, at(b, 120, 32));
  EXPECT_TRUE(b._hint->hiding());
}

TEST_F(ButtonTest, ScreenChangesInABurstLeadToOneReconcileAfterTheQuietPeriod) {
  const QRect a = primary_area();
  const QPoint saved(a.left() + 500, a.top() + 400);
  use_config({{"button_pos", {{"x", saved.x()}, {"y", saved.y()}}}});
  ButtonOptions o;
  o.screen_reconcile_ms = 150;
  auto& b = make(o);
  EXPECT_EQ(b.pos(), saved);
  // The system put the window somewhere else while a display was missing.
  b.move(a.left() + 10, a.top() + 10);
  QSignalSpy fired(&b._screen_reconcile_timer, &QTimer::timeout);
  // Five kicks 40 ms apart last about 200 ms, longer than the 150 ms quiet period. A timer that
  // did not restart on each kick would already have fired inside the loop.
  for (int i = 0; i < 5; ++i) {
    b._kick_screen_reconcile();
    QTest::qWait(40);
  }
  EXPECT_EQ(fired.count(), 0);
  EXPECT_TRUE(b._displaced_from_saved());  // still settling: quitting now must not save
  ASSERT_TRUE(fired.wait(2000));
  EXPECT_EQ(b.pos(), saved);
  // Waits longer than one more quiet period, so a second, unwanted reconcile would show up in the
  // count.
  QTest::qWait(200);
  EXPECT_EQ(fired.count(), 1);
  EXPECT_FALSE(b._displaced_from_saved());
  // A reconcile never writes the configuration.
  EXPECT_FALSE(std::filesystem::exists(profile_dir() / "config.json"));
}

TEST_F(ButtonTest, ReconcileWaitsForAPressAndRescuesAStrandedButton) {
  auto& b = make();
  b.move(60000, 60000);  // stranded with no saved spot
  // A set drag origin means a press is in progress. Moving the window then would pull it from
  // under the pointer, so the reconcile only rearms its timer.
  b._drag_origin = QPoint(3, 3);
  b._reconcile_screens();
  EXPECT_EQ(b.pos(), QPoint(60000, 60000));
  EXPECT_TRUE(b._screen_reconcile_timer.isActive());
  // The rearmed timer is stopped so that the direct call below, and not a late timeout, is what
  // moves the button.
  b._screen_reconcile_timer.stop();
  b._drag_origin.reset();
  b._reconcile_screens();
  EXPECT_EQ(b.pos(), primary_area().topLeft() + QPoint(100, 100));
}

TEST_F(ButtonTest, OnWaylandNoDisplayWatchAndNoReconcileMove) {
  ButtonOptions o;
  o.wayland = true;
  auto& b = make(o);
  // The same stranded spot that is rescued elsewhere stays untouched here, since a Wayland client
  // cannot place its own top-level windows.
  b.move(60000, 60000);
  b._reconcile_screens();
  EXPECT_EQ(b.pos(), QPoint(60000, 60000));
}

TEST_F(ButtonTest, TheSystemTooltipNeverCoversTheHint) {
  auto& b = make();
  b.move(400, 300);
  b.show();
  b.setToolTip("Ready");
  QHelpEvent tip(QEvent::ToolTip, QPoint(5, 5), b.pos() + QPoint(5, 5));
  // While the hint is visible the tooltip event must be consumed, which shows as accepted;
  // otherwise two bubbles would overlap.
  b._hint->show_above("Voice", QRectF(500, 300, 40, 40));
  EXPECT_TRUE(QApplication::sendEvent(&b, &tip));
  EXPECT_TRUE(tip.isAccepted());
  b._hint->hide();
  QHelpEvent tip2(QEvent::ToolTip, QPoint(5, 5), b.pos() + QPoint(5, 5));
  QApplication::sendEvent(&b, &tip2);  // handled the usual way: no crash, no swallow
}

TEST_F(ButtonTest, ReopenFilterBringsBackAHiddenButtonOnlyWhenNothingElseShows) {
  auto& b = make();
  b.hide();
  // The filter is called by hand rather than installed, so the return value can be checked: false
  // lets the event travel on, even when the button is brought back.
  detail::ReopenFilter filter(&b);
  QApplicationStateChangeEvent inactive(Qt::ApplicationInactive);
  EXPECT_FALSE(filter.eventFilter(qApp, &inactive));
  EXPECT_FALSE(b.isVisible());
  QWidget settings_window;
  settings_window.show();
  QApplicationStateChangeEvent active(Qt::ApplicationActive);
  EXPECT_FALSE(filter.eventFilter(qApp, &active));
  EXPECT_FALSE(b.isVisible());
  settings_window.hide();
  EXPECT_FALSE(filter.eventFilter(qApp, &active));  // the event always goes on
  EXPECT_TRUE(b.isVisible());
}

TEST_F(ButtonTest, LinkColoursFollowTheAccent) {
  theme::manager().set_mode("dark");
  _apply_link_palette();
  EXPECT_EQ(QApplication::palette().color(QPalette::Link), theme::color("accent"));
  EXPECT_EQ(QApplication::palette().color(QPalette::LinkVisited), theme::color("accent"));
  // The theme manager is shared by the whole process, so the mode is put back for the tests that
  // run after this one.
  theme::manager().set_mode("system");
}

TEST_F(ButtonTest, OnWaylandADragIsTheCompositorsAndNothingIsSaved) {
  ButtonOptions o;
  o.wayland = true;
  auto& b = make(o);
  b.move(400, 300);
  b.show();
  press(b, at(b, 120, 32));
  // 40 px is past the click threshold, so the press becomes a drag and its release must not start
  // dictation, although the window has not moved.
  move_held(b, at(b, 120, 32) + QPoint(40, 0));
  EXPECT_TRUE(b._drag_moved);
  EXPECT_EQ(b.pos(), QPoint(400, 300));  // only the compositor may move it
  release(b, at(b, 120, 32) + QPoint(40, 0));
  EXPECT_EQ(b.dictation_clicks, 0);
  EXPECT_FALSE(std::filesystem::exists(profile_dir() / "config.json"));
}

TEST_F(ButtonTest, TheRecorderIsWiredAndAModelThatCannotLoadShowsTheErrorLook) {
  // Set before the button is built, so that the model lookup cannot go to the network and the load
  // fails in a predictable way.
  test::ScopedEnvVar offline("HF_HUB_OFFLINE", "1");
  auto& b = make({}, /*with_recorder=*/true);
  EXPECT_EQ(b.recorder, nullptr) << "the recorder comes once the button is on screen, or the loop runs";
  EXPECT_EQ(b._state, "loading");
  ASSERT_TRUE(QTest::qWaitFor([&] { return b.recorder != nullptr; }, 5000));
  // Loading ends asynchronously, so the wait keeps the event loop turning until the failure has
  // been delivered to the button.
  EXPECT_TRUE(QTest::qWaitFor([&] { return b._state == "error"; }, 20000));
  EXPECT_EQ(b._visual_state(), "error");
  EXPECT_EQ(b.toolTip(), QString::fromUtf8("Model failed to load \u2014 click to retry"));
  EXPECT_EQ(b._recorder_level(), 0.0);
}

// ---- Trampoline -----------------------------------------------------------------------------

TEST_F(ButtonTest, BridgeCallRunsTheCallableOnTheGuiThread) {
  auto& b = make();
  std::thread::id ran_on;
  std::thread worker([&] { emit b._bridge_call([&] { ran_on = std::this_thread::get_id(); }); });
  // The worker has finished before the loop runs again, so the call must have been queued with its
  // own copy of the callable. ran_on is captured by reference and a default id means "not run
  // yet"; joining first also keeps the worker from touching it during the wait.
  worker.join();
  EXPECT_TRUE(QTest::qWaitFor([&] { return ran_on != std::thread::id(); }, 2000));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  bool direct = false;
  emit b._bridge_call([&] { direct = true; });
  EXPECT_TRUE(direct);  // on the GUI thread the call happens at once
}

}  // namespace
}  // namespace vv::app
