#pragma once
// The folders of the local models the app manages (speech models of the catalog and local
// language models), in the model hub's cache layout, and the Windows uninstaller's record of
// them (so the uninstaller can offer to remove downloaded models).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/winsys/win_registry.h"

namespace vv::app {

// HKEY_CURRENT_USER key of the uninstaller record: values "0", "1", … hold folder paths.
inline constexpr const char* UNINSTALL_MODELS_KEY = "Software\\VeltrinVoice\\Models";

// The cache folder of a full repository id ("owner/name") under `cache_root` (default: the
// hub's per-user cache), or nothing when the id can't form one.
std::optional<std::string> _hf_repo_cache_dir(const std::string& repo_id);
std::optional<std::string> _hf_repo_cache_dir(const std::string& repo_id, const std::filesystem::path& cache_root);

// Every local model folder, in order and without repeats: the catalog's local rows, then
// `default_local_model` (the enhancement default), then the `local_model` of `enhance` (the
// settings block) when it is a map.
std::vector<std::string> _local_model_cache_dirs(const util::Json& enhance, const std::string& default_local_model);
std::vector<std::string> _local_model_cache_dirs(const util::Json& enhance, const std::string& default_local_model,
                                                 const std::filesystem::path& cache_root);

// Writes the uninstaller record: only on Windows in a packaged build; values "0".."n-1" set,
// then "n", "n+1", … deleted up to the first one that is missing. Never fails: any error ends
// it silently.
void _record_local_models_for_uninstall(const std::vector<std::string>& dirs, winsys::Registry& registry, OsKind os,
                                        bool packaged);
// The start-up call: this machine's registry, OS and build profile.
void _record_local_models_for_uninstall(const util::Json& enhance, const std::string& default_local_model);

}  // namespace vv::app
