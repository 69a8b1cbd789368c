/*
 * Feeds fixed JSON texts to the setting clamps and compares each result with a value written
 * beside the input. In the table tests a row is parsed by j(), passed to one or more clamps and
 * compared, so each row documents a rule. The first tests take single values, the middle ones
 * whole blocks such as the live or auto-stop settings, and the last ones go through the key table
 * by name and through the reporting of ignored values. A shared list of junk values checks the
 * fallback to defaults.
 */
#include "veltrinvoice/app/config/config_rules.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/unicode.h"

#include <gtest/gtest.h>

#include <string>

using namespace vv;
using util::Json;

namespace {
// Uses EXPECT because ASSERT returns without a value and does not compile in a function with a
// result. Text that fails to parse marks the test failed, and the caller goes on with null.
Json j(const std::string& text) {
  auto v = util::parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}
// Stored values that are junk for every numeric or text rule.
const char* kJunk[] = {"null", "[]", "[5]", "{}", "{\"a\": 1}", "\"abc\"", "\"\""};
}  // namespace

TEST(ConfigRules, IntegerClampsTable) {
  // hold is kept within 150 to 1000, restore within 40 to 2000 and retention within 0 to 100000.
  // The number 2.9 is cut to 2 before the bounds apply, giving 150, 40 and 2, whereas the text
  // "2.5" is not a whole number and gives the defaults 400, 180 and 200. Whole numbers too large
  // for 64 bits go to the nearest bound, not to the default.
  struct Case { const char* stored; std::int64_t hold, restore, retention; };
  const Case cases[] = {
      {"250", 250, 250, 250},          {"\"250\"", 250, 250, 250},     {"\" 250 \"", 250, 250, 250},
      {"90", 150, 90, 90},             {"-5", 150, 40, 0},             {"0", 150, 40, 0},
      {"2.9", 150, 40, 2},             {"450.99", 450, 450, 450},      {"true", 150, 40, 1},
      {"false", 150, 40, 0},           {"1e300", 1000, 2000, 100000},  {"-1e300", 150, 40, 0},
      {"\"99999999999999999999\"", 1000, 2000, 100000},
      {"\"-99999999999999999999\"", 150, 40, 0},
      {"123456789012345678901234", 1000, 2000, 100000},
      {"\"2.5\"", 400, 180, 200},      {"\"inf\"", 400, 180, 200},     {"\"nan\"", 400, 180, 200},
      {"\"1e3\"", 400, 180, 200},      {"\"word\"", 400, 180, 200},    {"100001", 1000, 2000, 100000},
  };
  for (const auto& c : cases) {
    const Json v = j(c.stored);
    EXPECT_EQ(clamp_hotkey_hold_ms(v), c.hold) << c.stored;
    EXPECT_EQ(clamp_restore_delay_ms(v), c.restore) << c.stored;
    EXPECT_EQ(clamp_history_retention(v), c.retention) << c.stored;
  }
  // Junk must give the default and not the lower bound: reading null or "" as 0 would turn the
  // hold time into 150 instead of 400.
  for (const char* junk : kJunk) {
    EXPECT_EQ(clamp_hotkey_hold_ms(j(junk)), 400) << junk;
    EXPECT_EQ(clamp_restore_delay_ms(j(junk)), 180) << junk;
    EXPECT_EQ(clamp_history_retention(j(junk)), 200) << junk;
  }
}

TEST(ConfigRules, NumberClampsTable) {
  // Scale runs from 0.5 to 1.5, opacity from 0.2 to 1.0. Unlike the whole-number rules, these
  // accept "inf" and exponents in text. NaN gives the upper bound, so a scale of "nan" is 1.5,
  // while junk gives 1.0.
  struct Case { const char* stored; double scale, opacity; };
  const Case cases[] = {
      {"\"2\"", 1.5, 1.0},       {"0", 0.5, 0.2},          {"0.75", 0.75, 0.75},    {"\" 0.9 \"", 0.9, 0.9},
      {"\"inf\"", 1.5, 1.0},     {"\"-inf\"", 0.5, 0.2},   {"\"nan\"", 1.5, 1.0},   {"\"NaN\"", 1.5, 1.0},
      {"true", 1.0, 1.0},        {"false", 0.5, 0.2},      {"1e300", 1.5, 1.0},     {"\"1e400\"", 1.5, 1.0},
      {"\"1.2e0\"", 1.2, 1.0},   {"-3", 0.5, 0.2},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(clamp_button_scale(j(c.stored)), c.scale) << c.stored;
    EXPECT_DOUBLE_EQ(clamp_button_opacity(j(c.stored)), c.opacity) << c.stored;
  }
  for (const char* junk : kJunk) {
    EXPECT_EQ(clamp_button_scale(j(junk)), 1.0) << junk;
    EXPECT_EQ(clamp_button_opacity(j(junk)), 1.0) << junk;
  }
}

TEST(ConfigRules, ChoiceClampsTable) {
  // Each text goes through both rules, so "hold" is valid for the mode but makes the layout fall
  // back to "horizontal". Blanks at the ends and letter case are ignored, a blank inside is not,
  // and a list holding a valid word is not unwrapped.
  struct Case { const char* stored; const char* mode; const char* layout; };
  const Case cases[] = {
      {"\"hold\"", "hold", "horizontal"},        {"\"  HyBrid \"", "hybrid", "horizontal"},
      {"\"Vertical\"", "toggle", "vertical"},    {"\"vertical\\n\"", "toggle", "vertical"},
      {"\"ho ld\"", "toggle", "horizontal"},     {"1", "toggle", "horizontal"},
      {"true", "toggle", "horizontal"},          {"[\"hold\"]", "toggle", "horizontal"},
      {"null", "toggle", "horizontal"},          {"\"\"", "toggle", "horizontal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clamp_hotkey_mode(j(c.stored)), c.mode) << c.stored;
    EXPECT_EQ(clamp_button_layout(j(c.stored)), c.layout) << c.stored;
  }
}

TEST(ConfigRules, ReleaseAction) {
  EXPECT_EQ(hotkey_release_action("hybrid", 120, 400), "latch");
  EXPECT_EQ(hotkey_release_action("hold", 120, 400), "stop");
  // The limit itself counts as a long press: in hybrid mode 120 against 400 latches, but 400
  // against 400 stops. The other two modes stop even on a short press.
  EXPECT_EQ(hotkey_release_action("hybrid", 400, 400), "stop");
  EXPECT_EQ(hotkey_release_action("toggle", 10, 400), "stop");
}

TEST(ConfigRules, LiveBlock) {
  // caption follows truth value, so the text "false" turns it on. For endpoint_ms, 12.9 becomes 12
  // and then the lower bound 400, "5000" becomes the upper bound 3000, and the text "nan" gives
  // the default 700. Unknown members are dropped, and a list or bare text is replaced by the whole
  // default.
  struct Case { const char* stored; const char* expected; };
  const Case cases[] = {
      {"{\"cadence\": \" Pauses \"}", R"({"cadence":"pauses","caption":false,"endpoint_ms":700})"},
      {"{\"caption\": \"false\"}", R"({"cadence":"end","caption":true,"endpoint_ms":700})"},
      {"{\"cadence\": \"streaming\", \"caption\": 1, \"endpoint_ms\": \"5000\"}",
       R"({"cadence":"streaming","caption":true,"endpoint_ms":3000})"},
      {"{\"cadence\": 3, \"endpoint_ms\": 12.9}", R"({"cadence":"end","caption":false,"endpoint_ms":400})"},
      {"{\"endpoint_ms\": \"nan\"}", R"({"cadence":"end","caption":false,"endpoint_ms":700})"},
      {"{\"endpoint_ms\": 1e300, \"extra\": 1}", R"({"cadence":"end","caption":false,"endpoint_ms":3000})"},
      {"[{\"cadence\": \"pauses\"}]", R"({"cadence":"end","caption":false,"endpoint_ms":700})"},
      {"\"pauses\"", R"({"cadence":"end","caption":false,"endpoint_ms":700})"},
      {"null", R"({"cadence":"end","caption":false,"endpoint_ms":700})"},
  };
  for (const auto& c : cases) EXPECT_EQ(clamp_live(j(c.stored)), j(c.expected)) << c.stored;
  EXPECT_EQ(clamp_live(Json()), DEFAULT_LIVE);
}

TEST(ConfigRules, AutoStopBlock) {
  // A bad member costs only itself: with min_speech_ms as [1], that member returns to 300 while
  // silence_ms still becomes 2000 from 2000.5. The threshold follows the fractional rule, so
  // "-inf" gives 0.0 and "nan" gives 1.0, not the default 0.06.
  struct Case { const char* stored; const char* expected; };
  const Case cases[] = {
      {"{\"threshold\": 3}",
       R"({"enabled":false,"silence_ms":1600,"threshold":1.0,"min_speech_ms":300,"max_ms":120000})"},
      {"{\"max_ms\": 1000}",
       R"({"enabled":false,"silence_ms":1600,"threshold":0.06,"min_speech_ms":300,"max_ms":5000})"},
      {"{\"enabled\": \"yes\", \"silence_ms\": \"100\", \"threshold\": \"-inf\", \"min_speech_ms\": -1,"
       " \"max_ms\": \"99999999999999999999\"}",
       R"({"enabled":true,"silence_ms":800,"threshold":0.0,"min_speech_ms":0,"max_ms":600000})"},
      {"{\"threshold\": \"nan\", \"silence_ms\": 2000.5, \"min_speech_ms\": [1]}",
       R"({"enabled":false,"silence_ms":2000,"threshold":1.0,"min_speech_ms":300,"max_ms":120000})"},
      {"{\"threshold\": \"0.2\", \"enabled\": 0}",
       R"({"enabled":false,"silence_ms":1600,"threshold":0.2,"min_speech_ms":300,"max_ms":120000})"},
      {"[]", R"({"enabled":false,"silence_ms":1600,"threshold":0.06,"min_speech_ms":300,"max_ms":120000})"},
  };
  for (const auto& c : cases) EXPECT_EQ(clamp_auto_stop(j(c.stored)), j(c.expected)) << c.stored;
  EXPECT_EQ(clamp_auto_stop(Json()), DEFAULT_AUTO_STOP);
}

TEST(ConfigRules, CleanupAndVocabularyTexts) {
  // 5000 code points, each a two-byte character: the cut counts characters, not bytes.
  std::string long_text;
  for (int i = 0; i < 5000; ++i) long_text += "\xc3\xa9";
  std::string astral;  // 4001 astral characters: 4 bytes (2 UTF-16 units) each
  // One character over the cap, so the cut must drop exactly the last one. A limit of 4000 UTF-16
  // units would already stop at 2000 of these characters.
  for (int i = 0; i < 4001; ++i) astral += "\xf0\x9f\x98\x80";

  Json stored = {{"strength", "OFF "}, {"custom_rules", long_text}, {"remove_risky_fillers", "0"}};
  Json c = clamp_cleanup(stored);
  EXPECT_EQ(c["strength"], "off");
  EXPECT_EQ(c["remove_risky_fillers"], true);  // a non-empty string is truthy
  EXPECT_EQ(c["custom_enabled"], false);
  EXPECT_EQ(util::cp_length(c["custom_rules"].get<std::string>()), 4000u);
  EXPECT_EQ(c["custom_rules"].get<std::string>().size(), 8000u);
  EXPECT_EQ(stored["custom_rules"].get<std::string>().size(), 10000u);  // caller's map untouched

  // A number is not turned into text here, unlike in the online speech block below, and an unknown
  // strength gives "light".
  EXPECT_EQ(clamp_cleanup(j(R"({"custom_rules": 12345, "strength": "heavy"})")),
            j(R"({"strength":"light","remove_risky_fillers":false,"custom_enabled":false,"custom_rules":""})"));
  EXPECT_EQ(clamp_cleanup(j("\"light\"")), DEFAULT_CLEANUP);

  Json v = clamp_vocab(Json{{"terms", astral}, {"fuzzy", 1}});
  EXPECT_EQ(util::cp_length(v["terms"].get<std::string>()), 4000u);
  EXPECT_EQ(v["enabled"], true);
  EXPECT_EQ(v["fuzzy"], true);
  EXPECT_EQ(clamp_vocab(j(R"({"enabled": 0, "terms": ["a", "b"]})")),
            j(R"({"enabled":false,"fuzzy":false,"terms":""})"));
  EXPECT_EQ(clamp_vocab(j("[1,2]")), DEFAULT_VOCAB);
}

TEST(ConfigRules, SttOnlineMerge) {
  Json stored = j(R"({"groq": {"model": 3}, "local": {"base_url": "http://127.0.0.1:9000", "port": 9000,
                     "flag": true, "gone": null}, "deepgram": "junk", "openai": {"api_key": null}})");
  const Json before = stored;
  Json m = merge_stt_online(stored);
  EXPECT_EQ(stored, before);
  EXPECT_EQ(m["groq"]["model"], "3");
  EXPECT_EQ(m["groq"]["base_url"], DEFAULT_STT_ONLINE["groq"]["base_url"]);
  EXPECT_EQ(m["groq"]["api_key"], "");
  // A provider without defaults is kept and gets no fields added. Its values become text, 9000 as
  // "9000" and true as "True" with a capital, and a null field is left out.
  EXPECT_EQ(m["local"], j(R"({"base_url": "http://127.0.0.1:9000", "port": "9000", "flag": "True"})"));
  EXPECT_EQ(m["deepgram"], DEFAULT_STT_ONLINE["deepgram"]);
  EXPECT_EQ(m["openai"], DEFAULT_STT_ONLINE["openai"]);
  std::vector<std::string> keys;
  for (const auto& [k, _] : m.items()) keys.push_back(k);
  // The defaults come first in their own order and unknown providers follow, although the stored
  // document has groq first and openai last.
  EXPECT_EQ(keys, (std::vector<std::string>{"openai", "groq", "deepgram", "openai-compatible", "local"}));
  for (const char* junk : kJunk) EXPECT_EQ(merge_stt_online(j(junk)), DEFAULT_STT_ONLINE) << junk;
}

TEST(ConfigRules, EnhanceBlock) {
  // Only fields named provider, model, base_url or api_key become text, at any depth of nested
  // maps. local_model keeps its 7, null stays null, and the map inside list keeps its number
  // because lists are not entered. model2 is itself a map, so it is its inner model that becomes
  // text.
  Json stored = j(R"({"provider": 5, "model": null, "local_model": 7, "temperature": "hot",
      "openai": {"api_key": 12345, "base_url": ["x"], "extra": 1,
                 "deep": {"model": false, "n": 2}}, "list": [{"model": 1}], "model2": {"model": {"a": 1}}})");
  const Json before = stored;
  Json c = clamp_enhance(stored);
  EXPECT_EQ(stored, before);
  EXPECT_EQ(c, j(R"({"provider": "5", "model": null, "local_model": 7, "temperature": "hot",
      "openai": {"api_key": "12345", "base_url": "['x']", "extra": 1,
                 "deep": {"model": "False", "n": 2}}, "list": [{"model": 1}], "model2": {"model": "{'a': 1}"}})"));
  // The shared junk list does not fit here: it contains {"a": 1}, a map whose unknown member this
  // rule would keep.
  for (const char* junk : {"null", "[]", "\"openai\"", "3"}) EXPECT_EQ(clamp_enhance(j(junk)), Json::object());
}

TEST(ConfigRules, VeltrinRegion) {
  // Numbers are cut to whole ones before the range test: a height of 2.9 becomes 2 and passes, 1.9
  // becomes 1 and fails. Unlike the numeric clamps, this rule rejects the whole region instead of
  // moving a value to a bound. Sizes run from 2 to 100000, coordinates to 1000000 either way.
  struct Case { const char* stored; const char* expected; };  // expected "" = no value
  const Case cases[] = {
      {R"({"x": "5", "y": 0, "w": 200, "h": 100})", R"({"x":5,"y":0,"w":200,"h":100})"},
      {R"({"x": -1920, "y": -50.7, "w": "300", "h": 2.9})", R"({"x":-1920,"y":-50,"w":300,"h":2})"},
      {R"({"x": 0, "y": 0, "w": 1, "h": 100})", ""},
      {R"({"x": 0, "y": 0, "w": 100, "h": 1.9})", ""},
      {R"({"x": 0, "y": 0, "w": 100001, "h": 100})", ""},
      {R"({"x": 0, "y": 0, "w": 100000, "h": 100000})", R"({"x":0,"y":0,"w":100000,"h":100000})"},
      {R"({"x": 1000001, "y": 0, "w": 10, "h": 10})", ""},
      {R"({"x": -1000000, "y": 1000000, "w": 10, "h": 10})", R"({"x":-1000000,"y":1000000,"w":10,"h":10})"},
      {R"({"x": 0, "y": 0, "w": 10})", ""},
      {R"({"x": 0, "y": 0, "w": 10, "h": "ten"})", ""},
      {R"({"x": 1e300, "y": 0, "w": 10, "h": 10})", ""},
      {R"({"x": "99999999999999999999", "y": 0, "w": 10, "h": 10})", ""},
      {R"([0, 0, 10, 10])", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    auto r = sanitize_veltrin_region(j(c.stored));
    // The empty mark is tested before the expected text is parsed, because "" is not valid JSON
    // and j() would fail the test.
    if (std::string(c.expected).empty()) EXPECT_FALSE(r) << c.stored;
    else EXPECT_EQ(r, std::optional<Json>(j(c.expected))) << c.stored;
  }
}

TEST(ConfigRules, VeltrinBlock) {
  // Legacy `snap` is used only when `veltrin` is not a map.
  Json doc = j(R"({"snap": {"delivery": "path", "quality": "HIGH", "custom": 1}})");
  Json b = veltrin_block(doc);
  EXPECT_EQ(b["delivery"], "path");
  EXPECT_EQ(b["custom"], 1);
  EXPECT_EQ(b["hotkey"], DEFAULT_VELTRIN_HOTKEY.to_json());
  doc["veltrin"] = j(R"({"delivery": "Image", "quality": "HIGH", "auto_paste_image": 0, "window_snap": "no",
                         "save_dir": 7, "hotkey": {"display": "Alt+X", "combo": "<alt>+x"},
                         "hotkey_novoice": {"display": "x"}})");
  b = veltrin_block(doc);
  EXPECT_EQ(b["delivery"], "auto");  // exact match only
  EXPECT_EQ(b["quality"], "high");   // case-insensitive
  EXPECT_EQ(b["auto_paste_image"], false);
  EXPECT_EQ(b["window_snap"], true);
  EXPECT_EQ(b["save_dir"], nullptr);
  EXPECT_EQ(b["hotkey"], j(R"({"display": "Alt+X", "combo": "<alt>+x"})"));
  // The stored binding has no combo, so the complete default replaces it; display "x" is not kept
  // on its own.
  EXPECT_EQ(b["hotkey_novoice"], DEFAULT_VELTRIN_NOVOICE_HOTKEY.to_json());
  // custom exists only in snap, which is still in the document, so its absence shows that snap is
  // not merged in once veltrin is a map.
  EXPECT_FALSE(b.contains("custom"));

  doc["veltrin"] = j(R"({"quality": " mid", "save_dir": "/tmp/caps", "delivery": "image"})");
  b = veltrin_block(doc);
  EXPECT_EQ(b["quality"], "high");  // blanks are not trimmed
  EXPECT_EQ(b["save_dir"], "/tmp/caps");
  EXPECT_EQ(b["delivery"], "image");
  EXPECT_EQ(veltrin_block(j("[1]")), DEFAULT_VELTRIN);
  EXPECT_EQ(veltrin_block(j(R"({"veltrin": [], "snap": "x"})")), DEFAULT_VELTRIN);
}

TEST(ConfigRules, TopLevelTable) {
  const Json empty = Json::object();
  // Every key with a default yields it on an empty document; keys without one stay null.
  for (const auto& k : CONFIG_KEYS) {
    const Json v = clamp_setting(k.key, empty);
    if (k.key == "voice_mode" || k.key == "voice_modes" || k.key == "profiles" || k.key == "output_actions") {
      EXPECT_TRUE(v.is_null()) << k.key;  // their rule belongs to their own module
      continue;
    }
    // Checks the table in both directions: a key marked with a default must give one, and a key
    // marked without must stay null, so a new row fails if its mark and its rule disagree.
    EXPECT_EQ(!v.is_null(), k.has_default) << k.key;
  }
  EXPECT_EQ(clamp_setting("hotkey_mode", empty), "toggle");
  EXPECT_EQ(clamp_setting("speech_model", empty), "parakeet-tdt-0.6b-v3");
  EXPECT_EQ(clamp_setting("theme", empty), "system");
  EXPECT_EQ(clamp_setting("restore_clipboard", empty), true);
  EXPECT_EQ(clamp_setting("history_enabled", empty), false);
  EXPECT_EQ(clamp_setting("enhance", empty), Json::object());

  const Json doc = j(R"({"device": " GPU ", "insert_mode": " Insert", "theme": "Dark", "language": "  ",
      "speech_model": "", "restore_clipboard": 0, "button_pos": {"x": "10", "y": -20.5},
      "update_last_check": "123", "button_idle_fade": [], "hotkey": {"display": "", "combo": ""}})");
  EXPECT_EQ(clamp_setting("device", doc), "gpu");
  EXPECT_EQ(clamp_setting("insert_mode", doc), "insert");
  EXPECT_EQ(clamp_setting("theme", doc), "dark");
  EXPECT_EQ(clamp_setting("language", doc), "");
  EXPECT_EQ(clamp_setting("speech_model", doc), "parakeet-tdt-0.6b-v3");
  EXPECT_EQ(clamp_setting("restore_clipboard", doc), false);
  EXPECT_EQ(clamp_setting("button_pos", doc), j(R"({"x": 10, "y": -20})"));
  // Text is not read as a number for this key, unlike button_pos above, where "10" gives 10.
  EXPECT_TRUE(clamp_setting("update_last_check", doc).is_null());
  EXPECT_EQ(clamp_setting("button_idle_fade", doc), false);
  EXPECT_EQ(clamp_setting("hotkey", doc), NO_HOTKEY.to_json());
  EXPECT_EQ(clamp_setting("device", j(R"({"device": "cuda"})")), "auto");
  EXPECT_EQ(clamp_setting("insert_mode", j(R"({"insert_mode": "paste"})")), "smart");
  EXPECT_FALSE(config_key("nonsense"));
  EXPECT_EQ(config_key("mcp")->owner, 7);
}

TEST(ConfigRules, RejectedValuesAreNamedAndLoggedOnce) {
  // Rejected means that the stored value is ignored, not that it is adjusted: "90" for the hold
  // time is moved to 150 and not reported, while "fast" is reported. Null counts as not set and is
  // not reported either.
  struct Case {
    const char* key;
    const char* stored;
    bool rejected;
  } cases[] = {
      {"language", R"({"x": 1})", true},      {"language", "5", true},          {"language", "\"de\"", false},
      {"language", "null", false},            {"hotkey_mode", "\"Hold \"", false}, {"hotkey_mode", "\"press\"", true},
      {"hotkey_mode", "[\"hold\"]", true},    {"device", "7", true},            {"theme", "\"\"", true},
      {"hotkey_hold_ms", "\"90\"", false},    {"hotkey_hold_ms", "\"fast\"", true}, {"hotkey_hold_ms", "{}", true},
      {"button_scale", "\"2\"", false},       {"button_scale", "[1]", true},    {"history_retention", "-5", false},
      {"speech_model", "{\"id\": 1}", true},  {"update_last_check", "\"123\"", true}, {"update_last_check", "1.5e9", false},
      {"stt_online", "[]", true},             {"enhance", "\"openai\"", true},  {"live", "{}", false},
      {"voice_modes", "{}", true},            {"profiles", "[]", false},        {"hotkey", "\"<ctrl>+1\"", true},
      {"restore_clipboard", "\"no\"", false},  // every value has a truth value
  };
  for (const auto& c : cases) {
    // The double braces make a map with one member; a single pair would give a list of two values.
    const Json doc = {{c.key, j(c.stored)}};
    const auto why = rejected_setting(c.key, doc);
    EXPECT_EQ(why.has_value(), c.rejected) << c.key << " = " << c.stored << (why ? ": " + *why : "");
  }
  // Text that names a language is the only language; anything else counts as not set.
  EXPECT_EQ(clamp_setting("language", j(R"({"language": {"x": 1}})")), "");
  EXPECT_EQ(clamp_setting("language", j(R"({"language": 12})")), "");
  EXPECT_EQ(clamp_setting("speech_model", j(R"({"speech_model": 12})")), "parakeet-tdt-0.6b-v3");

  const Json doc = j(R"({"theme": ["dark"], "hotkey_hold_ms": "soon", "language": "en", "zz_unknown": 1})");
  testing::internal::CaptureStderr();
  log_rejected_settings(doc);
  // The second call must add nothing: the expected text holds each message once. It also has no
  // line for the valid language or for zz_unknown, and it names hotkey_hold_ms before theme
  // although the document has them the other way round.
  log_rejected_settings(doc);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "Config: the stored hotkey_hold_ms is ignored (text that is not a whole number) \u2014 using the default\n"
            "Config: the stored theme is ignored (a list, not text) \u2014 using the default\n");
}
