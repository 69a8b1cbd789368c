// The Windows shell calls behind platform_integration's WinShell. Built only for Windows.
#include <windows.h>
#include <shobjidl.h>

#include <cstdint>

#include "veltrinvoice/core/win_shell.h"

namespace vv::platform_integration {

namespace {

// Passes each call straight to the Win32 API and hands back the raw result: a negative HRESULT or
// a null handle signals failure, and nothing here throws on it.
class RealWinShell final : public WinShell {
 public:
  long set_app_user_model_id(const std::wstring& app_id) override {
    return static_cast<long>(::SetCurrentProcessExplicitAppUserModelID(app_id.c_str()));
  }
  void* load_icon_file(const std::wstring& path, int width, int height) override {
    return ::LoadImageW(nullptr, path.c_str(), IMAGE_ICON, width, height, LR_LOADFROMFILE);
  }
  void send_set_icon(NativeWindowId hwnd, int which, void* icon) override {
    ::SendMessageW(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(hwnd)), WM_SETICON, static_cast<WPARAM>(which),
                   reinterpret_cast<LPARAM>(icon));
  }
};

}  // namespace

// The shell is a static object shared by every caller, so the returned pointer must never be
// deleted.
WinShell* real_win_shell() {
  static RealWinShell shell;
  return &shell;
}

}  // namespace vv::platform_integration
