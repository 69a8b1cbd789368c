#include "veltrinvoice/app/settings/pages/capture.h"

#include <memory>

#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"

namespace vv::app::settings_pages {

void build_capture(SettingsDialog& d) {
  d._capture = std::make_unique<CapturePage>();
  open_page(d, CAPTURE);
}

}  // namespace vv::app::settings_pages
