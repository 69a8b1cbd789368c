#include "veltrinvoice/app/settings/pages/history.h"

#include <memory>

#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"

namespace vv::app::settings_pages {

void build_history(SettingsDialog& d) {
  d._history = std::make_unique<HistoryPage>();
  open_page(d, HISTORY);
}

}  // namespace vv::app::settings_pages
