#pragma once
// How a per-app profile shapes one dictation: the application captured when a take starts, the
// matched profile, the effective clean-up, vocabulary and voice mode, the on-device text passes,
// the history meta of the dictation and the key pressed after a landed paste.
//
// The floating button calls these on the GUI thread with the settings globals it holds (passed
// in as `DictationSettings`) and the identity its recorder captured for the take, so every
// caption, segment and transcript of one take sees the same profile.
#include <QObject>

#include <optional>
#include <string>
#include <string_view>

#include "veltrinvoice/app/config/config_rules.h"
#include "veltrinvoice/text/output_actions.h"
#include "veltrinvoice/text/profiles.h"
#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/winsys/text_insert.h"
#include "veltrinvoice/winsys/window_system.h"

namespace vv::app {

using util::Json;

// The settings globals the functions here read; written only by the settings save.
struct DictationSettings {
  Json cleanup = DEFAULT_CLEANUP;                                // CLEANUP
  Json vocab = DEFAULT_VOCAB;                                    // VOCAB
  std::string language;                                          // LANGUAGE ("" = automatic)
  Json voice_modes = Json::array();                              // VOICE_MODES_CFG
  Json voice_mode = "voice";                                     // VOICE_MODE
  Json profiles = Json::array();                                 // PROFILES_CFG
  Json output_actions = output_actions::DEFAULT_OUTPUT_ACTIONS;  // OUTPUT_ACTIONS
};

// "p_" followed by 8 lower-case hex digits of a random UUID; for a profile the user adds.
std::string _new_profile_id();

// Some profile is enabled (absent counts as enabled) and bound to an app_id.
bool _profiles_enabled_any(const Json& profiles);

// At take start: the foreground application's identity, but only when some profile or some
// output-action route could use it. Never fails: any failure of the backend gives nothing.
// `backend` defaults to the session's window system.
std::optional<winsys::AppIdentity> _capture_profile_ctx(const DictationSettings& settings,
                                                        winsys::WindowSystem* backend = nullptr);

// The profile matching the identity captured for the take, or nothing.
std::optional<Json> _profile_for(const std::optional<winsys::AppIdentity>& captured, const Json& profiles);
// `resolve` of `_profile_for`: the override block of the take (all-inherit without a match).
Json _profile_override_for(const std::optional<winsys::AppIdentity>& captured, const Json& profiles);

// Effective settings under an override block (null or a non-map: inherit everything).
// Clean-up "on" lifts an "off" strength to "light"; "off" turns the built-in tier off (the
// user's own rules still run when switched on).
Json _profile_cleanup_cfg(const Json& ov, const Json& cleanup);
// Vocabulary "on"/"off" sets `enabled` (the built-in baseline applies either way).
Json _profile_vocab_cfg(const Json& ov, const Json& vocab);
// "raw": the plain mode; another id: that mode while it exists; else the selected mode.
Json _profile_voice_mode(const Json& ov, const Json& voice_modes, const Json& selected);

// The on-device passes for a whole transcript, a live segment or a streaming caption: clean-up
// with sentence capitalisation when clean-up is active, then the vocabulary pass; trailing white
// space removed. The language is the configured one, else the recorder's last detected one,
// else "en".
std::string _apply_text_overrides(std::string_view text, const Json& ov, const DictationSettings& settings,
                                  std::string_view last_language = {});

// The history meta of a dictation: {cleanup, vocab, profile, actions: []}.
Json _build_dictation_meta(const Json& ov, const DictationSettings& settings);

// Presses the override's after-insert combo into the focused window `delay_ms` later (GUI
// thread timer), when the combo is set and either no outcome is given (the caller knows the
// text landed) or the outcome is a landed paste. The combo is fixed now; the timer lives as
// long as `context` (the application when null).
void _send_profile_after_insert(const Json& ov, std::optional<PasteOutcome> outcome, QObject* context = nullptr,
                                int delay_ms = profiles::AFTER_INSERT_DELAY_MS);

}  // namespace vv::app
