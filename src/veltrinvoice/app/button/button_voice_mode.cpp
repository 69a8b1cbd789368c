// Switching the active voice mode, from the mode picker or a mode's own shortcut: the choice
// is published, shown on the mode dot and kept in the configuration for the next start, and
// the enhancement model follows it (warmed for an AI mode, dropped after a while in the plain
// mode).
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/button/menu_style.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/app/config/voice_modes.h"
#include "veltrinvoice/core/logging_setup.h"

namespace vv::app {

void FloatingButton::_set_voice_mode(const std::string& mode_id) {
  const auto before = settings();
  const std::string id = clamp_voice_mode_in(util::Json(mode_id), before->VOICE_MODES_CFG);
  if (id != before->VOICE_MODE) log("Input mode \xE2\x86\x92 " + id);
  rebind_settings([&](Settings& s) { s.VOICE_MODE = id; });
  const util::Json mode = voice_mode_active();
  _mode_tab->set_color(QString::fromStdString(mode.value("color", std::string(C_ACCENT))));
  // Written even when the mode did not change: the file then says what the app shows.
  util::Json doc = settings()->CONFIG.is_object() ? settings()->CONFIG : util::Json::object();
  doc["voice_mode"] = id;
  replace_config(std::move(doc));
  const auto title = mode.find("title");
  setToolTip(plain_tooltip(QString::fromStdString(
      "Input mode: " + (title != mode.end() && title->is_string() ? title->get<std::string>() : id))));
  if (id == "voice") {
    _schedule_enhancer_unload();
  } else {
    _cancel_enhancer_unload();
    _prewarm_enhancer();
  }
}

}  // namespace vv::app
