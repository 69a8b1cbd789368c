#include "veltrinvoice/app/settings/pages/connect_ai.h"

#include <memory>

#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"

namespace vv::app::settings_pages {

void build_connect_ai(SettingsDialog& d) {
  d._connect_ai = std::make_unique<ConnectAiPage>();
  open_page(d, CONNECT_AI);
}

}  // namespace vv::app::settings_pages

namespace vv::app {

void SettingsDialog::_on_mcp_test_done(bool, const QString&) {}
void SettingsDialog::_on_mcp_connect_done(const QString&, bool, const QString&) {}
void SettingsDialog::refresh_bridge_activity() {}

}  // namespace vv::app
