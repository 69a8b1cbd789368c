// Every offline model family of the catalog, loaded and decoding for real through the factory,
// the hub client and sherpa-onnx, from small generated models in each export's file layout.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <map>

#include "support/fake_engine.h"
#include "support/hub_stand_in.h"
#include "support/speech_fixtures.h"
#include "support/test_env.h"
#include "veltrinvoice/stt/catalog.h"
#include "veltrinvoice/stt/factory.h"
#include "veltrinvoice/stt/sherpa_engine.h"

namespace vv::stt {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Sets environment variables for the life of the object.
class ScopedEnv {
 public:
  void set(const std::string& name, const std::string& value) {
    if (!saved_.count(name)) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The generated folder that stands in for each offline family's hub export.
const std::map<std::string, std::string> FAMILY_MODELS = {
    {"transducer", "word-nemo-tdt"},
    {"omnilingual", "word-ctc"},
};

// Families no model is generated for yet; their rows are tested as far as the files checked
// before loading go (see SherpaSettings and ModelChecks).
const std::set<std::string> NOT_GENERATED = {"whisper", "moonshine", "sense_voice", "qwen3_asr"};

std::vector<catalog::ModelSpec> offline_rows() {
  std::vector<catalog::ModelSpec> rows;
  for (const auto& row : catalog::local_models())
    if (!row.streaming) rows.push_back(row);
  return rows;
}

class ModelFamilies : public ::testing::Test {
 protected:
  TempDir tmp;
  test::HubStandIn stand_in;
  ScopedEnv env;

  void SetUp() override {
    env.set("HF_ENDPOINT", stand_in.endpoint());
    env.set("HF_HUB_CACHE", (tmp / "hub").string());
    env.set("TMPDIR", tmp.path().string());
    env.set("HF_HUB_OFFLINE", "");
  }

  // Publishes the generated model as the row's repository, with the extra files the real
  // export carries that the row never downloads.
  void publish(const catalog::ModelSpec& row, const fs::path& model) {
    TempDir dir;
    test::copy_tree(model, dir.path());
    test::write_text(dir / "test_wavs/0.wav", std::string(3000, 'w'));
    test::write_text(dir / "README.md", "# " + row.id);
    stand_in.add_repo_from_dir(row.repo, dir.path());
  }
};

TEST_F(ModelFamilies, EveryOfflineCatalogRowLoadsAndDecodesSpeechToItsWord) {
  std::set<std::string> covered;
  for (const auto& spec : offline_rows()) {
    const catalog::ModelSpec* row = &spec;
    SCOPED_TRACE(row->id);
    auto it = FAMILY_MODELS.find(row->model_type);
    if (it == FAMILY_MODELS.end()) {
      EXPECT_TRUE(NOT_GENERATED.count(row->model_type)) << "no generated model for " << row->model_type;
      continue;
    }
    covered.insert(row->model_type);
    publish(*row, test::generated_model(it->second));

    auto engine = make_engine(row->id, "cpu", util::Json::object(), {"hello", "Veltrin"}, "en");
    EXPECT_FALSE(engine->is_cached());
    engine->download();
    ASSERT_TRUE(engine->is_cached());
    EXPECT_TRUE(fs::path(engine->cache_dir()).parent_path() == tmp / "hub");
    engine->load();
    EXPECT_EQ(engine->transcribe(test::spoken("hello"), "en").text, test::TEST_MODEL_WORD);
    EXPECT_EQ(engine->transcribe(test::spoken("hello there. hello again"), "").text.find(test::TEST_MODEL_WORD), 0u);
    EXPECT_EQ(engine->transcribe(test::silence(2.0), "").text, "");
    // Biasing needs a sub-word vocabulary the exports of these rows don't carry: left off.
    auto* sherpa = dynamic_cast<SherpaOnnxEngine*>(engine.get());
    ASSERT_NE(sherpa, nullptr);
    EXPECT_FALSE(sherpa->hotwords_file().has_value());
    engine->unload();
  }
  EXPECT_EQ(covered.size(), FAMILY_MODELS.size());
}

// A transducer row whose export does carry bpe.vocab decodes with hotwords on the NeMo
// recognizer's beam search.
TEST_F(ModelFamilies, NemoTransducerTakesHotwordsWhenItsExportHasAVocabulary) {
  const catalog::ModelSpec* row = catalog::get("parakeet-tdt-0.6b-v3");
  ASSERT_NE(row, nullptr);
  TempDir model;
  test::copy_tree(test::generated_model("word-nemo-tdt"), model.path());
  test::write_text(model / "bpe.vocab", std::string("<blk>\t0\n\xE2\x96\x81") + test::TEST_MODEL_WORD + "\t-1\n");
  publish(*row, model.path());
  auto engine = make_engine(row->id, "cpu", util::Json::object(), {"hello"});
  engine->download();
  EXPECT_TRUE(engine->supports_term_biasing());
  engine->load();
  auto* sherpa = dynamic_cast<SherpaOnnxEngine*>(engine.get());
  ASSERT_TRUE(sherpa->hotwords_file().has_value());
  EXPECT_EQ(engine->transcribe(test::spoken("hello"), "").text, test::TEST_MODEL_WORD);
  EXPECT_EQ(engine->transcribe(test::silence(1.5), "").text, "");
}

}  // namespace
}  // namespace vv::stt
