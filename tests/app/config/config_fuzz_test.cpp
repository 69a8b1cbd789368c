// Property test: random documents, well-formed or not, go through load_config and every rule of
// the settings table. Nothing may crash, every clamped value must be in range, no rule may
// change the document it reads, and a saved document must read back unchanged.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <string>

#include "support/test_env.h"
#include "veltrinvoice/app/config/config_rules.h"
#include "veltrinvoice/bridge/mcp_bridge.h"
#include "veltrinvoice/core/config.h"
#include "veltrinvoice/core/secret_store.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/unicode.h"

using namespace vv;
using util::Json;

namespace {

namespace fs = std::filesystem;

// One engine feeds every draw of a run, so the order of calls matters: adding or moving a draw
// changes everything that follows it for that seed. A seed repeats a document only with the same
// standard library, because the standard leaves the distributions' algorithms open.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  // Gives 0 to n - 1, so n must be at least 1; with n = 0 the distribution's bounds would be
  // reversed, which the standard forbids.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }

  std::string text() {
    // Mixes valid choices in odd case or with blanks around them, numbers written as text, numbers
    // too large for 64 bits or for a double, and control and multi-byte characters. Infinity and
    // NaN appear here as text because JSON has no number for them.
    static const char* samples[] = {
        "",       " ",       "0",          "1",          "-5",       "250",        " 42 ",  "2.5",     "1e3",
        "inf",    "-Infinity", "nan",      "NaN",        "true",     "false",      "null",  "toggle",  " HOLD ",
        "hybrid", "Pauses ", "streaming",  "OFF",        "light",    "Dark",       "GPU",   "image",   "Image",
        "HIGH",   " mid",    "agent",      "full_screen", "vertical", "99999999999999999999",
        "-99999999999999999999", "1e400", "0x10", "\xc3\xa9t\xc3\xa9", "\xf0\x9f\x98\x80", "\xe2\x80\xa8",
        "<ctrl>+`", "Ctrl+`", "\x7f\x01\t\n"};
    if (chance(5)) {  // over the 4000-character caps, counted in code points
      std::string s;
      // Gives 3990 to 4019 code points, so lengths fall below, on and above the cap. One-byte and
      // four-byte characters are mixed so that a cut by bytes would differ from a cut by code
      // points.
      const int n = 3990 + pick(30);
      for (int i = 0; i < n; ++i) s += chance(50) ? "a" : "\xf0\x9f\x98\x80";
      return s;
    }
    return samples[pick(sizeof samples / sizeof *samples)];
  }

  Json number() {
    switch (pick(9)) {
      case 0: return pick(2001) - 1000;
      case 1: return std::numeric_limits<std::int64_t>::max();
      case 2: return std::numeric_limits<std::int64_t>::min();
      case 3: return std::numeric_limits<std::uint64_t>::max();
      case 4: return 1e300;
      case 5: return -1e300;
      case 6: return -0.0;
      case 7: return std::uniform_real_distribution<double>(-70000, 70000)(rng_);
      // Gives 27181, 27182 or 27183: the two port values that the checks below refuse, and a
      // neighbour. A wide uniform draw would hardly ever hit them.
      default: return 27181 + pick(3);
    }
  }

  // Keys the rules look for, so random maps hit them often.
  std::string key() {
    static const char* keys[] = {"cadence", "caption", "endpoint_ms", "enabled", "silence_ms", "threshold",
                                 "min_speech_ms", "max_ms", "strength", "remove_risky_fillers",
                                 "custom_enabled", "custom_rules", "fuzzy", "terms", "x", "y", "w", "h",
                                 "display", "combo", "port", "tools", "ask_voice", "list_windows",
                                 "auto_capture", "scope", "capture_stream", "interact", "token", "provider",
                                 "model", "base_url", "api_key", "openai", "groq", "deepgram", "delivery",
                                 "quality", "save_dir", "hotkey", "hotkey_novoice", "auto_paste_image",
                                 "window_snap", "unknown", "\xc3\xa9"};
    return keys[pick(sizeof keys / sizeof *keys)];
  }

  Json value(int depth) {
    // Ends the recursion: containers may start at depths 0 to 4, and at depth 5 only cases 0 to 4
    // remain, which are all scalars.
    const int kinds = depth > 4 ? 5 : 7;
    switch (pick(kinds)) {
      case 0: return nullptr;
      case 1: return chance(50);
      case 2:
      case 3: return number();
      case 4: return text();
      case 5: {
        Json a = Json::array();
        for (int i = pick(4); i > 0; --i) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        Json m = Json::object();
        // The count is drawn once, in the loop's initialiser, and a name drawn twice overwrites
        // the earlier member. Since C++17 the right side of an assignment is evaluated first,
        // which fixes the order of the draws for a value and its key.
        for (int i = pick(6); i > 0; --i) m[key()] = value(depth + 1);
        return m;
      }
    }
  }

  // Leaves out about 40 percent of the known keys, so rules also meet missing values, and
  // sometimes adds a key with an "extra_" name, which must survive the save and reload too.
  Json document() {
    Json doc = Json::object();
    for (const auto& k : CONFIG_KEYS)
      if (chance(60)) doc[std::string(k.key)] = value(0);
    if (chance(30)) doc["extra_" + std::to_string(pick(100))] = value(0);
    return doc;
  }

 private:
  std::mt19937 rng_;
};

// Matches exactly, without trimming or case folding: a clamp that let " HOLD " through would fail
// here, because its result must be the listed spelling.
template <std::size_t N>
bool in(const std::array<std::string_view, N>& choices, const Json& v) {
  if (!v.is_string()) return false;
  for (auto c : choices)
    if (v == std::string(c)) return true;
  return false;
}

bool int_in(const Json& v, std::int64_t lo, std::int64_t hi) {
  return v.is_number_integer() && v.get<std::int64_t>() >= lo && v.get<std::int64_t>() <= hi;
}

bool num_in(const Json& v, double lo, double hi) {
  return v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() >= lo && v.get<double>() <= hi;
}

// Takes a copy because looking up a missing name with [] on a non-const value adds it as null. The
// size test must therefore come before the two lookups.
bool is_binding(Json v) {
  return v.is_object() && v.size() == 2 && v["display"].is_string() && v["combo"].is_string();
}

// Goes into nested maps at any depth but not into lists, which matches what the enhance clamp
// converts. Null is allowed in the four named fields.
bool text_fields_ok(const Json& m) {
  for (const auto& [k, v] : m.items()) {
    if (v.is_object() && !text_fields_ok(v)) return false;
    if ((k == "provider" || k == "model" || k == "base_url" || k == "api_key") && !v.is_null() && !v.is_string())
      return false;
  }
  return true;
}

// Checks one clamped value against its key's range; returns a description of the fault or "".
std::string check(std::string_view key, Json v) {
  auto bad = [&] { return std::string(key) + " out of range: " + util::dump_json(v); };
  if (key == "hotkey") return is_binding(v) ? "" : bad();
  if (key == "hotkey_mode") return in(HOTKEY_MODES, v) ? "" : bad();
  if (key == "hotkey_hold_ms") return int_in(v, 150, 1000) ? "" : bad();
  if (key == "language") return v.is_string() && v == util::trim(v.get<std::string>()) ? "" : bad();
  if (key == "device") return in(DEVICES, v) ? "" : bad();
  if (key == "speech_model") return v.is_string() && !v.get<std::string>().empty() ? "" : bad();
  if (key == "stt_online") {
    if (!v.is_object()) return bad();
    // The first pass requires a text for each default provider and field; an absent one reads as
    // null and fails. The second pass also covers what v holds beyond the defaults, such as extra
    // providers.
    for (const auto& [provider, fields] : DEFAULT_STT_ONLINE.items())
      for (const auto& [f, _] : fields.items())
        if (!v[provider][f].is_string()) return bad();
    for (const auto& [provider, fields] : v.items())
      for (const auto& [f, x] : fields.items())
        if (!x.is_string()) return bad();
    return "";
  }
  if (key == "enhance") return v.is_object() && text_fields_ok(v) ? "" : bad();
  if (key == "insert_mode") return in(INSERT_MODES, v) ? "" : bad();
  if (key == "restore_clipboard_delay_ms") return int_in(v, 40, 2000) ? "" : bad();
  // The size test can come last: the lookups add any missing name as null, which fails its own
  // type test, so size 3 then means these three names and no others.
  if (key == "live")
    return in(LIVE_CADENCES, v["cadence"]) && v["caption"].is_boolean() && int_in(v["endpoint_ms"], 400, 3000) &&
                   v.size() == 3
               ? ""
               : bad();
  if (key == "auto_stop")
    return v["enabled"].is_boolean() && int_in(v["silence_ms"], 800, 5000) && num_in(v["threshold"], 0, 1) &&
                   int_in(v["min_speech_ms"], 0, 5000) && int_in(v["max_ms"], 5000, 600000) && v.size() == 5
               ? ""
               : bad();
  if (key == "cleanup")
    return in(CLEANUP_STRENGTHS, v["strength"]) && v["remove_risky_fillers"].is_boolean() &&
                   v["custom_enabled"].is_boolean() && v["custom_rules"].is_string() &&
                   util::cp_length(v["custom_rules"].get<std::string>()) <= 4000
               ? ""
               : bad();
  if (key == "vocabulary")
    return v["enabled"].is_boolean() && v["fuzzy"].is_boolean() && v["terms"].is_string() &&
                   util::cp_length(v["terms"].get<std::string>()) <= 4000
               ? ""
               : bad();
  if (key == "restore_clipboard" || key == "auto_update_check" || key == "updates_blocked" ||
      key == "button_idle_fade" || key == "history_enabled")
    return v.is_boolean() ? "" : bad();
  if (key == "update_last_check") return v.is_null() || num_in(v, -1e308, 1e308) ? "" : bad();
  if (key == "update_skip_version") return v.is_null() || v.is_string() ? "" : bad();
  if (key == "theme") return in(THEME_MODES, v) ? "" : bad();
  if (key == "button_scale") return num_in(v, 0.5, 1.5) ? "" : bad();
  if (key == "button_opacity") return num_in(v, 0.2, 1.0) ? "" : bad();
  if (key == "button_layout") return in(BUTTON_LAYOUTS, v) ? "" : bad();
  if (key == "button_pos") return v.is_null() || (v["x"].is_number_integer() && v["y"].is_number_integer()) ? "" : bad();
  if (key == "history_retention") return int_in(v, 0, 100000) ? "" : bad();
  if (key == "mcp") {
    const auto port = v["port"];
    if (!v["enabled"].is_boolean() || !int_in(port, 1024, 65535) || port == 27182) return bad();  // source run
    if (v["tools"].size() != 5) return bad();
    for (const auto& [_, on] : v["tools"].items())
      if (!on.is_boolean()) return bad();
    static const std::array<std::string_view, 4> scopes{"active_window", "full_screen", "last_region", "agent"};
    if (!in(scopes, v["auto_capture"]["scope"]) || !v["auto_capture"]["enabled"].is_boolean()) return bad();
    if (!v["capture_stream"]["enabled"].is_boolean() || !v["interact"]["enabled"].is_boolean()) return bad();
    return v.contains("token") ? bad() : "";
  }
  if (key == "veltrin")
    return is_binding(v["hotkey"]) && is_binding(v["hotkey_novoice"]) && in(VELTRIN_DELIVERY_MODES, v["delivery"]) &&
                   in(VELTRIN_QUALITY_LEVELS, v["quality"]) && v["auto_paste_image"].is_boolean() &&
                   v["window_snap"].is_boolean() && (v["save_dir"].is_null() || v["save_dir"].is_string())
               ? ""
               : bad();
  if (key == "veltrin_last_region") {
    if (v.is_null()) return "";
    const bool ok = int_in(v["x"], -1000000, 1000000) && int_in(v["y"], -1000000, 1000000) &&
                    int_in(v["w"], 2, 100000) && int_in(v["h"], 2, 100000);
    return ok ? "" : bad();
  }
  if (key == "onboarding" || key == "model_retirement") return v.is_null() || v.is_object() ? "" : bad();
  return "";  // rules owned by other modules: passed through
}

class ConfigFuzz : public ::testing::Test {
 protected:
  // Runs after tmp_ is constructed, so the config path is looked up with the private home in
  // place. Unsetting the variable keeps D-Bus clients in this process from finding the desktop
  // session bus through it.
  void SetUp() override {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    fs::create_directories(_get_config_path().parent_path());
  }
  test::PrivateHome tmp_{test::PrivateHome::ConfigHome::Inside};
};

}  // namespace

TEST_F(ConfigFuzz, RandomDocumentsThroughLoadAndEveryRule) {
  constexpr int kDocuments = 400;
  // Bounds the run on slow machines. The deadline is tested only between documents, and the count
  // at the end fails a run that got through fewer than 50.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int checked = 0;
  for (int seed = 1; seed <= kDocuments && std::chrono::steady_clock::now() < deadline; ++seed) {
    Gen gen(static_cast<std::uint32_t>(seed));
    const Json original = gen.document();
    std::string text = util::dump_json(original, util::JsonTextOptions::indented(2));
    // Cuts the text at a point from 0 to its full length, so the file may be empty, broken or
    // still whole.
    if (gen.chance(10)) text.resize(static_cast<std::size_t>(gen.pick(static_cast<int>(text.size()) + 1)));
    // Replaces the text with the whole document inside a list: valid JSON whose root is not a map.
    // load_config must still return a map.
    if (gen.chance(5)) text = util::dump_json(Json::array({original}));
    test::write_text(_get_config_path(), text);
    fs::remove(secret_store::vault_path());  // each document starts with an empty vault
    secret_store::detail::reset_state();

    testing::internal::CaptureStderr();  // truncated documents warn; that is expected
    const Json doc = load_config();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(doc.is_object()) << "seed " << seed;

    const Json before = doc;
    for (const auto& k : CONFIG_KEYS) {
      const std::string fault = check(k.key, clamp_setting(k.key, doc));
      ASSERT_EQ(fault, "") << "seed " << seed;
    }
    // The named clamps straight on raw stored values too, whatever their type.
    for (const auto& [key, stored] : doc.items()) {
      // Results are dropped here: the point is that each clamp returns normally on a value meant
      // for some other key, such as a hotkey map given to clamp_live. The comparison with before,
      // after the loop, shows that stored was not changed.
      clamp_live(stored), clamp_auto_stop(stored), clamp_cleanup(stored), clamp_vocab(stored);
      clamp_enhance(stored), merge_stt_online(stored), sanitize_veltrin_region(stored);
      mcp_bridge::normalize(stored, true), resolve_hotkey(stored, NO_HOTKEY);
      ASSERT_EQ(check("hotkey_hold_ms", clamp_hotkey_hold_ms(stored)), "") << "seed " << seed << " " << key;
      ASSERT_EQ(check("button_scale", clamp_button_scale(stored)), "") << "seed " << seed << " " << key;
      ASSERT_EQ(check("button_opacity", clamp_button_opacity(stored)), "") << "seed " << seed << " " << key;
      ASSERT_EQ(check("history_retention", clamp_history_retention(stored)), "") << "seed " << seed << " " << key;
      // With true as the second argument the excluded port is 27181, whereas the result of
      // clamp_setting is checked against 27182.
      const Json port = mcp_bridge::normalize(stored, true)["port"];
      ASSERT_TRUE(int_in(port, 1024, 65535) && port != 27181) << "seed " << seed;
    }
    ASSERT_EQ(doc, before) << "a rule changed the document it read, seed " << seed;

    // Whatever loaded is saved and reads back identically; secret fields come back as text from
    // the vault (an empty one as "").
    ASSERT_TRUE(save_config(doc)) << "seed " << seed;
    Json reloaded = load_config();
    Json expected = doc;
    // One entry can expand to several paths. Secrets need their own comparison because null or a
    // number comes back from the vault as text, which would break the equality test on the whole
    // document.
    for (const auto& entry : secret_store::SECRET_PATHS)
      for (const auto& path : secret_store::_expand_path(doc, entry)) {
        const Json* original = secret_store::_nested_get(doc, path);
        if (!original) continue;
        const Json* back = secret_store::_nested_get(reloaded, path);
        ASSERT_TRUE(back && back->is_string()) << "seed " << seed << " " << secret_store::vault_name(path);
        // A falsy original must come back as "", a text one unchanged; for any other truthy value
        // only the text type, tested above, is required.
        if (!util::truthy(*original)) ASSERT_EQ(*back, "") << "seed " << seed;
        else if (original->is_string()) ASSERT_EQ(*back, *original) << "seed " << seed;
        // Puts the same placeholder on both sides, so the final comparison skips the secret values
        // already checked and still covers everything else.
        secret_store::_nested_set(expected, path, "<secret>");
        secret_store::_nested_set(reloaded, path, "<secret>");
      }
    ASSERT_EQ(reloaded, expected) << "seed " << seed;
    ++checked;
  }
  EXPECT_GE(checked, 50);
}
