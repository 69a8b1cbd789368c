// The General page offscreen, through the button's own settings window: its rows and choice
// tables, the rows that depend on each other (trigger, auto-stop, delivery, cadence, caption),
// the streaming hint, the one-time permission note, start at login mirrored from the OS, and
// what Save writes to config.json.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QMessageBox>
#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>

#include "support/fake_keystores.h"
#include "support/fake_winsys.h"
#include "support/gui_app.h"
#include "support/settings_harness.h"
#include "support/test_env.h"
#include "support/x_session.h"
#include "veltrinvoice/app/settings/pages/capture.h"
#include "veltrinvoice/app/settings/pages/general.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_widgets.h"
#include "veltrinvoice/ui/ui_controls.h"
#include "veltrinvoice/winsys/autostart.h"

namespace vv::app {
namespace {

using settings_pages::GeneralPage;
using test::SettingsHarness;
using util::Json;

// These tests open the real settings window, change controls on its General page, and check both
// the widgets and the config.json that Save leaves behind. A harness seeds the stored config,
// opens the dialog and reads the file back, while two tests build the dialog directly from inputs
// to reach values or gaps the harness route would not give. Edits go through the real combos and
// switches, so the dependent rows react as they would for a user. Process-wide state, such as the
// pretended platform, the window-system backend and the autostart folder, has to be set before the
// window is opened.
QString u(const char* s) { return QString::fromUtf8(s); }

// Picks a row by its stored data, not its label, so rewording a label breaks no caller. Choosing
// the row that is already current emits no change signal, so the page does not react to it. A
// missing value fails here and returns from this helper alone; the calling test carries on.
void choose(QComboBox* combo, const QVariant& value) {
  const int i = combo->findData(value);
  ASSERT_GE(i, 0) << value.toString().toStdString();
  combo->setCurrentIndex(i);
}

// Keeps the combo's own order, so comparing with a full list checks the wording, the number of
// rows and their sequence at once.
std::vector<QString> labels(QComboBox* combo) {
  std::vector<QString> out;
  for (int i = 0; i < combo->count(); ++i) out.push_back(combo->itemText(i));
  return out;
}

// The platform a new window's permission note is chosen for, pretended for a scope.
struct PretendPlatform {
  // The old value is copied in the initializer list, before the body overwrites it through the
  // returned reference. Create this before opening the window that should see the pretended
  // platform.
  explicit PretendPlatform(OsKind os) : old(settings_pages::paste_note_platform()) {
    settings_pages::paste_note_platform() = os;
  }
  // Runs on an early return from a failed ASSERT too, so the pretended platform does not leak into
  // the next test.
  ~PretendPlatform() { settings_pages::paste_note_platform() = old; }
  OsKind old;
};

// The stored times fall between rows on purpose. Opening snaps them to a row and Save writes that
// row's value, so 500, 850 and 1400 ms come back as 400, 700 and 1200 even though nothing was
// edited.
TEST(GeneralPage, RowsShowTheirChoiceTablesAndTheStoredValues) {
  SettingsHarness h({.config = {{"hotkey", {{"display", "F9"}, {"combo", "<f9>"}}},
                                {"hotkey_mode", "hybrid"},
                                {"hotkey_hold_ms", 500},
                                {"insert_mode", "insert"},
                                {"restore_clipboard", false},
                                {"live", {{"cadence", "pauses"}, {"caption", false}, {"endpoint_ms", 850}}},
                                {"auto_stop", {{"enabled", true}, {"silence_ms", 1400}}}}});
  SettingsDialog& d = h.open();
  GeneralPage& g = *d._general;
  // The lookup by row label and page must give the very widget the page keeps in its member; the
  // cast is there so that both sides compare as the same pointer type.
  EXPECT_EQ(h.control(u("Recording shortcut"), u("General")), static_cast<QWidget*>(g.keycap));
  EXPECT_EQ(g.keycap->objectName(), "keycap");
  EXPECT_TRUE(g.keycap->isCheckable());
  EXPECT_EQ(g.keycap->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(g.keycap->text(), "F9");
  EXPECT_EQ(labels(g.mode_combo), (std::vector<QString>{u("Press to start, press to stop"),
                                                       u("Tap to toggle, hold to talk  (recommended)"),
                                                       u("Hold to talk (release to send)")}));
  EXPECT_EQ(labels(g.insert_combo),
            (std::vector<QString>{u("Clipboard only"), u("Smart \u2014 insert at cursor, else clipboard"),
                                  u("Always insert at cursor")}));
  EXPECT_EQ(labels(g.cadence_combo),
            (std::vector<QString>{u("After I stop  (default)"), u("At each pause \u2014 sentences land as you dictate"),
                                  u("As I speak \u2014 streaming captions, word by word")}));
  // Data is compared here rather than text, because the data is what Save writes.
  EXPECT_EQ(g.mode_combo->currentData(), "hybrid");
  // Nearest rows, ties to the shorter: 500 -> 0.4 s, 850 -> 0.7 s, 1400 -> 1.2 s.
  EXPECT_EQ(g.hold_combo->currentText(), u("Medium  (0.4 s)"));
  EXPECT_EQ(g.pause_combo->currentText(), u("Short  (0.7 s)"));
  EXPECT_EQ(g.silence_combo->currentText(), u("Quick  (1.2 s)"));
  EXPECT_EQ(g.insert_combo->currentData(), "insert");
  EXPECT_EQ(g.cadence_combo->currentData(), "pauses");
  EXPECT_FALSE(g.restore_switch->isChecked());
  EXPECT_FALSE(g.caption_switch->isChecked());
  EXPECT_TRUE(g.auto_stop_switch->isChecked());
  // These rows are checked for presence under their label only; their values are covered by the
  // checks above and after Save.
  for (const char* label : {"Recording trigger", "Hold threshold", "Auto-stop after silence", "Silence before stopping",
                            "When text is ready", "Dictated text appears", "Pause length", "Keep my clipboard",
                            "Live caption", "Start at login"})
    EXPECT_NE(h.control(u(label), u("General")), nullptr) << label;

  h.save();
  const Json cfg = h.config_on_disk();
  // The whole object is compared, so an extra or lost key inside the shortcut fails as well as a
  // changed value.
  EXPECT_EQ(cfg["hotkey"], (Json{{"display", "F9"}, {"combo", "<f9>"}}));
  EXPECT_EQ(cfg["hotkey_mode"], "hybrid");
  EXPECT_EQ(cfg["hotkey_hold_ms"], 400);
  EXPECT_EQ(cfg["insert_mode"], "insert");
  EXPECT_EQ(cfg["restore_clipboard"], false);
  EXPECT_EQ(cfg["live"]["cadence"], "pauses");
  EXPECT_EQ(cfg["live"]["endpoint_ms"], 700);
  EXPECT_EQ(cfg["auto_stop"]["silence_ms"], 1200);
}

// Calls the rounding function directly on two tables, where the result is a row index. 325 is 75
// ms short of the 400 ms row and still gives row 0, while 326 gives row 1; likewise 850 stays on
// 700 ms and 851 moves to 1000 ms.
TEST(GeneralPage, NearestRowTiesGoToTheShorterRow) {
  using settings_pages::HOLD_MS_OPTIONS;
  using settings_pages::LIVE_PAUSE_OPTIONS;
  using settings_pages::nearest_row;
  struct Case {
    std::int64_t stored;
    int hold, pause;
  };
  // Zero and negative values land on the first row and a huge one on the last, so a stored number
  // needs no range check before the lookup.
  for (const Case& c : {Case{0, 0, 0}, Case{325, 0, 0}, Case{326, 1, 0}, Case{500, 1, 0}, Case{700, 2, 0},
                        Case{850, 2, 0}, Case{851, 2, 1}, Case{1250, 2, 1}, Case{99999, 2, 2}, Case{-5, 0, 0}}) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(nearest_row(HOLD_MS_OPTIONS, c.stored), c.hold);
    EXPECT_EQ(nearest_row(LIVE_PAUSE_OPTIONS, c.stored), c.pause);
  }
}

// Two pages are involved: the delivery choice sits on General, but the auto-paste switch it greys
// belongs to the Capture page. The test goes from smart to clipboard to insert, so the effect is
// seen being applied and taken back.
TEST(GeneralPage, ClipboardOnlyHidesTheLiveRowsAndGreysAutoPasteWithoutChangingIt) {
  SettingsHarness h({.config = {{"insert_mode", "smart"},
                                {"live", {{"cadence", "streaming"}}},
                                {"veltrin", {{"auto_paste_image", true}}}}});
  SettingsDialog& d = h.open();
  GeneralPage& g = *d._general;
  auto* paste = d._capture->auto_paste_switch;
  EXPECT_TRUE(d._row_is_visible(g.cadence_combo));
  EXPECT_TRUE(d._row_is_visible(g.model_note));
  EXPECT_TRUE(d._row_is_visible(g.streaming_hint));
  // The pause row is already hidden before the delivery changes, because streaming does not use a
  // pause length.
  EXPECT_FALSE(d._row_is_visible(g.pause_combo));
  EXPECT_TRUE(paste->isEnabled());

  // One choice has to hide all four live rows, including the pause row that was hidden for another
  // reason.
  choose(g.insert_combo, u("clipboard"));
  for (QWidget* w : {static_cast<QWidget*>(g.cadence_combo), static_cast<QWidget*>(g.pause_combo),
                     static_cast<QWidget*>(g.model_note), static_cast<QWidget*>(g.streaming_hint)})
    EXPECT_FALSE(d._row_is_visible(w));
  // The caption stays in every mode.
  EXPECT_TRUE(d._row_is_visible(g.caption_switch));
  EXPECT_FALSE(paste->isEnabled());
  // Greyed but still on: the stored preference survives, so going back to an inserting mode
  // restores it without the user setting it again.
  EXPECT_TRUE(paste->isChecked());
  EXPECT_TRUE(d._capture->auto_paste_hint->text().startsWith(u("Auto-paste is off")));

  choose(g.insert_combo, u("insert"));
  EXPECT_TRUE(d._row_is_visible(g.cadence_combo));
  EXPECT_TRUE(d._row_is_visible(g.streaming_hint));
  EXPECT_TRUE(paste->isEnabled());
  EXPECT_TRUE(d._capture->auto_paste_hint->text().startsWith(u("Off leaves the image")));
}

// Pinning must not lose the user's own caption choice. The stored value is off, streaming shows it
// on and locks it, and leaving streaming has to bring the off back.
TEST(GeneralPage, StreamingPinsTheCaptionOnAndTheOtherCadencesGiveItBack) {
  SettingsHarness h({.config = {{"live", {{"cadence", "end"}, {"caption", false}, {"endpoint_ms", 1000}}}}});
  SettingsDialog& d = h.open();
  GeneralPage& g = *d._general;
  std::vector<int> refills;
  // The hook is replaced after the window is open, so work done while the page was being built is
  // not counted and the first cadence change must give exactly one call.
  d._refill_model_list = [&] { refills.push_back(1); };
  EXPECT_TRUE(d._row_is_visible(g.pause_combo));

  choose(g.cadence_combo, u("streaming"));
  EXPECT_TRUE(g.caption_switch->isChecked());
  EXPECT_FALSE(g.caption_switch->isEnabled());
  EXPECT_FALSE(d._row_is_visible(g.pause_combo));
  EXPECT_EQ(refills.size(), 1u) << "the Speech model list was not refilled";

  choose(g.cadence_combo, u("pauses"));
  // Off again, which is the value from before the pin and not the one streaming displayed.
  EXPECT_FALSE(g.caption_switch->isChecked());
  EXPECT_TRUE(g.caption_switch->isEnabled());
  EXPECT_TRUE(d._row_is_visible(g.pause_combo));

  // Saved while streaming: caption on, and the hidden pause length still saved.
  choose(g.cadence_combo, u("streaming"));
  // Streaming is chosen a second time first, so the save also covers a pin that was released and
  // set again.
  h.save();
  const Json live = h.config_on_disk()["live"];
  EXPECT_EQ(live["cadence"], "streaming");
  EXPECT_EQ(live["caption"], true);
  EXPECT_EQ(live["endpoint_ms"], 1000);
}

// Here the pin is set while the page is being built, with no change of cadence to trigger it. The
// stored false must still be remembered behind the switch that shows on, or leaving streaming
// would save true.
TEST(GeneralPage, OpenedWhileStreamingTheCaptionIsPinnedAndComesBackOff) {
  SettingsHarness h({.config = {{"live", {{"cadence", "streaming"}, {"caption", false}}}}});
  SettingsDialog& d = h.open();
  GeneralPage& g = *d._general;
  EXPECT_TRUE(g.caption_pinned);
  EXPECT_TRUE(g.caption_switch->isChecked());
  choose(g.cadence_combo, u("end"));
  EXPECT_FALSE(g.caption_switch->isChecked());
  h.save();
  EXPECT_EQ(h.config_on_disk()["live"]["caption"], false);
}

// Covers two dependencies that grey a control and leave its row in place, unlike the live rows,
// which disappear.
TEST(GeneralPage, HoldThresholdOnlyForHybridAndSilenceOnlyWithAutoStop) {
  SettingsHarness h({.config = {{"hotkey_mode", "toggle"}, {"auto_stop", {{"enabled", false}}}}});
  SettingsDialog& d = h.open();
  GeneralPage& g = *d._general;
  for (const char* mode : {"toggle", "hybrid", "hold"}) {
    // The first pass picks the mode already stored, which changes nothing, so it checks the state
    // the page opened with; the next two check the reaction to a change.
    choose(g.mode_combo, u(mode));
    EXPECT_EQ(g.hold_combo->isEnabled(), std::string(mode) == "hybrid") << mode;
    EXPECT_TRUE(d._row_is_visible(g.hold_combo)) << "greyed, not hidden";
  }
  EXPECT_FALSE(g.silence_combo->isEnabled());
  // A click toggles the switch and sends its signals as a user's click would, and the silence list
  // must follow in both directions.
  g.auto_stop_switch->click();
  EXPECT_TRUE(g.silence_combo->isEnabled());
  g.auto_stop_switch->click();
  EXPECT_FALSE(g.silence_combo->isEnabled());
}

// The threshold and maximum length are not touched by this test, so Save has to carry them over
// from the stored block instead of rebuilding it from the switch and the silence list alone.
TEST(GeneralPage, AutoStopKeepsItsCustomFieldsThroughSave) {
  SettingsHarness h({.config = {{"auto_stop",
                                 {{"enabled", false}, {"silence_ms", 2500}, {"threshold", 0.031}, {"max_ms", 90000}}}}});
  SettingsDialog& d = h.open();
  d._general->auto_stop_switch->click();
  // The silence rows carry integers as data, so the value is passed as a number and not as text.
  choose(d._general->silence_combo, 2000);
  h.save();
  const Json a = h.config_on_disk()["auto_stop"];
  EXPECT_EQ(a["enabled"], true);
  EXPECT_EQ(a["silence_ms"], 2000);
  EXPECT_DOUBLE_EQ(a["threshold"].get<double>(), 0.031);
  EXPECT_EQ(a["max_ms"], 90000);
}

// Builds the dialog straight from inputs, so the unknown words reach the page exactly as written
// here.
TEST(GeneralPage, UnknownStoredModesShowTheFirstRow) {
  // The save contract's entry rules pass what they cannot clamp; the page falls back quietly.
  SettingsInputs in;
  in.insert_mode = "teleport";
  in.live = Json{{"cadence", "sometimes"}};
  // Asks for the application before the first widget is made, since Qt does not allow a QWidget
  // without one.
  bool app = test::gui_app() != nullptr;
  (void)app;
  // Declared before the dialog so that it is destroyed after it. The dialog then leaves its
  // parent's child list first and is not deleted twice.
  QWidget parent;
  SettingsDialog d(&parent, in);
  EXPECT_EQ(d._general->insert_combo->currentIndex(), 0);
  EXPECT_EQ(d._general->cadence_combo->currentIndex(), 0);
  // The fallback is what gets saved: the unknown word is replaced by the first row's value, not
  // written back.
  EXPECT_EQ(d.result_config()["insert_mode"], "clipboard");
}

// The hint has two texts, and the language decides which one shows. When the language cannot be
// streamed locally the model list is left unfiltered, so the filter flag and the text have to
// change together.
TEST(GeneralPage, StreamingHintExplainsTheNarrowedListOrSaysTheLanguageCannotStream) {
  SettingsHarness h({.config = {{"insert_mode", "smart"}, {"live", {{"cadence", "streaming"}}}}});
  SettingsDialog& d = h.open();
  GeneralPage& g = *d._general;
  // The language list lives on the Speech model page, so it is found by its label there and not
  // through the General page's members.
  auto* lang = h.control_as<QComboBox>(u("Recognition language"), u("Speech model"));
  ASSERT_NE(lang, nullptr);
  // Only the language control is touched: the hint follows it both ways (to a language that
  // cannot stream and back).
  for (const char* code : {"", "en", "de", "zh"}) {
    SCOPED_TRACE(code);
    choose(lang, u(code));
    EXPECT_TRUE(d._row_is_visible(g.streaming_hint));
    const QString text = g.streaming_hint->text();
    if (std::string(code) == "de") {
      EXPECT_FALSE(d._streaming_filter_active());
      EXPECT_EQ(text, u("On-device streaming covers English and Chinese today \u2014 nothing local can stream German. "
                        "Pick the online OpenAI or Deepgram model under <a href=\"Speech model\">Speech model</a> to "
                        "stream it via the cloud (uploads your audio), or dictation falls back to \u201Cafter I "
                        "stop\u201D."));
    } else {
      EXPECT_TRUE(d._streaming_filter_active());
      EXPECT_TRUE(text.contains(u("gpt-realtime-whisper"))) << text.toStdString();
      EXPECT_TRUE(text.contains(u("<a href=\"Speech model\">"))) << text.toStdString();
    }
  }
  // Hidden outside streaming, and under "Clipboard only" even while streaming.
  choose(g.insert_combo, u("clipboard"));
  EXPECT_FALSE(d._row_is_visible(g.streaming_hint));
  choose(g.insert_combo, u("smart"));
  choose(g.cadence_combo, u("end"));
  EXPECT_FALSE(d._row_is_visible(g.streaming_hint));
  EXPECT_FALSE(d._streaming_filter_active());
  // Its link selects the Speech model page.
  choose(g.cadence_combo, u("streaming"));
  // The link's signal is sent by hand, which avoids having to find the link's position inside the
  // label.
  emit g.streaming_hint->linkActivated(u("Speech model"));
  EXPECT_EQ(d._stack->currentIndex(), 2);
}

// With no language list supplied to the dialog, the page has to work from the empty language code
// and still build a hint.
TEST(GeneralPage, WithoutTheLanguagePickerTheHintSaysThisLanguage) {
  bool app = test::gui_app() != nullptr;
  (void)app;
  QWidget parent;
  SettingsInputs in;
  in.live = Json{{"cadence", "streaming"}};
  SettingsDialog d(&parent, in);
  // The catalog streams the empty code (auto-detect): the explanation.
  EXPECT_TRUE(d._streaming_filter_active());
  EXPECT_TRUE(d._general->streaming_hint->text().contains(u("streaming-capable model")));
}

// Counts notes per window: two windows are opened for each platform, and the second must show its
// own note again. Only a change to an inserting mode counts, not opening with one already chosen.
TEST(GeneralPage, ThePermissionNoteShowsOncePerWindowOnWindowsAndMacOnly) {
  for (OsKind os : {OsKind::Windows, OsKind::MacOS, OsKind::Other}) {
    SCOPED_TRACE(static_cast<int>(os));
    // Placed inside the loop and before the window opens, so each round's windows see that round's
    // platform.
    PretendPlatform pretend(os);
    SettingsHarness h({.config = {{"insert_mode", "smart"}}});
    for (int window = 0; window < 2; ++window) {
      SettingsDialog& d = h.open();
      std::vector<QString> shown;
      // Replaces the real note, a modal box that would stop the test until someone closed it, and
      // records the titles instead.
      d._general->show_paste_note = [&](const QString& title, const QString&) { shown.push_back(title); };
      // Opened with Smart chosen: nothing.
      EXPECT_TRUE(shown.empty());
      choose(d._general->insert_combo, u("clipboard"));
      EXPECT_TRUE(shown.empty());
      // The first inserting choice brings up the note. The later move to smart is also an
      // inserting choice, yet the count must stay at one.
      choose(d._general->insert_combo, u("insert"));
      choose(d._general->insert_combo, u("clipboard"));
      choose(d._general->insert_combo, u("smart"));
      if (os == OsKind::Other) {
        EXPECT_TRUE(shown.empty());
      } else {
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0], os == OsKind::Windows ? u("Auto-insert & elevated windows")
                                                  : u("Auto-insert needs Accessibility permission"));
      }
      // Cancel leaves smart as the stored mode, so the next window starts from the same place.
      h.cancel();
    }
  }
}

// Uses the real note, whose modal box runs its own event loop inside the combo change. A timer
// started beforehand ticks in that loop, reads the box and closes it.
TEST(GeneralPage, ThePermissionNoteIsAModalBoxOnTop) {
  PretendPlatform pretend(OsKind::MacOS);
  SettingsHarness h({.config = {{"insert_mode", "clipboard"}}});
  SettingsDialog& d = h.open();
  QString title, text;
  bool on_top = false;
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // Until the box is up there is nothing to read, so the tick ends and the next one, 10 ms
    // later, looks again.
    if (!box) return;
    title = box->windowTitle();
    text = box->text();
    on_top = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
    poll.stop();
    box->accept();
  });
  poll.start();
  // Returns only after the timer has accepted the box, so the captured title, text and flag are
  // filled in by the next line.
  choose(d._general->insert_combo, u("smart"));
  EXPECT_EQ(title, u("Auto-insert needs Accessibility permission"));
  EXPECT_TRUE(text.contains(u("System Settings \u2192 Privacy & Security \u2192 Accessibility \u2192 enable VeltrinVoice.")));
  EXPECT_TRUE(on_top);
}

// A backend whose hold-to-talk answer fails.
class NoAnswerDesktop : public test::FakeWindowSystem {
 public:
  // The page must take a thrown error as "not available" and still open.
  bool can_hold_to_talk() override { throw std::runtime_error("no answer"); }
};

// Round 0 answers no, round 1 yes, and round 2 throws. The note must show in rounds 0 and 2.
TEST(GeneralPage, TheHoldToTalkNoteShowsWhereHoldToTalkIsNotAvailable) {
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    SettingsHarness h;
    std::shared_ptr<test::FakeWindowSystem> backend =
        which == 2 ? std::make_shared<NoAnswerDesktop>() : std::make_shared<test::FakeWindowSystem>();
    backend->hold_to_talk = which == 1;
    // Installed before the window opens, so that the page puts its question to this backend.
    winsys::detail::install(backend);
    SettingsDialog& d = h.open();
    EXPECT_EQ(d._general->can_hold_to_talk, which == 1);
    EXPECT_EQ(d._row_is_visible(d._general->hold_platform_note), which != 1);
    // The trigger stays selectable either way.
    EXPECT_TRUE(d._general->mode_combo->isEnabled());
  }
}

// Follows the switch through its two states: first it mirrors the OS and has no wish of its own,
// then after a click it holds the user's choice until Save carries it out.
TEST(GeneralPage, StartAtLoginMirrorsTheOsEntryUntilTheUserFlipsIt) {
  SettingsHarness h;
  test::TempDir xdg;
  // Sends the login entry to a temporary folder, so the machine's own autostart is left alone. It
  // is declared after the folder, so the variable is restored before the folder is removed.
  test::ScopedEnvVar config_home("XDG_CONFIG_HOME", xdg.path().string());
  const auto entry = autostart::_desktop_path(autostart::current_target());
  ASSERT_EQ(entry.parent_path(), xdg.path() / "autostart");
  ASSERT_TRUE(autostart::set_enabled(true).first);

  SettingsDialog& d = h.open();
  GeneralPage& g = *d._general;
  ASSERT_TRUE(g.autostart_supported);
  ASSERT_NE(g.autostart_timer, nullptr);
  EXPECT_EQ(g.autostart_timer->interval(), 2000);
  EXPECT_TRUE(g.autostart_switch->isChecked());
  // No value means that Save has nothing to change; it is different from false, which would ask
  // for the entry to be removed.
  EXPECT_EQ(d.autostart_desired(), std::nullopt);

  // Removed outside the app: the switch follows within about 2 s, untouched.
  std::filesystem::remove(entry);
  // The limit of 3.5 s leaves room for one full 2 s tick and some delay.
  EXPECT_TRUE(test::spin_until([&] { return !g.autostart_switch->isChecked(); }, 3.5));
  EXPECT_FALSE(g.autostart_touched);
  EXPECT_EQ(d.autostart_desired(), std::nullopt);

  // The user flips it: the mirror stops, even when the OS disagrees at the next tick.
  g.autostart_switch->click();
  EXPECT_TRUE(g.autostart_touched);
  EXPECT_FALSE(g.autostart_timer->isActive());
  // Runs a mirror step by hand while the entry is still missing. The OS says off, and the switch
  // must stay on because the user has set it.
  d._autostart_refresh_live();
  EXPECT_TRUE(g.autostart_switch->isChecked());
  EXPECT_EQ(d.autostart_desired(), true);
  h.save();
  EXPECT_TRUE(std::filesystem::exists(entry)) << "Save did not write the entry";
  EXPECT_TRUE(autostart::is_enabled());

  // And off again through a new window: Save removes it.
  SettingsDialog& again = h.open();
  EXPECT_TRUE(again._general->autostart_switch->isChecked());
  again._general->autostart_switch->click();
  h.save();
  EXPECT_FALSE(autostart::is_enabled());
}

// Swaps the OS read for functions under the test's control and calls the mirror step directly, so
// no real tick has to be waited for.
TEST(GeneralPage, TheMirrorSkipsAFailingReadAndNeverCountsAsTheUser) {
  SettingsHarness h;
  SettingsDialog& d = h.open();
  GeneralPage& g = *d._general;
  ASSERT_TRUE(g.autostart_supported);
  const bool start = g.autostart_switch->isChecked();
  // A read that throws must leave the switch as it was, neither falling to off nor ending the
  // refresh with an exception.
  g.autostart_is_enabled = []() -> bool { throw std::runtime_error("registry gone"); };
  d._autostart_refresh_live();
  EXPECT_EQ(g.autostart_switch->isChecked(), start);

  // Starts as the opposite of what is shown, so the mirror has something to change. The reader
  // captures it by reference, so a later assignment changes what the OS appears to say.
  bool os = !start;
  g.autostart_is_enabled = [&] { return os; };
  d._autostart_refresh_live();
  EXPECT_EQ(g.autostart_switch->isChecked(), os);
  EXPECT_FALSE(g.autostart_touched) << "the mirror's own change counted as the user's";
  EXPECT_EQ(d.autostart_desired(), std::nullopt);

  // A click and a tick in the same turn: the click wins whichever runs first.
  g.autostart_switch->click();
  // Set against the clicked state, so a mirror that still ran would flip the switch back and be
  // noticed.
  os = !g.autostart_switch->isChecked();
  d._autostart_refresh_live();
  EXPECT_NE(g.autostart_switch->isChecked(), os);
  EXPECT_EQ(d.autostart_desired(), !os);
}

}  // namespace
}  // namespace vv::app
