#pragma once
// The settings the running app consults, derived once from the configuration document at
// start-up through the clamps, and rebound as whole values by the settings apply. Every part
// reads the current value when it acts, so a change takes effect at its next use.
//
// The whole set is published as one immutable snapshot behind a shared pointer: a worker
// thread (transcription, model load, update check, scroll capture) that takes `settings()`
// always sees either the old or the new whole value. Only the GUI thread publishes.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "veltrinvoice/core/config.h"
#include "veltrinvoice/util/env.h"
#include "veltrinvoice/util/json_text.h"

namespace vv::app {

struct Settings {
  util::Json CONFIG = util::Json::object();  // the whole document
  HotkeyBinding HOTKEY;
  std::string HOTKEY_MODE = "toggle";
  std::int64_t HOTKEY_HOLD_MS = 400;
  std::optional<std::string> LANGUAGE;  // none: automatic detection
  std::string DEVICE = "auto";
  std::string SPEECH_MODEL;
  util::Json STT_ONLINE = util::Json::object();
  util::Json ENHANCE = util::Json::object();
  std::string INSERT_MODE = "smart";
  bool RESTORE_CLIPBOARD = true;
  std::int64_t RESTORE_CLIPBOARD_DELAY_MS = 180;
  std::string THEME = "system";
  bool AUTO_UPDATE_CHECK = true;
  bool UPDATES_BLOCKED = false;
  util::Json VELTRIN = util::Json::object();
  HotkeyBinding VELTRIN_HOTKEY;
  HotkeyBinding VELTRIN_NOVOICE_HOTKEY;
  std::string VELTRIN_DELIVERY = "auto";
  bool VELTRIN_AUTO_PASTE = true;
  std::string VELTRIN_QUALITY = "high";
  util::Json LIVE = util::Json::object();
  util::Json AUTO_STOP = util::Json::object();
  util::Json CLEANUP = util::Json::object();
  util::Json VOCAB = util::Json::object();
  bool HISTORY_PERSIST = false;
  std::int64_t HISTORY_RETENTION = 200;
  double BUTTON_SCALE = 1.0;
  double BUTTON_OPACITY = 1.0;
  std::string BUTTON_LAYOUT = "horizontal";
  bool BUTTON_IDLE_FADE = true;
  util::Json VOICE_MODES_CFG = util::Json::array();
  std::string VOICE_MODE = "voice";
  util::Json PROFILES_CFG = util::Json::array();
  util::Json OUTPUT_ACTIONS = util::Json::object();
  util::Json MCP_CFG = util::Json::object();
};

// Every global derived from `document` in table order; `whisper_lang` is the environment's
// fallback speech language.
Settings derive_settings(const util::Json& document, const std::optional<std::string>& whisper_lang);

// "Config loaded — hotkey={display}  language={language}  enhance={provider}".
std::string config_loaded_line(const Settings& s);

// The current snapshot (any thread).
std::shared_ptr<const Settings> settings();
// Replaces the snapshot (GUI thread).
void publish_settings(Settings s);
// Copies the snapshot, lets `change` edit the copy, and publishes it (GUI thread).
void rebind_settings(const std::function<void(Settings&)>& change);
// Replaces the configuration document with `document` and writes it with `save_config`.
// Returns what the write returned.
bool replace_config(util::Json document);

// The model-retirement sweep of the document at start-up, in place; true when it changed
// something. Empty until the app installs one (`_model_retirement_sweep`).
using RetirementSweep = std::function<bool(util::Json& document)>;
void set_retirement_sweep(RetirementSweep sweep);
// The real sweep: model retirement with the settings' own defaults and the hub's cache.
bool _model_retirement_sweep(util::Json& document);
// Runs the sweep on a copy of `document` and adopts the copy only when the sweep went
// through, saving it when the sweep changed it. A failure logs "model-retirement sweep
// failed: {e}" and leaves `document` exactly as it was.
void _startup_retirement_sweep(util::Json& document);

// The module load of the desktop app, before any window: logging, the configuration
// document (secrets reconciled with the vault), the retirement sweep, the globals and the
// "Config loaded" line. Never throws for a bad document.
void load_app_module();

// True when the toolkit's platform name starts with "wayland".
bool _is_wayland();

// The link colours of the application palette follow the theme's accent.
void _apply_link_palette();

// Reload helpers: each takes a configuration map (anything else counts as empty) and returns a
// fresh value.
// The profiles `load` of the map's `profiles`: records coerced, malformed ones and repeated ids
// dropped; absent gives an empty list.
util::Json load_profiles(const util::Json& map);
// The output-actions `normalize` of the map's `output_actions`; absent gives the inert block.
util::Json load_output_actions(const util::Json& map);
// The bridge block `normalize` of the map's `mcp`; absent gives the disabled default block. No
// token: that lives in the vault.
util::Json load_mcp(const util::Json& map);

}  // namespace vv::app
