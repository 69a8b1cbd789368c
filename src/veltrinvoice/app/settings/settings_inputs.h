#pragma once
// What the floating button hands the settings window when it opens it, and the working copies
// the window makes of it on entry. The window edits only these copies; nothing reaches the
// running app before Save. Blocks are fresh copies, never shared with the settings snapshot.
#include <cstdint>
#include <optional>
#include <string>

#include "veltrinvoice/core/config.h"
#include "veltrinvoice/update/update_types.h"
#include "veltrinvoice/util/json_text.h"

namespace vv::app {

// The newest update the button knows of, or none.
using AvailableUpdate = std::optional<updater::UpdateInfo>;

// The constructor inputs as given, each with the default that applies when the caller does not
// set it. Json fields may hold anything (null means absent); the entry rules make them valid.
struct SettingsInputs {
  util::Json hotkey;  // a binding map
  std::optional<std::string> language;
  util::Json enhance;
  std::string device = "auto";
  util::Json hotkey_mode = "toggle";
  util::Json hotkey_hold_ms = 400;
  std::optional<std::string> speech_model;
  util::Json button_scale = 1.0;
  util::Json button_opacity = 1.0;
  bool button_idle_fade = true;
  std::string insert_mode = "smart";
  bool restore_clipboard = true;
  util::Json live;
  util::Json auto_stop;
  util::Json cleanup;
  util::Json vocabulary;
  util::Json veltrin_hotkey;
  std::string veltrin_delivery = "auto";
  bool veltrin_auto_paste = true;
  util::Json veltrin_novoice_hotkey;
  std::optional<std::string> veltrin_save_dir;
  util::Json veltrin_quality = "high";
  std::string theme_mode = "system";
  util::Json button_layout = "horizontal";
  util::Json voice_modes;
  util::Json profiles;
  util::Json output_actions;
  util::Json stt_online;
  bool auto_update_check = true;
  bool updates_blocked = false;
  bool history_enabled = false;
  util::Json history_retention = 200;
  AvailableUpdate available_update;
  util::Json mcp;
};

// The window's working copies: every input made valid by its entry rule.
struct SettingsWorking {
  HotkeyBinding hotkey;
  std::optional<std::string> language;  // none: automatic
  util::Json enhance = util::Json::object();
  std::string device = "auto";
  std::string hotkey_mode = "toggle";
  std::int64_t hotkey_hold_ms = 400;
  std::string speech_model;
  double button_scale = 1.0;
  double button_opacity = 1.0;
  bool button_idle_fade = true;
  std::string insert_mode = "smart";
  bool restore_clipboard = true;
  util::Json live = util::Json::object();
  util::Json auto_stop = util::Json::object();
  util::Json cleanup = util::Json::object();
  util::Json vocabulary = util::Json::object();
  HotkeyBinding veltrin_hotkey;
  std::string veltrin_delivery = "auto";
  bool veltrin_auto_paste = true;
  HotkeyBinding veltrin_novoice_hotkey;
  std::optional<std::string> veltrin_save_dir;
  std::string veltrin_quality = "high";
  std::string theme_mode = "system";
  std::string button_layout = "horizontal";
  util::Json voice_modes = util::Json::array();
  util::Json profiles = util::Json::array();
  util::Json output_actions = util::Json::object();
  util::Json stt_online = util::Json::object();
  bool auto_update_check = true;
  bool updates_blocked = false;
  bool history_enabled = false;
  std::int64_t history_retention = 200;
  AvailableUpdate available_update;
  util::Json mcp = util::Json::object();  // the normalised block plus `token`
};

// The entry rules: defaults for what is absent or empty, clamps for the rest. Never throws.
SettingsWorking normalize_settings_inputs(const SettingsInputs& in);

// The output-actions block a window starts from when it is given none.
util::Json empty_output_actions();

}  // namespace vv::app
