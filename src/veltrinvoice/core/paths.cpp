/*
 * Builds the per-user folder's path and tightens permissions inside it. The path rules work purely
 * from their arguments; a wrapper feeds in the running process's values, and both request paths
 * are recomputed through it on each call.
 */
#include "veltrinvoice/core/paths.h"

#include "veltrinvoice/core/build_profile.h"
#include "veltrinvoice/util/fs.h"

namespace vv {

OsKind current_os() {
#if defined(_WIN32)
  return OsKind::Windows;
#elif defined(__APPLE__)
  return OsKind::MacOS;
#else
  return OsKind::Other;
#endif
}

std::filesystem::path user_app_dir_for(OsKind os, bool packaged, const util::Environ& env,
                                       const std::filesystem::path& home) {
  // A variable that is set but empty counts as unset; otherwise the base would be empty and the
  // result relative to the working directory.
  auto nonempty = [&](const char* name) -> std::optional<std::string> {
    auto v = util::env_get(env, name);
    if (v && !v->empty()) return v;
    return std::nullopt;
  };
  std::filesystem::path base;
  switch (os) {
    case OsKind::Windows:
      if (auto appdata = nonempty("APPDATA")) base = *appdata;
      else base = home / "AppData" / "Roaming";
      break;
    case OsKind::MacOS:
      base = home / "Library" / "Application Support";
      break;
    case OsKind::Other:
      if (auto xdg = nonempty("XDG_CONFIG_HOME")) base = *xdg;
      else base = home / ".config";
      break;
  }
  std::filesystem::path dir = base / APP_FOLDER_NAME;
  // With home /home/u and no XDG_CONFIG_HOME, a source run gets /home/u/.config/VeltrinVoice/dev,
  // a packaged one the parent.
  if (!packaged) dir /= "dev";
  return dir;
}

std::filesystem::path _user_app_dir() {
  return user_app_dir_for(current_os(), is_packaged_build(), util::current_environ(), util::home_dir());
}

int tighten_user_app_dir(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // symlink_status doesn't follow links, so a linked or missing folder yields 0 untouched.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return 0;
  int changed = util::tighten_mode(dir) ? 1 : 0;
  // Two levels: the folder's own entries and those of its subfolders. Nothing the app keeps
  // there nests deeper, and the walk stays cheap at start-up even with many history images.
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  // An iteration error ends the walk quietly, keeping the count so far.
  for (; !ec && it != end; it.increment(ec)) {
    if (util::tighten_mode(it->path())) ++changed;
    // Depth 0 is the folder's own entries; a directory at depth 1 is tightened but not entered.
    if (it.depth() >= 1) it.disable_recursion_pending();
  }
  return changed;
}

std::filesystem::path quit_request_path() { return _user_app_dir() / QUIT_REQUEST_NAME; }
std::filesystem::path show_request_path() { return _user_app_dir() / SHOW_REQUEST_NAME; }

}  // namespace vv
