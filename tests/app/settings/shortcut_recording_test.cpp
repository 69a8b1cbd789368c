// Recording a shortcut into a keycap of the settings window, offscreen: keys reach the window
// through its platform window as the window system delivers them, so the keyboard grab is what
// routes them. What the keycaps show, what Save stores and when the owner's global shortcuts
// are paused and resumed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QPointer>
#include <QTest>
#include <memory>

#include "support/gui_app.h"
#include "support/settings_harness.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/settings/pages/capture.h"
#include "veltrinvoice/app/settings/pages/general.h"
#include "veltrinvoice/app/settings/pages/voice_modes.h"
#include "veltrinvoice/app/settings/settings_dialog.h"

namespace vv::app {
namespace {

using test::SettingsHarness;
using util::Json;

const Json F2 = {{"display", "F2"}, {"combo", "<f2>"}};
const Json F3 = {{"display", "F3"}, {"combo", "<f3>"}};
const Json F4 = {{"display", "F4"}, {"combo", "<f4>"}};

Json bindings_config() {
  return {{"hotkey", F2}, {"veltrin", {{"hotkey", F3}, {"hotkey_novoice", F4}}}};
}

// Keys as the window system hands them to the application: to the window with the keyboard.
void press(SettingsDialog& d, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QTest::keyClick(d.windowHandle(), key, mods);
  QApplication::processEvents();
}
void send(SettingsDialog& d, QEvent::Type type, int key, Qt::KeyboardModifiers mods, const QString& text) {
  QKeyEvent event(type, key, mods, text);
  QApplication::sendEvent(&d, &event);
}

QPushButton* record_cap(SettingsDialog& d) { return d._general->keycap; }

// A window over a plain parent whose owner counts the pauses (true) and resumes (false).
struct CountingWindow {
  CountingWindow() {
    SettingsOwner owner;
    owner._set_hotkey_capture = [calls = calls](bool on) { calls->push_back(on); };
    SettingsInputs in;
    in.hotkey = F2;
    in.voice_modes = Json::array({{{"id", "m_1"}, {"title", "Mail"}, {"hotkey", F4}}});
    window = new SettingsDialog(&parent, in, std::move(owner));
    window->show();
    QApplication::processEvents();
  }
  bool app = test::gui_app() != nullptr;
  std::shared_ptr<std::vector<bool>> calls = std::make_shared<std::vector<bool>>();
  QWidget parent;
  SettingsDialog* window;
};

TEST(ShortcutRecording, KeysRecordedIntoTheRecordKeycapAndSaved) {
  struct Case {
    const char* name;
    std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>> keys;
    Json saved;
  };
  const std::vector<Case> cases{
      {"chord", {{Qt::Key_1, Qt::ControlModifier | Qt::ShiftModifier}}, {{"display", "Ctrl+Shift+1"}, {"combo", "<ctrl>+<shift>+1"}}},
      // A lone modifier is no shortcut: recording goes on.
      {"modifier first", {{Qt::Key_Shift, Qt::ShiftModifier}, {Qt::Key_F5, Qt::ShiftModifier}}, {{"display", "Shift+F5"}, {"combo", "<shift>+<f5>"}}},
      // Enter belongs to the recorder, not to the Save button.
      {"enter", {{Qt::Key_Return, Qt::NoModifier}}, {{"display", "Enter"}, {"combo", "<enter>"}}},
      // Tab is recorded, not a focus move.
      {"tab", {{Qt::Key_Tab, Qt::NoModifier}}, {{"display", "Tab"}, {"combo", "<tab>"}}},
      // Only a bare Backspace or Delete clears; with a modifier they are shortcuts.
      {"ctrl+delete", {{Qt::Key_Delete, Qt::ControlModifier}}, {{"display", "Ctrl+Del"}, {"combo", "<ctrl>+<delete>"}}},
      {"backspace clears", {{Qt::Key_Backspace, Qt::NoModifier}}, {{"display", ""}, {"combo", ""}}},
      {"delete clears", {{Qt::Key_Delete, Qt::NoModifier}}, {{"display", ""}, {"combo", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsHarness h({.config = bindings_config()});
    SettingsDialog& d = h.open();
    QPushButton* cap = record_cap(d);
    ASSERT_EQ(cap->text(), "F2");
    cap->click();
    ASSERT_TRUE(d._capturing);
    EXPECT_TRUE(cap->isChecked());
    EXPECT_EQ(cap->text(), QString::fromUtf8("Press keys\u2026"));
    for (size_t i = 0; i < c.keys.size(); ++i) {
      press(d, c.keys[i].first, c.keys[i].second);
      if (i + 1 < c.keys.size()) EXPECT_TRUE(d._capturing) << "recording ended early";
    }
    EXPECT_FALSE(d._capturing);
    EXPECT_FALSE(cap->isChecked());
    const std::string display = c.saved["display"];
    EXPECT_EQ(cap->text().toStdString(), display.empty() ? "Not set" : display);
    EXPECT_EQ(h.dialog(), &d) << "the key closed the window";
    h.save();
    EXPECT_EQ(h.config_on_disk()["hotkey"], c.saved);
  }
}

TEST(ShortcutRecording, AClearedShortcutStaysClearedAfterARestart) {
  Json stored;
  {
    SettingsHarness h({.config = bindings_config()});
    SettingsDialog& d = h.open();
    record_cap(d)->click();
    press(d, Qt::Key_Backspace);
    h.save();
    stored = h.config_on_disk();
  }
  EXPECT_EQ(stored["hotkey"], (Json{{"display", ""}, {"combo", ""}}));
  SettingsHarness again({.config = stored});
  SettingsDialog& d = again.open();
  EXPECT_EQ(record_cap(d)->text(), "Not set");
  again.save();
  EXPECT_EQ(again.config_on_disk()["hotkey"], (Json{{"display", ""}, {"combo", ""}}));
}

TEST(ShortcutRecording, EscWithAnyModifiersEndsWithoutStoringAndKeepsTheWindow) {
  SettingsHarness h({.config = bindings_config()});
  SettingsDialog& d = h.open();
  for (Qt::KeyboardModifiers mods : {Qt::KeyboardModifiers(Qt::NoModifier), Qt::KeyboardModifiers(Qt::ControlModifier),
                                     Qt::KeyboardModifiers(Qt::ShiftModifier | Qt::AltModifier)}) {
    record_cap(d)->click();
    press(d, Qt::Key_Escape, mods);
    EXPECT_FALSE(d._capturing);
    EXPECT_EQ(record_cap(d)->text(), "F2");
    EXPECT_EQ(h.dialog(), &d);
  }
  // Without a recording Esc is the window's own again: it cancels.
  press(d, Qt::Key_Escape);
  EXPECT_TRUE(h.wait_closed());
}

TEST(ShortcutRecording, ASecondKeycapTakesOverAndTheFirstKeepsItsBinding) {
  SettingsHarness h({.config = bindings_config()});
  SettingsDialog& d = h.open();
  QPushButton* a = record_cap(d);
  QPushButton* b = d._capture->keycap_voice;
  a->click();
  b->click();
  EXPECT_FALSE(a->isChecked());
  EXPECT_EQ(a->text(), "F2");
  EXPECT_TRUE(b->isChecked());
  EXPECT_EQ(d._capture_field, QStringLiteral("veltrin"));
  press(d, Qt::Key_F7);
  EXPECT_EQ(a->text(), "F2");
  EXPECT_EQ(b->text(), "F7");
  h.save();
  const Json cfg = h.config_on_disk();
  EXPECT_EQ(cfg["hotkey"], F2);
  EXPECT_EQ(cfg["veltrin"]["hotkey"], (Json{{"display", "F7"}, {"combo", "<f7>"}}));
  EXPECT_EQ(cfg["veltrin"]["hotkey_novoice"], F4);
}

TEST(ShortcutRecording, KeysThatNameNothingKeepTheRecordingRunning) {
  SettingsHarness h({.config = bindings_config()});
  SettingsDialog& d = h.open();
  record_cap(d)->click();
  // Key code 0 with text, a key without text, AltGr alone, a dead key, a "+" that the combo
  // grammar cannot hold, and key releases.
  send(d, QEvent::KeyPress, 0, Qt::NoModifier, QStringLiteral("x"));
  send(d, QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString());
  send(d, QEvent::KeyPress, Qt::Key_AltGr, Qt::GroupSwitchModifier, QString());
  send(d, QEvent::KeyPress, Qt::Key_Dead_Circumflex, Qt::NoModifier, QString());
  send(d, QEvent::KeyPress, Qt::Key_Plus, Qt::ShiftModifier, QStringLiteral("+"));
  send(d, QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
  EXPECT_TRUE(d._capturing);
  EXPECT_EQ(record_cap(d)->text(), QString::fromUtf8("Press keys\u2026"));
  // AltGr's character: the key itself, without a modifier that was never pressed as such.
  send(d, QEvent::KeyPress, Qt::Key_At, Qt::GroupSwitchModifier, QStringLiteral("@"));
  EXPECT_FALSE(d._capturing);
  EXPECT_EQ(d._w.hotkey, (HotkeyBinding{"@", "@"}));
}

TEST(ShortcutRecording, ADoubleClickedKeycapStartsAndEndsOneRecording) {
  CountingWindow w;
  QPushButton* cap = w.window->_general->keycap;
  // As a mouse delivers it: a click, then the second press as a double-click, and its release.
  QTest::mouseClick(cap, Qt::LeftButton);
  const QPointF at = QRectF(cap->rect()).center();
  QMouseEvent second(QEvent::MouseButtonDblClick, at, cap->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                     Qt::NoModifier);
  QApplication::sendEvent(cap, &second);
  QTest::mouseRelease(cap, Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_FALSE(w.window->_capturing);
  EXPECT_FALSE(cap->isChecked());
  EXPECT_EQ(cap->text(), "F2");
  EXPECT_EQ(*w.calls, (std::vector<bool>{true, false}));
  EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
}

TEST(ShortcutRecording, TheOwnerIsPausedExactlyAroundEachRecording) {
  CountingWindow w;
  SettingsDialog& d = *w.window;
  // A recording ended by a key; one moved between keycaps; one ended by a second click.
  d._general->keycap->click();
  EXPECT_EQ(*w.calls, std::vector<bool>{true});
  EXPECT_EQ(QWidget::keyboardGrabber(), &d);
  press(d, Qt::Key_F6);
  d._general->keycap->click();
  d._capture->keycap_novoice->click();
  press(d, Qt::Key_F8);
  d._capture->keycap_voice->click();
  d._capture->keycap_voice->click();
  EXPECT_EQ(*w.calls, (std::vector<bool>{true, false, true, false, true, false}));
  EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
  // Nothing else pauses or resumes: keys outside a recording, hiding an idle window.
  press(d, Qt::Key_F9);
  d.hide();
  EXPECT_EQ(w.calls->size(), 6u);

  // Hidden while recording (Save, Cancel, close): resumed.
  d.show();
  d._general->keycap->click();
  d.reject();
  EXPECT_EQ(w.calls->size(), 8u);
  EXPECT_FALSE(w.calls->back());
  EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
}

TEST(ShortcutRecording, AWindowDestroyedWhileRecordingReleasesTheGrabAndResumes) {
  CountingWindow w;
  w.window->_capture->keycap_voice->click();
  ASSERT_EQ(QWidget::keyboardGrabber(), w.window);
  // Deleted straight away, without being hidden first.
  delete w.window;
  EXPECT_EQ(*w.calls, (std::vector<bool>{true, false}));
  EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
}

TEST(ShortcutRecording, AnOwnerWithoutPausingOrAFailingOneStillRecords) {
  bool app = test::gui_app() != nullptr;
  (void)app;
  QWidget parent;
  SettingsOwner throwing;
  throwing._set_hotkey_capture = [](bool) { throw std::runtime_error("listener busy"); };
  for (SettingsOwner owner : {SettingsOwner{}, throwing}) {
    auto* d = new SettingsDialog(&parent, SettingsInputs{}, owner);
    d->show();
    d->_general->keycap->click();
    press(*d, Qt::Key_F10);
    EXPECT_EQ(d->_w.hotkey, (HotkeyBinding{"F10", "<f10>"}));
    d->_general->keycap->click();
    delete d;  // recording: the failing resume is swallowed
  }
}

TEST(ShortcutRecording, AVoiceModeKeycapRecordsIntoItsModeAndAGoneModeStoresNothing) {
  CountingWindow w;
  SettingsDialog& d = *w.window;
  auto& page = *d._voice_modes_page;
  QPointer<QPushButton> mode_cap = page.hotkey_btns.value(QStringLiteral("m_1"));
  ASSERT_TRUE(mode_cap);
  EXPECT_EQ(mode_cap->text(), "F4");
  bool listed = false;
  for (const auto& [id, cap] : d._capture_buttons()) listed |= id == "mode:m_1" && cap.keycap == mode_cap;
  EXPECT_TRUE(listed);

  mode_cap->click();
  EXPECT_TRUE(d._capturing);
  EXPECT_EQ(d._capture_field, QStringLiteral("mode:m_1"));
  press(d, Qt::Key_F11);
  EXPECT_EQ((*page.modes[0])["hotkey"], (Json{{"display", "F11"}, {"combo", "<f11>"}}));
  EXPECT_EQ(mode_cap->text(), "F11");
  EXPECT_EQ(d.result_config()["voice_modes"][0]["hotkey"]["combo"], "<f11>");

  // The mode is deleted while its keycap records: the key stores nothing anywhere.
  mode_cap->click();
  ASSERT_TRUE(d._capturing);
  d._general->keycap->setText(QStringLiteral("stale"));
  d._delete_voice_mode(0);
  press(d, Qt::Key_F12);
  EXPECT_FALSE(d._capturing);
  EXPECT_TRUE(page.modes.empty());
  EXPECT_EQ(d._w.hotkey, (HotkeyBinding{"F2", "<f2>"}));
  // Every keycap relabelled from its binding.
  EXPECT_EQ(d._general->keycap->text(), "F2");
  EXPECT_EQ(*w.calls, (std::vector<bool>{true, false, true, false}));

  // An unknown field records into the record keycap's binding.
  d._toggle_capture(QStringLiteral("nonsense"));
  EXPECT_FALSE(d._capturing) << "its keycap was not checked by a click";
  d._general->keycap->setChecked(true);
  d._toggle_capture(QStringLiteral("nonsense"));
  press(d, Qt::Key_F1);
  EXPECT_EQ(d._w.hotkey, (HotkeyBinding{"F1", "<f1>"}));
}

TEST(ShortcutRecording, TheButtonStopsItsListenerWhileRecordingAndCancelBringsItBack) {
  SettingsHarness h({.config = {{"hotkey", {{"display", "Ctrl+Alt+R"}, {"combo", "<ctrl>+<alt>+r"}}}}});
  FloatingButton& b = h.button();
  b._start_global_hotkey_listener();
  ASSERT_NE(b._hotkey_listener, nullptr);
  SettingsDialog& d = h.open();
  record_cap(d)->click();
  EXPECT_EQ(b._hotkey_listener, nullptr) << "the shortcuts still listen while recording";
  press(d, Qt::Key_R, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_NE(b._hotkey_listener, nullptr);
  EXPECT_EQ(record_cap(d)->text(), "Ctrl+Alt+R");
  record_cap(d)->click();
  EXPECT_EQ(b._hotkey_listener, nullptr);
  h.cancel();
  EXPECT_NE(b._hotkey_listener, nullptr) << "Cancel left the shortcuts paused";
}

}  // namespace
}  // namespace vv::app

namespace vv::app {
namespace {

TEST(ShortcutRecording, TheButtonGoingAwayWhileItsWindowRecordsEndsCleanly) {
  auto h = std::make_unique<test::SettingsHarness>(
      test::SettingsHarnessOptions{.config = {{"hotkey", {{"display", "F2"}, {"combo", "<f2>"}}}}});
  FloatingButton& b = h->button();
  b._start_global_hotkey_listener();
  SettingsDialog& d = h->open();
  QPointer<SettingsDialog> window(&d);
  d._general->keycap->click();
  ASSERT_EQ(QWidget::keyboardGrabber(), &d);
  // The window goes first, while the button can still take the resume; nothing restarts.
  h.reset();
  EXPECT_TRUE(window.isNull());
  EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
}

}  // namespace
}  // namespace vv::app
