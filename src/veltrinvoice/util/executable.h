#pragma once
// The full path of the running program's file: /proc/self/exe on Linux, _NSGetExecutablePath
// on macOS, GetModuleFileNameW on Windows. UTF-8; nothing when the system will not say.
#include <optional>
#include <string>

namespace vv::util {

std::optional<std::string> own_executable();

}  // namespace vv::util
