/*
 * Offers the removal of spoken noise and the user's own find/replace rules, and writes the choices
 * into the "cleanup" block of the result. `build_cleanup` fills the controls first and connects
 * their signals afterwards, then runs `_sync_cleanup_rows` and `_validate_cleanup_rules` once;
 * later changes go through the same two methods. The first decides which rows are enabled or
 * shown, the second checks the rules as they are typed. The working copy is read but not written
 * here: the values stay in the controls until `_result_cleanup` collects them.
 */
#include "veltrinvoice/app/settings/pages/cleanup.h"

#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

#include "veltrinvoice/app/config/config_rules.h"
#include "veltrinvoice/app/settings/pages/editor_text.h"
#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_help.h"
#include "veltrinvoice/app/settings/settings_widgets.h"
#include "veltrinvoice/app/settings/settings_notes.h"
#include "veltrinvoice/ui/qt_text.h"
#include "veltrinvoice/ui/ui_controls.h"

namespace vv::app {

namespace settings_pages {

namespace {

using ui::q;

// Strict on purpose of type: a missing key, a block that is no object, or a value such as 1 or
// "true" all read as false instead of throwing.
bool json_bool(const util::Json& block, const char* key) {
  return block.is_object() && block.contains(key) && block[key].is_boolean() && block[key].get<bool>();
}
// The text counterpart: anything other than a stored string reads as empty.
std::string json_text(const util::Json& block, const char* key) {
  return block.is_object() && block.contains(key) && block[key].is_string() ? block[key].get<std::string>()
                                                                            : std::string();
}

}  // namespace

QWidget* examples_block(const QStringList& lines) {
  auto* box = new QWidget();
  auto* lay = new QVBoxLayout(box);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(4);
  auto* title = new QLabel(QStringLiteral("Examples"), box);
  title->setObjectName(QStringLiteral("hint"));
  lay->addWidget(title);
  auto* code = new QLabel(lines.join(QLatin1Char('\n')), box);
  code->setObjectName(QStringLiteral("codeExample"));
  detail::no_ligatures(code);
  // In plain text the line breaks joined in above stay visible and `=>` is shown as typed; rich
  // text would fold the lines into one.
  code->setTextFormat(Qt::PlainText);
  // Selectable, so an example can be copied into the rules editor.
  code->setTextInteractionFlags(Qt::TextSelectableByMouse);
  lay->addWidget(code);
  return box;
}

// Comes back empty and without a parent; the caller sets the text, and placing it on the page
// gives it an owner.
detail::Hint* plain_note() {
  auto* note = new detail::Hint();
  note->setObjectName(QStringLiteral("hint"));
  note->setTextFormat(Qt::PlainText);
  note->setWordWrap(true);
  return note;
}

void build_cleanup(SettingsDialog& d) {
  d._cleanup = std::make_unique<CleanupPage>();
  CleanupPage& p = *d._cleanup;
  const util::Json& cfg = d._w.cleanup;
  // Made before the page is opened because `open_page` takes the trigger, while the panel it
  // belongs to is added to the body separately.
  auto [trigger, panel] = d._make_explainer(_help_html_cleanup());
  QVBoxLayout* body = open_page(d, CLEANUP, trigger);
  body->addWidget(panel);
  body->addSpacing(4);

  auto* strength = new ui_controls::SegmentedControl();
  strength->addItem(QStringLiteral("Off"), QStringLiteral("off"));
  strength->addItem(QStringLiteral("Light"), QStringLiteral("light"));
  const int at = strength->findData(q(json_text(cfg, "strength")));
  // An unknown or missing strength selects "Off". That segment must stay first:
  // `_sync_cleanup_rows` treats every index above 0 as cleanup being on.
  strength->setCurrentIndex(at < 0 ? 0 : at);
  p._cleanup_strength_combo = strength;
  d._field(body, QStringLiteral("Cleanup"), QStringLiteral("Off keeps every word; Light removes spoken noise."),
           strength);

  auto* light_note = plain_note();
  light_note->setText(QStringLiteral(
      "Light is a fast pass that runs fully on your device: it strips standalone fillers (\u201cum\u201d, "
      "\u201cuh\u201d, \u201cer\u201d), collapses stutters (\u201cthe the\u201d \u2192 \u201cthe\u201d) and tidies "
      "spacing \u2014 leaving your real words and punctuation intact. It never sends anything anywhere."));
  d._note(body, light_note);

  auto* risky = new ui_controls::ToggleSwitch();
  risky->setChecked(json_bool(cfg, "remove_risky_fillers"));
  p._cleanup_risky_chk = risky;
  d._field(body, QStringLiteral("Also remove \u201clike\u201d, \u201cso\u201d, \u201cwell\u201d, \u201cyou know\u201d"),
           QStringLiteral("These are usually real words \u2014 removing them may change your meaning. Off by default."),
           risky);

  auto* custom = new ui_controls::ToggleSwitch();
  custom->setChecked(json_bool(cfg, "custom_enabled"));
  p._cleanup_custom_chk = custom;
  d._field(body, QStringLiteral("Use my own rules"),
           QStringLiteral("Custom find/replace patterns, applied after the cleanup above."), custom);

  auto* edit = new QPlainTextEdit();
  edit->setFixedHeight(96);
  edit->setPlaceholderText(QStringLiteral("\\bkinda\\b => kind of"));
  // Loaded before `textChanged` is connected, so this text is checked by the direct call at the
  // end and not by the signal.
  edit->setPlainText(q(json_text(cfg, "custom_rules")));
  p._cleanup_custom_edit = edit;
  d._stacked(body, QStringLiteral("Custom rules"),
             QStringLiteral("Regex, case-insensitive. One rule per line, applied after the cleanup above:\n"
                            "\u201cpattern\u201d removes every match.\n"
                            "\u201cpattern => text\u201d replaces every match with that text.\n"
                            "Lines starting with # are comments; blank lines are ignored.\n"
                            "Set Cleanup to \u201cOff\u201d above to run only your rules."),
             edit);
  // Right under the editor, where the eye is while typing.
  p._cleanup_custom_note = static_cast<QLabel*>(d._note(body, plain_note(), 6));

  p._cleanup_custom_examples =
      d._note(body, examples_block({QStringLiteral("\\bkinda\\b => kind of"), QStringLiteral("teh => the"),
                                    QStringLiteral("\\b(?:um|uh)\\b")}));

  auto* reset = new QPushButton(QStringLiteral("Reset to default"));
  reset->setCursor(Qt::PointingHandCursor);
  p._cleanup_custom_reset = reset;
  d._field(body, QStringLiteral("Reset custom rules"),
           QStringLiteral("Clear your rules and turn \u201cUse my own rules\u201d back off."), reset);

  // Connected after the starting values are in: building the page changes nothing.
  QObject::connect(strength, &ui_controls::SegmentedControl::currentIndexChanged, &d,
                   [&d](int) { d._sync_cleanup_rows(); });
  QObject::connect(custom, &QCheckBox::toggled, &d, [&d](bool) { d._sync_cleanup_rows(); });
  QObject::connect(edit, &QPlainTextEdit::textChanged, &d, [&d] { d._validate_cleanup_rules(); });
  QObject::connect(reset, &QPushButton::clicked, &d, [&d] { d._reset_cleanup_custom(); });

  // The signals were connected too late to fire for the starting values, so the row states and the
  // rules note are brought up to date by hand.
  d._sync_cleanup_rows();
  d._validate_cleanup_rules();
}

}  // namespace settings_pages

void SettingsDialog::_sync_cleanup_rows() {
  auto* p = _cleanup.get();
  if (!p || !p->_cleanup_strength_combo) return;
  // Disabled, not cleared: the choice comes back as it was when Light is picked again.
  if (p->_cleanup_risky_chk) p->_cleanup_risky_chk->setEnabled(p->_cleanup_strength_combo->currentIndex() > 0);
  // A missing switch counts as off, which hides the editor, its examples, its note and the reset
  // row together. Hiding does not clear the editor's text.
  const bool own = p->_cleanup_custom_chk && p->_cleanup_custom_chk->isChecked();
  _row_visible(p->_cleanup_custom_edit, own);
  _row_visible(p->_cleanup_custom_examples, own);
  _row_visible(p->_cleanup_custom_note, own);
  _row_visible(p->_cleanup_custom_reset, own);
}

// Resets the custom rules and their switch; the strength and the risky-filler switch keep their
// state.
void SettingsDialog::_reset_cleanup_custom() {
  auto* p = _cleanup.get();
  if (!p) return;
  if (p->_cleanup_custom_edit) p->_cleanup_custom_edit->setPlainText(QString::fromStdString(DEFAULT_CLEANUP["custom_rules"].get<std::string>()));
  if (p->_cleanup_custom_chk) p->_cleanup_custom_chk->setChecked(false);
  // `setChecked(false)` emits nothing when the switch is already off, so both updates are called
  // directly and don't depend on a signal.
  _sync_cleanup_rows();
  _validate_cleanup_rules();
}

void SettingsDialog::_validate_cleanup_rules() {
  auto* p = _cleanup.get();
  // Both ends are needed: the editor to read from and the note to write to.
  if (!p || !p->_cleanup_custom_edit || !p->_cleanup_custom_note) return;
  // Only what Save keeps is parsed, so the line numbers match what will run.
  const settings_pages::KeptText kept = settings_pages::kept_text(p->_cleanup_custom_edit, CLEANUP_CUSTOM_RULES_MAXLEN);
  // The note is stored as a `QLabel` pointer, but `build_cleanup` creates it with `plain_note`,
  // which makes a `detail::Hint`. The cast holds only while that stays so.
  settings_pages::show_editor_note(
      static_cast<detail::Hint*>(p->_cleanup_custom_note.data()),
      settings_pages::editor_note(cleanup_rules_problem_note(kept.text), kept.cut, CLEANUP_CUSTOM_RULES_MAXLEN));
}

void SettingsDialog::_result_cleanup(util::Json& r) {
  auto* p = _cleanup.get();
  if (!p || !p->_cleanup_strength_combo) return;
  // Builds on a block already present in `r`, so keys without a control here are carried along.
  util::Json block = r.contains("cleanup") && r["cleanup"].is_object() ? r["cleanup"] : util::Json::object();
  const QVariant strength = p->_cleanup_strength_combo->currentData();
  block["strength"] = strength.isValid() ? strength.toString().toStdString() : std::string("off");
  if (p->_cleanup_risky_chk) block["remove_risky_fillers"] = p->_cleanup_risky_chk->isChecked();
  if (p->_cleanup_custom_chk) block["custom_enabled"] = p->_cleanup_custom_chk->isChecked();
  // Written even while the switch is off, so the rules are there again when the user turns it back
  // on.
  if (p->_cleanup_custom_edit) block["custom_rules"] = p->_cleanup_custom_edit->toPlainText().toStdString();
  r["cleanup"] = std::move(block);
}

}  // namespace vv::app
