// The button's delivery services on a real button (offscreen): what each paste outcome tells the
// user, the elevated target's prompt and its mute, the relaunch as administrator behind the
// shell layer, the refocus rule, and an action result for an entry that is gone.
#include <gtest/gtest.h>

#include <QTest>

#include "support/fake_winsys.h"
#include "support/gui_app.h"
#include "support/test_env.h"
#include "veltrinvoice/app/button/elevation.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/util/env.h"

namespace vv::app {
namespace {

class ButtonDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(test::gui_app(), nullptr);
    // Settings are global to the process, so they are published before the button is built, and
    // TearDown resets them after the button is gone.
    publish_settings(derive_settings(util::Json::object(), std::nullopt));
    ButtonOptions o;
    o.start_tick = false;
    o.arm_request_watch = false;
    o.start_recorder = false;
    o.profile_dir = home_.path() / "profile";
    b_ = std::make_unique<FloatingButton>(o);
  }
  void TearDown() override {
    b_.reset();
    publish_settings(Settings{});
  }
  // Gives an empty string for a missing or hidden toast, so isEmpty() means that nothing is
  // showing.
  QString toast() { return b_->_toast_widget && b_->_toast_widget->isVisible() ? b_->_toast_widget->text() : QString(); }
  void dismiss() {
    if (b_->_toast_widget) b_->_toast_widget->hide();
  }

  test::PrivateHome home_;
  std::unique_ptr<FloatingButton> b_;
};

TEST_F(ButtonDelivery, EachOutcomeSetsTheTooltipAndToastsOnlyWhenTheUserMustAct) {
  struct Case {
    PasteOutcome outcome;
    const char* tooltip;
    bool toast;
  };
  const Case cases[] = {
      {PasteOutcome::PASTED, "Inserted at cursor", false},
      {PasteOutcome::NO_TARGET, "Copied to clipboard", false},
      {PasteOutcome::FAILED, "Copied to clipboard", false},
      {PasteOutcome::UNAVAILABLE, "Copied to clipboard", false},
      {PasteOutcome::EMPTY, "Copied to clipboard", false},
      {PasteOutcome::NEEDS_PERMISSION, "Copied \xE2\x80\x94 grant permission, then press Ctrl+V", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tooltip);
    // Hides what an earlier row left showing, so the visibility check speaks for this outcome
    // alone.
    dismiss();
    b_->_report_delivery(c.outcome);
    EXPECT_EQ(b_->toolTip(), c.tooltip);
    EXPECT_EQ(!toast().isEmpty(), c.toast);
  }
  // Relies on NEEDS_PERMISSION being the last row: its toast is still up after the loop.
  EXPECT_TRUE(toast().startsWith("Copied to clipboard \xE2\x80\x94 press Ctrl+V to paste.\n"));
  EXPECT_EQ(b_->_toast_widget->dismiss_timer()->interval(), 6500);
  // A name given with the outcome is put in front of the usual tooltip, joined by an arrow.
  b_->_report_delivery(PasteOutcome::PASTED, std::string("Polish"));
  EXPECT_EQ(b_->toolTip(), "Polish \xE2\x86\x92 Inserted at cursor");
}

TEST_F(ButtonDelivery, TheElevatedPromptCanBeMutedForTheSession) {
  b_->_report_delivery(PasteOutcome::BLOCKED_ELEVATED);
  EXPECT_EQ(b_->toolTip(), "Copied \xE2\x80\x94 press Ctrl+V (elevated window blocks auto-paste)");
  ASSERT_FALSE(toast().isEmpty());
  EXPECT_TRUE(toast().contains("Target window is running as administrator"));
  // Off Windows there is nothing to relaunch: only the mute is offered.
  EXPECT_EQ(b_->_toast_widget->action_button()->text(), "Don't warn again this session");
  EXPECT_EQ(b_->_toast_widget->dismiss_timer()->interval(), 6500);
  b_->_toast_widget->action_button()->click();
  EXPECT_TRUE(b_->_suppress_elevated_toast);
  dismiss();
  // The mute stops the toast, but the tooltip is still set on each report.
  b_->_report_delivery(PasteOutcome::BLOCKED_ELEVATED);
  EXPECT_TRUE(toast().isEmpty());
  EXPECT_EQ(b_->toolTip(), "Copied \xE2\x80\x94 press Ctrl+V (elevated window blocks auto-paste)");

  // In copy-only mode the tooltip is all.
  b_->_suppress_elevated_toast = false;
  // The mute was cleared first, so a missing toast can now come only from the clipboard insert
  // mode.
  rebind_settings([](Settings& s) { s.INSERT_MODE = "clipboard"; });
  b_->_report_delivery(PasteOutcome::BLOCKED_ELEVATED);
  EXPECT_TRUE(toast().isEmpty());
}

TEST_F(ButtonDelivery, RelaunchAsAdministratorThroughTheShellLayer) {
  std::vector<std::string> calls;
  long long rc = 5;  // the shell's "access denied": the prompt was declined
  b_->_shell_runas = [&](const std::string& exe, const std::string& params) {
    calls.push_back(exe + "|" + params);
    return rc;
  };
  b_->_relaunch_as_admin();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(toast(), "Couldn't relaunch as administrator \xE2\x80\x94 UAC was declined.");
  EXPECT_FALSE(b_->_quitting);

  dismiss();
  // The return type is spelled out because a lambda that only throws would deduce void, which does
  // not fit a callback returning a number.
  b_->_shell_runas = [](const std::string&, const std::string&) -> long long { throw std::runtime_error("no shell"); };
  b_->_relaunch_as_admin();
  EXPECT_EQ(toast(), "Couldn't relaunch as administrator: no shell");
  EXPECT_FALSE(b_->_quitting);

  // ShellExecute signals success with a value above 32, so 42 counts as started and sets
  // _quitting, while the 5 and the exception before it left the button running.
  b_->_shell_runas = [](const std::string&, const std::string&) { return 42LL; };
  b_->_relaunch_as_admin();
  EXPECT_TRUE(b_->_quitting);

  // Without a layer of its own the button asks the real shell, which exists only on Windows.
  EXPECT_THROW(shell_runas("app.exe", ""), std::runtime_error);
}

TEST(Elevation, CommandLineForTheElevatedCopy) {
  // Quotes are added for an empty argument, a space or an inner quote. A trailing backslash is
  // doubled inside them, since a single one would escape the closing quote; backslashes in an
  // argument that needs no quotes stay as they are.
  const std::pair<std::string, std::string> quoted[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
      {"back\\\\slash", "back\\\\slash"},
  };
  for (const auto& [in, out] : quoted) EXPECT_EQ(quote_windows_arg(in), out) << in;
  // The first element is the program and becomes exe. With true the remaining arguments are
  // dropped; with false they are quoted one by one and joined, so "a b" keeps its space.
  const QStringList args{"C:/app/veltrinvoice.exe", "--flag", "a b"};
  EXPECT_EQ(elevated_command(true, args).params, "");
  EXPECT_EQ(elevated_command(true, args).exe, "C:/app/veltrinvoice.exe");
  EXPECT_EQ(elevated_command(false, args).params, "--flag \"a b\"");
}

TEST_F(ButtonDelivery, RefocusGoesAheadWhenThereIsNothingToBringBack) {
  test::FakeDesktop desk;  // a backend that cannot refocus
  // True means that delivery may go on. An empty reference has nothing to bring back, window 77
  // belongs to a backend without refocus, and clipboard mode, tested last, needs no target window.
  EXPECT_TRUE(b_->_refocus_delivery_target(winsys::TargetRef{}));
  EXPECT_TRUE(b_->_refocus_delivery_target(winsys::TargetRef{std::int64_t{77}}));
  rebind_settings([](Settings& s) { s.INSERT_MODE = "clipboard"; });
  EXPECT_TRUE(b_->_refocus_delivery_target(winsys::TargetRef{std::int64_t{77}}));
}

TEST_F(ButtonDelivery, AResultForAnEntryThatIsGoneOnlyTellsTheUser) {
  // No history entry has the id "404", and the second call passes no id at all. A success goes to
  // the tooltip and a failure to the toast, and neither call creates an entry.
  b_->_on_action_done(true, "Log", "Appended to notes.md", "404");
  EXPECT_EQ(b_->toolTip(), "Log: Appended to notes.md");
  b_->_on_action_done(false, "Hook", "Webhook returned 500", "");
  EXPECT_EQ(toast(), "Hook: Webhook returned 500");
  EXPECT_TRUE(b_->_history.empty());
}

}  // namespace
}  // namespace vv::app
