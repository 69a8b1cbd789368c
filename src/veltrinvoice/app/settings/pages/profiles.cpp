#include "veltrinvoice/app/settings/pages/profiles.h"

#include <QFrame>
#include <QVBoxLayout>
#include <memory>

#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_help.h"

namespace vv::app::settings_pages {

void build_profiles(SettingsDialog& d) {
  d._profiles = std::make_unique<ProfilesPage>();
  auto [trigger, panel] = d._make_explainer(_help_html_profiles());
  QVBoxLayout* body = open_page(d, PROFILES, trigger);
  body->addWidget(panel);
}

}  // namespace vv::app::settings_pages
