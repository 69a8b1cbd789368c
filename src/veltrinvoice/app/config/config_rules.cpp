/*
 * Turns values read from the configuration document into ones the app can use, and reports stored
 * values it has to refuse. clamp_setting looks a key up and passes its value to that key's rule,
 * which builds a new value and leaves the document alone. rejected_setting repeats the acceptance
 * tests without changing anything, and log_rejected_settings runs it over CONFIG_KEYS, so a rule
 * that starts taking other input needs the matching change there. The one state kept between calls
 * is the set of warnings already logged.
 */
#include "veltrinvoice/app/config/config_rules.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include "veltrinvoice/bridge/mcp_bridge.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/unicode.h"

namespace vv {

using util::Json;

namespace {

// A static null outlives the call, so rule_field can return a reference even when nothing is
// stored; a local Json would dangle.
const Json& null_json() {
  static const Json none;
  return none;
}

// The stored value under `key` of a map, or null when absent or when `map` is not a map.
const Json& rule_field(const Json& map, std::string_view key) {
  if (!map.is_object()) return null_json();
  auto it = map.find(key);
  return it == map.end() ? null_json() : *it;
}

// A key stored as null counts as present, so truthy_or then asks util::truthy about null and does
// not use the fallback.
bool has(const Json& map, std::string_view key) { return map.is_object() && map.contains(key); }

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& choices, std::string_view v) {
  return std::find(choices.begin(), choices.end(), v) != choices.end();
}

// The trimmed, lower-cased form is also what is returned: " Hold " for hotkey_mode comes back as
// "hold".
template <std::size_t N>
std::string choice(const Json& value, const std::array<std::string_view, N>& choices, std::string_view fallback) {
  std::string v = util::trimmed_lower(value);
  return one_of(choices, v) ? v : std::string(fallback);
}

bool truthy_or(const Json& map, std::string_view key, bool fallback) {
  return has(map, key) ? util::truthy(rule_field(map, key)) : fallback;
}

// The limit counts code points, not bytes, so accented text gets the same allowance as plain text.
std::string text_cut(const Json& value, std::size_t max_code_points) {
  return value.is_string() ? util::cp_cut(value.get_ref<const std::string&>(), max_code_points)
                           : std::string();
}

bool is_text_field(std::string_view k) {
  return k == "provider" || k == "model" || k == "base_url" || k == "api_key";
}

// Nested maps are walked too, so {"model": 5, "x": {"api_key": 7}} comes back with both numbers as
// text. A null text field stays null.
Json clamp_enhance_map(const Json& map) {
  Json out = Json::object();
  for (const auto& [k, v] : map.items()) {
    // A known text field is text whatever it holds (a map there is junk, not a sub-block).
    if (is_text_field(k) && !v.is_null() && !v.is_string()) out[k] = util::printed_form(v);
    else if (v.is_object()) out[k] = clamp_enhance_map(v);
    else out[k] = v;
  }
  return out;
}

}  // namespace

std::optional<ConfigKey> config_key(std::string_view key) {
  for (const auto& k : CONFIG_KEYS)
    if (k.key == key) return k;
  return std::nullopt;
}

// The tests by key must come before the tests by type: the choice settings are also of type
// "string", and the general text test would let a theme of "blue" through.
std::optional<std::string> rejected_setting(std::string_view key, const Json& document) {
  const auto row = config_key(key);
  const Json& v = rule_field(document, key);
  if (!row || v.is_null()) return std::nullopt;
  auto kind = [&]() -> std::string {
    switch (v.type()) {
      case Json::value_t::object: return "a map";
      case Json::value_t::array: return "a list";
      case Json::value_t::string: return "text";
      case Json::value_t::boolean: return "a boolean";
      default: return "a number";
    }
  };
  // A theme of "blue" gives "not one of system, light, dark", while a theme of 3 gives "a number,
  // not text".
  auto choices = [&](auto& list) -> std::optional<std::string> {
    if (!v.is_string()) return kind() + ", not text";
    if (one_of(list, util::trimmed_lower(v))) return std::nullopt;
    std::string names;
    for (auto c : list) names += (names.empty() ? "" : ", ") + std::string(c);
    return "not one of " + names;
  };
  const std::string_view type = row->type;
  if (key == "hotkey_mode") return choices(HOTKEY_MODES);
  if (key == "device") return choices(DEVICES);
  if (key == "insert_mode") return choices(INSERT_MODES);
  if (key == "theme") return choices(THEME_MODES);
  if (key == "button_layout") return choices(BUTTON_LAYOUTS);
  if (type == "hotkey" || type == "map")
    return v.is_object() ? std::nullopt : std::optional(kind() + ", not a map");
  if (type == "list") return v.is_array() ? std::nullopt : std::optional(kind() + ", not a list");
  if (type == "string") return v.is_string() ? std::nullopt : std::optional(kind() + ", not text");
  if (type == "integer")
    return util::to_integer(v) ? std::nullopt : std::optional(kind() + " that is not a whole number");
  if (key == "update_last_check")
    return v.is_number() && std::isfinite(v.get<double>()) ? std::nullopt : std::optional(kind() + ", not a time");
  if (type == "number")
    return util::to_number(v) ? std::nullopt : std::optional(kind() + " that is not a number");
  return std::nullopt;  // booleans: every value has a truth value
}

void log_rejected_settings(const Json& document) {
  static std::mutex mutex;
  static std::set<std::string> told;
  for (const auto& row : CONFIG_KEYS) {
    const auto why = rejected_setting(row.key, document);
    if (!why) continue;
    {
      // The lock covers just the shared set, so log runs without it. The entry joins key and
      // reason, so a key is reported again if it later fails for another reason.
      std::lock_guard lock(mutex);
      if (!told.insert(std::string(row.key) + '\n' + *why).second) continue;
    }
    log("Config: the stored " + std::string(row.key) + " is ignored (" + *why + ") \u2014 using the default",
        "warning");
  }
}

std::string clamp_hotkey_mode(const Json& value) { return choice(value, HOTKEY_MODES, DEFAULT_HOTKEY_MODE); }

std::int64_t clamp_hotkey_hold_ms(const Json& value) {
  return util::clamp_int_or(value, HOTKEY_HOLD_MS_MIN, HOTKEY_HOLD_MS_MAX, DEFAULT_HOTKEY_HOLD_MS);
}

// In hybrid mode with hold_ms 400, a release after 399 ms gives "latch" and one after exactly 400
// ms gives "stop".
std::string hotkey_release_action(std::string_view mode, double elapsed_ms, double hold_ms) {
  return mode == "hybrid" && elapsed_ms < hold_ms ? "latch" : "stop";
}

std::optional<Json> sanitize_veltrin_region(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  std::int64_t v[4];
  const char* keys[4] = {"x", "y", "w", "h"};
  for (int i = 0; i < 4; ++i) {
    // This test has to come first because at() throws on a missing key.
    if (!value.contains(keys[i])) return std::nullopt;
    auto n = util::to_integer(value.at(keys[i]));
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  const auto [x, y, w, h] = v;
  if (w <= 1 || h <= 1 || w > 100000 || h > 100000) return std::nullopt;
  if (x > 1000000 || x < -1000000 || y > 1000000 || y < -1000000) return std::nullopt;
  return Json{{"x", x}, {"y", y}, {"w", w}, {"h", h}};
}

// Fields are laid over the defaults one by one: a groq map holding just a model keeps the default
// base_url, and so does one whose base_url is null.
Json merge_stt_online(const Json& value) {
  Json out = DEFAULT_STT_ONLINE;
  if (!value.is_object()) return out;
  for (const auto& [provider, stored] : value.items()) {
    if (!stored.is_object()) continue;
    // An unknown provider is added here as null and then made a map, so that fields can be set on
    // it.
    Json& target = out[provider];
    if (!target.is_object()) target = Json::object();
    for (const auto& [k, v] : stored.items())
      if (!v.is_null()) target[k] = util::printed_form(v);
  }
  return out;
}

Json clamp_enhance(const Json& value) { return value.is_object() ? clamp_enhance_map(value) : Json::object(); }

// For a value that is not a map each lookup misses and the defaults come back. Stored keys other
// than these three are dropped. The fallbacks also stand in DEFAULT_LIVE, so change both together.
Json clamp_live(const Json& value) {
  const Json& ep = rule_field(value, "endpoint_ms");
  return Json{
      {"cadence", choice(rule_field(value, "cadence"), LIVE_CADENCES, "end")},
      {"caption", truthy_or(value, "caption", false)},
      {"endpoint_ms", util::clamp_int_or(ep, LIVE_ENDPOINT_MS_MIN, LIVE_ENDPOINT_MS_MAX, 700)},
  };
}

// The fallbacks repeat DEFAULT_AUTO_STOP. Each field is bounded on its own: a silence_ms of 100
// becomes 800 and a threshold of 2 becomes 1.0.
Json clamp_auto_stop(const Json& value) {
  return Json{
      {"enabled", truthy_or(value, "enabled", false)},
      {"silence_ms",
       util::clamp_int_or(rule_field(value, "silence_ms"), AUTO_STOP_SILENCE_MS_MIN, AUTO_STOP_SILENCE_MS_MAX, 1600)},
      {"threshold", util::clamp_number_or(rule_field(value, "threshold"), 0.0, 1.0, 0.06)},
      {"min_speech_ms", util::clamp_int_or(rule_field(value, "min_speech_ms"), 0, 5000, 300)},
      {"max_ms", util::clamp_int_or(rule_field(value, "max_ms"), AUTO_STOP_MAX_MS_MIN, AUTO_STOP_MAX_MS_MAX, 120000)},
  };
}

std::int64_t clamp_restore_delay_ms(const Json& value) {
  return util::clamp_int_or(value, RESTORE_DELAY_MS_MIN, RESTORE_DELAY_MS_MAX, DEFAULT_RESTORE_CLIPBOARD_DELAY_MS);
}

Json clamp_cleanup(const Json& value) {
  return Json{
      {"strength", choice(rule_field(value, "strength"), CLEANUP_STRENGTHS, "light")},
      {"remove_risky_fillers", truthy_or(value, "remove_risky_fillers", false)},
      {"custom_enabled", truthy_or(value, "custom_enabled", false)},
      {"custom_rules", text_cut(rule_field(value, "custom_rules"), CLEANUP_CUSTOM_RULES_MAXLEN)},
  };
}

// An absent enabled means on here, unlike in clamp_auto_stop.
Json clamp_vocab(const Json& value) {
  return Json{
      {"enabled", truthy_or(value, "enabled", true)},
      {"fuzzy", truthy_or(value, "fuzzy", false)},
      {"terms", text_cut(rule_field(value, "terms"), VOCAB_TERMS_MAXLEN)},
  };
}

double clamp_button_scale(const Json& value) {
  return util::clamp_number_or(value, BUTTON_SCALE_MIN, BUTTON_SCALE_MAX, BUTTON_SCALE_DEFAULT);
}

double clamp_button_opacity(const Json& value) {
  return util::clamp_number_or(value, BUTTON_OPACITY_MIN, BUTTON_OPACITY_MAX, BUTTON_OPACITY_DEFAULT);
}

std::string clamp_button_layout(const Json& value) { return choice(value, BUTTON_LAYOUTS, BUTTON_LAYOUT_DEFAULT); }

// Zero and below share one meaning, so they are handled before the upper limit: -5 gives 0 and
// 250000 gives 100000.
std::int64_t clamp_history_retention(const Json& value) {
  auto n = util::to_integer(value);
  if (!n) return HISTORY_RETENTION_DEFAULT;
  if (*n <= 0) return 0;
  return std::min(*n, HISTORY_RETENTION_MAX);
}

Json veltrin_block(const Json& document) {
  const Json& stored_veltrin = rule_field(document, "veltrin");
  const Json& stored_snap = rule_field(document, "snap");
  // The two maps are not merged: even an empty veltrin map wins, and the fields of snap are then
  // not used.
  const Json& stored = stored_veltrin.is_object() ? stored_veltrin
                       : stored_snap.is_object()  ? stored_snap
                                                  : null_json();
  Json out = DEFAULT_VELTRIN;
  // A stored null replaces the default here, unlike in merge_stt_online, so the checks below have
  // to cope with null in the known fields.
  if (stored.is_object())
    for (const auto& [k, v] : stored.items()) out[k] = v;

  out["hotkey"] = resolve_hotkey(out["hotkey"], DEFAULT_VELTRIN_HOTKEY).to_json();
  out["hotkey_novoice"] = resolve_hotkey(out["hotkey_novoice"], DEFAULT_VELTRIN_NOVOICE_HOTKEY).to_json();
  // Delivery must match exactly: a near miss is more likely a typo than intent.
  const Json& delivery = out["delivery"];
  // The type test must stay first, since get_ref throws when the value is not text.
  if (!delivery.is_string() || !one_of(VELTRIN_DELIVERY_MODES, delivery.get_ref<const std::string&>()))
    out["delivery"] = "auto";
  out["auto_paste_image"] = util::truthy(out["auto_paste_image"]);
  out["window_snap"] = util::truthy(out["window_snap"]);
  // Case is ignored but spaces are not trimmed: "LOW" gives "low", while "low " matches nothing
  // and gives "high". The reference points into out, so the text is copied to q before the entry
  // is overwritten.
  const Json& quality = out["quality"];
  const std::string q = quality.is_string() ? util::to_lower(quality.get_ref<const std::string&>()) : std::string();
  out["quality"] = one_of(VELTRIN_QUALITY_LEVELS, q) ? q : "high";
  // Having no folder takes a single form, null, whether the stored value was empty text or of
  // another type.
  const Json& save_dir = out["save_dir"];
  if (!save_dir.is_string() || save_dir.get_ref<const std::string&>().empty()) out["save_dir"] = nullptr;
  return out;
}

// Takes the whole document because the switches must tell an absent key from a stored one, and the
// veltrin block may come from snap. A switch stored as null is present, so its truth value counts,
// not its default.
Json clamp_setting(std::string_view key, const Json& document) {
  const Json& v = rule_field(document, key);
  const bool present = has(document, key);
  if (key == "hotkey") return resolve_hotkey(v, DEFAULT_HOTKEY).to_json();
  if (key == "hotkey_mode") return clamp_hotkey_mode(v);
  if (key == "hotkey_hold_ms") return clamp_hotkey_hold_ms(v);
  // Only text names a language; anything else counts as not set (automatic).
  if (key == "language") return v.is_string() ? util::trim(v.get_ref<const std::string&>()) : std::string();
  if (key == "device") return choice(v, DEVICES, DEFAULT_DEVICE);
  // Text that is not empty is accepted as it stands, without looking it up in the catalog.
  if (key == "speech_model") {
    std::string id = v.is_string() ? v.get<std::string>() : std::string();
    return id.empty() ? std::string(DEFAULT_SPEECH_MODEL) : id;
  }
  if (key == "stt_online") return merge_stt_online(v);
  if (key == "enhance") return clamp_enhance(v);
  if (key == "insert_mode") return choice(v, INSERT_MODES, DEFAULT_INSERT_MODE);
  if (key == "restore_clipboard") return present ? util::truthy(v) : DEFAULT_RESTORE_CLIPBOARD;
  if (key == "restore_clipboard_delay_ms") return clamp_restore_delay_ms(v);
  if (key == "live") return clamp_live(v);
  if (key == "auto_stop") return clamp_auto_stop(v);
  if (key == "cleanup") return clamp_cleanup(v);
  if (key == "vocabulary") return clamp_vocab(v);
  if (key == "auto_update_check") return present ? util::truthy(v) : AUTO_UPDATE_CHECK_DEFAULT;
  if (key == "updates_blocked") return present ? util::truthy(v) : UPDATES_BLOCKED_DEFAULT;
  // Text is refused even when it reads as a number; null means there is no usable time.
  if (key == "update_last_check") {
    auto t = util::to_finite_number(v, false);
    return t && !v.is_string() ? Json(*t) : Json();
  }
  if (key == "update_skip_version") return v.is_string() ? v : Json();
  if (key == "theme") return choice(v, THEME_MODES, DEFAULT_THEME);
  if (key == "button_scale") return clamp_button_scale(v);
  if (key == "button_opacity") return clamp_button_opacity(v);
  if (key == "button_layout") return clamp_button_layout(v);
  if (key == "button_idle_fade") return present ? util::truthy(v) : BUTTON_IDLE_FADE_DEFAULT;
  // One missing or bad coordinate makes the whole position null. No range is checked here, so
  // {"x": -5000, "y": 20} is kept.
  if (key == "button_pos") {
    auto x = util::to_integer(rule_field(v, "x"));
    auto y = util::to_integer(rule_field(v, "y"));
    return x && y ? Json{{"x", *x}, {"y", *y}} : Json();
  }
  if (key == "history_enabled") return present ? util::truthy(v) : HISTORY_PERSIST_DEFAULT;
  if (key == "history_retention") return clamp_history_retention(v);
  if (key == "mcp") return mcp_bridge::normalize(v);
  if (key == "veltrin") return veltrin_block(document);
  if (key == "veltrin_last_region") {
    auto r = sanitize_veltrin_region(v);
    return r ? *r : Json();
  }
  // Being a map is the only condition on these two. A key without a branch in this function comes
  // back as stored, so a new row in CONFIG_KEYS stays unchecked until it gets one.
  if (key == "onboarding" || key == "model_retirement") return v.is_object() ? v : Json();
  // Rules owned by other modules (voice modes, profiles, output actions) and the legacy `snap`.
  return v;
}

}  // namespace vv
