#pragma once
// The AI enhancement page's own state: its provider rows, local-model presets and the custom
// model check, held by the settings window for its life; and the preset tables the voice-mode
// editor and the About page read.
#include <QPointer>
#include <QString>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QWidget;

namespace vv::app::settings_pages {

// Provider choices: (label, value).
inline constexpr std::array<std::pair<const char*, const char*>, 5> PROVIDERS{{
    {"Off", "off"},
    {"Local  (offline)", "local"},
    {"OpenAI  (online)", "openai"},
    {"Claude / Anthropic  (online)", "claude"},
    {"Ollama  (local server)", "ollama"},
}};

inline constexpr std::array<const char*, 4> OPENAI_MODELS{"gpt-5-mini", "gpt-5-nano", "gpt-4o-mini", "gpt-4o"};
inline constexpr std::array<const char*, 4> CLAUDE_MODELS{"claude-haiku-4-5", "claude-sonnet-4-6", "claude-sonnet-5",
                                                          "claude-opus-4-8"};
inline constexpr std::array<const char*, 7> OLLAMA_MODELS{"llama3.2", "llama3.2:1b", "qwen3:4b", "qwen3:8b",
                                                          "gemma3:4b", "phi4-mini", "mistral"};

struct LocalModelPreset {
  const char* repo;
  const char* size;
  const char* languages;  // summary
  const char* details;    // the base model's page
};
inline constexpr std::array<LocalModelPreset, 2> LOCAL_MODELS{{
    {"onnx-community/Llama-3.2-3B-Instruct-GENAI-ONNX", "~3.7 GB",
     "8 official: EN/DE/FR/IT/PT/HI/ES/TH (handles more)", "https://huggingface.co/meta-llama/Llama-3.2-3B-Instruct"},
    {"microsoft/Phi-4-mini-instruct-onnx", "~4.9 GB", "~24 languages (incl. Chinese, Arabic, Hindi)",
     "https://huggingface.co/microsoft/Phi-4-mini-instruct"},
}};

// "Phi-4-mini-instruct  (~4.9 GB)": the last part of the id without its ONNX build suffix.
QString _local_model_label(const QString& repo, const QString& size);
// "llama", "gemma", "qwen", "phi" or "other".
std::string _local_model_family(const std::string& repo);

// Whether `repo` (a local folder or a hub repository) is an onnxruntime-genai model: true or
// false with a message, or none with the first line of the failure. Blocks (may use the
// network); a folder walk is bounded and follows no link.
std::pair<std::optional<bool>, QString> _genai_compatible(const QString& repo);
// The bounded walk behind it: a `genai_config.json` below `root` (depth and entry count
// limited, links not followed).
bool folder_has_genai_config(const std::filesystem::path& root);

struct EnhancementPage {
  QPointer<QComboBox> provider;
  QPointer<QLabel> network_hint;
  QPointer<QComboBox> local_combo;
  QPointer<QLabel> lang_note;
  QPointer<QLineEdit> custom_path;
  QPointer<QWidget> custom_path_row;
  QPointer<QLabel> compat_hint;
  QPointer<QLabel> dl_hint;
  QPointer<QWidget> dl_row;
  QPointer<QLineEdit> openai_base;
  QPointer<QComboBox> openai_model;
  QPointer<QLineEdit> openai_custom;
  QPointer<QLineEdit> openai_key;
  QPointer<QComboBox> claude_model;
  QPointer<QLineEdit> claude_custom;
  QPointer<QLineEdit> claude_key;
  QPointer<QLineEdit> ollama_base;
  QPointer<QComboBox> ollama_model;
  QPointer<QLineEdit> ollama_custom;
  // The rows shown only while their provider is chosen.
  std::vector<std::pair<std::string, QPointer<QWidget>>> groups;
  std::optional<QString> last_checked;
};

}  // namespace vv::app::settings_pages
