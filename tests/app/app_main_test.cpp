// The desktop start-up as a whole, each case in a child process with its own application:
// a clean session, a button that fails to build, a slot that throws.
#include "veltrinvoice/app/app_main.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include "support/log_files.h"
#include "support/test_env.h"
#include "veltrinvoice/app/floating_button.h"
#include "veltrinvoice/app/toast.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/json_text.h"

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

TEST_F(AppMain, AnUnreadableConfigIsKeptAsideAndTheUserIsToldWhere) {
  const fs::path profile = home.path() / ".config" / "VeltrinVoice" / "dev";
  const std::string broken = R"({"speech_model": "large", "language": "de", "vocabulary": {"terms": "Veltrin"}, "button_scale": 1e400})";
  vv::test::write_text(profile / "config.json", broken);
  vv::app::MainHooks hooks;
  hooks.after_show = [this, profile](vv::app::FloatingButton& b) {
    QTimer::singleShot(2500, &b, [this, &b, profile] {
      const QString text = b._toast_widget ? b._toast_widget->text() : QString();
      if (!b._toast_widget || !b._toast_widget->isVisible()) std::_Exit(4);
      if (!text.contains(QString::fromStdString((profile / "config.json.unreadable-").string()))) std::_Exit(5);
      vv::test::write_text(profile / "quit.request", "");
    });
  };
  EXPECT_EXIT(run_child(home.path(), hooks), ::testing::ExitedWithCode(0), "");
  // The quit-time save wrote a fresh file; the old one is whole beside it.
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(profile))
    if (e.path().filename().string().rfind("config.json.unreadable-", 0) == 0) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), broken);
  EXPECT_EQ(fs::status(aside[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const auto saved = vv::util::parse_json(read_text(profile / "config.json"));
  ASSERT_TRUE(saved && saved->is_object());
  EXPECT_TRUE(saved->contains("button_pos"));
  const auto lines = session_lines(home.path() / "logs");
  EXPECT_NE(find_line(lines, LOG_STAMP + R"( \[WARNING \] \[MainThread\] Could not read config \(.+\) — using defaults)"), -1);
}

TEST_F(AppMain, WideModesInTheProfileAreTightenedAtStart) {
  const fs::path profile = home.path() / ".config" / "VeltrinVoice" / "dev";
  vv::test::write_text(profile / "config.json", "{}");
  vv::test::write_text(profile / "history.json", "[]");
  vv::test::write_text(profile / "history_images" / "a.png", "png");
  ::chmod(profile.c_str(), 0777);
  ::chmod((profile / "config.json").c_str(), 0644);
  ::chmod((profile / "history.json").c_str(), 0666);
  ::chmod((profile / "history_images").c_str(), 0777);
  ::chmod((profile / "history_images" / "a.png").c_str(), 0644);
  vv::app::MainHooks hooks;
  hooks.after_show = [this, profile](vv::app::FloatingButton& b) {
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    const auto rw = fs::perms::owner_read | fs::perms::owner_write;
    if (mode(profile) != fs::perms::owner_all || mode(profile / "history_images") != fs::perms::owner_all) std::_Exit(4);
    if (mode(profile / "config.json") != rw || mode(profile / "history.json") != rw ||
        mode(profile / "history_images" / "a.png") != rw)
      std::_Exit(5);
    QTimer::singleShot(0, &b, [this] {
      vv::test::write_text(home.path() / ".config" / "VeltrinVoice" / "dev" / "quit.request", "");
    });
  };
  EXPECT_EXIT(run_child(home.path(), hooks), ::testing::ExitedWithCode(0), "");
}

}  // namespace
