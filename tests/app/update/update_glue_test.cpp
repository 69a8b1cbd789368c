// The button's update glue with the updater's calls scripted: the automatic check and its
// throttles, a found update's badge and toast, the offer box, the progress dialog on its worker
// thread, the manual fallback, the quit after a hand-off and the failed-update notice. The
// configuration document is saved for real in a private profile; one cancel runs the real
// in-place update against an update host on loopback HTTPS.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <map>
#include <random>
#include <unistd.h>

#include "app/button/button_fixture.h"
#include "support/log_files.h"
#include "support/update_fixtures.h"
#include "veltrinvoice/app/update/update_offer.h"
#include "veltrinvoice/core/config.h"
#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/update/updater.h"
#include "veltrinvoice/util/thread.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::app {
namespace {

namespace fs = std::filesystem;
using testing_support::ButtonTest;
using testing_support::RecordingButton;
using util::Json;

// Wall-clock seconds since the Unix epoch, the unit of the `update_last_check` stamps, so table
// rows can subtract plain seconds from it.
double now_epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Builds the update the scripted check reports. The manifest stays at its default here; the
// real-download test fills it in itself, because there the asset entry has to match a served
// archive.
updater::UpdateInfo update(const std::string& version = "1.5.0", const std::string& notes = "Faster start.") {
  updater::UpdateInfo info;
  info.version = version;
  info.notes = notes;
  info.asset_url = "https://downloads.veltrinvoice.example/VeltrinVoice-" + version + ".tar.gz";
  return info;
}

// A gate a worker waits at until the test opens it.
class Latch {
 public:
  // The gate never closes again, so a wait() that comes after open() returns at once and the order
  // in which the two threads arrive does not matter.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    // The predicate covers both a spurious wakeup and a gate that was opened before the worker got
    // here.
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Steps run in order from the nested event loops of the modal boxes: each is retried every
// 10 ms until it answers true. A script stuck for 20 s closes whatever modal window is up, so a
// failing test ends instead of waiting for ever.
class ModalScript {
 public:
  // Build the script before the call that opens the box: that call blocks in its own event loop,
  // and this timer is what gets the steps run inside it. The timer is a member, so polling ends
  // with the object.
  explicit ModalScript(std::vector<std::function<bool()>> steps) : steps_(steps.begin(), steps.end()) {
    poll_.setInterval(10);
    age_.start();
    QObject::connect(&poll_, &QTimer::timeout, [this] {
      // The age counts from construction and covers the whole script, not a single step. Past the
      // limit the steps are no longer tried; each tick records a failure and rejects one modal
      // dialog, so stacked boxes close one after another until the blocked call returns.
      if (age_.elapsed() > 20000) {
        ADD_FAILURE() << "modal script stuck with " << steps_.size() << " steps left";
        if (auto* w = qobject_cast<QDialog*>(QApplication::activeModalWidget())) w->done(QDialog::Rejected);
        return;
      }
      while (!steps_.empty() && steps_.front()()) steps_.pop_front();
      // A step leaves the queue after it has answered true, and the loop goes straight on to the
      // next, so several steps can run in one tick. A step that needs a later state must therefore
      // test for it and answer false until it holds.
      if (steps_.empty()) poll_.stop();
    });
    poll_.start();
  }
  // Checked once the blocking call has returned: false means the box closed, or never opened,
  // before every step had its turn.
  bool finished() const { return steps_.empty(); }

 private:
  std::deque<std::function<bool()>> steps_;
  QTimer poll_;
  QElapsedTimer age_;
};

// The log since the fixture started has a line at `level` ending with `text`.
class LogSince {
 public:
  // Remembers how many lines the log already had, so the object has to be created before the
  // action whose message is expected.
  LogSince() : from_(test::process_log_lines().size()) {}
  // The level is matched as an opening bracket plus its name, and the message has to be the very
  // end of the line. The size comparison comes first because the subtraction would wrap around on
  // a line shorter than the text.
  bool has(const std::string& level, const std::string& text) const {
    const auto lines = test::process_log_lines();
    for (size_t i = from_; i < lines.size(); ++i)
      if (lines[i].find("[" + level) != std::string::npos && lines[i].size() >= text.size() &&
          lines[i].compare(lines[i].size() - text.size(), text.size(), text) == 0)
        return true;
    return false;
  }

 private:
  size_t from_;
};

// Null when no modal window is up, when it is of another type or when it is not visible yet.
// Script steps turn that null into false and are tried again on the next tick.
template <class T>
T* modal() {
  auto* w = qobject_cast<T*>(QApplication::activeModalWidget());
  return w && w->isVisible() ? w : nullptr;
}

// Compares without the ampersand that marks a keyboard mnemonic in button texts. A text no button
// has gives null, and the callers click the result directly, so they name a button the box must
// contain.
QAbstractButton* button_named(QMessageBox* box, const QString& text) {
  for (QAbstractButton* b : box->buttons())
    if (b->text().remove('&') == text) return b;
  return nullptr;
}

// Fixture that puts scripted functions in place of the updater's calls. The default script is a
// packaged install that can update itself and a check that finds 1.5.0; a test changes the answer
// fields or replaces whole functions. The check runs on a worker thread, hence the mutex and the
// atomic counter among the fields.
class UpdateGlue : public ButtonTest {
 protected:
  void SetUp() override {
    ButtonTest::SetUp();
    // This flag is global and stays set after a successful hand-off, which would keep the offer
    // box of a following test from opening.
    _update_active = false;
    calls.packaged = [] { return true; };
    calls.check = [this] {
      std::optional<std::string> error;
      std::optional<updater::UpdateInfo> info;
      {
        // The answer is copied under the lock and the lock released before the check is counted,
        // so the worker does not read the shared fields once a test has seen the new count.
        std::lock_guard lock(mu);
        check_threads.push_back(util::current_thread_name());
        error = check_error;
        info = found;
      }
      // Counted last: a test that saw the count may set the next check's answer.
      checks.fetch_add(1);
      // Thrown after the count, so settle() also sees a check that fails.
      if (error) throw updater::UpdateError(*error);
      return info;
    };
    calls.can_self_update = [this] { return can_self; };
    calls.failed_update_note = [this] { return failed_note; };
    calls.open_url = [this](const std::string& url) { opened.push_back(url); };
    // Records when the quit came, on the clock that run_offer() starts; the success test compares
    // that time with the closing of the dialog.
    calls.quit = [this] { quits.push_back(clock.elapsed()); };
    use_calls();
  }
  // The installed functions capture this fixture, so they are replaced before the base class tears
  // down and the fixture goes away.
  void TearDown() override {
    set_update_calls({});
    _update_active = false;
    ButtonTest::TearDown();
  }
  // Call this again after replacing a function in `calls`. Changing `found`, `check_error`,
  // `can_self` or `failed_note` needs no new call, as the default functions read those fields each
  // time they run.
  void use_calls() { set_update_calls(calls); }
  void use(const Json& doc) { use_config(doc); }

  // A button joined to the found-update handling. Making it does not start a check; the test calls
  // that itself, so it can set the configuration and the answers first.
  RecordingButton& wired() {
    RecordingButton& b = make();
    wire_update_found(b);
    return b;
  }
  // The check's thread ran and whatever it reported was delivered.
  void settle(int expected_checks) {
    // The counter runs through the whole test, so callers that loop pass the count before the
    // check plus one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return checks.load() >= expected_checks; }, 5000));
    // The count rises before the check has returned, so its result may still be on the way.
    // Running events for a moment lets it arrive, which is what gives a later "no toast" assertion
    // its meaning.
    QTest::qWait(50);
  }
  // Null both for a toast that was never made and for one that is hidden, so tests can ask simply
  // whether the user sees one.
  Toast* toast(FloatingButton& b) { return b._toast_widget && b._toast_widget->isVisible() ? b._toast_widget : nullptr; }

  UpdateCalls calls;
  std::optional<updater::UpdateInfo> found = update();
  std::optional<std::string> check_error;
  std::pair<bool, std::string> can_self{true, ""};
  std::string failed_note;
  std::atomic<int> checks{0};
  // Guards `check_threads`, which the check's thread appends to. Tests write `found` and
  // `check_error` without it, which works because they do so between checks.
  std::mutex mu;
  std::vector<std::string> check_threads;
  std::vector<std::string> opened;
  std::vector<qint64> quits;
  QElapsedTimer clock;
};

// ---- Automatic check ---------------------------------------------------------------------------

TEST_F(UpdateGlue, ASourceRunNeverChecksByItself) {
  calls.packaged = [] { return false; };
  use_calls();
  RecordingButton& b = wired();
  b._maybe_check_for_updates();
  b._maybe_check_for_updates(UPDATE_CHECK_INTERVAL_SEC);
  // Long enough for a wrongly started check thread to run and be counted.
  QTest::qWait(100);
  EXPECT_EQ(checks.load(), 0);
  // The refusal comes before the stamp: a source run does not even create the configuration file.
  EXPECT_FALSE(fs::exists(profile_dir() / "config.json"));
}

// Without an interval the launch throttle applies, which refuses a stamp 1800 s old and accepts
// one 7200 s old. With the daily interval 7200 s is too recent and 90000 s, 25 hours, is enough. A
// stamp that is not a number counts as never checked, and both switches stop the check whatever
// the stamp says.
TEST_F(UpdateGlue, ThrottlesStampFirstAndCheckOnTheirOwnThread) {
  const double now = now_epoch();
  struct Row {
    const char* name;
    Json doc;
    std::optional<std::int64_t> interval;
    bool checks;
  };
  const Row rows[] = {
      {"never checked", Json::object(), std::nullopt, true},
      {"launch, 30 min ago", {{"update_last_check", now - 1800}}, std::nullopt, false},
      {"launch, 2 h ago", {{"update_last_check", now - 7200}}, std::nullopt, true},
      {"daily, 2 h ago", {{"update_last_check", now - 7200}}, UPDATE_CHECK_INTERVAL_SEC, false},
      {"daily, 25 h ago", {{"update_last_check", now - 90000}}, UPDATE_CHECK_INTERVAL_SEC, true},
      {"automatic checks off", {{"auto_update_check", false}}, std::nullopt, false},
      {"updates blocked", {{"updates_blocked", true}}, std::nullopt, false},
      {"junk stamp", {{"update_last_check", "yesterday"}}, std::nullopt, true},
  };
  // With nothing to find, no badge or toast appears and the rows test the throttles alone.
  found.reset();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    use(row.doc);
    RecordingButton& b = wired();
    const int before = checks.load();
    const double t0 = now_epoch();
    b._maybe_check_for_updates(row.interval);
    if (!row.checks) {
      // There is no event to wait for when a check must not happen, so the row gives a stray
      // thread a short time and then compares the count.
      QTest::qWait(50);
      EXPECT_EQ(checks.load(), before);
      continue;
    }
    // The stamp is on disk (and in the snapshot) before the thread starts.
    const Json disk = config_on_disk();
    ASSERT_TRUE(disk.contains("update_last_check")) << disk.dump();
    // The rows that start with a stamp have one at least two hours old, so this proves it was
    // rewritten. The second of slack allows for rounding in the stored value.
    EXPECT_GE(disk["update_last_check"].get<double>(), t0 - 1);
    // The copy in memory must agree with the file, because the next throttle decision in this
    // process is made from the settings already loaded.
    EXPECT_EQ(settings()->CONFIG["update_last_check"], disk["update_last_check"]);
    settle(before + 1);
    std::lock_guard lock(mu);
    EXPECT_EQ(check_threads.back(), "AutoUpdateCheck");
  }
}

TEST_F(UpdateGlue, AFoundUpdateBadgesAndToastsOnce) {
  RecordingButton& b = wired();
  b._maybe_check_for_updates();
  // The check runs on another thread and its report comes back through the event loop, so the
  // toast can appear only while events are being processed.
  ASSERT_TRUE(QTest::qWaitFor([&] { return toast(b) != nullptr; }, 5000));
  ASSERT_TRUE(b._available_update);
  EXPECT_EQ(b._available_update->version, "1.5.0");
  ASSERT_TRUE(toast(b));
  EXPECT_EQ(toast(b)->text(), "Update available \u2014 version 1.5.0.\nUpdate now, or open Settings \u2192 Updates later.");
  EXPECT_EQ(toast(b)->action_button()->text(), "Update now");
  EXPECT_EQ(toast(b)->dismiss_timer()->interval(), 10000);
  // A second check within the hour does not run.
  b._maybe_check_for_updates();
  QTest::qWait(50);
  // The update is still there to be found, so a count of one shows that the first check's stamp
  // held the second back, not that it ran and stayed silent.
  EXPECT_EQ(checks.load(), 1);
}

TEST_F(UpdateGlue, SkippedBlockedFailingOrVersionlessUpdatesShowNothing) {
  LogSince log;
  struct Row {
    const char* name;
    Json doc;
    std::optional<updater::UpdateInfo> info;
    std::optional<std::string> error;
  };
  // In the first row the check succeeds and its version is dropped because the user skipped it; in
  // the second the check throws; in the third it returns no update. All three must run their
  // check, which settle() confirms before the button is looked at.
  const Row rows[] = {
      {"skipped version", {{"update_skip_version", "1.5.0"}}, update("1.5.0"), std::nullopt},
      {"check fails", Json::object(), std::nullopt, "HTTP Error 503: Service Unavailable"},
      {"nothing newer", Json::object(), std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    use(row.doc);
    found = row.info;
    check_error = row.error;
    RecordingButton& b = wired();
    const int before = checks.load();
    b._maybe_check_for_updates();
    settle(before + 1);
    EXPECT_FALSE(b._available_update);
    EXPECT_FALSE(toast(b));
  }
  EXPECT_TRUE(log.has("WARNING", "Auto update check failed: HTTP Error 503: Service Unavailable"));

  // Blocked after the check started, and a report without a version, reach nothing either.
  use({{"updates_blocked", true}});
  RecordingButton& b = wired();
  // Emitting the signal directly bypasses the check and its throttle, so what is tested is the
  // receiving side's own look at the configuration.
  emit b._update_found(update("1.6.0"));
  QTest::qWait(50);
  EXPECT_FALSE(b._available_update);
  EXPECT_FALSE(toast(b));
  // Lifts the block again, so that the empty version is the one remaining reason for showing
  // nothing.
  use(Json::object());
  RecordingButton& c = wired();
  emit c._update_found(update(""));
  QTest::qWait(50);
  EXPECT_FALSE(c._available_update);
  EXPECT_FALSE(toast(c));
}

TEST_F(UpdateGlue, DuringTheTourTheBadgeShowsNowAndTheToastWaits) {
  RecordingButton& b = wired();
  b.start_onboarding_tour(true);
  ASSERT_TRUE(b._onboarding && b._onboarding->is_active());
  b._maybe_check_for_updates();
  // Waits for the badge, which is set from the same report that would raise the toast; once it is
  // there, a missing toast means it was held back and not that it is late.
  ASSERT_TRUE(QTest::qWaitFor([&] { return b._available_update.has_value(); }, 5000));
  EXPECT_FALSE(toast(b));
  ASSERT_TRUE(b._deferred_update_toast);
  EXPECT_EQ(b._deferred_update_toast->version, "1.5.0");
  // The tour's end shows it.
  b._onboarding->shutdown();
  // The test ends the tour by hand: the shutdown makes it inactive, then the finish handler
  // releases the toast that was kept. In the other order the tour would still be active when the
  // handler runs.
  b._on_onboarding_finished();
  ASSERT_TRUE(QTest::qWaitFor([&] { return toast(b) != nullptr; }, 5000));
  // Thirty characters reach up to "1.5", enough to tell that this is the update toast and for
  // which version.
  EXPECT_EQ(toast(b)->text().left(30), "Update available \u2014 version 1.5");
}

TEST_F(UpdateGlue, AStampThatCannotBeSavedLivesInMemoryAndTheCheckStillRuns) {
  fs::create_directories(profile_dir() / "config.json");  // the file cannot be replaced
  RecordingButton& b = wired();
  b._maybe_check_for_updates();
  ASSERT_TRUE(QTest::qWaitFor([&] { return b._available_update.has_value(); }, 5000));
  // The save failed, yet the stamp must be in the loaded settings. Without it a profile that
  // cannot be written would check again at every call.
  EXPECT_TRUE(settings()->CONFIG.contains("update_last_check"));
  b._maybe_check_for_updates();  // throttled by the stamp in memory
  QTest::qWait(50);
  EXPECT_EQ(checks.load(), 1);
}

TEST_F(UpdateGlue, ACheckThatEndsAfterTheButtonIsGoneTouchesNothing) {
  // Shared ownership keeps the gate alive for as long as the worker's copy of the function needs
  // it, whichever side finishes last.
  auto gate = std::make_shared<Latch>();
  std::atomic<bool> returned{false};
  // Replaces the fixture's check with one that reads none of its fields. The flag is captured by
  // reference, so the test has to wait for it before returning.
  calls.check = [gate, &returned] {
    gate->wait();
    returned = true;
    return std::optional<updater::UpdateInfo>(update());
  };
  use_calls();
  {
    ButtonOptions o;
    o.monotonic = [] { return 1000.0; };
    o.start_tick = false;
    o.arm_request_watch = false;
    o.start_recorder = false;
    o.profile_dir = profile_dir();
    // Owned by this block and not made through the fixture, so the button is destroyed at the
    // closing brace while its check is still held at the gate.
    auto doomed = std::make_unique<RecordingButton>(o);
    wire_update_found(*doomed);
    doomed->_maybe_check_for_updates();
  }
  // Opened only now: the check has an update to report and its button no longer exists.
  gate->open();
  ASSERT_TRUE(QTest::qWaitFor([&] { return returned.load(); }, 5000));
  QTest::qWait(50);  // nothing was queued to a button that is gone
}

// ---- Failed-update notice ---------------------------------------------------------------------

TEST_F(UpdateGlue, TheFailedUpdateNoticeOpensTheUpdatesPage) {
  LogSince log;
  failed_note = "The update to VeltrinVoice 1.5.0 didn't finish installing, so you're still on 1.4.0.";
  RecordingButton& b = wired();
  b._maybe_toast_failed_update();
  ASSERT_TRUE(toast(b));
  EXPECT_EQ(toast(b)->text().toStdString(), failed_note);
  EXPECT_EQ(toast(b)->dismiss_timer()->interval(), 10000);
  EXPECT_TRUE(log.has("WARNING", "self-update: previous attempt did not apply \u2014 toasting"));
  // The click is delivered synchronously, so the requested settings page can be read on the next
  // line.
  QTest::mouseClick(toast(b)->action_button(), Qt::LeftButton);
  ASSERT_EQ(b.settings_pages.size(), 1u);
  EXPECT_EQ(b.settings_pages[0], std::optional<std::string>("Updates"));

  // Nothing to say, or a failure while asking: no toast, and the launch goes on.
  RecordingButton& quiet = wired();
  failed_note.clear();
  use_calls();
  quiet._maybe_toast_failed_update();
  EXPECT_FALSE(toast(quiet));
  // The exception must be caught inside the notice code. Letting it through would end this test,
  // and at a real launch it would reach the caller.
  calls.failed_update_note = []() -> std::string { throw std::runtime_error("disk went away"); };
  use_calls();
  quiet._maybe_toast_failed_update();
  EXPECT_FALSE(toast(quiet));
  EXPECT_TRUE(log.has("WARNING", "failed-update notice failed: disk went away"));
}

// ---- Offer -------------------------------------------------------------------------------------

TEST_F(UpdateGlue, TheOfferIsPlainTextAndLaterEndsIt) {
  RecordingButton& b = wired();
  // Two leading spaces, markup and far more text than the box shows: one string tests the
  // trimming, the plain-text display and the cut at 1000 characters.
  const std::string notes = "  <b>Bold</b> and <a href=\"https://evil.example\">a link</a>" + std::string(10000, 'x');
  QString text, info;
  // Starting from rich text means that a label the step fails to find makes the later comparison
  // fail instead of passing unnoticed.
  Qt::TextFormat text_format = Qt::RichText, info_format = Qt::RichText;
  std::map<QString, QMessageBox::ButtonRole> buttons;
  QString default_button;
  bool second_returned = false;
  ModalScript script({[&] {
    auto* box = modal<QMessageBox>();
    if (!box) return false;
    EXPECT_EQ(box->windowTitle(), "Update available");
    EXPECT_EQ(box->icon(), QMessageBox::Information);
    text = box->text();
    text_format = box->textFormat();
    info = box->informativeText();
    // QMessageBox has no accessor for this label, so it is looked up by the object name Qt gives
    // it. Its format matters separately from the main text, since this is the label that shows the
    // notes.
    if (auto* l = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) info_format = l->textFormat();
    for (QAbstractButton* btn : box->buttons()) buttons[btn->text()] = box->buttonRole(btn);
    default_button = box->defaultButton() ? box->defaultButton()->text() : QString();
    // The toast's "Update now" again while this box is up: nothing more opens.
    present_update_offer(&b, update());
    // Reached inside the same step, so the second call returned without a box and an event loop of
    // its own.
    second_returned = true;
    button_named(box, "Later")->click();
    return true;
  }});
  present_update_offer(&b, update("1.5.0", notes));
  ASSERT_TRUE(script.finished());
  EXPECT_TRUE(second_returned);
  EXPECT_EQ(text, "VeltrinVoice 1.5.0 is available \u2014 you have 1.4.0.");
  EXPECT_EQ(text_format, Qt::PlainText);
  EXPECT_EQ(info_format, Qt::PlainText);
  EXPECT_EQ(info.size(), 1000);
  EXPECT_TRUE(info.startsWith("<b>Bold</b> and <a href=\"https://evil.example\">a link</a>xxx"));
  EXPECT_EQ(buttons, (std::map<QString, QMessageBox::ButtonRole>{{"Update now", QMessageBox::AcceptRole},
                                                                  {"Skip this version", QMessageBox::DestructiveRole},
                                                                  {"Later", QMessageBox::RejectRole}}));
  EXPECT_EQ(default_button, "Update now");
  EXPECT_FALSE(_update_active);
  EXPECT_TRUE(quits.empty());
  // "Later" is not remembered: no skipped version and no other setting is written.
  EXPECT_FALSE(fs::exists(profile_dir() / "config.json"));
}

TEST_F(UpdateGlue, SkipStoresTheVersionAndTheNextCheckStaysQuiet) {
  LogSince log;
  RecordingButton& b = wired();
  ModalScript script({[&] {
    auto* box = modal<QMessageBox>();
    if (!box) return false;
    button_named(box, "Skip this version")->click();
    return true;
  }});
  present_update_offer(&b, update());
  ASSERT_TRUE(script.finished());
  // Read back from the file, so the skip outlasts this process and not just this button.
  EXPECT_EQ(config_on_disk()["update_skip_version"], "1.5.0");
  EXPECT_TRUE(log.has("INFO", "Update 1.5.0: skipped by user"));
  EXPECT_FALSE(_update_active);
  b._maybe_check_for_updates();
  // No check has run yet in this test, so the expected count is one. The check does happen and
  // does find 1.5.0; it is the stored skip that keeps it quiet.
  settle(1);
  EXPECT_FALSE(b._available_update);
  EXPECT_FALSE(toast(b));

  // A skip that cannot be saved still holds for this session.
  fs::remove(profile_dir() / "config.json");
  fs::create_directories(profile_dir() / "config.json");
  ModalScript again({[&] {
    auto* box = modal<QMessageBox>();
    if (!box) return false;
    button_named(box, "Skip this version")->click();
    return true;
  }});
  // A different version from the first skip, so the value found in memory afterwards can only come
  // from this second, unsaved one.
  present_update_offer(&b, update("1.6.0"));
  ASSERT_TRUE(again.finished());
  EXPECT_EQ(settings()->CONFIG["update_skip_version"], "1.6.0");
}

TEST_F(UpdateGlue, AnInstallThatCannotUpdateItselfOffersTheVerifiedDownloadOnly) {
  LogSince log;
  // The angle brackets would be taken for a tag in rich text and disappear, so comparing the whole
  // message also shows that the reason is displayed literally.
  const std::string why = "the install location is read-only (/opt/Veltrin <Voice>); update manually";
  can_self = {false, why};
  use_calls();
  RecordingButton& b = wired();
  struct Row {
    std::string url;
    bool opens;
  };
  // Only the first address is opened. The others differ from it in the scheme, the host or both,
  // and pressing the button then opens nothing, although the box looks the same.
  const Row rows[] = {{"https://downloads.veltrinvoice.example/VeltrinVoice-1.5.0.tar.gz", true},
                      {"http://downloads.veltrinvoice.example/VeltrinVoice-1.5.0.tar.gz", false},
                      {"https://evil.example/VeltrinVoice-1.5.0.tar.gz", false},
                      {"javascript:alert(1)", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    opened.clear();
    QString primary, manual_text;
    Qt::TextFormat manual_format = Qt::RichText;
    QStringList manual_buttons;
    ModalScript script({[&] {
                          auto* box = modal<QMessageBox>();
                          if (!box) return false;
                          primary = box->defaultButton()->text();
                          box->defaultButton()->click();
                          return true;
                        },
                        [&] {
                          auto* box = modal<QMessageBox>();
                          // The offer box may still be the active window on this tick. Its text
                          // goes on with a dash after "is available", while the fallback's has a
                          // full stop there, so this prefix tells the two apart.
                          if (!box || box->text().startsWith("VeltrinVoice 1.5.0 is available \u2014")) return false;
                          manual_text = box->text();
                          manual_format = box->textFormat();
                          for (QAbstractButton* btn : box->buttons()) manual_buttons << btn->text();
                          // The order of buttons in a message box depends on the platform's style,
                          // so the texts are sorted before they are compared.
                          manual_buttons.sort();
                          button_named(box, "Open download")->click();
                          return true;
                        }});
    updater::UpdateInfo info = update();
    info.asset_url = row.url;
    present_update_offer(&b, info);
    ASSERT_TRUE(script.finished());
    EXPECT_EQ(primary, "How to update");
    EXPECT_EQ(manual_text.toStdString(),
              "VeltrinVoice 1.5.0 is available.\n\nThis install can't update itself automatically (" + why + ").");
    EXPECT_EQ(manual_format, Qt::PlainText);
    EXPECT_EQ(manual_buttons, (QStringList{"Later", "Open download"}));
    EXPECT_EQ(opened, row.opens ? std::vector<std::string>{row.url} : std::vector<std::string>{});
    EXPECT_FALSE(_update_active);
  }
  EXPECT_TRUE(log.has("INFO", "Update 1.5.0: opened verified download (manual fallback)"));

  // A failure while asking is a reason too.
  calls.can_self_update = []() -> std::pair<bool, std::string> { throw std::runtime_error("no layout"); };
  // The installed functions still include the old answer until they are handed over again.
  use_calls();
  QString manual_text;
  ModalScript script({[&] {
                        auto* box = modal<QMessageBox>();
                        if (!box) return false;
                        box->defaultButton()->click();
                        return true;
                      },
                      [&] {
                        auto* box = modal<QMessageBox>();
                        // The offer names the installed version with "you have" and the fallback
                        // does not, so this step waits until the first box has given way.
                        if (!box || box->text().contains(QStringLiteral("you have"))) return false;
                        manual_text = box->text();
                        button_named(box, "Later")->click();
                        return true;
                      }});
  present_update_offer(&b, update());
  ASSERT_TRUE(script.finished());
  EXPECT_TRUE(manual_text.endsWith("(no layout)."));
  EXPECT_TRUE(opened.empty());
}

// ---- Progress dialog ---------------------------------------------------------------------------

class UpdateProgress : public UpdateGlue {
 protected:
  // "Update now" in the offer box, then `steps` against the progress dialog.
  void run_offer(RecordingButton& b, std::vector<std::function<bool()>> steps,
                 const updater::UpdateInfo& info = update()) {
    // The offer box comes first, so its click is put ahead of the caller's steps; the progress
    // dialog those steps look for opens only after it.
    steps.insert(steps.begin(), [] {
      auto* box = modal<QMessageBox>();
      if (!box) return false;
      button_named(box, "Update now")->click();
      return true;
    });
    ModalScript script(std::move(steps));
    // Started just before the offer, so the times a step notes and the time of the quit are on one
    // scale.
    clock.start();
    // Blocks through both the offer box and the progress dialog. When it returns the dialog has
    // closed, but a quit may still be pending.
    present_update_offer(&b, info);
    EXPECT_TRUE(script.finished());
  }
  static detail::UpdateProgressDialog* dialog() { return modal<detail::UpdateProgressDialog>(); }
};

TEST_F(UpdateProgress, ProgressBusyBarSuccessThenAcceptAndQuit) {
  LogSince log;
  auto step = std::make_shared<Latch>();
  auto finish = std::make_shared<Latch>();
  std::string apply_thread;
  calls.apply = [&, step, finish](const updater::UpdateInfo& info, const updater::Progress& progress) {
    apply_thread = util::current_thread_name();
    EXPECT_EQ(info.version, "1.5.0");
    // 5242880 of 10485760 bytes is 50 percent, shown as 5 of 10 MB. The worker then waits, so the
    // script can see this state before the next report replaces it.
    progress(5242880, 10485760);
    step->wait();
    progress(6000000, 0);
    finish->wait();
    return fs::path("/tmp/.vlt-update-1.5.0");
  };
  use_calls();
  RecordingButton& b = wired();
  qint64 succeeded_at = -1;
  run_offer(b, {[&] {
                  auto* d = dialog();
                  if (!d) return false;
                  EXPECT_EQ(d->windowTitle(), "Updating VeltrinVoice");
                  EXPECT_GE(d->minimumWidth(), 380);
                  EXPECT_EQ(d->button()->text(), "Cancel");
                  EXPECT_EQ(d->button()->cursor().shape(), Qt::PointingHandCursor);
                  // Until the first report has been drawn the step answers false and runs again,
                  // which repeats the checks above it; they hold from the moment the dialog is
                  // visible.
                  return d->bar()->value() == 50;
                },
                [&] {
                  auto* d = dialog();
                  EXPECT_EQ(d->label()->text(), "Downloading VeltrinVoice 1.5.0\u2026  5 / 10 MB");
                  step->open();
                  return true;
                },
                [&] {
                  auto* d = dialog();
                  // A total of zero turns the bar into Qt's busy display, whose range is 0 to 0.
                  // The text keeps the last known amounts, as there is no new total to show.
                  if (d->bar()->maximum() != 0) return false;  // busy without a total
                  EXPECT_EQ(d->label()->text(), "Downloading VeltrinVoice 1.5.0\u2026  5 / 10 MB");
                  finish->open();
                  return true;
                },
                [&] {
                  auto* d = dialog();
                  if (!d || !d->succeeded) return false;
                  // Noted on the first tick that sees the success, so it can be up to about one 10
                  // ms poll late; the tolerance below covers that.
                  succeeded_at = clock.elapsed();
                  EXPECT_EQ(d->label()->text(), "Update ready \u2014 restarting to finish\u2026");
                  EXPECT_EQ(d->bar()->value(), 100);
                  EXPECT_EQ(d->bar()->maximum(), 100);
                  EXPECT_FALSE(d->button()->isEnabled());
                  d->reject();  // Esc after the success changes nothing
                  EXPECT_TRUE(d->isVisible());
                  return true;
                }});
  const qint64 closed_at = clock.elapsed();
  EXPECT_EQ(apply_thread, "UpdateApply");
  EXPECT_TRUE(_update_active);  // handed off: no second offer before the quit
  ASSERT_TRUE(QTest::qWaitFor([&] { return !quits.empty(); }, 2000));
  // The success message stays up for about 900 ms before the dialog closes itself, and the quit
  // follows about 50 ms later, which leaves the dialog time to finish.
  EXPECT_NEAR(closed_at - succeeded_at, 900, 150);
  EXPECT_NEAR(quits[0] - closed_at, 50, 40);
  EXPECT_TRUE(log.has("INFO", "Update 1.5.0: verified + staged; restarting to swap"));
  // Until the app has ended no other offer opens.
  bool another = false;
  // Here the step is meant never to succeed. If a box did open it would be rejected, so the test
  // would fail on the flag and not hang in the box.
  ModalScript watch({[&] {
    auto* box = modal<QMessageBox>();
    if (!box) return false;
    another = true;
    box->reject();
    return true;
  }});
  present_update_offer(&b, update());
  QTest::qWait(50);
  EXPECT_FALSE(another);
}

TEST_F(UpdateProgress, AFailureShowsItsFirst300CharactersAndCloseEndsTheOffer) {
  LogSince log;
  // After trimming, "download failed: " is 17 characters and the run of letters 483. The dialog
  // shows the first 300, that is the 17 and then 283 letters.
  const std::string reason = "  download failed: " + std::string(483, 'e');  // 500 once trimmed
  calls.apply = [reason](const updater::UpdateInfo&, const updater::Progress&) -> fs::path {
    throw updater::UpdateError(reason);
  };
  use_calls();
  RecordingButton& b = wired();
  QString label;
  run_offer(b, {[&] {
    auto* d = dialog();
    // The button changes from "Cancel" to "Close" when the failure is shown, so its text tells
    // this step that the worker has ended.
    if (!d || d->button()->text() != "Close") return false;
    label = d->label()->text().remove(QChar(0x200B));  // break chances in the long word
    EXPECT_EQ(d->bar()->value(), 0);
    d->button()->click();
    return true;
  }});
  EXPECT_EQ(label.toStdString(),
            "Update failed \u2014 please try again later.\n\n" + util::trim(reason).substr(0, 300));
  EXPECT_FALSE(_update_active);
  // Longer than the delay between a successful close and its quit, so a quit started by mistake
  // would be seen.
  QTest::qWait(100);
  EXPECT_TRUE(quits.empty());
  // The log keeps the whole reason, neither trimmed nor shortened, unlike the dialog.
  EXPECT_TRUE(log.has("WARNING", "Update 1.5.0 failed: " + reason));

  // An empty reason shows the sentence alone.
  calls.apply = [](const updater::UpdateInfo&, const updater::Progress&) -> fs::path { throw updater::UpdateError("  "); };
  use_calls();
  run_offer(b, {[&] {
    auto* d = dialog();
    if (!d || d->button()->text() != "Close") return false;
    label = d->label()->text();
    // After a failure the window can be closed the ordinary way too; it is only after a success
    // that a reject is ignored.
    d->reject();
    return true;
  }});
  EXPECT_EQ(label, "Update failed \u2014 please try again later.");
  EXPECT_FALSE(_update_active);
}

TEST_F(UpdateProgress, ClosingBeforeTheApplyEndsStillQuitsWhenItLands) {
  LogSince log;
  auto finish = std::make_shared<Latch>();
  auto returned = std::make_shared<std::atomic<bool>>(false);
  calls.apply = [finish, returned](const updater::UpdateInfo&, const updater::Progress& progress) {
    progress(10485760, 10485760);  // the last report of the download
    finish->wait();                // extraction, helper start...
    returned->store(true);
    return fs::path("/tmp/.vlt-update-1.5.0");
  };
  use_calls();
  RecordingButton& b = wired();
  run_offer(b, {[&] {
    auto* d = dialog();
    // A full bar means the last download report has been handled while the worker is still held at
    // its gate, which is the moment this test needs.
    if (!d || d->bar()->value() != 100) return false;
    d->reject();  // the window's close button
    return true;
  }});
  // Closing the dialog ends the offer although the apply is still running, so the flag is free
  // here and is set again when the apply lands.
  EXPECT_FALSE(_update_active);
  EXPECT_TRUE(quits.empty());
  finish->open();
  // The helper was started and waits: the app ends as after a success.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !quits.empty(); }, 3000));
  EXPECT_TRUE(returned->load());
  EXPECT_TRUE(_update_active);
  EXPECT_TRUE(log.has("WARNING", "Update 1.5.0: staged after its dialog closed; restarting to swap"));
}

TEST_F(UpdateProgress, AReportQueuedWhenTheDialogWentIsNotLost) {
  // The worker reports success while the dialog is still there, but the dialog is deleted
  // before the report is handled.
  auto started = std::make_shared<std::atomic<bool>>(false);
  // Raised just before the function returns. The test watches it without running events, which a
  // wait through the event loop would do.
  auto returned = std::make_shared<std::atomic<bool>>(false);
  auto go = std::make_shared<Latch>();
  calls.apply = [started, returned, go](const updater::UpdateInfo&, const updater::Progress&) {
    started->store(true);
    go->wait();
    returned->store(true);
    return fs::path("/tmp/x");
  };
  use_calls();
  // Made directly and without the offer around it, so the test controls when the dialog is
  // deleted.
  auto* d = new detail::UpdateProgressDialog(nullptr, update());
  d->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return started->load(); }, 2000));
  go->open();
  // No events run from here until the dialog is gone, so its report stays queued.
  while (!returned->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The flag is set inside the apply call, so the worker still needs a moment to return from it
  // and send its report.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Qt drops the events still queued for an object when it is destroyed. The quit expected next
  // shows that a success does not depend on the dialog receiving that event.
  delete d;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !quits.empty(); }, 2000));
}

TEST_F(UpdateProgress, CancelDuringTheRealDownloadClosesSilentlyAndLeavesNoStagingFolder) {
  // A packaged install in a temporary parent, its newer build on an update host on HTTPS.
  test::TempDir tmp;
  const fs::path parent = tmp / "Apps";
  const fs::path install = parent / "VeltrinVoice";
  fs::create_directories(install);
  test::write_text(install / "veltrinvoice", "#!/bin/sh\n");
  fs::permissions(install / "veltrinvoice", fs::perms(0755));
  test::write_text(install / "libonnxruntime.so", "runtime");
  test::SigningKey key;
  test::UpdateHost host(tmp / "ca");
  // Two megabytes of pseudo-random bytes hardly compress, so the archive stays large enough to
  // need more than one progress report. The fixed seed gives the same content on every run.
  std::string noise(2 << 20, '\0');
  std::mt19937 rng(7);
  for (char& c : noise) c = static_cast<char>(rng());
  const fs::path archive = tmp / "app.tar.gz";
  test::write_archive(archive, test::ArchiveFormat::TarGz,
                      {{"VeltrinVoice/", test::ArchiveEntry::Dir, "", 0755},
                       {"VeltrinVoice/veltrinvoice", test::ArchiveEntry::File, "#!/bin/sh\n", 0755},
                       {"VeltrinVoice/noise.bin", test::ArchiveEntry::File, noise, 0644}});
  // The digest in the manifest is taken from the same bytes the host serves, so the download
  // matches what the manifest declares.
  const std::string bytes = test::read_bytes(archive);
  host.put("/dl/app.tar.gz", bytes);
  updater::UpdateInfo info = update();
  // The asset is found through its platform key, which has to be the same string as `platkey` in
  // the context below.
  info.manifest = {{"version", "1.5.0"},
                   {"assets",
                    {{"linux-x86_64",
                      {{"portable", {{"url", host.url("/dl/app.tar.gz")}, {"sha256", test::sha256_hex(bytes)}}}}}}}};

  // Describes the temporary install to the real update code in place of the running test program:
  // where it lies, its version, its platform and where its feed and temporary files are.
  selfupdate::SelfUpdateContext ctx;
  ctx.frozen = true;
  ctx.layout = selfupdate::_layout_for(install / "veltrinvoice", OsKind::Other);
  ctx.app_pid = ::getpid();
  ctx.current_version = "1.4.0";
  ctx.platkey = "linux-x86_64";
  ctx.feed = host.feed(key);
  ctx.os = OsKind::Other;
  // A folder of its own, so the test can check at the end that the cancelled update left nothing
  // in it.
  ctx.temp_root = tmp / "temp";
  fs::create_directories(ctx.temp_root);
  // The real update; after its first report it waits until the test has pressed Cancel.
  auto pressed = std::make_shared<Latch>();
  auto reports = std::make_shared<std::atomic<int>>(0);
  calls.apply = [ctx, pressed, reports](const updater::UpdateInfo& i, const updater::Progress& progress) {
    return selfupdate::apply_update(
        i,
        [&](std::uint64_t got, std::uint64_t total) {
          // The first report is passed on to the dialog and then the download is held. That fixes
          // the order: the amount is drawn, Cancel is pressed, and only after that can a second
          // report arrive.
          const int n = reports->fetch_add(1);
          progress(got, total);
          if (n == 0) pressed->wait();
        },
        ctx);
  };
  use_calls();
  RecordingButton& b = wired();
  bool staged_while_downloading = false;
  QString after_press;
  int boxes_after = -1;
  run_offer(b, {[&] {
                  auto* d = dialog();
                  // A text ending in the amount shows that the first report has reached the
                  // dialog, so the worker is at the gate or about to be.
                  if (!d || !d->label()->text().endsWith(" MB")) return false;
                  // Looked at before Cancel, because its absence at the end proves a clean-up only
                  // if the folder existed during the download.
                  staged_while_downloading = fs::exists(parent / ".vlt-update-1.5.0");
                  d->button()->click();
                  after_press = d->label()->text();
                  EXPECT_TRUE(d->cancel_requested());
                  // Opened after the click, so the next report finds the cancel request already
                  // made.
                  pressed->open();
                  return true;
                }},
            info);
  // The offer ended when the dialog closed: nothing else opened.
  QTest::qWait(50);
  // The cancel must close without a word: a failure box or a second offer would still be the
  // active modal window here.
  boxes_after = QApplication::activeModalWidget() ? 1 : 0;
  EXPECT_TRUE(staged_while_downloading);
  EXPECT_EQ(after_press, "Cancelling\u2026");
  EXPECT_EQ(boxes_after, 0);
  // One report before the press and one after it. A larger count would mean that the download went
  // on in spite of the cancel.
  EXPECT_EQ(reports->load(), 2);  // the report after the press ended the download
  EXPECT_FALSE(fs::exists(parent / ".vlt-update-1.5.0"));
  EXPECT_FALSE(_update_active);
  EXPECT_TRUE(quits.empty());
  EXPECT_TRUE(fs::is_empty(ctx.temp_root));
}

}  // namespace
}  // namespace vv::app
