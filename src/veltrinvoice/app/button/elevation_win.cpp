// The shell's "runas" verb (shell32), the Windows half of an elevated relaunch.
#include <windows.h>
#include <shellapi.h>

#include "veltrinvoice/app/button/elevation_shell.h"
#include "veltrinvoice/winsys/win32_api.h"

namespace vv::app {

long long shell_runas(const std::string& exe, const std::string& params) {
  // Named locals keep the UTF-16 buffers alive through the call; the casts below rely on wchar_t
  // being 16 bits on Windows.
  const std::u16string wexe = winsys::win32::to_utf16(exe);
  const std::u16string wparams = winsys::win32::to_utf16(params);
  HINSTANCE rc = ShellExecuteW(nullptr, L"runas", reinterpret_cast<const wchar_t*>(wexe.c_str()),
                               wparams.empty() ? nullptr : reinterpret_cast<const wchar_t*>(wparams.c_str()), nullptr,
                               SW_SHOWNORMAL);
  // The HINSTANCE is an integer code, not a real handle; INT_PTR matches the pointer width before
  // widening.
  return static_cast<long long>(reinterpret_cast<INT_PTR>(rc));
}

}  // namespace vv::app
