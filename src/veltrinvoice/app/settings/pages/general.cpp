/*
 * Lets the user set how recording starts and stops, where the text goes, how live dictation
 * behaves and whether the app starts at login. build_general fills the widgets from the working
 * settings, applies the rules between rows once and connects the signals last, so that filling the
 * page is not mistaken for a change by the user. Afterwards the handlers show, hide or lock
 * dependent rows, with streaming also forcing the live caption on. Start at login is read from the
 * system and polled until the user touches the switch. _result_general writes the other settings
 * back, and autostart_desired reports the login choice separately.
 */
#include "veltrinvoice/app/settings/pages/general.h"

#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_widgets.h"
#include "veltrinvoice/core/config.h"
#include "veltrinvoice/stt/catalog.h"
#include "veltrinvoice/stt/languages.h"
#include "veltrinvoice/ui/qt_text.h"
#include "veltrinvoice/ui/ui_controls.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/unicode.h"
#include "veltrinvoice/winsys/autostart.h"
#include "veltrinvoice/winsys/window_system.h"

namespace vv::app {

namespace {

using settings_pages::Choice;
using ui_controls::SettingsCombo;
using ui_controls::ToggleSwitch;

using ui::q;

constexpr const char* SPEECH_MODEL_PAGE = "Speech model";
// Must equal the label on the Speech model page, because language_combo finds the picker by this
// text. If the two drift apart, the picker is not found and the working copy's language is used
// without notice.
constexpr const char* LANGUAGE_ROW = "Recognition language";

template <std::size_t N>
SettingsCombo* text_combo(const std::array<Choice<std::string_view>, N>& rows, const std::string& stored) {
  auto* combo = new SettingsCombo();
  for (const auto& row : rows) combo->addItem(q(row.label), q(row.value));
  // A value that matches no row shows the first.
  combo->setCurrentIndex(std::max(0, combo->findData(QString::fromStdString(stored))));
  return combo;
}

// A stored time need not equal any row; nearest_row picks the one to show. Saving then reads that
// row's own value, so an in-between number is replaced by it.
template <std::size_t N>
SettingsCombo* ms_combo(const std::array<Choice<int>, N>& rows, std::int64_t stored) {
  auto* combo = new SettingsCombo();
  for (const auto& row : rows) combo->addItem(q(row.label), row.value);
  combo->setCurrentIndex(settings_pages::nearest_row(rows, stored));
  return combo;
}

// Plain text is the default so that a hint appears exactly as written. Pass false for a text with
// links or tags, which would otherwise be shown as raw markup.
detail::Hint* hint(const QString& text, bool plain = true) {
  auto* label = new detail::Hint(text);
  label->setObjectName(QStringLiteral("hint"));
  if (plain) label->setTextFormat(Qt::PlainText);
  return label;
}

// The fallback covers a null combo and one with nothing selected, whose data is invalid. A row
// whose value is an empty string is still returned as it is.
QString data_or(const QComboBox* combo, const char* fallback) {
  const QVariant v = combo ? combo->currentData() : QVariant();
  return v.isValid() ? v.toString() : QString::fromLatin1(fallback);
}

int ms_or(const QComboBox* combo, int fallback) {
  const QVariant v = combo ? combo->currentData() : QVariant();
  return v.isValid() ? v.toInt() : fallback;
}

// True for the two modes that can paste into another app. The clipboard mode just copies, so the
// note about pasting does not concern it.
bool delivers(const QString& insert_mode) {
  return insert_mode == QLatin1String("smart") || insert_mode == QLatin1String("insert");
}

// A stored value of another type, such as text, gives the fallback instead of failing the
// conversion.
std::int64_t stored_ms(const util::Json& block, const char* key, std::int64_t fallback) {
  const util::Json& v = util::field(block, key);
  return v.is_number() ? v.get<std::int64_t>() : fallback;
}

// The Speech model page's language picker, found by its row; null before that page exists.
QComboBox* language_combo(SettingsDialog& d) {
  // The map goes from a control to its row, so the search checks the labels inside each row and
  // returns the key that belongs to it. If that key is not a combo, the cast gives null and the
  // caller treats the page as absent.
  for (auto it = d._row_of.cbegin(); it != d._row_of.cend(); ++it) {
    QWidget* row = it.value();
    if (!row) continue;
    for (QLabel* l : row->findChildren<QLabel*>(QStringLiteral("fieldLabel")))
      if (l->text() == QLatin1String(LANGUAGE_ROW)) return qobject_cast<QComboBox*>(it.key());
  }
  return nullptr;
}

// The language as the Speech model page shows it (code, name): its picker's, or the working
// copy named as that picker names it while the page is not built.
std::pair<std::string, QString> shown_language(SettingsDialog& d) {
  // The picker comes first because it may hold a choice that has not reached the working copy yet.
  if (QComboBox* lang = language_combo(d))
    return {lang->currentData().toString().trimmed().toStdString(), lang->currentText().trimmed()};
  const std::string code = util::trim(d._w.language.value_or(""));
  return {code, QString::fromStdString(languages::name_for(code))};
}

const QString TRIGGER_HINT = QStringLiteral(
    "Press to start, press to stop is the classic toggle. Hold to talk records only while the shortcut is held "
    "\u2014 release to send, like a walkie-talkie. Tap to toggle, hold to talk does both: a quick tap toggles, a "
    "longer press records until you let go. The threshold sets how long a press counts as a hold.");
const QString HOLD_UNAVAILABLE = QStringLiteral(
    "On this system hold-to-talk isn\u2019t available yet \u2014 the shortcut works as a toggle. (Hold-to-talk is "
    "supported on Windows.)");
const QString AUTO_STOP_HINT = QStringLiteral(
    "Uses the microphone level the app already tracks \u2014 no model, fully on-device. A ring fills round the "
    "microphone as the silence builds; talk again to keep going, or click to stop at once. Steady background noise "
    "can hold it open, but a safety limit still ends a very long take. Ignored while holding to talk (release "
    "already stops).");
const QString INSERT_HINT = QStringLiteral(
    "Insert pastes the text into the focused field (and keeps it on the clipboard). Smart only pastes when a text "
    "field is focused, otherwise it just copies.");
const QString MODEL_NOTE = QStringLiteral(
    "The <b>as I speak</b> (streaming) option needs a streaming-capable speech model; the other options work with "
    "every model \u2014 <a href=\"Speech model\">open Speech model</a>.");
const QString CLIPBOARD_HINT = QStringLiteral(
    "With Smart or Insert the dictation is briefly placed on the clipboard to paste it. When this is on, what you "
    "had copied before is put back once the paste has landed. Clipboard only always keeps the dictation on the "
    "clipboard.");
const QString LIVE_HINT = QStringLiteral(
    "At each pause, every sentence is delivered the moment you pause \u2014 into the focused field when there is "
    "one, otherwise the clipboard keeps gathering the text. It works with the current speech model in any language. "
    "The caption is a small status pill at the bottom of the screen with a Stop button. An AI voice mode always "
    "delivers after the take and shows no live caption.");
const QString STREAMING_EXPLAINED = QStringLiteral(
    "<b>As I speak</b> shows your words in the live caption while you talk and inserts the whole dictation when the "
    "take ends. It needs a streaming-capable model, so the <a href=\"Speech model\">Speech model</a> list narrows "
    "to those while it is on: on-device (English \u00B7 Chinese + English) or the online OpenAI / Deepgram "
    "providers, which upload your audio live (OpenAI streams through its realtime model "
    "<code>gpt-realtime-whisper</code>). On-device Parakeet streaming punctuates and capitalises but needs a modern "
    "multi-core CPU \u2014 on a small one the automatic pick is the lighter Zipformer. The Zipformers give plain "
    "lower-case text that the clean-up pass or an AI voice mode dresses up; the online ones punctuate.");
// This text is markup and %1 takes the language name, so the name has to be escaped before it is
// filled in.
const QString STREAMING_UNSUPPORTED = QStringLiteral(
    "On-device streaming covers English and Chinese today \u2014 nothing local can stream %1. Pick the online "
    "OpenAI or Deepgram model under <a href=\"Speech model\">Speech model</a> to stream it via the cloud (uploads "
    "your audio), or dictation falls back to \u201Cafter I stop\u201D.");

// An unsupported system gets its short message and nothing else. Otherwise the text names the
// place where the system lists the entry, and a build that isn't packaged adds a sentence about
// its separate entry.
QString autostart_hint_text(bool supported, OsKind os) {
  if (!supported) return QStringLiteral("Not available on this system.");
  QString text;
  switch (os) {
    case OsKind::Windows:
      text = QStringLiteral("Also manageable in Task Manager \u2192 Startup apps; a change made there shows up here.");
      break;
    case OsKind::MacOS:
      text = QStringLiteral(
          "Registered as a per-user Launch Agent; macOS lists it under System Settings \u2192 Login Items.");
      break;
    case OsKind::Other:
      text = QStringLiteral("Registered as a desktop autostart entry (~/.config/autostart).");
      break;
  }
  if (!IS_PACKAGED)
    text += QStringLiteral(
        " This dev run manages its own separate entry (it starts this checkout); an installed app\u2019s entry is "
        "untouched.");
  return text;
}

}  // namespace

namespace settings_pages {

// Hands out a reference to one value for the whole process, set from current_os() on the first
// call. Writing through it changes the platform that later callers see.
OsKind& paste_note_platform() {
  static OsKind os = current_os();
  return os;
}

void build_general(SettingsDialog& d) {
  // Created before anything else because the row handlers return at once while it is null, and the
  // calls near the end would then do nothing.
  d._general = std::make_unique<GeneralPage>();
  GeneralPage& g = *d._general;
  const SettingsWorking& w = d._w;
  QVBoxLayout* body = open_page(d, GENERAL);

  // Read once: a backend that fails to answer has no hold-to-talk.
  try {
    g.can_hold_to_talk = winsys::current()->can_hold_to_talk();
  } catch (...) {
    g.can_hold_to_talk = false;
  }
  // Kept as a replaceable function, which both the first reading below and the polling in
  // _autostart_refresh_live go through.
  g.autostart_is_enabled = [] { return autostart::is_enabled(); };
  g.show_paste_note = [&d](const QString& title, const QString& body_text) {
    // On top like the window it speaks for, which stays above other windows itself.
    QMessageBox box(QMessageBox::Information, title, body_text, QMessageBox::Ok, &d,
                    Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowStaysOnTopHint);
    // Blocks until the user closes the box, while events are still handled.
    box.exec();
  };

  // 1. Recording shortcut.
  g.keycap = d._make_keycap(QStringLiteral("record"), w.hotkey);
  d._field(body, QStringLiteral("Recording shortcut"),
           QStringLiteral("Global hotkey to start / stop recording \u2014 over any app."), g.keycap);
  d._note(body, hint(QStringLiteral(
                    "Click, then press your key combination (Esc to cancel, Backspace to clear the shortcut).")));

  // 2-3. Trigger and hold threshold.
  g.mode_combo = text_combo(HOTKEY_MODE_OPTIONS, w.hotkey_mode);
  d._field(body, QStringLiteral("Recording trigger"), QStringLiteral("How the shortcut drives recording."),
           g.mode_combo);
  g.hold_combo = ms_combo(HOLD_MS_OPTIONS, w.hotkey_hold_ms);
  d._field(body, QStringLiteral("Hold threshold"), QStringLiteral("How long a press counts as a hold."), g.hold_combo,
           false);
  d._note(body, hint(TRIGGER_HINT), g.can_hold_to_talk ? 13 : 4);
  g.hold_platform_note = hint(HOLD_UNAVAILABLE);
  d._note(body, g.hold_platform_note);
  d._row_visible(g.hold_platform_note, !g.can_hold_to_talk);

  // 4-5. Auto-stop.
  g.auto_stop_switch = new ToggleSwitch();
  g.auto_stop_switch->setChecked(util::truthy(util::field(w.auto_stop, "enabled")));
  d._field(body, QStringLiteral("Auto-stop after silence"), QStringLiteral("Finish the recording when you stop talking."),
           g.auto_stop_switch);
  // The 1600 here and the 1600 in _result_general belong together, as do the two 700s for the
  // pause length. If they differ, a missing value is shown as one time and could be saved as
  // another.
  g.silence_combo = ms_combo(AUTO_STOP_SILENCE_OPTIONS, stored_ms(w.auto_stop, "silence_ms", 1600));
  d._field(body, QStringLiteral("Silence before stopping"), QStringLiteral("How long a pause ends the recording."),
           g.silence_combo, false);
  d._note(body, hint(AUTO_STOP_HINT));

  // 6. When text is ready.
  g.insert_combo = text_combo(INSERT_MODE_OPTIONS, w.insert_mode);
  d._field(body, QStringLiteral("When text is ready"), QStringLiteral("What happens once text is produced."),
           g.insert_combo);
  d._note(body, hint(INSERT_HINT));

  // 7-8. Live cadence and pause length, then the model note.
  g.cadence_combo = text_combo(LIVE_CADENCE_OPTIONS, util::string_or_empty(util::field(w.live, "cadence")));
  d._field(body, QStringLiteral("Dictated text appears"),
           QStringLiteral("After you stop, at each pause, or as you speak."), g.cadence_combo);
  g.pause_combo = ms_combo(LIVE_PAUSE_OPTIONS, stored_ms(w.live, "endpoint_ms", 700));
  d._field(body, QStringLiteral("Pause length"), QStringLiteral("Silence that ends a sentence."), g.pause_combo,
           false);
  // The text holds a link, so it is not plain, and the link needs the wiring on the next line to
  // open the page.
  g.model_note = hint(MODEL_NOTE, false);
  d._wire_page_links(g.model_note);
  d._note(body, g.model_note);

  // 9. Keep my clipboard.
  g.restore_switch = new ToggleSwitch();
  g.restore_switch->setChecked(w.restore_clipboard);
  d._field(body, QStringLiteral("Keep my clipboard"), QStringLiteral("Put back what you had copied after a paste."),
           g.restore_switch);
  d._note(body, hint(CLIPBOARD_HINT));

  // 10. Live caption, its hint and the streaming hint.
  g.caption_switch = new ToggleSwitch();
  g.caption_switch->setChecked(util::truthy(util::field(w.live, "caption")));
  g.caption_remembered = g.caption_switch->isChecked();
  d._field(body, QStringLiteral("Live caption"), QStringLiteral("Show a status pill while dictating."),
           g.caption_switch);
  d._note(body, hint(LIVE_HINT), 8);
  g.streaming_hint = hint(QString(), false);
  d._wire_page_links(g.streaming_hint);
  d._note(body, g.streaming_hint);

  // 11. Start at login: the OS entry is the only state.
  g.autostart_switch = new ToggleSwitch();
  try {
    g.autostart_supported = autostart::supported();
  } catch (...) {
    g.autostart_supported = false;
  }
  // The switch shows what the system reports, not a stored setting. If the query fails it starts
  // as off, and the polling below can still correct it.
  if (g.autostart_supported) {
    bool on = false;
    try {
      on = g.autostart_is_enabled();
    } catch (...) {
    }
    g.autostart_switch->setChecked(on);
  } else {
    g.autostart_switch->setChecked(false);
    g.autostart_switch->setEnabled(false);
  }
  d._field(body, QStringLiteral("Start at login"), QStringLiteral("Open VeltrinVoice automatically when you sign in."),
           g.autostart_switch);
  g.autostart_hint = hint(autostart_hint_text(g.autostart_supported, g.os));
  d._note(body, g.autostart_hint);

  // The dependent rows once, in order; the initial selections are no change.
  d._on_hotkey_mode_changed();
  d._on_auto_stop_toggled();
  // This one call also covers the live rows and the streaming hint, because _sync_streaming_rows
  // ends in _sync_live_rows and that ends in _update_streaming_hint.
  d._sync_streaming_rows();

  QObject::connect(g.mode_combo, &QComboBox::currentIndexChanged, &d, [&d](int) { d._on_hotkey_mode_changed(); });
  QObject::connect(g.auto_stop_switch, &QCheckBox::toggled, &d, [&d](bool) { d._on_auto_stop_toggled(); });
  // Connected after the stored mode was selected, so opening the page doesn't bring up the paste
  // note; it takes a change by the user.
  QObject::connect(g.insert_combo, &QComboBox::currentIndexChanged, &d,
                   [&d](int index) { d._on_insert_mode_changed(index); });
  QObject::connect(g.cadence_combo, &QComboBox::currentIndexChanged, &d, [&d](int) { d._sync_streaming_rows(); });
  // Has to follow the setChecked call above. Connected earlier, the initial "on" would count as
  // the user's choice, stop the mirroring and be reported by autostart_desired.
  QObject::connect(g.autostart_switch, &QCheckBox::toggled, &d, [&d](bool) { d._on_autostart_toggled(); });
  if (g.autostart_supported) {
    // Asks the system every two seconds so that a change made elsewhere appears while the window
    // is open. The dialog is the parent and deletes the timer.
    g.autostart_timer = new QTimer(&d);
    g.autostart_timer->setInterval(2000);
    QObject::connect(g.autostart_timer, &QTimer::timeout, &d, [&d] { d._autostart_refresh_live(); });
    g.autostart_timer->start();
  }
}

}  // namespace settings_pages

// ---- Row rules ------------------------------------------------------------------------------

void SettingsDialog::_on_hotkey_mode_changed() {
  if (!_general) return;
  // The threshold matters just for "hybrid", where one key press can mean either a tap or a hold.
  // A disabled combo keeps its selection, and that is still saved.
  _general->hold_combo->setEnabled(data_or(_general->mode_combo, "toggle") == QLatin1String("hybrid"));
}

void SettingsDialog::_on_auto_stop_toggled() {
  if (!_general) return;
  // Locks the length without clearing it, so turning auto-stop off and on again brings back the
  // same pause.
  _general->silence_combo->setEnabled(_general->auto_stop_switch->isChecked());
}

// With "clipboard" nothing is delivered into an app, so the cadence, the model note and the pause
// length are all hidden. With "smart" or "insert" the first two are shown, and the pause length
// joins them unless streaming is chosen.
void SettingsDialog::_sync_live_rows() {
  if (!_general) return;
  const bool delivering = data_or(_general->insert_combo, "smart") != QLatin1String("clipboard");
  const bool streaming = data_or(_general->cadence_combo, "end") == QLatin1String("streaming");
  _row_visible(_general->cadence_combo, delivering);
  _row_visible(_general->model_note, delivering);
  // Hidden while streaming, yet its value is still saved.
  _row_visible(_general->pause_combo, delivering && !streaming);
  _update_streaming_hint();
}

// Handles a change of cadence from the caption down to the model list and the rows. It may be
// called repeatedly: caption_pinned lets the caption part act just on entering and on leaving
// streaming.
void SettingsDialog::_sync_streaming_rows() {
  if (!_general) return;
  settings_pages::GeneralPage& g = *_general;
  const bool streaming = data_or(g.cadence_combo, "end") == QLatin1String("streaming");
  if (streaming && !g.caption_pinned) {
    // Streaming shows its words in the caption: the caption is forced on while it is chosen.
    g.caption_pinned = true;
    // Must be read before the switch is forced on. If the caption was off, choosing streaming
    // turns it on and locks it, and going back to "end" turns it off again; without this value it
    // would stay on.
    g.caption_remembered = g.caption_switch->isChecked();
    g.caption_switch->setChecked(true);
    g.caption_switch->setEnabled(false);
  } else if (!streaming && g.caption_pinned) {
    g.caption_pinned = false;
    g.caption_switch->setChecked(g.caption_remembered);
    g.caption_switch->setEnabled(true);
  }
  // Whether the model list is narrowed depends on the cadence, so it is refilled on each change.
  // The callback may be unset, and then there is no list to refill.
  if (_refill_model_list) _refill_model_list();
  _sync_live_rows();
}

// True when streaming is chosen and at least one on-device streaming model supports the shown
// language. Online models don't count, so for a language that only they can stream this is false
// and the hint points to them instead.
bool SettingsDialog::_streaming_filter_active() {
  if (!_general || !_general->cadence_combo) return false;
  if (data_or(_general->cadence_combo, "end") != QLatin1String("streaming")) return false;
  const std::string code = shown_language(*this).first;
  for (const auto& row : stt::catalog::CATALOG())
    if (row.streaming && !row.online && row.supports(code)) return true;
  return false;
}

// Needs both a streaming cadence and a mode that delivers text. The text is built just when the
// hint is to be shown, which spares the catalog search otherwise.
void SettingsDialog::_update_streaming_hint() {
  if (!_general || !_general->streaming_hint) return;
  settings_pages::GeneralPage& g = *_general;
  const bool show = data_or(g.cadence_combo, "end") == QLatin1String("streaming") &&
                    data_or(g.insert_combo, "smart") != QLatin1String("clipboard");
  if (show) {
    QString text;
    if (_streaming_filter_active()) {
      text = STREAMING_EXPLAINED;
    } else {
      const QString name = shown_language(*this).second;
      // A language name may be empty, and the sentence then says "this language". Otherwise the
      // name is escaped because the hint is read as markup.
      text = STREAMING_UNSUPPORTED.arg(name.isEmpty() ? QStringLiteral("this language") : name.toHtmlEscaped());
    }
    g.streaming_hint->setText(text);
  }
  _row_visible(g.streaming_hint, show);
}

// Updates the rows first and then, for a mode that pastes, shows the platform's note once per
// built page. Going from "clipboard" to "smart" shows it; a later move to "insert" does not.
void SettingsDialog::_on_insert_mode_changed(int /*index*/) {
  if (!_general) return;
  _sync_veltrin_autopaste();
  _sync_live_rows();
  settings_pages::GeneralPage& g = *_general;
  if (!delivers(data_or(g.insert_combo, "smart")) || g.paste_note_shown) return;
  const auto note = _platform_paste_note();
  if (!note) return;
  // Set before the box opens, because the box keeps handling events and another change of mode in
  // that time must not open a second one.
  g.paste_note_shown = true;
  if (g.show_paste_note) g.show_paste_note(note->first, note->second);
}

// Also works without the page, using the system it runs on. No value means the platform has no
// note, and _on_insert_mode_changed then leaves its "shown" flag unset.
std::optional<std::pair<QString, QString>> SettingsDialog::_platform_paste_note() {
  const OsKind os = _general ? _general->os : current_os();
  switch (os) {
    case OsKind::Windows:
      return std::make_pair(
          QStringLiteral("Auto-insert & elevated windows"),
          QStringLiteral(
              "Auto-insert types the text into the focused app and still copies it to the clipboard. Normal apps "
              "need no setup.\n\nTo insert into a window running as Administrator (an elevated PowerShell or Windows "
              "Terminal), VeltrinVoice must run as Administrator too \u2014 Windows blocks normal-privilege apps from "
              "sending keystrokes to elevated windows.\n\nIf it can\u2019t insert, the text is still on the "
              "clipboard."));
    case OsKind::MacOS:
      return std::make_pair(
          QStringLiteral("Auto-insert needs Accessibility permission"),
          QStringLiteral(
              "Auto-insert pastes the text into the focused app and still copies it to the clipboard.\n\nmacOS "
              "requires Accessibility permission to send the paste keystroke: System Settings \u2192 Privacy & "
              "Security \u2192 Accessibility \u2192 enable VeltrinVoice.\n\nIt is the same permission the global "
              "shortcut uses. Without it the text is still copied."));
    case OsKind::Other:
      break;
  }
  return std::nullopt;
}

// ---- Start at login -------------------------------------------------------------------------

void SettingsDialog::_on_autostart_toggled() {
  // setChecked sends the same signal as a click. The flag tells the two apart, so a change copied
  // from the system isn't recorded as the user's choice.
  if (!_general || _general->autostart_mirroring) return;
  // The user's choice from now on: the mirror never overrides it.
  _general->autostart_touched = true;
  // From here on the refresh would return early each time, so there is no reason to keep polling.
  if (_general->autostart_timer) _general->autostart_timer->stop();
}

// Copies the system's state to the switch as long as the user has not touched it. A query that
// fails leaves the switch as it is and the next tick tries again.
void SettingsDialog::_autostart_refresh_live() {
  if (!_general) return;
  settings_pages::GeneralPage& g = *_general;
  if (g.autostart_touched || !g.autostart_supported || !g.autostart_is_enabled) return;
  bool on = false;
  try {
    on = g.autostart_is_enabled();
  } catch (...) {
    return;  // this tick is skipped
  }
  if (on == g.autostart_switch->isChecked()) return;
  // The toggled signal arrives while setChecked is still running, so the flag has to be set before
  // that call and cleared after it.
  g.autostart_mirroring = true;
  try {
    g.autostart_switch->setChecked(on);
  } catch (...) {
  }
  // Placed after the catch so that it also runs when setChecked throws. Left set, the flag would
  // make later clicks on the switch go unnoticed.
  g.autostart_mirroring = false;
}

// No value means the login entry should be left alone, because the user did not touch the switch
// or the system has no support. Turning the switch on and off again still returns false rather
// than no value.
std::optional<bool> SettingsDialog::autostart_desired() {
  if (!_general || !_general->autostart_supported || !_general->autostart_touched) return std::nullopt;
  return _general->autostart_switch->isChecked();
}

// ---- Result ---------------------------------------------------------------------------------

void SettingsDialog::_result_general(util::Json& r) {
  if (!_general) return;
  settings_pages::GeneralPage& g = *_general;
  // Comes from the working copy and not from a widget on this page, unlike the fields after it.
  r["hotkey"] = _w.hotkey.to_json();
  r["hotkey_mode"] = data_or(g.mode_combo, "toggle").toStdString();
  r["hotkey_hold_ms"] = ms_or(g.hold_combo, 400);
  r["insert_mode"] = data_or(g.insert_combo, "smart").toStdString();
  r["restore_clipboard"] = g.restore_switch->isChecked();
  // Starts from the stored block so that entries without a row on this page survive. A stored
  // value that is not an object is replaced by an empty one, because the lines below write fields
  // into it.
  util::Json live = _w.live.is_object() ? _w.live : util::Json::object();
  live["cadence"] = data_or(g.cadence_combo, "end").toStdString();
  // While streaming holds the caption on, true is saved and not the remembered choice.
  live["caption"] = g.caption_pinned || g.caption_switch->isChecked();
  live["endpoint_ms"] = ms_or(g.pause_combo, 700);
  r["live"] = std::move(live);
  // Only the two rows' fields change; a custom threshold and the limits pass through.
  util::Json auto_stop = _w.auto_stop.is_object() ? _w.auto_stop : util::Json::object();
  auto_stop["enabled"] = g.auto_stop_switch->isChecked();
  // Saved while auto-stop is off as well, so the chosen length is there when it is turned on
  // again.
  auto_stop["silence_ms"] = ms_or(g.silence_combo, 1600);
  r["auto_stop"] = std::move(auto_stop);
}

}  // namespace vv::app
