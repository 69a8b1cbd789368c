#include "veltrinvoice/core/paths.h"

#include "veltrinvoice/core/build_profile.h"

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
  if (!packaged) dir /= "dev";
  return dir;
}

std::filesystem::path _user_app_dir() {
  return user_app_dir_for(current_os(), is_packaged_build(), util::current_environ(), util::home_dir());
}

std::filesystem::path quit_request_path() { return _user_app_dir() / QUIT_REQUEST_NAME; }
std::filesystem::path show_request_path() { return _user_app_dir() / SHOW_REQUEST_NAME; }

}  // namespace vv
