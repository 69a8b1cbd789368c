#include "veltrinvoice/stt/factory.h"

#include <gtest/gtest.h>

#include "support/fake_keystores.h"
#include "support/test_env.h"
#include "veltrinvoice/stt/model_retirement.h"
#include "veltrinvoice/stt/sherpa_engine.h"

namespace vv::stt {
namespace {

const SherpaOnnxEngine& as_sherpa(const std::shared_ptr<TranscriptionEngine>& e) {
  auto* s = dynamic_cast<const SherpaOnnxEngine*>(e.get());
  if (!s) throw std::runtime_error("not a local batch engine");
  return *s;
}

TEST(EngineFactory, LocalBatchRowsBuildTheBatchEngineFromTheRow) {
  for (const auto& row : catalog::local_models()) {
    if (row.streaming) continue;
    SCOPED_TRACE(row.id);
    auto e = make_engine(row.id, "cuda", util::Json::object(), {"Veltrin", "Zori"}, "de", 900);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->engine_id(), "sherpa");
    EXPECT_EQ(e->display_name(), row.short_name());
    const auto& s = as_sherpa(e);
    EXPECT_EQ(s.repo(), row.repo);
    EXPECT_EQ(s.model_type(), row.model_type);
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
  EXPECT_EQ(as_sherpa(default_engine("directml", "fr")).provider(), "directml");
  EXPECT_EQ(as_sherpa(default_engine("directml", "fr")).language(), "fr");
  EXPECT_EQ(engine_repo(*d), engine_repo(*make_engine("")));
}

TEST(EngineFactory, RowsWhoseEnginesAreNotInThisBuildRefuseClearly) {
  // Streaming and online rows need engines this build doesn't carry yet; the recorder then
  // falls back to the default model.
  for (const std::string id : {"online-openai", "online-groq", "streaming-zipformer-en"}) {
    SCOPED_TRACE(id);
    EXPECT_THROW(make_engine(id), EngineError);
  }
}

// The rows the factory resolves: the catalog's, one that retirement keeps, and the default
// for anything else. Building reads no file and creates nothing, not even the hub's cache.
// (The online and local streaming rows join this table once their engines are in the build.)
TEST(EngineFactory, CatalogRowsARetiredIdAndAnUnknownIdResolveWithoutTouchingAFile) {
  test::PrivateHome home;
  test::ScopedEnvVar cache("HF_HUB_CACHE", (home.path() / "hub").string());
  catalog::ModelSpec old = *catalog::get("whisper-small");
  old.id = "whisper-medium";
  old.repo = "someone/sherpa-onnx-whisper-medium";
  old.label = "Whisper medium  (discontinued)";
  model_retirement::Registries tables;
  tables.stt_models[old.id] = {old, std::string("whisper-small")};
  model_retirement::ScopedRegistries retired(tables);

  struct Case {
    std::string id;
    std::string display_name;
    std::string repo;
    std::string model_type;
  };
  std::vector<Case> cases;
  for (const auto& row : catalog::CATALOG())
    if (!row.online && !row.streaming) cases.push_back({row.id, row.short_name(), row.repo, row.model_type});
  ASSERT_EQ(cases.size(), 8u);
  cases.push_back({"whisper-medium", "Whisper medium", "someone/sherpa-onnx-whisper-medium", "whisper"});
  cases.push_back({"whisper-huge-v9", "Parakeet v3", catalog::default_().repo, "transducer"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(_resolve_spec(c.id).short_name(), c.display_name);
    auto e = make_engine(c.id, "cpu", util::Json::object(), {}, "", 0);
    EXPECT_EQ(e->engine_id(), "sherpa");
    EXPECT_EQ(e->display_name(), c.display_name);
    EXPECT_EQ(as_sherpa(e).repo(), c.repo);
    EXPECT_EQ(as_sherpa(e).model_type(), c.model_type);
    EXPECT_FALSE(as_sherpa(e).is_loaded());
    EXPECT_EQ(native_biasing(c.id), "none");
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / "hub"));
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

TEST(EngineFactory, NativeBiasing) {
  const std::pair<std::string, std::string> cases[] = {
      {"online-deepgram", "keyterm"}, {"online-groq", "prompt"},       {"online-openai", "prompt"},
      {"online-compatible", "prompt"}, {"parakeet-tdt-0.6b-v3", "none"}, {"whisper-small", "none"},
      {"streaming-zipformer-en", "none"}, {"nothing-like-this", "none"}, {"", "none"}};
  for (const auto& [id, expected] : cases) EXPECT_EQ(native_biasing(id), expected) << id;
}

}  // namespace
}  // namespace vv::stt
