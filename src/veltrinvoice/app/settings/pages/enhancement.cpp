#include "veltrinvoice/app/settings/pages/enhancement.h"

#include <QFrame>
#include <QVBoxLayout>
#include <memory>

#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_help.h"

namespace vv::app::settings_pages {

void build_enhancement(SettingsDialog& d) {
  d._enhancement = std::make_unique<EnhancementPage>();
  auto [trigger, panel] = d._make_explainer(_help_html_enhancement());
  QVBoxLayout* body = open_page(d, ENHANCEMENT, trigger);
  body->addWidget(panel);
}

}  // namespace vv::app::settings_pages

namespace vv::app {

// The provider rows come with the page body; until then there is nothing to show or hide.
void SettingsDialog::_update_enh_rows() {}
void SettingsDialog::_on_compat_done(const QString&, const std::optional<bool>&, const QString&) {}

}  // namespace vv::app
