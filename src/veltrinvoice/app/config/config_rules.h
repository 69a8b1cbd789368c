#pragma once
// Defaults and clamps of every setting in `config.json`. Each rule takes whatever is stored (or
// whatever the settings window hands back) and returns a fresh valid value; the map it is given
// is never changed. Junk never crashes: a wrong type, a value out of range or a missing value
// falls back to the default or is pulled into range.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "veltrinvoice/core/config.h"
#include "veltrinvoice/stt/catalog.h"
#include "veltrinvoice/stt/online_base_urls.h"
#include "veltrinvoice/util/json_text.h"

namespace vv {

// ---- Constants ------------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 3> HOTKEY_MODES{"toggle", "hold", "hybrid"};
inline constexpr std::string_view DEFAULT_HOTKEY_MODE = "toggle";
inline constexpr std::int64_t HOTKEY_HOLD_MS_MIN = 150;
inline constexpr std::int64_t HOTKEY_HOLD_MS_MAX = 1000;
inline constexpr std::int64_t DEFAULT_HOTKEY_HOLD_MS = 400;

inline constexpr std::array<std::string_view, 3> DEVICES{"auto", "cpu", "gpu"};
inline constexpr std::string_view DEFAULT_DEVICE = "auto";
// The speech catalog's default model id.
inline constexpr std::string_view DEFAULT_SPEECH_MODEL = stt::catalog::DEFAULT_MODEL_ID;

inline const util::Json DEFAULT_STT_ONLINE = {
    {"openai", {{"base_url", stt::OPENAI_DEFAULT_BASE_URL}, {"model", "gpt-transcribe"}, {"api_key", ""}}},
    {"groq", {{"base_url", stt::GROQ_DEFAULT_BASE_URL}, {"model", "whisper-large-v3-turbo"}, {"api_key", ""}}},
    {"deepgram", {{"base_url", stt::DEEPGRAM_DEFAULT_BASE_URL}, {"model", "nova-3"}, {"api_key", ""}}},
    {"openai-compatible", {{"base_url", ""}, {"model", ""}, {"api_key", ""}}},
};

inline constexpr std::array<std::string_view, 3> INSERT_MODES{"clipboard", "smart", "insert"};
inline constexpr std::string_view DEFAULT_INSERT_MODE = "smart";
inline constexpr bool DEFAULT_RESTORE_CLIPBOARD = true;
inline constexpr std::int64_t DEFAULT_RESTORE_CLIPBOARD_DELAY_MS = 180;
inline constexpr std::int64_t RESTORE_DELAY_MS_MIN = 40;
inline constexpr std::int64_t RESTORE_DELAY_MS_MAX = 2000;

inline constexpr std::array<std::string_view, 3> LIVE_CADENCES{"end", "pauses", "streaming"};
inline const util::Json DEFAULT_LIVE = {{"cadence", "end"}, {"caption", false}, {"endpoint_ms", 700}};
inline constexpr std::int64_t LIVE_ENDPOINT_MS_MIN = 400;
inline constexpr std::int64_t LIVE_ENDPOINT_MS_MAX = 3000;

inline const util::Json DEFAULT_AUTO_STOP = {
    {"enabled", false}, {"silence_ms", 1600}, {"threshold", 0.06}, {"min_speech_ms", 300}, {"max_ms", 120000}};
inline constexpr std::int64_t AUTO_STOP_SILENCE_MS_MIN = 800;
inline constexpr std::int64_t AUTO_STOP_SILENCE_MS_MAX = 5000;
inline constexpr std::int64_t AUTO_STOP_MAX_MS_MIN = 5000;
inline constexpr std::int64_t AUTO_STOP_MAX_MS_MAX = 600000;

inline constexpr std::array<std::string_view, 2> CLEANUP_STRENGTHS{"off", "light"};
inline const util::Json DEFAULT_CLEANUP = {
    {"strength", "light"}, {"remove_risky_fillers", false}, {"custom_enabled", false}, {"custom_rules", ""}};
inline constexpr std::size_t CLEANUP_CUSTOM_RULES_MAXLEN = 4000;

inline const util::Json DEFAULT_VOCAB = {{"enabled", true}, {"fuzzy", false}, {"terms", ""}};
inline constexpr std::size_t VOCAB_TERMS_MAXLEN = 4000;

inline constexpr std::array<std::string_view, 3> THEME_MODES{"system", "light", "dark"};
inline constexpr std::string_view DEFAULT_THEME = "system";

inline constexpr double BUTTON_SCALE_MIN = 0.5;
inline constexpr double BUTTON_SCALE_MAX = 1.5;
inline constexpr double BUTTON_SCALE_DEFAULT = 1.0;
inline constexpr double BUTTON_OPACITY_MIN = 0.2;
inline constexpr double BUTTON_OPACITY_MAX = 1.0;
inline constexpr double BUTTON_OPACITY_DEFAULT = 1.0;
inline constexpr std::array<std::string_view, 2> BUTTON_LAYOUTS{"horizontal", "vertical"};
inline constexpr std::string_view BUTTON_LAYOUT_DEFAULT = "horizontal";
inline constexpr bool BUTTON_IDLE_FADE_DEFAULT = true;

inline constexpr bool HISTORY_PERSIST_DEFAULT = false;
inline constexpr std::int64_t HISTORY_RETENTION_DEFAULT = 200;
inline constexpr std::int64_t HISTORY_RETENTION_MAX = 100000;
// The choices the settings window offers; 0 keeps everything.
inline constexpr std::array<std::int64_t, 5> HISTORY_RETENTION_CHOICES{50, 200, 500, 1000, 0};

inline constexpr std::array<std::string_view, 3> VELTRIN_DELIVERY_MODES{"auto", "image", "path"};
inline constexpr std::array<std::string_view, 3> VELTRIN_QUALITY_LEVELS{"low", "mid", "high"};
inline const util::Json DEFAULT_VELTRIN = {
    {"hotkey", DEFAULT_VELTRIN_HOTKEY.to_json()},
    {"hotkey_novoice", DEFAULT_VELTRIN_NOVOICE_HOTKEY.to_json()},
    {"delivery", "auto"},
    {"auto_paste_image", true},
    {"save_dir", nullptr},
    {"quality", "high"},
    {"window_snap", true},
};

// ---- The document's top-level keys ----------------------------------------------------------

// Which subsystem gives a key its meaning: 1 application foundation, 2 text refinement,
// 3 speech recognition, 4 desktop integration, 5 floating button, 6 screen capture, 7 agent
// bridge, 8 updates, 9 settings and first-run tour.
struct ConfigKey {
  std::string_view key;
  std::string_view type;  // "hotkey", "string", "integer", "number", "boolean", "map", "list"
  int owner;
  bool has_default;       // false: the key stays absent until something writes it
};

inline constexpr std::array<ConfigKey, 37> CONFIG_KEYS{{
    {"hotkey", "hotkey", 5, true},
    {"hotkey_mode", "string", 5, true},
    {"hotkey_hold_ms", "integer", 5, true},
    {"language", "string", 3, true},
    {"device", "string", 3, true},
    {"speech_model", "string", 3, true},
    {"stt_online", "map", 3, true},
    {"enhance", "map", 2, true},
    {"insert_mode", "string", 5, true},
    {"restore_clipboard", "boolean", 4, true},
    {"restore_clipboard_delay_ms", "integer", 4, true},
    {"live", "map", 3, true},
    {"auto_stop", "map", 3, true},
    {"cleanup", "map", 2, true},
    {"vocabulary", "map", 2, true},
    {"auto_update_check", "boolean", 8, true},
    {"updates_blocked", "boolean", 8, true},
    {"update_last_check", "number", 8, false},
    {"update_skip_version", "string", 8, false},
    {"theme", "string", 1, true},
    {"button_scale", "number", 5, true},
    {"button_opacity", "number", 5, true},
    {"button_layout", "string", 5, true},
    {"button_idle_fade", "boolean", 5, true},
    {"button_pos", "map", 5, false},
    {"history_enabled", "boolean", 5, true},
    {"history_retention", "integer", 5, true},
    {"voice_mode", "string", 2, true},
    {"voice_modes", "list", 2, true},
    {"profiles", "list", 2, true},
    {"output_actions", "map", 2, true},
    {"mcp", "map", 7, true},
    {"veltrin", "map", 6, true},
    {"veltrin_last_region", "map", 6, false},
    {"snap", "map", 6, false},
    {"onboarding", "map", 9, false},
    {"model_retirement", "map", 3, false},
}};

// The table row of a key, or nothing for a key the document does not define.
std::optional<ConfigKey> config_key(std::string_view key);

// The valid value of a top-level key as read from `document` (a whole configuration map;
// anything else counts as empty), by the key's rule. Keys whose rule belongs to another module
// (voice modes, profiles, output actions, the enhancement default block) come back as stored
// (null when absent); keys without a default give null when absent or unusable. `language` is
// the stored text only: the start-up fallback to the environment is the app's.
util::Json clamp_setting(std::string_view key, const util::Json& document);

// Why the rule of a top-level key does not take the stored value (a wrong type, or text that
// names none of the choices), or nothing when it does or the key is absent or null. A value the
// rule merely pulls into range is taken.
std::optional<std::string> rejected_setting(std::string_view key, const util::Json& document);
// Logs a warning naming the key for each stored value that rejected_setting refuses, each key
// and reason once per run.
void log_rejected_settings(const util::Json& document);

// ---- Rules ----------------------------------------------------------------------------------

// One of HOTKEY_MODES (trimmed, lower-cased), else "toggle".
std::string clamp_hotkey_mode(const util::Json& value);
// Integer clamped to [150, 1000]; junk gives 400.
std::int64_t clamp_hotkey_hold_ms(const util::Json& value);
// Push-to-talk decision on release: "latch" when `mode` is "hybrid" and the key was held less
// than `hold_ms`, else "stop".
std::string hotkey_release_action(std::string_view mode, double elapsed_ms, double hold_ms);

// {x, y, w, h} integers, or nothing when a field is missing/junk, a size is <= 1 or above
// 100000, or a coordinate lies beyond +-1000000.
std::optional<util::Json> sanitize_veltrin_region(const util::Json& value);

// DEFAULT_STT_ONLINE with each stored provider map laid over it (fields that are not null, as
// text); unknown providers carried along, non-map entries ignored.
util::Json merge_stt_online(const util::Json& value);

// A fresh copy of the enhancement block with provider/model/base_url/api_key made text at any
// depth; a value that is not a map gives an empty map.
util::Json clamp_enhance(const util::Json& value);

util::Json clamp_live(const util::Json& value);       // {cadence, caption, endpoint_ms}
util::Json clamp_auto_stop(const util::Json& value);  // {enabled, silence_ms, threshold, min_speech_ms, max_ms}
// Integer clamped to [40, 2000]; junk gives 180.
std::int64_t clamp_restore_delay_ms(const util::Json& value);
util::Json clamp_cleanup(const util::Json& value);    // {strength, remove_risky_fillers, custom_enabled, custom_rules}
util::Json clamp_vocab(const util::Json& value);      // {enabled, fuzzy, terms}
// Number clamped to [0.5, 1.5]; junk gives 1.0.
double clamp_button_scale(const util::Json& value);
// Number clamped to [0.2, 1.0]; junk gives 1.0.
double clamp_button_opacity(const util::Json& value);
// One of BUTTON_LAYOUTS (trimmed, lower-cased), else "horizontal".
std::string clamp_button_layout(const util::Json& value);
// 0 (keep everything) for values <= 0, else at most 100000; junk gives 200.
std::int64_t clamp_history_retention(const util::Json& value);

// The capture block as the app reads it at start-up: the stored `veltrin` map, else the legacy
// `snap` map, laid over DEFAULT_VELTRIN (unknown keys carried along), with its shortcuts
// resolved against the build's capture defaults and every known field validated.
util::Json veltrin_block(const util::Json& document);

}  // namespace vv
