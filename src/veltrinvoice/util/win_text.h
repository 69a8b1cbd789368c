#pragma once
// UTF-8 text as the UTF-16 the Win32 wide-character calls take. Windows builds only (the *_win.cpp
// layer files include it).
#include <windows.h>

#include <string>

namespace vv::util::win {

inline std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

}  // namespace vv::util::win
