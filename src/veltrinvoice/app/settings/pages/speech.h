#pragma once
// The Speech model page's own state: its model picker, downloads and online providers, held by
// the settings window for its life; and the model-folder helpers the download row shares with
// the AI enhancement page.
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltrinvoice/util/json_text.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QWidget;

namespace vv::app::settings_pages {

inline constexpr const char* RATING_GREEN = "#22C55E";

// Device choices: (label, value).
inline constexpr std::array<std::pair<const char*, const char*>, 3> DEVICES{{
    {"Auto (use GPU if available)", "auto"},
    {"CPU", "cpu"},
    {"GPU", "gpu"},
}};

// The model presets of each online speech provider, in order; "Custom…" follows each list.
const std::vector<std::string>& stt_online_models(std::string_view provider);

// The colour of a speed or accuracy rating: green, the accent, secondary or tertiary text.
QString _rating_color(const QString& value);

// The hub cache folder of a repository id ("" when the id is not one the hub client accepts).
std::string _hf_cache_dir(const std::string& repo);
// MB of the regular files below `folder`; links are neither followed nor counted, unreadable
// files are skipped, a missing folder is 0.
double _dir_size_mb(const std::filesystem::path& folder);
// The size of the local language-model preset `repo` in MB, 0 for any other id.
double _enh_total_mb(const std::string& repo);
// True when `folder` is a model folder of the hub cache this app may delete: a direct child
// of the cache root named "models--…" that is not a link.
bool _deletable_model_folder(const std::filesystem::path& folder);

// What tests replace: the machine's CPU count, its execution providers, the removal of a model
// folder and the modal boxes. An empty member means the real thing.
struct SpeechSeams {
  std::function<int()> cpu_count;
  std::function<std::vector<std::string>()> providers;
  std::function<void(const std::filesystem::path&)> remove_folder;  // throws on failure
  std::function<int(QMessageBox&)> exec_box;
};
SpeechSeams& speech_seams();

// One model download row (Download now, Delete downloaded model, the bar, a failure line).
struct DlRow {
  QPointer<QWidget> row;
  QPointer<QPushButton> download;
  QPointer<QPushButton> remove;
  QPointer<QProgressBar> bar;
  QPointer<QLabel> error;  // why the last download failed; hidden otherwise
};

struct SpeechPage {
  QPointer<QComboBox> lang_combo;
  QPointer<QComboBox> model_combo;
  QPointer<QLabel> spec_table;
  QPointer<QLabel> hint;
  QPointer<QLabel> dl_status;
  QPointer<QLineEdit> base_edit;
  QPointer<QComboBox> online_model_combo;
  QPointer<QLineEdit> custom_edit;
  QPointer<QLineEdit> key_edit;
  QPointer<QLabel> warn_note;
  QPointer<QLabel> secret_note;
  QPointer<QLabel> shared_note;
  QPointer<QComboBox> device_combo;
  QPointer<QLabel> device_note;
  // provider -> {base_url, model, api_key}
  util::Json online = util::Json::object();
  std::optional<std::string> online_provider;
  std::string stored_model;
  // "speech" / "enhance" -> its row; keys with a download running.
  std::map<QString, DlRow> dl_rows;
  std::map<QString, bool> downloading;
};

}  // namespace vv::app::settings_pages
