#include "veltrinvoice/app/settings/pages/appearance.h"

#include <memory>

#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"

namespace vv::app::settings_pages {

void build_appearance(SettingsDialog& d) {
  d._appearance = std::make_unique<AppearancePage>();
  open_page(d, APPEARANCE);
}

}  // namespace vv::app::settings_pages
