#pragma once
// What Save hands back and how the running app takes it: the shared OpenAI key rule of the
// settings result, and the result an untouched settings window returns. The button's side
// (`_apply_settings`, start at login, the theme switch) is settings_apply.cpp; the reload helpers
// of the settings globals live with them (config/settings_globals.h).
#include <string>

#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/util/json_text.h"

namespace vv::app {

// One OpenAI key entered on either the speech page or the AI enhancement page serves both when
// the other block had none; a key the user cleared in a block that had one stays cleared.
// `had_enhance` and `had_online` are the window's working copies (inputs plus what the speech
// page stored while the user moved between providers).
void apply_shared_openai_key(util::Json& result, const util::Json& had_enhance, const util::Json& had_online);

// What the button shows the settings window beyond the settings snapshot.
struct ButtonLook {
  double scale = 1.0;
  double opacity = 1.0;
  bool idle_fade = true;
  std::string layout = "horizontal";
  std::string theme_mode = "system";
  std::string device = "auto";  // the recorder's override, or "auto"
};

// The result map of a settings window whose controls nobody touched: every key the window
// returns, from the same values the button hands it. A page that is not built yet passes its
// inputs through this way, so a Save never resets what the user cannot see.
util::Json unedited_settings_result(const Settings& s, const ButtonLook& look);

}  // namespace vv::app
