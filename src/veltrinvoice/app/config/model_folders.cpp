/*
 * Turns the catalog's repository ids and the configured language models into cache folder paths,
 * and mirrors that list into numbered registry values. Ids are gathered first and mapped to
 * folders second, with repeats dropped at both stages. The start-up overload checks platform and
 * build, then passes the finished list to the overload that writes it. Failures in the catalog,
 * the cache lookup or the registry writes shorten the result instead of reaching the caller.
 */
#include "veltrinvoice/app/config/model_folders.h"

#include <algorithm>

#include "veltrinvoice/core/build_profile.h"
#include "veltrinvoice/net/model_hub.h"
#include "veltrinvoice/stt/catalog.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::app {

namespace {

// An earlier build can't have recorded more folders than this; it only bounds the clean-up
// against a registry that never reports a missing value.
constexpr int MAX_STALE_VALUES = 10000;

// Keeps first-seen order, which decides the number each folder gets in the registry. A blank
// setting or catalog row adds nothing.
void add_unique(std::vector<std::string>& list, const std::string& item) {
  if (item.empty()) return;
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

}  // namespace

std::optional<std::string> _hf_repo_cache_dir(const std::string& repo_id, const std::filesystem::path& cache_root) {
  try {
    if (!hub::valid_repo_id(repo_id) || repo_id.find('/') == std::string::npos || cache_root.empty())
      return std::nullopt;
    return hub::repo_cache_dir(repo_id, cache_root).string();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> _hf_repo_cache_dir(const std::string& repo_id) {
  // This try covers hub::cache_root(), which runs before the other overload enters its own try.
  try {
    return _hf_repo_cache_dir(repo_id, hub::cache_root());
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<std::string> _local_model_cache_dirs(const util::Json& enhance, const std::string& default_local_model,
                                                 const std::filesystem::path& cache_root) {
  std::vector<std::string> ids;
  try {
    // Ids added before a throw stay in the list.
    for (const auto& row : stt::catalog::local_models()) add_unique(ids, util::trim(row.repo));
  } catch (...) {
    // Without the catalog the language models are still listed.
  }
  add_unique(ids, util::trim(default_local_model));
  if (enhance.is_object()) {
    auto it = enhance.find("local_model");
    if (it != enhance.end() && it->is_string()) add_unique(ids, util::trim(it->get<std::string>()));
  }
  std::vector<std::string> dirs;
  for (const auto& id : ids)
    if (auto dir = _hf_repo_cache_dir(id, cache_root)) add_unique(dirs, *dir);
  return dirs;
}

std::vector<std::string> _local_model_cache_dirs(const util::Json& enhance, const std::string& default_local_model) {
  std::filesystem::path root;
  try {
    root = hub::cache_root();
  } catch (...) {
    return {};
  }
  return _local_model_cache_dirs(enhance, default_local_model, root);
}

void _record_local_models_for_uninstall(const std::vector<std::string>& dirs, winsys::Registry& registry, OsKind os,
                                        bool packaged) {
  if (os != OsKind::Windows || !packaged) return;
  try {
    if (registry.create_key(UNINSTALL_MODELS_KEY) != winsys::RegStatus::Ok) return;
    // The first failed write ends the whole record, so the clean-up below runs only after every
    // folder is stored.
    for (size_t i = 0; i < dirs.size(); ++i)
      if (registry.set_string(UNINSTALL_MODELS_KEY, std::to_string(i), dirs[i]) != winsys::RegStatus::Ok) return;
    // Values left by a build that managed more models.
    for (int k = static_cast<int>(dirs.size()); k < MAX_STALE_VALUES; ++k) {
      // With 3 folders now and 5 recorded before, "3" and "4" are deleted, and the missing "5"
      // ends the loop.
      winsys::RegStatus st = registry.delete_value(UNINSTALL_MODELS_KEY, std::to_string(k));
      if (st != winsys::RegStatus::Ok) return;
    }
  } catch (...) {
    // Start-up goes on whatever happens here.
  }
}

void _record_local_models_for_uninstall(const util::Json& enhance, const std::string& default_local_model) {
  // Tested here as well as in the callee, so that other platforms and source runs never build the
  // folder list or ask for the registry.
  if (current_os() != OsKind::Windows || !is_packaged_build()) return;
  _record_local_models_for_uninstall(_local_model_cache_dirs(enhance, default_local_model),
                                     winsys::current_user_registry(), current_os(), is_packaged_build());
}

}  // namespace vv::app
