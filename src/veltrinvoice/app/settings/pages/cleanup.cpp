#include "veltrinvoice/app/settings/pages/cleanup.h"

#include <QFrame>
#include <QVBoxLayout>
#include <memory>

#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_help.h"

namespace vv::app::settings_pages {

void build_cleanup(SettingsDialog& d) {
  d._cleanup = std::make_unique<CleanupPage>();
  auto [trigger, panel] = d._make_explainer(_help_html_cleanup());
  QVBoxLayout* body = open_page(d, CLEANUP, trigger);
  body->addWidget(panel);
}

}  // namespace vv::app::settings_pages
