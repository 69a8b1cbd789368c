#include "veltrinvoice/app/settings/pages/speech.h"

#include <memory>

#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"

namespace vv::app::settings_pages {

void build_speech(SettingsDialog& d) {
  d._speech = std::make_unique<SpeechPage>();
  open_page(d, SPEECH);
}

}  // namespace vv::app::settings_pages

namespace vv::app {

// Model downloads start from this page's rows; until they exist no download reports.
void SettingsDialog::_on_dl_tick(const QString&, double, double) {}
void SettingsDialog::_on_dl_done(const QString&, bool, const QString&) {}

}  // namespace vv::app
