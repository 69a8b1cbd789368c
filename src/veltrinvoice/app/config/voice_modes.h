#pragma once
// The app's view of the voice modes, the per-app profiles and the output actions: the
// derivations of their settings globals from the configuration document, and the lookups
// over the current globals that the button asks (the mode dot's colour and title, whether
// the dot shows at all).
#include <string>

#include "veltrinvoice/util/json_text.h"

namespace vv::app {

// ---- Derivations (used by derive_settings) ----
util::Json load_configured_voice_modes(const util::Json& document);
std::string clamp_voice_mode_in(const util::Json& id, const util::Json& configured);
// A fresh copy of the default enhancement block.
util::Json default_enhance_block();

// ---- Over the current settings globals ----
// The record of the selected mode, else the plain mode.
util::Json voice_mode_active();
// At least one configured mode is enabled: the mode dot shows only then.
bool has_extra_voice_modes();

}  // namespace vv::app
