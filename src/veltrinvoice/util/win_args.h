#pragma once
// Quoting for the Windows command line, shared by the process runner and the elevated relaunch.
#include <string>

namespace vv::util {

// One argument quoted so that the Windows command-line parser (CommandLineToArgvW and the C
// runtime) gives it back unchanged; plain arguments stay as they are.
std::string quote_windows_arg(const std::string& arg);

}  // namespace vv::util
