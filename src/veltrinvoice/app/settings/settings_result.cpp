// The result map of Save, built from the pages' controls and the working copies.
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_apply.h"

namespace vv::app {

using util::Json;

// Every key starts from the working copy, so a page that does not edit a value (or is not
// built) passes it through unchanged and a Save never resets what the user cannot see. Each
// page overwrites its own keys from its controls.
util::Json SettingsDialog::result_config() {
  // Pages are built when first shown; one never shown is built now, hidden, so that its
  // controls give their values exactly as if the user had looked at it and left it alone.
  _ensure_all_pages();
  Json r = Json::object();
  r["hotkey"] = _w.hotkey.to_json();
  r["hotkey_mode"] = _w.hotkey_mode;
  r["hotkey_hold_ms"] = _w.hotkey_hold_ms;
  r["language"] = _w.language.value_or("");
  r["device"] = _w.device.empty() ? std::string("auto") : _w.device;
  r["speech_model"] = _w.speech_model;
  r["stt_online"] = _w.stt_online;
  r["insert_mode"] = _w.insert_mode;
  r["restore_clipboard"] = _w.restore_clipboard;
  r["live"] = _w.live;
  r["auto_stop"] = _w.auto_stop;
  r["cleanup"] = _w.cleanup;
  r["vocabulary"] = _w.vocabulary;
  r["auto_update_check"] = _w.auto_update_check;
  r["updates_blocked"] = _w.updates_blocked;
  r["history_enabled"] = _w.history_enabled;
  r["history_retention"] = _w.history_retention;
  r["theme"] = _w.theme_mode;
  r["button_layout"] = _w.button_layout;
  r["button_scale"] = _w.button_scale;
  r["button_opacity"] = _w.button_opacity;
  r["button_idle_fade"] = _w.button_idle_fade;
  r["voice_modes"] = _w.voice_modes;
  r["profiles"] = _w.profiles;
  r["output_actions"] = _w.output_actions;
  r["mcp"] = _w.mcp;
  r["enhance"] = _w.enhance;
  Json veltrin = {{"hotkey", _w.veltrin_hotkey.to_json()},
                  {"hotkey_novoice", _w.veltrin_novoice_hotkey.to_json()},
                  {"delivery", _w.veltrin_delivery},
                  {"auto_paste_image", _w.veltrin_auto_paste}};
  if (_w.veltrin_save_dir) veltrin["save_dir"] = *_w.veltrin_save_dir;
  veltrin["quality"] = _w.veltrin_quality;
  r["veltrin"] = std::move(veltrin);
  _result_general(r);
  _result_capture(r);
  _result_speech(r);
  _result_enhancement(r);
  _result_voice_modes(r);
  _result_cleanup(r);
  _result_vocabulary(r);
  _result_profiles(r);
  _result_output_actions(r);
  _result_connect_ai(r);
  _result_history(r);
  _result_appearance(r);
  _result_updates(r);
  apply_shared_openai_key(r, _w.enhance, _w.stt_online);
  return r;
}

}  // namespace vv::app
