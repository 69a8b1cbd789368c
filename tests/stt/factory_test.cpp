#include "veltrinvoice/stt/factory.h"

#include <gtest/gtest.h>

#include "support/fake_keystores.h"
#include "support/provider_stand_ins.h"
#include "support/test_env.h"
#include "veltrinvoice/stt/model_retirement.h"
#include "veltrinvoice/stt/online_engine.h"
#include "veltrinvoice/stt/sherpa_engine.h"
#include "veltrinvoice/stt/streaming.h"

namespace vv::stt {
namespace {

// Throwing turns a wrong engine type into a test failure instead of a null dereference. The cast
// also accepts the streaming engine, and the test over the whole catalog relies on that. The
// reference is valid only while some shared_ptr still owns the engine.
const SherpaOnnxEngine& as_sherpa(const std::shared_ptr<TranscriptionEngine>& e) {
  auto* s = dynamic_cast<const SherpaOnnxEngine*>(e.get());
  if (!s) throw std::runtime_error("not a local batch engine");
  return *s;
}

const OnlineTranscribeEngine& as_online(const std::shared_ptr<TranscriptionEngine>& e) {
  auto* o = dynamic_cast<const OnlineTranscribeEngine*>(e.get());
  if (!o) throw std::runtime_error("not an online engine");
  return *o;
}

// The message of the EngineError that `fn` throws; empty when it throws none.
template <typename F>
std::string load_failure(F&& fn) {
  // Only EngineError is turned into text; an exception of another type escapes and fails the
  // calling test.
  try {
    fn();
  } catch (const EngineError& e) {
    return e.what();
  }
  return {};
}

TEST(EngineFactory, LocalBatchRowsBuildTheBatchEngineFromTheRow) {
  for (const auto& row : catalog::local_models()) {
    if (row.streaming) continue;
    SCOPED_TRACE(row.id);
    // The language is passed on without asking the row: parakeet-tdt-0.6b-v2 doesn't support "de",
    // yet its engine must still report it.
    auto e = make_engine(row.id, "cuda", util::Json::object(), {"Veltrin", "Zori"}, "de", 900);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->engine_id(), "sherpa");
    EXPECT_EQ(e->display_name(), row.short_name());
    const auto& s = as_sherpa(e);
    EXPECT_EQ(s.repo(), row.repo);
    EXPECT_EQ(s.model_type(), row.model_type);
    // Only transducer rows get a subtype; for the other model types it stays empty.
    EXPECT_EQ(s.transducer_subtype(), row.model_type == "transducer" ? "nemo_transducer" : "");
    EXPECT_EQ(s.download_ignore(), row.download_ignore);
    EXPECT_EQ(s.provider(), "cuda");
    EXPECT_EQ(s.language(), "de");
    EXPECT_EQ(s.bias_terms(), (std::vector<std::string>{"Veltrin", "Zori"}));
    EXPECT_FALSE(s.is_loaded());  // building loads nothing
    EXPECT_EQ(engine_repo(*e), row.repo);
  }
}

TEST(EngineFactory, UnknownOrEmptyIdsAndOmittedArgumentsBuildTheDefaultModel) {
  // The padded id names the default model itself, so it ends there whether or not the blanks are
  // trimmed. The empty and the unknown id get there only through the fallback.
  for (const std::string id : {"", "no-such-model", " parakeet-tdt-0.6b-v3 "}) {
    SCOPED_TRACE("'" + id + "'");
    auto e = make_engine(id);
    EXPECT_EQ(e->display_name(), "Parakeet v3");
    const auto& s = as_sherpa(e);
    EXPECT_EQ(s.repo(), catalog::default_().repo);
    EXPECT_EQ(s.provider(), "cpu");
    EXPECT_EQ(s.language(), "");
    EXPECT_TRUE(s.bias_terms().empty());
  }
  auto d = default_engine();
  EXPECT_EQ(d->display_name(), "Parakeet v3");
  EXPECT_EQ(as_sherpa(d).model_type(), "transducer");
  EXPECT_EQ(as_sherpa(d).transducer_subtype(), "nemo_transducer");
  // The temporary engine lives until the end of the full statement, so the reference from
  // as_sherpa stays valid for the comparison.
  EXPECT_EQ(as_sherpa(default_engine("directml", "fr")).provider(), "directml");
  EXPECT_EQ(as_sherpa(default_engine("directml", "fr")).language(), "fr");
  EXPECT_EQ(engine_repo(*d), engine_repo(*make_engine("")));
}

// The word-by-word rows build the streaming engine, carrying the live pause length (0 or an
// omitted one is 700 ms).
TEST(EngineFactory, LocalStreamingRowsBuildTheStreamingEngineWithTheirEndpoint) {
  int rows = 0;
  for (const auto& row : catalog::local_models()) {
    if (!row.streaming) continue;
    ++rows;
    SCOPED_TRACE(row.id);
    // Each pair is the pause asked for and the one kept. A negative value counts as unset just
    // like 0, so -5 also gives 700.
    for (const auto& [asked, kept] : std::vector<std::pair<int, int>>{{450, 450}, {0, 700}, {-5, 700}}) {
      auto e = make_engine(row.id, "", util::Json::object(), {"Veltrin"}, "en", asked);
      ASSERT_EQ(e->engine_id(), "sherpa_streaming");
      EXPECT_TRUE(e->supports_streaming());
      EXPECT_EQ(e->display_name(), row.short_name());
      const auto* s = dynamic_cast<const SherpaStreamingEngine*>(e.get());
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->endpoint_ms(), kept);
      EXPECT_EQ(s->repo(), row.repo);
      // The empty device name passed above falls back to the CPU.
      EXPECT_EQ(s->provider(), "cpu");
      EXPECT_EQ(s->download_ignore(), row.download_ignore);
      EXPECT_EQ(s->bias_terms(), std::vector<std::string>{"Veltrin"});
      EXPECT_FALSE(s->is_loaded());
      EXPECT_EQ(engine_repo(*e), row.repo);
    }
    EXPECT_EQ(dynamic_cast<const SherpaStreamingEngine&>(*make_engine(row.id)).endpoint_ms(), 700);
  }
  // Without this count the test would also pass if no row were marked as streaming and the loop
  // checked nothing.
  EXPECT_EQ(rows, 3);
}

// Each online row takes the model, key and server of its provider's settings block, and the
// engine it builds really uses them: one upload per row reaches the stand-in.
TEST(EngineFactory, OnlineRowsBuildTheOnlineEngineFromTheirProvidersSettings) {
  test::ProviderStandIn stand_in;
  stand_in.set_transcript("from the stand-in");
  const std::vector<std::string> terms = {"Veltrin", "Zori"};
  const std::vector<float> audio(1600, 0.1f);
  const auto rows = catalog::online_models();
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    // Key and model differ for each provider, so an engine that read another provider's block
    // would fail the checks below.
    const std::string key = "sk-" + row.provider;
    const std::string model = "custom-" + row.provider;
    stand_in.require_key(key);
    // The second block holds a key under a name that isn't the row's provider; it must not be
    // picked up.
    util::Json config = {{row.provider, {{"base_url", stand_in.base_url()}, {"model", model}, {"api_key", key}}},
                         {"elsewhere", {{"api_key", "not this one"}}}};
    auto e = make_engine(row.id, "cuda", config, terms, "de", 450);
    ASSERT_EQ(e->engine_id(), "online");
    const auto& o = as_online(e);
    EXPECT_EQ(o.provider(), row.provider);
    EXPECT_EQ(o.model(), model);
    EXPECT_EQ(o.base_url(), stand_in.base_url());
    EXPECT_EQ(e->display_name(), row.short_name());
    EXPECT_EQ(o.streaming_endpoint_ms(), 450);
    EXPECT_EQ(o.bias_terms(), terms);
    EXPECT_TRUE(e->is_available());
    EXPECT_NO_THROW(e->load());
    // An online engine has no hub repository to download, so its repo is empty even though the
    // catalog row fills that field with a model name.
    EXPECT_EQ(engine_repo(*e), "");

    // The language is the take's, not the factory's: an upload without one sends none.
    EXPECT_EQ(e->transcribe(audio, "").text, "from the stand-in");
    test::ProviderCall call = stand_in.last_call();
    ASSERT_EQ(call.problem, "");
    // Deepgram takes its key with the "Token" scheme and the model as the first query parameter.
    // The other three use "Bearer" and form fields, with the bias terms joined into one prompt.
    if (row.provider == "deepgram") {
      EXPECT_EQ(call.request.header("authorization"), "Token " + key);
      EXPECT_EQ(call.query.front(), (std::pair<std::string, std::string>{"model", model}));
    } else {
      EXPECT_EQ(call.request.header("authorization"), "Bearer " + key);
      EXPECT_EQ(call.fields["model"], model);
      EXPECT_EQ(call.fields["prompt"], "Veltrin, Zori");
    }
  }
}

TEST(EngineFactory, OnlineSettingsThatAreMissingOrJunkCountAsUnset) {
  struct Case {
    std::string name;
    util::Json config;
  } cases[] = {
      {"no block at all", util::Json::object()},
      {"not a map", util::Json("openai")},
      {"the provider's entry is not a map", {{"openai", util::Json::array({"sk-x"})}}},
      {"values of the wrong type, an empty model", {{"openai", {{"model", ""}, {"api_key", 42}, {"base_url", true}}}}},
  };
  // Junk must neither throw while building nor be converted: the number 42 is not taken as a key,
  // and an empty model name gives way to the row's default. The missing key shows only in
  // is_available() and load().
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = make_engine("online-openai", "cpu", c.config);
    const auto& o = as_online(e);
    EXPECT_EQ(o.model(), "gpt-transcribe");  // the row's default model
    EXPECT_EQ(o.base_url(), "");             // the provider's public address
    EXPECT_FALSE(e->is_available());
    EXPECT_EQ(load_failure([&] { e->load(); }), "Online STT (openai) needs an API key");
  }
}

// The rows the factory resolves: the catalog's, one that retirement keeps, and the default
// for anything else. Building reads no file and creates nothing, not even the hub's cache, and
// an online engine doesn't call its server before a take.
TEST(EngineFactory, CatalogRowsARetiredIdAndAnUnknownIdResolveWithoutTouchingAFile) {
  test::PrivateHome home;
  test::ScopedEnvVar cache("HF_HUB_CACHE", (home.path() / "hub").string());
  // A copy, so the changes below leave the catalog's own row alone. The fields not overwritten,
  // such as the model type "whisper", carry over.
  catalog::ModelSpec old = *catalog::get("whisper-small");
  old.id = "whisper-medium";
  old.repo = "someone/sherpa-onnx-whisper-medium";
  old.label = "Whisper medium  (discontinued)";
  model_retirement::Registries tables;
  tables.stt_models[old.id] = {old, std::string("whisper-small")};
  model_retirement::ScopedRegistries retired(tables);
  // Every provider's server is a stand-in that must hear nothing; no key is set anywhere.
  test::ProviderStandIn stand_in;
  util::Json servers = util::Json::object();
  // These blocks give an address but neither key nor model, so the model must come from the row
  // and load() must fail.
  for (const std::string provider : {"openai", "groq", "deepgram", "openai-compatible"})
    servers[provider] = {{"base_url", stand_in.base_url()}};

  struct Case {
    std::string id;
    std::string engine_id;
    std::string display_name;
    std::string repo;        // local: the hub repository; online: the model
    std::string model_type;  // local only
    std::string load_error;  // online only: `load` without a key
  };
  std::vector<Case> cases;
  for (const auto& row : catalog::CATALOG()) {
    if (row.online)
      cases.push_back({row.id, "online", row.short_name(), row.repo, "",
                       "Online STT (" + row.provider + ") needs an API key"});
    else
      cases.push_back({row.id, row.streaming ? "sherpa_streaming" : "sherpa", row.short_name(), row.repo,
                       row.model_type, ""});
  }
  ASSERT_EQ(cases.size(), 15u);
  // The retired id resolves to its own row and repository, not to whisper-small, which is
  // registered next to it. The unknown id after it ends at the default row.
  cases.push_back({"whisper-medium", "sherpa", "Whisper medium", "someone/sherpa-onnx-whisper-medium", "whisper", ""});
  cases.push_back({"whisper-huge-v9", "sherpa", "Parakeet v3", catalog::default_().repo, "transducer", ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The resolver and the engine built from the same id must agree on the name.
    EXPECT_EQ(_resolve_spec(c.id).short_name(), c.display_name);
    auto e = make_engine(c.id, "cpu", servers, {}, "", 0);
    EXPECT_EQ(e->engine_id(), c.engine_id);
    EXPECT_EQ(e->display_name(), c.display_name);
    if (c.engine_id == "online") {
      const auto& o = as_online(e);
      EXPECT_EQ(o.model(), c.repo);
      EXPECT_EQ(o.base_url(), stand_in.base_url());
      EXPECT_EQ(o.streaming_endpoint_ms(), 700);
      // There is nothing to download for an online engine, so it counts as cached even without a
      // key.
      EXPECT_TRUE(e->is_cached());
      EXPECT_EQ(load_failure([&] { e->load(); }), c.load_error);
      EXPECT_NE(native_biasing(c.id), "none");
    } else {
      EXPECT_EQ(as_sherpa(e).repo(), c.repo);
      EXPECT_EQ(as_sherpa(e).model_type(), c.model_type);
      EXPECT_FALSE(as_sherpa(e).is_loaded());
      EXPECT_EQ(native_biasing(c.id), "none");
      // Only streaming engines have a pause length, so the cast skips the check for batch ones.
      if (const auto* live = dynamic_cast<const SherpaStreamingEngine*>(e.get())) EXPECT_EQ(live->endpoint_ms(), 700);
    }
  }
  // An omitted endpoint is the same 700 ms as 0.
  EXPECT_EQ(as_online(make_engine("online-deepgram", "cpu", servers)).streaming_endpoint_ms(), 700);
  // This also covers the load() calls above: a missing key has to be reported before any request
  // goes out.
  EXPECT_EQ(stand_in.call_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "hub"));
  // Wider than the check before it: anything at all left in the private home fails the test, not
  // just the hub cache.
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

TEST(EngineFactory, NativeBiasing) {
  const std::pair<std::string, std::string> cases[] = {
      {"online-deepgram", "keyterm"}, {"online-groq", "prompt"},       {"online-openai", "prompt"},
      {"online-compatible", "prompt"}, {"parakeet-tdt-0.6b-v3", "none"}, {"whisper-small", "none"},
      {"streaming-zipformer-en", "none"}, {"nothing-like-this", "none"}, {"", "none"}};
  // Ids that aren't in the catalog give "none", which is also what the local default model gives.
  for (const auto& [id, expected] : cases) EXPECT_EQ(native_biasing(id), expected) << id;
}

}  // namespace
}  // namespace vv::stt
