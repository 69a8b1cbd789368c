#pragma once
// The fixed, ordered list of selectable speech models: what the engine factory builds from,
// what the settings picker, the credits and the download progress show. Plain data with
// lookups; no I/O, no state.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vv::stt::catalog {

// One selectable model (immutable once built).
struct ModelSpec {
  std::string id;           // stable id; the value of the setting `speech_model`
  std::string engine;       // "sherpa" or "online"
  std::string repo;         // local: model-hub "owner/name"; online: provider's default model
  std::string label;        // short name, two blanks, hint in parentheses
  std::string languages;    // languages in words
  std::string size;         // "~0.6 GB", "~663 MB" or "cloud"
  std::string license;
  std::string license_url;  // local: licence page; online: the provider's docs
  std::string attribution;
  bool cpu_realtime = false;
  std::string note;         // rich text ("<b>" marks bold)
  std::string model_type;   // local recognizer kind; empty on online rows
  bool online = false;
  std::string provider;     // online provider id: "openai", "groq", "deepgram", "openai-compatible"
  std::string languages_url;
  std::string key_url;
  std::vector<std::string> download_ignore;  // glob patterns never downloaded
  std::vector<std::string> lang_codes;       // empty: any language
  std::string speed;
  std::string accuracy;
  bool streaming = false;
  int min_cores = 0;        // automatic streaming choice skips the row below this; 0 = no limit

  // The label up to its first "  (", trimmed; the whole trimmed label when there is none.
  std::string short_name() const;
  // True for the empty code (auto-detect), for a broad model, or for a listed code (exact).
  bool supports(std::string_view code) const;
};

inline constexpr const char* DEFAULT_MODEL_ID = "parakeet-tdt-0.6b-v3";
inline constexpr const char* DEFAULT_STREAMING_MODEL_ID = "parakeet-unified-en-0.6b-streaming";

// The fifteen rows, in picker order.
const std::vector<ModelSpec>& CATALOG();

// The first row with this id, or nothing.
const ModelSpec* get(std::string_view model_id);
// The row of DEFAULT_MODEL_ID, else the first row. (`default` is a C++ keyword.)
const ModelSpec& default_();
std::vector<ModelSpec> local_models();
std::vector<ModelSpec> online_models();
std::vector<ModelSpec> streaming_models();

// The catalog id streaming dictation runs on: the user's pick when it streams the language,
// else the first local streaming row for the language (skipping rows that need more cores
// than `cores`, when the count is known), else nothing. Never picks an online row itself.
std::optional<std::string> streaming_model_for(std::string_view model_id, std::string_view language = {},
                                               std::optional<int> cores = std::nullopt);

}  // namespace vv::stt::catalog
