/*
 * Connects the settings to the profiles and text_enhance functions: the derivations work without a
 * published snapshot, while the lookups read the current one.
 */
#include "veltrinvoice/app/config/voice_modes.h"

#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/text/profiles.h"
#include "veltrinvoice/text/text_enhance.h"

namespace vv::app {

util::Json load_configured_voice_modes(const util::Json& document) { return profiles::load_voice_modes(document); }

std::string clamp_voice_mode_in(const util::Json& id, const util::Json& configured) {
  return profiles::clamp_voice_mode(id, configured);
}

util::Json default_enhance_block() { return text_enhance::DEFAULT_ENHANCE; }

util::Json voice_mode_active() {
  // Held once, so the mode id and the mode list come from the same snapshot.
  const auto s = settings();
  return profiles::voice_mode_active(util::Json(s->VOICE_MODE), s->VOICE_MODES_CFG);
}

bool has_extra_voice_modes() { return profiles::has_extra_voice_modes(settings()->VOICE_MODES_CFG); }

}  // namespace vv::app
