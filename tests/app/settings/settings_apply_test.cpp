// Save reaching the running app: result maps applied to a button in a private profile, with the
// real configuration save and the real vault (a machine key, or stand-in key stores that refuse
// to store). config.json and secrets.vault are read back from disk. The engine change while a
// take records runs on a real recorder with a scripted microphone and engine.
#include <gtest/gtest.h>

#include <QTest>
#include <fstream>

#include "app/button/button_fixture.h"
#include "support/fake_audio.h"
#include "support/fake_engine.h"
#include "support/fake_keystores.h"
#include "support/log_files.h"
#include "veltrinvoice/app/config/config_rules.h"
#include "veltrinvoice/app/settings/settings_apply.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/config/voice_modes.h"
#include "veltrinvoice/bridge/mcp_bridge.h"
#include "veltrinvoice/core/secret_backends/choice.h"
#include "veltrinvoice/core/secret_backends/linux.h"
#include "veltrinvoice/core/secret_store.h"
#include "veltrinvoice/stt/audio_recorder.h"
#include "veltrinvoice/text/output_actions.h"
#include "veltrinvoice/text/profiles.h"
#include "veltrinvoice/ui/theme.h"

namespace vv::app {
namespace {

namespace fs = std::filesystem;
namespace ss = secret_store;
using testing_support::ButtonTest;
using testing_support::RecordingButton;
using util::Json;

// Lines logged from here on, at `level`, ending with `text`.
class LogSince {
 public:
  // Remembers how many lines the process log already holds. The log is shared by the whole test
  // process, so without this start index lines from earlier tests would be counted too.
  LogSince() : from_(test::process_log_lines().size()) {}
  // Reads the log afresh at each call and scans it from the start index. A line counts once when
  // it holds both "[" followed by the level and the text, wherever in the line they stand; the
  // bracket keeps a level word inside the message from matching.
  int count(const std::string& level, const std::string& text) const {
    const auto lines = test::process_log_lines();
    int n = 0;
    for (size_t i = from_; i < lines.size(); ++i)
      if (lines[i].find("[" + level) != std::string::npos && lines[i].find(text) != std::string::npos) ++n;
    return n;
  }
  bool has(const std::string& level, const std::string& text) const { return count(level, text) > 0; }

 private:
  size_t from_;
};

// The auth value is the part treated as a secret: for a definition stored under the id a_1 it is
// looked up in the vault as "output_actions.definitions.a_1.auth".
Json webhook(const std::string& auth) {
  return {{"type", "webhook"}, {"url", "https://hooks.example.com/x"}, {"auth", auth}};
}

// Fixture for driving _apply_settings the way Save does. A test stores a document with start_with,
// makes a button, takes the unedited result as its baseline, changes it, applies it, and then
// compares the disk, the vault and the running settings.
class SettingsApply : public ButtonTest {
 protected:
  void SetUp() override {
    ButtonTest::SetUp();
    // The secret store's state belongs to the process, not to the fixture, so it is reset on both
    // sides of a test. Otherwise a test could read secrets or a vault key left by the one before.
    ss::detail::reset_state();
  }
  void TearDown() override {
    ButtonTest::TearDown();
    ss::detail::reset_state();
    // The native store override and the theme mode are process-wide as well. Tests here change
    // both, so they are put back even for tests that never touched them.
    secret_backends::detail::clear_native_override();
    theme::manager().set_mode("system");
  }

  // A stored document: written to disk as the app would (secrets into the vault), loaded back,
  // and the settings globals derived from it.
  void start_with(const Json& doc) {
    // A failed save leaves this helper at once, so the settings globals are then not replaced.
    ASSERT_TRUE(save_config(doc));
    // The settings come from the loaded document rather than from doc itself, so the values a test
    // runs on have been through the file and the vault once.
    Json loaded = load_config();
    use_config(loaded);
  }
  // Collects the look from the live button and the theme manager rather than from the settings. A
  // test that wants a customised look in its baseline must therefore set it on the button first.
  static ButtonLook look_of(const FloatingButton& b) {
    ButtonLook l;
    l.scale = b._scale;
    l.opacity = b._opacity;
    l.idle_fade = b._idle_fade;
    l.layout = b._layout_dir;
    l.theme_mode = theme::manager().mode();
    if (b.recorder) {
      const std::string o = b.recorder->device_override();
      // The recorder expresses automatic choice as an empty override, while the settings result
      // spells it "auto"; without this mapping an untouched device would look like an edit.
      l.device = o.empty() ? "auto" : o;
    } else {
      // Without a recorder there is no running override to ask, so the configured device stands in
      // for it.
      l.device = settings()->DEVICE;
    }
    return l;
  }
  // The baseline result of a Save with no edits, built from the running settings and the button's
  // look, not from config.json. Call it after the button and its look are set up.
  Json unedited(const FloatingButton& b) { return unedited_settings_result(*settings(), look_of(b)); }
  std::string config_text() const { return test::read_text(profile_dir() / "config.json"); }

  // A test's own profile has no key store: the vault's machine key.
  test::ScopedEnvVar no_bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
};

// The document a user with every page customised has: values already in their stored form.
Json customised_document() {
  // Starts from a copy of the defaults and fills in one provider, so the other providers' entries
  // stay as the defaults have them.
  Json online = DEFAULT_STT_ONLINE;
  online["groq"]["api_key"] = "gsk-groq";
  online["groq"]["model"] = "whisper-large-v3";
  Json enhance = default_enhance_block();
  enhance["provider"] = "claude";
  enhance["claude"]["api_key"] = "sk-ant";
  // Blocks pass through their own clamp or normalize function so that a later save has nothing
  // left to correct and before and after can be compared exactly. The top-level "snap" at the end
  // is the one key a save is expected to remove.
  return {{"button_pos", {{"x", 40}, {"y", 50}}},
          {"hotkey", {{"display", "Ctrl+Alt+D"}, {"combo", "<ctrl>+<alt>+d"}}},
          {"hotkey_mode", "hybrid"},
          {"hotkey_hold_ms", 650},
          {"language", "de"},
          {"device", "cpu"},
          {"speech_model", "whisper-small"},
          {"stt_online", online},
          {"insert_mode", "clipboard"},
          {"restore_clipboard", false},
          {"restore_clipboard_delay_ms", 500},
          {"live", clamp_live(Json{{"cadence", "pauses"}, {"caption", true}, {"endpoint_ms", 900}})},
          {"auto_stop", clamp_auto_stop(Json{{"enabled", true}, {"silence_ms", 2400}, {"threshold", 0.1}})},
          {"cleanup", clamp_cleanup(Json{{"strength", "off"}, {"custom_rules", "um ->"}})},
          {"vocabulary", clamp_vocab(Json{{"terms", "Veltrin\nZori"}, {"fuzzy", true}})},
          {"history_enabled", true},
          {"history_retention", 500},
          {"auto_update_check", false},
          {"updates_blocked", false},
          {"update_last_check", 1700000000.5},
          {"theme", "dark"},
          {"button_layout", "vertical"},
          {"button_scale", 1.25},
          {"button_opacity", 0.8},
          {"button_idle_fade", false},
          {"voice_modes", profiles::_seed_voice_modes()},
          {"voice_mode", "polish"},
          {"profiles", Json::array()},
          {"output_actions", output_actions::normalize(Json{{"definitions", {{"a_1", webhook("hook-secret")}}}})},
          {"mcp", mcp_bridge::normalize(Json{{"enabled", false}, {"port", 27200}})},
          {"enhance", enhance},
          {"veltrin", veltrin_block(Json{{"veltrin", {{"delivery", "path"}, {"quality", "mid"}, {"save_dir", "/tmp/shots"}}}})},
          {"snap", {{"delivery", "image"}}}};
}

// The expectation is the file as it stood before Save, not doc: start_with has already moved the
// secrets out of it. Besides the edited pages, button_pos and update_last_check must survive,
// although a first save does not write those keys.
TEST_F(SettingsApply, SavingWithoutAnEditKeepsEverySettingAndDropsOnlySnap) {
  Json doc = customised_document();
  doc["mcp"]["token"] = "bridge-token";
  start_with(doc);
  RecordingButton& b = make();
  // The look the button took from the document at start.
  b.set_button_scale(1.25);
  b.set_button_opacity(0.8);
  b._idle_fade = false;
  b.set_button_layout("vertical");
  // look_of reads the mode from the theme manager, so without this the baseline would carry the
  // manager's mode instead of the document's "dark" and the save would change the theme.
  theme::manager().set_mode("dark");
  const std::string before = config_text();

  b._apply_settings(unedited(b));

  Json expected = *util::parse_json(before);
  expected.erase("snap");
  EXPECT_EQ(config_on_disk(), expected) << config_text();
  // The secrets never reach config.json; the vault keeps them.
  for (const char* secret : {"gsk-groq", "sk-ant", "hook-secret", "bridge-token"})
    EXPECT_EQ(config_text().find(secret), std::string::npos) << secret;
  // Secrets are addressed by the dotted path of the field they were taken from, so the same path
  // serves for reading them back.
  EXPECT_EQ(ss::get("stt_online.groq.api_key"), "gsk-groq");
  EXPECT_EQ(ss::get("enhance.claude.api_key"), "sk-ant");
  EXPECT_EQ(ss::get("output_actions.definitions.a_1.auth"), "hook-secret");
  EXPECT_EQ(ss::get("mcp.token"), "bridge-token");

  // An empty result keeps every running value too.
  b._apply_settings(Json::object());
  EXPECT_EQ(config_on_disk(), expected);
  // A result that is not a map must behave like the empty one above: no exception and no reset to
  // defaults, just the running values written again.
  b._apply_settings(Json("not a map"));
  EXPECT_EQ(config_on_disk(), expected);
}

// Save from a window whose controls nobody touched is the same map the running values give, so
// opening Settings and pressing Save changes nothing (the overlay's window snap is no control).
TEST_F(SettingsApply, AnUntouchedWindowReturnsTheRunningValues) {
  Json doc = customised_document();
  doc["mcp"]["token"] = "bridge-token";
  start_with(doc);
  RecordingButton& b = make();
  b.set_button_scale(1.25);
  b.set_button_opacity(0.8);
  b._idle_fade = false;
  b.set_button_layout("vertical");
  theme::manager().set_mode("dark");
  // The window gets its inputs from the button and is never shown; result_config reads the
  // controls as they were filled from those inputs.
  SettingsDialog window(nullptr, b._settings_inputs());
  // The General page offers fixed rows: a stored time between two rows comes back as the
  // nearest row's (hold 650 -> 600, pause 900 -> 1000, silence 2400 -> 2500).
  Json expected = unedited(b);
  expected["hotkey_hold_ms"] = 600;
  expected["live"]["endpoint_ms"] = 1000;
  expected["auto_stop"]["silence_ms"] = 2500;
  EXPECT_EQ(window.result_config(), expected);

  const std::string before = config_text();
  // The second half repeats the check through a real save: the three rounded times must reach the
  // file, while everything else except "snap" stays as it was.
  b._apply_settings(window.result_config());
  Json kept = *util::parse_json(before);
  kept.erase("snap");
  kept["hotkey_hold_ms"] = 600;
  kept["live"]["endpoint_ms"] = 1000;
  kept["auto_stop"]["silence_ms"] = 2500;
  EXPECT_EQ(config_on_disk(), kept) << config_text();
}

// Starts without a stored document, so the order seen on disk is the one the save itself produces
// and not one inherited from an existing file.
TEST_F(SettingsApply, AFirstSaveWritesTheKeysInTheirOrder) {
  LogSince log;
  RecordingButton& b = make();
  b._apply_settings(unedited(b));
  const Json disk = config_on_disk();
  std::vector<std::string> keys;
  // Collects the keys in iteration order, so the comparison with the list below fails on a moved
  // key as well as on a missing or extra one.
  for (const auto& [k, v] : disk.items()) keys.push_back(k);
  const std::vector<std::string> golden = {
      "hotkey", "hotkey_mode", "hotkey_hold_ms", "language", "device", "speech_model", "stt_online",
      "insert_mode", "restore_clipboard", "restore_clipboard_delay_ms", "live", "auto_stop", "cleanup",
      "vocabulary", "history_enabled", "history_retention", "auto_update_check", "updates_blocked", "theme",
      "button_layout", "button_scale", "button_opacity", "button_idle_fade", "voice_modes", "voice_mode",
      "profiles", "output_actions", "mcp", "enhance", "veltrin"};
  EXPECT_EQ(keys, golden);
  // The token's key is present but blank in the file even when no token exists; a real one would
  // be in the vault.
  EXPECT_EQ(config_on_disk()["mcp"]["token"], "");
  const auto s = settings();
  // The log line is checked in two pieces because the values between them, such as the scale, are
  // left open. An empty hotkey display must be logged as "not set".
  EXPECT_TRUE(log.has("INFO", "Settings applied \u2014 hotkey=" + (s->HOTKEY.display.empty() ? std::string("not set") : s->HOTKEY.display) +
                                  "  language=auto  device=auto  insert_mode=smart  button_scale="));
  EXPECT_TRUE(log.has("INFO", "  enhance=off  veltrin="));
}

// Runs one table of cases through the same steps: store start, build the unedited result, let edit
// spoil or change it, apply it, then let check look at both the file and the running settings.
TEST_F(SettingsApply, ResultRowsAreAppliedClampedAndStored) {
  struct Row {
    const char* name;
    Json start;  // stored before
    std::function<void(Json&)> edit;
    std::function<void(const Json& disk, const Settings& s)> check;
  };
  const Row rows[] = {
      {"junk values are clamped", Json::object(),
       [](Json& r) {
         r["hotkey_hold_ms"] = 99999;
         r["button_scale"] = 3;
         r["button_opacity"] = "very";
         r["insert_mode"] = " Insert ";
         r["theme"] = "purple";
         r["history_retention"] = -5;
         r["button_layout"] = "diagonal";
         r["hotkey_mode"] = 7;
         r["live"] = {{"cadence", "sometimes"}, {"endpoint_ms", 50}};
       },
       [](const Json& d, const Settings& s) {
         // Numbers outside their range go to the nearest end: 99999 ms becomes 1000, scale 3
         // becomes 1.5, retention -5 becomes 0. Wrong types and unknown words take the default, so
         // "very" gives opacity 1.0 and "purple" gives "system", while " Insert " is trimmed,
         // lower-cased and kept.
         EXPECT_EQ(d["hotkey_hold_ms"], 1000);
         EXPECT_EQ(d["button_scale"], 1.5);
         EXPECT_EQ(d["button_opacity"], 1.0);
         EXPECT_EQ(d["insert_mode"], "insert");
         EXPECT_EQ(d["theme"], "system");
         EXPECT_EQ(d["history_retention"], 0);
         EXPECT_EQ(d["button_layout"], "horizontal");
         EXPECT_EQ(d["hotkey_mode"], "toggle");
         // The block is cleaned field by field: the unknown cadence becomes "end", the missing
         // caption becomes false, and 50 ms is raised to the lower limit of 400.
         EXPECT_EQ(d["live"], (Json{{"cadence", "end"}, {"caption", false}, {"endpoint_ms", 400}}));
         EXPECT_EQ(s.BUTTON_SCALE, 1.5);
       }},
      {"a missing restore delay keeps the current one", {{"restore_clipboard_delay_ms", 750}},
       [](Json& r) { r.erase("restore_clipboard_delay_ms"); },
       [](const Json& d, const Settings& s) {
         // A key absent from the result means "leave it alone", so the running 750 is kept instead
         // of falling back to a default.
         EXPECT_EQ(d["restore_clipboard_delay_ms"], 750);
         EXPECT_EQ(s.RESTORE_CLIPBOARD_DELAY_MS, 750);
       }},
      {"a missing history switch keeps what runs", {{"history_enabled", true}},
       [](Json& r) { r.erase("history_enabled"); },
       [](const Json& d, const Settings& s) {
         EXPECT_EQ(d["history_enabled"], true);
         EXPECT_TRUE(s.HISTORY_PERSIST);
       }},
      {"every voice mode deleted stays an empty list", {{"voice_mode", "polish"}},
       [](Json& r) { r["voice_modes"] = Json::array(); },
       [](const Json& d, const Settings& s) {
         // An empty list is a valid answer, different from a missing or malformed one, so the
         // seeded modes must not come back. With "polish" gone, the selection has nothing to point
         // at and moves to "voice".
         EXPECT_EQ(d["voice_modes"], Json::array());
         EXPECT_EQ(d["voice_mode"], "voice");
         EXPECT_EQ(s.VOICE_MODE, "voice");
       }},
      {"a disabled selected mode falls back to voice", {{"voice_mode", "prompt"}},
       [](Json& r) {
         for (Json& m : r["voice_modes"])
           if (m["id"] == "prompt") m["enabled"] = false;
       },
       [](const Json& d, const Settings&) {
         // Only the selection moves. The disabled mode itself stays in the list, at index 1, with
         // its flag stored.
         EXPECT_EQ(d["voice_mode"], "voice");
         EXPECT_EQ(d["voice_modes"][1]["enabled"], false);
       }},
      {"lists and blocks of the wrong type keep the current ones",
       {{"voice_modes", Json::array()}, {"enhance", {{"provider", "openai"}, {"openai", {{"api_key", "sk-kept"}}}}},
        {"stt_online", {{"groq", {{"api_key", "gsk-kept"}}}}}, {"profiles", Json::array({{{"id", "p1"}, {"name", "Editor"}, {"match", {{"app", "code"}}}}})},
        {"output_actions", {{"definitions", {{"a_1", webhook("kept-secret")}}}}}, {"mcp", {{"enabled", true}}}},
       [](Json& r) {
         // Each block gets a type it cannot have, such as a word or a number where a list or map
         // belongs. Treating these as empty would wipe the user's modes, actions and keys, so the
         // current blocks must be kept, secrets included.
         r["voice_modes"] = "none";
         r["profiles"] = 5;
         r["output_actions"] = Json::array();
         r["mcp"] = "off";
         r["enhance"] = "junk";
         r["stt_online"] = Json::array();
       },
       [](const Json& d, const Settings& s) {
         EXPECT_EQ(d["voice_modes"], Json::array());
         EXPECT_EQ(d["profiles"], s.PROFILES_CFG);
         EXPECT_TRUE(d["output_actions"]["definitions"].contains("a_1"));
         EXPECT_EQ(ss::get("output_actions.definitions.a_1.auth"), "kept-secret");
         EXPECT_EQ(d["mcp"]["enabled"], true);
         EXPECT_EQ(s.ENHANCE["provider"], "openai");
         EXPECT_EQ(ss::get("enhance.openai.api_key"), "sk-kept");
         EXPECT_EQ(ss::get("stt_online.groq.api_key"), "gsk-kept");
       }},
      {"an empty token keeps the current one", {{"mcp", {{"enabled", true}, {"token", "tok-1"}}}},
       [](Json& r) { r["mcp"]["token"] = ""; },
       [](const Json& d, const Settings& s) {
         EXPECT_EQ(d["mcp"]["token"], "");  // on disk: in the vault
         EXPECT_EQ(ss::get("mcp.token"), "tok-1");
         // In memory the full token lives in the CONFIG document, while the separate MCP_CFG block
         // is kept without it.
         EXPECT_EQ(s.CONFIG["mcp"]["token"], "tok-1");
         EXPECT_FALSE(s.MCP_CFG.contains("token"));
       }},
      {"a new token replaces it", {{"mcp", {{"token", "tok-1"}}}},
       [](Json& r) { r["mcp"]["token"] = "tok-2"; },
       [](const Json&, const Settings&) { EXPECT_EQ(ss::get("mcp.token"), "tok-2"); }},
      {"a language of blanks is automatic; the capture block is overlaid and checked", Json::object(),
       [](Json& r) {
         r["language"] = "  ";
         r["veltrin"] = {{"delivery", "Image"}, {"quality", "LOW"}, {"hotkey", {{"display", "", }, {"combo", ""}}}};
       },
       [](const Json& d, const Settings& s) {
         EXPECT_EQ(d["language"], "");
         EXPECT_FALSE(s.LANGUAGE);
         // The capture words are checked too: "LOW" is accepted in lower case, whereas "Image"
         // ends up as "auto".
         EXPECT_EQ(s.VELTRIN_DELIVERY, "auto");
         EXPECT_EQ(s.VELTRIN_QUALITY, "low");
         EXPECT_EQ(s.VELTRIN_HOTKEY.combo, "");  // no capture shortcut
         // The result names just delivery, quality and hotkey. Fields it leaves out, here
         // window_snap and hotkey_novoice, are filled in instead of being dropped from the file.
         EXPECT_EQ(d["veltrin"]["window_snap"], true);
         EXPECT_EQ(d["veltrin"]["hotkey_novoice"], DEFAULT_VELTRIN_NOVOICE_HOTKEY.to_json());
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows share one test and so one profile. The folder is removed, the store reset and the
    // row's document written in that order; otherwise a row could pass on secrets or settings of
    // the row before.
    fs::remove_all(profile_dir());
    ss::detail::reset_state();
    start_with(row.start);
    // Made after start_with, so the button runs on this row's settings.
    RecordingButton& b = make();
    Json result = unedited(b);
    row.edit(result);
    b._apply_settings(result);
    row.check(config_on_disk(), *settings());
    EXPECT_FALSE(config_on_disk().contains("snap"));
  }
}

// Covers two side effects of Save on the running button, beyond the stored values: dropping update
// notices and shortening the history already in memory.
TEST_F(SettingsApply, BlockingUpdatesForgetsTheFoundOneAndRetentionTrimsTheHistory) {
  start_with({{"history_enabled", true}, {"history_retention", 50}});
  RecordingButton& b = make();
  updater::UpdateInfo info;
  info.version = "1.5.0";
  // Set directly, as though a check had already found an update and its toast was still waiting.
  b._available_update = info;
  b._deferred_update_toast = info;
  for (int i = 0; i < 8; ++i) {
    HistoryEntry e;
    e.text = "entry " + std::to_string(i);
    b._insert_history_entry(e);
  }
  Json result = unedited(b);
  result["updates_blocked"] = true;
  result["history_retention"] = 3;
  b._apply_settings(result);
  EXPECT_FALSE(b._available_update);
  EXPECT_FALSE(b._deferred_update_toast);
  // New entries go to the front, so with eight inserted and a retention of 3 the trim must cut
  // from the back: entries 7, 6 and 5 remain.
  ASSERT_EQ(b._history.size(), 3u);
  EXPECT_EQ(b._history.front().text, "entry 7");
  // A found update arriving afterwards is not recorded.
  b.note_update_available(info);
  EXPECT_FALSE(b._available_update);
}

// Both blocks can hold a key for the same service. A key typed on one side is copied to the other
// side only if that side is blank now and was blank before; if it had a key, the blank means the
// user cleared it.
TEST_F(SettingsApply, TheSharedOpenAIKeyRule) {
  const auto block = [](const std::string& key) { return Json{{"openai", {{"api_key", key}}}}; };
  struct Row {
    const char* name;
    std::string enhance_key, speech_key;  // in the result
    std::string had_enhance, had_speech;  // in the window's working copies
    std::string want_enhance, want_speech;
  };
  // Traced for the third row: enhancement had "sk-old" and is now empty, so speech's "sk-1" is not
  // copied over and enhancement stays empty. In the first row enhancement had nothing before, so
  // the same "sk-1" fills it.
  const Row rows[] = {
      {"entered for speech only", "", "sk-1", "", "", "sk-1", "sk-1"},
      {"entered for enhancement only", "sk-2", "", "", "", "sk-2", "sk-2"},
      {"enhancement key cleared stays cleared", "", "sk-1", "sk-old", "sk-1", "", "sk-1"},
      {"speech key cleared stays cleared", "sk-2", "", "sk-2", "sk-old", "sk-2", ""},
      {"two different keys stay apart", "sk-a", "sk-b", "", "", "sk-a", "sk-b"},
      {"blanks count as no key", "  ", "sk-1", " ", "", "sk-1", "sk-1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json result = {{"enhance", block(row.enhance_key)}, {"stt_online", block(row.speech_key)}};
    apply_shared_openai_key(result, block(row.had_enhance), block(row.had_speech));
    EXPECT_EQ(result["enhance"]["openai"]["api_key"], row.want_enhance);
    EXPECT_EQ(result["stt_online"]["openai"]["api_key"], row.want_speech);
  }
  // A speech block without an openai entry gets one.
  Json result = {{"enhance", block("sk-3")}, {"stt_online", {{"groq", {{"api_key", ""}}}}}};
  // Empty objects as the earlier blocks count as "no key before", so the copy takes place and the
  // missing openai entry is created on the way.
  apply_shared_openai_key(result, Json::object(), Json::object());
  EXPECT_EQ(result["stt_online"]["openai"]["api_key"], "sk-3");

  // Through Save: the key reaches both blocks, in the vault only.
  RecordingButton& b = make();
  Json r = unedited(b);
  r["stt_online"]["openai"]["api_key"] = "sk-typed";
  // The rule edits the result in place and must run before the save; the earlier blocks passed
  // here are the running settings, which hold no key yet.
  apply_shared_openai_key(r, settings()->ENHANCE, settings()->STT_ONLINE);
  b._apply_settings(r);
  EXPECT_EQ(ss::get("enhance.openai.api_key"), "sk-typed");
  EXPECT_EQ(ss::get("stt_online.openai.api_key"), "sk-typed");
  EXPECT_EQ(config_text().find("sk-typed"), std::string::npos);
  EXPECT_EQ(settings()->ENHANCE["openai"]["api_key"], "sk-typed");
}

// Deleting the secret before the file is written would leave config.json naming an action whose
// secret is gone. The test forces a failed write first and a successful one afterwards.
TEST_F(SettingsApply, RemovedActionsLoseTheirSecretOnlyOnceTheFileIsWritten) {
  start_with(Json{{"output_actions", {{"definitions", {{"a_1", webhook("one")}, {"a_2", webhook("two")}}}}}});
  RecordingButton& b = make();
  Json result = unedited(b);
  result["output_actions"]["definitions"].erase("a_1");

  // config.json cannot be written: it still names a_1, so its secret stays.
  fs::rename(profile_dir() / "config.json", profile_dir() / "config.saved");
  // A folder at the file's path makes the write fail; the real file waits under another name so it
  // can be put back unchanged.
  fs::create_directories(profile_dir() / "config.json");
  b._apply_settings(result);
  EXPECT_EQ(ss::get("output_actions.definitions.a_1.auth"), "one");
  EXPECT_FALSE(settings()->OUTPUT_ACTIONS["definitions"].contains("a_1"));  // applied all the same

  // Written at the next Save: a_1's secret goes then, though the running document no longer
  // named it.
  fs::remove_all(profile_dir() / "config.json");
  fs::rename(profile_dir() / "config.saved", profile_dir() / "config.json");
  // The same result is applied again. The running settings have lacked a_1 since the first
  // attempt, so the leftover secret would be missed if the clean-up compared against them alone.
  b._apply_settings(result);
  EXPECT_FALSE(ss::get("output_actions.definitions.a_1.auth"));
  EXPECT_EQ(ss::get("output_actions.definitions.a_2.auth"), "two");
}

TEST_F(SettingsApply, AVaultThatCannotStoreToastsFor8Seconds) {
  // The vault's key sits in the desktop's key store, which then refuses every request.
  test::FakeKeyStores stores{home_.path() / "stores"};
  test::ScopedPath path{stores.bin()};
  // The fixture unsets this variable; here it gets a value whose socket does not exist, so the
  // test cannot reach a real session bus.
  test::ScopedEnvVar bus{"DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent")};
  // Routes the vault's key through the secret service provider instead of the machine key;
  // TearDown removes the override again.
  secret_backends::detail::set_native_override(
      [](const std::string& service) { return std::make_unique<secret_backends::SecretServiceProvider>(service, 0.5); });
  ASSERT_TRUE(ss::set("stt_online.groq.api_key", "gsk-stored"));
  // Forgets what the process holds in memory, so the save has to ask the key store again. It comes
  // before the switch to "locked"; with the key still in memory the save could succeed and no
  // toast would appear.
  ss::detail::reset_state();
  stores.set_mode("locked");
  RecordingButton& b = make();
  Json result = unedited(b);
  result["enhance"]["openai"]["api_key"] = "sk-unsaved";
  b._apply_settings(result);
  ASSERT_TRUE(b._toast_widget && b._toast_widget->isVisible());
  EXPECT_EQ(b._toast_widget->text(),
            "Couldn't securely save your API key(s) \u2014 the secure store was unavailable, so they'll work this "
            "session but won't be remembered. Re-enter them once your keychain/keyring is unlocked.");
  // Reads the timer's configured length in milliseconds, so the test need not wait for the toast
  // to go.
  EXPECT_EQ(b._toast_widget->dismiss_timer()->interval(), 8000);
  EXPECT_EQ(settings()->ENHANCE["openai"]["api_key"], "sk-unsaved");  // works for this session
  EXPECT_EQ(config_text().find("sk-unsaved"), std::string::npos);
}

// The desktop entry file serves as the evidence of the current state. No answer, or an answer
// equal to that state, must leave it alone.
TEST_F(SettingsApply, StartAtLoginFollowsOnlyAnAnswerThatDiffers) {
  LogSince log;
  RecordingButton& b = make();
  const fs::path entry = home_.path() / ".config" / "autostart" / "veltrinvoice-dev.desktop";
  b._apply_autostart_answer([] { return std::nullopt; });
  EXPECT_FALSE(fs::exists(entry));
  b._apply_autostart_answer([] { return std::optional<bool>(false); });  // already off
  EXPECT_FALSE(fs::exists(entry));
  b._apply_autostart_answer([] { return std::optional<bool>(true); });
  EXPECT_TRUE(fs::exists(entry));
  // The answer comes from a callback that may throw. The exception must be caught and logged, and
  // the entry made by the previous step must stay.
  b._apply_autostart_answer([]() -> std::optional<bool> { throw std::runtime_error("window gone"); });
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_TRUE(log.has("WARNING", "window gone"));

  // The OS refuses: its detail as a toast.
  fs::remove(entry);
  fs::remove_all(entry.parent_path());
  // A plain file where the autostart folder belongs means the entry cannot be created. Since the
  // entry was removed first, the answer true differs from the current state and the write is
  // really attempted.
  test::write_text(entry.parent_path(), "a file where the folder goes");
  b._apply_autostart_answer([] { return std::optional<bool>(true); });
  ASSERT_TRUE(b._toast_widget && b._toast_widget->isVisible());
  EXPECT_FALSE(b._toast_widget->text().isEmpty());
  EXPECT_EQ(b._toast_widget->dismiss_timer()->interval(), 8000);
}

// ---- The engine, on a real recorder ------------------------------------------------------------

class SettingsApplyEngine : public SettingsApply {
 protected:
  void TearDown() override {
    // The button goes before the base class tears down the profile, the secret store and the
    // theme. Leaving it to the member destructor would keep it alive through that clean-up.
    owned_.reset();
    SettingsApply::TearDown();
  }
  stt::RecorderSettings recorder_settings() {
    stt::RecorderSettings s;
    s.speech_model = settings()->SPEECH_MODEL;
    s.audio.backend = mic_;
    s.language = [] { return std::string("en"); };
    s.live = [] { return settings()->LIVE; };
    // Stands in for loading a model: it notes the requested id and hands out the same fake engine
    // for whichever id is asked. The list of ids is therefore how a test tells which model was
    // loaded.
    s.builders.make_engine = [this](const std::string& id, auto&&...) {
      std::lock_guard lock(mu_);
      built_.push_back(id);
      return std::shared_ptr<stt::TranscriptionEngine>(engine_);
    };
    // Returns no engine, so the ones a test sees come from make_engine above and are recorded
    // there.
    s.builders.default_engine = [](auto&&...) { return std::shared_ptr<stt::TranscriptionEngine>(); };
    s.best_provider = [](const std::string&) { return std::string("cpu"); };  // no GPU here
    s.cpu_count = [] { return 4; };
    s.record_join_s = 0.5;
    s.discard_join_s = 0.5;
    return s;
  }
  // Builds a button that neither ticks nor creates its own recorder, then attaches one with the
  // fake microphone and engine. The recorder is connected before load_model so the button hears of
  // the load and can become "ready".
  FloatingButton& make_loaded() {
    ButtonOptions o;
    o.start_tick = false;
    o.arm_request_watch = false;
    o.start_recorder = false;
    o.profile_dir = profile_dir();
    owned_ = std::make_unique<FloatingButton>(o);
    auto* rec = new stt::AudioRecorder(recorder_settings());
    owned_->_connect_recorder(rec);
    rec->load_model();
    // Waits with the event loop running, for up to five seconds. It is an EXPECT because the
    // function returns a reference and a fatal assertion needs a void function.
    EXPECT_TRUE(QTest::qWaitFor([&] { return owned_->_state == "ready"; }, 5000));
    return *owned_;
  }
  // Returns a copy made under the lock, so the caller can inspect it while the recorder may still
  // be adding ids.
  std::vector<std::string> built() {
    std::lock_guard lock(mu_);
    return built_;
  }
  std::shared_ptr<test::FakeAudioBackend> mic_ = std::make_shared<test::FakeAudioBackend>();
  std::shared_ptr<test::FakeEngine> engine_ = std::make_shared<test::FakeEngine>("hello");
  std::mutex mu_;
  std::vector<std::string> built_;
  std::unique_ptr<FloatingButton> owned_;
};

// Save stores the new model at once but must not swap the engine under a running take. The change
// is left pending and carried out by a later tick, when the button is idle.
TEST_F(SettingsApplyEngine, ANewModelWhileRecordingWaitsForTheTakeToEnd) {
  LogSince log;
  // Must precede make_loaded, which reads the speech model from the settings when it builds the
  // recorder.
  start_with({{"speech_model", "whisper-small"}});
  FloatingButton& b = make_loaded();
  ASSERT_EQ(built(), std::vector<std::string>{"whisper-small"});
  b._handle_click();
  ASSERT_EQ(b._state, "recording");
  // The state changes on the click, but audio can be delivered once the microphone has been
  // opened, so the test waits for that.
  ASSERT_TRUE(mic_->wait_open(5.0));

  Json result = unedited(b);
  result["speech_model"] = "whisper-base";
  b._apply_settings(result);
  EXPECT_TRUE(log.has("INFO", "Engine change requested mid-activity \u2014 deferred until idle"));
  EXPECT_EQ(config_on_disk()["speech_model"], "whisper-base");  // already stored
  ASSERT_TRUE(b._pending_engine_apply);
  EXPECT_EQ(b.recorder->speech_model(), "whisper-small");

  // The take ends and is transcribed on the old engine; the tick then reloads, once.
  for (int i = 0; i < 3; ++i) mic_->deliver(std::vector<float>(stt::AudioRecorder::BLOCK_FRAMES, 0.3f));
  b._handle_click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return b._state == "ready"; }, 5000));
  // Finishing the take does not reload by itself. The button's own timer is off, so the reload
  // cannot happen until the test calls _tick below.
  EXPECT_EQ(log.count("INFO", "Device switch"), 0);
  EXPECT_EQ(built().back(), "whisper-small");
  // The first tick performs the reload; the two after it must find nothing pending. Hence the
  // count of one below, which would be higher if the pending flag outlived the reload.
  for (int i = 0; i < 3; ++i) {
    b._tick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return b._state == "ready"; }, 5000));
  }
  EXPECT_EQ(b._state, "ready");
  EXPECT_FALSE(b._pending_engine_apply);
  EXPECT_EQ(log.count("INFO", "Device switch"), 1);
  EXPECT_EQ(b.recorder->speech_model(), "whisper-base");
  EXPECT_EQ(built().back(), "whisper-base");
}

TEST_F(SettingsApplyEngine, AGpuWithoutAGpuIsStoredAsAuto) {
  FloatingButton& b = make_loaded();
  Json result = unedited(b);
  result["device"] = "GPU";
  b._apply_settings(result);
  EXPECT_EQ(config_on_disk()["device"], "auto");
  EXPECT_EQ(settings()->DEVICE, "auto");
  // The empty override is the recorder's form of "auto", so file, settings and recorder agree.
  EXPECT_EQ(b.recorder->device_override(), "");
  // The explanation box the reload opened.
  if (auto* box = QApplication::activeModalWidget()) box->close();
  ASSERT_TRUE(QTest::qWaitFor([&] { return b._state == "ready"; }, 5000));

  // "cpu" is taken as asked, and an unchanged save reloads nothing.
  result["device"] = "cpu";
  b._apply_settings(result);
  EXPECT_EQ(config_on_disk()["device"], "cpu");
  ASSERT_TRUE(QTest::qWaitFor([&] { return b._state == "ready"; }, 5000));
  // The number of engines built so far is the measure for a reload: a save with no edits must
  // leave it unchanged.
  const size_t loads = built().size();
  b._apply_settings(unedited(b));
  EXPECT_EQ(b._state, "ready");
  EXPECT_EQ(built().size(), loads);
}

}  // namespace
}  // namespace vv::app
