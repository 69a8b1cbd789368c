// The warning box of Windows (user32), before any window of the app's own exists.
#include <windows.h>

#include "veltrinvoice/core/native_notice.h"
#include "veltrinvoice/util/win_text.h"

namespace vv::winsys {

namespace {
using util::win::wide;
}  // namespace

bool show_warning_box(const std::string& caption, const std::string& text) {
  const UINT flags = 0x0 | 0x30 | 0x10000 | 0x40000;
  return MessageBoxW(nullptr, wide(text).c_str(), wide(caption).c_str(), flags) != 0;
}

}  // namespace vv::winsys
