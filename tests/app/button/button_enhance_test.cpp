// The button's AI rewrites with scripted providers behind the real provider interface: which
// provider a routing gets and how many local models stay resident, the warm-up and the idle
// unload, the refusals, a first model download as the button shows it, every way a result
// is delivered, recorded or dropped, and Esc.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QTest>
#include <QTextDocument>

#include <algorithm>

#include "app/button/enhance_fixture.h"
#include "support/log_files.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/net/model_hub.h"
#include "veltrinvoice/text/profiles.h"

namespace vv::app {
namespace {

namespace fs = std::filesystem;
using testing_support::EnhanceTest;
using testing_support::ProviderScript;
using testing_support::RecordingButton;
using util::Json;

// Passes the fields through coerce_voice_mode, so a test gets a mode in the shape the settings
// hold; value() throws if the fields are rejected. An empty ref leaves the mode unpinned, and it
// then follows the global enhance provider.
Json mode(const std::string& id, const std::string& title, const std::string& instruction, const std::string& ref = "",
          const std::string& model = "") {
  return profiles::coerce_voice_mode(Json{{"id", id},
                                          {"title", title},
                                          {"color", "#AA5500"},
                                          {"instruction", instruction},
                                          {"enabled", true},
                                          {"provider_ref", ref},
                                          {"model", model}})
      .value();
}

// Finds a built-in mode by id. An unknown id gives a null Json instead of an error, so a mistyped
// id shows up only in the assertions that use it.
Json seeded(const std::string& id) {
  for (const auto& m : profiles::_seed_voice_modes())
    if (m["id"] == id) return m;
  return Json();
}

// Returns the lines logged after an earlier count: with from = 10 and 12 lines now, the last two.
// The min keeps the start iterator inside the vector if there are fewer lines than from, and the
// result is then empty.
std::vector<std::string> log_since(size_t from) {
  const auto lines = test::process_log_lines();
  return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end());
}
bool logged(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// Reads the toast's text without asking whether it is visible, so a toast that has already hidden
// itself still answers.
QString toast_text(FloatingButton& b) { return b._toast_widget ? b._toast_widget->text() : QString(); }
int toast_ms(FloatingButton& b) { return b._toast_widget ? b._toast_widget->dismiss_timer()->interval() : 0; }

// ---- Provider choice ------------------------------------------------------------------------

TEST_F(EnhanceTest, ModesOnOneLocalModelShareItAndASwapFreesTheOldModelBeforeBuildingTheNext) {
  // The list order fixes the indexes used below: 0 follows the global provider and its model-a, 1
  // pins the same model by name, and 2 pins model-b.
  use_config(Json{{"enhance", {{"provider", "local"}, {"local_model", "org/model-a"}}},
                  {"voice_modes", Json::array({mode("polish", "Polish", "Fix it."), mode("m_a", "Notes", "Note it.", "local", "org/model-a"),
                                               mode("m_b", "Mail", "Mail it.", "local", "org/model-b")})}});
  auto& b = make_enhancing();
  const auto polish = b._enhancer_for(settings()->VOICE_MODES_CFG[0]);
  const auto notes = b._enhancer_for(settings()->VOICE_MODES_CFG[1]);
  ASSERT_TRUE(polish);
  EXPECT_EQ(polish, notes) << "two modes on the same local model share one provider";
  EXPECT_EQ(b._get_enhancer(), polish);
  EXPECT_EQ(built.size(), 1u);

  const auto mail = b._enhancer_for(settings()->VOICE_MODES_CFG[2]);
  ASSERT_TRUE(mail);
  EXPECT_NE(mail, polish);
  ASSERT_TRUE(b._local_slot);
  // There is one local slot, keyed by model id, so asking for model-b replaces model-a. The test
  // still holds the first provider at this point, which is why its memory has to be freed by an
  // explicit unload and not by its destruction.
  EXPECT_EQ(b._local_slot->first, "org/model-b");
  // The old model was unloaded before the new one was even built, on the calling thread.
  EXPECT_EQ(journal_->events(), (std::vector<std::string>{"build local org/model-a", "unload org/model-a",
                                                          "build local org/model-b"}));
  EXPECT_EQ(built[0]->unload_threads, std::vector<std::string>{util::current_thread_name()});
  // Back again: a fresh provider for the first model, the second one freed first.
  EXPECT_NE(b._enhancer_for(settings()->VOICE_MODES_CFG[0]), polish);
  EXPECT_EQ(journal_->events().back(), "build local org/model-a");
  EXPECT_EQ(journal_->events().end()[-2], "unload org/model-b");
}

TEST_F(EnhanceTest, OnlineProvidersAreKeptPerRoutingAndAKeyEditBuildsAFreshOne) {
  // Everything but the key is the same in both configurations, so a new provider after the edit
  // can be due to the key alone.
  auto config = [](const std::string& key) {
    return Json{{"enhance",
                 {{"provider", "openai"},
                  {"openai", {{"model", "gpt-x"}, {"base_url", "http://127.0.0.1:9/v1"}, {"api_key", key}}}}}};
  };
  use_config(config("sk-first"));
  auto& b = make_enhancing();
  const size_t log_from = test::process_log_lines().size();
  const auto first = b._get_enhancer();
  ASSERT_TRUE(first);
  EXPECT_EQ(b._get_enhancer(), first);
  // Sorted keys, not the document's order; the model override of a pinned mode is part of it.
  EXPECT_EQ(b._routing_sig("openai", std::nullopt),
            R"(["openai",null,{"api_key":"sk-first","base_url":"http://127.0.0.1:9/v1","model":"gpt-x"}])");
  EXPECT_EQ(b._routing_sig("openai", "gpt-y").substr(0, 18), R"(["openai","gpt-y",)");
  // Same provider kind as the global one but another model, so its signature differs and it is
  // built and kept beside the first.
  const auto pinned = b._enhancer_for(mode("m_p", "Pinned", "Do it.", "openai", "gpt-y"));
  EXPECT_NE(pinned, first);
  EXPECT_EQ(built.size(), 2u);

  use_config(config("sk-second"));
  const auto second = b._get_enhancer();
  EXPECT_NE(second, first) << "an edited key must reach a fresh provider";
  EXPECT_EQ(built.back()->api_key, "sk-second");
  // Older providers stay in the map until the release: gpt-x with the first key, the gpt-y pin,
  // and gpt-x with the second key.
  EXPECT_EQ(b._cloud_provs.size(), 3u);

  b._release_enhancer();
  EXPECT_TRUE(b._cloud_provs.empty());
  EXPECT_FALSE(b._local_slot);
  // Both keys begin with "sk-", so this one search shows that neither was logged, although the
  // keys are part of the routing signatures.
  for (const auto& line : log_since(log_from)) EXPECT_EQ(line.find("sk-"), std::string::npos) << line;
}

TEST_F(EnhanceTest, RoutingsThatNameNoProviderGiveNoneOrTheGlobalOne) {
  struct Row {
    const char* name;
    Json enhance;
    Json mode;
    bool provider;
    const char* kind;
  };
  // Names a provider that does not exist. The reference is then ignored and the global choice
  // decides: nothing when that is off, ollama when that is ollama.
  const Json pinned_bad = mode("m_x", "X", "Do it.", "cloudy");
  const std::vector<Row> rows = {
      {"global off", Json{{"provider", "off"}}, pinned_bad, false, ""},
      {"global empty", Json{{"provider", ""}}, seeded("polish"), false, ""},
      {"global unknown kind", Json{{"provider", "gemini"}}, seeded("polish"), false, ""},
      {"invalid reference inherits the global provider", Json{{"provider", "ollama"}}, pinned_bad, true, "ollama"},
      {"a mode that is not a map inherits too", Json{{"provider", "claude"}}, Json("polish"), true, "claude"},
      {"a pinned mode overrides the global provider", Json{{"provider", "off"}},
       mode("m_o", "O", "Do it.", " OpenAI "), true, "openai"},
  };
  auto& b = make_enhancing();
  // One button serves all the rows, so _enhancer_for has to go by the settings of the current row
  // and not by a provider kept from an earlier one.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    use_config(Json{{"enhance", row.enhance}});
    built.clear();
    const auto p = b._enhancer_for(row.mode);
    EXPECT_EQ(static_cast<bool>(p), row.provider);
    if (p) EXPECT_EQ(p->name(), row.kind);
    // A routing that yields no provider must not leave an entry in the map of online providers
    // under its signature.
    if (!p) EXPECT_FALSE(b._cloud_provs.count(b._routing_sig(row.enhance.value("provider", ""), std::nullopt)));
  }
}

TEST_F(EnhanceTest, ReadinessNeedsAnAIModeWithAnInstructionAndAnAvailableProvider) {
  use_config(Json{{"enhance", {{"provider", "openai"}, {"openai", {{"api_key", "k"}, {"model", "m"}}}}}});
  auto& b = make_enhancing();
  EXPECT_TRUE(b._mode_can_enhance(seeded("polish")));
  EXPECT_FALSE(b._mode_can_enhance(profiles::VOICE_DEFAULT_MODE));
  EXPECT_FALSE(b._mode_can_enhance(mode("m_b", "Blank", "  \n ")));
  // The key is erased after mode coercion, so a missing instruction is tested as well as a blank
  // one.
  Json missing = seeded("polish");
  missing.erase("instruction");
  EXPECT_FALSE(b._mode_can_enhance(missing));
  EXPECT_FALSE(b._mode_can_enhance(Json("polish")));
  // The provider was built by the first call and is kept, so changing its script changes the next
  // answer: availability is asked again on each call and not remembered.
  built.at(0)->available = false;
  EXPECT_FALSE(b._mode_can_enhance(seeded("polish")));
  // Availability is restored first, so the refusal that follows can come only from the exception.
  built.at(0)->available = true;
  built.at(0)->available_throws = true;
  EXPECT_FALSE(b._mode_can_enhance(seeded("polish"))) << "a readiness test that throws counts as not ready";
  EXPECT_FALSE(b._mode_provider_ready(seeded("polish")));
}

TEST_F(EnhanceTest, BuiltinModesFallBackToTheSeededPresetsThenThePlainMode) {
  // Sets up the first two steps of the lookup: "polish" is configured but its instruction is only
  // spaces, so the seeded preset wins, while "prompt" has a real instruction and is used although
  // disabled. An id found in neither place, such as "m_gone", ends at the default mode.
  Json configured = Json::array({mode("polish", "My polish", "   "), mode("prompt", "My prompt", "Prompt it.")});
  configured[1]["enabled"] = false;
  use_config(Json{{"voice_modes", configured}});
  auto& b = make_enhancing();
  EXPECT_EQ(b._builtin_mode("polish"), seeded("polish")) << "an empty instruction falls back to the built-in";
  EXPECT_EQ(b._builtin_mode("prompt")["title"], "My prompt") << "enabled or not";
  use_config(Json{{"voice_modes", Json::array()}});
  EXPECT_EQ(b._builtin_mode("prompt"), seeded("prompt")) << "a deleted mode falls back to the built-in";
  EXPECT_EQ(b._builtin_mode("m_gone"), profiles::VOICE_DEFAULT_MODE);
  EXPECT_EQ(b._builtin_mode(""), profiles::VOICE_DEFAULT_MODE);
}

// ---- Prewarm and idle unload ----------------------------------------------------------------

TEST_F(EnhanceTest, PrewarmLoadsOnlyACachedLocalModelOfTheActiveAIMode) {
  struct Row {
    const char* name;
    std::string active;
    std::string provider;
    std::function<void(ProviderScript&)> script;
    int prepares;
  };
  // An empty script leaves the provider at its defaults. The last row shows that these allow a
  // prewarm, so each of the other local rows with an AI mode differs from it in the one condition
  // that stops the load.
  const std::vector<Row> rows = {
      {"plain mode", "voice", "local", {}, 0},
      {"online provider", "polish", "openai", {}, 0},
      {"unavailable", "polish", "local", [](ProviderScript& s) { s.available = false; }, 0},
      {"availability throws", "polish", "local", [](ProviderScript& s) { s.available_throws = true; }, 0},
      {"already loaded", "polish", "local", [](ProviderScript& s) { s.loaded = true; }, 0},
      {"not downloaded", "polish", "local", [](ProviderScript& s) { s.cached = false; }, 0},
      {"cache check throws", "polish", "local", [](ProviderScript& s) { s.cached_throws = true; }, 0},
      {"downloaded", "polish", "local", {}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    use_config(Json{{"voice_mode", row.active},
                    {"enhance", {{"provider", row.provider}, {"openai", {{"api_key", "k"}, {"model", "m"}}}}}});
    built.clear();
    // Must be in place before the prewarm, because the provider is built on first use and the
    // script is applied then.
    on_build = row.script;
    auto& b = make_enhancing();
    const size_t log_from = test::process_log_lines().size();
    b._prewarm_enhancer();
    if (row.prepares) {
      ASSERT_EQ(built.size(), 1u);
      // The load runs on its own thread, so the test waits for the log line before it reads which
      // thread did the work.
      ASSERT_TRUE(QTest::qWaitFor([&] { return logged(log_since(log_from), "enhancer pre-warmed"); }, 5000));
      EXPECT_EQ(built[0]->prepare_threads, std::vector<std::string>{"EnhancePrewarm"});
    } else {
      // A load that must not happen gives nothing to wait for, so a short pause lets a stray one
      // show itself. If no provider was built, the loop has nothing to check and passes.
      QTest::qWait(20);
      for (const auto& s : built) EXPECT_EQ(s->prepares, 0);
    }
  }
}

TEST_F(EnhanceTest, AFailedPrewarmOnlyLogs) {
  use_config(Json{{"voice_mode", "polish"}, {"enhance", {{"provider", "local"}}}});
  on_build = [](ProviderScript& s) { s.prepare_error = "model files are damaged"; };
  auto& b = make_enhancing();
  // Opened before the prewarm starts, so a warning from a fast background thread is not missed.
  test::SessionLogFile log;
  b._prewarm_enhancer();
  EXPECT_TRUE(log.has("WARNING", "enhancer prewarm failed: model files are damaged"));
}

TEST_F(EnhanceTest, OnlyChoosingThePlainModeArmsTheIdleUnloadWhichWaitsForABusyButton) {
  use_config(Json{{"voice_mode", "polish"}, {"enhance", {{"provider", "local"}}}});
  {
    auto& fresh = make(ButtonOptions{});
    fresh._set_voice_mode("voice");
    EXPECT_EQ(fresh._enhancer_unload_timer, nullptr) << "nothing to unload arms nothing";
    fresh._set_voice_mode("polish");  // the real builder: a local provider now exists
    ASSERT_TRUE(fresh._local_slot);
    fresh._set_voice_mode("voice");
    ASSERT_NE(fresh._enhancer_unload_timer, nullptr);
    EXPECT_TRUE(fresh._enhancer_unload_timer->isActive());
    // 45 seconds is the wait when the options do not set one. The second button below sets 60
    // seconds, and its re-armed timer has to show that value.
    EXPECT_EQ(fresh._enhancer_unload_timer->interval(), 45000);
    EXPECT_TRUE(fresh._enhancer_unload_timer->isSingleShot());
  }

  ButtonOptions o;
  o.enhancer_idle_unload_ms = 60000;
  auto& b = make_enhancing(o);
  b._state = "ready";
  b._set_voice_mode("polish");
  // Choosing the AI mode is enough to build its provider, which gives the later unload something
  // to free.
  ASSERT_EQ(built.size(), 1u);
  b._set_voice_mode("voice");
  ASSERT_TRUE(b._enhancer_unload_timer && b._enhancer_unload_timer->isActive());
  b._set_voice_mode("polish");
  EXPECT_FALSE(b._enhancer_unload_timer->isActive()) << "an AI mode cancels the unload";
  b._set_voice_mode("voice");

  // Due while a rewrite runs: another full wait.
  b._state = "processing";
  // The test calls the timeout handler itself instead of waiting a minute. Stopping the timer
  // first means that a timer found running afterwards was started again by the handler.
  b._enhancer_unload_timer->stop();
  b._maybe_unload_enhancer();
  EXPECT_TRUE(b._local_slot);
  EXPECT_TRUE(b._enhancer_unload_timer->isActive());
  EXPECT_EQ(b._enhancer_unload_timer->interval(), 60000);
  // A running download counts as busy just as processing does, so the slot is kept here too.
  b._state = "downloading";
  b._maybe_unload_enhancer();
  EXPECT_TRUE(b._local_slot);

  // An AI mode chosen meanwhile keeps the model.
  rebind_settings([](Settings& s) { s.VOICE_MODE = "polish"; });
  // The button is idle again, so only the AI mode now in the settings can be what keeps the model.
  b._state = "ready";
  b._maybe_unload_enhancer();
  EXPECT_TRUE(b._local_slot);
  rebind_settings([](Settings& s) { s.VOICE_MODE = "voice"; });

  // Idle in the plain mode: everything goes, the local model on a background thread.
  test::SessionLogFile log;
  b._maybe_unload_enhancer();
  EXPECT_FALSE(b._local_slot);
  EXPECT_TRUE(b._cloud_provs.empty());
  EXPECT_TRUE(log.has("INFO", "enhancer unloaded (idle in voice mode)"));
  // The slot is emptied at once on the calling thread, while the unload itself runs later on a
  // thread of its own, so its count has to be waited for.
  ASSERT_TRUE(QTest::qWaitFor([&] { return built[0]->unloads == 1; }, 5000));
  EXPECT_EQ(built[0]->unload_threads, std::vector<std::string>{"EnhancerUnload"});
}

TEST_F(EnhanceTest, TheIdleUnloadTimerReallyFires) {
  use_config(Json{{"voice_mode", "polish"}, {"enhance", {{"provider", "local"}}}});
  ButtonOptions o;
  o.enhancer_idle_unload_ms = 30;
  auto& b = make_enhancing(o);
  b._state = "ready";
  b._set_voice_mode("polish");
  b._set_voice_mode("voice");
  // qWaitFor runs the event loop, without which the timer could not fire. The slot and the unload
  // count are waited for separately, because the unload follows on another thread.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !b._local_slot; }, 3000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return built.at(0)->unloads == 1; }, 3000));
}

TEST_F(EnhanceTest, AFailingUnloadOnlyLogs) {
  use_config(Json{{"voice_mode", "polish"}, {"enhance", {{"provider", "local"}}}});
  on_build = [](ProviderScript& s) { s.unload_error = "worker did not answer"; };
  auto& b = make_enhancing();
  ASSERT_TRUE(b._get_enhancer());
  test::SessionLogFile log;
  b._release_local_slot(false);
  EXPECT_TRUE(log.has("WARNING", "enhancer unload failed: worker did not answer"));
  // The slot is given up even though the unload failed, so a worker that does not answer does not
  // keep its provider in place.
  EXPECT_FALSE(b._local_slot);
}

// ---- Starting a run -------------------------------------------------------------------------

TEST_F(EnhanceTest, RefusalsKeepTheStateAndOnlySayWhy) {
  struct Row {
    const char* name;
    std::string state;
    Json enhance;
    Json mode;
    std::string text;
    std::function<void(ProviderScript&)> script;
    std::string tooltip;  // "" : unchanged
  };
  const Json ready_enhance = {{"provider", "openai"}, {"openai", {{"api_key", "k"}, {"model", "m"}}}};
  Json untitled = mode("m_u", "U", "");
  // Erased after mode() has coerced it, so _run_enhance really meets a mode without a title and
  // has to use "This mode" as the name.
  untitled.erase("title");
  const std::string no_provider = "Configure an AI provider in Settings \xE2\x86\x92 AI enhancement";
  const std::vector<Row> rows = {
      {"busy", "processing", ready_enhance, seeded("polish"), "hello", {}, ""},
      {"recording", "recording", ready_enhance, seeded("polish"), "hello", {}, ""},
      {"blank text", "ready", ready_enhance, seeded("polish"), " \n\t ", {}, "Nothing to enhance"},
      {"no provider", "ready", Json{{"provider", "off"}}, seeded("polish"), "hello", {}, no_provider},
      {"unavailable", "error", ready_enhance, seeded("polish"), "hello", [](ProviderScript& s) { s.available = false; },
       no_provider},
      {"availability throws", "ready", ready_enhance, seeded("polish"), "hello",
       [](ProviderScript& s) { s.available_throws = true; }, no_provider},
      {"no instruction", "ready", ready_enhance, mode("m_n", "Notes", "  "), "hello", {},
       "\xE2\x80\x9CNotes\xE2\x80\x9D has no instruction set"},
      {"no title either", "ready", ready_enhance, untitled, "hello", {},
       "\xE2\x80\x9CThis mode\xE2\x80\x9D has no instruction set"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    use_config(Json{{"enhance", row.enhance}});
    on_build = row.script;
    built.clear();
    auto& b = make_enhancing();
    // The "error" row gets as far as the provider message, so a run may start from that state as
    // it may from "ready". Processing and recording refuse before any message is set.
    b._state = row.state;
    // A marker text: a refusal because of the state must leave it standing, while the other
    // refusals replace it with their reason.
    b.setToolTip("before");
    EXPECT_FALSE(b._run_enhance(row.mode, row.text));
    EXPECT_EQ(b._state, row.state);
    EXPECT_EQ(b.toolTip().toStdString(), row.tooltip.empty() ? "before" : row.tooltip);
    EXPECT_FALSE(b._enhance_run_pending());
    // Runs the event loop briefly, so a generation started in spite of the refusal would be
    // counted below.
    QTest::qWait(10);
    for (const auto& s : built) EXPECT_EQ(s->generates, 0);
  }
}

// ---- Results --------------------------------------------------------------------------------

class EnhanceRuns : public EnhanceTest {
 protected:
  void SetUp() override {
    EnhanceTest::SetUp();
    log_file_ = home_.path() / "actions.txt";
    // Polish has no by_mode entry and so takes the default route: normal delivery plus the a_log
    // append. Prompt has its own route, which appends but delivers nothing. The vocabulary term
    // lets a test see the correction step, as "gizmotron" comes out as "Gizmotron".
    use_config(Json{
        {"enhance", {{"provider", "openai"}, {"openai", {{"api_key", "k"}, {"model", "m"}}}}},
        {"vocabulary", {{"enabled", true}, {"terms", "Gizmotron"}}},
        {"output_actions",
         {{"definitions", {{"a_log", {{"type", "append_file"}, {"label", "Log"}, {"path", log_file_.string()}}}}},
          {"default", {{"chain", {"a_log"}}, {"deliver", "normal"}}},
          {"by_mode", {{"prompt", {{"chain", {"a_log"}}, {"deliver", "off"}}}}}}},
    });
    // A known clipboard text shows whether a run left the clipboard alone, borrowed it and gave it
    // back, or left its own text there.
    QGuiApplication::clipboard()->setText("user's clipboard");
  }

  RecordingButton& ready_button() {
    auto& b = make_enhancing();
    b._state = "ready";
    return b;
  }
  // The route is worked out from the mode beforehand and handed to _run_enhance; tests that leave
  // it out look at delivery and history alone.
  output_actions::Route route_of(FloatingButton& b, const std::string& mode_id) { return b._output_route(seeded(mode_id)); }

  fs::path log_file_;
};

TEST_F(EnhanceRuns, ADictationRewriteLandsIsRecordedAndRunsItsActions) {
  auto& b = ready_button();
  // Setting the script after the button exists is early enough, because the provider is built when
  // the run asks for it.
  on_build = [](ProviderScript& s) { s.answer = "```\nthe gizmotron works   \n```"; };
  const size_t log_from = test::process_log_lines().size();
  const Json ov = {{"after_insert", "<enter>"}, {"_profile_name", "Chat"}};
  // The true near the end marks a live dictation. It decides what a failure does: with it the raw
  // text is still delivered and recorded, without it the user is only told.
  ASSERT_TRUE(b._run_enhance(seeded("polish"), "  um the gizmo tron works  ", std::nullopt, "<enter>", ov, {},
                             std::nullopt, true, route_of(b, "polish")));
  // _run_enhance returns while the provider is still at work, so the busy state and tooltip can be
  // checked here; the outcome comes later, through the event loop.
  EXPECT_EQ(b._state, "processing");
  EXPECT_EQ(b.toolTip(), "Polishing\xE2\x80\xA6");
  EXPECT_TRUE(b._enhance_run_pending());
  ASSERT_TRUE(settles(b));

  ASSERT_EQ(b._history.size(), 1u);
  const HistoryEntry& e = b._history.front();
  EXPECT_EQ(e.text, "the Gizmotron works") << "unwrapped, right-trimmed and through the vocabulary";
  EXPECT_EQ(e.kind, "polished");
  EXPECT_EQ(e.kind_label, "POLISH");
  EXPECT_EQ(e.kind_color, "#22C55E");
  // The profile name travels in the overrides under _profile_name and ends up in the entry's meta.
  EXPECT_EQ(e.meta["profile"], "Chat");
  EXPECT_FALSE(e.image_path);
  // The instruction with its guard as the system message, the trimmed text as the user's.
  ASSERT_EQ(built.size(), 1u);
  // Position 0 means that the system message begins with the mode's own instruction and the guard
  // comes after it.
  EXPECT_EQ(built[0]->prompts.at(0).first.find(seeded("polish")["instruction"].get<std::string>()), 0u);
  EXPECT_NE(built[0]->prompts.at(0).second.find("um the gizmo tron works"), std::string::npos);
  EXPECT_EQ(b.toolTip(), "Polish \xE2\x86\x92 Inserted at cursor");
  // The paste borrowed the clipboard; then the profile's key after it landed.
  EXPECT_TRUE(QTest::qWaitFor([] { return QGuiApplication::clipboard()->text() == "user's clipboard"; }, 2000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return desk_.keyboard->events.size() >= 6; }, 2000));
  // The paste takes events 0 to 3, with the press of v at index 1, so the after-insert key goes
  // down at index 4. Waiting for six events leaves room for its release.
  EXPECT_EQ(desk_.keyboard->events[4], "down:<enter>");
  ASSERT_TRUE(QTest::qWaitFor([&] { return test::read_text(log_file_) == "the Gizmotron works\n"; }, 5000));
  // The action finishes after the entry was recorded, and its result is then written into that
  // entry's meta, so file and meta are waited for one by one.
  EXPECT_TRUE(QTest::qWaitFor([&] { return b._history.front().meta["actions"][0]["ok"] == true; }, 5000));
  EXPECT_FALSE(b._enhance_run_pending());
  const auto lines = log_since(log_from);
  // Only the length is logged: "the Gizmotron works" is 3 + 1 + 9 + 1 + 5 = 19 characters.
  EXPECT_TRUE(logged(lines, "Polish: <19 chars>"));
  EXPECT_FALSE(logged(lines, "Gizmotron")) << "the rewrite reaches the log only redacted";
}

TEST_F(EnhanceRuns, DeliveryOffRecordsAndRoutesWithoutPastingOrAKey) {
  auto& b = ready_button();
  // An after-insert key is passed although the prompt route delivers nothing, to show that the key
  // depends on a delivery.
  ASSERT_TRUE(b._run_enhance(seeded("prompt"), "write a poem", std::nullopt, "<enter>", nullptr, {}, std::nullopt, true,
                             route_of(b, "prompt")));
  EXPECT_EQ(b.toolTip(), "Creating prompt\xE2\x80\xA6");
  ASSERT_TRUE(settles(b));
  ASSERT_EQ(b._history.size(), 1u);
  EXPECT_EQ(b._history.front().kind, "prompt");
  EXPECT_EQ(b._history.front().kind_label, "PROMPT");
  EXPECT_EQ(b.toolTip(), "Prompt \xE2\x86\x92 Routed to Log");
  EXPECT_TRUE(QTest::qWaitFor([&] { return test::read_text(log_file_) == "Polished text.\n"; }, 5000));
  // The key would come some time after a paste, so the test waits before it concludes that no key
  // was sent.
  QTest::qWait(300);
  EXPECT_TRUE(desk_.keyboard->events.empty());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "user's clipboard");
}

TEST_F(EnhanceRuns, ATargetThatCannotComeBackGetsTheTextOnTheClipboard) {
  auto& b = ready_button();
  // Makes the refocus fail. The run still tries once to bring back its window, and then it stages
  // the text on the clipboard instead of pasting into whatever is in front.
  target_ws_->refocus_ok = false;
  ASSERT_TRUE(b._run_enhance(mode("m_t", "Tidy", "Tidy it."), "hello there", std::nullopt, "<enter>"));
  ASSERT_TRUE(settles(b));
  EXPECT_EQ(target_ws_->refocused, std::vector<winsys::TargetRef>{winsys::TargetRef{std::int64_t{0x2a}}});
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "Polished text. ");
  EXPECT_EQ(toast_text(b), "Text on clipboard \xE2\x80\x94 press Ctrl/Cmd+V");
  EXPECT_EQ(toast_ms(b), 6500);
  EXPECT_EQ(b.toolTip(), "Tidy \xE2\x86\x92 on clipboard");
  ASSERT_EQ(b._history.size(), 1u);
  EXPECT_EQ(b._history.front().kind, "prompt") << "any mode but polish is recorded as a prompt";
  // The label is the mode's title in capitals, and the colour next to it is the mode's own.
  EXPECT_EQ(b._history.front().kind_label, "TIDY");
  EXPECT_EQ(b._history.front().kind_color, "#AA5500");
  QTest::qWait(300);
  EXPECT_TRUE(desk_.keyboard->events.empty()) << "no paste and no after-insert key";
}

TEST_F(EnhanceRuns, AHistoryCaptureRewriteKeepsItsImageAndUsesTheCombinedDelivery) {
  auto& b = ready_button();
  const fs::path image = home_.path() / "capture.png";
  // The content is not a real image. A text-only target is given the path, so it is enough that
  // the file exists; the second half of the test uses a path where no file exists.
  test::write_text(image, "png");
  target_ws_->capability = "text";
  ASSERT_TRUE(b._run_enhance(b._builtin_mode("polish"), "a note", image.string(), "<enter>"));
  ASSERT_TRUE(settles(b));
  ASSERT_EQ(b._history.size(), 1u);
  EXPECT_EQ(b._history.front().image_path, image.string());
  EXPECT_EQ(b.toolTip(), "Polish \xE2\x86\x92 Zori & Vodaz: text + image path pasted");
  ASSERT_EQ(target_ws_->pastes.size(), 1u);
  EXPECT_EQ(target_ws_->refocused, std::vector<winsys::TargetRef>{winsys::TargetRef{std::int64_t{0x2a}}});
  QTest::qWait(300);
  EXPECT_TRUE(desk_.keyboard->events.empty()) << "no after-insert key after a combined delivery";

  // The image is gone by the time the rewrite ends: the text lands alone, the entry keeps the path.
  const fs::path gone = home_.path() / "gone.png";
  ASSERT_TRUE(b._run_enhance(b._builtin_mode("polish"), "a note", gone.string()));
  ASSERT_TRUE(settles(b));
  // New entries go to the front of the history, so front() is now the second run and not the
  // first.
  EXPECT_EQ(b._history.front().image_path, gone.string());
  EXPECT_EQ(b.toolTip(), "Polish \xE2\x86\x92 Inserted at cursor");
}

TEST_F(EnhanceRuns, AFailedDictationRewriteDeliversAndRecordsTheRawText) {
  auto& b = ready_button();
  // The scripted error quotes the dictation on purpose. The user may read it in the toast, but the
  // log check at the end must not find it.
  on_build = [](ProviderScript& s) { s.error = "The server said: \"my secret plans\" is not allowed"; };
  const size_t log_from = test::process_log_lines().size();
  ASSERT_TRUE(b._run_enhance(seeded("polish"), "  my secret plans  ", std::nullopt, "<enter>", nullptr, {}, std::nullopt,
                             true, route_of(b, "polish")));
  ASSERT_TRUE(settles(b));
  ASSERT_EQ(b._history.size(), 1u);
  // The raw text is trimmed before it is delivered, and it is recorded as plain "voice" without a
  // label, because no rewrite took place.
  EXPECT_EQ(b._history.front().text, "my secret plans");
  EXPECT_EQ(b._history.front().kind, "voice");
  EXPECT_FALSE(b._history.front().kind_label);
  EXPECT_EQ(b.toolTip(), "Polish failed \xE2\x80\x94 delivered raw text");
  EXPECT_EQ(toast_text(b).toStdString(),
            "Polish failed, so your dictation was delivered as-is. The server said: \"my secret plans\" is not allowed");
  EXPECT_EQ(toast_ms(b), 8000);
  // The raw text was pasted (the after-insert key is the success path's: the toast in front
  // of an offscreen session counts as our own window).
  ASSERT_GE(desk_.keyboard->events.size(), 4u);
  // The press of v at index 1 shows that the fallback was pasted and not merely copied.
  EXPECT_EQ(desk_.keyboard->events[1], "down:v");
  EXPECT_TRUE(QTest::qWaitFor([&] { return test::read_text(log_file_) == "my secret plans\n"; }, 5000));
  const auto lines = log_since(log_from);
  EXPECT_TRUE(logged(lines, "Polish failed \xE2\x80\x94 delivered raw fallback: <"));
  EXPECT_FALSE(logged(lines, "secret plans")) << "the provider's error echoed the dictation";
}

TEST_F(EnhanceRuns, AFailureWithDeliveryOffStillRecordsAndRoutesTheRawText) {
  auto& b = ready_button();
  on_build = [](ProviderScript& s) { s.error = "quota exceeded"; };
  ASSERT_TRUE(b._run_enhance(seeded("prompt"), "write a poem", std::nullopt, "", nullptr, {}, std::nullopt, true,
                             route_of(b, "prompt")));
  ASSERT_TRUE(settles(b));
  ASSERT_EQ(b._history.size(), 1u);
  EXPECT_EQ(b._history.front().kind, "voice");
  // The route's delivery setting holds for the fallback as well: the raw text is recorded and
  // appended to the file, but it reaches neither the clipboard nor the target.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "user's clipboard");
  EXPECT_TRUE(QTest::qWaitFor([&] { return test::read_text(log_file_) == "write a poem\n"; }, 5000));
  EXPECT_TRUE(desk_.keyboard->events.empty());
}

TEST_F(EnhanceRuns, AFailedHistoryRewriteOnlySaysSo) {
  struct Row {
    const char* name;
    std::optional<std::string> error;
    std::string answer;
    std::string detail;
  };
  // Longer than both limits: the tooltip keeps the first 200 characters and the toast the first
  // 300. The other rows show that a short error is trimmed at both ends, and that a blank answer
  // without an error counts as a failure with the detail "unknown error".
  const std::string long_error(400, 'e');
  const std::vector<Row> rows = {
      {"error", "  connection refused  ", "", "connection refused"},
      {"long error", long_error, "", long_error},
      {"blank answer", std::nullopt, "  \n ", "unknown error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    built.clear();
    // Captures the current row by reference, which holds because the provider is built and the run
    // settles within the same pass of the loop.
    on_build = [&](ProviderScript& s) {
      s.error = row.error;
      s.answer = row.answer;
    };
    auto& b = ready_button();
    const size_t log_from = test::process_log_lines().size();
    // Called without the dictation flag, as for a rewrite of an existing entry, so a failure adds
    // no second entry and leaves the clipboard as it was.
    ASSERT_TRUE(b._run_enhance(b._builtin_mode("polish"), "an old entry"));
    ASSERT_TRUE(settles(b));
    EXPECT_TRUE(b._history.empty());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "user's clipboard");
    EXPECT_EQ(b.toolTip().toStdString(), "Polish failed \xE2\x80\x94 " + row.detail.substr(0, 200));
    EXPECT_EQ(toast_text(b).toStdString(), "Polish failed. " + row.detail.substr(0, 300));
    EXPECT_EQ(toast_ms(b), 9000);
    EXPECT_TRUE(logged(log_since(log_from), "Polish failed: <"));
  }
}

TEST_F(EnhanceRuns, ACaptureNoteGetsItsTextBackThroughTheCallback) {
  auto& b = ready_button();
  std::vector<std::string> got;
  auto on_text = [&](const std::string& t) { got.push_back(t); };
  on_build = [](ProviderScript& s) { s.answer = "look at the gizmotron  "; };
  // With a callback given, the cleaned text goes there instead of to the target, the clipboard or
  // the history. Trimming and vocabulary still apply, so the two trailing spaces go and the term
  // gets its capital.
  ASSERT_TRUE(b._run_enhance(seeded("polish"), "look at this", std::nullopt, "", nullptr, on_text));
  ASSERT_TRUE(settles(b));
  EXPECT_EQ(got, std::vector<std::string>{"look at the Gizmotron"});
  EXPECT_TRUE(b._history.empty()) << "the capture records its own entry";
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "user's clipboard");

  // A failure hands back the raw text and says so; the error reaches the log redacted.
  built.at(0)->error = "refused: look at this";
  const size_t log_from = test::process_log_lines().size();
  ASSERT_TRUE(b._run_enhance(seeded("polish"), "  look at this ", std::nullopt, "", nullptr, on_text));
  ASSERT_TRUE(settles(b));
  EXPECT_EQ(got.back(), "look at this");
  EXPECT_EQ(toast_text(b).toStdString(), "Polish failed \xE2\x80\x94 delivered raw text. refused: look at this");
  EXPECT_EQ(toast_ms(b), 6500);
  const auto lines = log_since(log_from);
  // The number is the length of the error "refused: look at this", which has 21 characters; the
  // trimmed dictation inside it has 12.
  EXPECT_TRUE(logged(lines, "Polish failed (enhance-only): <21 chars>"));
  EXPECT_FALSE(logged(lines, "look at this"));
  EXPECT_TRUE(b._history.empty());
}

TEST_F(EnhanceRuns, EscDropsTheResultOfTheRunningRewrite) {
  auto& b = ready_button();
  // Holds the provider inside its generation until release(), so the cancel lands in the middle of
  // a run.
  on_build = [](ProviderScript& s) { s.hold(); };
  const size_t log_from = test::process_log_lines().size();
  ASSERT_TRUE(b._run_enhance(seeded("polish"), "hello", std::nullopt, "", nullptr, {}, std::nullopt, true,
                             route_of(b, "polish")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return built.at(0)->generates == 1; }, 5000));
  ASSERT_TRUE(b._cancel_in_flight());
  // The button is usable again at once, while the worker is still held. The flag stays set until
  // the late result arrives, is dropped and clears it.
  EXPECT_EQ(b._state, "ready");
  EXPECT_TRUE(b._cancel_enhance);
  built[0]->release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !b._enhance_run_pending(); }, 5000));
  EXPECT_TRUE(b._history.empty());
  EXPECT_FALSE(b._cancel_enhance);
  EXPECT_TRUE(logged(log_since(log_from), "Polish dropped \xE2\x80\x94 cancelled while running"));
  QTest::qWait(300);
  EXPECT_TRUE(desk_.keyboard->events.empty());
  EXPECT_EQ(test::read_text(log_file_), "");
}

TEST_F(EnhanceRuns, ALateResultOfACancelledRunNeverMeetsTheNextRun) {
  // The global provider is off and each mode pins its own, so the two runs use separate providers
  // that can be released one at a time.
  use_config(Json{{"enhance", {{"provider", "off"}, {"openai", {{"api_key", "k"}, {"model", "m"}}},
                               {"claude", {{"api_key", "k"}, {"model", "m"}}}}}});
  auto& b = ready_button();
  on_build = [](ProviderScript& s) {
    s.hold();
    // The answer names its provider, so the recorded text tells which run it came from.
    s.answer = "from " + s.ref;
  };
  const Json first = mode("m_1", "First", "One.", "openai");
  const Json second = mode("m_2", "Second", "Two.", "claude");
  ASSERT_TRUE(b._run_enhance(first, "one"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return built.size() == 1 && built[0]->generates == 1; }, 5000));
  ASSERT_TRUE(b._cancel_in_flight());
  ASSERT_TRUE(b._run_enhance(second, "two"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return built.size() == 2 && built[1]->generates == 1; }, 5000));
  // The cancel flag can no longer reject the first run's result, because the second run has reset
  // it. The late answer must be told apart by the run it belongs to.
  EXPECT_FALSE(b._cancel_enhance) << "the new run cleared the flag";

  built[0]->release();  // the cancelled run answers late
  // Gives the late result time to reach the button, so the checks below test that it was dropped
  // and not merely still on its way.
  QTest::qWait(200);
  EXPECT_EQ(b._state, "processing") << "the late result was taken for the running one";
  EXPECT_TRUE(b._history.empty());
  EXPECT_TRUE(b._enhance_run_pending());

  built[1]->release();
  ASSERT_TRUE(settles(b));
  ASSERT_EQ(b._history.size(), 1u);
  EXPECT_EQ(b._history.front().text, "from claude");
  EXPECT_EQ(b._history.front().kind_label, "SECOND");
}

TEST_F(EnhanceRuns, ARunFromTheHistoryFlyoutDeliversWhereTheFlyoutWasOpenedAndClosesIt) {
  auto& b = ready_button();
  auto* flyout = new QWidget(nullptr, Qt::Tool);
  // Qt deletes the widget once it is closed, so the test does not delete it, and the check after
  // the run accepts a cleared pointer as well as a hidden widget.
  flyout->setAttribute(Qt::WA_DeleteOnClose);
  flyout->show();
  b._history_menu = flyout;
  b._history_target_ref = std::string("window-7");
  // Differs from the window remembered with the flyout, so the recorded refocus shows which of the
  // two was used.
  target_ws_->foreground = std::int64_t{99};
  ASSERT_TRUE(b._run_enhance(b._builtin_mode("polish"), "old text"));
  EXPECT_FALSE(b._history_menu && b._history_menu->isVisible());
  ASSERT_TRUE(settles(b));
  EXPECT_EQ(target_ws_->refocused, std::vector<winsys::TargetRef>{winsys::TargetRef{std::string("window-7")}});

  // Without the flyout: the window in front when the run started; none when that fails.
  target_ws_->refocused.clear();
  ASSERT_TRUE(b._run_enhance(b._builtin_mode("polish"), "old text"));
  ASSERT_TRUE(settles(b));
  EXPECT_EQ(target_ws_->refocused, std::vector<winsys::TargetRef>{winsys::TargetRef{std::int64_t{99}}});
  target_ws_->refocused.clear();
  // Without a known front window there is no target to bring back, so no refocus is tried, yet the
  // result is still recorded as the third entry.
  target_ws_->foreground_throws = true;
  ASSERT_TRUE(b._run_enhance(b._builtin_mode("polish"), "old text"));
  ASSERT_TRUE(settles(b));
  EXPECT_TRUE(target_ws_->refocused.empty());
  EXPECT_EQ(b._history.size(), 3u);
}

TEST_F(EnhanceRuns, ARunCancelsThePendingIdleUnload) {
  auto& b = ready_button();
  // Builds a provider first, because the unload timer is not armed when there is nothing to
  // unload.
  ASSERT_TRUE(b._get_enhancer());
  b._schedule_enhancer_unload();
  ASSERT_TRUE(b._enhancer_unload_timer->isActive());
  ASSERT_TRUE(b._run_enhance(seeded("polish"), "hello"));
  EXPECT_FALSE(b._enhancer_unload_timer->isActive());
  ASSERT_TRUE(settles(b));
}

// ---- A first download -----------------------------------------------------------------------

TEST_F(EnhanceTest, AFirstModelDownloadShowsItsMegabytesThenTheProcessingLook) {
  use_config(Json{{"voice_mode", "polish"}, {"enhance", {{"provider", "local"}, {"local_model", "org/tiny-instruct"}}}});
  on_build = [](ProviderScript& s) {
    // A model that is not in the cache sends the run through the download stage, and the hold
    // keeps it there until the folder checks are done.
    s.cached = false;
    s.hold();
  };
  ButtonOptions o;
  o.enhance_poll_ms = 20;
  auto& b = make_enhancing(o);
  b._state = "ready";
  ASSERT_TRUE(b._run_enhance(seeded("polish"), "hello"));
  EXPECT_EQ(b._state, "downloading");
  EXPECT_EQ(b._dl_name, "AI model");
  // No size has been measured yet, so the tooltip shows the first-use note; the megabytes replace
  // it once the poller reports.
  EXPECT_EQ(b.toolTip(), "Downloading AI model\xE2\x80\xA6  (first use only)");
  ASSERT_TRUE(QTest::qWaitFor([&] { return built.at(0)->prepares == 1; }, 5000));

  // The hub cache folder grows; files behind symbolic links are not counted twice.
  const fs::path folder = hub::cache_root() / "models--org--tiny-instruct";
  fs::create_directories(folder / "blobs");
  fs::create_directories(folder / "snapshots" / "abc");
  // 2,400,000 bytes are 2.4 MB in decimal units, which the tooltip shows as 2 MB. Counting the
  // symbolic link as well would give 4.8. The file is written outside the folder first, so the
  // poller cannot measure it half written.
  test::write_text(home_.path() / "blob", std::string(2'400'000, 'x'));
  fs::rename(home_.path() / "blob", folder / "blobs" / "one");  // whole, as a finished blob
  fs::create_symlink(folder / "blobs" / "one", folder / "snapshots" / "abc" / "model.onnx");
  EXPECT_TRUE(QTest::qWaitFor([&] { return b._download_mb == 2.4; }, 5000)) << b._download_mb;
  EXPECT_EQ(b.toolTip(), "Downloading AI model\xE2\x80\xA6  2 MB");
  // The folder vanishes mid-download: nothing breaks, the count starts again.
  fs::remove_all(folder);
  EXPECT_TRUE(QTest::qWaitFor([&] { return b.toolTip() == "Downloading AI model\xE2\x80\xA6  0 MB"; }, 5000));

  built[0]->release();
  ASSERT_TRUE(settles(b));
  EXPECT_EQ(b._history.size(), 1u);
  EXPECT_FALSE(b._enhance_poll_stop) << "the poller stopped";
  const double after = b._download_mb;
  QTest::qWait(100);
  EXPECT_EQ(b._download_mb, after);
}

TEST_F(EnhanceTest, AnUnknownCacheStateRunsUnderTheProcessingLook) {
  use_config(Json{{"enhance", {{"provider", "local"}, {"local_model", "org/tiny-instruct"}}}});
  on_build = [](ProviderScript& s) { s.cached_throws = true; };
  auto& b = make_enhancing();
  b._state = "ready";
  ASSERT_TRUE(b._run_enhance(seeded("polish"), "hello"));
  // When the cache check throws, the run does not assume a download: no poller is started and
  // prepare is not called, and the model is simply asked for its answer.
  EXPECT_EQ(b._state, "processing");
  EXPECT_FALSE(b._enhance_poll_stop);
  ASSERT_TRUE(settles(b));
  EXPECT_EQ(built.at(0)->prepares, 0);
  EXPECT_EQ(b._history.size(), 1u);
}

TEST_F(EnhanceTest, ARewriteStillRunningWhenTheButtonGoesNeverReachesIt) {
  use_config(Json{{"enhance", {{"provider", "openai"}, {"openai", {{"api_key", "k"}, {"model", "m"}}}}}});
  ButtonOptions o;
  o.monotonic = [this] { return now_; };
  o.start_tick = false;
  o.arm_request_watch = false;
  o.start_recorder = false;
  o.profile_dir = profile_dir();
  o.build_enhancer = [this](const Json*, const std::optional<std::string>& ref,
                            const std::optional<std::string>&) -> std::unique_ptr<text_enhance::EnhanceProvider> {
    auto s = std::make_shared<ProviderScript>();
    s->hold();
    // The test keeps a share of the script, so it can still release the provider after the button
    // has been destroyed.
    built.push_back(s);
    return std::make_unique<testing_support::ScriptedOnline>(ref.value_or(""), s);
  };
  // Owned by the test itself, which has to destroy the button in the middle of a run.
  auto b = std::make_unique<FloatingButton>(o);
  b->_state = "ready";
  ASSERT_TRUE(b->_run_enhance(seeded("polish"), "hello"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return built.at(0)->generates == 1; }, 5000));
  // The worker is still held here, so the button's destruction must not wait for it; a wait would
  // hang, as the release comes after this line.
  b.reset();
  built[0]->release();
  auto running = [] {
    for (const auto& t : util::live_threads())
      if (t.name == "EnhanceRun") return true;
    return false;
  };
  // Once no live thread is named EnhanceRun the worker is done, and only results already posted
  // could still arrive.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !running(); }, 5000));
  QTest::qWait(50);  // anything it might have posted would be delivered now
}

TEST_F(EnhanceTest, TheDownloadEndSwitchesToProcessingOnlyWhileDownloading) {
  use_config(Json{{"enhance", {{"provider", "local"}}}});
  auto& b = make_enhancing();
  b._state = "downloading";
  // The text the tooltip goes back to when the download ends.
  b._enhance_note = "Polishing\xE2\x80\xA6";
  // Fractions are dropped in the tooltip: 12.2 shows as 12 MB.
  b._on_enhance_progress(12.2);
  EXPECT_EQ(b.toolTip(), "Downloading AI model\xE2\x80\xA6  12 MB");
  b._on_enhance_download_done();
  EXPECT_EQ(b._state, "processing");
  EXPECT_EQ(b.toolTip(), "Polishing\xE2\x80\xA6");
  b._on_enhance_progress(50.0);  // a late report changes nothing now
  EXPECT_EQ(b.toolTip(), "Polishing\xE2\x80\xA6");
  // A download that ends after the button has gone back to ready, as it does after a cancel, must
  // not turn it busy again.
  b._state = "ready";
  b._on_enhance_download_done();
  EXPECT_EQ(b._state, "ready");
}

TEST_F(EnhanceTest, ATitleThatLooksLikeMarkupShowsAsWrittenInTooltips) {
  use_config(Json{{"enhance", {{"provider", "openai"}, {"openai", {{"api_key", "k"}, {"model", "m"}}}}}});
  auto& b = make_enhancing();
  b._state = "ready";
  // A mode without a busy phrase of its own shows its title followed by an ellipsis, so the markup
  // characters end up in the tooltip.
  const Json odd = mode("m_odd", "<b>R&D</b>", "Do it.");
  ASSERT_TRUE(b._run_enhance(odd, "hello"));
  QTextDocument doc;
  // Qt renders tooltip text that looks like markup as rich text. Parsing it the same way and
  // reading back the plain text shows what the user sees; an unescaped title would lose its tags
  // here.
  doc.setHtml(b.toolTip());
  EXPECT_EQ(doc.toPlainText().toStdString(), "<b>R&D</b>\xE2\x80\xA6");
  ASSERT_TRUE(settles(b));
  doc.setHtml(b.toolTip());
  EXPECT_EQ(doc.toPlainText().toStdString(), "<b>R&D</b> \xE2\x86\x92 Inserted at cursor");
  // The history label holds the title itself in capitals, without the escaping that the tooltip
  // needs.
  EXPECT_EQ(b._history.front().kind_label, "<B>R&D</B>");
}

}  // namespace
}  // namespace vv::app
