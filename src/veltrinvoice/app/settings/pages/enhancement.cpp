/*
 * Lets the user choose where dictated text is polished and with which model, and saves that choice
 * under "enhance". build_enhancement fills the widgets from the working settings before it
 * connects their signals, then runs the row updates once by hand. A provider change goes through
 * _update_enh_rows and a model change through _update_custom_rows, which also refreshes the
 * download hint, the language note and the compatibility check. That check works on a detached
 * thread and reports back with the id it tested, so that _on_compat_done can drop an outdated
 * answer. The dialog methods share one EnhancementPage and cope with it not being built yet.
 */
#include "veltrinvoice/app/settings/pages/enhancement.h"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QStandardItemModel>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/pages/profiles.h"
#include "veltrinvoice/app/settings/pages/voice_modes.h"
#include "veltrinvoice/app/settings/pages/speech.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_help.h"
#include "veltrinvoice/app/settings/settings_widgets.h"
#include "veltrinvoice/net/model_hub.h"
#include "veltrinvoice/stt/model_retirement.h"
#include "veltrinvoice/text/local_llm.h"
#include "veltrinvoice/text/text_enhance.h"
#include "veltrinvoice/ui/qt_text.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/ui/ui_controls.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/thread.h"
#include "veltrinvoice/util/unicode.h"

namespace fs = std::filesystem;

namespace vv::app::settings_pages {

namespace {

using ui::q;
QString muted() { return q(theme::manager().hex("text_tertiary")); }
// The item data that marks a combo's Custom row. Code compares against it to learn that the real
// value sits in the line edit beside the combo, so it must not be saved as a model name.
QString custom_value() { return QString::fromLatin1(SettingsDialog::LOCAL_CUSTOM); }
// A null combo or one with no selection gives an empty string, so callers can compare the result
// without a check of their own.
QString combo_value(QComboBox* combo) { return combo ? combo->currentData().toString() : QString(); }
QString small_css(const QString& color) { return QStringLiteral("color: %1; font-size: 11px;").arg(color); }

// A folder walk never goes deeper or wider than a model folder plausibly is.
constexpr int WALK_MAX_DEPTH = 6;
// Counts files and folders alike: the walk gives up with "not found" on entry 20001, even if the
// file it looks for would come later.
constexpr int WALK_MAX_ENTRIES = 20000;

// Trimmed, so a field holding nothing but spaces counts as empty and the callers' empty() test
// puts the default in its place.
std::string text_field(const util::Json& block, const char* sub, const char* key) {
  return util::trim(util::string_or_empty(util::field(util::field(block, sub), key)));
}

// An exact, case-sensitive match: "gpt-4o" is a preset, while "GPT-4o" is not and ends up in the
// custom line.
template <std::size_t N>
bool is_preset(const std::array<const char*, N>& presets, const QString& value) {
  return std::any_of(presets.begin(), presets.end(), [&](const char* p) { return value == QLatin1String(p); });
}

// A combo of the presets and "Custom…" with its custom line; selects by the stored value.
template <std::size_t N>
std::pair<QComboBox*, QLineEdit*> preset_combo(const std::array<const char*, N>& items, const std::string& stored,
                                               const char* fallback, const QString& placeholder) {
  // Neither widget gets a parent here, so the caller has to place both of them in a row.
  auto* combo = new ui_controls::SettingsCombo();
  for (const char* item : items) combo->addItem(QString::fromLatin1(item), QString::fromLatin1(item));
  combo->addItem(QStringLiteral("Custom\u2026"), custom_value());
  auto* line = new QLineEdit();
  line->setPlaceholderText(placeholder);
  const QString value = q(util::trim(stored));
  // With the OpenAI presets, a stored "gpt-4o" selects row 3, "my-model" selects Custom at row 4
  // and is copied into the line, and an empty value selects the fallback model.
  if (is_preset(items, value)) {
    combo->setCurrentIndex(combo->findData(value));
  } else if (!value.isEmpty()) {
    // Relies on Custom having been added last; a row added after it would be selected instead.
    combo->setCurrentIndex(combo->count() - 1);
    line->setText(value);
  } else {
    // findData gives -1 for a fallback that is not among the items; the first row is then selected
    // rather than none.
    combo->setCurrentIndex(std::max(0, combo->findData(QString::fromLatin1(fallback))));
  }
  return {combo, line};
}

// The result points into the constant table, so it stays valid and is not to be freed. Null means
// the id has no preset, as with Custom and the discontinued models.
const LocalModelPreset* local_preset(const QString& repo) {
  for (const auto& p : LOCAL_MODELS)
    if (repo == QLatin1String(p.repo)) return &p;
  return nullptr;
}

}  // namespace

// For "onnx-community/Llama-3.2-3B-Instruct-GENAI-ONNX" and "~3.7 GB", the part after the slash
// loses its 11-character "-GENAI-ONNX" and the result is "Llama-3.2-3B-Instruct  (~3.7 GB)". An id
// without a slash is used whole.
QString _local_model_label(const QString& repo, const QString& size) {
  QString name = repo.section(QLatin1Char('/'), -1);
  // The bare "-onnx" has to stay last. Tried first, it would match a name ending in "-genai-onnx"
  // too and leave "-genai" behind, because the loop stops after one removal.
  for (const char* suffix : {"-genai-onnx", "-dq-onnx", "-onnx-int4", "-onnx"}) {
    if (name.endsWith(QLatin1String(suffix), Qt::CaseInsensitive)) {
      name.chop(static_cast<int>(std::strlen(suffix)));
      break;
    }
  }
  return name + QStringLiteral("  (") + size + QStringLiteral(")");
}

// Looks for the family name anywhere in the id, the owner part included, and ignores case. The
// order of the list settles ties: an id with both "llama" and "qwen" in it is "llama".
std::string _local_model_family(const std::string& repo) {
  const std::string lower = util::to_lower(repo);
  for (const char* family : {"llama", "gemma", "qwen", "phi"})
    if (lower.find(family) != std::string::npos) return family;
  return "other";
}

// False covers more than a completed search: a root that can't be opened, an error while moving on
// and too many entries all end here as well.
bool folder_has_genai_config(const fs::path& root) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  int seen = 0;
  // The error-code form of increment keeps a failing step from throwing; the error ends the loop,
  // and the answer is then false.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (++seen > WALK_MAX_ENTRIES) return false;
    std::error_code sec;
    // Asks about the entry itself and not what it links to, so a symbolic link named like the
    // marker file is not taken for a regular file.
    const fs::file_status st = it->symlink_status(sec);
    // Has its own error code so that one unreadable entry is skipped; sharing `ec` would end the
    // whole walk.
    if (sec) continue;
    // Direct children of the root have depth 0. A folder at depth 5 is still opened and its files,
    // at depth 6, are looked at; a folder found at depth 6 is not entered.
    if (fs::is_directory(st) && it.depth() >= WALK_MAX_DEPTH) it.disable_recursion_pending();
    if (fs::is_regular_file(st) && it->path().filename() == local_llm::MARKER_FILE) return true;
  }
  return false;
}

// Tries the text as a folder first, which needs no network, and then as a repository id. Callers
// must keep false apart from no value: false means the marker file was looked for and not found,
// no value means the question could not be settled.
std::pair<std::optional<bool>, QString> _genai_compatible(const QString& repo) {
  const std::string text = repo.trimmed().toStdString();
  // Whatever the lookups throw becomes "no verdict" with a message, so the worker thread that runs
  // this gets an answer to report in that case too.
  try {
    if (auto folder = local_llm::local_folder(text)) {
      if (folder_has_genai_config(*folder)) return {true, {}};
      return {false, QStringLiteral("no genai_config.json in that folder")};
    }
    // A repository id needs an owner and a name here, so text without a slash gets no verdict and
    // no request is made for it.
    if (!hub::valid_repo_id(text) || text.find('/') == std::string::npos)
      return {std::nullopt, QStringLiteral("not a model repo id or an existing folder")};
    for (const auto& file : hub::list_repo_files(text)) {
      // The marker may lie in a subfolder, so just the last path part is compared:
      // "cpu/int4/genai_config.json" has its last slash at position 8 and is compared from
      // position 9. A path without a slash is compared whole.
      const auto slash = file.path.rfind('/');
      if ((slash == std::string::npos ? file.path : file.path.substr(slash + 1)) == local_llm::MARKER_FILE)
        return {true, {}};
    }
    return {false, QStringLiteral("no genai_config.json in that repo")};
  } catch (const std::exception& e) {
    // The message goes into a small hint below the field, so it is cut to its first line and then
    // to 120 characters.
    QString message = QString::fromUtf8(e.what()).section(QLatin1Char('\n'), 0, 0);
    return {std::nullopt, message.left(120)};
  } catch (...) {
    return {std::nullopt, QStringLiteral("unknown error")};
  }
}

// Adds the rows from top to bottom in the order they are created. Rows that depend on the provider
// alone are registered with `group`; rows for custom models are not, because they also depend on
// the model combo.
void build_enhancement(SettingsDialog& d) {
  // Has to come first: the update methods called at the end return early or work without the
  // page's fields while this is null.
  d._enhancement = std::make_unique<EnhancementPage>();
  EnhancementPage& p = *d._enhancement;
  auto [trigger, panel] = d._make_explainer(_help_html_enhancement());
  QVBoxLayout* body = open_page(d, ENHANCEMENT, trigger);
  body->addWidget(panel);
  body->addSpacing(4);
  const util::Json& in = d._w.enhance;
  // The provider string must equal a value in PROVIDERS exactly, otherwise _update_enh_rows will
  // not show the row for any choice.
  auto group = [&p](const char* provider, QWidget* row) { p.groups.emplace_back(provider, row); };

  // 1-3. Provider and what it means for the user's text.
  p.provider = new ui_controls::SettingsCombo();
  for (const auto& [label, value] : PROVIDERS) p.provider->addItem(q(label), q(value));
  // An empty provider is read as "off". One that PROVIDERS doesn't list makes findData return -1,
  // which max turns into row 0, and that is "Off" again.
  std::string provider = util::trim(util::string_or_empty(util::field(in, "provider")));
  p.provider->setCurrentIndex(std::max(0, p.provider->findData(q(provider.empty() ? "off" : provider))));
  d._field(body, QStringLiteral("Provider"), QStringLiteral("Where polish / prompt runs."), p.provider);
  auto* compare = new detail::Hint(QStringLiteral(
      "Online providers (OpenAI / Claude) give noticeably better results than the local model. The local model "
      "is fully offline and needs no API key."));
  compare->setObjectName(QStringLiteral("hint"));
  d._note(body, compare);
  p.network_hint = new detail::Hint();
  d._note(body, p.network_hint);

  // 4-9. The local model.
  p.local_combo = new ui_controls::SettingsCombo();
  p.local_combo->setProperty(SettingsDialog::WIDE_PICKER_PROPERTY, true);
  for (const auto& preset : LOCAL_MODELS)
    p.local_combo->addItem(_local_model_label(q(preset.repo), q(preset.size)), q(preset.repo));
  try {
    // A retired model that is still a preset already has its row, so it is skipped to keep one row
    // per id.
    for (const auto& [repo, retired] : stt::model_retirement::discontinued_llm_repos())
      if (!local_preset(q(repo)))
        p.local_combo->addItem(q(retired.label) + QStringLiteral("  (discontinued)"), q(repo));
  } catch (...) {
    // Without the cache scan no discontinued model is offered.
  }
  // Added after the discontinued models, because the selection below finds the Custom row as the
  // last one.
  p.local_combo->addItem(QStringLiteral("Custom (model id or local path)\u2026"), custom_value());
  const QString stored_local = q(util::trim(util::string_or_empty(util::field(in, "local_model"))));
  const int listed = stored_local.isEmpty() ? -1 : p.local_combo->findData(stored_local);
  // The stored text could be the Custom marker itself. findData would find it, but the second
  // branch handles it and selects the same last row.
  if (listed >= 0 && stored_local != custom_value())
    p.local_combo->setCurrentIndex(listed);
  else if (!stored_local.isEmpty())
    p.local_combo->setCurrentIndex(p.local_combo->count() - 1);
  else
    p.local_combo->setCurrentIndex(std::max(0, p.local_combo->findData(q(local_llm::DEFAULT_MODEL_REPO))));
  group("local", d._field(body, QStringLiteral("Local model"), QStringLiteral("Offline genai model for polish / prompt."),
                          p.local_combo));
  p.lang_note = new detail::Hint();
  d._wire_page_links(p.lang_note);
  d._note(body, p.lang_note);
  p.custom_path = new QLineEdit();
  p.custom_path->setPlaceholderText(
      QStringLiteral("an onnxruntime-genai model repo id  or  a local model folder"));
  // Filled when the stored id matches no row. The Custom marker does match one, so it isn't shown
  // to the user as if it were a path.
  if (!stored_local.isEmpty() && listed < 0) p.custom_path->setText(stored_local);
  p.custom_path_row = d._path_row(p.custom_path, QStringLiteral("Choose a local ONNX (genai) model folder"));
  d._stacked(body, QStringLiteral("Custom model / path"), {}, p.custom_path_row);
  p.compat_hint = new detail::Hint();
  // The hint repeats file names and error text, which must appear literally and not be read as
  // markup. The download hint below is plain for the same reason, as it shows the typed model id.
  p.compat_hint->setTextFormat(Qt::PlainText);
  d._note(body, p.compat_hint, 4);
  p.compat_hint->hide();
  p.dl_hint = new detail::Hint();
  p.dl_hint->setTextFormat(Qt::PlainText);
  d._note(body, p.dl_hint, 4);
  p.dl_row = d._note(body, d._make_dl_row(QStringLiteral("enhance")));

  // 10-17. OpenAI.
  std::string openai_base = text_field(in, "openai", "base_url");
  // An empty stored address is replaced by the built-in default, so a user who clears the field
  // sees that default when the page is next built.
  if (openai_base.empty()) openai_base = text_field(text_enhance::DEFAULT_ENHANCE, "openai", "base_url");
  p.openai_base = new QLineEdit(q(openai_base));
  group("openai", d._stacked(body, QStringLiteral("OpenAI base URL"), {}, p.openai_base));
  group("openai", d._note(body, d._key_hint(QStringLiteral(
                                    "OpenAI by default \u2014 or point it at any OpenAI-compatible endpoint (Azure, "
                                    "OpenRouter, a local server)."))));
  std::tie(p.openai_model, p.openai_custom) =
      preset_combo(OPENAI_MODELS, text_field(in, "openai", "model"), "gpt-5-mini",
                   QStringLiteral("e.g. gpt-5-mini  (any model your account / endpoint supports)"));
  group("openai", d._field(body, QStringLiteral("OpenAI model"), {}, p.openai_model));
  // Left out of the "openai" group: this row also needs Custom to be selected, so
  // _update_custom_rows decides about it. Grouped, it would appear for a preset too when the
  // provider changes. The Claude and Ollama custom rows work the same way.
  d._stacked(body, QStringLiteral("Custom OpenAI model"), {}, p.openai_custom);
  p.openai_key = new QLineEdit(q(text_field(in, "openai", "api_key")));
  p.openai_key->setEchoMode(QLineEdit::Password);
  group("openai", d._stacked(body, QStringLiteral("OpenAI API key"), {}, p.openai_key));
  group("openai", d._note(body, d._key_hint(QStringLiteral(
                                    "Create a key at <a href=\"https://platform.openai.com/api-keys\">"
                                    "platform.openai.com/api-keys</a> (requires billing set up)."))));
  group("openai", d._note(body, d._secret_note()));
  auto* shared = new QLabel(QStringLiteral(
      "Same key as the OpenAI online model on <a href=\"Speech model\">Speech model</a> \u2014 enter it once, in "
      "either place."));
  shared->setObjectName(QStringLiteral("hint"));
  // The link's target is the name of a settings page and not a web address, so it needs this
  // wiring to lead anywhere.
  d._wire_page_links(shared);
  group("openai", d._note(body, shared));

  // 18-22. Claude.
  std::tie(p.claude_model, p.claude_custom) = preset_combo(CLAUDE_MODELS, text_field(in, "claude", "model"),
                                                           "claude-haiku-4-5", QStringLiteral("e.g. claude-sonnet-5"));
  group("claude", d._field(body, QStringLiteral("Claude model"), {}, p.claude_model));
  d._stacked(body, QStringLiteral("Custom Claude model"), {}, p.claude_custom);
  p.claude_key = new QLineEdit(q(text_field(in, "claude", "api_key")));
  p.claude_key->setEchoMode(QLineEdit::Password);
  group("claude", d._stacked(body, QStringLiteral("Claude API key"), {}, p.claude_key));
  group("claude", d._note(body, d._key_hint(QStringLiteral(
                                    "Create a key at <a href=\"https://console.anthropic.com/settings/keys\">"
                                    "console.anthropic.com</a>."))));
  group("claude", d._note(body, d._secret_note()));

  // 23-26. Ollama.
  std::string ollama_base = text_field(in, "ollama", "base_url");
  // Ollama's default local port, with the /v1 path of its OpenAI-compatible interface.
  if (ollama_base.empty()) ollama_base = "http://127.0.0.1:11434/v1";
  p.ollama_base = new QLineEdit(q(ollama_base));
  group("ollama", d._stacked(body, QStringLiteral("Ollama base URL"), {}, p.ollama_base));
  group("ollama", d._note(body, d._key_hint(QStringLiteral(
                                    "Runs on your own machine \u2014 install Ollama from <a href=\"https://ollama.com\">"
                                    "ollama.com</a>, then pull a model (for example <code>ollama pull llama3.2</code>)."
                                    " No API key needed."))));
  std::tie(p.ollama_model, p.ollama_custom) =
      preset_combo(OLLAMA_MODELS, text_field(in, "ollama", "model"), "llama3.2",
                   QStringLiteral("e.g. llama3.2  (any model pulled into your Ollama server)"));
  group("ollama", d._field(body, QStringLiteral("Ollama model"), {}, p.ollama_model));
  d._stacked(body, QStringLiteral("Custom Ollama model"), {}, p.ollama_custom);

  // Wiring.
  for (QComboBox* combo : {p.local_combo.data(), p.openai_model.data(), p.claude_model.data(), p.ollama_model.data()})
    QObject::connect(combo, &QComboBox::currentIndexChanged, &d, [&d] { d._update_custom_rows(); });
  // A finished edit names another model: its download state as well as its compatibility.
  QObject::connect(p.custom_path, &QLineEdit::editingFinished, &d, [&d] {
    d._update_enh_dl_hint();
    d._check_custom_compat();
  });
  // These are the line edits whose text _live_enhance_cfg reads, so the ticks beside the providers
  // follow each keystroke. A new field read there needs a connection here as well.
  for (QLineEdit* line : {p.openai_key.data(), p.claude_key.data(), p.ollama_base.data(), p.ollama_custom.data()})
    QObject::connect(line, &QLineEdit::textChanged, &d, [&d] { d._refresh_configured_marks(); });
  QObject::connect(p.ollama_model, &QComboBox::currentIndexChanged, &d, [&d] { d._refresh_configured_marks(); });
  d._refresh_configured_marks();
  QObject::connect(p.provider, &QComboBox::currentIndexChanged, &d, [&d] { d._update_enh_rows(); });
  // The selections above were made before any signal was connected, so nothing has reacted to them
  // yet. This call sets the visibility of the rows and fills the hints for the first time.
  d._update_enh_rows();
}

}  // namespace vv::app::settings_pages

namespace vv::app {

using settings_pages::combo_value;
using settings_pages::custom_value;
using settings_pages::muted;
using settings_pages::q;
using settings_pages::small_css;

void SettingsDialog::_update_enh_rows() {
  if (!_enhancement || !_enhancement->provider) return;
  const std::string chosen = combo_value(_enhancement->provider).toStdString();
  // With "off" no group matches, so all grouped rows are hidden. A row whose widget is gone has
  // become null and is skipped.
  for (const auto& [provider, row] : _enhancement->groups)
    if (row) row->setVisible(provider == chosen);
  _update_custom_rows();
  _update_network_hint();
}

// Runs for a change of provider and of any model combo. The three refreshes at the end depend on
// the effective local model; repeating them is cheap for the compatibility check, which skips an
// id it has already handled.
void SettingsDialog::_update_custom_rows() {
  if (!_enhancement || !_enhancement->provider) return;
  settings_pages::EnhancementPage& p = *_enhancement;
  const QString chosen = combo_value(p.provider);
  // Both conditions count: Custom may still be selected in the OpenAI combo while Claude is the
  // provider, and the OpenAI line must stay hidden then.
  auto custom = [&](const char* provider, QComboBox* combo) {
    return chosen == QLatin1String(provider) && combo_value(combo) == custom_value();
  };
  _row_visible(p.custom_path_row, custom("local", p.local_combo));
  _row_visible(p.openai_custom, custom("openai", p.openai_model));
  _row_visible(p.claude_custom, custom("claude", p.claude_model));
  _row_visible(p.ollama_custom, custom("ollama", p.ollama_model));
  _update_enh_dl_hint();
  _update_enh_lang();
  _check_custom_compat();
}

void SettingsDialog::_update_network_hint() {
  if (!_enhancement || !_enhancement->network_hint) return;
  // The field is declared as a QLabel, and the cast relies on build_enhancement having stored a
  // Hint in it. The same holds for the other hint casts on this page.
  auto* hint = static_cast<detail::Hint*>(_enhancement->network_hint.data());
  const QString chosen = combo_value(_enhancement->provider);
  QString text;
  QString color = muted();
  if (chosen == QLatin1String("local")) {
    text = QStringLiteral(
        "On-device \u2014 the model loads into this app's own memory (RAM, or GPU memory on a GPU) the first "
        "time you polish or prompt, stays resident for fast reuse, and is freed when you save a different model or "
        "provider or quit the app. It is downloaded from Hugging Face once; nothing leaves your computer.");
  } else if (chosen == QLatin1String("ollama")) {
    text = QStringLiteral(
        "Your text goes to your own Ollama server set below (on this machine by default) \u2014 self-hosted and "
        "free, wherever it runs.");
  } else if (chosen == QLatin1String("openai")) {
    color = QString::fromLatin1(WARN_COLOR);
    text = QStringLiteral(
        "\u26A0 Online \u2014 sends your dictated/selected text over the internet to the endpoint below (OpenAI by "
        "default). Your audio is never sent.");
  } else if (chosen == QLatin1String("claude")) {
    color = QString::fromLatin1(WARN_COLOR);
    text = QStringLiteral(
        "\u26A0 Online \u2014 sends your dictated/selected text over the internet to Anthropic (Claude). Your audio "
        "is never sent.");
  }
  hint->setStyleSheet(small_css(color));
  hint->setText(text);
  // "off" matches no branch and leaves the text empty, which hides the row.
  _row_visible(hint, !text.isEmpty());
}

void SettingsDialog::_update_enh_lang() {
  if (!_enhancement || !_enhancement->lang_note) return;
  settings_pages::EnhancementPage& p = *_enhancement;
  // Languages are known for the presets alone. With Custom selected the lookup gets the marker
  // value and finds nothing, even if a preset's id was typed into the line.
  const auto* preset = combo_value(p.provider) == QLatin1String("local")
                           ? settings_pages::local_preset(combo_value(p.local_combo))
                           : nullptr;
  if (preset) static_cast<detail::Hint*>(p.lang_note.data())->setText(_lang_note_html(q(preset->languages), q(preset->details)));
  _row_visible(p.lang_note, preset != nullptr);
}

QString SettingsDialog::_lang_note_html(const QString& summary, const QString& url) {
  // All three values go into one arg() call, which replaces the markers in a single pass. In
  // chained calls, a "%1" or similar inside an inserted text could be taken for a marker.
  return QStringLiteral("<span style=\"color:%1; font-size:11px;\">LANGUAGES</span>&nbsp;&nbsp;"
                        "<span style=\"color:%2;\">%3</span>")
      .arg(muted(), q(theme::manager().hex("text_secondary")), _lang_line(summary, url));
}

// Turns a combo and its custom line into one model name. Custom with " my-model " gives
// "my-model", Custom with a blank line gives the fallback, and a preset gives its own value, so
// the Custom marker is not returned as a model.
QString SettingsDialog::_resolve_model(QComboBox* combo, QLineEdit* custom_line, const QString& fallback) {
  if (!combo) return fallback;
  if (combo_value(combo) == custom_value()) {
    const QString typed = custom_line ? custom_line->text().trimmed() : QString();
    return typed.isEmpty() ? fallback : typed;
  }
  const QString value = combo_value(combo).trimmed();
  return value.isEmpty() ? fallback : value;
}

// While Custom is selected and its line is blank, this is the default model, and the download hint
// and the saved value name that one. Empty means the page does not exist.
QString SettingsDialog::_enh_local_model() {
  if (!_enhancement || !_enhancement->local_combo) return {};
  return _resolve_model(_enhancement->local_combo, _enhancement->custom_path,
                        QString::fromLatin1(local_llm::DEFAULT_MODEL_REPO));
}

// No value means there is nothing to say about a download: another provider is chosen, the id is
// malformed or the lookup failed. A local folder counts as present, since it needs no download.
std::optional<bool> SettingsDialog::_enh_is_cached() {
  if (!_enhancement || combo_value(_enhancement->provider) != QLatin1String("local")) return std::nullopt;
  try {
    const std::string repo = _enh_local_model().toStdString();
    if (local_llm::local_folder(repo)) return true;
    // Anything else must be an id the hub could serve; a malformed one has no download.
    if (!hub::valid_repo_id(repo) || repo.find('/') == std::string::npos) return std::nullopt;
    return local_llm::OnnxGenaiProvider(repo).is_cached();
  } catch (...) {
    return std::nullopt;
  }
}

void SettingsDialog::_update_enh_dl_hint() {
  if (!_enhancement || !_enhancement->dl_hint) return;
  auto* hint = static_cast<detail::Hint*>(_enhancement->dl_hint.data());
  const std::optional<bool> cached = _enh_is_cached();
  const QString repo = _enh_local_model();
  if (!cached) {
    _row_visible(hint, false);
  } else if (*cached) {
    hint->setStyleSheet(small_css(QString::fromLatin1(settings_pages::RATING_GREEN)));
    hint->setText(QStringLiteral("\u2713 Already downloaded \u2014 ") + repo);
    _row_visible(hint, true);
  } else {
    hint->setStyleSheet(small_css(muted()));
    hint->setText(QStringLiteral("\u2193 Not downloaded \u2014 %1. Click Download now.").arg(repo));
    _row_visible(hint, true);
  }
  // Reached on every path past the first check, also when the hint is hidden, so the button is
  // brought in line with the hint each time.
  _sync_dl_button(QStringLiteral("enhance"));
}

void SettingsDialog::_check_custom_compat() {
  if (!_enhancement || !_enhancement->compat_hint) return;
  settings_pages::EnhancementPage& p = *_enhancement;
  auto* hint = static_cast<detail::Hint*>(p.compat_hint.data());
  QString repo;
  if (combo_value(p.provider) == QLatin1String("local") && combo_value(p.local_combo) == custom_value() &&
      p.custom_path)
    repo = p.custom_path->text().trimmed();
  // Forgetting the id does two things: an answer still on its way no longer matches and is
  // dropped, and coming back to the same model starts a new check.
  if (repo.isEmpty()) {
    _row_visible(hint, false);
    p.last_checked.reset();
    return;
  }
  // The row updates call this often, and the same id must not start a thread each time. It also
  // means that a failed check is not repeated until the id changes or the hint has been hidden.
  if (p.last_checked == repo) return;
  p.last_checked = repo;
  hint->setStyleSheet(small_css(muted()));
  hint->setText(QStringLiteral("Checking compatibility\u2026"));
  _row_visible(hint, true);
  // The check may use the network or walk a large folder: never on this thread. Its answer
  // comes back through the reports handle, which drops it once the window is gone.
  std::shared_ptr<SettingsReports> reports = _reports;
  // Captures the id and the reports handle by value and not the dialog, because a detached thread
  // can outlive the window.
  std::thread([repo, reports] {
    util::detail::run_named("GenaiCompat", [&] {
      auto [ok, message] = settings_pages::_genai_compatible(repo);
      reports->compat_done(repo, ok, message);
    });
  }).detach();
}

// If the user enters A and then B, the answer for A arrives while last_checked is B and is
// ignored. Without the comparison a slow answer could describe the wrong model.
void SettingsDialog::_on_compat_done(const QString& repo, const std::optional<bool>& ok, const QString& message) {
  if (!_enhancement || !_enhancement->compat_hint || _enhancement->last_checked != repo) return;
  auto* hint = static_cast<detail::Hint*>(_enhancement->compat_hint.data());
  if (ok && *ok) {
    hint->setStyleSheet(small_css(QString::fromLatin1(settings_pages::RATING_GREEN)));
    hint->setText(QStringLiteral("\u2713 Looks compatible \u2014 it's an onnxruntime-genai model"));
  } else if (ok) {
    hint->setStyleSheet(small_css(QString::fromLatin1(WARN_COLOR)));
    hint->setText(QStringLiteral("\u26A0 Likely won't load \u2014 %1. Use an onnxruntime-genai model (e.g. a "
                                 "Hugging Face \u201C\u2026-GENAI-ONNX\u201D repo), not a Transformers.js / "
                                 "CTranslate2 one.")
                      .arg(message));
  } else {
    // No verdict keeps the quiet colour, because a failed lookup says nothing against the model.
    hint->setStyleSheet(small_css(muted()));
    hint->setText(QStringLiteral("Couldn't verify (%1)").arg(message));
  }
  _row_visible(hint, true);
}

// The working settings with the page's current, unsaved entries laid over them, so a provider can
// be marked as configured while the user types. It works on a copy and leaves the working settings
// alone.
util::Json SettingsDialog::_live_enhance_cfg() {
  util::Json cfg = _w.enhance.is_object() ? _w.enhance : util::Json::object();
  // Makes sure the three blocks are objects, because the assignments below write fields into them
  // and a stored block may be missing or of another type.
  for (const char* sub : {"openai", "claude", "ollama"})
    if (!cfg[sub].is_object()) cfg[sub] = util::Json::object();
  if (!_enhancement) return cfg;
  settings_pages::EnhancementPage& p = *_enhancement;
  if (p.openai_key) cfg["openai"]["api_key"] = p.openai_key->text().trimmed().toStdString();
  if (p.claude_key) cfg["claude"]["api_key"] = p.claude_key->text().trimmed().toStdString();
  if (p.ollama_base) cfg["ollama"]["base_url"] = p.ollama_base->text().trimmed().toStdString();
  // While Custom is selected with a blank line, the model from the working settings stands in
  // here.
  if (p.ollama_model)
    cfg["ollama"]["model"] =
        _resolve_model(p.ollama_model, p.ollama_custom,
                       q(util::string_or_empty(util::field(util::field(_w.enhance, "ollama"), "model"))))
            .toStdString();
  return cfg;
}

// A failure while judging the provider shows as no tick, so a broken setting can't keep the combo
// from being labelled.
QString SettingsDialog::_provider_mark(const QString& ref) {
  if (ref.isEmpty() || ref == QLatin1String("off")) return {};
  try {
    return text_enhance::provider_configured(_live_enhance_cfg(), ref.toStdString()) ? QStringLiteral("  \u2713")
                                                                                      : QString();
  } catch (...) {
    return {};
  }
}

// Rebuilds each label from the table, because the current item text may already end in a tick from
// the last run and would collect another. The table therefore has to list each value that can get
// a tick.
void SettingsDialog::_apply_combo_marks(QComboBox* combo, const std::vector<std::pair<QString, QString>>& table) {
  if (!combo) return;
  for (int i = 0; i < combo->count(); ++i) {
    const QString value = combo->itemData(i).toString();
    QString base = combo->itemText(i);
    for (const auto& [label, v] : table)
      if (v == value) base = label;
    // Changes the text alone; the selected index stays as it is, so the handlers for
    // currentIndexChanged do not run.
    combo->setItemText(i, base + _provider_mark(value));
  }
}

void SettingsDialog::_refresh_configured_marks() {
  if (_enhancement && _enhancement->provider) {
    std::vector<std::pair<QString, QString>> table;
    for (const auto& [label, value] : settings_pages::PROVIDERS) table.emplace_back(q(label), q(value));
    _apply_combo_marks(_enhancement->provider, table);
  }
  // The voice-mode routes and the profiles' mode gates read the same fields; each editor runs
  // its own refreshers, skipping any that fail. Before those pages exist there is nothing to do.
  if (_voice_modes_page) _refresh_vm_routes();
  if (_profiles) _refresh_profile_vm_gates();
}

// Disabling a row stops the user from picking it but does not move a selection already on it. A
// null combo, an index out of range or a model that isn't a QStandardItemModel leaves things
// unchanged.
void SettingsDialog::_set_combo_item_enabled(QComboBox* combo, int index, bool enabled) {
  try {
    auto* model = combo ? qobject_cast<QStandardItemModel*>(combo->model()) : nullptr;
    if (QStandardItem* item = model ? model->item(index) : nullptr) item->setEnabled(enabled);
  } catch (...) {
    // A row that can't be changed stays as it was.
  }
}

// Writes the whole "enhance" object from the page's fields, hidden rows included, so the keys and
// models of providers not in use are kept. Stored keys without a field here are not copied over.
// If the page was not built, `r` is left untouched.
void SettingsDialog::_result_enhancement(util::Json& r) {
  if (!_enhancement || !_enhancement->provider) return;
  settings_pages::EnhancementPage& p = *_enhancement;
  const QString provider = combo_value(p.provider);
  // Saves what was typed without surrounding spaces. Unlike the models, a blank address or key has
  // no fallback here and is stored as empty.
  auto text = [](QLineEdit* line) { return line ? line->text().trimmed().toStdString() : std::string(); };
  r["enhance"] = util::Json{
      {"provider", provider.isEmpty() ? std::string("off") : provider.toStdString()},
      {"local_model", _enh_local_model().toStdString()},
      {"openai",
       {{"base_url", text(p.openai_base)},
        {"model", _resolve_model(p.openai_model, p.openai_custom, QStringLiteral("gpt-5-mini")).toStdString()},
        {"api_key", text(p.openai_key)}}},
      {"claude",
       {{"model", _resolve_model(p.claude_model, p.claude_custom, QStringLiteral("claude-haiku-4-5")).toStdString()},
        {"api_key", text(p.claude_key)}}},
      {"ollama",
       {{"base_url", text(p.ollama_base)},
        {"model", _resolve_model(p.ollama_model, p.ollama_custom, QStringLiteral("llama3.2")).toStdString()}}},
  };
}

}  // namespace vv::app
