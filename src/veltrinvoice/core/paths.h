#pragma once
// The per-user folder and the request files that other processes drop into it.
#include <filesystem>

#include "veltrinvoice/util/env.h"

namespace vv {

enum class OsKind { Windows, MacOS, Other };

// The operating system this program was built for.
OsKind current_os();

inline constexpr const char* APP_FOLDER_NAME = "VeltrinVoice";
inline constexpr const char* QUIT_REQUEST_NAME = "quit.request";
inline constexpr const char* SHOW_REQUEST_NAME = "show.request";

// The per-user folder for a given OS, build profile and environment; computing it creates nothing.
std::filesystem::path user_app_dir_for(OsKind os, bool packaged, const util::Environ& env,
                                       const std::filesystem::path& home);

// The per-user folder of the running build profile.
std::filesystem::path _user_app_dir();
std::filesystem::path quit_request_path();
std::filesystem::path show_request_path();

// Takes group and other permissions off the per-user folder `dir`, everything in it and
// everything in its subfolders (history images, logs, bundles), so files that an older build,
// a restore or a loose umask left open are private again. Symbolic links are not followed and
// entries of other users are left alone. Returns how many entries changed.
int tighten_user_app_dir(const std::filesystem::path& dir);

}  // namespace vv
