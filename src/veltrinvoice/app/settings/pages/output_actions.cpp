#include "veltrinvoice/app/settings/pages/output_actions.h"

#include <memory>

#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"

namespace vv::app::settings_pages {

void build_output_actions(SettingsDialog& d) {
  d._output_actions = std::make_unique<OutputActionsPage>();
  open_page(d, OUTPUT_ACTIONS);
}

}  // namespace vv::app::settings_pages

namespace vv::app {

void SettingsDialog::_on_oa_test_done(bool, const QString&, const QString&, const QString&) {}

}  // namespace vv::app
