// The real program starts without the network libraries in its memory: libcurl and OpenSSL
// (with everything beneath them) are opened with the first download or online request, not at
// start, and a model already in the cache is found without them. The sound libraries come
// with the audio probe once the window is up.
#include <gtest/gtest.h>

#include "support/log_files.h"
#include "support/test_env.h"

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
  for (const char* lib : {"libcurl.so", "libssl.so", "libcrypto.so", "libgnutls.so"})
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is mapped";
  for (int i = 0; i < 40 && app.running(); ++i) {
    test::write_text(profile / "quit.request", "");
    app.wait(0.25);
  }
  EXPECT_EQ(app.wait(5), 0) << app.stderr_text();
}

}  // namespace
}  // namespace vv
