// The Per-app context profiles page offscreen over a scripted window system: the detection
// note, cards and chips, the binding countdown on a stand-in clock, the own-app test, the
// voice-mode picker kept in step with the Voice modes page, clean-up and vocabulary switches,
// the after-insert key, and what Save makes of the working list.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>
#include <stdexcept>

#include "support/fake_winsys.h"
#include "support/gui_app.h"
#include "veltrinvoice/app/settings/pages/enhancement.h"
#include "veltrinvoice/app/settings/pages/profiles.h"
#include "veltrinvoice/app/settings/pages/voice_modes.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/ui/ui_controls.h"

namespace vv::app {
namespace {

using util::Json;

// Checks the profiles page offscreen, from the widgets it shows to the settings it hands back. A
// ProfilesWindow installs a scripted AppDesk as the window system, builds the dialog on it and
// gives the page a clock that the test moves. A test clicks a card's button, steps the countdown
// with tick_at, then compares the stored record with the bar, chips and hints. After a binding it
// calls settle before reading the chips. Widgets are found by object name, text or position within
// a card, so the order of controls in a card matters to these helpers.
QString plain(const QString& html) {
  QTextDocument doc;
  doc.setHtml(html);
  return doc.toPlainText();
}

// The scripted backend, with the app identity the countdown reads.
class AppDesk : public test::FakeWindowSystem {
 public:
  std::string name() const override { return backend_name; }
  // A backend that fails when asked is a different case from one that answers no, so the two have
  // separate switches.
  bool can_identify_app() override {
    if (identify_throws) throw std::runtime_error("no");
    return identify;
  }
  std::optional<winsys::AppIdentity> foreground_app() override {
    // Counted before the throw, so a failed read counts too; tests use the number to show that a
    // cancelled or unfinished countdown never asked.
    ++reads;
    if (app_throws) throw std::runtime_error("gone");
    return app;
  }
  std::string backend_name = "x11";
  bool identify = true;
  bool identify_throws = false;
  bool app_throws = false;
  // Left unset, it plays a desktop on which no focused app can be identified.
  std::optional<winsys::AppIdentity> app;
  int reads = 0;
};

winsys::AppIdentity slack() {
  winsys::AppIdentity a;
  a.platform = "x11";
  a.app_id = "slack.exe";
  a.name = "Slack";
  // The title holds this program's own name on purpose: binding to this app still has to succeed,
  // because titles play no part in the own-app test.
  a.title = "general | VeltrinVoice team";
  a.pid = 4242;
  return a;
}

Json profile(const std::string& id, const std::string& name, Json extra = Json::object()) {
  Json p = {{"id", id}, {"name", name}, {"enabled", true},
            {"match", {{"app_id", ""}, {"platform", ""}, {"label", ""}}}, {"override", Json::object()}};
  // Top-level keys are replaced whole, not merged: an extra "match" holding just app_id leaves a
  // record with no platform and no label, which the page has to cope with.
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

struct ProfilesWindow {
  explicit ProfilesWindow(SettingsInputs in = {}, std::function<void(AppDesk&)> script = {}) {
    // The script runs before the dialog is built, because the detection note and the state of the
    // buttons depend on what the backend answers.
    if (script) script(*desk);
    // Takes the place of the backend that the FakeDesktop member brought along, so it has to come
    // after that member is constructed.
    winsys::detail::install(desk);
    d = new SettingsDialog(&parent, in);
    // The page exists only once the dialog does. From here the countdown sees time pass only when
    // a test changes `now`.
    page().clock = [this] { return now; };
  }
  ~ProfilesWindow() {
    // Deleted by hand while the scripted backend is still installed and the parent still lives; a
    // deleted child leaves its parent's list, so the parent does not delete it again.
    delete d;
    winsys::reset_cache();
  }
  // Members are initialised in the order they are declared, so this one makes sure the application
  // object exists before the parent widget, which Qt requires.
  bool app_first = test::gui_app() != nullptr;
  test::FakeDesktop fake;  // the keyboard stand-in; its backend is replaced below
  // Shared with the window system, so a test can change the answers after the dialog is up.
  std::shared_ptr<AppDesk> desk = std::make_shared<AppDesk>();
  QWidget parent;
  SettingsDialog* d;
  double now = 100.0;

  settings_pages::ProfilesPage& page() { return *d->_profiles; }
  int count() { return page().cards->count(); }
  QWidget* card(int i) { return page().cards->itemAt(i)->widget(); }
  // Most tests never show the window, where isVisible() would be false for everything; isHidden()
  // still tells whether the body itself was put away.
  bool open(int i) { return !card(i)->findChild<QWidget*>(QStringLiteral("vmBody"))->isHidden(); }
  QPushButton* use(int i) {
    for (auto* b : card(i)->findChildren<QPushButton*>())
      if (b->text() == "Use current app") return b;
    return nullptr;
  }
  QProgressBar* bar(int i) { return card(i)->findChild<QProgressBar*>(); }
  QLabel* chip(int i) { return card(i)->findChild<QLabel*>(QStringLiteral("profileAppChip")); }
  QLabel* cta(int i) { return card(i)->findChild<QLabel*>(QStringLiteral("hint")); }
  QLabel* header_chip(int i) {
    auto* header = card(i)->findChild<QWidget*>(QStringLiteral("vmHeader"));
    return header->findChildren<QLabel*>()[1];  // name label, app chip, chevron
  }
  // The two combo boxes of a card are told apart by position alone: the voice mode comes first,
  // the after-insert key second.
  QComboBox* picker(int i) { return card(i)->findChildren<ui_controls::SettingsCombo*>()[0]; }
  QComboBox* after(int i) { return card(i)->findChildren<ui_controls::SettingsCombo*>()[1]; }
  QKeySequenceEdit* keys(int i) { return card(i)->findChild<QKeySequenceEdit*>(QStringLiteral("afterInsertKeys")); }
  QLabel* hint_with(int i, const QString& start) {
    // Compares the words without markup, since hints can hold links and other rich text.
    for (auto* l : card(i)->findChildren<QLabel*>())
      if (plain(l->text()).startsWith(start)) return l;
    return nullptr;
  }
  // A reference into the page's working list: a test that writes through it changes what the next
  // rebuild of the cards reads.
  Json& rec(int i) { return *page().profiles[static_cast<size_t>(i)]; }
  void tick_at(double seconds) {
    // Seconds count from the start of the running countdown, not from the last tick: with a start
    // at 100.0, tick_at(0.75) sets the clock to 100.75. The tick is then called directly, without
    // waiting for the timer.
    now = page().capture_start + seconds;
    d->_profile_capture_tick();
  }
  void settle() {
    for (int k = 0; k < 3; ++k) QApplication::processEvents();
    // processEvents() alone does not carry out deleteLater() outside a running event loop, so
    // deferred deletions are sent explicitly, for all objects.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
};

SettingsInputs with_profiles(Json profiles, Json modes = Json::array(), Json enhance = Json::object()) {
  SettingsInputs in;
  in.profiles = std::move(profiles);
  in.voice_modes = std::move(modes);
  in.enhance = std::move(enhance);
  return in;
}

QString detection_note(SettingsDialog& d) {
  for (auto* l : d.findChildren<QLabel*>())
    if (l->property("vvProfileDetection").toBool()) return l->text();
  // No marked label gives an empty text, which then fails the comparison with the expected
  // sentence.
  return {};
}

TEST(ProfilesPage, DetectionNoteByBackendAndButtonsDisabledWhereAppsCannotBeSeen) {
  struct Case {
    const char* backend;
    bool identify;
    bool throws;
    // Null stands for the general sentence in `none`.
    const char* note;
  };
  const QString none = QStringLiteral(
      "Your system can't identify the active app, so profiles can't match \u2014 your global settings are always used.");
  for (const Case& c :
       {Case{"x11", true, false,
             "On your system (Linux (X11)), VeltrinVoice can detect the active app, so profiles match automatically."},
        Case{"macos", true, false,
             "On your system (macOS), VeltrinVoice can detect the active app, so profiles match automatically."},
        Case{"wayland", false, false,
             "Your system (Wayland) doesn't let apps see which window is active, so profiles can't match here \u2014 "
             "your global settings are always used."},
        Case{"null", false, false, nullptr}, Case{"x11", true, true, nullptr}}) {
    SCOPED_TRACE(std::string(c.backend) + (c.throws ? " throwing" : ""));
    // The throwing case also sets identify to true, so it passes only if the exception itself
    // counts as being unable to see apps.
    ProfilesWindow w(with_profiles(Json::array({profile("p_1", "One"), profile("p_2", "Two")})), [&](AppDesk& a) {
      a.backend_name = c.backend;
      a.identify = c.identify;
      a.identify_throws = c.throws;
    });
    EXPECT_EQ(detection_note(*w.d), c.note ? QString::fromUtf8(c.note) : none);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(w.use(i)->isEnabled(), c.identify && !c.throws);
  }
}

TEST(ProfilesPage, EmptyListThenAddOpensAnUnboundNewProfile) {
  ProfilesWindow w;
  ASSERT_EQ(w.count(), 1);
  // With no profiles the list still has one item, a plain label, which is why the count is 1 both
  // before and after the first profile is added.
  EXPECT_EQ(qobject_cast<QLabel*>(w.card(0))->text(), "No profiles yet \u2014 add one and bind it to an app.");
  w.d->_add_profile();
  ASSERT_EQ(w.count(), 1);
  EXPECT_EQ(w.rec(0)["name"], "New profile");
  // rfind with position 0 is a prefix test; what follows the prefix is left open.
  EXPECT_TRUE(w.rec(0)["id"].get<std::string>().rfind("p_", 0) == 0);
  EXPECT_TRUE(w.open(0));
  EXPECT_EQ(w.header_chip(0)->text(), "\u26A0 No app set");
  // An unbound card shows the call to action and hides the chip; binding turns both round.
  EXPECT_TRUE(w.chip(0)->isHidden());
  EXPECT_FALSE(w.cta(0)->isHidden());
  EXPECT_EQ(plain(w.cta(0)->text()),
            "No app selected yet. Press Use current app and switch to the app you want during the countdown \u2014 this "
            "profile does nothing until an app is set.");
  EXPECT_FALSE(w.page().capture_active);  // adding never starts the countdown
}

TEST(ProfilesPage, CountdownShowsThreeTwoOneNeverZeroFillsTheBarAndBindsTheFocusedApp) {
  ProfilesWindow w(with_profiles(Json::array({profile("p_1", "New profile")})));
  w.desk->app = slack();
  w.use(0)->click();
  ASSERT_TRUE(w.page().capture_active);
  EXPECT_FALSE(w.use(0)->isEnabled());
  EXPECT_FALSE(w.bar(0)->isHidden());
  EXPECT_TRUE(w.cta(0)->isHidden());
  EXPECT_EQ(w.bar(0)->format(), "Switch to your target app\u2026  3");
  ASSERT_TRUE(w.page().capture_timer);
  EXPECT_EQ(w.page().capture_timer->interval(), 30);

  struct Step {
    double at;
    int value;
    const char* number;
  };
  // The bar holds the elapsed share of three seconds in thousandths, cut to a whole number: 0.75 /
  // 3 gives 250, and 2.0 / 3 gives 666. The label drops by one at each full second, so 2.9999
  // still reads 1. A value of -1 skips the bar check, as at 0.999, where the result lies right at
  // 333 and rounding could tip it.
  for (const Step& s : {Step{0.0, 0, "3"}, Step{0.75, 250, "3"}, Step{0.999, -1, "3"}, Step{1.0, 333, "2"},
                        Step{1.5, 500, "2"}, Step{1.9999, -1, "2"}, Step{2.0, 666, "1"}, Step{2.9999, 999, "1"}}) {
    SCOPED_TRACE(s.at);
    w.tick_at(s.at);
    if (s.value >= 0) EXPECT_EQ(w.bar(0)->value(), s.value);
    EXPECT_EQ(w.bar(0)->format(), QStringLiteral("Switch to your target app\u2026  ") + s.number);
  }
  // The focused app is read once, at the end; before that the user may still be on the way to the
  // target window.
  EXPECT_EQ(w.desk->reads, 0);
  w.tick_at(3.0);
  EXPECT_FALSE(w.page().capture_active);
  EXPECT_EQ(w.desk->reads, 1);
  EXPECT_EQ(w.rec(0)["match"]["app_id"], "slack.exe");
  EXPECT_EQ(w.rec(0)["match"]["platform"], "x11");
  // The name given to new profiles counts as not chosen by the user, so the app's name replaces
  // it.
  EXPECT_EQ(w.rec(0)["name"], "Slack");
  // The record can be read straight after the tick, but widgets are looked up only after posted
  // events and deferred deletions have run.
  w.settle();
  EXPECT_TRUE(w.open(0));
  // The display label names app and id; the chip adds the id after " · ".
  EXPECT_EQ(w.rec(0)["match"]["label"], "Slack \u2014 slack.exe");
  EXPECT_EQ(w.chip(0)->text(), "Slack \u2014 slack.exe \u00B7 slack.exe");
  EXPECT_TRUE(w.cta(0)->isHidden());
  EXPECT_TRUE(w.use(0)->isEnabled());

  // The real timer drives the same ticks.
  w.use(0)->click();
  // The page's clock stands still by itself, so it is moved past the three seconds by hand; the
  // next real timer tick, due within about 30 ms, then ends the countdown.
  w.now += 5;
  EXPECT_TRUE(QTest::qWaitFor([&] { return !w.page().capture_active; }, 2000));
}

TEST(ProfilesPage, NamedProfilesKeepTheirNameAndTheChipJoinsDifferingLabelAndId) {
  // The second name is only spaces, which counts as unnamed and gives way to the app's name.
  ProfilesWindow w(with_profiles(Json::array({profile("p_1", "Work chat"), profile("p_2", "  ")})));
  w.desk->app = slack();
  w.use(0)->click();
  w.tick_at(3.0);
  EXPECT_EQ(w.rec(0)["name"], "Work chat");
  winsys::AppIdentity same;
  same.platform = "x11";
  same.app_id = "gedit";
  same.name = "GEDIT";
  w.desk->app = same;
  w.use(1)->click();
  // A tick that arrives late, at 3.5 instead of exactly 3.0, has to bind as well.
  w.tick_at(3.5);
  EXPECT_EQ(w.rec(1)["name"], "GEDIT");
  w.settle();
  EXPECT_EQ(w.chip(1)->text(), "gedit");  // equal ignoring case: the id alone
  EXPECT_EQ(w.header_chip(0)->text(), "Slack \u2014 slack.exe");
}

TEST(ProfilesPage, OwnAppIsRecognisedByIdentityNeverByTitle) {
  ProfilesWindow w;
  // The name of the running test program, read at run time, stands in for the application's own
  // executable.
  const QString exe = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
  struct Case {
    const char* what;
    winsys::AppIdentity app;
    bool own;
  };
  auto app = [](std::string id, std::optional<std::int64_t> pid = std::nullopt, std::string title = {}) {
    winsys::AppIdentity a;
    a.app_id = std::move(id);
    a.pid = pid;
    a.title = std::move(title);
    return a;
  };
  // The first three cases each carry a single mark of identity, so none can pass on the strength
  // of another. The upper-cased executable shows that case is ignored, and the last that a blank
  // identity is not taken for our own.
  for (const Case& c : {Case{"pid", app("", QCoreApplication::applicationPid()), true},
                        Case{"app id", app("com.VeltrinVoice.App"), true},
                        Case{"executable", app(exe.toUpper().toStdString()), true},
                        Case{"title only", app("xterm", 1, "VeltrinVoice - settings"), false},
                        Case{"empty", app(""), false}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(w.d->_looks_like_own_app(c.app), c.own);
  }

  // Staying in the window, or no identity at all: a sentence, and the binding is unchanged.
  SettingsInputs in = with_profiles(Json::array({profile("p_1", "Mine", {{"match", {{"app_id", "gedit"}}}})}));
  // This window installs its desk over the one of `w`, so v.desk is what the countdown reads from
  // here on.
  ProfilesWindow v(in);
  struct Outcome {
    std::function<void(AppDesk&)> script;
    const char* text;
  };
  // All outcomes run in the same window, so a failed countdown also has to leave the button ready
  // for the next click. The throwing script goes last because nothing resets app_throws.
  for (const Outcome& o :
       {Outcome{[](AppDesk& a) { a.app = winsys::AppIdentity{.app_id = "veltrinvoice", .title = "Terminal"}; },
                "That's VeltrinVoice itself \u2014 try again and click your target app during the countdown."},
        Outcome{[](AppDesk& a) { a.app = std::nullopt; },
                "Couldn't identify an app \u2014 try again and click into your target app during the countdown."},
        Outcome{[](AppDesk& a) { a.app = winsys::AppIdentity{.name = "No id"}; },
                "Couldn't identify an app \u2014 try again and click into your target app during the countdown."},
        Outcome{[](AppDesk& a) { a.app_throws = true; },
                "Couldn't identify an app \u2014 try again and click into your target app during the countdown."}}) {
    SCOPED_TRACE(o.text);
    o.script(*v.desk);
    v.use(0)->click();
    v.tick_at(3.0);
    EXPECT_EQ(v.cta(0)->text(), QString::fromUtf8(o.text));
    EXPECT_FALSE(v.cta(0)->isHidden());
    // The app bound earlier stays in force; a failed attempt must not cost the user a working
    // profile.
    EXPECT_EQ(v.rec(0)["match"]["app_id"], "gedit");
    EXPECT_EQ(v.rec(0)["name"], "Mine");
  }
}

TEST(ProfilesPage, OneCountdownAtATimeCancelledByRebuildHideDeleteAndWindowEnd) {
  ProfilesWindow w(with_profiles(Json::array({profile("p_1", "One"), profile("p_2", "Two")})));
  w.desk->app = slack();
  w.use(0)->click();
  // A QPointer turns null when its object is destroyed, which lets the test see the timer go.
  QPointer<QTimer> timer = w.page().capture_timer;
  w.use(1)->click();  // a second card's button does nothing
  EXPECT_TRUE(w.bar(1)->isHidden());
  EXPECT_TRUE(w.use(1)->isEnabled());
  // The same timer object shows that the second click did not restart the first card's countdown.
  EXPECT_EQ(w.page().capture_timer, timer);

  // Adding mid-countdown rebuilds, which cancels: nothing is bound, no tick reaches old widgets.
  w.d->_add_profile();
  EXPECT_FALSE(w.page().capture_active);
  w.settle();
  EXPECT_TRUE(timer.isNull());
  // Ten seconds is well past the end, so this stray tick would read and bind an app if it did not
  // first check that a countdown is active.
  w.now += 10;
  w.d->_profile_capture_tick();
  EXPECT_EQ(w.desk->reads, 0);
  EXPECT_EQ(w.rec(0)["match"]["app_id"], "");

  // Deleting the profile that counts down.
  w.use(0)->click();
  w.d->_delete_profile(0);
  EXPECT_FALSE(w.page().capture_active);
  // An index past the end is ignored. Two profiles plus the added one, less the one just deleted,
  // leaves two.
  w.d->_delete_profile(9);
  EXPECT_EQ(w.page().profiles.size(), 2u);

  // Hiding the window.
  w.d->show();
  w.use(0)->click();
  ASSERT_TRUE(w.page().capture_active);
  w.d->hide();
  EXPECT_FALSE(w.page().capture_active);
  EXPECT_EQ(w.desk->reads, 0);

  // The window destroyed mid-countdown.
  w.use(0)->click();
  timer = w.page().capture_timer;
  delete w.d;
  w.d = nullptr;
  // Checked without settling first: the timer has to go together with the dialog, not at some
  // later turn of the event loop.
  EXPECT_TRUE(timer.isNull());
  w.settle();
  w.d = new SettingsDialog(&w.parent, SettingsInputs{});
}

TEST(ProfilesPage, VoiceModePickerDropsDanglingPinsGatesModesAndFollowsTheModesPage) {
  Json modes = Json::array({
      {{"id", "polish"}, {"title", "Polish"}, {"enabled", true}, {"provider_ref", ""}},
      {{"id", "m_mail"}, {"title", "Mail"}, {"enabled", false}, {"provider_ref", "local"}},
  });
  // Three kinds of stored override: a pin to a mode that is not in the list, a pin to one that
  // exists but is switched off, and a value of the wrong type, which has to become an object.
  Json profiles = Json::array({profile("p_1", "A", {{"override", {{"voice_mode", "m_gone"}}}}),
                               profile("p_2", "B", {{"override", {{"voice_mode", "m_mail"}}}}),
                               profile("p_3", "C", {{"override", "not a map"}})});
  ProfilesWindow w(with_profiles(profiles, modes, {{"provider", "openai"}, {"openai", {{"api_key", ""}}}}));
  // A pin to a mode that no longer exists opens on inherit, stored emptied.
  EXPECT_EQ(w.picker(0)->currentText(), "Inherit (selected mode)");
  EXPECT_EQ(w.rec(0)["override"]["voice_mode"], "");
  EXPECT_TRUE(w.rec(2)["override"].is_object());
  QStringList items;
  for (int i = 0; i < w.picker(1)->count(); ++i) items << w.picker(1)->itemText(i);
  EXPECT_EQ(items, QStringList({"Inherit (selected mode)", "Raw \u2014 no AI polish", "Polish", "Mail  (disabled)"}));

  // Gate: Polish runs on the global OpenAI without a key; Mail runs locally.
  auto enabled = [&](int row) {
    // Whether a row can be chosen is kept in the combo's item model. Rows follow the list above: 0
    // inherit, 1 raw, 2 Polish, 3 Mail.
    return qobject_cast<QStandardItemModel*>(w.picker(0)->model())->item(row)->isEnabled();
  };
  EXPECT_TRUE(enabled(0));
  EXPECT_TRUE(enabled(1));
  EXPECT_FALSE(enabled(2));
  EXPECT_TRUE(enabled(3));
  // The pointer is kept through the key changes below, so the gate has to show and hide this same
  // label and not build a new one.
  QLabel* gate = w.hint_with(0, "Polish / Prompt modes need an AI provider");
  ASSERT_TRUE(gate);
  EXPECT_FALSE(gate->isHidden());
  // A key typed on the AI enhancement page lifts the gate at once; erased, the gate is back.
  QTest::keyClicks(w.d->_enhancement->openai_key, "sk-typed");
  EXPECT_TRUE(enabled(2));
  EXPECT_TRUE(gate->isHidden());
  w.d->_enhancement->openai_key->clear();
  EXPECT_FALSE(enabled(2));
  EXPECT_FALSE(gate->isHidden());
  // Set from code this time, not typed: the gate follows the text of the field, whatever changed
  // it.
  w.d->_enhancement->openai_key->setText("sk-typed");
  EXPECT_TRUE(enabled(2));

  // A pinned mode switched off globally says so, with its link.
  QLabel* off = w.hint_with(1, "This pinned mode is disabled globally");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->isHidden());
  EXPECT_TRUE(off->text().contains("href=\"Voice modes\""));
  // Row 1 is the raw choice, which no switch on the Voice modes page can disable, so the warning
  // goes.
  w.picker(1)->setCurrentIndex(1);
  EXPECT_EQ(w.rec(1)["override"]["voice_mode"], "raw");
  EXPECT_TRUE(off->isHidden());
  w.picker(1)->setCurrentIndex(3);

  // The mode removed on the Voice modes page: after the coalesced change the pin is dropped.
  w.d->_delete_voice_mode(1);
  // Still pinned directly after the deletion, because the news reaches the profiles page through
  // the event loop; settle then delivers it.
  EXPECT_EQ(w.rec(1)["override"]["voice_mode"], "m_mail");
  w.settle();
  EXPECT_EQ(w.rec(1)["override"]["voice_mode"], "");
  EXPECT_EQ(w.picker(1)->currentText(), "Inherit (selected mode)");
  // The four entries from before, less the deleted Mail.
  EXPECT_EQ(w.picker(1)->count(), 3);
  Json r = w.d->result_config();
  EXPECT_EQ(r["profiles"][1]["override"]["voice_mode"], "");
}

TEST(ProfilesPage, SwitchesAndAfterInsertKeysStoreWhatTheySay) {
  // "maybe" is not a known setting, so its switch falls back to Inherit.
  ProfilesWindow w(with_profiles(Json::array({profile("p_1", "A", {{"override", {{"cleanup", "off"}, {"vocab", "maybe"}}}})})));
  auto segs = w.card(0)->findChildren<ui_controls::SegmentedControl*>();
  ASSERT_EQ(segs.size(), 2);
  EXPECT_EQ(segs[0]->currentText(), "Off");
  EXPECT_EQ(segs[1]->currentText(), "Inherit");
  segs[1]->setCurrentIndex(1);
  EXPECT_EQ(w.rec(0)["override"]["vocab"], "on");

  QComboBox* after = w.after(0);
  EXPECT_EQ(after->currentText(), "Do nothing");
  EXPECT_TRUE(w.keys(0)->isHidden());
  after->setCurrentIndex(1);
  EXPECT_EQ(w.rec(0)["override"]["after_insert"], "<enter>");
  EXPECT_EQ(w.rec(0)["override"]["after_insert_label"], "Press Enter  (send / run)");
  EXPECT_EQ(w.rec(0)["override"]["after_insert_seq"], "");

  // The custom entry is taken as the last one, so the test does not depend on how many presets
  // come before it.
  after->setCurrentIndex(after->count() - 1);
  EXPECT_EQ(after->currentText(), "Custom keys\u2026");
  EXPECT_FALSE(w.keys(0)->isHidden());
  EXPECT_EQ(w.rec(0)["override"]["after_insert"], "");
  // One key is stored in three spellings: the form to be pressed, a label for people, and Qt's own
  // text. Qt says Return where the other two say Enter.
  w.keys(0)->setKeySequence(QKeySequence(Qt::CTRL | Qt::Key_Return));
  EXPECT_EQ(w.rec(0)["override"]["after_insert"], "<ctrl>+<enter>");
  EXPECT_EQ(w.rec(0)["override"]["after_insert_label"], "Ctrl+Enter");
  EXPECT_EQ(w.rec(0)["override"]["after_insert_seq"], "Ctrl+Return");
  w.keys(0)->setKeySequence(QKeySequence(Qt::Key_Shift));  // a lone modifier is no key
  EXPECT_EQ(w.rec(0)["override"]["after_insert"], "");
  // A valid key is put back first, so that clear() has something to remove.
  w.keys(0)->setKeySequence(QKeySequence(Qt::CTRL | Qt::Key_Return));
  w.keys(0)->clear();
  EXPECT_EQ(w.rec(0)["override"]["after_insert"], "");
  EXPECT_EQ(w.rec(0)["override"]["after_insert_label"], "");
  EXPECT_EQ(w.rec(0)["override"]["after_insert_seq"], "");

  // Stored Ctrl+Enter reopened where the preset is Cmd+Enter: a custom key, shown again.
  w.rec(0)["override"] = {{"after_insert", "<ctrl>+<enter>"}, {"after_insert_seq", "Ctrl+Return"}};
  // The platform is read while the cards are built, so a change takes effect only after the
  // rebuild on the next line.
  w.page().os = OsKind::MacOS;
  w.d->_rebuild_profile_cards();
  EXPECT_EQ(w.after(0)->itemText(2), "Cmd + Enter");
  EXPECT_EQ(w.after(0)->currentText(), "Custom keys\u2026");
  EXPECT_EQ(w.keys(0)->keySequence(), QKeySequence(Qt::CTRL | Qt::Key_Return));
  EXPECT_FALSE(w.keys(0)->isHidden());
  w.page().os = OsKind::Other;
  w.d->_rebuild_profile_cards();
  // The same record now matches the preset in row 2: the choice shown is worked out from the
  // stored key at each rebuild, not stored beside it.
  EXPECT_EQ(w.after(0)->currentText(), "Ctrl + Enter");
}

TEST(ProfilesPage, ForeignNamesShowAsPlainTextAndSaveCoercesInOrder) {
  const std::string long_id(500, 'a');
  // Stored data as another program or a hand edit might leave it: markup in the name and label, a
  // number for an id with most fields absent, and an app id of 500 characters.
  Json profiles = Json::array({
      profile("p_1", "<b>x</b>", {{"match", {{"app_id", "<img src=x>"}, {"label", "<i>Evil</i>"}}}}),
      {{"id", 17}, {"name", "Numbered"}},
      profile("p_3", "", {{"match", {{"app_id", long_id}}}}),
  });
  ProfilesWindow w(with_profiles(profiles));
  ASSERT_EQ(w.count(), 3);
  // text() returns the same string whether or not markup is rendered, so only the format shows
  // that the tags stay visible as text.
  EXPECT_EQ(w.chip(0)->textFormat(), Qt::PlainText);
  EXPECT_EQ(w.chip(0)->text(), "<i>Evil</i> \u00B7 <img src=x>");
  EXPECT_EQ(w.header_chip(0)->textFormat(), Qt::PlainText);
  EXPECT_EQ(w.card(0)->findChild<QLabel*>(QStringLiteral("vmTitleLabel"))->textFormat(), Qt::PlainText);
  // With no label stored, the header shows the id alone and at its full length.
  EXPECT_EQ(w.header_chip(2)->text().size(), 500);

  // A binding with markup and a long id from another program.
  winsys::AppIdentity odd;
  odd.platform = "x11";
  odd.app_id = "<b>" + long_id;
  odd.name = "<script>";
  w.desk->app = odd;
  // Opens the third card directly by its id; the expansion has to be applied for the widgets to
  // follow.
  w.page().expanded_id = "p_3";
  w.d->_apply_profile_expansion();
  w.use(2)->click();
  w.tick_at(3.0);
  EXPECT_EQ(w.rec(2)["name"], "<script>");
  w.settle();
  EXPECT_EQ(w.chip(2)->textFormat(), Qt::PlainText);

  const Json r = w.d->result_config();
  ASSERT_EQ(r["profiles"].size(), 3u);
  EXPECT_EQ(r["profiles"][0]["id"], "p_1");
  // Saving turns the numeric id into text and fills in the override that this record never had,
  // while the order of the list stays as it was.
  EXPECT_EQ(r["profiles"][1]["id"], "17");
  EXPECT_EQ(r["profiles"][1]["override"]["voice_mode"], "");
  EXPECT_EQ(r["profiles"][2]["id"], "p_3");
  // Name, separator and id together would come to 8 + 3 + 503 = 514 characters, far over the limit
  // of 80. The length is taken from a QString because the dash is one unit there but three bytes
  // in UTF-8.
  EXPECT_LE(QString::fromStdString(r["profiles"][2]["match"]["label"].get<std::string>()).size(), 80);
}

}  // namespace
}  // namespace vv::app
