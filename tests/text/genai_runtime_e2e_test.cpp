// The real program starts and runs without ONNX Runtime GenAI in its memory: the library is
// loaded only with a local language model.
#include <gtest/gtest.h>

#include "support/log_files.h"
#include "support/test_env.h"
#include "veltrinvoice/text/genai_runtime.h"

namespace vv {
namespace {

namespace fs = std::filesystem;

TEST(GenaiOnDemand, TheRunningAppHasNoGenaiMapped) {
  test::TempDir home;
  util::Environ env = test::isolated_env(home.path());
  env["XDG_CONFIG_HOME"] = (home / "xdg").string();
  env["HF_HUB_CACHE"] = (home / "hub").string();
  env["HF_HUB_OFFLINE"] = "1";
  const fs::path profile = home / "xdg" / "VeltrinVoice";
  test::write_text(profile / "config.json", R"({"auto_update_check": false})");
  test::Child app({test::packaged_exe()}, env, home / "out");
  // Reads the newest session log afresh on each call, so it can be polled; with no log yet it is
  // simply false.
  const auto logged = [&](const std::string& what) {
    const auto logs = test::session_logs(profile / "logs");
    return !logs.empty() && test::read_text(logs.back()).find(what) != std::string::npos;
  };
  ASSERT_TRUE(test::wait_until([&] { return logged("] Window shown"); }, 20)) << app.stderr_text();
  // Taken only after the window is up, so a library loaded during startup would already show. An
  // unreadable file would give no match for either name, which is why the Qt library must be found
  // first.
  const std::string maps = test::read_text("/proc/" + std::to_string(app.pid()) + "/maps");
  EXPECT_NE(maps.find("libQt6Core.so"), std::string::npos) << "the maps were read";
  EXPECT_EQ(maps.find(genai::LIBRARY_NAME), std::string::npos);
  // The request is written again on every pass, for at most 40 waits of 0.25 s, about 10 seconds,
  // and stops once the app has exited.
  for (int i = 0; i < 40 && app.running(); ++i) {
    test::write_text(profile / "quit.request", "");
    app.wait(0.25);
  }
  EXPECT_EQ(app.wait(5), 0) << app.stderr_text();
}

}  // namespace
}  // namespace vv
