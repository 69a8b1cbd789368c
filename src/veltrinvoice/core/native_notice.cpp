#include "veltrinvoice/core/native_notice.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vv::winsys {

#if defined(_WIN32)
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
#else
bool show_warning_box(const std::string&, const std::string&) { return false; }
#endif

}  // namespace vv::winsys
