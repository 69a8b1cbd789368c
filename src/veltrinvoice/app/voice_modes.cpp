/*
 * Gives fixed answers to voice-mode queries: the active mode is "voice", there are no extra modes,
 * and the configured modes, profiles, output actions and enhance block are empty. Arguments are
 * ignored throughout.
 */
#include "veltrinvoice/app/voice_modes.h"

#include "veltrinvoice/app/settings_globals.h"

namespace vv::app {

util::Json load_configured_voice_modes(const util::Json&) { return util::Json::array(); }
std::string clamp_voice_mode_in(const util::Json&, const util::Json&) { return "voice"; }
util::Json load_profiles(const util::Json&) { return util::Json::array(); }
util::Json normalize_output_actions(const util::Json&) { return util::Json::object(); }
util::Json default_enhance_block() { return util::Json::object(); }
util::Json voice_mode_active() { return util::Json{{"id", "voice"}, {"title", "Voice"}, {"color", "#4F8FF0"}}; }
bool has_extra_voice_modes() { return false; }

}  // namespace vv::app
