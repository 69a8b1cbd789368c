#pragma once
// A warning box drawn by the operating system itself (no GUI toolkit), for the moments
// before the app's own windows may exist.
#include <string>

namespace vv::winsys {

// Windows: MessageBoxW without owner, MB_OK | MB_ICONWARNING | MB_SETFOREGROUND | MB_TOPMOST.
// Returns true when the box was shown; false on systems without it.
bool show_warning_box(const std::string& caption, const std::string& text);

}  // namespace vv::winsys
