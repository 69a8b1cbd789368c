// Start-up work of the installed program, run for real as a child process with a private
// per-user folder: the model-retirement sweep rewriting a withdrawn online model once, and the
// start-at-login entry following the program when it moved.
#include <gtest/gtest.h>

#include <chrono>

#include "support/log_files.h"
#include "support/test_env.h"
#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/winsys/autostart.h"

namespace vv {
namespace {

namespace fs = std::filesystem;
using util::Json;

// Runs the packaged program against a temporary home that each test owns. A test writes files into
// the profile, start() launches the child and waits for its log to report the window, and quit()
// asks it to leave through a request file and checks the exit code.
class Startup : public ::testing::Test {
 protected:
  fs::path config_home() const { return home_.path() / "xdg"; }
  fs::path profile() const { return config_home() / "VeltrinVoice"; }
  // XDG_CONFIG_HOME points at the same folder the path helpers use, so the child reads exactly the
  // files a test wrote. The model cache is private and the hub offline, and WHISPER_LANG is
  // dropped so that the caller's language setting cannot leak in.
  util::Environ env() const {
    util::Environ e = test::isolated_env(home_.path());
    e["XDG_CONFIG_HOME"] = config_home().string();
    e["HF_HUB_CACHE"] = (home_.path() / "hub").string();
    e["HF_HUB_OFFLINE"] = "1";
    e.erase("WHISPER_LANG");
    return e;
  }
  // Gives an empty string while no log exists yet, which lets logged() be polled from the moment
  // the child is launched.
  std::string session_log() const {
    auto logs = test::session_logs(profile() / "logs");
    return logs.empty() ? std::string() : test::read_text(logs.back());
  }
  bool logged(const std::string& text) const { return session_log().find(text) != std::string::npos; }

  std::unique_ptr<test::Child> start() {
    // Without this, the "Window shown" line of an earlier start would satisfy the wait below
    // before the new process had done anything.
    fs::remove_all(profile() / "logs");  // one session log per start
    auto child = std::make_unique<test::Child>(std::vector<std::string>{test::packaged_exe()}, env(),
                                               home_.path() / "out");
    EXPECT_TRUE(test::wait_until([&] { return logged("] Window shown"); }, 20)) << child->stderr_text();
    return child;
  }
  void quit(test::Child& child) {
    // The request is written again every quarter second, up to 40 times or about ten seconds,
    // until the process is gone.
    for (int i = 0; i < 40 && child.running(); ++i) {
      test::write_text(profile() / "quit.request", "");
      child.wait(0.25);
    }
    EXPECT_EQ(child.wait(5), 0) << child.stderr_text();
  }
  Json config() const { return util::parse_json(test::read_text(profile() / "config.json")).value_or(Json()); }

  test::TempDir home_;
};

TEST_F(Startup, AWithdrawnOnlineModelIsRewrittenOnceWithItsLedgerAndPendingNote) {
  test::write_text(profile() / "config.json",
                   R"({"auto_update_check": false, "stt_online": {"openai": {"model": "whisper-1"}}})");
  auto first = start();
  // Saved before the window was shown.
  const Json doc = config();
  EXPECT_EQ(doc["stt_online"]["openai"]["model"], "gpt-transcribe");
  // A ledger entry joins the section, the provider and the old model with colons. The note is the
  // sentence kept for the user.
  EXPECT_EQ(doc["model_retirement"],
            (Json{{"done", {"stt_online:openai:whisper-1"}},
                  {"note",
                   {"Online transcription: the OpenAI model \"whisper-1\" was retired. Your setting changed to "
                    "\"gpt-transcribe\"."}}}));
  EXPECT_FALSE(logged("model-retirement sweep failed"));
  quit(*first);

  // The next start finds nothing to do and writes nothing.
  const std::string saved = test::read_text(profile() / "config.json");
  // Taken after the first process has exited. The time is compared as well as the text, because
  // rewriting identical content would pass a text comparison alone.
  const auto stamp = fs::last_write_time(profile() / "config.json");
  auto second = start();
  EXPECT_EQ(test::read_text(profile() / "config.json"), saved);
  EXPECT_EQ(fs::last_write_time(profile() / "config.json"), stamp);
  quit(*second);
}

TEST_F(Startup, AStaleStartAtLoginEntryNamesThisProgramAboutThreeSecondsAfterTheWindow) {
  const fs::path entry = config_home() / "autostart" / "veltrinvoice.desktop";
  const std::string stale =
      "[Desktop Entry]\nType=Application\nName=VeltrinVoice\nExec=/old/place/veltrinvoice\n"
      "X-GNOME-Autostart-enabled=true\n";
  test::write_text(entry, stale);
  test::write_text(profile() / "config.json", R"({"auto_update_check": false})");
  auto app = start();
  // The clock starts when the test notices the window, which can be later than its real
  // appearance, so the lower bound below is two seconds and not three.
  const auto shown = std::chrono::steady_clock::now();
  EXPECT_EQ(test::read_text(entry), stale);  // not yet: it waits for the start-up to settle
  ASSERT_TRUE(test::wait_until([&] { return logged("autostart entry repaired (veltrinvoice.desktop)"); }, 15))
      << session_log();
  EXPECT_GE(std::chrono::steady_clock::now() - shown, std::chrono::milliseconds(2000));
  // Symbolic links are resolved first, since the entry is expected to hold the canonical path.
  const std::string exe = fs::canonical(test::packaged_exe()).string();
  EXPECT_EQ(test::read_text(entry), autostart::_desktop_text(true, autostart::_desktop_exec({exe}), true));
  // The line above builds its expectation with the autostart code's own formatters; this one looks
  // for the literal Exec line, newlines on both sides, independently of them.
  EXPECT_NE(test::read_text(entry).find("\nExec=" + exe + "\n"), std::string::npos);
  quit(*app);
}

}  // namespace
}  // namespace vv
