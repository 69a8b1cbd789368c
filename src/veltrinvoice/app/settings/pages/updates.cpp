#include "veltrinvoice/app/settings/pages/updates.h"

#include <memory>

#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"

namespace vv::app::settings_pages {

void build_updates(SettingsDialog& d) {
  d._updates = std::make_unique<UpdatesPage>();
  open_page(d, UPDATES);
}

}  // namespace vv::app::settings_pages

namespace vv::app {

void SettingsDialog::_on_chk_done(const AvailableUpdate&, const QString&) {}
void SettingsDialog::show_update_available(const AvailableUpdate&) {}

}  // namespace vv::app
