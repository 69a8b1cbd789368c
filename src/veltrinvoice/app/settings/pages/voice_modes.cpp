#include "veltrinvoice/app/settings/pages/voice_modes.h"

#include <memory>

#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"

namespace vv::app::settings_pages {

void build_voice_modes(SettingsDialog& d) {
  d._voice_modes_page = std::make_unique<VoiceModesPage>();
  open_page(d, VOICE_MODES);
}

}  // namespace vv::app::settings_pages
