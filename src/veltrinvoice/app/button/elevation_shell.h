#pragma once
// The Qt-free half of an elevated relaunch: the Windows command-line quoting and the shell's
// "runas" verb (elevation_win.cpp on Windows).
#include <string>

namespace vv::app {

// One argument quoted so that the Windows command-line parser gives it back unchanged.
std::string quote_windows_arg(const std::string& arg);

// Asks the shell to start `exe` elevated with a normal window; the shell's result code (above
// 32 means the copy was started). Off Windows there is no such verb: throws runtime_error.
long long shell_runas(const std::string& exe, const std::string& params);

}  // namespace vv::app
