#include "veltrinvoice/app/settings/pages/privacy.h"

#include <memory>

#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"

namespace vv::app::settings_pages {

void build_privacy(SettingsDialog& d) {
  d._privacy = std::make_unique<PrivacyPage>();
  open_page(d, PRIVACY);
}

}  // namespace vv::app::settings_pages
