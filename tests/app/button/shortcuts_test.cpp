// The button's shortcuts on the scripted window system and keyboard, on a hand-driven clock:
// which combos are bound, why a record shortcut is dead, what a record press does in every
// state, push-to-talk (hybrid, hold, no release detection, unreadable keys, the watchdog),
// silence auto-stop, voice-mode shortcuts and the Esc binding's life.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>

#include <algorithm>

#include "app/button/button_fixture.h"
#include "support/log_files.h"
#include "veltrinvoice/app/button/shortcuts.h"
#include "veltrinvoice/app/config/voice_modes.h"

namespace vv::app {
namespace {

using test::FakeListenerRecord;
using util::Json;

// The dash is spelled as its UTF-8 bytes, so the comparisons with tooltips and log lines don't
// depend on the encoding the compiler assumes for this source.
constexpr const char* DASH = "\xE2\x80\x94";
const std::string LINUX_FIX = std::string("Global shortcuts may not work under Wayland ") + DASH + " try an X11 session.";

// Builds the text the button both stores as its reason and shows as its tooltip: the bare reason
// in brackets, then the advice. The advice is the Linux one, so the tests that compare a button's
// tooltip with this expect to run there.
std::string unavailable(const std::string& reason) {
  return "Global shortcut unavailable (" + reason + "). " + LINUX_FIX;
}

// Display text and combo are the same here. An empty combo still gives a well-formed object, which
// is how the tests say "a binding that is not set" as opposed to a value of the wrong type.
Json binding(const std::string& combo) { return Json{{"display", combo}, {"combo", combo}}; }

// The dictation controller reduced to its state changes, so that the shortcut logic can be
// driven tick by tick: a start arms the endpointer like the real one, and the microphone level
// is whatever the test says.
class TakeButton : public FloatingButton {
 public:
  using FloatingButton::FloatingButton;
  // Counts each call of _handle_click, including those that change nothing, whether the test or
  // the shortcut logic made it. Tests use it to tell a take ended by a click from one that ended
  // by itself.
  int clicks = 0;
  double level = 0.0;
  // One entry per capture request, in order: true for the shortcut with voice, false for the one
  // without.
  std::vector<bool> captures;
  void _handle_click() override {
    ++clicks;
    // While a capture is active the click is counted but the state stays as it is, so a test can
    // set both and see that no take starts or ends.
    if (_veltrin && _veltrin->active()) return;
    if (_state == "error") {
      _state = "loading";
    } else if (_state == "ready") {
      // The base class decides whether an endpointer is really made: without an enabled auto_stop
      // block, or during a capture, _endpointer stays empty.
      _start_endpointer();
      _transcript_due = true;
      _state = "recording";
    } else if (_state == "recording") {
      _drop_endpointer();
      _state = "processing";
    }
  }
  void _veltrin_hotkey(bool with_voice) override { captures.push_back(with_voice); }
  double _recorder_level() const override { return level; }
};

// A capture that is in progress for as long as it exists. Putting one into _veltrin is enough to
// test the branches that ask whether a capture is running.
class ActiveCapture : public CaptureView {
 public:
  bool active() const override { return true; }
};

class Shortcuts : public testing_support::ButtonTest {
 protected:
  void SetUp() override {
    ButtonTest::SetUp();
    // The log is shared by the whole process, so the count is remembered here and logged() looks
    // only at what came later. Otherwise lines from earlier tests would upset the exact counts.
    log_base_ = test::process_log_lines().size();
  }
  void TearDown() override {
    // The buttons go before the base fixture is torn down, because they hold a clock that reads
    // this fixture and listeners made from its scripted desk.
    takes_.clear();
    ButtonTest::TearDown();
  }

  // A ready button built with `doc` as its configuration (its listener started from it).
  TakeButton& make_take(const Json& doc = Json::object()) {
    // The configuration has to be in place before the button is built: the constructor already
    // reads it and starts the listener, so a later change has no effect until the listener is
    // restarted.
    use_config(doc);
    ButtonOptions o;
    // Time stands still until a test changes now_. The lambda keeps a pointer to the fixture, so a
    // button must not outlive it.
    o.monotonic = [this] { return now_; };
    o.start_tick = false;
    o.arm_request_watch = false;
    o.start_recorder = false;
    o.profile_dir = profile_dir();
    takes_.push_back(std::make_unique<TakeButton>(o));
    TakeButton& b = *takes_.back();
    // The state is set by hand, and the tooltip is refreshed after it, so that a reason found
    // while the constructor started the listener shows up on the idle tooltip.
    b._state = "ready";
    b._refresh_idle_tooltip();
    return b;
  }
  // Lines logged since the test began that contain `text`.
  int logged(const std::string& text) const {
    const auto lines = test::process_log_lines();
    // The start is clamped to the size of the log, so a log that has become shorter gives a count
    // of 0 and not an iterator past the end. Lines are counted, not matches: a text that occurs
    // twice in one line counts once.
    return static_cast<int>(std::count_if(lines.begin() + static_cast<long>(std::min(log_base_, lines.size())),
                                          lines.end(),
                                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  // Listeners are numbered in the order they were created, and stopped ones keep their place:
  // after a restart, 0 is the old listener and 1 the new one. An index that was never reached
  // gives null.
  std::shared_ptr<FakeListenerRecord> keyboard_listener(size_t i = 0) const {
    return i < desk_.keyboard->listeners.size() ? desk_.keyboard->listeners[i] : nullptr;
  }
  // Everything queued for the GUI thread (listener signals) runs.
  static void deliver() { QApplication::processEvents(); }

  // Held by pointer, so the references make_take returned earlier stay valid when another button
  // is added and the vector grows.
  std::vector<std::unique_ptr<TakeButton>> takes_;
  size_t log_base_ = 0;
};

// ---- The mapping ----------------------------------------------------------------------------

TEST(ShortcutMapping, FirstBindingWinsAndBlankCombosAreLeftOut) {
  using Modes = std::vector<std::pair<std::string, std::string>>;
  // One row of the table. The combos and fired lists run in parallel: fired[i] is what the handler
  // bound to combos[i] reports.
  struct Case {
    const char* name;
    std::string record, capture, silent;
    Modes modes;
    bool with_mode_handler;
    std::vector<std::string> combos;  // bound, in order
    std::vector<std::string> fired;   // what each bound combo reaches
  } cases[] = {
      {"nothing set", "", "", "", {}, true, {}, {}},
      {"blank texts are unset", " ", "", "\t", {{"  ", "polish"}}, true, {}, {}},
      {"record over capture", "<ctrl>+r", "<ctrl>+r", "<alt>+1", {}, true,
       {"<ctrl>+r", "<alt>+1"}, {"record", "silent"}},
      {"capture with voice over without", "", "<alt>+`", "<alt>+`", {}, true, {"<alt>+`"}, {"capture"}},
      {"any of them over a mode; earlier mode over later", "<ctrl>+r", "", "<alt>+1",
       {{"<alt>+1", "polish"}, {"<ctrl>+p", "prompt"}, {"<ctrl>+p", "other"}, {"<ctrl>+r", "x"}}, true,
       {"<ctrl>+r", "<alt>+1", "<ctrl>+p"}, {"record", "silent", "mode:prompt"}},
      {"one chord spelt two ways", "<ctrl>+<alt>+r", "<alt>+<ctrl>+R", "", {{"<alt>+<ctrl>+r", "polish"}}, true,
       {"<ctrl>+<alt>+r"}, {"record"}},
      {"modes only with a mode handler", "<ctrl>+r", "", "", {{"<ctrl>+p", "prompt"}}, false, {"<ctrl>+r"},
       {"record"}},
      {"junk is passed on for the listener to refuse", "<ctrl>+<nope>", "", "", {}, true, {"<ctrl>+<nope>"},
       {"record"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    // The arguments stand in order of priority: record, capture, silent, then the modes as listed.
    // A chord that is already bound drops later ones, and the comparison ignores key order and
    // letter case, so "<alt>+<ctrl>+R" loses to "<ctrl>+<alt>+r". The combo that stays keeps its
    // own spelling.
    auto mapping = _global_hotkey_mapping(
        c.record, c.capture, c.silent, [&] { seen.push_back("record"); }, [&] { seen.push_back("capture"); },
        [&] { seen.push_back("silent"); }, c.modes,
        c.with_mode_handler ? std::function<void(const std::string&)>([&](const std::string& id) {
          // The id is part of the record, so a wrong winner would show: for the two entries on
          // <ctrl>+p the list must hold "mode:prompt" and not "mode:other".
          seen.push_back("mode:" + id);
        })
                            : nullptr);
    std::vector<std::string> combos;
    for (const auto& [combo, handler] : mapping) {
      combos.push_back(combo);
      // Each handler runs as its combo is read, so the two lists come out in the same order. A
      // combo bound to the wrong action would make the second list differ although the first is
      // right.
      handler();
    }
    EXPECT_EQ(combos, c.combos);
    EXPECT_EQ(seen, c.fired);
  }
}

TEST(ShortcutMapping, OnlyEnabledModesWithTheirOwnComboAreBound) {
  // Just two of the seven entries survive. A disabled mode, a blank combo, a bare string in place
  // of a binding and an entry that is no object are left out, and so is the plain "voice" mode
  // even with a combo of its own. "yes" counts as enabled, so tweet stays.
  const Json modes = load_configured_voice_modes(Json{
      {"voice_modes",
       Json::array({
           Json{{"id", "polish"}, {"title", "Polish"}, {"hotkey", binding("<ctrl>+1")}},
           Json{{"id", "prompt"}, {"title", "Prompt"}, {"enabled", false}, {"hotkey", binding("<ctrl>+2")}},
           Json{{"id", "mail"}, {"title", "Mail"}, {"hotkey", binding("")}},
           Json{{"id", "notes"}, {"title", "Notes"}, {"hotkey", "<ctrl>+3"}},  // not a binding: unset
           Json{{"id", "voice"}, {"title", "Voice"}, {"hotkey", binding("<ctrl>+4")}},
           Json{{"id", "tweet"}, {"title", "Tweet"}, {"enabled", "yes"}, {"hotkey", binding("<ctrl>+5")}},
           "junk",
       })}});
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(_mode_hotkeys(modes), (Pairs{{"<ctrl>+1", "polish"}, {"<ctrl>+5", "tweet"}}));
  // Something that isn't a list gives no shortcuts and no exception.
  EXPECT_TRUE(_mode_hotkeys(Json("not a list")).empty());
}

// The platform is passed in, so the wording for every system can be checked on one machine. A
// system that is none of the three named ones gets the Windows text.
TEST(ShortcutHelp, TheFixDependsOnTheSystem) {
  using winsys::detail::Platform;
  const std::string reason = REASON_TAKEN;
  EXPECT_EQ(hotkey_help_text(reason, Platform::Linux), unavailable(reason));
  EXPECT_EQ(hotkey_help_text(reason, Platform::MacOS),
            "Global shortcut unavailable (the recording shortcut is already in use by another app). Grant "
            "Accessibility permission in System Settings \xE2\x86\x92 Privacy & Security \xE2\x86\x92 "
            "Accessibility, then reopen the app.");
  const std::string windows =
      "Global shortcut unavailable (the OS blocked the keyboard listener). Try reopening the app, or check "
      "security software blocking key hooks.";
  EXPECT_EQ(hotkey_help_text(REASON_BLOCKED, Platform::Windows), windows);
  EXPECT_EQ(hotkey_help_text(REASON_BLOCKED, Platform::Other), windows);
}

// ---- Starting the listener ------------------------------------------------------------------

TEST_F(Shortcuts, WithNoShortcutConfiguredNothingIsBoundAndNothingIsWrong) {
  TakeButton& b = make_take();
  // A missing shortcut is a valid choice and not a failure: no listener is asked for, no reason is
  // stored and the tooltip stays empty. The log line is the one trace of it.
  EXPECT_FALSE(b._hotkey_listener);
  EXPECT_TRUE(desk_.keyboard->listeners.empty());
  EXPECT_FALSE(b._hotkey_unavailable);
  EXPECT_EQ(b.toolTip(), "");
  EXPECT_EQ(logged(std::string("No global shortcuts configured ") + DASH + " hotkey listener not started"), 1);
}

TEST_F(Shortcuts, TheKeyboardListenerBindsEveryShortcutAndItsPressesArriveQueued) {
  TakeButton& b = make_take({{"hotkey", binding("<ctrl>+<alt>+r")},
                             {"veltrin", {{"hotkey", binding("<alt>+`")}, {"hotkey_novoice", binding("<alt>+2")}}},
                             {"voice_modes", Json::array({Json{{"id", "polish"}, {"title", "Polish"}, {"hotkey", binding("<ctrl>+1")}}})}});
  auto l = keyboard_listener();
  ASSERT_TRUE(l);
  // The listener gets the combos in order of priority: record, capture with voice, capture
  // without, modes.
  EXPECT_EQ(l->combos(), (std::vector<std::string>{"<ctrl>+<alt>+r", "<alt>+`", "<alt>+2", "<ctrl>+1"}));
  EXPECT_EQ(l->starts, 1);
  // The log line sorts the combos by character, unlike the listener's own order: "<alt>+2" comes
  // before "<alt>+`" because the digit has the lower character code.
  EXPECT_EQ(logged("Global hotkey listener started (4 combo(s): <alt>+2, <alt>+`, <ctrl>+1, <ctrl>+<alt>+r)"), 1);
  EXPECT_FALSE(b._hotkey_unavailable);
  // A listener can start without an error and die soon after, so a check is scheduled for half a
  // second later. Here it is enough that the timer runs with that interval.
  EXPECT_TRUE(b._hotkey_verify_timer.isActive());
  EXPECT_EQ(b._hotkey_verify_timer.interval(), 500);

  // The handlers only emit; the button acts once the GUI thread gets to it.
  ASSERT_TRUE(l->fire("<ctrl>+<alt>+r"));
  ASSERT_TRUE(l->fire("<alt>+`"));
  ASSERT_TRUE(l->fire("<alt>+2"));
  ASSERT_TRUE(l->fire("<ctrl>+1"));
  // Firing has only queued the signals. A click counted at this point would mean that a handler
  // touched the button straight from the listener.
  EXPECT_EQ(b.clicks, 0);
  deliver();
  // In order: the take starts, both captures are asked for, and the mode shortcut switches the
  // mode and ends the take through it.
  EXPECT_EQ(b.captures, (std::vector<bool>{true, false}));
  EXPECT_EQ(settings()->VOICE_MODE, "polish");
  EXPECT_EQ(b._state, "processing");
  // One click from the record press that started the take and one from the mode shortcut that
  // ended it. The two capture requests don't go through the click.
  EXPECT_EQ(b.clicks, 2);
}

TEST_F(Shortcuts, TheWindowSystemsOwnListenerComesFirst) {
  desk_.backend->platform_listeners = true;
  // The refusal hits a capture shortcut, not the record one, so the button shows no reason. It can
  // be seen only in the log line below, which says 2/3 and names the two combos that were bound.
  desk_.backend->listener_script.refuse = {"<alt>+2"};  // another app holds it: skipped silently
  TakeButton& b = make_take(
      {{"hotkey", binding("<ctrl>+`")}, {"veltrin", {{"hotkey", binding("<alt>+`")}, {"hotkey_novoice", binding("<alt>+2")}}}});
  ASSERT_EQ(desk_.backend->listeners.size(), 1u);
  EXPECT_TRUE(desk_.keyboard->listeners.empty());
  EXPECT_EQ(logged("Global hotkey listener started via RegisterHotKey (2/3 combo(s): <alt>+`, <ctrl>+`)"), 1);
  EXPECT_FALSE(b._hotkey_unavailable);
  EXPECT_EQ(b.toolTip(), "");
}

TEST_F(Shortcuts, ADeadRecordShortcutSaysWhyOnTheIdleTooltip) {
  // Each row breaks the desk in one way through its script. listener_kept tells a listener that
  // runs but was refused the record chord, which stays for now, from one that could not be made or
  // started at all.
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string combo;
    std::optional<std::string> reason;  // none: the shortcut works
    bool listener_kept;
  } cases[] = {
      {"platform listener: record chord taken",
       [&] { desk_.backend->platform_listeners = true, desk_.backend->listener_script.refuse = {"<ctrl>+`"}; },
       "<ctrl>+`", REASON_TAKEN, true},
      {"keyboard listener: record chord taken",
       [&] { desk_.keyboard->listener_script.refuse = {"<ctrl>+`"}; }, "<ctrl>+`", REASON_TAKEN, true},
      {"record chord that no keyboard has", [&] { desk_.keyboard->listener_script.refuse = {"<ctrl>+<nope>"}; },
       "<ctrl>+<nope>", REASON_INVALID, true},
      {"no keyboard facility", [&] { desk_.remove_keyboard(); }, "<ctrl>+`", REASON_NO_KEYBOARD, false},
      {"a facility without shortcuts", [&] { desk_.keyboard->no_global_hotkeys = true; }, "<ctrl>+`",
       REASON_NO_KEYBOARD, false},
      {"the keyboard hook refuses", [&] { desk_.keyboard->global_hotkeys_throws = true; }, "<ctrl>+`",
       std::string("could not start: keyboard hook refused"), false},
      {"the keyboard listener fails to start", [&] { desk_.keyboard->listener_script.start_throws = true; },
       "<ctrl>+`", std::string("could not start: listener start refused"), false},
      {"platform listener fails to start: the keyboard one takes over",
       [&] { desk_.backend->platform_listeners = true, desk_.backend->listener_script.start_throws = true; },
       "<ctrl>+`", std::nullopt, true},
      {"asking for a platform listener fails: the keyboard one takes over",
       [&] { desk_.backend->create_listener_throws = true; }, "<ctrl>+`", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both halves of the desk are replaced before the script runs, so refusals and failures
    // scripted for one row don't leak into the next.
    test::FakeDesktop fresh;  // a new script for each case
    desk_.backend = fresh.backend;
    desk_.keyboard = fresh.keyboard;
    c.script();
    // logged() counts from the start of the test, and earlier rows have written the same warning.
    // The check is therefore on the difference: exactly one more line for this button.
    const int warnings = logged("Global shortcut unavailable");
    TakeButton& b = make_take({{"hotkey", binding(c.combo)}});
    if (c.reason) {
      ASSERT_TRUE(b._hotkey_unavailable);
      EXPECT_EQ(*b._hotkey_unavailable, unavailable(*c.reason));
      EXPECT_EQ(b.toolTip().toStdString(), unavailable(*c.reason));
      EXPECT_EQ(logged("Global shortcut unavailable"), warnings + 1);
    } else {
      EXPECT_FALSE(b._hotkey_unavailable);
      EXPECT_EQ(b.toolTip(), "");
      EXPECT_TRUE(b._hotkey_listener);
    }
    EXPECT_EQ(static_cast<bool>(b._hotkey_listener), c.listener_kept);
    // Clicks still work whatever the shortcut does.
    b._handle_click();
    EXPECT_EQ(b._state, "recording");
    takes_.clear();
  }
}

TEST_F(Shortcuts, AListenerDeadAfterFiveHundredMillisecondsIsReported) {
  desk_.keyboard->listener_script.dies = true;
  TakeButton& b = make_take({{"hotkey", binding("<ctrl>+`")}});
  // Starting raised no error, so the button still believes in its shortcut. The death comes to
  // light only in the check, which is called directly here in place of waiting for the timer.
  EXPECT_FALSE(b._hotkey_unavailable);
  b._verify_hotkey_listener();
  // The dead listener is stopped once and let go, and that also makes the second check below a
  // no-op: with no listener left, neither the stop count nor the reason changes.
  EXPECT_FALSE(b._hotkey_listener);
  EXPECT_EQ(keyboard_listener()->stops, 1);
  EXPECT_EQ(b._hotkey_unavailable, unavailable(REASON_BLOCKED));
  EXPECT_EQ(b.toolTip().toStdString(), unavailable(REASON_BLOCKED));
  b._verify_hotkey_listener();  // nothing left to verify
  EXPECT_EQ(keyboard_listener()->stops, 1);

  // A live listener passes; one that could bind nothing keeps its own reason.
  test::FakeDesktop fresh;
  desk_.keyboard = fresh.keyboard;
  TakeButton& live = make_take({{"hotkey", binding("<ctrl>+`")}});
  live._verify_hotkey_listener();
  EXPECT_TRUE(live._hotkey_listener);
  EXPECT_FALSE(live._hotkey_unavailable);
  // The refusal is scripted after the first start, so the same button goes from a working shortcut
  // to a refused one at its next restart.
  fresh.keyboard->listener_script.refuse = {"<ctrl>+`"};
  live._start_global_hotkey_listener();
  EXPECT_EQ(live._hotkey_unavailable, unavailable(REASON_TAKEN));
  live._verify_hotkey_listener();
  EXPECT_FALSE(live._hotkey_listener);
  // The check drops the listener that holds no combo, but the more exact reason found at the start
  // must survive: "blocked" would send the user looking in the wrong place.
  EXPECT_EQ(live._hotkey_unavailable, unavailable(REASON_TAKEN));
}

TEST_F(Shortcuts, RecordingANewShortcutPausesTheListenerAndARestartRereadsTheSettings) {
  desk_.keyboard->listener_script.refuse = {"<ctrl>+`"};
  TakeButton& b = make_take({{"hotkey", binding("<ctrl>+`")}, {"hotkey_mode", "hybrid"}});
  ASSERT_TRUE(b._hotkey_unavailable);
  EXPECT_EQ(b._ptt_mode, "hybrid");

  b._set_hotkey_capture(true);
  // The listener has to be gone while the user types a new shortcut, or the old combo would start
  // a take in the middle of it. The pending check is cancelled too, as there is nothing left to
  // check.
  EXPECT_FALSE(b._hotkey_listener);
  EXPECT_EQ(keyboard_listener(0)->stops, 1);
  EXPECT_FALSE(b._hotkey_verify_timer.isActive());
  b._set_hotkey_capture(true);  // nothing left to stop

  // The settings save: new shortcut, new mode; the old reason goes.
  use_config({{"hotkey", binding("<ctrl>+<shift>+d")}, {"hotkey_mode", Json::array()}, {"hotkey_hold_ms", 5}});
  // The end of the recording starts a listener from the settings as they are now. The new combo is
  // not on the refusal list, so the stored reason and the tooltip are cleared.
  b._set_hotkey_capture(false);
  ASSERT_EQ(desk_.keyboard->listeners.size(), 2u);
  EXPECT_EQ(keyboard_listener(1)->combos(), std::vector<std::string>{"<ctrl>+<shift>+d"});
  EXPECT_FALSE(b._hotkey_unavailable);
  EXPECT_EQ(b.toolTip(), "");
  // A mode that is not a text falls back to "toggle", and a hold time of 5 ms is raised to the
  // lower limit of 150 ms. Bad values in the file don't keep the listener from starting.
  EXPECT_EQ(b._ptt_mode, "toggle");
  EXPECT_EQ(b._ptt_hold_ms, 150);
  b._set_hotkey_capture(false);  // one is running already
  EXPECT_EQ(desk_.keyboard->listeners.size(), 2u);
  // A restart while one runs replaces it.
  b._start_global_hotkey_listener();
  // The old listener is stopped when a new one replaces it. Left running, it would still hold the
  // combo and each press could arrive twice.
  EXPECT_EQ(keyboard_listener(1)->stops, 1);
  EXPECT_EQ(desk_.keyboard->listeners.size(), 3u);
}

TEST_F(Shortcuts, ListenersThatFailToStopAreLetGo) {
  desk_.keyboard->listener_script.stop_throws = true;
  TakeButton& b = make_take({{"hotkey", binding("<ctrl>+`")}});
  b._state = "recording";
  // Setting the state alone binds nothing. This call makes the Esc listener, so that quitting has
  // two listeners to stop: 0 for the record shortcut and 1 for Esc.
  b._sync_cancel_key();
  ASSERT_EQ(desk_.keyboard->listeners.size(), 2u);
  b._quit_app();
  // Both stops threw, yet both listeners are let go and each was asked once. The failure of the
  // first must not keep the second from being stopped.
  EXPECT_FALSE(b._hotkey_listener);
  EXPECT_FALSE(b._cancel_listener);
  EXPECT_EQ(keyboard_listener(0)->stops, 1);
  EXPECT_EQ(keyboard_listener(1)->stops, 1);
}

// ---- The record shortcut --------------------------------------------------------------------

TEST_F(Shortcuts, ARecordPressInEveryState) {
  struct Case {
    const char* state;
    const char* toggle_after;  // mode "toggle" (the click's own guards decide)
    const char* hybrid_after;  // mode "hybrid" with release detection
    bool hybrid_polls;
  } cases[] = {
      {"ready", "recording", "recording", true},   {"recording", "processing", "processing", false},
      {"processing", "processing", "processing", false}, {"loading", "loading", "loading", false},
      {"downloading", "downloading", "downloading", false}, {"error", "loading", "loading", false},
      {"starting", "starting", "starting", false},
  };
  // Both are set before the button is built, because whether the key can be polled is settled when
  // the listener starts and then kept in _ptt_can_poll.
  desk_.backend->hold_to_talk = true;
  desk_.backend->key_down = true;
  for (const char* mode : {"toggle", "hybrid"}) {
    TakeButton& b = make_take({{"hotkey", binding("<ctrl>+`")}, {"hotkey_mode", mode}});
    EXPECT_EQ(b._ptt_can_poll, std::string(mode) == "hybrid");
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode) + " in " + c.state);
      // One button serves all rows of a mode, so a poll or a latch left by the row before is
      // cleared first. With a latch left over, a press would mean "stop" and the row would test
      // something else.
      b._stop_ptt_poll();
      b._ptt_latched = false;
      b._state = c.state;
      b._on_hotkey_pressed();
      EXPECT_EQ(b._state, std::string(mode) == "toggle" ? c.toggle_after : c.hybrid_after);
      // Polling starts only with a press that began a take, which is "ready" in hybrid mode. In
      // any other state the release of the key has nothing to end.
      EXPECT_EQ(b._ptt_hold_active(), std::string(mode) == "hybrid" && c.hybrid_polls);
    }
    EXPECT_EQ(logged(std::string("Recording hotkey fired (state=ready, mode=") + mode + ")"), 1);
  }
}

TEST_F(Shortcuts, APressClosesTheButtonsOwnMenuAndWakesIt) {
  TakeButton& b = make_take({{"hotkey", binding("<ctrl>+`")}});
  auto* menu = new QMenu(&b);
  menu->addAction("Quit");
  menu->popup(QPoint(10, 10));
  b._active_context_menu = menu;
  ASSERT_TRUE(menu->isVisible());
  // The clock moves on by 60 s first, so the wake time checked below can only come from the press
  // and not from when the button was built.
  now_ += 60;
  b._on_hotkey_pressed();
  EXPECT_FALSE(menu->isVisible());
  EXPECT_DOUBLE_EQ(b._last_wake_t, now_);
}

class PushToTalk : public Shortcuts {
 protected:
  TakeButton& hybrid(const char* mode = "hybrid", int hold_ms = 400) {
    desk_.backend->hold_to_talk = true;
    desk_.backend->key_down = true;
    TakeButton& b = make_take({{"hotkey", binding("<ctrl>+`")}, {"hotkey_mode", mode}, {"hotkey_hold_ms", hold_ms}});
    // Checked here because without polling these modes fall back to toggling, and the tests on
    // releases would then be about something else.
    EXPECT_TRUE(b._ptt_can_poll);
    return b;
  }
  // One poll `dt` seconds later with the key in state `down` (null: unreadable).
  void poll(TakeButton& b, double dt, std::optional<bool> down) {
    // Time and key state change together before the poll runs, so the poll sees the new state at
    // the new time. The call stands in for the timer.
    now_ += dt;
    desk_.backend->key_down = down;
    b._on_ptt_poll();
  }
};

TEST_F(PushToTalk, HybridTapLatchesAndTheNextPressStops) {
  TakeButton& b = hybrid();
  b._on_hotkey_pressed();
  ASSERT_EQ(b._state, "recording");
  ASSERT_TRUE(b._ptt_hold_active());
  // The observed hold runs up to the last poll that saw the key down. There was none, so it is 0
  // ms although 40 ms have passed, and 0 is below the threshold of 400: the take goes on without
  // the key.
  poll(b, 0.04, false);  // released before any poll saw it down
  EXPECT_TRUE(b._ptt_latched);
  EXPECT_FALSE(b._ptt_hold_active());
  EXPECT_EQ(b._state, "recording");
  EXPECT_EQ(logged("PTT release: observed hold 0 ms (wall 40 ms) \xE2\x86\x92 latch"), 1);
  b._on_hotkey_pressed();
  EXPECT_EQ(b._state, "processing");
  EXPECT_FALSE(b._ptt_latched);
  // The key that is polled is the record shortcut itself, asked for with the combo text from the
  // settings.
  EXPECT_EQ(desk_.backend->key_queries.back(), "<ctrl>+`");
}

TEST_F(PushToTalk, HybridHoldPastTheThresholdStopsOnRelease) {
  TakeButton& b = hybrid();
  b._on_hotkey_pressed();
  // 15 polls of 40 ms each see the key down, which gives 600 ms observed against a threshold of
  // 400. The poll that sees the release comes 40 ms later, hence the 640 ms of wall time in the
  // log.
  for (int i = 0; i < 15; ++i) poll(b, 0.04, true);  // 600 ms seen down
  EXPECT_EQ(b._state, "recording");
  poll(b, 0.04, false);
  EXPECT_EQ(b._state, "processing");
  EXPECT_FALSE(b._ptt_latched);
  EXPECT_EQ(logged("PTT release: observed hold 600 ms (wall 640 ms) \xE2\x86\x92 stop"), 1);
}

TEST_F(PushToTalk, AFirstPollThatRunsLateStillLatchesATap) {
  TakeButton& b = hybrid();
  b._on_hotkey_pressed();
  // By the wall clock, 500 ms would be past the threshold of 400 and a short tap would end the
  // take at once. The observed time is still 0 ms, because no poll saw the key down, so the tap
  // latches.
  poll(b, 0.5, false);  // the first take's one-time work held the GUI thread
  EXPECT_TRUE(b._ptt_latched);
  EXPECT_EQ(b._state, "recording");
  EXPECT_EQ(logged("PTT release: observed hold 0 ms (wall 500 ms) \xE2\x86\x92 latch"), 1);
}

TEST_F(PushToTalk, HoldStopsOnAnyRelease) {
  // The threshold of 1000 ms is there to be ignored: in hold mode a release after 40 ms ends the
  // take, where hybrid mode would have latched it.
  TakeButton& b = hybrid("hold", 1000);
  b._on_hotkey_pressed();
  poll(b, 0.04, false);
  EXPECT_EQ(b._state, "processing");
  EXPECT_FALSE(b._ptt_latched);
}

TEST_F(PushToTalk, WithoutReleaseDetectionHoldAndHybridToggle) {
  for (const char* mode : {"hold", "hybrid"}) {
    SCOPED_TRACE(mode);
    for (int variant = 0; variant < 3; ++variant) {
      test::FakeDesktop fresh;
      desk_.backend = fresh.backend;
      desk_.keyboard = fresh.keyboard;
      fresh.backend->hold_to_talk = variant != 0;                   // 0: no release detection
      fresh.backend->key_down = variant == 1 ? std::nullopt : std::optional<bool>(true);  // 1: no key state
      fresh.backend->key_state_throws = variant == 2;                // 2: the query fails
      TakeButton& b = make_take({{"hotkey", binding("<ctrl>+`")}, {"hotkey_mode", mode}});
      // A capability that the backend merely claims is not enough: in variants 1 and 2 it says it
      // can detect a release, but reading the key gives no answer or throws, and polling is ruled
      // out as well.
      EXPECT_FALSE(b._ptt_can_poll) << variant;
      b._on_hotkey_pressed();
      EXPECT_EQ(b._state, "recording");
      // No poll runs, since it could never see the release. The second press ends the take, just
      // as in toggle mode.
      EXPECT_FALSE(b._ptt_hold_active());
      b._on_hotkey_pressed();
      EXPECT_EQ(b._state, "processing");
      takes_.clear();
    }
  }
}

TEST_F(PushToTalk, AnUnreadableKeyLatchesTheTake) {
  TakeButton& b = hybrid("hold");
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant ? "the query throws" : "no answer");
    b._state = "ready";
    // Cleared before the press so that the take starts with a readable key in both rounds. The
    // failure must come in the middle of the hold, after one good poll.
    desk_.backend->key_state_throws = false;
    b._on_hotkey_pressed();
    poll(b, 0.04, true);
    desk_.backend->key_state_throws = variant == 1;
    poll(b, 0.04, std::nullopt);
    // Even in hold mode the take goes on: an unreadable key is not taken for a release, which
    // would cut the user off in mid-sentence. The next press ends it.
    EXPECT_TRUE(b._ptt_latched);
    EXPECT_FALSE(b._ptt_hold_active());
    EXPECT_EQ(b._state, "recording");
    b._on_hotkey_pressed();
    EXPECT_EQ(b._state, "processing");
  }
}

TEST_F(PushToTalk, AKeyHeldForFiveMinutesEndsTheTake) {
  TakeButton& b = hybrid("hold");
  b._on_hotkey_pressed();
  // 299 s is just under the limit of 300 and the take goes on. The next poll brings it to 300.5 s
  // and ends the take although the key still reads as down, so a key stuck down can't record for
  // ever.
  poll(b, 299.0, true);
  EXPECT_EQ(b._state, "recording");
  poll(b, 1.5, true);
  EXPECT_EQ(b._state, "processing");
  EXPECT_FALSE(b._ptt_hold_active());
  EXPECT_EQ(logged(std::string("PTT watchdog: shortcut held too long ") + DASH + " auto-stopping"), 1);
}

TEST_F(PushToTalk, APollAfterTheTakeEndedStopsItself) {
  TakeButton& b = hybrid();
  b._on_hotkey_pressed();
  b._state = "processing";  // a click, Esc or auto-stop ended it
  // The key reads as released, but the take is already over. The poll looks at the state first and
  // just stops, with no release in the log and no second ending.
  poll(b, 0.04, false);
  EXPECT_FALSE(b._ptt_hold_active());
  EXPECT_EQ(b._state, "processing");
  EXPECT_EQ(logged("PTT release"), 0);
}

// ---- Silence auto-stop ----------------------------------------------------------------------

class AutoStop : public PushToTalk {
 protected:
  static Json auto_stop() { return {{"enabled", true}, {"silence_ms", 800}, {"min_speech_ms", 100}}; }
  // `seconds` of ticks at the given level.
  void run(TakeButton& b, double seconds, double level) {
    // The level stays the same for the whole run. The loop stops with the take, so later ticks
    // can't change what the test is about to check.
    b.level = level;
    for (double t = 0; t < seconds && b._state == "recording"; t += 0.033) {
      now_ += 0.033;
      b._tick();
    }
  }
};

TEST_F(AutoStop, SpeechThenSilenceEndsTheTakeAndTheRingFillsOnTheWay) {
  TakeButton& b = make_take({{"hotkey", binding("<ctrl>+`")}, {"auto_stop", auto_stop()}});
  b._on_hotkey_pressed();
  ASSERT_TRUE(b._endpointer);
  run(b, 0.3, 0.0);  // the room's noise
  run(b, 0.5, 0.6);  // speech
  EXPECT_DOUBLE_EQ(b._silence_ratio, 0.0);
  // 13 ticks of 33 ms make about 430 ms of silence, a little over half of the 800 needed. That is
  // why the ratio is expected in the middle of its range and not at an exact value.
  run(b, 0.4, 0.0);
  EXPECT_EQ(b._state, "recording");
  EXPECT_GT(b._silence_ratio, 0.3);
  EXPECT_LT(b._silence_ratio, 0.7);
  // Another 19 ticks bring the silence to about 1050 ms, past the 800, and the take ends somewhere
  // along the way.
  run(b, 0.6, 0.0);
  EXPECT_EQ(b._state, "processing");
  // The one click is the press that started the take. Had the auto-stop gone through
  // _handle_click, there would be two.
  EXPECT_EQ(b.clicks, 1);  // it stopped by itself
  EXPECT_FALSE(b._endpointer);
  EXPECT_DOUBLE_EQ(b._silence_ratio, 0.0);
  EXPECT_EQ(logged(std::string("Auto-stop: trailing silence ") + DASH + " finishing the recording"), 1);
}

TEST_F(AutoStop, SilenceNeverEndsAHeldTakeButEndsALatchedOne) {
  desk_.backend->hold_to_talk = true;
  desk_.backend->key_down = true;
  TakeButton& b = make_take({{"hotkey", binding("<ctrl>+`")}, {"hotkey_mode", "hybrid"}, {"auto_stop", auto_stop()}});
  b._on_hotkey_pressed();
  ASSERT_TRUE(b._ptt_hold_active());
  run(b, 0.5, 0.6);
  // 3 s of silence is far more than the 800 ms that would end a free take. While the key is held
  // the release decides, and the ring stays empty so as not to announce a stop that won't come.
  run(b, 3.0, 0.0);
  EXPECT_EQ(b._state, "recording");
  EXPECT_DOUBLE_EQ(b._silence_ratio, 0.0);
  // A hybrid tap later: released quickly, latched, and now silence counts.
  b._on_hotkey_pressed();
  ASSERT_EQ(b._state, "processing");
  b._state = "ready";
  b._on_hotkey_pressed();
  poll(b, 0.04, false);
  ASSERT_TRUE(b._ptt_latched);
  run(b, 0.5, 0.6);
  run(b, 1.5, 0.0);
  EXPECT_EQ(b._state, "processing");
}

TEST_F(AutoStop, OffByDefaultAndForCapturesAndJunkSettingsNeverCrash) {
  struct Case {
    Json block;
    bool armed;
  } cases[] = {
      {Json(), false},
      {Json("yes"), false},
      {Json{{"enabled", "1"}, {"silence_ms", "soon"}, {"threshold", "loud"}, {"max_ms", -4}}, true},
      {Json{{"enabled", 0}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block.dump());
    // A null block means that the key is missing from the configuration altogether, which is the
    // default case, and not that it is there with a null value.
    TakeButton& b = make_take(c.block.is_null() ? Json::object() : Json{{"auto_stop", c.block}});
    b._handle_click();
    EXPECT_EQ(static_cast<bool>(b._endpointer), c.armed);
    // With the junk values in place the take must also survive a second of steady sound. A
    // negative max_ms taken at its word would end it on the first tick.
    run(b, 1.0, 0.5);
    EXPECT_EQ(b._state, "recording");
    takes_.clear();
  }
  TakeButton& b = make_take({{"auto_stop", auto_stop()}});
  // Auto-stop is enabled here, so the capture alone is what keeps the endpointer from being armed.
  b._veltrin = std::make_unique<ActiveCapture>();
  b._start_endpointer();
  EXPECT_FALSE(b._endpointer);
}

// ---- Voice-mode shortcuts -------------------------------------------------------------------

TEST_F(Shortcuts, AModeShortcutSwitchesTheModeAndEndsATakeButNeverStartsOne) {
  const Json modes = Json::array({Json{{"id", "polish"}, {"title", "Polish"}, {"color", "#112233"}},
                                  Json{{"id", "prompt"}, {"title", "Prompt"}, {"enabled", false}}});
  TakeButton& b = make_take({{"voice_modes", modes}});
  b._on_mode_hotkey_pressed("polish");
  EXPECT_EQ(settings()->VOICE_MODE, "polish");
  // The choice is saved as well as applied, so it holds after a restart of the program.
  EXPECT_EQ(config_on_disk()["voice_mode"], "polish");
  EXPECT_EQ(b.toolTip(), "Input mode: Polish");
  EXPECT_EQ(b._mode_tab->color(), "#112233");
  EXPECT_EQ(b._state, "ready");
  EXPECT_EQ(b.clicks, 0);
  EXPECT_EQ(logged("Input mode \xE2\x86\x92 polish"), 1);

  // Disabled, deleted or unknown: nothing at all.
  for (const char* id : {"prompt", "gone", ""}) {
    // An id can be stale when the mode was switched off or deleted after the listener had bound
    // it, so it is checked again at each press.
    b._on_mode_hotkey_pressed(id);
    EXPECT_EQ(settings()->VOICE_MODE, "polish") << id;
  }
  // The plain mode always exists; choosing the same mode again writes the file and logs nothing.
  b._on_mode_hotkey_pressed("voice");
  EXPECT_EQ(settings()->VOICE_MODE, "voice");
  // With the file gone, the value read below can only have been written by the second press,
  // although the mode in memory was already "voice".
  std::filesystem::remove(profile_dir() / "config.json");
  b._on_mode_hotkey_pressed("voice");
  EXPECT_EQ(config_on_disk()["voice_mode"], "voice");
  EXPECT_EQ(logged("Input mode \xE2\x86\x92 voice"), 1);

  b._handle_click();
  ASSERT_EQ(b._state, "recording");
  b._on_mode_hotkey_pressed("polish");
  // The mode is switched and then the running take is ended, so one press both picks the mode and
  // finishes the take.
  EXPECT_EQ(b._state, "processing");
  EXPECT_EQ(settings()->VOICE_MODE, "polish");

  // During a capture it only switches: the capture's finish takes the note through it.
  b._state = "recording";
  b._veltrin = std::make_unique<ActiveCapture>();
  b._on_mode_hotkey_pressed("voice");
  EXPECT_EQ(settings()->VOICE_MODE, "voice");
  // The state was set to "recording" on purpose: without the capture the same press would have
  // ended it, as it did just above.
  EXPECT_EQ(b._state, "recording");
}

// ---- The Esc binding ------------------------------------------------------------------------

TEST_F(Shortcuts, EscIsBoundOncePerBusyPeriodAndReleasedAfterIt) {
  TakeButton& b = make_take();
  for (int i = 0; i < 3; ++i) b._tick();
  EXPECT_TRUE(desk_.keyboard->listeners.empty());  // Esc in "ready" belongs to the focused app

  b._handle_click();
  // Every tick compares the binding with the state. The second and third find Esc already bound
  // and must not make another listener.
  for (int i = 0; i < 3; ++i) b._tick();
  ASSERT_EQ(desk_.keyboard->listeners.size(), 1u);
  auto esc = keyboard_listener(0);
  EXPECT_EQ(esc->combos(), std::vector<std::string>{"<esc>"});
  b._state = "processing";
  b._tick();
  // Going from "recording" to "processing" stays within one busy period, so the same listener is
  // kept. Letting go of Esc and binding it again would leave a gap in which a press is lost.
  EXPECT_EQ(desk_.keyboard->listeners.size(), 1u);
  EXPECT_EQ(esc->stops, 0);
  b._state = "ready";
  b._tick();
  EXPECT_EQ(esc->stops, 1);
  EXPECT_FALSE(b._cancel_listener);

  // A capture in progress is a busy period too.
  b._veltrin = std::make_unique<ActiveCapture>();
  // The state is still "ready" here. The capture alone makes the tick bind Esc again, with a new
  // listener in place of the stopped one.
  b._tick();
  ASSERT_EQ(desk_.keyboard->listeners.size(), 2u);

  // Esc arrives queued and cancels the capture.
  ASSERT_TRUE(keyboard_listener(1)->fire("<esc>"));
  deliver();
  EXPECT_EQ(logged("Esc pressed (state=ready, capture=active)"), 1);
  EXPECT_EQ(logged("Cancelled: Zori & Vodaz capture (Esc)"), 1);
}

TEST_F(Shortcuts, WhenNothingCanBindEscAStandInKeepsTheTickFromRetrying) {
  const std::string warning =
      std::string("Esc-to-cancel unavailable on this session ") + DASH + " a click or the shortcut still stops a recording";
  desk_.keyboard->listener_script.refuse = {"<esc>"};  // another client holds Esc
  TakeButton& b = make_take();
  b._state = "recording";
  for (int i = 0; i < 5; ++i) b._tick();
  ASSERT_EQ(desk_.keyboard->listeners.size(), 1u);
  EXPECT_EQ(keyboard_listener(0)->stops, 1);
  EXPECT_TRUE(dynamic_cast<detail::NullCancelListener*>(b._cancel_listener.get()));
  EXPECT_TRUE(b._cancel_key_failed);
  EXPECT_EQ(logged(warning), 1);
  // The next busy period tries again, quietly.
  b._state = "ready";
  b._tick();
  EXPECT_FALSE(b._cancel_listener);
  b._state = "processing";
  b._tick();
  EXPECT_EQ(desk_.keyboard->listeners.size(), 2u);
  // The second attempt failed as well, but _cancel_key_failed remembers that the user was told, so
  // the log doesn't repeat the warning for each take.
  EXPECT_EQ(logged(warning), 1);

  // A platform listener without Esc gives way to the keyboard's; a refusing keyboard is logged.
  b._state = "ready";
  b._tick();
  desk_.backend->platform_listeners = true;
  desk_.backend->listener_script.refuse = {"<esc>"};
  desk_.keyboard->listener_script.refuse.clear();
  b._state = "recording";
  b._tick();
  ASSERT_EQ(desk_.backend->listeners.size(), 1u);
  // The platform listener started but was refused Esc, the one key it was made for. It is stopped
  // before the keyboard's listener takes its place.
  EXPECT_EQ(desk_.backend->listeners[0]->stops, 1);
  EXPECT_TRUE(keyboard_listener(2) && keyboard_listener(2)->alive);
  b._state = "ready";
  b._tick();
  desk_.backend->platform_listeners = false;
  desk_.keyboard->global_hotkeys_throws = true;
  b._state = "recording";
  b._tick();
  EXPECT_EQ(logged("Esc-cancel: keyboard listener could not start (keyboard hook refused)"), 1);
  EXPECT_TRUE(dynamic_cast<detail::NullCancelListener*>(b._cancel_listener.get()));

  // No keyboard at all.
  b._state = "ready";
  b._tick();
  desk_.remove_keyboard();
  b._state = "recording";
  b._tick();
  EXPECT_TRUE(dynamic_cast<detail::NullCancelListener*>(b._cancel_listener.get()));
}

TEST_F(Shortcuts, PressesAfterQuitBeganAreIgnored) {
  TakeButton& b = make_take({{"hotkey", binding("<ctrl>+`")},
                             {"voice_modes", Json::array({Json{{"id", "polish"}, {"title", "Polish"}}})}});
  b._handle_click();
  // The click started the take, and this tick is what binds Esc. The record shortcut's listener
  // was made with the button, so it is number 0 and Esc is number 1.
  b._tick();
  auto record = keyboard_listener(0);
  auto esc = keyboard_listener(1);
  ASSERT_TRUE(record && esc);
  // Presses already on their way when the user quits.
  record->fire("<ctrl>+`");
  esc->fire("<esc>");
  // Both presses are still in the queue. Stopping the listeners doesn't take them back, so the
  // handlers themselves must notice that the button is quitting.
  b._quit_app();
  EXPECT_EQ(record->stops, 1);
  EXPECT_EQ(esc->stops, 1);
  deliver();
  // The handlers are also called directly, which shows that the refusal lies in them and not in
  // the signals having been cut off.
  b._on_hotkey_pressed();
  b._on_mode_hotkey_pressed("polish");
  b._on_cancel_hotkey_pressed();
  EXPECT_EQ(b.clicks, 1);
  EXPECT_EQ(settings()->VOICE_MODE, "voice");
  EXPECT_EQ(logged("Esc pressed"), 0);
  // Neither a tick nor the end of a shortcut recording may bring a listener back once quitting has
  // begun, because nothing would stop it again.
  b._tick();
  EXPECT_FALSE(b._cancel_listener);
  b._set_hotkey_capture(false);
  EXPECT_FALSE(b._hotkey_listener);
}

}  // namespace
}  // namespace vv::app
