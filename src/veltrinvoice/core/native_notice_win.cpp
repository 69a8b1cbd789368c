// The warning box of Windows (user32), before any window of the app's own exists.
#include <windows.h>

#include "veltrinvoice/core/native_notice.h"

namespace vv::winsys {

namespace {
std::wstring widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}
}  // namespace

bool show_warning_box(const std::string& caption, const std::string& text) {
  const UINT flags = 0x0 | 0x30 | 0x10000 | 0x40000;
  return MessageBoxW(nullptr, widen(text).c_str(), widen(caption).c_str(), flags) != 0;
}

}  // namespace vv::winsys
