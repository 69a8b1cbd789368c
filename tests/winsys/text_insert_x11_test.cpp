// Text insertion and the clipboard borrow on a real desktop: the target application runs as a
// second process, the window manager focuses it, and the paste goes through the clipboard and
// an XTEST Ctrl+V exactly as a delivery does it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLineEdit>
#include <QMimeData>
#include <QWindow>

#include "support/gui_app.h"
#include "support/paste_target.h"
#include "support/x_session.h"
#include "veltrinvoice/winsys/clipboard_safe.h"
#include "veltrinvoice/winsys/keyboard.h"
#include "veltrinvoice/winsys/text_insert.h"
#include "veltrinvoice/winsys/window_system.h"

namespace vv {
namespace {

using test::PasteTarget;
using test::spin_until;

constexpr int kRestoreDelayMs = 180;

class PasteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
    display_ = test::x11_desktop_display();
    winsys::reset_cache();
    winsys::reset_keyboard_facility();
    ASSERT_EQ(winsys::current()->name(), "x11");
    ASSERT_NE(winsys::keyboard_facility(), nullptr);
    clipboard_ = QGuiApplication::clipboard();
  }
  void TearDown() override {
    winsys::reset_cache();
    winsys::reset_keyboard_facility();
  }

  // Starts the target and waits until the window manager has given it the focus.
  std::unique_ptr<PasteTarget> focused_target() {
    auto t = std::make_unique<PasteTarget>();
    EXPECT_TRUE(t->start());
    const bool focused = spin_until(
        [&] {
          auto app = winsys::current()->foreground_app();
          return app && app->pid == t->pid();
        },
        10);
    EXPECT_TRUE(focused) << "the window manager never focused the target";
    return t;
  }

  // The target's view of the clipboard (it asks this process, the owner, over X).
  QJsonObject target_clipboard(PasteTarget& t) {
    auto answer = t.request("clipboard");
    return answer.value_or(QJsonObject{});
  }

  // One delivery as the floating button runs it: snapshot, payload, paste, restore after the delay.
  PasteOutcome deliver(const std::string& text, std::optional<clipboard_safe::ClipboardSnapshot>* snap) {
    *snap = clipboard_safe::snapshot();
    const std::string payload = text + " ";
    clipboard_->setText(QString::fromStdString(payload));
    const PasteOutcome outcome = insert_at_cursor(payload, true);
    if (outcome == PasteOutcome::PASTED) clipboard_safe::schedule_restore(*snap, payload, kRestoreDelayMs);
    return outcome;
  }

  void expect_no_key_down() {
    // The server's key map: nothing stays pressed after a paste (no stuck Ctrl).
    EXPECT_TRUE(spin_until([&] { return test::keys_down(display_).empty(); }, 2))
        << "keys still down: " << test::keys_down(display_).size();
  }

  void screenshot(const std::string& name) {
    if (auto shot = winsys::current()->grab_screens())
      test::save_screen(shot->toImage(), name);
  }

  std::string display_;
  QClipboard* clipboard_ = nullptr;
};

TEST_F(PasteTest, PastesIntoTheFocusedAppAndGivesTheTextBack) {
  auto target = focused_target();
  ASSERT_TRUE(target->request("copy_text what the user had"));
  ASSERT_TRUE(spin_until([&] { return clipboard_->text() == "what the user had"; }, 5));

  std::optional<clipboard_safe::ClipboardSnapshot> snap;
  EXPECT_EQ(deliver("hello", &snap), PasteOutcome::PASTED);
  ASSERT_TRUE(snap && snap->text);
  EXPECT_EQ(*snap->text, "what the user had");
  EXPECT_TRUE(target->wait_text("hello ")) << "target has '" << target->text().toStdString() << "'";
  expect_no_key_down();
  screenshot("x11_paste_into_target");

  // After the restore delay the user's own text is back, as the target sees it.
  EXPECT_TRUE(spin_until([&] { return target_clipboard(*target).value("text").toString() == "what the user had"; },
                         5));
}

// The shortcut's keys still down when the text arrives: Ctrl+Alt+V would paste nothing and the
// restore would then take the text away.
TEST_F(PasteTest, HeldShortcutKeysDoNotSpoilThePaste) {
  auto target = focused_target();
  auto keys = winsys::keyboard_facility();
  const auto held = keys->parse_combo("<ctrl>+<alt>");
  // Whatever happens, the keys do not stay down for the tests after this one.
  const std::shared_ptr<void> let_go(nullptr, [&](void*) {
    for (const auto& k : held) {
      try {
        keys->release(k);
      } catch (...) {
      }
    }
  });
  for (const auto& k : held) keys->press(k);
  ASSERT_TRUE(spin_until([&] { return keys->held_modifiers().size() == 2; }, 2));

  std::optional<clipboard_safe::ClipboardSnapshot> snap;
  EXPECT_EQ(deliver("held keys", &snap), PasteOutcome::PASTED);
  EXPECT_TRUE(target->wait_text("held keys ")) << "target has '" << target->text().toStdString() << "'";
  EXPECT_TRUE(keys->held_modifiers().empty());
  expect_no_key_down();
}

TEST_F(PasteTest, AnImageOnTheClipboardComesBack) {
  auto target = focused_target();
  ASSERT_TRUE(target->request("copy_image 40 30 #3366cc"));
  ASSERT_TRUE(spin_until([&] { return clipboard_->mimeData() && clipboard_->mimeData()->hasImage(); }, 5));

  std::optional<clipboard_safe::ClipboardSnapshot> snap;
  EXPECT_EQ(deliver("picture stays", &snap), PasteOutcome::PASTED);
  ASSERT_TRUE(snap && snap->image);
  EXPECT_EQ(snap->image->size(), QSize(40, 30));
  EXPECT_TRUE(target->wait_text("picture stays "));

  QJsonObject seen;
  EXPECT_TRUE(spin_until(
      [&] {
        seen = target_clipboard(*target);
        return seen.value("has_image").toBool();
      },
      5));
  EXPECT_EQ(seen.value("image_w").toInt(), 40);
  EXPECT_EQ(seen.value("image_h").toInt(), 30);
  EXPECT_EQ(seen.value("pixel").toString(), "#3366cc");
  EXPECT_FALSE(seen.value("has_text").toBool());
}

TEST_F(PasteTest, ACopyDuringTheDelayWins) {
  auto target = focused_target();
  ASSERT_TRUE(target->request("copy_text older"));
  ASSERT_TRUE(spin_until([&] { return clipboard_->text() == "older"; }, 5));
  std::optional<clipboard_safe::ClipboardSnapshot> snap;
  // A long delay, so the user's copy surely lands inside it.
  snap = clipboard_safe::snapshot();
  clipboard_->setText("typed ");
  ASSERT_EQ(insert_at_cursor("typed ", true), PasteOutcome::PASTED);
  clipboard_safe::schedule_restore(snap, "typed ", 1500);
  EXPECT_TRUE(target->wait_text("typed "));
  ASSERT_TRUE(target->request("copy_text the user's new copy"));
  ASSERT_TRUE(spin_until([&] { return clipboard_->text() == "the user's new copy"; }, 5));
  spin_until([] { return false; }, 1.8);  // past the restore
  EXPECT_EQ(target_clipboard(*target).value("text").toString(), "the user's new copy");
}

TEST_F(PasteTest, RefusesToPasteIntoItsOwnWindow) {
  QLineEdit own;
  own.setWindowTitle("Own window");
  own.setGeometry(200, 200, 300, 40);
  own.show();
  ASSERT_TRUE(spin_until([&] { return own.windowHandle() && own.windowHandle()->isExposed(); }, 10));
  winsys::WindowRow row;
  row.handle = static_cast<std::int64_t>(own.winId());
  ASSERT_TRUE(spin_until([&] { return winsys::current()->focus_window(row); }, 10))
      << "active " << std::get<std::int64_t>(winsys::current()->foreground_ref()) << " own " << own.winId();
  ASSERT_TRUE(spin_until([&] { return QGuiApplication::focusWindow() == own.windowHandle(); }, 10));
  clipboard_->setText("not for me ");
  EXPECT_EQ(insert_at_cursor("not for me ", false), PasteOutcome::FAILED);
  EXPECT_FALSE(send_key_combo("<ctrl>+a"));
  spin_until([] { return false; }, 0.3);
  EXPECT_EQ(own.text(), "");
  expect_no_key_down();
}

TEST_F(PasteTest, AfterInsertKeyReachesTheTarget) {
  auto target = focused_target();
  EXPECT_TRUE(send_key_combo("<enter>"));
  EXPECT_TRUE(spin_until(
      [&] {
        for (const auto& e : target->events())
          if (e.value("event").toString() == "enter") return true;
        return false;
      },
      5));
  EXPECT_TRUE(send_key_combo("<shift>+x"));
  EXPECT_TRUE(target->wait_text("X"));
  expect_no_key_down();
  // A key that this keyboard layout does not have is refused before anything is pressed.
  EXPECT_FALSE(send_key_combo("<ctrl>+\xE2\x82\xAC"));  // the euro sign
  expect_no_key_down();
}

TEST_F(PasteTest, SynthPasteOfTheBackendUsesTheSameChord) {
  auto target = focused_target();
  clipboard_->setText("chord");
  EXPECT_TRUE(winsys::current()->synth_paste());
  EXPECT_TRUE(target->wait_text("chord"));
  expect_no_key_down();
}

}  // namespace
}  // namespace vv
