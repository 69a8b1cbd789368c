#include "veltrinvoice/app/settings/pages/general.h"

#include <memory>

#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"

namespace vv::app::settings_pages {

void build_general(SettingsDialog& d) {
  d._general = std::make_unique<GeneralPage>();
  open_page(d, GENERAL);
}

}  // namespace vv::app::settings_pages

namespace vv::app {

// Until the General page has its start-at-login switch, nothing is asked of the OS.
std::optional<bool> SettingsDialog::autostart_desired() { return std::nullopt; }

}  // namespace vv::app
