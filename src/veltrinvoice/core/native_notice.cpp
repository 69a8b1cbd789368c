#include "veltrinvoice/core/native_notice.h"

namespace vv::winsys {

// Only Windows draws this box (native_notice_win.cpp); other systems have their own notice tools.
#ifndef _WIN32
bool show_warning_box(const std::string&, const std::string&) { return false; }
#endif

}  // namespace vv::winsys
