// Each third-party runtime really links and runs here.
#include <gtest/gtest.h>
#include <portaudio.h>
#include <sodium.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <filesystem>

#include "ort_genai_c.h"
#include "sherpa-onnx/c-api/c-api.h"
#include "support/genai_fixtures.h"
#include "support/test_env.h"
#define ORT_API_MANUAL_INIT
#include "onnxruntime_c_api.h"

namespace {

// Empty when the GenAI call succeeded, else its error text.
std::string oga_error(OgaResult* r) {
  // GenAI calls return null on success.
  if (!r) return {};
  // The text belongs to the result, so it is copied before the result is destroyed.
  std::string text = OgaResultGetError(r);
  OgaDestroyResult(r);
  // An error without text must not look like success, which callers recognise by the empty string.
  return text.empty() ? "failed" : text;
}

TEST(Dependencies, SherpaOnnxReportsThePinnedVersion) {
  EXPECT_STREQ(SherpaOnnxGetVersionStr(), VV_SHERPA_ONNX_VERSION);
}

TEST(Dependencies, OnnxRuntimeListsTheCpuProvider) {
  const OrtApiBase* base = OrtGetApiBase();
  ASSERT_NE(base, nullptr);
  // GetApi returns null when the runtime is too old for the requested API version, hence the
  // version text in the message below.
  const OrtApi* api = base->GetApi(28);
  ASSERT_NE(api, nullptr) << "runtime " << base->GetVersionString();
  char** providers = nullptr;
  int count = 0;
  ASSERT_EQ(api->GetAvailableProviders(&providers, &count), nullptr);
  bool cpu = false;
  for (int i = 0; i < count; ++i) cpu = cpu || std::string(providers[i]) == "CPUExecutionProvider";
  // Releasing the list can itself return a status, which has to be freed too. The names are
  // compared before this, while the list is still valid.
  if (OrtStatus* st = api->ReleaseAvailableProviders(providers, count)) api->ReleaseStatus(st);
  EXPECT_TRUE(cpu);
}

std::filesystem::path genai_model(const char* name) { return vv::test::genai_fixture_model(name); }

TEST(Dependencies, GenAiLoadsTheDummyDecoder) {
  // This decoder is laid out for GenAI's batching engine, not the plain generator: it loads.
  const auto model_dir = genai_model("dummy-decoder");
  ASSERT_TRUE(std::filesystem::exists(model_dir / "genai_config.json")) << "no test model at " << model_dir;
  OgaModel* model = nullptr;
  ASSERT_EQ(oga_error(OgaCreateModel(model_dir.c_str(), &model)), "");
  OgaDestroyModel(model);
}

TEST(Dependencies, GenAiGeneratesWithATinyGpt2) {
  const auto model_dir = genai_model("tiny-random-gpt2-fp32");
  ASSERT_TRUE(std::filesystem::exists(model_dir / "genai_config.json")) << "no test model at " << model_dir;
  OgaModel* model = nullptr;
  ASSERT_EQ(oga_error(OgaCreateModel(model_dir.c_str(), &model)), "");
  OgaGeneratorParams* params = nullptr;
  ASSERT_EQ(oga_error(OgaCreateGeneratorParams(model, &params)), "");
  // The limit counts the prompt as well: 4 prompt tokens plus at most 4 new ones make 8, so the
  // loop's own cap is reached first.
  ASSERT_EQ(oga_error(OgaGeneratorParamsSetSearchNumber(params, "max_length", 12)), "");
  OgaGenerator* gen = nullptr;
  ASSERT_EQ(oga_error(OgaCreateGenerator(model, params, &gen)), "");
  const int32_t prompt[] = {0, 5, 7, 9};
  ASSERT_EQ(oga_error(OgaGenerator_AppendTokens(gen, prompt, 4)), "");
  int produced = 0;
  while (!OgaGenerator_IsDone(gen) && produced < 4) {
    ASSERT_EQ(oga_error(OgaGenerator_GenerateNextToken(gen)), "");
    ++produced;
  }
  // The sequence includes the prompt, so more than 4 means at least one token was generated.
  EXPECT_GT(OgaGenerator_GetSequenceCount(gen, 0), 4u);
  OgaDestroyGenerator(gen);
  OgaDestroyGeneratorParams(params);
  OgaDestroyModel(model);
}

TEST(Dependencies, PortAudioInitialisesEvenWithoutDevices) {
  ASSERT_EQ(Pa_Initialize(), paNoError);
  // Zero devices is fine on a build machine. A negative count is an error code.
  EXPECT_GE(Pa_GetDeviceCount(), 0);
  Pa_Terminate();
}

TEST(Dependencies, LibsodiumInitialises) {
  // Returns 0 on first use, 1 if already initialised and -1 on failure.
  ASSERT_GE(sodium_init(), 0);
  unsigned char buf[16] = {};
  randombytes_buf(buf, sizeof buf);
  unsigned char zero[16] = {};
  // Sixteen random bytes are all zero with a chance of 1 in 2^128, so equality means the buffer
  // was not filled.
  EXPECT_NE(sodium_memcmp(buf, zero, sizeof buf), 0);
}

TEST(Dependencies, QtRunsOffscreen) {
  // QGuiApplication takes argc by reference, so argc and argv must outlive it.
  int argc = 1;
  char name[] = "deps";
  char* argv[] = {name, nullptr};
  // Must be set before the application object is built, since the platform plugin is chosen there.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  EXPECT_EQ(QGuiApplication::platformName(), "offscreen");
  QImage img(8, 8, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  // The temporary painter is destroyed at the end of this statement, which finishes painting
  // before the pixel is read.
  QPainter(&img).fillRect(0, 0, 8, 8, Qt::red);
  EXPECT_EQ(img.pixelColor(3, 3), QColor(Qt::red));
}

}  // namespace
