// The real program starts without the network, archive and speech libraries in its memory:
// libcurl and OpenSSL (with everything beneath them) are opened with the first download or
// online request, not at start, and a model already in the cache is found without them;
// libarchive comes with a connector bundle or an update; sherpa-onnx with the first speech model
// to load, and ONNX Runtime once the window is up. The sound libraries come with the audio probe
// once the window is up.
#include <gtest/gtest.h>

#include "support/hub_stand_in.h"
#include "support/log_files.h"
#include "support/speech_fixtures.h"
#include "support/test_env.h"
#include "veltrinvoice/net/model_hub.h"
#include "veltrinvoice/stt/catalog.h"

namespace vv {
namespace {

namespace fs = std::filesystem;

TEST(LibrariesOnDemand, AStartWithoutNetworkUseMapsNoNetworkLibrary) {
  test::TempDir home;
  util::Environ env = test::isolated_env(home.path());
  env["XDG_CONFIG_HOME"] = (home / "xdg").string();
  env["HF_HUB_CACHE"] = (home / "hub").string();
  env["HF_HUB_OFFLINE"] = "1";  // the model is looked for in the (empty) cache only
  const fs::path profile = home / "xdg" / "VeltrinVoice";
  test::write_text(profile / "config.json", R"({"auto_update_check": false})");
  test::Child app({test::packaged_exe()}, env, home / "out");
  const auto log_text = [&] {
    const auto logs = test::session_logs(profile / "logs");
    return logs.empty() ? std::string() : test::read_text(logs.back());
  };
  ASSERT_TRUE(test::wait_until([&] { return log_text().find("] Window shown") != std::string::npos; }, 20))
      << app.stderr_text();
  // The model load has looked in the cache and given up; the probe has opened PortAudio.
  ASSERT_TRUE(test::wait_until([&] { return log_text().find("Model loading failed") != std::string::npos; }, 20))
      << log_text();
  const std::string maps_file = "/proc/" + std::to_string(app.pid()) + "/maps";
  EXPECT_TRUE(test::wait_until([&] { return test::read_text(maps_file).find("libportaudio.so") != std::string::npos; }, 20))
      << "the audio probe opened PortAudio";
  const std::string maps = test::read_text(maps_file);
  // (ONNX Runtime itself is in by now: choosing the engine asked it which accelerators it has.)
  for (const char* lib : {"libcurl.so", "libssl.so", "libcrypto.so", "libgnutls.so", "libarchive.so",
                          "libsherpa-onnx-c-api.so", "libsherpa-onnx-cxx-api.so"})
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is mapped";
  for (int i = 0; i < 40 && app.running(); ++i) {
    test::write_text(profile / "quit.request", "");
    app.wait(0.25);
  }
  EXPECT_EQ(app.wait(5), 0) << app.stderr_text();
}

// The packaged program in a private profile whose speech model, the generated one, is in the cache.
class SpeechModelStart : public ::testing::Test {
 protected:
  static constexpr const char* MODEL_ID = "omnilingual-asr-300m-ctc";
  void SetUp() override {
    const stt::catalog::ModelSpec* spec = stt::catalog::get(MODEL_ID);
    ASSERT_TRUE(spec);
    test::HubStandIn hub;
    hub.add_repo_from_dir(spec->repo, test::word_ctc_model());
    hub::HubOptions o;
    o.endpoint = hub.endpoint();
    o.cache_dir = home_ / "hub";
    hub::snapshot_download(spec->repo, {}, o);
    ASSERT_TRUE(hub::is_cached(spec->repo, hub::DEFAULT_REVISION, o));
    test::write_text(profile() / "config.json",
                     std::string(R"({"auto_update_check": false, "speech_model": ")") + MODEL_ID + R"("})");
  }
  fs::path profile() const { return home_ / "xdg" / "VeltrinVoice"; }
  std::unique_ptr<test::Child> start(const std::string& program) {
    util::Environ env = test::isolated_env(home_.path());
    env["XDG_CONFIG_HOME"] = (home_ / "xdg").string();
    env["HF_HUB_CACHE"] = (home_ / "hub").string();
    env["HF_HUB_OFFLINE"] = "1";
    env["VELTRINVOICE_ONBOARDING"] = "hide";
    env.erase("WHISPER_LANG");
    return std::make_unique<test::Child>(std::vector<std::string>{program}, env, home_ / "out");
  }
  std::string log_text() const {
    const auto logs = test::session_logs(profile() / "logs");
    return logs.empty() ? std::string() : test::read_text(logs.back());
  }
  void quit(test::Child& app) {
    for (int i = 0; i < 40 && app.running(); ++i) {
      test::write_text(profile() / "quit.request", "");
      app.wait(0.25);
    }
    EXPECT_EQ(app.wait(5), 0) << app.stderr_text();
  }
  test::TempDir home_;
};

// The first load opens the speech runtime from beside the program and loads the model with it;
// sherpa-onnx's C++ interface, which the program never calls, stays out.
TEST_F(SpeechModelStart, TheFirstModelLoadOpensTheSpeechRuntimeAndNothingItDoesNotCall) {
  auto app = start(test::packaged_exe());
  ASSERT_TRUE(test::wait_until([&] { return log_text().find("Model loaded successfully") != std::string::npos; }, 30))
      << log_text() << app->stderr_text();
  const std::string maps = test::read_text("/proc/" + std::to_string(app->pid()) + "/maps");
  for (const char* lib : {"libonnxruntime.so", "libsherpa-onnx-c-api.so"})
    EXPECT_NE(maps.find(lib), std::string::npos) << lib << " is not mapped";
  for (const char* lib : {"libsherpa-onnx-cxx-api.so", "libarchive.so"})
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is mapped";
  EXPECT_EQ(app->stderr_text().find("cannot open shared object"), std::string::npos) << app->stderr_text();
  quit(*app);
}

// An install that lost sherpa-onnx still starts: the model load fails with the loader's reason,
// and the app runs on and quits cleanly.
TEST_F(SpeechModelStart, AMissingSpeechLibraryFailsTheModelLoadWithTheLoadersReason) {
  const fs::path bin = home_ / "install" / "bin";
  fs::create_directories(bin);
  const fs::path built = fs::path(test::packaged_exe()).parent_path();
  const auto place = [&](const std::string& name) {
    std::error_code ec;
    fs::create_hard_link(built / name, bin / name, ec);  // the program's $ORIGIN is where it was started from
    if (ec) fs::copy_file(built / name, bin / name);
  };
  place(fs::path(test::packaged_exe()).filename().string());
  place("libonnxruntime.so");
  fs::create_directory_symlink(built / "assets", bin / "assets");
  auto app = start((bin / fs::path(test::packaged_exe()).filename()).string());
  ASSERT_TRUE(test::wait_until([&] { return log_text().find("Model loading failed") != std::string::npos; }, 30))
      << log_text() << app->stderr_text();
  EXPECT_NE(log_text().find("libsherpa-onnx-c-api.so: cannot open shared object file"), std::string::npos)
      << log_text();
  EXPECT_TRUE(app->running());
  quit(*app);
}

}  // namespace
}  // namespace vv
