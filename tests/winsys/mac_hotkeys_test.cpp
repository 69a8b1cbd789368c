// Global shortcuts on macOS, run against the scripted layer's keyboard tap: which presses fire
// which combo and what the focused application still receives, held keys, a tap the system
// turns off, and a tap the system refuses.
#include "veltrinvoice/winsys/mac_hotkeys.h"

#include <gtest/gtest.h>

#include <mutex>
#include <ostream>

#include "support/fake_mac_api.h"
#include "support/log_files.h"
#include "veltrinvoice/winsys/mac.h"

namespace vv::winsys {

namespace mac {
// Argument-dependent lookup is how gtest finds this printer, so it has to sit in the enum's own
// namespace. Without it a failed verdict comparison would not name the verdicts. Any value other
// than Swallow prints as Pass.
void PrintTo(TapVerdict v, std::ostream* os) { *os << (v == TapVerdict::Swallow ? "Swallow" : "Pass"); }
}  // namespace mac

namespace {

using test::FakeMacApi;
using test::tap_disabled;
using test::tap_flags;
using test::tap_key_down;
using test::tap_key_up;
namespace m = mac;
using Verdicts = std::vector<std::optional<m::TapVerdict>>;

// Single letters let an expected list be read beside its events: entry i is the verdict on event
// i.
constexpr auto P = m::TapVerdict::Pass;
constexpr auto S = m::TapVerdict::Swallow;

// Virtual key codes.
constexpr std::uint16_t kGrave = 0x32, kOne = 0x12, kA = 0x00, kEsc = 0x35, kF5 = 0x60, kEnter = 0x24,
                        kKeypadEnter = 0x4C, kLeftCtrl = 0x3B, kRightCtrl = 0x3E;
// Modifier flags as the system reports them: the shared bit and the hand's bit.
constexpr std::uint64_t kLCtrl = m::kFlagControl | m::kFlagLeftControl;
constexpr std::uint64_t kRCtrl = m::kFlagControl | m::kFlagRightControl;
constexpr std::uint64_t kLShift = m::kFlagShift | m::kFlagLeftShift;
constexpr std::uint64_t kRCmd = m::kFlagCommand | m::kFlagRightCommand;
constexpr std::uint64_t kROpt = m::kFlagOption | m::kFlagRightOption;

// Both texts must be on the same line, so a warning about something else next to an info line with
// the wanted text does not count. The level is matched without its closing bracket, so whatever
// follows the word is accepted.
bool warned(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find("[WARNING") != std::string::npos && l.find(text) != std::string::npos) return true;
  return false;
}

// A listener over the scripted layer whose handlers note the combo they were bound to.
struct Shortcuts {
  // Shared with the listener, so a test can script failures before `listen` and read the tap's
  // calls after `stop`.
  std::shared_ptr<FakeMacApi> api = std::make_shared<FakeMacApi>();
  // Guards `fired_`, which the handlers append to and `fired` drains, so a handler may run on
  // another thread than the test's.
  std::mutex mutex;
  std::vector<std::string> fired_;
  // Declared last so that it is destroyed first: its handlers hold `this` and use the mutex and
  // the vector above.
  std::unique_ptr<MacHotkeyListener> listener;

  // Builds the listener and starts it at once, so anything scripted on `api` to affect the start
  // has to be set before this call. Each handler copies its combo, because it outlives the loop
  // and may outlive the caller's vector.
  void listen(const std::vector<std::string>& combos) {
    HotkeyMapping mapping;
    for (const auto& c : combos)
      mapping.emplace_back(c, [this, c] {
        std::lock_guard lock(mutex);
        fired_.push_back(c);
      });
    listener = std::make_unique<MacHotkeyListener>(api, mapping);
    listener->start();
  }
  std::vector<std::string> fired() {
    std::lock_guard lock(mutex);
    // A moved-from vector is valid but its contents are unspecified, so the clear is what
    // guarantees that the next call begins empty. Reading therefore drains: each call returns the
    // combos fired since the one before.
    auto out = std::move(fired_);
    fired_.clear();
    return out;
  }
};

// One listener serves every case, so a case that presses a combo also releases it; otherwise the
// held key would carry over into the next case.
TEST(MacHotkeys, PressesFireTheirComboAndOnlyTheComboIsSwallowed) {
  Shortcuts keys;
  keys.listen({"<ctrl>+`", "<ctrl>+<shift>+1", "<cmd>+<f5>", "<alt>+<enter>", "<esc>"});
  ASSERT_TRUE(keys.listener->is_alive());
  EXPECT_EQ(keys.listener->registered().size(), 5u);
  EXPECT_TRUE(keys.listener->failed().empty());

  struct Case {
    const char* name;
    std::vector<m::TapEvent> events;
    Verdicts verdicts;
    std::vector<std::string> fired;
  };
  // In the first case the Ctrl change passes, the grave press matches and is swallowed with its
  // release, and the Ctrl release passes: P, S, S, P. Several later releases carry no modifier
  // flags and are still swallowed, since a release follows the verdict of its press and not its
  // own flags. Right Ctrl with left Shift shows that the hands may be mixed.
  const std::vector<Case> cases = {
      {"left Ctrl",
       {tap_flags(kLeftCtrl, kLCtrl), tap_key_down(kGrave, kLCtrl), tap_key_up(kGrave, kLCtrl), tap_flags(kLeftCtrl, 0)},
       {P, S, S, P},
       {"<ctrl>+`"}},
      {"right Ctrl", {tap_key_down(kGrave, kRCtrl), tap_key_up(kGrave, kRCtrl)}, {S, S}, {"<ctrl>+`"}},
      {"Caps Lock on does not matter",
       {tap_key_down(kGrave, kLCtrl | m::kFlagCapsLock), tap_key_up(kGrave)},
       {S, S},
       {"<ctrl>+`"}},
      {"an extra modifier is another chord", {tap_key_down(kGrave, kLCtrl | kLShift), tap_key_up(kGrave)}, {P, P}, {}},
      {"the key alone", {tap_key_down(kGrave), tap_key_up(kGrave)}, {P, P}, {}},
      {"three modifiers' worth", {tap_key_down(kOne, kRCtrl | kLShift), tap_key_up(kOne)}, {S, S}, {"<ctrl>+<shift>+1"}},
      {"a function key carries the Fn bit",
       {tap_key_down(kF5, kRCmd | m::kFlagSecondaryFn), tap_key_up(kF5, kRCmd | m::kFlagSecondaryFn)},
       {S, S},
       {"<cmd>+<f5>"}},
      {"the keypad's Enter is Enter",
       {tap_key_down(kKeypadEnter, kROpt | m::kFlagNumericPad), tap_key_up(kKeypadEnter)},
       {S, S},
       {"<alt>+<enter>"}},
      {"Enter", {tap_key_down(kEnter, kROpt), tap_key_up(kEnter)}, {S, S}, {"<alt>+<enter>"}},
      {"Esc", {tap_key_down(kEsc), tap_key_up(kEsc)}, {S, S}, {"<esc>"}},
      {"Esc with a modifier reaches the application", {tap_key_down(kEsc, kLShift), tap_key_up(kEsc, kLShift)}, {P, P}, {}},
      {"typing goes on untouched", {tap_key_down(kA), tap_key_up(kA), tap_key_down(kA, kLShift), tap_key_up(kA)}, {P, P, P, P}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Delivery has to come before the read of `fired`, which also empties the list for the next
    // case.
    EXPECT_EQ(keys.api->deliver(c.events), c.verdicts);
    EXPECT_EQ(keys.fired(), c.fired);
  }
}

TEST(MacHotkeys, AHeldComboFiresOnceAndKeepsItsRepeatsAndRelease) {
  Shortcuts keys;
  keys.listen({"<ctrl>+`"});
  // Traced: the press fires and is swallowed, two repeats are swallowed, the Ctrl release passes,
  // then a repeat and the key's release are swallowed although neither has the Ctrl flag any more.
  EXPECT_EQ(keys.api->deliver({tap_key_down(kGrave, kLCtrl), tap_key_down(kGrave, kLCtrl, true),
                               tap_key_down(kGrave, kLCtrl, true),
                               // Ctrl let go first: the held key's repeats are still the shortcut's.
                               tap_flags(kLeftCtrl, 0), tap_key_down(kGrave, 0, true), tap_key_up(kGrave)}),
            (Verdicts{S, S, S, P, S, S}));
  // Four key-down events, one entry: repeats do not run the handler again.
  EXPECT_EQ(keys.fired(), std::vector<std::string>{"<ctrl>+`"});
  // Someone else's held key repeats to the application as before.
  EXPECT_EQ(keys.api->deliver({tap_key_down(kA), tap_key_down(kA, 0, true), tap_key_up(kA)}), (Verdicts{P, P, P}));

  // A release lost while the tap was off does not take the next plain press's release away
  // from the application.
  EXPECT_EQ(keys.api->deliver({tap_key_down(kGrave, kLCtrl), tap_key_down(kGrave), tap_key_up(kGrave)}),
            (Verdicts{S, P, P}));
  // The earlier entry was already drained, so this one comes from the Ctrl press alone. The plain
  // press after it is not marked as a repeat, so it counts as a new press, passes, and takes its
  // release with it.
  EXPECT_EQ(keys.fired(), std::vector<std::string>{"<ctrl>+`"});
}

TEST(MacHotkeys, ATapTheSystemTurnsOffIsTurnedOnAgain) {
  for (const auto why : {m::TapEventKind::DisabledByTimeout, m::TapEventKind::DisabledByUserInput}) {
    // Traced as a number, because the enum has no printer for its name.
    SCOPED_TRACE(static_cast<int>(why));
    Shortcuts keys;
    keys.listen({"<esc>"});
    // The notice itself passes, and the tap is back on before the next event of the same delivery,
    // so Esc is still caught.
    EXPECT_EQ(keys.api->deliver({tap_disabled(why), tap_key_down(kEsc), tap_key_up(kEsc)}), (Verdicts{P, S, S}));
    EXPECT_EQ(keys.fired(), std::vector<std::string>{"<esc>"});
    // The start accounts for "create" and "run"; the single "enable true" is the answer to the
    // notice.
    EXPECT_EQ(keys.api->tap_calls(), (std::vector<std::string>{"create", "run", "enable true"}));
    EXPECT_TRUE(keys.listener->is_alive());
  }
  // When it cannot be turned on again the keys go by unseen, and the log says why.
  Shortcuts keys;
  // Started before the error is scripted, so the listener is running normally when the tap goes
  // off.
  keys.listen({"<esc>"});
  {
    // The field is written under the fake's own mutex because the listener is already running. The
    // block releases the lock before `deliver` is called.
    std::lock_guard lock(keys.api->tap_mutex);
    keys.api->tap_enable_error = "refused";
  }
  // The log is shared by the whole process, so its length is noted here and the search below
  // starts from there. An older warning with the same text cannot satisfy the check.
  const auto from = test::process_log_lines().size();
  // An empty optional means the event got no verdict: with the tap still off, Esc did not reach
  // the listener.
  EXPECT_EQ(keys.api->deliver({tap_disabled(m::TapEventKind::DisabledByTimeout), tap_key_down(kEsc)}),
            (Verdicts{P, std::nullopt}));
  EXPECT_TRUE(keys.fired().empty());
  const auto lines = test::process_log_lines();
  EXPECT_TRUE(warned({lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()},
                     "disabled the keyboard event tap (timeout) and it could not be enabled again: refused"));
}

TEST(MacHotkeys, ARefusedTapLeavesADeadListenerThatBlamesNoCombo) {
  struct Case {
    const char* name;
    std::function<void(FakeMacApi&)> script;
    const char* warning;
  };
  // Each script breaks one step and leaves the rest of the fake as it was. The warnings share a
  // prefix and differ in the reason, so a case passes only if its own cause is reported.
  const std::vector<Case> cases = {
      {"no Accessibility grant", [](FakeMacApi& a) { a.trusted = false; },
       "keyboard event tap unavailable: Accessibility permission is not granted"},
      {"the grant check fails", [](FakeMacApi& a) { a.trust_error = "AX down"; },
       "keyboard event tap unavailable: the Accessibility check failed: AX down"},
      {"the system gives no tap", [](FakeMacApi& a) { a.tap_create_error = "CGEventTapCreate gave no tap"; },
       "keyboard event tap unavailable: CGEventTapCreate gave no tap"},
      {"no Quartz", [](FakeMacApi& a) { a.unloadable[m::Framework::Quartz] = "Quartz could not be loaded"; },
       "keyboard event tap unavailable: Quartz could not be loaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shortcuts keys;
    // Has to run before `listen`, which starts the listener and so meets the scripted failure.
    c.script(*keys.api);
    const auto from = test::process_log_lines().size();
    keys.listen({"<ctrl>+`", "<esc>"});
    // Dead at once, with no combo in `failed`: the caller reports the blocked listener and
    // its grant, not a shortcut taken by another application.
    EXPECT_FALSE(keys.listener->is_alive());
    EXPECT_TRUE(keys.listener->registered().empty());
    EXPECT_TRUE(keys.listener->failed().empty());
    const auto lines = test::process_log_lines();
    EXPECT_TRUE(warned({lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()}, c.warning));
    // Stopping a listener that did not come alive has to work too, and no tap may be left held
    // afterwards, whichever step failed.
    keys.listener->stop();
    EXPECT_FALSE(keys.api->tap_held());
  }
}

TEST(MacHotkeys, CombosWithoutAMacKeyFailAndTheRestBind) {
  Shortcuts keys;
  // Four ways to fail around one good combo: a function key without a Mac code, a bare non-ASCII
  // character, modifiers with no key, and two ordinary keys in one chord.
  keys.listen({"<ctrl>+<f30>", "\xC3\xA9", "<ctrl>+a", "<ctrl>+<shift>", "<ctrl>+a+b"});
  EXPECT_TRUE(keys.listener->is_alive());
  EXPECT_EQ(keys.listener->registered(), std::vector<std::string>{"<ctrl>+a"});
  // Failures are reported in the order they were given, with the spelling the caller used.
  EXPECT_EQ(keys.listener->failed(),
            (std::vector<std::string>{"<ctrl>+<f30>", "\xC3\xA9", "<ctrl>+<shift>", "<ctrl>+a+b"}));
  EXPECT_EQ(keys.api->deliver({tap_key_down(kA, kRCtrl), tap_key_up(kA)}), (Verdicts{S, S}));
  EXPECT_EQ(keys.fired(), std::vector<std::string>{"<ctrl>+a"});

  // Nothing to bind: the tap is let go and the listener ends before `start` returns.
  Shortcuts none;
  none.listen({"<f30>"});
  EXPECT_FALSE(none.listener->is_alive());
  EXPECT_EQ(none.listener->failed(), std::vector<std::string>{"<f30>"});
  none.listener->stop();
  EXPECT_FALSE(none.api->tap_held());
  // The tap is created before the combos turn out to be unusable, so it is disabled again without
  // a "run". The list is read after `stop`, which shows that `stop` added nothing.
  EXPECT_EQ(none.api->tap_calls(), (std::vector<std::string>{"create", "enable false"}));
}

TEST(MacHotkeys, StopEndsTheTapAndLetsItGo) {
  Shortcuts keys;
  keys.listen({"<esc>"});
  // Shows that the tap works before it is stopped; without that the checks below would prove
  // little.
  ASSERT_EQ(keys.api->deliver({tap_key_down(kEsc), tap_key_up(kEsc)}), (Verdicts{S, S}));
  keys.listener->stop();
  EXPECT_FALSE(keys.listener->is_alive());
  EXPECT_FALSE(keys.api->tap_held());
  // The run loop is stopped first and the tap is disabled after it.
  EXPECT_EQ(keys.api->tap_calls(), (std::vector<std::string>{"create", "run", "stop", "enable false"}));
  keys.listener->stop();  // again: nothing more
  keys.listener->start();  // a listener is never restarted
  EXPECT_FALSE(keys.listener->is_alive());
  // Still the four calls from above, so neither the second `stop` nor the late `start` touched the
  // tap.
  EXPECT_EQ(keys.api->tap_calls().size(), 4u);

  // A tap whose run loop fails ends the listener.
  Shortcuts broken;
  // Set before `listen`, so creation succeeds and the failure comes from the run loop.
  broken.api->tap_run_error = "no run loop";
  broken.listen({"<esc>"});
  // Liveness is checked only after `stop`, so the test does not depend on how soon the failed loop
  // is noticed.
  broken.listener->stop();
  EXPECT_FALSE(broken.listener->is_alive());
  EXPECT_FALSE(broken.api->tap_held());
}

TEST(MacHotkeys, TheKeyboardFacilityHandsOutTheTapListener) {
  auto api = std::make_shared<FakeMacApi>();
  MacKeyboardFacility keys(api);
  // Declared before the listener whose handler refers to it, so it outlives that handler. It is
  // read after `deliver` has returned.
  int fired = 0;
  auto listener = keys.global_hotkeys({{"<ctrl>+<alt>+d", [&fired] { ++fired; }}});
  EXPECT_TRUE(api->tap_calls().empty());  // nothing until started
  listener->start();
  EXPECT_TRUE(listener->is_alive());
  EXPECT_EQ(listener->registered(), std::vector<std::string>{"<ctrl>+<alt>+d"});
  // Left Ctrl with right Option satisfies `<ctrl>+<alt>`: either hand's key will do here as well.
  EXPECT_EQ(api->deliver({tap_key_down(0x02, kLCtrl | kROpt)}), Verdicts{S});
  EXPECT_EQ(fired, 1);
  listener->stop();
  EXPECT_FALSE(listener->is_alive());
}

}  // namespace
}  // namespace vv::winsys
