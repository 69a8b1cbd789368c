// The floating button's side of the first-run tour, offscreen: when a launch starts it, the
// host over the live settings and the model, the stored block, what waited for the end (a
// held update toast, the retirement note), a quit mid-tour, and the card getting out of the
// settings window's way.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdlib>

#include "app/button/button_fixture.h"
#include "support/x_session.h"
#include "veltrinvoice/app/tour/onboarding_host.h"
#include "veltrinvoice/app/tour/tour_card.h"
#include "veltrinvoice/stt/catalog.h"

namespace vv::app {
namespace {

using testing_support::ButtonTest;
using testing_support::RecordingButton;
using util::Json;

// The ids of the full tour in card order, as a finished run stores them under "seen".
const Json FIVE = Json::array({"welcome", "button", "settings", "ai_apps", "try"});

void flush() {
  // deleteLater() posts a DeferredDelete event that a plain processEvents() outside the event loop
  // may leave waiting, so those are sent explicitly before the rest is processed.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

class ButtonTourTest : public ButtonTest {
 protected:
  // The base class tears down first; the flush then runs the deletions that were queued, so they
  // do not spill into the next test.
  void TearDown() override {
    ButtonTest::TearDown();
    flush();
  }
  RecordingButton& shown(const QPoint& at = {400, 300}) {
    auto& b = make();
    b.move(at);
    b.show();
    return b;
  }
  // Null both when no tour is running and when the controller has no card.
  onboarding::TourCard* card(FloatingButton& b) { return b._onboarding ? b._onboarding->card() : nullptr; }
  // Starts each test with the override unset, so a value in the surrounding environment cannot
  // force or hide the tour. Tests then set it directly where they need it.
  test::ScopedEnv env_{onboarding::ENV_OVERRIDE, std::nullopt};
};

TEST_F(ButtonTourTest, ALaunchStartsTheTourBesideTheButtonUnlessItWasDoneOrHidden) {
  // The button goes near the top left corner so that there is room for the card on its right.
  auto& b = shown(primary_area().topLeft() + QPoint(20, 20));
  b._maybe_start_onboarding();
  ASSERT_TRUE(b._onboarding && b._onboarding->is_active());
  EXPECT_FALSE(b._onboarding->context().replay);
  ASSERT_TRUE(card(b));
  const QRect c = card(b)->frameGeometry();
  EXPECT_FALSE(c.intersects(b.frameGeometry())) << "the card covers the button it explains";
  // QRect::right() is the last pixel inside the button, so an offset of 14 leaves 13 free pixels
  // between the two.
  EXPECT_EQ(c.left(), b.frameGeometry().right() + 14);
  EXPECT_EQ(c.top(), b.frameGeometry().top());
  EXPECT_TRUE(b._is_engaged()) << "a running tour keeps the button awake";

  // A second start raises the same run.
  onboarding::OnboardingController* run = b._onboarding;
  // Asking for a replay while a run exists must not swap the controller, so the pointer is
  // compared and not just the state.
  b.start_onboarding_tour(true);
  EXPECT_EQ(b._onboarding.data(), run);

  // Done before: nothing; the override forces the full tour (a replay) or hides even a fresh one.
  auto& done = shown();
  use_config({{"onboarding", {{"done", true}, {"version", 2}}}});
  done._maybe_start_onboarding();
  EXPECT_FALSE(done._onboarding);
  ::setenv(onboarding::ENV_OVERRIDE, " Yes ", 1);
  // The override holds " Yes ", so padding and case are ignored. It wins over a block that is done
  // at version 2, and all five cards come back as a replay.
  done._maybe_start_onboarding();
  ASSERT_TRUE(done._onboarding);
  EXPECT_TRUE(done._onboarding->context().replay);
  EXPECT_EQ(done._onboarding->steps().size(), 5u);

  // An empty configuration would show the tour on its own, so the override is what hides it below.
  use_config(Json::object());
  ::setenv(onboarding::ENV_OVERRIDE, "off", 1);
  auto& hidden = shown();
  hidden._maybe_start_onboarding();
  EXPECT_FALSE(hidden._onboarding);
  // Nothing starts while the app quits.
  ::unsetenv(onboarding::ENV_OVERRIDE);
  // The override is gone and the configuration is still empty, so quitting is the one thing left
  // that can hold the tour back.
  hidden._quitting = true;
  hidden._maybe_start_onboarding();
  EXPECT_FALSE(hidden._onboarding);
}

TEST_F(ButtonTourTest, TheHostReadsTheLiveSettingsAndTheModelAsTheButtonSeesIt) {
  use_config({{"hotkey", {{"display", "Ctrl+Alt+D"}, {"combo", "<ctrl>+<alt>+d"}}},
              {"insert_mode", "insert"},
              {"speech_model", "omnilingual-asr-300m-ctc"},
              {"veltrin", {{"hotkey", {{"display", "Ctrl+Shift+2"}, {"combo", "<ctrl>+<shift>+2"}}}}}});
  auto& b = make();
  // The adapter is built once and asked again after each change below. It has to read the current
  // settings and button fields on every call and not keep a copy from construction.
  detail::OnboardingHostAdapter host(&b);
  EXPECT_EQ(host.hotkey_display(), "Ctrl+Alt+D");
  EXPECT_EQ(host.veltrin_hotkey_display(), "Ctrl+Shift+2");
  EXPECT_EQ(host.insert_mode(), "insert");
  b._hotkey_unavailable = "Shortcut taken by another app";
  EXPECT_EQ(host.hotkey_display(), "") << "a shortcut that does not work is not offered";
  // The display text stays while the combo is empty. A shortcut with no combo cannot be pressed,
  // so both getters must answer with an empty string.
  use_config({{"hotkey", {{"display", "Ctrl+Alt+D"}, {"combo", ""}}},
              {"veltrin", {{"hotkey", {{"display", "Ctrl+Shift+2"}, {"combo", ""}}}}}});
  b._hotkey_unavailable.reset();
  EXPECT_EQ(host.hotkey_display(), "");
  EXPECT_EQ(host.veltrin_hotkey_display(), "");

  use_config({{"speech_model", "omnilingual-asr-300m-ctc"}});
  // The size is taken from the catalog, so a change to the model's entry does not break this test.
  const std::string size = stt::catalog::get("omnilingual-asr-300m-ctc")->size;
  b._state = "loading";
  // The whole object is compared, which also shows that "pct" is absent while the model is
  // loading.
  EXPECT_EQ(host.model_status(), (Json{{"state", "loading"}, {"name", "speech model"}, {"size", size}, {"detail", ""}}));
  b._state = "error";
  EXPECT_EQ(host.model_status()["state"], "error");
  b._state = "downloading";
  b._download_status = "Downloading x\u2026  150 / ~300 MB";
  b._dl_total_mb = 300;
  b._download_mb = 150;
  // 150 of 300 MB gives 0.5.
  EXPECT_EQ(host.model_status(), (Json{{"state", "downloading"}, {"name", "speech model"}, {"size", size},
                                       {"detail", "Downloading x\u2026  150 / ~300 MB"}, {"pct", 0.5}}));
  // 400 of 300 MB would be 1.33; the share is capped at 0.99, so a running download does not claim
  // to be complete.
  b._download_mb = 400;
  EXPECT_EQ(host.model_status()["pct"], 0.99);
  b._dl_total_mb = 0;  // no total to measure against
  EXPECT_FALSE(host.model_status().contains("pct"));
  use_config({{"speech_model", "no-such-model"}});
  EXPECT_EQ(host.model_status()["size"], "");
}

TEST_F(ButtonTourTest, TheBlockReplacesTheDocumentThroughTheSnapshot) {
  use_config({{"insert_mode", "clipboard"}, {"onboarding", "junk"}});
  auto& b = make();
  detail::OnboardingHostAdapter host(&b);
  // A stored value that is not a map reads as an empty block.
  EXPECT_EQ(host.onboarding_config(), Json::object());
  // Holds the old snapshot across the save. Code that already has one must go on seeing the values
  // it started with, while a fresh settings() call returns the new document.
  const auto before = settings();
  const Json block = {{"done", true}, {"version", 2}, {"seen", FIVE}};
  host.save_onboarding(block);
  EXPECT_EQ(before->CONFIG["onboarding"], "junk") << "the old snapshot was edited in place";
  EXPECT_EQ(settings()->CONFIG["onboarding"], block);
  EXPECT_EQ(host.onboarding_config(), block);
  const Json disk = config_on_disk();
  EXPECT_EQ(disk["onboarding"], block);
  EXPECT_EQ(disk["insert_mode"], "clipboard");
}

// Answers the next message box that opens modally and remembers its text.
class NextBox {
 public:
  // A modal message box runs its own event loop, so the test cannot act after opening one. The
  // timer keeps firing inside that loop and answers from there.
  NextBox() {
    poll_.setInterval(10);
    QObject::connect(&poll_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      text = box->text();
      // Stopped before the box is closed, so a later box is not answered by the same object.
      poll_.stop();
      box->done(QMessageBox::Ok);
    });
    poll_.start();
  }
  // Stays empty until a box has been answered, so it also serves as the flag that one appeared.
  QString text;

 private:
  QTimer poll_;
};

TEST_F(ButtonTourTest, TheEndShowsTheHeldUpdateToastThenThePendingRetirementNote) {
  // The note is pending before the tour starts, and the update toast is added by hand below, so
  // both are waiting when the run ends.
  use_config({{"model_retirement", {{"done", {"speech:old"}}, {"note", {"Speech model: x was retired."}}}}});
  auto& b = shown();
  b._maybe_start_onboarding();
  ASSERT_TRUE(b._onboarding);
  NextBox box;
  b._maybe_show_model_retirement_note();  // waits for the tour
  EXPECT_TRUE(box.text.isEmpty());
  updater::UpdateInfo info;
  info.version = "9.9.0";
  b._deferred_update_toast = info;  // what the update glue holds back during a tour

  // The button drops its own pointer when the run ends, but the controller is released later. This
  // QPointer tells the two moments apart.
  QPointer<onboarding::OnboardingController> run = b._onboarding.data();
  // One click moves past the welcome card, then Esc ends the run on the second.
  QTest::mouseClick(card(b)->primary_button(), Qt::LeftButton);  // "Show me around"
  QTest::keyClick(card(b), Qt::Key_Escape);
  EXPECT_FALSE(b._onboarding) << "the run was not forgotten";
  EXPECT_FALSE(b._deferred_update_toast);
  ASSERT_TRUE(b._toast_widget);
  EXPECT_EQ(b._toast_widget->text(), "Update available \u2014 version 9.9.0.\nUpdate now, or open Settings \u2192 Updates later.");
  // The order matters: the toast is already up when the key handler returns, while the modal note
  // has to wait for the event loop, or the card would be stuck inside its own handler until the
  // box closed.
  EXPECT_TRUE(box.text.isEmpty()) << "the note opened inside the card's key handler";
  EXPECT_TRUE(test::spin_until([&] { return !box.text.isEmpty(); }, 5));
  EXPECT_EQ(box.text, "This update discontinued some AI models.");
  flush();
  EXPECT_FALSE(run);
  // All five ids are stored although two cards were shown, so an early end still counts as having
  // seen the tour.
  EXPECT_EQ(config_on_disk()["onboarding"], (Json{{"done", true}, {"version", 2}, {"seen", FIVE}}));
}

TEST_F(ButtonTourTest, QuittingMidTourStoresNothing) {
  auto& b = shown();
  b._maybe_start_onboarding();
  ASSERT_TRUE(b._onboarding);
  // Moves to the second card so that there is progress which a wrong save could store.
  b._onboarding->next();
  b.close();  // the button's close handler: the quit routine
  EXPECT_TRUE(b._quitting);
  // Unlike a finished run, one stopped by quitting is still held by the button; it is merely
  // inactive.
  ASSERT_TRUE(b._onboarding);
  EXPECT_FALSE(b._onboarding->is_active());
  // Neither the file nor the live settings gain a block, so the next launch offers the tour again.
  EXPECT_FALSE(config_on_disk().contains("onboarding"));
  EXPECT_FALSE(settings()->CONFIG.contains("onboarding"));
  // Late reports after the quit reach nothing.
  b._notify_onboarding("transcribed", "late");
  b._tour_dodge_settings();
  flush();
  EXPECT_FALSE(card(b));
}

TEST_F(ButtonTourTest, EventsReachOnlyARunningTourAndLinksOpenTheSettings) {
  auto& b = shown();
  b._notify_onboarding("transcribed", "nobody listens");  // no tour: nothing happens
  b._maybe_start_onboarding();
  b._state = "ready";
  b._notify_onboarding("transcribed", "Hello");
  EXPECT_TRUE(b._onboarding->context().transcribed_seen);

  // Two steps lead from the welcome card over the button card to the settings card, which has the
  // link rows.
  b._onboarding->next();
  b._onboarding->next();
  const auto rows = card(b)->page()->findChildren<onboarding::detail::LinkRow*>();
  ASSERT_EQ(rows.size(), 3);
  // The third row is the one that leads to Appearance; the recording button notes the page instead
  // of opening a window.
  QTest::mouseClick(rows[2], Qt::LeftButton, {}, QPoint(4, 4));
  EXPECT_EQ(b.settings_pages, (std::vector<std::optional<std::string>>{"Appearance"}));

  b._onboarding->skip();
  EXPECT_FALSE(b._onboarding);
  b._notify_onboarding("model_state");
  flush();
}

TEST_F(ButtonTourTest, TheCardGetsOutOfTheSettingsWindowsWayButNeverOverTheButton) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  auto& b = shown(area.topLeft() + QPoint(20, 20));
  b._maybe_start_onboarding();
  ASSERT_TRUE(card(b));
  // The settings window opens beside the button too, where the card is.
  QWidget settings_window;
  // Placed at the card's own corner plus a small offset, so the two overlap for sure before the
  // card is asked to move.
  settings_window.setGeometry(QRect(card(b)->frameGeometry().topLeft() + QPoint(20, 10), QSize(300, 200)));
  settings_window.show();
  b._settings_dialog = &settings_window;
  b._tour_dodge_settings();
  const QRect moved = card(b)->frameGeometry();
  EXPECT_FALSE(moved.intersects(settings_window.frameGeometry()));
  EXPECT_FALSE(moved.intersects(b.frameGeometry()));
  EXPECT_TRUE(area.contains(moved));

  // A card the user dragged clear stays put; replaying with the window open dodges it too.
  card(b)->move(moved.topLeft() + QPoint(0, 1));
  // One pixel below the chosen spot is a position the dodge did not pick itself, so an unchanged
  // result shows the card was left alone and not put back in the same place.
  const QPoint dragged = card(b)->pos();
  b._tour_dodge_settings(&settings_window);
  EXPECT_EQ(card(b)->pos(), dragged);
  // Puts the card under the window again; the second start then raises the same run and must move
  // it clear.
  card(b)->move(settings_window.pos());
  b.start_onboarding_tour(true);
  EXPECT_FALSE(card(b)->frameGeometry().intersects(settings_window.frameGeometry()));
  // The window lives on this test's stack, so the button lets go of it before it is destroyed.
  b._settings_dialog = nullptr;
}

}  // namespace
}  // namespace vv::app
