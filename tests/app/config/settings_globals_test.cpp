/*
 * Checks how a stored settings document becomes a full settings value, with defaults for what is
 * missing or unusable, and how that value is shared between threads. The derivation tests pass a
 * document plus an optional language from the environment and inspect the returned value. The last
 * test works on the shared value instead: it publishes one, replaces it repeatedly while another
 * thread reads, then publishes a default one so that its own values don't stay behind.
 */
#include "veltrinvoice/app/config/settings_globals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "veltrinvoice/stt/catalog.h"

namespace vv::app {
namespace {

using util::Json;

TEST(SettingsGlobals, NoDocumentGivesEveryDefault) {
  const Settings s = derive_settings(Json::object(), std::nullopt);
  EXPECT_EQ(s.HOTKEY, DEFAULT_HOTKEY);  // a source run: no shortcut
  EXPECT_EQ(s.HOTKEY_MODE, "toggle");
  EXPECT_EQ(s.HOTKEY_HOLD_MS, 400);
  // No value here means automatic detection, which the log line below prints as "auto".
  EXPECT_FALSE(s.LANGUAGE);
  EXPECT_EQ(s.DEVICE, "auto");
  EXPECT_EQ(s.SPEECH_MODEL, stt::catalog::DEFAULT_MODEL_ID);
  EXPECT_EQ(s.ENHANCE["provider"], "off");
  EXPECT_EQ(s.INSERT_MODE, "smart");
  EXPECT_TRUE(s.RESTORE_CLIPBOARD);
  EXPECT_EQ(s.RESTORE_CLIPBOARD_DELAY_MS, 180);
  EXPECT_EQ(s.THEME, "system");
  EXPECT_TRUE(s.AUTO_UPDATE_CHECK);
  EXPECT_FALSE(s.UPDATES_BLOCKED);
  EXPECT_EQ(s.VELTRIN_DELIVERY, "auto");
  EXPECT_TRUE(s.VELTRIN_AUTO_PASTE);
  EXPECT_EQ(s.VELTRIN_QUALITY, "high");
  // Compares the whole object, so a new default key in this block has to be added here as well.
  EXPECT_EQ(s.LIVE, (Json{{"cadence", "end"}, {"caption", false}, {"endpoint_ms", 700}}));
  EXPECT_FALSE(s.HISTORY_PERSIST);
  EXPECT_EQ(s.HISTORY_RETENTION, 200);
  EXPECT_EQ(s.BUTTON_SCALE, 1.0);
  EXPECT_EQ(s.BUTTON_OPACITY, 1.0);
  EXPECT_EQ(s.BUTTON_LAYOUT, "horizontal");
  EXPECT_TRUE(s.BUTTON_IDLE_FADE);
  // Stops the test on a wrong count, because the next line indexes the first preset.
  ASSERT_EQ(s.VOICE_MODES_CFG.size(), 2u);  // the seeded presets
  EXPECT_EQ(s.VOICE_MODES_CFG[0]["id"], "polish");
  EXPECT_EQ(s.VOICE_MODE, "voice");
  EXPECT_EQ(s.MCP_CFG["enabled"], false);
  EXPECT_EQ(config_loaded_line(s), "Config loaded \u2014 hotkey=not set  language=auto  enhance=off");
}

TEST(SettingsGlobals, LanguageComesFromTheDocumentElseTheEnvironment) {
  // The environment's value is used when the document has none, and its spaces are trimmed.
  EXPECT_EQ(derive_settings(Json::object(), std::string("  de ")).LANGUAGE, "de");
  // The document wins over the environment. Trimming leaves the capitals alone, so " En " becomes
  // "En" and not "en".
  EXPECT_EQ(derive_settings({{"language", " En "}}, std::string("de")).LANGUAGE, "En");
  // A stored value of only spaces is truthy: the environment is not asked, the language is automatic.
  EXPECT_FALSE(derive_settings({{"language", "   "}}, std::string("de")).LANGUAGE);
  EXPECT_EQ(derive_settings({{"language", ""}}, std::string("fr")).LANGUAGE, "fr");
  EXPECT_EQ(derive_settings({{"language", false}}, std::nullopt).LANGUAGE, std::nullopt);
  // Only text names a language: anything else is as if none were stored.
  EXPECT_EQ(derive_settings({{"language", {{"x", 1}}}}, std::string("de")).LANGUAGE, "de");
  // A number isn't turned into text: 5 gives no language rather than "5".
  EXPECT_EQ(derive_settings({{"language", 5}}, std::nullopt).LANGUAGE, std::nullopt);
  // The log line shows the shortcut's display text, not its combo.
  const Settings s = derive_settings({{"language", "nl"}, {"hotkey", {{"display", "Ctrl+1"}, {"combo", "<ctrl>+1"}}}},
                                     std::nullopt);
  EXPECT_EQ(config_loaded_line(s), "Config loaded \u2014 hotkey=Ctrl+1  language=nl  enhance=off");
}

// Each row feeds one document through the derivation and checks only the fields it is about.
// Matching differs by setting: "GPU" and " Insert " are normalised, while the delivery "Image" is
// compared as written and falls back to "auto". A voice mode that is stored but disabled can't
// stay selected, so "polish" falls back to "voice".
TEST(SettingsGlobals, ClampTable) {
  struct Case {
    Json doc;
    std::function<void(const Settings&)> check;
    const char* name;
  } cases[] = {
      {{{"device", "GPU"}}, [](const Settings& s) { EXPECT_EQ(s.DEVICE, "gpu"); }, "device capitals"},
      {{{"device", "cuda"}}, [](const Settings& s) { EXPECT_EQ(s.DEVICE, "auto"); }, "device unknown"},
      {{{"insert_mode", " Insert "}}, [](const Settings& s) { EXPECT_EQ(s.INSERT_MODE, "insert"); }, "insert mode"},
      {{{"insert_mode", "paste"}}, [](const Settings& s) { EXPECT_EQ(s.INSERT_MODE, "smart"); }, "insert unknown"},
      {{{"snap", {{"delivery", "path"}}}}, [](const Settings& s) { EXPECT_EQ(s.VELTRIN_DELIVERY, "path"); }, "legacy block"},
      {{{"snap", {{"delivery", "path"}}}, {"veltrin", {{"quality", "low"}}}},
       [](const Settings& s) {
         // The two blocks aren't merged. Once "veltrin" exists, the "path" in "snap" is ignored
         // and the missing delivery takes its default.
         EXPECT_EQ(s.VELTRIN_DELIVERY, "auto");
         EXPECT_EQ(s.VELTRIN_QUALITY, "low");
       },
       "veltrin wins over snap"},
      {{{"veltrin", {{"delivery", "Image"}}}}, [](const Settings& s) { EXPECT_EQ(s.VELTRIN_DELIVERY, "auto"); }, "delivery exact"},
      {{{"hotkey", {{"display", ""}, {"combo", ""}}}}, [](const Settings& s) { EXPECT_TRUE(s.HOTKEY.combo.empty()); }, "cleared hotkey"},
      {{{"history_enabled", true}, {"history_retention", -5}},
       [](const Settings& s) {
         EXPECT_TRUE(s.HISTORY_PERSIST);
         // A negative number is raised to 0, unlike text that isn't a number, which gives the
         // default of 200.
         EXPECT_EQ(s.HISTORY_RETENTION, 0);
       },
       "history"},
      {{{"history_retention", "lots"}}, [](const Settings& s) { EXPECT_EQ(s.HISTORY_RETENTION, 200); }, "retention junk"},
      {{{"button_scale", 3}, {"button_opacity", 0}},
       [](const Settings& s) {
         // Out-of-range numbers move to the nearest limit instead of the default of 1.0: scale 3
         // drops to 1.5 and opacity 0 rises to 0.2.
         EXPECT_EQ(s.BUTTON_SCALE, 1.5);
         EXPECT_EQ(s.BUTTON_OPACITY, 0.2);
       },
       "button clamps"},
      {{{"button_scale", "0.75"}}, [](const Settings& s) { EXPECT_EQ(s.BUTTON_SCALE, 0.75); }, "numeric text"},
      {{{"button_scale", "big"}}, [](const Settings& s) { EXPECT_EQ(s.BUTTON_SCALE, 1.0); }, "scale junk"},
      {{{"voice_mode", "polish"}, {"voice_modes", Json::array({{{"id", "polish"}, {"title", "Polish"}, {"enabled", false}}})}},
       [](const Settings& s) { EXPECT_EQ(s.VOICE_MODE, "voice"); },
       "disabled mode"},
      {{{"voice_mode", "prompt"}}, [](const Settings& s) { EXPECT_EQ(s.VOICE_MODE, "prompt"); }, "seeded mode"},
      {{{"enhance", "junk"}}, [](const Settings& s) { EXPECT_EQ(s.ENHANCE["provider"], "off"); }, "enhance junk"},
      {{{"enhance", {{"provider", "ollama"}}}}, [](const Settings& s) {
         EXPECT_EQ(s.ENHANCE, (Json{{"provider", "ollama"}}));  // nothing merged in
       }, "enhance stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No environment language is passed, so the row's document is the only input that varies.
    c.check(derive_settings(c.doc, std::nullopt));
  }
}

TEST(SettingsGlobals, ADocumentThatIsNotAMapCountsAsEmpty) {
  const Settings s = derive_settings(Json::array({1, 2}), std::nullopt);
  // The array is replaced by an object, so code reading the kept document by key still works.
  EXPECT_TRUE(s.CONFIG.is_object());
  EXPECT_EQ(s.BUTTON_SCALE, 1.0);
}

TEST(SettingsGlobals, ReadersOnOtherThreadsSeeWholeSnapshots) {
  // Must come before the reader starts, since the reader counts any pair other than the two known
  // ones as torn.
  publish_settings(derive_settings({{"language", "aa"}, {"veltrin", {{"quality", "low"}}}}, std::nullopt));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      // Both fields have to come from this one snapshot. Calling settings() once per field could
      // straddle a rebind and count a mix that no snapshot ever held.
      const auto s = settings();
      const bool first = s->LANGUAGE == "aa" && s->VELTRIN_QUALITY == "low";
      const bool second = s->LANGUAGE == "bb" && s->VELTRIN_QUALITY == "mid";
      if (!first && !second) ++torn;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // Both fields change within one rebind. Even i gives "bb" with "mid" and odd i gives "aa" with
    // "low", the same pairs the reader accepts.
    rebind_settings([i](Settings& s) {
      const bool odd = i % 2;
      s.LANGUAGE = odd ? "aa" : "bb";
      s.VELTRIN_QUALITY = odd ? "low" : "mid";
    });
  }
  // The reader loops until this is set, so joining first would wait forever.
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  publish_settings(Settings{});
}

}  // namespace
}  // namespace vv::app
