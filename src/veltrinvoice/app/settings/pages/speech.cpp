/*
 * Builds the speech recognition page of the settings window and keeps it in step with the picked
 * model, from language choice to model download and deletion. A language or cadence change refills
 * the model list, the picked model then decides which local or online rows show, and an online
 * pick goes on to refill that provider's own fields. Refills block the combo signals and call the
 * next step by hand, so each step runs once on a finished list. The page state must exist before
 * any row is made, because handlers and download rows live in it. Downloads run on detached
 * threads that touch no widgets and report by key, and the tick and done handlers turn those
 * reports into row updates.
 */
#include "veltrinvoice/app/settings/pages/speech.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "veltrinvoice/app/button/download_text.h"
#include "veltrinvoice/app/config/model_folders.h"
#include "veltrinvoice/app/settings/pages/enhancement.h"
#include "veltrinvoice/app/settings/pages/general.h"
#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_widgets.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/net/model_hub.h"
#include "veltrinvoice/stt/accelerator.h"
#include "veltrinvoice/stt/catalog.h"
#include "veltrinvoice/stt/factory.h"
#include "veltrinvoice/stt/languages.h"
#include "veltrinvoice/stt/model_retirement.h"
#include "veltrinvoice/text/local_llm.h"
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
// Looks the colour up at every call, so text and styles built later use the theme's value at that
// moment.
QString tok(const char* token) { return q(theme::manager().hex(token)); }

}  // namespace

// Returns references to function-local statics, so callers may hold them for the life of the
// program. A provider without a list, such as "openai-compatible", gets the shared empty vector.
// _on_model_changed reads that as a reason to hide the model row, and the refill then offers the
// Custom entry alone.
const std::vector<std::string>& stt_online_models(std::string_view provider) {
  static const std::vector<std::string> openai{"gpt-transcribe"};
  static const std::vector<std::string> groq{"whisper-large-v3-turbo", "whisper-large-v3"};
  static const std::vector<std::string> deepgram{"nova-3", "nova-2"};
  static const std::vector<std::string> none;
  if (provider == "openai") return openai;
  if (provider == "groq") return groq;
  if (provider == "deepgram") return deepgram;
  return none;
}

// Matches substrings in lower case, so the longer phrases must be tested first. "Very good" stops
// at the accent colour, while testing "good" earlier would give it the secondary one. "Very fast"
// likewise has to turn green before the plain "fast" test sees it. Text that matches nothing gets
// the faintest colour.
QString _rating_color(const QString& value) {
  const QString v = value.toLower();
  if (v.contains(QLatin1String("excellent")) || v.contains(QLatin1String("fastest")) ||
      v.contains(QLatin1String("very fast")))
    return QString::fromLatin1(RATING_GREEN);
  if (v.contains(QLatin1String("very good")) || v.contains(QLatin1String("fast"))) return tok("accent");
  if (v.contains(QLatin1String("good")) || v.contains(QLatin1String("medium"))) return tok("text_secondary");
  return tok("text_tertiary");
}

// Turns "no cache folder for this id" into an empty string, which _dir_size_mb weighs as 0 and
// _delete_model treats as nothing to delete.
std::string _hf_cache_dir(const std::string& repo) { return _hf_repo_cache_dir(repo).value_or(std::string()); }

// Adds up regular files in decimal megabytes, so 1,500,000 bytes give 1.5. It may run while a
// download is still writing the folder, so it prefers a partial sum to an error, and a missing or
// empty path gives 0.
double _dir_size_mb(const fs::path& folder) {
  std::uintmax_t bytes = 0;
  try {
    std::error_code ec;
    // Reads the status of the entry itself, so a folder that is only a link counts as 0 instead of
    // being walked.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return 0.0;
    // Links are neither followed nor counted: a model's snapshot links into its own blobs, and
    // a link planted in the folder must not make us walk (or weigh) what it points at.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    // An error in the walk itself lands in ec and ends the loop with the sum so far. Errors on one
    // file go to the separate fec, so a file that vanishes between listing and sizing is skipped
    // and the walk goes on.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code fec;
      const fs::file_status st = it->symlink_status(fec);
      if (fec || !fs::is_regular_file(st)) continue;
      const std::uintmax_t size = it->file_size(fec);
      if (!fec) bytes += size;
    }
  } catch (...) {
    // The sum so far.
  }
  return static_cast<double>(bytes) / 1e6;
}

// Needs an exact repository match. The 0 for an unknown one means "size not known", which
// _on_dl_tick shows as a busy bar without a percentage unless the provider supplies a real total.
double _enh_total_mb(const std::string& repo) {
  for (const auto& preset : LOCAL_MODELS)
    if (repo == preset.repo) return _parse_size_mb(preset.size);
  return 0.0;
}

// The gate in front of the recursive removal in _delete_model. It accepts only a real folder named
// "models--" plus at least one more character, directly inside the hub's cache root.
// "models--org--name" in the root passes; the bare prefix, a link, or the same name one level
// deeper is refused. Any error while checking counts as a refusal.
bool _deletable_model_folder(const fs::path& folder) {
  try {
    std::error_code ec;
    if (folder.empty() || fs::is_symlink(fs::symlink_status(folder, ec))) return false;
    const std::string name = folder.filename().string();
    if (name.rfind("models--", 0) != 0 || name.size() <= 8) return false;
    // Both sides of the comparison are resolved, so a cache root reached through a link or a
    // relative path still compares equal. Only the parent is resolved here, since the folder
    // itself was already required not to be a link.
    const fs::path parent = fs::weakly_canonical(folder.parent_path(), ec);
    if (ec) return false;
    const fs::path root = fs::weakly_canonical(hub::cache_root(), ec);
    return !ec && !root.empty() && parent == root;
  } catch (...) {
    return false;
  }
}

// One instance for the whole process, handed out by reference. An entry that is set replaces the
// real call everywhere in this page, and an empty entry means the real one runs.
SpeechSeams& speech_seams() {
  static SpeechSeams seams;
  return seams;
}

namespace {

// The live catalog wins over the retired list, so an id found in both counts as current. Callers
// detect a discontinued model by getting a spec here while catalog::get returns null. The result
// is a copy, and a failing retired lookup reads as "unknown model".
std::optional<stt::catalog::ModelSpec> find_spec(const std::string& id) {
  if (const auto* row = stt::catalog::get(id)) return *row;
  try {
    return stt::model_retirement::retired_stt_spec(id);
  } catch (...) {
    return std::nullopt;
  }
}

// Gives an empty string both for a combo that is not built yet and for one without rows, so
// callers need no separate null check.
QString speech_combo_value(QComboBox* combo) { return combo ? combo->currentData().toString() : QString(); }

// The standard library may report 0 when it can't tell the number of cores, and that 0 is passed
// on unchanged.
int cpu_count() {
  if (auto& f = speech_seams().cpu_count) return f();
  return static_cast<int>(std::thread::hardware_concurrency());
}

// Runs the box modally. The nested event loop can deliver other events, including the destruction
// of the window, before this returns, so callers must check that the window still exists.
int exec_box(QMessageBox& box) {
  if (auto& f = speech_seams().exec_box) return f(box);
  return box.exec();
}

detail::Hint* status_label() {
  auto* label = new detail::Hint();
  label->setTextFormat(Qt::PlainText);
  return label;
}

// The poll thread's stop signal; shared by the two download threads only.
struct PollStop {
  // The flag is written and read only under mu. Otherwise a stop set between the poll thread's
  // check and its wait could be missed until the next timeout.
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
};

}  // namespace

// Adds the rows in the order they appear on the page. The order of the steps matters too: the page
// state comes first because _make_dl_row stores into it, and the first model fill comes before the
// device row exists, so that row gets its visibility separately at the end.
void build_speech(SettingsDialog& d) {
  d._speech = std::make_unique<SpeechPage>();
  SpeechPage& p = *d._speech;
  QVBoxLayout* body = open_page(d, SPEECH);
  // Anything but an object is replaced by an empty one, so later code can index it by provider
  // name.
  p.online = d._w.stt_online.is_object() ? d._w.stt_online : util::Json::object();
  // Used as the wanted model only while the combo is still empty, that is for the first fill.
  // After that the combo's own pick carries over from one refill to the next.
  p.stored_model = d._w.speech_model.empty() ? std::string(stt::catalog::DEFAULT_MODEL_ID) : d._w.speech_model;

  // 1. Language.
  p.lang_combo = new ui_controls::SettingsCombo();
  for (const auto& lang : languages::options()) p.lang_combo->addItem(q(lang.name), q(lang.code));
  // A stored code that the list doesn't offer gets a row of its own, showing the bare code.
  // Without it the combo would fall back to the first row and _result_speech would write a
  // different language than the one stored. A blank code selects the first row.
  const std::string code = util::trim(d._w.language.value_or(""));
  int lang_row = code.empty() ? 0 : p.lang_combo->findData(q(code));
  if (!code.empty() && lang_row < 0) {
    p.lang_combo->addItem(q(code), q(code));
    lang_row = p.lang_combo->count() - 1;
  }
  p.lang_combo->setCurrentIndex(std::max(lang_row, 0));
  d._field(body, QStringLiteral("Recognition language"),
           QStringLiteral("The language you speak, for transcription \u2014 not the app's UI language."),
           p.lang_combo);
  // 2.
  auto* lang_hint = new detail::Hint(QStringLiteral(
      "Auto-detect suits mixed or longer speech. If short sentences sometimes come out in English, pick your "
      "language to force it."));
  lang_hint->setObjectName(QStringLiteral("hint"));
  d._note(body, lang_hint);

  // 3-7. Model, spec table, hint, download status and row.
  p.model_combo = new ui_controls::SettingsCombo();
  p.model_combo->setProperty(SettingsDialog::WIDE_PICKER_PROPERTY, true);
  d._field(body, QStringLiteral("Model"), QStringLiteral("The speech-to-text engine."), p.model_combo);
  p.spec_table = new QLabel();
  d._wire_page_links(p.spec_table);
  d._note(body, p.spec_table);
  p.hint = new detail::Hint();
  p.hint->setObjectName(QStringLiteral("hint"));
  d._wire_page_links(p.hint);
  d._note(body, p.hint);
  p.dl_status = status_label();
  d._note(body, p.dl_status, 4);
  // The row registers itself under "speech" in the page's dl_rows, and the refresh in
  // _on_model_changed finds it there by that key.
  d._note(body, d._make_dl_row(QStringLiteral("speech")));

  // 8-14. The online provider's settings.
  p.base_edit = new QLineEdit();
  p.base_edit->setPlaceholderText(QStringLiteral("https://\u2026/v1"));
  d._stacked(body, QStringLiteral("Base URL"), {}, p.base_edit);
  p.online_model_combo = new ui_controls::SettingsCombo();
  d._field(body, QStringLiteral("Model"), QStringLiteral("Which transcription model this provider uses."),
           p.online_model_combo);
  p.custom_edit = new QLineEdit();
  p.custom_edit->setPlaceholderText(QStringLiteral("model name"));
  d._stacked(body, QStringLiteral("Custom model"), {}, p.custom_edit);
  p.key_edit = new QLineEdit();
  p.key_edit->setEchoMode(QLineEdit::Password);
  p.key_edit->setPlaceholderText(QStringLiteral("API key"));
  d._stacked(body, QStringLiteral("API key"), {}, p.key_edit);
  p.warn_note = new QLabel(QStringLiteral("\u26A0 Online \u2014 your <b>audio</b> is uploaded to this provider."));
  p.warn_note->setTextFormat(Qt::RichText);
  p.warn_note->setWordWrap(true);
  p.warn_note->setStyleSheet(SettingsDialog::_warn_css());
  d._note(body, p.warn_note, 4);
  p.secret_note = d._secret_note();
  d._note(body, p.secret_note, 4);
  p.shared_note = new QLabel(QStringLiteral(
      "Same key as the OpenAI provider on <a href=\"AI enhancement\">AI enhancement</a> \u2014 enter it once, in "
      "either place."));
  p.shared_note->setObjectName(QStringLiteral("hint"));
  d._wire_page_links(p.shared_note);
  d._note(body, p.shared_note);

  // Wiring, then the first fill.
  QObject::connect(p.model_combo, &QComboBox::currentIndexChanged, &d, [&d] { d._on_model_changed(); });
  // Only the user's own picks reach here (a refill is silent): the Vocabulary page's note on
  // how the model uses the terms follows them.
  QObject::connect(p.model_combo, &QComboBox::currentIndexChanged, &d, [&d] {
    const QString id = speech_combo_value(d._speech->model_combo);
    // An empty id means the list has no rows, so the working copy keeps its last model rather than
    // losing it.
    if (!id.isEmpty()) d._w.speech_model = id.toStdString();
    d._refresh_vocab_capability();
  });
  // Support for the language decides which models are listed, so the list is rebuilt rather than
  // merely reselected. The refill keeps the current model if it is still offered.
  QObject::connect(p.lang_combo, &QComboBox::currentIndexChanged, &d, [&d] { d._populate_model_combo(); });
  // A cadence changed on the General page refills the list under its streaming filter.
  d._refill_model_list = [&d] { d._populate_model_combo(); };
  // Must follow the creation of the hint, key, URL and online model widgets, because this call
  // runs on into _on_model_changed and fills them.
  d._populate_model_combo();

  // 15-16. Device.
  p.device_combo = new ui_controls::SettingsCombo();
  for (const auto& [label, value] : DEVICES) p.device_combo->addItem(q(label), q(value));
  // A stored device that isn't in the list gives -1, which becomes the first row.
  p.device_combo->setCurrentIndex(std::max(0, p.device_combo->findData(q(d._w.device))));
  d._field(body, QStringLiteral("Device"), QStringLiteral("Where transcription runs."), p.device_combo);
  p.device_note = new detail::Hint(QStringLiteral(
      "Auto uses your GPU when available (cross-vendor), else CPU. The default model runs in real time on CPU."));
  p.device_note->setObjectName(QStringLiteral("hint"));
  d._note(body, p.device_note);
  // The fill above found no device combo and skipped this row, so its first state is worked out
  // here by the same rule as in _on_model_changed: hidden for an online model or when there is
  // nothing to choose between.
  const auto chosen = find_spec(speech_combo_value(p.model_combo).toStdString());
  d._apply_device_row_visible(!(chosen && chosen->online) && d._device_selector_relevant());
  // Connected after the first fill, which has already called the handler directly. Later refills
  // block the signal and do the same.
  QObject::connect(p.online_model_combo, &QComboBox::currentIndexChanged, &d, [&d] { d._on_stt_model_changed(); });
}

}  // namespace vv::app::settings_pages

namespace vv::app {

using settings_pages::speech_combo_value;
using settings_pages::cpu_count;
using settings_pages::DlRow;
using settings_pages::find_spec;
using settings_pages::PollStop;
using settings_pages::stt_online_models;
using settings_pages::q;
using settings_pages::speech_seams;
using settings_pages::tok;

// Decides whether the model list is narrowed to streaming models, both for the built page and for
// _speech_model_shown, which asks before the page exists.
bool SettingsDialog::_speech_streaming_only() {
  // The cadence as the General page shows it now (the user may just have changed it); the
  // working copy only while that page is not built.
  if (_general && _general->cadence_combo) return _streaming_filter_active();
  // Any other or missing cadence leaves the list unfiltered.
  if (util::string_or_empty(util::field(_w.live, "cadence")) != "streaming") return false;
  const std::string lang = _speech && _speech->lang_combo ? speech_combo_value(_speech->lang_combo).toStdString() : "";
  // One local streaming model for the language is enough to turn the filter on. With none it stays
  // off, because narrowing would leave the list without a local model.
  for (const auto& row : stt::catalog::CATALOG())
    if (row.streaming && !row.online && row.supports(lang)) return true;
  return false;
}

namespace {

// The Speech model page's model list for a language: (label, id) rows and the row picked for
// `wanted` (the first local row when `wanted` is not listed; 0 for an empty list).
struct ModelList {
  // The rows are in combo order, so current can be used directly as the combo's index.
  std::vector<std::pair<QString, QString>> rows;
  int current = 0;
};

// Works without widgets, so the built page and _speech_model_shown get the same answer from the
// same inputs. It lists matching catalog models first, then retired ones, and chooses the row
// last, once the list is complete. The choice falls through four steps: the wanted model, the
// streaming suggestion when filtered, the first local catalog model, and row 0.
ModelList model_list(const std::string& lang, bool streaming_only, const std::string& wanted) {
  ModelList out;
  auto find = [&out](const std::string& id) {
    for (size_t i = 0; i < out.rows.size(); ++i)
      if (out.rows[i].second == q(id)) return static_cast<int>(i);
    return -1;
  };
  std::optional<std::string> first;
  for (const auto& row : stt::catalog::CATALOG()) {
    if (!row.supports(lang) || (streaming_only && !row.streaming)) continue;
    out.rows.emplace_back(q(row.label), q(row.id));
    // Only catalog rows set this, so a discontinued model is never the fallback. With rows online
    // A, local B and local C and a wanted id that isn't listed, first is B and current becomes 1.
    if (!first && !row.online) first = row.id;
  }
  std::vector<stt::catalog::ModelSpec> retired;
  // A failure here costs only the discontinued rows; the catalog part of the list stands.
  try {
    retired = stt::model_retirement::discontinued_stt_specs();
  } catch (...) {
    retired.clear();
  }
  for (const auto& spec : retired) {
    // Skipping ids that the catalog also has prevents a model from being listed twice. The
    // streaming filter applies to retired models as well, even to the wanted one.
    if (stt::catalog::get(spec.id) || (streaming_only && !spec.streaming)) continue;
    // The wanted retired model stays listed even when it doesn't support the language, so changing
    // the language doesn't take the user's model away.
    if (spec.id != wanted && !spec.supports(lang)) continue;
    out.rows.emplace_back(q(spec.short_name()) + QStringLiteral("  (discontinued)"), q(spec.id));
  }
  int row = find(wanted);
  // The suggestion may name a model that isn't among the rows, or none at all. The row then stays
  // -1 and the first local model is tried next.
  if (row < 0 && streaming_only) {
    std::optional<std::string> snap;
    try {
      snap = stt::catalog::streaming_model_for("", lang, cpu_count());
    } catch (...) {
      snap.reset();
    }
    if (snap) row = find(*snap);
  }
  if (row < 0 && first) row = find(*first);
  out.current = row < 0 ? 0 : row;
  return out;
}

}  // namespace

// Refills the list while holding on to the user's pick, then passes the outcome on to the rest of
// the page. It is called for the first fill, for language and cadence changes, and after a
// discontinued model has been deleted.
void SettingsDialog::_populate_model_combo() {
  if (!_speech || !_speech->model_combo) return;
  settings_pages::SpeechPage& p = *_speech;
  QComboBox* combo = p.model_combo;
  const std::string lang = speech_combo_value(p.lang_combo).toStdString();
  const bool streaming_only = _speech_streaming_only();
  // Has to be read before the combo is cleared, since clearing loses the current pick.
  std::string wanted = combo->count() > 0 ? speech_combo_value(combo).toStdString() : p.stored_model;

  {
    // Clearing and refilling would otherwise emit index changes for half-built lists. With the
    // signals blocked, the handler that writes the working copy of the model doesn't run either,
    // so a fallback row chosen by a refill is not recorded as the user's own pick.
    QSignalBlocker block(combo);
    combo->clear();
    const ModelList list = model_list(lang, streaming_only, wanted);
    for (const auto& [label, id] : list.rows) combo->addItem(label, id);
    combo->setCurrentIndex(list.current);
  }
  _on_model_changed();
  // The General page's streaming hint names the chosen language and whether the list is
  // narrowed to streaming models: both may just have changed.
  _update_streaming_hint();
}

// Answers which model the page shows, whether or not it has been built. An empty list falls back
// to the stored id in both cases.
std::string SettingsDialog::_speech_model_shown() {
  if (_speech && _speech->model_combo)
    return _speech->model_combo->count() > 0 ? speech_combo_value(_speech->model_combo).toStdString() : _w.speech_model;
  // Not built: what the page will list for the working copies when it is.
  const std::string wanted = _w.speech_model.empty() ? std::string(stt::catalog::DEFAULT_MODEL_ID) : _w.speech_model;
  const ModelList list = model_list(util::trim(_w.language.value_or("")), _speech_streaming_only(), wanted);
  if (list.rows.empty()) return _w.speech_model;
  return list.rows[static_cast<size_t>(list.current)].second.toStdString();
}

// Three answers: true and false say whether a local model is on disk, and no value means the
// question doesn't apply, as for an online or unknown model or an engine that can't be built.
// Callers hide their row in the last case, so a failure must not be turned into false, which would
// offer a download.
std::optional<bool> SettingsDialog::_model_is_cached(const std::string& model_id) {
  try {
    const auto spec = find_spec(model_id);
    if (!spec || spec->online) return std::nullopt;
    // The engine is built only to ask about its files, always for "cpu", so the answer doesn't
    // depend on the Device row.
    auto engine = stt::make_engine(model_id, "cpu", _speech ? _speech->online : util::Json::object());
    if (!engine || engine->engine_id() == "online") return std::nullopt;
    return engine->is_cached();
  } catch (...) {
    return std::nullopt;
  }
}

// Returns HTML with both parts escaped. Empty languages show a dash, and the link is added only
// when there is a URL.
QString SettingsDialog::_lang_line(const QString& languages, const QString& url) {
  QString out = languages.isEmpty() ? QStringLiteral("\u2014") : languages.toHtmlEscaped();
  if (!url.isEmpty())
    out += QStringLiteral("  \u00B7  <a href=\"%1\">details</a>").arg(url.toHtmlEscaped());
  return out;
}

// Returns an empty string for an unknown model, in which case the caller also hides the table.
QString SettingsDialog::_spec_table_html(const std::string& model_id) {
  const auto spec = find_spec(model_id);
  if (!spec) return {};
  const QString label_css = QStringLiteral("color:%1; font-size:11px; white-space:nowrap; padding-right:20px;")
                                .arg(tok("text_tertiary"));
  const QString value_css = QStringLiteral("color:%1;").arg(tok("text_secondary"));
  // Inserts the value as HTML, so each caller escapes its own text first. All four texts go into
  // one arg call, which substitutes in a single pass; chained calls could mistake a "%1" inside a
  // value for a placeholder.
  auto row = [&](const QString& label, const QString& value_html) {
    return QStringLiteral("<tr><td style=\"%1\">%2</td><td style=\"%3\">%4</td></tr>")
        .arg(label_css, label.toUpper(), value_css, value_html);
  };
  auto rated = [&](const std::string& value) {
    return QStringLiteral("<span style=\"color:%1;\">\u25CF</span>&nbsp;%2")
        .arg(settings_pages::_rating_color(q(value)), q(value).toHtmlEscaped());
  };
  QString html = QStringLiteral("<table cellspacing=\"0\" cellpadding=\"2\">");
  html += row(QStringLiteral("Speed"), rated(spec->speed));
  html += row(QStringLiteral("Accuracy"), rated(spec->accuracy));
  html += row(QStringLiteral("Languages"), _lang_line(q(spec->languages), q(spec->languages_url)));
  html += row(QStringLiteral("Size"), spec->online ? QStringLiteral("Cloud") : q(spec->size).toHtmlEscaped());
  html += QStringLiteral("</table>");
  return html;
}

// Brings everything below the model list in line with the current pick. It runs for the user's
// picks and also after refills, downloads and deletions, so it must be harmless to repeat for an
// unchanged model. The order is binding: typed values are saved for the old provider before the
// fields are filled for the new one.
void SettingsDialog::_on_model_changed() {
  if (!_speech) return;
  settings_pages::SpeechPage& p = *_speech;
  const std::string id = speech_combo_value(p.model_combo).toStdString();
  const auto spec = find_spec(id);
  const bool discontinued = spec && !stt::catalog::get(id);
  const bool online = spec && spec->online;
  const bool compatible = online && spec->provider == "openai-compatible";

  // 2. Spec table.
  if (p.spec_table) {
    p.spec_table->setText(spec ? _spec_table_html(id) : QString());
    _row_visible(p.spec_table, spec.has_value());
  }
  // 3. The provider we leave keeps what was typed for it.
  if (p.online_provider && p.key_edit && p.base_edit) {
    // At this point online_provider still names the provider being left. Going from openai to
    // groq, the typed key is stored under "openai" here and the "groq" entry is loaded below. When
    // the provider stays the same, the values are saved and read back, so typed text survives a
    // refresh, merely trimmed.
    util::Json& entry = p.online[*p.online_provider];
    if (!entry.is_object()) entry = util::Json::object();
    entry["api_key"] = p.key_edit->text().trimmed().toStdString();
    entry["base_url"] = p.base_edit->text().trimmed().toStdString();
    // Reads the online model combo, so it has to happen before that combo is refilled for the new
    // provider.
    entry["model"] = _resolve_stt_model().toStdString();
  }
  // 4. Rows.
  if (p.device_combo) _apply_device_row_visible(!online && _device_selector_relevant());
  _row_visible(p.key_edit, online);
  _row_visible(p.base_edit, compatible);
  // A provider without built-in models has nothing to pick from, so its combo stays hidden and the
  // custom name field takes its place.
  _row_visible(p.online_model_combo, online && !stt_online_models(spec->provider).empty());
  // Hidden for now in every case. For an online model, _populate_stt_model_combo ends by showing
  // it again if Custom is selected.
  _row_visible(p.custom_edit, false);
  _row_visible(p.warn_note, online);
  _row_visible(p.secret_note, online);
  _row_visible(p.shared_note, online && spec->provider == "openai");

  if (online) {
    // 5.
    p.online_provider = spec->provider;
    // A missing or malformed entry becomes an empty object, so the fields are emptied instead of
    // keeping the previous provider's text.
    const util::Json entry = util::object_or_empty(util::field(p.online, spec->provider));
    if (p.key_edit) p.key_edit->setText(q(util::string_or_empty(util::field(entry, "api_key"))));
    if (p.base_edit) p.base_edit->setText(q(util::string_or_empty(util::field(entry, "base_url"))));
    std::string model = util::string_or_empty(util::field(entry, "model"));
    // A provider with no saved model starts with the one named in the spec. If that isn't in the
    // provider's list, it appears as a custom name.
    if (util::trim(model).empty()) model = spec->repo;
    _populate_stt_model_combo(q(spec->provider), q(model));
    QString hint = q(spec->note);
    QStringList links;
    if (!spec->key_url.empty())
      links << QStringLiteral("<a href=\"%1\">Get API key</a>").arg(q(spec->key_url).toHtmlEscaped());
    if (!spec->license_url.empty())
      links << QStringLiteral("<a href=\"%1\">Docs</a>").arg(q(spec->license_url).toHtmlEscaped());
    if (!links.isEmpty()) hint += QStringLiteral("  \u00B7  ") + links.join(QStringLiteral("  \u00B7  "));
    if (p.hint) {
      p.hint->setTextFormat(Qt::RichText);
      static_cast<detail::Hint*>(p.hint.data())->setText(hint);
    }
    // Only the status line needs hiding here; the download row hides itself in _sync_dl_button,
    // since an online model has no cache state.
    _row_visible(p.dl_status, false);
  } else {
    // 6.
    p.online_provider.reset();
    if (p.hint) {
      QString hint;
      if (spec) {
        hint = q(spec->note) + QStringLiteral("  \u00B7  License: ") + q(spec->license) + QStringLiteral(".");
        if (discontinued)
          hint = QStringLiteral(
                     "<b>Discontinued.</b> This model keeps working on this device, but can't be downloaded "
                     "again once deleted. ") +
                 hint;
      }
      // Rich text is used only when the hint holds the bold prefix. Other notes are shown as plain
      // text, so markup characters in them would appear literally.
      p.hint->setTextFormat(hint.contains(QLatin1String("<b>")) ? Qt::RichText : Qt::PlainText);
      static_cast<detail::Hint*>(p.hint.data())->setText(hint);
    }
    _update_model_dl_status(id);
  }
  // 7.
  _sync_dl_button(QStringLiteral("speech"));
}

// Fills the provider's model list and selects the given name. Custom is added last, so its index
// is the count minus one. For "groq", "whisper-large-v3" selects row 1 and clears the custom
// field, while "my-model" selects Custom at row 2 and goes into the field. A blank name also lands
// on Custom, with an empty field.
void SettingsDialog::_populate_stt_model_combo(const QString& provider, const QString& current) {
  if (!_speech || !_speech->online_model_combo) return;
  settings_pages::SpeechPage& p = *_speech;
  {
    QSignalBlocker block(p.online_model_combo);
    p.online_model_combo->clear();
    for (const auto& m : stt_online_models(provider.toStdString())) p.online_model_combo->addItem(q(m), q(m));
    p.online_model_combo->addItem(QStringLiteral("Custom\u2026"), QString::fromLatin1(LOCAL_CUSTOM));
    const QString value = current.trimmed();
    const int row = value.isEmpty() ? -1 : p.online_model_combo->findData(value);
    if (row >= 0 && value != QLatin1String(LOCAL_CUSTOM)) {
      p.online_model_combo->setCurrentIndex(row);
      if (p.custom_edit) p.custom_edit->clear();
    } else {
      p.online_model_combo->setCurrentIndex(p.online_model_combo->count() - 1);
      if (p.custom_edit) p.custom_edit->setText(value);
    }
  }
  _on_stt_model_changed();
}

// Shows the custom name field only for an online model with Custom selected. It depends on
// online_provider, which _on_model_changed therefore sets before refilling the combo.
void SettingsDialog::_on_stt_model_changed() {
  if (!_speech) return;
  settings_pages::SpeechPage& p = *_speech;
  _row_visible(p.custom_edit, p.online_provider.has_value() && p.online_model_combo &&
                                  speech_combo_value(p.online_model_combo) == QLatin1String(LOCAL_CUSTOM));
}

// Gives the name to store: the trimmed custom text when Custom is selected, otherwise the row's
// own model. A blank custom name is stored as an empty string, and the next load replaces it with
// the spec's default.
QString SettingsDialog::_resolve_stt_model() {
  if (!_speech || !_speech->online_model_combo) return {};
  const QString v = speech_combo_value(_speech->online_model_combo);
  if (v == QLatin1String(LOCAL_CUSTOM)) return _speech->custom_edit ? _speech->custom_edit->text().trimmed() : QString();
  return v;
}

// With a single provider there is no choice to offer, so the selector needs at least two. A
// failing query hides it too.
bool SettingsDialog::_device_selector_relevant() {
  try {
    const auto& seam = speech_seams().providers;
    return (seam ? seam() : available_providers()).size() > 1;
  } catch (...) {
    return false;
  }
}

void SettingsDialog::_apply_device_row_visible(bool visible) {
  if (!_speech) return;
  _row_visible(_speech->device_combo, visible);
  _row_visible(_speech->device_note, visible);
}

// Colours and words the status line from the cache answer, and hides it when there is none. The
// theme colour is read anew each time.
void SettingsDialog::_update_model_dl_status(const std::string& model_id) {
  if (!_speech || !_speech->dl_status) return;
  auto* status = static_cast<detail::Hint*>(_speech->dl_status.data());
  const std::optional<bool> cached = _model_is_cached(model_id);
  if (!cached) {
    _row_visible(status, false);
    return;
  }
  if (*cached) {
    status->setText(QStringLiteral("\u2713 Already downloaded on this machine"));
    status->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(QLatin1String(settings_pages::RATING_GREEN)));
  } else {
    status->setText(QStringLiteral("\u2193 Not downloaded \u2014 click Download now"));
    status->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(tok("text_tertiary")));
  }
  _row_visible(status, true);
}

// ---- The download row (keys "speech" and "enhance") ----------------------------------------

QWidget* SettingsDialog::_make_dl_row(const QString& key) {
  // The row has no parent until the caller places it in a layout. The inner widgets belong to the
  // row, and the DlRow record only points at them.
  auto* row = new QWidget();
  auto* lay = new QHBoxLayout(row);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(8);
  DlRow r;
  r.row = row;
  r.download = new QPushButton(QStringLiteral("Download now"), row);
  r.download->setCursor(Qt::PointingHandCursor);
  r.remove = new QPushButton(QStringLiteral("Delete downloaded model"), row);
  r.remove->setObjectName(QStringLiteral("deleteBtn"));
  // The delete button, bar and error line start hidden; _sync_dl_button and the download handlers
  // decide later which of them show.
  r.remove->hide();
  r.bar = new QProgressBar(row);
  r.bar->setTextVisible(true);
  r.bar->setFixedHeight(20);
  r.bar->hide();
  lay->addWidget(r.download);
  lay->addWidget(r.remove);
  lay->addWidget(r.bar, 1);
  // Where the bar was: a failed download says why in the row the user just clicked.
  r.error = new QLabel(row);
  r.error->setObjectName(QStringLiteral("dlError"));
  r.error->setWordWrap(true);
  r.error->setTextFormat(Qt::PlainText);
  r.error->setStyleSheet(_error_css());
  r.error->hide();
  lay->addWidget(r.error, 1);
  // Takes the width while the bar is hidden, so a lone button keeps its own size.
  lay->addStretch(0);
  // The key is captured by value, so the speech and enhancement rows share this code while each
  // button acts on its own model.
  connect(r.download, &QPushButton::clicked, this, [this, key] { _start_download(key); });
  connect(r.remove, &QPushButton::clicked, this, [this, key] { _delete_model(key); });
  // Both download rows (this page's and AI enhancement's) are kept by the Speech model page,
  // which is built first when needed.
  _speech->dl_rows[key] = r;
  return row;
}

// Shows the download button when the model is missing, the delete button when it is present, and
// no row when the cache question doesn't apply. Keys other than "speech" are answered by the AI
// enhancement page's cache check.
void SettingsDialog::_sync_dl_button(const QString& key) {
  if (!_speech) return;
  auto it = _speech->dl_rows.find(key);
  if (it == _speech->dl_rows.end() || !it->second.row) return;
  DlRow& r = it->second;
  std::optional<bool> cached;
  if (key == QLatin1String("speech"))
    cached = _model_is_cached(speech_combo_value(_speech->model_combo).toStdString());
  else
    cached = _enh_is_cached();
  if (!cached) {
    _row_visible(r.row, false);
    return;
  }
  _row_visible(r.row, true);
  r.download->setVisible(!*cached);
  r.remove->setVisible(*cached);
  // Hidden only for a model that is present, so the bar of a running download stays when the user
  // looks at another model that isn't downloaded.
  if (*cached) r.bar->hide();
  // Clears the message of an earlier attempt. This is why _on_dl_done shows its error only after
  // the refresh.
  if (r.error) r.error->hide();
}

// Gathers all it needs from the widgets on the calling thread, then gives a detached worker copies
// of it. Only one download per key runs at a time, whichever model is selected meanwhile. Every
// early return comes before the flag and the button are changed, so a refused start leaves the row
// usable.
void SettingsDialog::_start_download(const QString& key) {
  if (!_speech) return;
  settings_pages::SpeechPage& p = *_speech;
  if (p.downloading[key]) return;
  auto it = p.dl_rows.find(key);
  if (it == p.dl_rows.end() || !it->second.row) return;

  std::function<void()> job;
  std::function<double()> total_resolver;
  std::string folder;
  double total = 0;
  if (key == QLatin1String("speech")) {
    const std::string id = speech_combo_value(p.model_combo).toStdString();
    // Asks the catalog alone instead of find_spec, so a discontinued model can't be started here.
    const auto* row = stt::catalog::get(id);
    if (!row || row->online) return;
    std::shared_ptr<stt::TranscriptionEngine> engine;
    try {
      engine = stt::make_engine(id, "cpu", p.online);
    } catch (const std::exception& e) {
      log(std::string("Download now: can't build engine: ") + e.what(), "error");
      _show_dl_error(key, QString::fromUtf8(e.what()));
      return;
    } catch (...) {
      log("Download now: can't build engine: unknown error", "error");
      _show_dl_error(key, QString());
      return;
    }
    if (!engine || engine->engine_id() == "online") return;
    try {
      // The folder is needed only to measure progress. If it can't be found, the download still
      // runs and the size reads as 0.
      folder = engine->cache_dir();
    } catch (...) {
      folder.clear();
    }
    // The job shares ownership of the engine, which keeps it alive on the worker thread after this
    // method has returned.
    job = [engine] { engine->download(); };
    total = _parse_size_mb(row->size);
  } else if (key == QLatin1String("enhance")) {
    const std::string repo = _enh_local_model().toStdString();
    if (repo.empty()) return;
    auto provider = std::make_shared<local_llm::OnnxGenaiProvider>(repo);
    job = [provider] { provider->download(); };
    // Called later on the worker thread, so the window doesn't wait for the answer. Until then the
    // preset's size serves as the total.
    total_resolver = [provider] { return provider->download_total_mb(); };
    folder = settings_pages::_hf_cache_dir(repo);
    total = settings_pages::_enh_total_mb(repo);
  } else {
    return;
  }

  // Set before the thread starts. From here further clicks are ignored and _on_dl_tick accepts
  // reports, until _on_dl_done resets it.
  p.downloading[key] = true;
  DlRow& r = it->second;
  r.download->setEnabled(false);
  r.download->setText(QStringLiteral("Downloading\u2026"));
  r.bar->setRange(0, 100);
  r.bar->setValue(0);
  r.bar->setFormat(QStringLiteral("starting\u2026"));
  r.bar->show();
  if (r.error) r.error->hide();

  // Never joined: the window may close and the app may quit while a download runs; the hub
  // client's own marker keeps an interrupted download from ever counting as complete. The
  // threads hold only the reports handle, which drops everything once the window is gone.
  std::shared_ptr<SettingsReports> reports = _reports;
  // Captures copies only, with no pointer to the dialog. It is mutable because the resolved size
  // may replace the captured total.
  std::thread([key, job, total_resolver, folder, total, reports]() mutable {
    util::detail::run_named("SettingsDL", [&] {
      if (total_resolver) {
        try {
          const double t = total_resolver();
          // Zero, negative and non-finite answers are ignored, since the percentage is worked out
          // by dividing by this total.
          if (t > 0 && std::isfinite(t)) total = t;
        } catch (...) {
          // The preset's estimate stands.
        }
      }
      auto stop = std::make_shared<PollStop>();
      // Started after the total is settled, because it takes its own copy and would not see a
      // later change.
      std::thread poll([key, folder, total, reports, stop] {
        util::detail::run_named("SettingsDLPoll", [&] {
          std::unique_lock lock(stop->mu);
          while (!stop->stop) {
            // The lock is released while the folder is measured, so the worker can set the stop
            // flag without waiting for a long walk over the files.
            lock.unlock();
            reports->dl_tick(key, settings_pages::_dir_size_mb(folder), total);
            lock.lock();
            // Waits 400 ms between measurements, but a stop wakes it at once. The predicate covers
            // a stop set while the lock was released and keeps spurious wake-ups from causing
            // extra ticks.
            stop->cv.wait_for(lock, std::chrono::milliseconds(400), [&] { return stop->stop; });
          }
        });
      });
      bool ok = true;
      QString error;
      // No exception may leave this block: the poll thread must still be stopped and joined, and
      // destroying a joinable thread would end the process.
      try {
        job();
      } catch (const std::exception& e) {
        ok = false;
        error = QString::fromUtf8(e.what());
      } catch (...) {
        ok = false;
        error = QStringLiteral("unknown error");
      }
      {
        std::lock_guard lock(stop->mu);
        stop->stop = true;
      }
      stop->cv.notify_all();
      // Joining first ensures that no tick from the poll thread is sent after the done report. The
      // final measurement then follows from this thread.
      poll.join();
      reports->dl_tick(key, settings_pages::_dir_size_mb(folder), total);
      reports->dl_done(key, ok, error);
    });
  }).detach();
}

// Ticks that arrive when no download is marked as running are dropped. The percentage is capped at
// 99 because the total is an estimate and only _on_dl_done may show 100: 450 of 600 MB gives 75,
// and 620 of 600 gives 99.
void SettingsDialog::_on_dl_tick(const QString& key, double done_mb, double total_mb) {
  if (!_speech || !_speech->downloading[key]) return;
  auto it = _speech->dl_rows.find(key);
  if (it == _speech->dl_rows.end() || !it->second.bar) return;
  QProgressBar* bar = it->second.bar;
  if (!std::isfinite(done_mb) || done_mb < 0) done_mb = 0;
  if (total_mb > 0 && std::isfinite(total_mb)) {
    bar->setRange(0, 100);
    const int pct = done_mb >= total_mb ? 99 : std::max(0, static_cast<int>(done_mb / total_mb * 100.0));
    bar->setValue(std::min(pct, 99));
    // Only the numbered markers are filled in here. "%p" is left for the progress bar, which
    // replaces it with its own percentage.
    bar->setFormat(QStringLiteral("%1 / ~%2 MB  \u00B7  %p%")
                       .arg(std::llround(done_mb))
                       .arg(std::llround(total_mb)));
  } else {
    // A range of 0 to 0 makes the bar a busy indicator, used while the total is unknown.
    bar->setRange(0, 0);
    bar->setFormat(QStringLiteral("%1 MB").arg(std::llround(done_mb)));
  }
}

// Ends the download for a key and refreshes the page for the model selected now, which may differ
// from the one that was downloaded.
void SettingsDialog::_on_dl_done(const QString& key, bool ok, const QString& error) {
  if (!_speech) return;
  // Reset before anything else, so a late tick can't redraw the bar and a new download may start.
  _speech->downloading[key] = false;
  auto it = _speech->dl_rows.find(key);
  if (it != _speech->dl_rows.end() && it->second.row) {
    DlRow& r = it->second;
    r.download->setEnabled(true);
    r.download->setText(QStringLiteral("Download now"));
    if (ok) {
      r.bar->setRange(0, 100);
      // The refresh below hides the full bar again if the selected model is now found on disk.
      r.bar->setValue(100);
    } else {
      log("Download now failed (" + key.toStdString() + "): " + error.toStdString(), "error");
      r.bar->hide();
    }
  }
  if (key == QLatin1String("speech"))
    _on_model_changed();
  else
    _update_enh_dl_hint();
  // After the refresh, which clears the row's failure line.
  if (!ok) _show_dl_error(key, error);
}

// Puts the failure into the row as one short line. Line breaks and repeated spaces are collapsed,
// and an empty message, as _start_download passes for an unknown exception, gets a stock text. The
// tooltip keeps the full message.
void SettingsDialog::_show_dl_error(const QString& key, const QString& error) {
  if (!_speech) return;
  auto it = _speech->dl_rows.find(key);
  if (it == _speech->dl_rows.end() || !it->second.error) return;
  QString why = error.simplified();
  if (why.isEmpty()) why = QStringLiteral("unknown error");
  // A message of 350 characters keeps 299 plus the ellipsis, so the line never exceeds 300.
  if (why.size() > 300) why = why.left(299).trimmed() + QChar(0x2026);
  it->second.error->setStyleSheet(_error_css());
  it->second.error->setText(QStringLiteral("Download failed \u2014 %1").arg(why));
  it->second.error->setToolTip(error);
  it->second.error->show();
}

// Finds the model's folder, checks it, asks the user, removes it and refreshes the page. Nothing
// is deleted unless the folder exists, passes _deletable_model_folder and the answer is Yes.
void SettingsDialog::_delete_model(const QString& key) {
  if (!_speech) return;
  std::string folder;
  QString label;
  bool discontinued = false;
  if (key == QLatin1String("speech")) {
    const std::string id = speech_combo_value(_speech->model_combo).toStdString();
    const auto spec = find_spec(id);
    if (!spec || spec->online) return;
    discontinued = !stt::catalog::get(id);
    // A spec whose repo is not a valid repository id leaves the folder empty, so the check below
    // stops before any question is asked.
    if (hub::valid_repo_id(spec->repo)) {
      try {
        auto engine = stt::make_engine(id, "cpu", _speech->online);
        if (engine) folder = engine->cache_dir();
      } catch (...) {
        folder.clear();
      }
    }
    label = _speech->model_combo->currentText();
  } else {
    const std::string repo = _enh_local_model().toStdString();
    try {
      discontinued = stt::model_retirement::registries()->local_llms.count(repo) > 0;
    } catch (...) {
      discontinued = false;
    }
    // Only a repository id the hub client accepts names a cache folder; a local folder never does.
    folder = settings_pages::_hf_cache_dir(repo);
    label = q(repo);
  }
  std::error_code ec;
  // Nothing suitable to delete: the row is brought back in line with the disk and no question
  // appears. The link's own status is read, so a dangling link still counts as existing and is
  // then refused by the folder check.
  if (folder.empty() || !fs::exists(fs::symlink_status(folder, ec)) ||
      !settings_pages::_deletable_model_folder(folder)) {
    _sync_dl_button(key);
    return;
  }

  // Measured before the removal, because the figure is needed for the question and again for the
  // log line once the files are gone.
  const long long size = std::llround(settings_pages::_dir_size_mb(folder));
  // The box runs a nested event loop in which this window may be destroyed, taking its child boxes
  // with it. The boxes are therefore on the heap and deleted only if the window is still alive; no
  // member may be touched before that check.
  QPointer<SettingsDialog> alive(this);
  auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Delete downloaded model"),
                              QStringLiteral("Delete \u201C%1\u201D from this machine?").arg(label),
                              QMessageBox::Yes | QMessageBox::No, this);
  box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  // Pressing Enter by reflex keeps the model.
  box->setDefaultButton(QMessageBox::No);
  box->setInformativeText(
      discontinued ? QStringLiteral("Frees about %1 MB. This model was discontinued \u2014 once its files are deleted it "
                                    "can't be downloaded again, and it will disappear from the model list.")
                         .arg(size)
                   : QStringLiteral("Frees about %1 MB. This removes the local copy only \u2014 you can download it "
                                    "again anytime.")
                         .arg(size));
  const int answer = settings_pages::exec_box(*box);
  if (!alive) return;
  delete box;
  if (answer != QMessageBox::Yes) return;

  try {
    if (auto& seam = speech_seams().remove_folder)
      seam(folder);
    else
      fs::remove_all(folder);  // removes links themselves, never what they point at
  } catch (const std::exception& e) {
    const QString err = QString::fromUtf8(e.what());
    log("Delete model failed (" + label.toStdString() + "): " + err.toStdString(), "error");
    auto* warn = new QMessageBox(QMessageBox::Warning, QStringLiteral("Couldn't delete"),
                                 QStringLiteral("Couldn't remove the files \u2014 the model may be in use. Switch "
                                                "models (or restart the app), then try again.\n\n") +
                                     err,
                                 QMessageBox::Ok, this);
    settings_pages::exec_box(*warn);
    if (alive) delete warn;
    return;
  }
  log("Deleted local model '" + label.toStdString() + "' (~" + std::to_string(size) + " MB) from " + folder);
  if (_enhancement) _enhancement->last_checked.reset();
  if (key == QLatin1String("speech")) {
    // A discontinued model leaves the list once its files are gone, so the list is rebuilt and
    // another row chosen. A catalog model stays listed, and only its status changes.
    if (discontinued)
      _populate_model_combo();
    else
      _on_model_changed();
  } else {
    if (discontinued && _enhancement && _enhancement->local_combo) {
      QComboBox* combo = _enhancement->local_combo;
      // For the enhancement row the label is the repository id, which is also the combo's item
      // data. The deleted entry is removed and the default model selected if it is listed.
      const int row = combo->findData(label);
      if (row >= 0) combo->removeItem(row);
      const int def = combo->findData(QString::fromLatin1(local_llm::DEFAULT_MODEL_REPO));
      if (def >= 0) combo->setCurrentIndex(def);
    }
    _update_enh_dl_hint();
  }
  _sync_dl_button(key);
}

// Writes the page's choices into the result and leaves the result alone if the page was never
// built. An empty model becomes the catalog default and an empty device becomes "auto".
void SettingsDialog::_result_speech(util::Json& r) {
  if (!_speech || !_speech->model_combo) return;
  settings_pages::SpeechPage& p = *_speech;
  r["language"] = speech_combo_value(p.lang_combo).toStdString();
  const QString model = speech_combo_value(p.model_combo);
  r["speech_model"] = model.isEmpty() ? std::string(stt::catalog::DEFAULT_MODEL_ID) : model.toStdString();
  const QString device = speech_combo_value(p.device_combo);
  r["device"] = device.isEmpty() ? std::string("auto") : device.toStdString();
  // Typed values reach p.online only when a provider is left, so those of the provider on screen
  // are merged here, into a copy. Entries of other providers are passed on too, so saved keys stay
  // even when a local model is selected.
  util::Json online = p.online;
  if (p.online_provider && p.key_edit && p.base_edit) {
    util::Json& entry = online[*p.online_provider];
    if (!entry.is_object()) entry = util::Json::object();
    entry["api_key"] = p.key_edit->text().trimmed().toStdString();
    entry["base_url"] = p.base_edit->text().trimmed().toStdString();
    entry["model"] = _resolve_stt_model().toStdString();
  }
  r["stt_online"] = std::move(online);
}

}  // namespace vv::app
