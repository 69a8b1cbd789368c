// The desktop start-up as a whole, each case in a child process with its own application:
// a clean session, a button that fails to build, a slot that throws.
#include "veltrinvoice/app/app_main.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <cstdlib>
#include <stdexcept>

#include "support/log_files.h"
#include "support/test_env.h"
#include "veltrinvoice/app/floating_button.h"
#include "veltrinvoice/app/settings_globals.h"
#include "veltrinvoice/core/logging_setup.h"

namespace fs = std::filesystem;
using vv::test::find_line;
using vv::test::LOG_STAMP;
using vv::test::read_text;
using vv::test::split_lines;

namespace {

[[noreturn]] void run_child(const fs::path& home, const vv::app::MainHooks& hooks) {
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("WHISPER_LANG");
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  fs::create_directories(home / "logs");
  vv::detail::init_logging_at(home / "logs", false);
  int argc = 1;
  char name[] = "veltrinvoice";
  char* argv[] = {name, nullptr};
  std::_Exit(vv::app::run_app_main(argc, argv, hooks));
}

std::vector<std::string> session_lines(const fs::path& dir) {
  auto logs = vv::test::session_logs(dir);
  EXPECT_EQ(logs.size(), 1u);
  return logs.empty() ? std::vector<std::string>{} : split_lines(read_text(logs[0]));
}

// Each test runs alone in its process (ctest), so the forked child starts without an
// application object of its own.
class AppMain : public ::testing::Test {
 protected:
  vv::test::TempDir home;
};

TEST_F(AppMain, ACleanSessionShowsTheButtonAndEndsWithCodeZeroOnAQuitRequest) {
  vv::app::MainHooks hooks;
  hooks.after_show = [this](vv::app::FloatingButton& b) {
    // The installer's request, written once the watch is armed.
    QTimer::singleShot(0, &b, [this] {
      vv::test::write_text(home.path() / ".config" / "VeltrinVoice" / "dev" / "quit.request", "");
    });
  };
  EXPECT_EXIT(run_child(home.path(), hooks), ::testing::ExitedWithCode(0), "VeltrinVoice is running");
  const auto lines = session_lines(home.path() / "logs");
  EXPECT_NE(find_line(lines, LOG_STAMP + R"( \[INFO    \] \[MainThread\] Config loaded — hotkey=not set  language=auto  enhance=off)"), -1);
  EXPECT_NE(find_line(lines, LOG_STAMP + R"( \[INFO    \] \[MainThread\] Fonts loaded: .+)"), -1);
  const int shown = find_line(lines, LOG_STAMP + R"( \[INFO    \] \[MainThread\] Window shown)");
  ASSERT_NE(shown, -1);
  const int quit = find_line(lines, LOG_STAMP + R"( \[INFO    \] \[MainThread\] Quit requested by the installer/updater — closing .+)", shown);
  ASSERT_NE(quit, -1);
  EXPECT_NE(find_line(lines, LOG_STAMP + R"( \[INFO    \] \[MainThread\] Session ended cleanly \(exit_code=0\))", quit), -1);
  // The position was saved on the way out.
  EXPECT_TRUE(fs::exists(home.path() / ".config" / "VeltrinVoice" / "dev" / "config.json"));
  EXPECT_TRUE(vv::test::crash_reports(home.path() / "logs").empty());
}

TEST_F(AppMain, AButtonThatFailsToBuildIsACrashWithCodeOne) {
  vv::app::MainHooks hooks;
  hooks.make_button = []() -> std::unique_ptr<vv::app::FloatingButton> {
    throw std::runtime_error("button construction failed");
  };
  EXPECT_EXIT(run_child(home.path(), hooks), ::testing::ExitedWithCode(1), "button construction failed");
  const auto lines = session_lines(home.path() / "logs");
  EXPECT_NE(find_line(lines, LOG_STAMP + R"( \[CRITICAL\] \[MainThread\] Unhandled exception on main thread)"), -1);
  EXPECT_NE(find_line(lines, LOG_STAMP + R"( \[CRITICAL\] \[MainThread\] Crash report saved → .+)"), -1);
  EXPECT_EQ(vv::test::crash_reports(home.path() / "logs").size(), 1u);
  EXPECT_EQ(find_line(lines, ".*Window shown"), -1);
}

TEST_F(AppMain, AnExceptionInASlotIsACrashWithCodeOne) {
  vv::app::MainHooks hooks;
  hooks.after_show = [](vv::app::FloatingButton& b) {
    QTimer::singleShot(0, &b, [] { throw std::runtime_error("slot failed after start-up"); });
  };
  EXPECT_EXIT(run_child(home.path(), hooks), ::testing::ExitedWithCode(1), "slot failed after start-up");
  const auto lines = session_lines(home.path() / "logs");
  EXPECT_NE(find_line(lines, LOG_STAMP + R"( \[CRITICAL\] \[MainThread\] Crash report saved → .+)"), -1);
  EXPECT_EQ(vv::test::crash_reports(home.path() / "logs").size(), 1u);
}

TEST_F(AppMain, JunkInEveryKeyStillStarts) {
  vv::test::write_text(home.path() / ".config" / "VeltrinVoice" / "dev" / "config.json",
                       R"({"button_scale": "x", "button_opacity": [], "button_layout": {}, "button_pos": {"x": 1e308, "y": "y"},
                           "button_idle_fade": "no", "theme": 7, "voice_modes": {"a": 1}, "voice_mode": null,
                           "hotkey": "ctrl", "language": ["en"], "mcp": "on", "veltrin": 5, "enhance": 3})");
  vv::app::MainHooks hooks;
  hooks.after_show = [this](vv::app::FloatingButton& b) {
    if (b.size() != QSize(162, 72)) std::_Exit(3);
    QTimer::singleShot(0, &b, [this] {
      vv::test::write_text(home.path() / ".config" / "VeltrinVoice" / "dev" / "quit.request", "");
    });
  };
  EXPECT_EXIT(run_child(home.path(), hooks), ::testing::ExitedWithCode(0), "");
}

TEST_F(AppMain, ASweepThatFailsHalfwayIsLoggedAndTheAppStartsOnTheDocumentAsLoaded) {
  const fs::path config = home.path() / ".config" / "VeltrinVoice" / "dev" / "config.json";
  vv::test::write_text(config, R"({"stt_online": {"openai": {"model": "whisper-1"}}})");
  vv::app::MainHooks hooks;
  hooks.retirement_sweep = [](vv::util::Json& doc) -> bool {
    doc["stt_online"]["openai"]["model"] = "half-way";
    throw std::runtime_error("retirement table unreadable");
  };
  hooks.after_show = [this](vv::app::FloatingButton& b) {
    if (vv::app::settings()->CONFIG["stt_online"]["openai"]["model"] != "whisper-1") std::_Exit(3);
    QTimer::singleShot(0, &b, [this] {
      vv::test::write_text(home.path() / ".config" / "VeltrinVoice" / "dev" / "quit.request", "");
    });
  };
  EXPECT_EXIT(run_child(home.path(), hooks), ::testing::ExitedWithCode(0), "VeltrinVoice is running");
  const auto lines = session_lines(home.path() / "logs");
  const int failed = find_line(lines, LOG_STAMP + R"( \[WARNING \] \[MainThread\] model-retirement sweep failed: retirement table unreadable)");
  ASSERT_NE(failed, -1);
  EXPECT_NE(find_line(lines, LOG_STAMP + R"( \[INFO    \] \[MainThread\] Window shown)", failed), -1);
  EXPECT_EQ(vv::util::parse_json(vv::test::read_text(config)).value()["stt_online"]["openai"]["model"], "whisper-1");
}

}  // namespace
