#pragma once
// The Windows shell calls behind the app's identity (application id, taskbar icon), behind an
// interface of our own. No Qt here: the Windows half (platform_integration_win.cpp) also
// builds for the Windows tests, which have no Qt.
#include <string>

namespace vv::platform_integration {

// A native window id as Qt hands it out (WId, a pointer-sized unsigned integer).
using NativeWindowId = unsigned long long;

// The few Windows shell calls the identity needs. The real one exists only on Windows;
// elsewhere there is none and the Windows operations do nothing.
class WinShell {
 public:
  virtual ~WinShell() = default;
  // SetCurrentProcessExplicitAppUserModelID; returns the HRESULT.
  virtual long set_app_user_model_id(const std::wstring& app_id) = 0;
  // LoadImageW(no module, path, IMAGE_ICON, w, h, LR_LOADFROMFILE); null when it failed.
  virtual void* load_icon_file(const std::wstring& path, int width, int height) = 0;
  // SendMessageW(hwnd, WM_SETICON, which, icon).
  virtual void send_set_icon(NativeWindowId hwnd, int which, void* icon) = 0;
};

// The Win32 values involved (named apart from the system's own macros).
inline constexpr int SHELL_IMAGE_ICON = 1;
inline constexpr unsigned SHELL_LR_LOADFROMFILE = 0x10;
inline constexpr unsigned SHELL_WM_SETICON = 0x80;
inline constexpr int SHELL_ICON_SMALL = 0;
inline constexpr int SHELL_ICON_BIG = 1;

// The real shell (platform_integration_win.cpp, Windows only).
WinShell* real_win_shell();

}  // namespace vv::platform_integration
