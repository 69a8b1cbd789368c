#include "veltrinvoice/app/settings/settings_inputs.h"

#include <algorithm>

#include "veltrinvoice/app/config/config_rules.h"
#include "veltrinvoice/bridge/mcp_bridge.h"
#include "veltrinvoice/text/text_enhance.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/unicode.h"
#include "veltrinvoice/veltrin/quality.h"

namespace vv::app {

namespace {

using util::Json;

// A binding map with its `combo` (even a cleared one) is kept; anything else, an empty map
// included, gives the default.
HotkeyBinding binding_or(const Json& value, const HotkeyBinding& fallback) { return resolve_hotkey(value, fallback); }

// Trimmed text, none when that leaves nothing.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = util::trim(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

// The records of a list, copied; anything that is not a record is left out (a list, even an
// empty one, stays a list).
Json record_copies(const Json& value) {
  Json out = Json::array();
  if (!value.is_array()) return out;
  for (const Json& item : value)
    if (item.is_object()) out.push_back(item);
  return out;
}

template <std::size_t N>
bool one_of(const std::string& v, const std::array<std::string_view, N>& allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

}  // namespace

Json empty_output_actions() {
  return Json{{"definitions", Json::object()},
              {"default", {{"chain", Json::array()}, {"deliver", "normal"}}},
              {"by_mode", Json::object()}};
}

SettingsWorking normalize_settings_inputs(const SettingsInputs& in) {
  SettingsWorking w;
  w.hotkey = binding_or(in.hotkey, DEFAULT_HOTKEY);
  w.language = trimmed_or_none(in.language);
  w.enhance = in.enhance.is_object() && !in.enhance.empty() ? in.enhance : text_enhance::DEFAULT_ENHANCE;
  w.device = util::trim(in.device).empty() ? std::string("auto") : in.device;
  w.hotkey_mode = clamp_hotkey_mode(in.hotkey_mode);
  w.hotkey_hold_ms = clamp_hotkey_hold_ms(in.hotkey_hold_ms);
  w.speech_model = in.speech_model && !in.speech_model->empty() ? *in.speech_model : std::string(DEFAULT_SPEECH_MODEL);
  w.button_scale = clamp_button_scale(in.button_scale);
  w.button_opacity = clamp_button_opacity(in.button_opacity);
  w.button_idle_fade = in.button_idle_fade;
  w.insert_mode = util::to_lower(util::trim(in.insert_mode));
  if (w.insert_mode.empty()) w.insert_mode = "smart";
  w.restore_clipboard = in.restore_clipboard;
  w.live = clamp_live(in.live);
  w.auto_stop = clamp_auto_stop(in.auto_stop);
  w.cleanup = clamp_cleanup(in.cleanup);
  w.vocabulary = clamp_vocab(in.vocabulary);
  w.veltrin_hotkey = binding_or(in.veltrin_hotkey, DEFAULT_VELTRIN_HOTKEY);
  w.veltrin_delivery = one_of(in.veltrin_delivery, VELTRIN_DELIVERY_MODES) ? in.veltrin_delivery : std::string("auto");
  w.veltrin_auto_paste = in.veltrin_auto_paste;
  w.veltrin_novoice_hotkey = binding_or(in.veltrin_novoice_hotkey, DEFAULT_VELTRIN_NOVOICE_HOTKEY);
  w.veltrin_save_dir = trimmed_or_none(in.veltrin_save_dir);
  w.veltrin_quality = veltrin::quality::normalize(in.veltrin_quality);
  w.theme_mode = one_of(in.theme_mode, THEME_MODES) ? in.theme_mode : std::string("system");
  w.button_layout = clamp_button_layout(in.button_layout);
  w.voice_modes = record_copies(in.voice_modes);
  w.profiles = record_copies(in.profiles);
  w.output_actions = in.output_actions.is_object() ? in.output_actions : empty_output_actions();
  // Each provider's entry of the given block, or the defaults when it holds none.
  w.stt_online = Json::object();
  if (in.stt_online.is_object())
    for (const auto& [provider, entry] : in.stt_online.items())
      if (entry.is_object()) w.stt_online[provider] = entry;
  if (w.stt_online.empty()) w.stt_online = DEFAULT_STT_ONLINE;
  w.auto_update_check = in.auto_update_check;
  w.updates_blocked = in.updates_blocked;
  w.history_enabled = in.history_enabled;
  w.history_retention = clamp_history_retention(in.history_retention);
  w.available_update = in.available_update;
  w.mcp = mcp_bridge::normalize(util::object_or_empty(in.mcp));
  // A token is text; anything else would only ever fail the bridge's check.
  w.mcp["token"] = util::string_or_empty(util::field(in.mcp, "token"));
  return w;
}

}  // namespace vv::app
