// Save in the settings window reaches the running app here: the result map rebinds the settings
// globals, the capture tool, the speech engine (now, or once the take in progress has ended),
// the shortcuts and the agent bridge, and the configuration document is written with its
// secrets in the vault.
#include "veltrinvoice/app/settings/settings_apply.h"

#include <QTimer>
#include <algorithm>
#include <exception>
#include <functional>

#include "veltrinvoice/app/config/config_rules.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/button/menu_style.h"
#include "veltrinvoice/app/button/pill.h"
#include "veltrinvoice/app/config/voice_modes.h"
#include "veltrinvoice/bridge/mcp_bridge.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/core/secret_store.h"
#include "veltrinvoice/stt/audio_recorder.h"
#include "veltrinvoice/text/output_actions.h"
#include "veltrinvoice/text/profiles.h"
#include "veltrinvoice/text/vocabulary.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/unicode.h"
#include "veltrinvoice/winsys/autostart.h"

namespace vv::app {

using util::Json;

namespace {

const Json* entry_of(const Json& map, const char* key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

std::string openai_key(const Json& block) {
  const Json& openai = util::field(block, "openai");
  return util::trim(util::string_or_empty(util::field(openai, "api_key")));
}

// The actions whose secrets the vault holds: those the running document names, and any left
// behind by a Save whose file could not be written.
std::vector<std::string> actions_with_secrets(const Json& block) {
  std::vector<std::string> ids = output_actions::definition_ids(block);
  static const std::string prefix = "output_actions.definitions.";
  for (const std::string& name : secret_store::names()) {
    if (name.rfind(prefix, 0) != 0) continue;
    std::string rest = name.substr(prefix.size());
    std::string id;
    if (rest.size() > 5 && rest.compare(rest.size() - 5, 5, ".auth") == 0)
      id = rest.substr(0, rest.size() - 5);
    else if (auto h = rest.find(".headers."); h != std::string::npos)
      id = rest.substr(0, h);
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

std::string display_or_not_set(const HotkeyBinding& b) { return b.display.empty() ? "not set" : b.display; }

// The device a result asks for: "auto", "cpu" or "gpu" as the user picked it.
std::string device_choice(const Json& value) {
  const std::string d = util::trimmed_lower(value);
  return d.empty() ? "auto" : d;
}

}  // namespace

// ---- The result map ---------------------------------------------------------------------------

void apply_shared_openai_key(Json& result, const Json& had_enhance, const Json& had_online) {
  if (!result.is_object()) return;
  Json& enhance = result["enhance"];
  Json& online = result["stt_online"];
  if (!enhance.is_object() || !online.is_object()) return;
  const std::string enhance_key = openai_key(enhance);
  const std::string speech_key = openai_key(online);
  if (enhance_key.empty() && !speech_key.empty() && openai_key(had_enhance).empty()) {
    if (!enhance["openai"].is_object()) enhance["openai"] = Json::object();
    enhance["openai"]["api_key"] = speech_key;
  } else if (speech_key.empty() && !enhance_key.empty() && openai_key(had_online).empty()) {
    if (!online["openai"].is_object()) online["openai"] = Json::object();
    online["openai"]["api_key"] = enhance_key;
  }
}

Json unedited_settings_result(const Settings& s, const ButtonLook& look) {
  Json r = Json::object();
  r["hotkey"] = s.HOTKEY.to_json();
  r["hotkey_mode"] = s.HOTKEY_MODE;
  r["hotkey_hold_ms"] = s.HOTKEY_HOLD_MS;
  r["language"] = s.LANGUAGE.value_or("");
  r["device"] = look.device.empty() ? std::string("auto") : look.device;
  r["speech_model"] = s.SPEECH_MODEL.empty() ? std::string(DEFAULT_SPEECH_MODEL) : s.SPEECH_MODEL;
  r["stt_online"] = s.STT_ONLINE.is_object() ? s.STT_ONLINE : DEFAULT_STT_ONLINE;
  r["insert_mode"] = s.INSERT_MODE;
  r["restore_clipboard"] = s.RESTORE_CLIPBOARD;
  r["live"] = clamp_live(s.LIVE);
  r["auto_stop"] = clamp_auto_stop(s.AUTO_STOP);
  r["cleanup"] = clamp_cleanup(s.CLEANUP);
  r["vocabulary"] = clamp_vocab(s.VOCAB);
  r["auto_update_check"] = s.AUTO_UPDATE_CHECK;
  r["updates_blocked"] = s.UPDATES_BLOCKED;
  r["history_enabled"] = s.HISTORY_PERSIST;
  r["history_retention"] = s.HISTORY_RETENTION;
  r["theme"] = look.theme_mode;
  r["button_layout"] = look.layout;
  r["button_scale"] = clamp_button_scale(Json(look.scale));
  r["button_opacity"] = clamp_button_opacity(Json(look.opacity));
  r["button_idle_fade"] = look.idle_fade;
  r["voice_modes"] = s.VOICE_MODES_CFG.is_array() ? s.VOICE_MODES_CFG : Json::array();
  r["profiles"] = s.PROFILES_CFG.is_array() ? s.PROFILES_CFG : Json::array();
  r["output_actions"] = output_actions::normalize(s.OUTPUT_ACTIONS);
  Json mcp = mcp_bridge::normalize(s.MCP_CFG);
  mcp["token"] = util::string_or_empty(util::field(util::field(s.CONFIG, "mcp"), "token"));
  r["mcp"] = std::move(mcp);
  r["enhance"] = s.ENHANCE.is_object() && !s.ENHANCE.empty() ? s.ENHANCE : default_enhance_block();
  Json veltrin = {{"hotkey", s.VELTRIN_HOTKEY.to_json()},
                  {"hotkey_novoice", s.VELTRIN_NOVOICE_HOTKEY.to_json()},
                  {"delivery", s.VELTRIN_DELIVERY},
                  {"auto_paste_image", s.VELTRIN_AUTO_PASTE}};
  const Json& save_dir = util::field(s.VELTRIN, "save_dir");
  if (save_dir.is_string() && !util::trim(save_dir.get_ref<const std::string&>()).empty())
    veltrin["save_dir"] = util::trim(save_dir.get_ref<const std::string&>());
  veltrin["quality"] = s.VELTRIN_QUALITY;
  const Json* snap = entry_of(s.VELTRIN, "window_snap");
  veltrin["window_snap"] = snap ? util::truthy(*snap) : true;
  r["veltrin"] = std::move(veltrin);
  apply_shared_openai_key(r, s.ENHANCE, s.STT_ONLINE);
  return r;
}

// ---- The button's side ------------------------------------------------------------------------

void FloatingButton::_apply_settings(const util::Json& result_in) {
  // Anything but a map keeps every running value.
  const Json result = result_in.is_object() ? result_in : Json::object();
  auto has = [&](const char* key) { return entry_of(result, key) != nullptr; };
  auto get = [&](const char* key) -> const Json& { return util::field(result, key); };
  const auto before = settings();

  // 1. Shortcuts and how they drive a take.
  rebind_settings([&](Settings& s) {
    if (has("hotkey")) s.HOTKEY = resolve_hotkey(get("hotkey"), DEFAULT_HOTKEY);
    s.HOTKEY_MODE = clamp_hotkey_mode(has("hotkey_mode") ? get("hotkey_mode") : Json(s.HOTKEY_MODE));
    s.HOTKEY_HOLD_MS = clamp_hotkey_hold_ms(has("hotkey_hold_ms") ? get("hotkey_hold_ms") : Json(s.HOTKEY_HOLD_MS));
  });

  // 2-3. The language (no environment fallback here); the old one decides about the engine.
  const std::optional<std::string> prev_language = before->LANGUAGE;
  const Json prev_live = before->LIVE;
  if (has("language")) {
    const std::string lang = util::trim(util::text_form(get("language")));
    rebind_settings([&](Settings& s) { s.LANGUAGE = lang.empty() ? std::nullopt : std::optional<std::string>(lang); });
  }

  // Blocks that hold API keys are taken only as maps: a block of the wrong type keeps the
  // running one rather than the defaults, which would also clear its keys from the vault.
  auto keep_or = [&](const char* key, bool (Json::*shape)() const noexcept) {
    if (!has(key)) return false;
    if ((get(key).*shape)()) return true;
    log(std::string("Settings: ignored '") + key + "' of the wrong type; the current one is kept", "warning");
    return false;
  };

  // 4. The enhancement block; providers are rebuilt from it, warmed a little later.
  if (keep_or("enhance", &Json::is_object)) {
    const Json& e = get("enhance");
    rebind_settings([&](Settings& s) { s.ENHANCE = e.empty() ? default_enhance_block() : clamp_enhance(e); });
  }
  _release_enhancer();
  QTimer::singleShot(1500, this, [this] { _prewarm_enhancer(); });

  // 5-7. Delivery, live, auto-stop, clean-up, vocabulary, history.
  rebind_settings([&](Settings& s) {
    if (has("insert_mode")) {
      std::string mode = util::trimmed_lower(get("insert_mode"));
      if (mode.empty()) mode = DEFAULT_INSERT_MODE;
      s.INSERT_MODE = std::find(INSERT_MODES.begin(), INSERT_MODES.end(), mode) != INSERT_MODES.end()
                          ? mode
                          : std::string(DEFAULT_INSERT_MODE);
    }
    if (has("restore_clipboard")) s.RESTORE_CLIPBOARD = util::truthy(get("restore_clipboard"));
    s.RESTORE_CLIPBOARD_DELAY_MS = clamp_restore_delay_ms(
        has("restore_clipboard_delay_ms") ? get("restore_clipboard_delay_ms") : Json(s.RESTORE_CLIPBOARD_DELAY_MS));
    s.LIVE = clamp_live(has("live") ? get("live") : s.LIVE);
    s.AUTO_STOP = clamp_auto_stop(has("auto_stop") ? get("auto_stop") : s.AUTO_STOP);
    s.CLEANUP = clamp_cleanup(has("cleanup") ? get("cleanup") : s.CLEANUP);
    s.VOCAB = clamp_vocab(has("vocabulary") ? get("vocabulary") : s.VOCAB);
    if (has("history_enabled")) s.HISTORY_PERSIST = util::truthy(get("history_enabled"));
    s.HISTORY_RETENTION =
        clamp_history_retention(has("history_retention") ? get("history_retention") : Json(s.HISTORY_RETENTION));
  });
  if (recorder) recorder->set_bias_terms(vocabulary::canonical_terms(settings()->VOCAB));
  if (settings()->HISTORY_PERSIST) {
    _trim_history();
    _save_history_soon();
  }

  // 8. Updates. Blocking them forgets the update found and its badge.
  rebind_settings([&](Settings& s) {
    if (has("auto_update_check")) s.AUTO_UPDATE_CHECK = util::truthy(get("auto_update_check"));
    if (has("updates_blocked")) s.UPDATES_BLOCKED = util::truthy(get("updates_blocked"));
  });
  if (settings()->UPDATES_BLOCKED) {
    _available_update.reset();
    _deferred_update_toast.reset();
    _update_tray_icon();
  }

  // 9. The theme.
  if (has("theme")) {
    std::string theme = util::trimmed_lower(get("theme"));
    if (theme.empty()) theme = DEFAULT_THEME;
    if (std::find(THEME_MODES.begin(), THEME_MODES.end(), theme) == THEME_MODES.end()) theme = DEFAULT_THEME;
    rebind_settings([&](Settings& s) { s.THEME = theme; });
  }
  try {
    apply_theme_mode(settings()->THEME);
  } catch (const std::exception& e) {
    log(std::string("Settings: the theme could not be applied: ") + e.what(), "warning");
  }

  // 10-11. The capture block and the capture tool's configuration.
  if (has("veltrin")) {
    Json v = get("veltrin").is_object() ? get("veltrin") : Json::object();
    // The window snap is the overlay's own switch, not a settings control: a result without it
    // keeps the running choice rather than the default.
    if (!entry_of(v, "window_snap")) {
      if (const Json* snap = entry_of(before->VELTRIN, "window_snap")) v["window_snap"] = *snap;
    }
    const Json block = veltrin_block(Json{{"veltrin", v}});
    rebind_settings([&](Settings& s) {
      s.VELTRIN = block;
      s.VELTRIN_HOTKEY = resolve_hotkey(block["hotkey"], DEFAULT_VELTRIN_HOTKEY);
      s.VELTRIN_NOVOICE_HOTKEY = resolve_hotkey(block["hotkey_novoice"], DEFAULT_VELTRIN_NOVOICE_HOTKEY);
      s.VELTRIN_DELIVERY = block["delivery"].get<std::string>();
      s.VELTRIN_AUTO_PASTE = block["auto_paste_image"].get<bool>();
      s.VELTRIN_QUALITY = block["quality"].get<std::string>();
    });
  }
  _apply_veltrin_settings();

  // 12. The button's look.
  const double scale = clamp_button_scale(has("button_scale") ? get("button_scale") : Json(_scale));
  const double opacity = clamp_button_opacity(has("button_opacity") ? get("button_opacity") : Json(_opacity));
  const bool idle_fade = has("button_idle_fade") ? util::truthy(get("button_idle_fade")) : _idle_fade;
  const std::string layout = clamp_button_layout(has("button_layout") ? get("button_layout") : Json(_layout_dir));
  rebind_settings([&](Settings& s) {
    s.BUTTON_SCALE = scale;
    s.BUTTON_OPACITY = opacity;
    s.BUTTON_IDLE_FADE = idle_fade;
    s.BUTTON_LAYOUT = layout;
  });
  set_button_scale(scale);
  set_button_opacity(opacity);
  _idle_fade = idle_fade;
  set_button_layout(layout);

  // 13. Voice modes, profiles, output actions and the bridge block. A list or block the result
  // lacks, or holds in the wrong shape, keeps the running one: falling back to the built-in
  // presets or an empty list here would throw away the user's own (and the vault's secrets of
  // their actions with them).
  const bool take_modes = keep_or("voice_modes", &Json::is_array);
  const bool take_profiles = keep_or("profiles", &Json::is_array);
  const bool take_actions = keep_or("output_actions", &Json::is_object);
  const bool take_mcp = keep_or("mcp", &Json::is_object);
  rebind_settings([&](Settings& s) {
    if (take_modes) s.VOICE_MODES_CFG = profiles::load_voice_modes(result);
    if (take_profiles) s.PROFILES_CFG = load_profiles(result);
    if (take_actions) s.OUTPUT_ACTIONS = load_output_actions(result);
    if (take_mcp) s.MCP_CFG = load_mcp(result);
    // 14. A selected mode that is gone or disabled falls back to the plain mode.
    s.VOICE_MODE = profiles::clamp_voice_mode(Json(s.VOICE_MODE), s.VOICE_MODES_CFG);
  });
  const Json active = voice_mode_active();
  _mode_tab->set_color(QString::fromStdString(active.value("color", std::string(C_ACCENT))));
  if (has_extra_voice_modes()) {
    if (_hover_tab->isVisible()) {
      _position_mode_tab();
      _mode_tab->show();
      _mode_tab->raise();
    }
  } else {
    _mode_tab->hide();
  }

  // 15-18. The speech engine: changed now when the button is idle, else once the take ends.
  // Without a recorder (widget tests) the setting itself stands for the engine's device.
  const std::string current_override =
      recorder ? recorder->device_override() : (before->DEVICE == "auto" ? std::string() : before->DEVICE);
  const std::string device =
      has("device") ? device_choice(get("device")) : (current_override.empty() ? std::string("auto") : current_override);
  const std::string override_choice = device == "auto" ? std::string() : device;
  std::string model = has("speech_model") ? util::trim(util::text_form(get("speech_model"))) : before->SPEECH_MODEL;
  if (model.empty()) model = DEFAULT_SPEECH_MODEL;
  const Json online = keep_or("stt_online", &Json::is_object) ? merge_stt_online(get("stt_online")) : before->STT_ONLINE;
  const bool model_changed = model != before->SPEECH_MODEL || online != before->STT_ONLINE;
  rebind_settings([&](Settings& s) {
    s.SPEECH_MODEL = model;
    s.STT_ONLINE = online;
  });
  const Json new_live = settings()->LIVE;
  const auto cadence = [](const Json& live) { return util::string_or_empty(util::field(live, "cadence")); };
  const bool streaming_touched =
      (cadence(prev_live) == "streaming" || cadence(new_live) == "streaming") &&
      (cadence(prev_live) != cadence(new_live) || util::field(prev_live, "endpoint_ms") != util::field(new_live, "endpoint_ms"));
  const bool engine_change = model_changed || prev_language != settings()->LANGUAGE ||
                             override_choice != current_override || streaming_touched;
  bool parked = false;
  if (engine_change) {
    if (_state == "ready" || _state == "error") {
      _pending_engine_apply.reset();
      try {
        _apply_engine_change(override_choice, model, online, model_changed);
      } catch (const std::exception& e) {
        log(std::string("Settings: the speech engine could not be changed: ") + e.what(), "warning");
      }
    } else {
      _pending_engine_apply =
          Json{{"override", override_choice}, {"model", model}, {"online", online}, {"model_changed", model_changed}};
      parked = true;
      log("Engine change requested mid-activity \u2014 deferred until idle");
      _kick_tick();
    }
  }
  std::string applied_device = device;
  if (!parked && recorder) applied_device = recorder->device_override().empty() ? "auto" : recorder->device_override();
  rebind_settings([&](Settings& s) { s.DEVICE = applied_device; });

  // 19-20. The configuration document: a new copy with what was applied, then written.
  const auto now = settings();
  Json doc = now->CONFIG.is_object() ? now->CONFIG : Json::object();
  doc["hotkey"] = now->HOTKEY.to_json();
  doc["hotkey_mode"] = now->HOTKEY_MODE;
  doc["hotkey_hold_ms"] = now->HOTKEY_HOLD_MS;
  doc["language"] = now->LANGUAGE.value_or("");
  doc["device"] = now->DEVICE;
  doc["speech_model"] = now->SPEECH_MODEL;
  doc["stt_online"] = now->STT_ONLINE;
  doc["insert_mode"] = now->INSERT_MODE;
  doc["restore_clipboard"] = now->RESTORE_CLIPBOARD;
  doc["restore_clipboard_delay_ms"] = now->RESTORE_CLIPBOARD_DELAY_MS;
  doc["live"] = now->LIVE;
  doc["auto_stop"] = now->AUTO_STOP;
  doc["cleanup"] = now->CLEANUP;
  doc["vocabulary"] = now->VOCAB;
  doc["history_enabled"] = now->HISTORY_PERSIST;  // what was applied, not a default
  doc["history_retention"] = now->HISTORY_RETENTION;
  doc["auto_update_check"] = now->AUTO_UPDATE_CHECK;
  doc["updates_blocked"] = now->UPDATES_BLOCKED;
  doc["theme"] = now->THEME;
  doc["button_layout"] = now->BUTTON_LAYOUT;
  doc["button_scale"] = now->BUTTON_SCALE;
  doc["button_opacity"] = now->BUTTON_OPACITY;
  doc["button_idle_fade"] = now->BUTTON_IDLE_FADE;
  doc["voice_modes"] = now->VOICE_MODES_CFG;
  doc["voice_mode"] = now->VOICE_MODE;
  doc["profiles"] = now->PROFILES_CFG;
  doc["output_actions"] = now->OUTPUT_ACTIONS;
  Json mcp = now->MCP_CFG;
  std::string token = util::string_or_empty(util::field(get("mcp"), "token"));
  if (token.empty()) token = _mcp_token();
  mcp["token"] = token;
  doc["mcp"] = std::move(mcp);
  doc["enhance"] = now->ENHANCE;
  doc["veltrin"] = now->VELTRIN;
  doc.erase("snap");
  const bool saved = replace_config(doc);
  // Only once config.json no longer names them: a failed write keeps the removed actions'
  // secrets, which the file on disk still points at.
  if (saved)
    output_actions::_sweep_output_action_secrets(actions_with_secrets(before->OUTPUT_ACTIONS),
                                                 output_actions::definition_ids(now->OUTPUT_ACTIONS));

  // 21. Secrets the vault could not keep.
  if (!secret_store::consume_persist_failures().empty())
    _toast(QStringLiteral("Couldn't securely save your API key(s) \u2014 the secure store was unavailable, so they'll "
                          "work this session but won't be remembered. Re-enter them once your keychain/keyring is "
                          "unlocked."),
           8000);

  // 22.
  const auto s = settings();
  const util::Json& provider = util::field(s->ENHANCE, "provider");
  log("Settings applied \u2014 hotkey=" + display_or_not_set(s->HOTKEY) + "  language=" + s->LANGUAGE.value_or("auto") +
      "  device=" + s->DEVICE + "  insert_mode=" + s->INSERT_MODE + "  button_scale=" +
      util::printed_form(Json(s->BUTTON_SCALE)) + "  button_opacity=" + util::printed_form(Json(s->BUTTON_OPACITY)) +
      "  enhance=" + (provider.is_null() ? std::string("None") : util::printed_form(provider)) + "  veltrin=" +
      display_or_not_set(s->VELTRIN_HOTKEY) + "+" + display_or_not_set(s->VELTRIN_NOVOICE_HOTKEY) + "/" +
      s->VELTRIN_DELIVERY);

  // 23-24. The shortcuts with their new bindings, and the agent bridge.
  try {
    _stop_hotkey_listener();
    _start_global_hotkey_listener();
  } catch (const std::exception& e) {
    log(std::string("Settings: the shortcuts could not be rebound: ") + e.what(), "warning");
  }
  try {
    _apply_bridge_settings();
  } catch (const std::exception& e) {
    log(std::string("Settings: the agent bridge could not be updated: ") + e.what(), "warning");
  }
}

void FloatingButton::_apply_autostart_answer(const std::function<std::optional<bool>()>& desired) {
  std::optional<bool> want;
  try {
    want = desired();
  } catch (const std::exception& e) {
    log(std::string("Start at login: the settings window could not tell: ") + e.what(), "warning");
    return;
  }
  if (!want || *want == autostart::is_enabled()) return;
  const auto [ok, detail] = autostart::set_enabled(*want);
  if (ok) return;
  _toast(detail.empty() ? QStringLiteral("Couldn't update the start-at-login entry.") : QString::fromStdString(detail),
         8000);
}

}  // namespace vv::app
