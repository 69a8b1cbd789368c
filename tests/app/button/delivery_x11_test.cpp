// The delivery of a finished dictation on a real desktop: the tiny target application holds the
// focus, the text goes through the clipboard and a synthetic Ctrl+V, and the user's clipboard
// comes back afterwards (or stays as the settings and the outcome say).
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>

#include "support/paste_target.h"
#include "support/x_session.h"
#include "veltrinvoice/app/button/delivery.h"
#include "veltrinvoice/winsys/keyboard.h"
#include "veltrinvoice/winsys/window_system.h"

namespace vv {
namespace {

using test::PasteTarget;
using test::spin_until;

// Gives each test a running target application that holds the focus, and a clipboard with known
// text that the target itself copied. Where no X11 desktop is available the tests are skipped, not
// failed.
class DeliveryX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
    winsys::reset_cache();
    winsys::reset_keyboard_facility();
    clipboard_ = QGuiApplication::clipboard();
    target_ = std::make_unique<PasteTarget>();
    ASSERT_TRUE(target_->start());
    // Synthetic keys go to whatever has the focus, so no test may start before the foreground
    // process is the target.
    ASSERT_TRUE(spin_until(
        [&] {
          auto app = winsys::current()->foreground_app();
          return app && app->pid == target_->pid();
        },
        10));
    ASSERT_TRUE(target_->request("copy_text what the user had"));
    ASSERT_TRUE(spin_until([&] { return clipboard_->text() == "what the user had"; }, 5));
  }
  void TearDown() override {
    target_.reset();
    winsys::reset_cache();
    winsys::reset_keyboard_facility();
  }
  // Asks the target for the clipboard, so the check sees what another application would get. A
  // missing reply reads as an empty string.
  QString seen_clipboard() { return target_->request("clipboard").value_or(QJsonObject{}).value("text").toString(); }

  QClipboard* clipboard_ = nullptr;
  std::unique_ptr<PasteTarget> target_;
};

TEST_F(DeliveryX11, PasteThenTheClipboardAsTheSettingsSay) {
  struct Case {
    const char* name;
    bool restore;
    bool unreadable_before;  // the snapshot taken at take start could not read the clipboard
    const char* after;
  };
  const Case cases[] = {
      {"restore on", true, false, "what the user had"},
      {"restore off", false, false, "Hello there "},
      {"clipboard was unreadable", true, true, "Hello there "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left "Hello there " in the target and on the clipboard, so both are
    // set up afresh.
    ASSERT_TRUE(target_->request("clear"));
    ASSERT_TRUE(target_->request("copy_text what the user had"));
    ASSERT_TRUE(spin_until([&] { return clipboard_->text() == "what the user had"; }, 5));
    app::DeliveryOptions opts;
    opts.restore_clipboard = c.restore;
    opts.restore_delay_ms = 60;
    app::PreSnapshot pre;
    // The outer optional is now set and the inner one empty: a snapshot was taken but held
    // nothing. That differs from an unset snapshot, and leaves nothing to restore even with
    // restore on.
    if (c.unreadable_before) pre.emplace(std::nullopt);
    EXPECT_EQ(app::deliver_text("Hello there\n", pre, opts), PasteOutcome::PASTED);
    EXPECT_TRUE(target_->wait_text("Hello there ")) << target_->text().toStdString();
    EXPECT_TRUE(spin_until([&] { return seen_clipboard() == c.after; }, 5)) << seen_clipboard().toStdString();
    spin_until([] { return false; }, 0.15);  // well past the restore delay: nothing changes any more
    EXPECT_EQ(seen_clipboard(), c.after);
  }
}

TEST_F(DeliveryX11, InsertModeClipboardLeavesTheTargetAlone) {
  app::DeliveryOptions opts;
  opts.insert_mode = "clipboard";
  EXPECT_EQ(app::deliver_text("only copied", std::nullopt, opts), PasteOutcome::NO_TARGET);
  // Gives a stray paste 0.3 s to reach the target before its text is checked.
  spin_until([] { return false; }, 0.3);
  EXPECT_EQ(target_->request("text")->value("text").toString(), "");
  EXPECT_EQ(seen_clipboard(), "only copied ");
}

TEST_F(DeliveryX11, ATargetThatClosedBeforeThePasteBreaksNothing) {
  const qint64 pid = target_->pid();
  target_->request("quit", 2);
  // Until the closed target has lost the foreground, the delivery could still be aimed at it.
  ASSERT_TRUE(spin_until(
      [&] {
        auto app = winsys::current()->foreground_app();
        return !app || app->pid != pid;
      },
      10));
  app::DeliveryOptions opts;
  opts.restore_delay_ms = 40;
  const PasteOutcome outcome = app::deliver_text("into the void", std::nullopt, opts);
  EXPECT_NE(outcome, PasteOutcome::NEEDS_PERMISSION);
  // What takes the focus next depends on the desktop, so a paste may still succeed. Then the
  // clipboard may be restored after 40 ms, and the payload is only sure to stay for the other
  // outcomes.
  if (outcome != PasteOutcome::PASTED) EXPECT_EQ(clipboard_->text(), "into the void ");
  // Whatever the outcome, no key may stay pressed: a Ctrl left down would turn the user's next
  // keystrokes into shortcuts.
  EXPECT_TRUE(spin_until([&] { return test::keys_down(test::x11_desktop_display()).empty(); }, 2));
}

}  // namespace
}  // namespace vv
