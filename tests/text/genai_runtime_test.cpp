// ONNX Runtime GenAI loaded on demand: one runtime shared by every hold, shut down with the
// last, and usable again afterwards; the speech engine on the same ONNX Runtime is untouched
// by it coming and going.
#include "veltrinvoice/text/genai_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/genai_fixtures.h"
#include "support/speech_fixtures.h"
#include "veltrinvoice/stt/sherpa_engine.h"
#include "veltrinvoice/text/local_llm.h"

namespace vv::genai {
namespace {

const std::string SYSTEM = "Fix the grammar. Keep the meaning.";
const std::string USER = "Text: this are a test of the model";

TEST(GenaiRuntime, OneRuntimeForEveryHoldWithEveryFunctionBound) {
  const auto a = acquire();
  const auto b = acquire();
  EXPECT_EQ(a, b);
  EXPECT_TRUE(library_mapped());
  const Api& api = a->api();
  EXPECT_NE(api.CreateModel, nullptr);
  EXPECT_NE(api.TokenizerDecode, nullptr);
  EXPECT_NE(api.Shutdown, nullptr);
  // The runtime's errors come back as exceptions with its own text.
  OgaModel* model = nullptr;
  try {
    a->check(api.CreateModel("/nonexistent/model/folder", &model));
    ADD_FAILURE() << "a missing model loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_STRNE(e.what(), "");
  }
  EXPECT_NO_THROW(a->check(nullptr));
}

TEST(GenaiRuntime, HoldsComingAndGoingOnManyThreads) {
  VV_REQUIRE_GENAI_MODELS(models);
  // Each thread takes a hold and loads a model while others let go of theirs: whoever is last
  // shuts the runtime down, and the next one brings it up again.
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        try {
          const auto rt = acquire();
          OgaModel* model = nullptr;
          rt->check(rt->api().CreateModel((models / "chatml").string().c_str(), &model));
          rt->api().DestroyModel(model);
        } catch (...) {
          ++failed;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  local_llm::OnnxGenaiProvider after((models / "chatml").string());
  EXPECT_FALSE(after.generate(SYSTEM, USER).empty());
}

TEST(GenaiRuntime, SpeechDecodingIsUntouchedByTheRuntimeComingAndGoing) {
  VV_REQUIRE_GENAI_MODELS(models);
  stt::SherpaEngineOptions o;
  o.model_type = "omnilingual";
  stt::SherpaOnnxEngine speech("owner/word-ctc", o);
  speech.load_from(test::word_ctc_model());
  const std::vector<float> clip = test::spoken("hello");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      local_llm::OnnxGenaiProvider llm((models / "chatml").string());
      EXPECT_FALSE(llm.generate(SYSTEM, USER).empty());
      EXPECT_EQ(speech.transcribe(clip, "").text, test::TEST_MODEL_WORD);
    }  // the last hold goes: the runtime shuts down
    EXPECT_EQ(speech.transcribe(clip, "").text, test::TEST_MODEL_WORD);
  }
  // A speech model loaded after the runtime went away loads and decodes too.
  stt::SherpaOnnxEngine later("owner/word-ctc", o);
  later.load_from(test::word_ctc_model());
  EXPECT_EQ(later.transcribe(clip, "").text, test::TEST_MODEL_WORD);
}

}  // namespace
}  // namespace vv::genai
