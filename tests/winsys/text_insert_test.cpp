/*
 * Runs text insertion and key combos against a fake desktop whose backend and keyboard can be told
 * to refuse, and compares the returned outcome with the exact list of key events recorded. A fresh
 * desktop is built for each test or table row, so switches set in one do not reach another. The
 * wording and string values of the outcomes are checked separately, without a desktop. Tests that
 * depend on timers or window focus need a running GUI application, while the last one needs a
 * process without any.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <chrono>

#include "support/fake_winsys.h"
#include "support/gui_app.h"
#include "support/x_session.h"
#include "veltrinvoice/winsys/text_insert.h"

namespace vv {
namespace {

using Events = std::vector<std::string>;
// The events nest: the modifier goes down first and comes up last, so `v` is pressed and released
// while it is held.
const Events kPasteChord = {"down:<ctrl>", "down:v", "up:v", "up:<ctrl>"};

TEST(InsertAtCursor, OutcomeTable) {
  // The defaults describe a desktop where pasting works, so a row names only what it changes.
  // Designated initialisers must follow the order of declaration, so a new field has to be placed
  // with the rows in mind.
  struct Case {
    const char* name;
    bool synth = true, permitted = true, blocked = false, keyboard = true;
    std::string fail_press_on;
    std::string fail_release_on;
    PasteOutcome expected;
    Events keys;
  };
  // A refusal decided before the chord leaves `keys` empty. Within the chord, a refused press is
  // still recorded and still released: when `v` is refused the list has all four events, but when
  // the modifier is refused `v` is not tried and only the modifier's two events remain.
  const std::vector<Case> cases = {
      {.name = "pastes", .expected = PasteOutcome::PASTED, .keys = kPasteChord},
      {.name = "no synthetic paste here", .synth = false, .expected = PasteOutcome::UNAVAILABLE},
      {.name = "input not permitted", .permitted = false, .expected = PasteOutcome::NEEDS_PERMISSION},
      {.name = "elevated target", .blocked = true, .expected = PasteOutcome::BLOCKED_ELEVATED},
      {.name = "no key sender", .keyboard = false, .expected = PasteOutcome::UNAVAILABLE},
      // The modifier is released even when the key press fails.
      {.name = "v press refused",
       .fail_press_on = "v",
       .expected = PasteOutcome::FAILED,
       .keys = {"down:<ctrl>", "down:v", "up:v", "up:<ctrl>"}},
      {.name = "modifier press refused",
       .fail_press_on = "<ctrl>",
       .expected = PasteOutcome::FAILED,
       .keys = {"down:<ctrl>", "up:<ctrl>"}},
      {.name = "modifier release refused",
       .fail_release_on = "<ctrl>",
       .expected = PasteOutcome::FAILED,
       .keys = kPasteChord},
  };
  for (const auto& c : cases) {
    test::FakeDesktop desk;
    desk.backend->synth_paste_possible = c.synth;
    desk.backend->input_permitted = c.permitted;
    desk.backend->blocks_injection = c.blocked;
    desk.keyboard->fail_press_on = c.fail_press_on;
    desk.keyboard->fail_release_on = c.fail_release_on;
    // Taken before the keyboard is removed from the desktop, so the recorder can still be read in
    // the "no key sender" row.
    auto keyboard = desk.keyboard;
    if (!c.keyboard) desk.remove_keyboard();
    // `smart` must change neither the outcome nor the keys, so both values share one expectation.
    for (bool smart : {true, false}) {
      // Both passes use the same recorder; without the clear the second would also see the first
      // one's chord.
      keyboard->events.clear();
      EXPECT_EQ(insert_at_cursor("hello ", smart), c.expected) << c.name << " smart=" << smart;
      EXPECT_EQ(keyboard->events, c.keys) << c.name;
    }
  }
}

// The shortcut that started a dictation may still be held when its text arrives.
TEST(InsertAtCursor, HeldModifiersAreLetGoOfBeforeTheChord) {
  test::FakeDesktop desk;
  desk.keyboard->held = {"Control_L", "Alt_L"};
  EXPECT_EQ(insert_at_cursor("hello ", true), PasteOutcome::PASTED);
  // One release of the held keys comes first, then the whole chord; the reverse order would send
  // `v` together with Alt.
  Events expected = {"release-held"};
  expected.insert(expected.end(), kPasteChord.begin(), kPasteChord.end());
  EXPECT_EQ(desk.keyboard->events, expected);
}

TEST(InsertAtCursor, ModifiersThatStayDownLeaveTheTextOnTheClipboard) {
  test::FakeDesktop desk;
  desk.keyboard->held = {"Control_L"};
  // The modifier stays down even after it has been asked to release, which is what makes the
  // insertion wait.
  desk.keyboard->held_stick = true;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(insert_at_cursor("hello ", false), PasteOutcome::KEYS_HELD);
  // Measured with the steady clock, so a change of the system time cannot upset it. It sets a
  // lower bound of one second and no upper one.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000)) << "gave up without waiting";
  EXPECT_EQ(desk.keyboard->events, Events{"release-held"}) << "no chord may meet a held modifier";
  // The caller shows a notice: the user has to paste by hand.
  const OutcomeText said = describe_outcome(PasteOutcome::KEYS_HELD, OsKind::Other);
  EXPECT_EQ(said.tooltip, "Copied — release the shortcut keys, then press Ctrl+V");
  // The toast is an optional, so its presence is asserted before the next line looks inside it.
  ASSERT_TRUE(said.toast);
  EXPECT_NE(said.toast->find("press Ctrl+V to paste"), std::string::npos);
}

TEST(InsertAtCursor, KeysLetGoOfDuringTheWaitStillPaste) {
  // The timer below fires only if the wait inside `insert_at_cursor` processes events, and that
  // takes an application.
  ASSERT_NE(test::gui_app(), nullptr);
  test::FakeDesktop desk;
  desk.keyboard->held = {"Alt_L"};
  desk.keyboard->held_stick = true;
  // 200 ms is well inside the wait of at least 1000 ms that the previous test measures, so the
  // keys are up before the insertion gives up.
  QTimer::singleShot(200, [&] { desk.keyboard->held.clear(); });  // the user lets go
  EXPECT_EQ(insert_at_cursor("hello ", false), PasteOutcome::PASTED);
  // Checks just the end of the chord, which shows that the modifier was not left down.
  EXPECT_EQ(desk.keyboard->events.back(), "up:<ctrl>");
}

TEST(InsertAtCursor, EmptyTextAsksNothing) {
  test::FakeDesktop desk;
  EXPECT_EQ(insert_at_cursor("", true), PasteOutcome::EMPTY);
  // The backend counts the questions it is asked; zero means that empty text returns before any
  // check of permission or target.
  EXPECT_EQ(desk.backend->calls, 0);
  EXPECT_TRUE(desk.keyboard->events.empty());
}

TEST(InsertAtCursor, PermissionPromptOnEveryRefusal) {
  test::FakeDesktop desk;
  desk.backend->input_permitted = false;
  insert_at_cursor("a", true);
  insert_at_cursor("b", false);
  // Two refusals give two requests, so the prompt is not limited to the first one, and it does not
  // depend on `smart`.
  EXPECT_EQ(desk.backend->permission_requests, 2);
}

TEST(InsertAtCursor, OwnWindowInFrontIsRefused) {
  auto* app = test::gui_app();
  ASSERT_NE(app, nullptr);
  test::FakeDesktop desk;
  QWidget own;
  own.resize(200, 100);
  own.show();
  own.activateWindow();
  own.windowHandle()->requestActivate();
  // Activation is asynchronous, so the test waits until Qt reports a focused window; checking at
  // once could find none.
  ASSERT_TRUE(test::spin_until([] { return QGuiApplication::focusWindow() != nullptr; }, 5));
  EXPECT_TRUE(_foreground_is_own());
  // Nothing on the fake desktop has been told to refuse, so the failure comes from the
  // application's own window being in front. `send_key_combo` obeys the same rule.
  EXPECT_EQ(insert_at_cursor("hello ", false), PasteOutcome::FAILED);
  EXPECT_FALSE(send_key_combo("<enter>"));
  EXPECT_TRUE(desk.keyboard->events.empty());
}

TEST(DescribeOutcome, Texts) {
  // Four outcomes share this text and have no toast, so the user is told the same thing for each
  // of them.
  const OutcomeText copied{"Copied to clipboard", std::nullopt};
  for (auto o : {PasteOutcome::EMPTY, PasteOutcome::NO_TARGET, PasteOutcome::UNAVAILABLE, PasteOutcome::FAILED})
    EXPECT_EQ(describe_outcome(o, OsKind::Other), copied) << outcome_value(o);
  EXPECT_EQ(describe_outcome(PasteOutcome::PASTED, OsKind::Other), (OutcomeText{"Inserted at cursor", std::nullopt}));
  EXPECT_EQ(describe_outcome(PasteOutcome::NEEDS_PERMISSION, OsKind::MacOS),
            (OutcomeText{"Copied — grant permission, then press Cmd+V",
                         "Copied to clipboard — press Cmd+V to paste.\n"
                         "Grant input permission (macOS: Accessibility) to enable auto-paste."}));
  // Outside macOS the same outcome names Ctrl+V where the text above has Cmd+V.
  EXPECT_EQ(describe_outcome(PasteOutcome::NEEDS_PERMISSION, OsKind::Other).tooltip,
            "Copied — grant permission, then press Ctrl+V");
  // The elevated texts name Ctrl+V everywhere, the second toast line in bold mark-up.
  for (auto os : {OsKind::Windows, OsKind::MacOS})
    EXPECT_EQ(describe_outcome(PasteOutcome::BLOCKED_ELEVATED, os),
              (OutcomeText{"Copied — press Ctrl+V (elevated window blocks auto-paste)",
                           "Copied to clipboard — press Ctrl+V to paste.\n**Target window is running as "
                           "administrator, so Windows blocks auto-paste into it.**"}));
}

TEST(DescribeOutcome, Values) {
  const std::vector<std::pair<PasteOutcome, const char*>> values = {
      {PasteOutcome::PASTED, "pasted"},           {PasteOutcome::EMPTY, "empty"},
      {PasteOutcome::NO_TARGET, "no_target"},     {PasteOutcome::UNAVAILABLE, "unavailable"},
      {PasteOutcome::KEYS_HELD, "keys_held"},
      {PasteOutcome::NEEDS_PERMISSION, "needs_permission"}, {PasteOutcome::BLOCKED_ELEVATED, "blocked_elevated"},
      {PasteOutcome::FAILED, "failed"}};
  for (const auto& [o, v] : values) {
    EXPECT_EQ(outcome_value(o), v);
    // `pasted` is true for a single value, so a caller cannot take `KEYS_HELD` or a refusal for
    // success.
    EXPECT_EQ(pasted(o), o == PasteOutcome::PASTED);
  }
}

TEST(SendKeyCombo, PressesInOrderReleasesInReverse) {
  struct Case {
    std::string combo;
    std::string fail_press_on;
    bool expected;
    Events keys;
  };
  // The last two rows expect no events at all, although both begin with a valid `<ctrl>`: the
  // whole combo is checked before the first key goes down. Spaces around a combo are ignored, and
  // a combo of spaces alone counts as empty.
  const std::vector<Case> cases = {
      {"", "", false, {}},
      {"   ", "", false, {}},
      {"<enter>", "", true, {"down:<enter>", "up:<enter>"}},
      {" <ctrl>+<enter> ", "", true, {"down:<ctrl>", "down:<enter>", "up:<enter>", "up:<ctrl>"}},
      // A failure after the first press still releases every key pressed so far.
      {"<ctrl>+<enter>", "<enter>", false, {"down:<ctrl>", "down:<enter>", "up:<enter>", "up:<ctrl>"}},
      {"<ctrl>+<bogus>", "", false, {}},
      {"<ctrl>+a+b", "", false, {}},
  };
  for (const auto& c : cases) {
    test::FakeDesktop desk;
    desk.keyboard->fail_press_on = c.fail_press_on;
    EXPECT_EQ(send_key_combo(c.combo), c.expected) << "'" << c.combo << "'";
    EXPECT_EQ(desk.keyboard->events, c.keys) << "'" << c.combo << "'";
  }
  // Without a keyboard even a valid combo is reported as not sent.
  test::FakeDesktop without;
  without.remove_keyboard();
  EXPECT_FALSE(send_key_combo("<enter>"));
}

TEST(IdleWait, RunsQueuedWorkAndWaits) {
  ASSERT_NE(test::gui_app(), nullptr);
  bool ran = false;
  // A zero timer runs when the event loop next turns, so `ran` becomes true only if the wait
  // processes events and does not merely sleep.
  QTimer::singleShot(0, [&] { ran = true; });
  const auto start = std::chrono::steady_clock::now();
  _idle_wait(0.05);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(ran);  // the interface keeps running inside a settle
  // Asks for 50 ms but accepts 45, because timers may fire slightly early.
  EXPECT_GE(waited, std::chrono::milliseconds(45));

  // Zero and negative waits must return promptly; the limit of 20 ms covers both calls together.
  const auto zero_start = std::chrono::steady_clock::now();
  _idle_wait(0);
  _idle_wait(-1);
  EXPECT_LT(std::chrono::steady_clock::now() - zero_start, std::chrono::milliseconds(20));
}

TEST(IdleWait, SleepsWithoutApplication) {
  // An application created by an earlier test in the same process would make the wait take the
  // other path, so the test is skipped then.
  if (QCoreApplication::instance()) GTEST_SKIP() << "needs a process without a GUI application";
  const auto start = std::chrono::steady_clock::now();
  _idle_wait(0.03);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(28));
  // With no application there can be no window of our own in front, and the question must still be
  // answered.
  EXPECT_FALSE(_foreground_is_own());
}

}  // namespace
}  // namespace vv
