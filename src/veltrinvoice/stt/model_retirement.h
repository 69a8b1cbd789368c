#pragma once
// Makes it safe to take a model out of one of the predefined selections while users still have
// it configured. Online models that stopped working at the provider are remapped to their
// replacement; a discontinued local model keeps working while its files are in the model-hub
// cache and is remapped only once they are gone; settings that point at a self-hosted server
// are never touched. Every change and every note is recorded once in the configuration's
// `model_retirement` block, so nothing is applied or announced twice and a value the user sets
// again afterwards is respected.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "veltrinvoice/stt/catalog.h"
#include "veltrinvoice/util/json_text.h"

namespace vv::stt::model_retirement {

inline constexpr const char* BLOCK_KEY = "model_retirement";

// One retired online preset or local language-model repository.
struct Retired {
  std::string label;                       // the name used in notes
  std::string size;
  std::optional<std::string> replacement;  // none: the current default
};

// One retired speech-catalog entry, with the whole row it had in the catalog so that the
// engine factory can still build it while its files exist.
struct RetiredStt {
  catalog::ModelSpec spec;
  std::optional<std::string> replacement;  // a catalog id; none: the catalog's default
};

struct SweepResult {
  bool changed = false;            // the configuration was modified and must be saved
  std::vector<std::string> notes;  // the notes this run added
};

using ProviderModel = std::pair<std::string, std::string>;

// The four tables of retired models.
struct Registries {
  std::map<std::string, RetiredStt> stt_models;       // RETIRED_STT_MODELS, by catalog id
  std::map<ProviderModel, Retired> stt_online;        // RETIRED_STT_ONLINE
  std::map<std::string, Retired> local_llms;          // RETIRED_LOCAL_LLMS, by repository id
  std::map<ProviderModel, Retired> cloud_enhance;     // RETIRED_CLOUD_ENHANCE
  bool empty() const;
};

// The tables of this build.
const Registries& builtin_registries();
// The tables in effect: the build's, unless a ScopedRegistries is alive. Any thread.
std::shared_ptr<const Registries> registries();

// Puts other tables in effect for its lifetime (tests script retirements with it).
class ScopedRegistries {
 public:
  explicit ScopedRegistries(Registries tables);
  ~ScopedRegistries();
  ScopedRegistries(const ScopedRegistries&) = delete;
  ScopedRegistries& operator=(const ScopedRegistries&) = delete;

 private:
  std::shared_ptr<const Registries> previous_;
};

// The defaults a sweep falls back to. They belong to the settings rules and the enhancement
// module, which sit above this one, so the caller hands them in.
struct Defaults {
  util::Json stt_online = util::Json::object();  // provider -> {base_url, model, ...}
  util::Json enhance = util::Json::object();     // {local_model, openai: {base_url, model}, claude: {model}, ...}
};

// ---- Model-hub cache probe --------------------------------------------------------------------

// The hub's per-user cache folder as the hub client reports it, else ~/.cache/huggingface/hub.
std::filesystem::path default_cache_root();
// <cache root>/models--<owner>--<name>; it need not exist.
std::filesystem::path repo_cache_dir(const std::string& repo_id, const std::filesystem::path& cache_root);
std::filesystem::path repo_cache_dir(const std::string& repo_id);
// The id is not empty and its folder's `snapshots` holds at least one entry. Never fails: a
// probe that fails counts as not downloaded.
bool is_downloaded(const std::string& repo_id, const std::filesystem::path& cache_root);
bool is_downloaded(const std::string& repo_id);

// ---- Sweep and notes ----------------------------------------------------------------------------

// Applies the retirement policy to `configuration` in place. Never fails on junk values of the
// blocks it reads; a configuration that is not a map gives an unchanged result.
SweepResult sweep(util::Json& configuration, const Defaults& defaults, const std::filesystem::path& cache_root);
SweepResult sweep(util::Json& configuration, const Defaults& defaults);

// The notes waiting to be shown (non-empty strings of the block's `note`).
std::vector<std::string> pending_note(const util::Json& configuration);
// With notes pending: replaces the block by a copy whose `note` is empty (the ledger kept) and
// returns true, for the caller to save. Otherwise changes nothing and returns false.
bool clear_note(util::Json& configuration);

// ---- Lookups ------------------------------------------------------------------------------------

// The catalog row a retired speech-model id had, or nothing.
std::optional<catalog::ModelSpec> retired_stt_spec(const std::string& model_id);
// Retired local speech models whose files are still in the cache.
std::vector<catalog::ModelSpec> discontinued_stt_specs(const std::filesystem::path& cache_root);
std::vector<catalog::ModelSpec> discontinued_stt_specs();
// Retired local language models whose files are still in the cache.
std::vector<std::pair<std::string, Retired>> discontinued_llm_repos(const std::filesystem::path& cache_root);
std::vector<std::pair<std::string, Retired>> discontinued_llm_repos();

// A stored base URL is the provider's own when, trimmed and without trailing slashes, it is
// empty or equal to `default_url` trimmed the same way. A missing value counts as empty; a value
// that is not text marks a custom server.
bool _official_base_url(const util::Json& stored, const std::string& default_url);
// The last "/"-separated part of a repository id (trailing slashes ignored), or the whole id.
std::string _llm_display(const std::string& repo_id);

}  // namespace vv::stt::model_retirement
