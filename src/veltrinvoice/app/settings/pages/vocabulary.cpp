/*
 * Builds the Custom vocabulary settings page, keeps its rows and notes in step with the user's
 * input, and writes its values back into the settings result. build_vocabulary creates the shared
 * VocabularyPage, fills the widgets from the stored JSON, connects the signals and then runs the
 * three refresh methods once. After that, the enable switch drives row visibility and each text
 * change drives validation. The capability sentence depends on the model chosen on the Speech
 * model page, so it has to be refreshed from outside when that choice changes. _result_vocabulary
 * reads the widgets back.
 */
#include "veltrinvoice/app/settings/pages/vocabulary.h"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <memory>

#include "veltrinvoice/app/config/config_rules.h"
#include "veltrinvoice/app/settings/pages/editor_text.h"
#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/pages/speech.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_help.h"
#include "veltrinvoice/app/settings/settings_widgets.h"
#include "veltrinvoice/app/settings/settings_notes.h"
#include "veltrinvoice/stt/catalog.h"
#include "veltrinvoice/stt/factory.h"
#include "veltrinvoice/ui/ui_controls.h"

namespace vv::app {

namespace settings_pages {

void build_vocabulary(SettingsDialog& d) {
  d._vocabulary = std::make_unique<VocabularyPage>();
  VocabularyPage& p = *d._vocabulary;
  const util::Json& cfg = d._w.vocabulary;
  // Tolerates damaged settings: a missing key, a value of another type or a config that is not an
  // object gives the fallback. With "fuzzy": 1 the switch starts off, because a number is not a
  // boolean.
  auto flag = [&cfg](const char* key, bool fallback) {
    return cfg.is_object() && cfg.contains(key) && cfg[key].is_boolean() ? cfg[key].get<bool>() : fallback;
  };
  auto [trigger, panel] = d._make_explainer(_help_html_vocabulary());
  QVBoxLayout* body = open_page(d, VOCABULARY, trigger);
  body->addWidget(panel);
  body->addSpacing(4);

  auto* enabled = new ui_controls::ToggleSwitch();
  enabled->setChecked(flag("enabled", true));
  p._vocab_enabled_chk = enabled;
  d._field(body, QStringLiteral("Custom vocabulary"),
           QStringLiteral("Fix the terms you care about \u2014 names, acronyms, product names, jargon \u2014 in every "
                          "transcript."),
           enabled);

  detail::Hint* always = plain_note();
  always->setText(QStringLiteral(
      "Runs on your device for every model \u2014 local or cloud. Your terms are corrected in the text after "
      "transcription; on models that can accept it (the online providers today) they also bias recognition "
      "directly. It never sends your dictionary anywhere on its own."));
  p._vocab_always_note = always;
  d._note(body, always);

  auto* edit = new QPlainTextEdit();
  edit->setFixedHeight(120);
  edit->setPlaceholderText(QStringLiteral("cube cuddle = kubectl"));
  // The same tolerance for the terms: anything but a string opens an empty editor instead of
  // throwing from get.
  const bool has_terms = cfg.is_object() && cfg.contains("terms") && cfg["terms"].is_string();
  edit->setPlainText(has_terms ? QString::fromStdString(cfg["terms"].get<std::string>()) : QString());
  p._vocab_edit = edit;
  d._stacked(body, QStringLiteral("Your dictionary"),
             QStringLiteral("One rule per line \u2014 first what you hear, then =, then what you want to see:\n"
                            "\u201ccube cuddle, cube cuttle = kubectl\u201d turns those mishearings (one or more, "
                            "comma-separated) into your spelling.\n"
                            "\u201cKubernetes\u201d alone fixes that word's casing wherever it's heard.\n"
                            "Not case-sensitive: any capitalisation matches, and the result uses exactly the "
                            "spelling you write.\n"
                            "Lines starting with # are comments; blank lines are ignored."),
             edit);
  // Right under the editor, where the eye is while typing.
  p._vocab_note = static_cast<QLabel*>(d._note(body, plain_note(), 6));

  p._vocab_examples = d._note(body, examples_block({QStringLiteral("Kubernetes"), QStringLiteral("cube cuddle = kubectl"),
                                                    QStringLiteral("and tropic = Anthropic")}));

  auto* fuzzy = new ui_controls::ToggleSwitch();
  fuzzy->setChecked(flag("fuzzy", false));
  p._vocab_fuzzy_chk = fuzzy;
  d._field(body, QStringLiteral("Auto-match near misses"),
           QStringLiteral("Also fix close mishearings you didn't spell out (e.g. \u201ckubernetis\u201d \u2192 "
                          "\u201cKubernetes\u201d). Off by default \u2014 it's a best guess and can occasionally "
                          "over-correct."),
           fuzzy);

  p._vocab_capability = static_cast<QLabel*>(d._note(body, plain_note()));

  // Connected only after the stored values are in place, so loading the text does not run
  // validation halfway through the build.
  QObject::connect(enabled, &QCheckBox::toggled, &d, [&d](bool) { d._sync_vocab_rows(); });
  QObject::connect(edit, &QPlainTextEdit::textChanged, &d, [&d] { d._validate_vocab(); });

  // Nothing has fired yet at this point, so these calls bring the capability sentence, the row
  // visibility and the editor note in line with the loaded values.
  d._refresh_vocab_capability();
  d._sync_vocab_rows();
  d._validate_vocab();
}

}  // namespace settings_pages

// Hides rows without clearing them: the terms and the fuzzy choice survive switching off and on,
// and _result_vocabulary still saves them while hidden. The note about running on the device is
// left visible in both states.
void SettingsDialog::_sync_vocab_rows() {
  auto* p = _vocabulary.get();
  if (!p || !p->_vocab_enabled_chk) return;
  const bool on = p->_vocab_enabled_chk->isChecked();
  _row_visible(p->_vocab_edit, on);
  _row_visible(p->_vocab_examples, on);
  _row_visible(p->_vocab_fuzzy_chk, on);
  _row_visible(p->_vocab_capability, on);
  _row_visible(p->_vocab_note, on);
}

void SettingsDialog::_validate_vocab() {
  auto* p = _vocabulary.get();
  if (!p || !p->_vocab_edit || !p->_vocab_note) return;
  // The problem check sees only the text kept within the limit, and kept.cut tells the note
  // whether something was left out. Both calls must use the same limit, or the note would describe
  // a different cut from the one made.
  const settings_pages::KeptText kept = settings_pages::kept_text(p->_vocab_edit, VOCAB_TERMS_MAXLEN);
  settings_pages::show_editor_note(static_cast<detail::Hint*>(p->_vocab_note.data()),
                                   settings_pages::editor_note(vocab_problem_note(kept.text), kept.cut, VOCAB_TERMS_MAXLEN));
}

// Chooses the sentence in three steps, each with a fallback: the shown model or else the catalogue
// default, its short name or else "This model", and its biasing kind or else "none".
void SettingsDialog::_refresh_vocab_capability() {
  auto* p = _vocabulary.get();
  if (!p || !p->_vocab_capability) return;
  // The model the Speech model page shows (or will show, before it is built), which may differ
  // from the stored one: a stored model that cannot transcribe the stored language is not listed.
  std::string model_id = _speech_model_shown();
  if (model_id.empty()) model_id = std::string(stt::catalog::DEFAULT_MODEL_ID);
  const stt::catalog::ModelSpec* spec = stt::catalog::get(model_id);
  // A discontinued or unknown id still gets a sentence, just without a name.
  const QString name = spec ? QString::fromStdString(spec->short_name()) : QStringLiteral("This model");
  // Remains "none" if the lookup throws, so a model that cannot be resolved gets the
  // text-correction sentence and the page still opens.
  std::string biasing = "none";
  try {
    biasing = stt::native_biasing(model_id);
  } catch (const std::exception&) {
  }
  // "prompt" and "keyterm" both count as direct biasing; any other value, "none" included, leads
  // to the correction-only sentence.
  const bool native = biasing == "prompt" || biasing == "keyterm";
  static_cast<detail::Hint*>(p->_vocab_capability.data())
      ->setText(native ? QStringLiteral("%1 also biases recognition toward your terms directly.").arg(name)
                       : QStringLiteral("%1 applies your dictionary as text correction after transcription.").arg(name));
}

// Leaves r untouched if the page was never built, so vocabulary settings already in it are not
// overwritten with defaults.
void SettingsDialog::_result_vocabulary(util::Json& r) {
  auto* p = _vocabulary.get();
  if (!p || !p->_vocab_enabled_chk) return;
  // Starts from the block already in r so that keys this page does not edit survive: {"enabled":
  // true, "other": 1} with the switch off becomes {"enabled": false, "other": 1} plus the fuzzy
  // and terms values. A block that is not an object is replaced by a fresh one.
  util::Json block = r.contains("vocabulary") && r["vocabulary"].is_object() ? r["vocabulary"] : util::Json::object();
  block["enabled"] = p->_vocab_enabled_chk->isChecked();
  if (p->_vocab_fuzzy_chk) block["fuzzy"] = p->_vocab_fuzzy_chk->isChecked();
  if (p->_vocab_edit) block["terms"] = p->_vocab_edit->toPlainText().toStdString();
  r["vocabulary"] = std::move(block);
}

}  // namespace vv::app
