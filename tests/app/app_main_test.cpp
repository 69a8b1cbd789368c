// The desktop start-up as a whole, each case in a child process with its own application:
// a clean session, a button that fails to build, a slot that throws.
#include "veltrinvoice/app/app_main.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "support/hub_stand_in.h"
#include "support/log_files.h"
#include "support/speech_fixtures.h"
#include "support/test_env.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/app/button/toast.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/net/model_hub.h"
#include "veltrinvoice/stt/catalog.h"
#include "veltrinvoice/util/json_text.h"

namespace fs = std::filesystem;
using vv::test::find_line;
using vv::test::LOG_STAMP;
using vv::test::read_text;
using vv::test::split_lines;

namespace {

// Runs only in the child of EXPECT_EXIT and never returns. The environment is set before the
// application starts, so its profile lands in .config below the temporary home. _Exit passes the
// application's code straight to the parent, without running exit handlers or static destructors
// inherited through the fork.
[[noreturn]] void run_child(const fs::path& home, const vv::app::MainHooks& hooks) {
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("WHISPER_LANG");
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  fs::create_directories(home / "logs");
  // Logging is pointed at the temporary home before start-up, which is where the parent looks for
  // the session log and crash reports afterwards.
  vv::detail::init_logging_at(home / "logs", false);
  int argc = 1;
  char name[] = "veltrinvoice";
  char* argv[] = {name, nullptr};
  std::_Exit(vv::app::run_app_main(argc, argv, hooks));
}

// Expects exactly one session log. When there is none it returns no lines, so later searches
// report -1 instead of reading past an empty list.
std::vector<std::string> session_lines(const fs::path& dir) {
  auto logs = vv::test::session_logs(dir);
  EXPECT_EQ(logs.size(), 1u);
  return logs.empty() ? std::vector<std::string>{} : split_lines(read_text(logs[0]));
}

// Each test runs alone in its process (ctest), so the forked child starts without an
// application object of its own.
class AppMain : public ::testing::Test {
 protected:
  // Parent and child share this directory: the child writes its profile and logs here, and the
  // parent reads them once the child has ended.
  vv::test::TempDir home;
};

TEST_F(AppMain, ACleanSessionShowsTheButtonAndEndsWithCodeZeroOnAQuitRequest) {
  vv::app::MainHooks hooks;
  // The hook runs in the child, which has its own copy of the test object after the fork. Changes
  // it makes to members never reach the parent; only files, the exit code and stderr do.
  hooks.after_show = [this](vv::app::FloatingButton& b) {
    // The installer's request, written once the watch is armed.
    QTimer::singleShot(0, &b, [this] {
      vv::test::write_text(home.path() / ".config" / "VeltrinVoice" / "dev" / "quit.request", "");
    });
  };
  // The last argument is a pattern searched for in the child's stderr, while the log file is
  // checked separately below.
  EXPECT_EXIT(run_child(home.path(), hooks), ::testing::ExitedWithCode(0), "VeltrinVoice is running");
  const auto lines = session_lines(home.path() / "logs");
  EXPECT_NE(find_line(lines, LOG_STAMP + R"( \[INFO    \] \[MainThread\] Config loaded — hotkey=not set  language=auto  enhance=off)"), -1);
  EXPECT_NE(find_line(lines, LOG_STAMP + R"( \[INFO    \] \[MainThread\] Fonts loaded: .+)"), -1);
  const int shown = find_line(lines, LOG_STAMP + R"( \[INFO    \] \[MainThread\] Window shown)");
  ASSERT_NE(shown, -1);
  // The third argument is the line to start from. Passing the previous hit proves the order:
  // shown, then quit requested, then ended cleanly.
  const int quit = find_line(lines, LOG_STAMP + R"( \[INFO    \] \[MainThread\] Quit requested by the installer/updater — closing .+)", shown);
  ASSERT_NE(quit, -1);
  EXPECT_NE(find_line(lines, LOG_STAMP + R"( \[INFO    \] \[MainThread\] Session ended cleanly \(exit_code=0\))", quit), -1);
  // The position was saved on the way out.
  EXPECT_TRUE(fs::exists(home.path() / ".config" / "VeltrinVoice" / "dev" / "config.json"));
  EXPECT_TRUE(vv::test::crash_reports(home.path() / "logs").empty());
}

// Logout (SIGHUP, SIGTERM), kill and Ctrl+C (SIGINT) leave the way the Quit menu does: the quit
// routine saves the position, the about-to-quit hook writes the history whose debounced save
// was still pending, and the session ends cleanly with code 0.
TEST_F(AppMain, QuitSignalsEndTheSessionThroughTheQuitRoutineWithNothingLost) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    // Each signal gets a fresh home. With a shared one, session_lines() would meet several logs
    // and the history would hold more than one entry.
    vv::test::TempDir sig_home;
    const fs::path profile = sig_home.path() / ".config" / "VeltrinVoice" / "dev";
    vv::test::write_text(profile / "config.json", R"({"history_enabled": true})");
    vv::app::MainHooks hooks;
    hooks.after_show = [sig](vv::app::FloatingButton& b) {
      vv::HistoryEntry e;
      e.text = "said just before logging out";
      e.kind = "voice";
      b._insert_history_entry(std::move(e));  // written 500 ms later, unless the app goes first
      // The zero timer fires once the event loop is running, long before the 500 ms of the delayed
      // save, so the entry can reach the disk only through the quit path.
      QTimer::singleShot(0, &b, [sig] { ::kill(::getpid(), sig); });
    };
    EXPECT_EXIT(run_child(sig_home.path(), hooks), ::testing::ExitedWithCode(0), "");
    const auto lines = session_lines(sig_home.path() / "logs");
    const std::string name = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP";
    const int quit = find_line(lines, LOG_STAMP + R"( \[INFO    \] \[MainThread\] Quit requested by )" + name + " — closing");
    ASSERT_NE(quit, -1);
    EXPECT_NE(find_line(lines, LOG_STAMP + R"( \[INFO    \] \[MainThread\] Session ended cleanly \(exit_code=0\))", quit), -1);
    // The file must hold exactly the one entry, which shows that it was neither lost nor written
    // twice.
    auto history = vv::util::parse_json(read_text(profile / "history.json"));
    ASSERT_TRUE(history && history->is_array() && history->size() == 1u) << read_text(profile / "history.json");
    EXPECT_EQ((*history)[0]["text"], "said just before logging out");
    auto config = vv::util::parse_json(read_text(profile / "config.json"));
    ASSERT_TRUE(config);
    // The configuration written above has no button_pos, so finding the key proves that the quit
    // routine saved it.
    EXPECT_TRUE(config->contains("button_pos")) << read_text(profile / "config.json");
    EXPECT_TRUE(vv::test::crash_reports(sig_home.path() / "logs").empty());
  }
}

TEST_F(AppMain, AButtonThatFailsToBuildIsACrashWithCodeOne) {
  vv::app::MainHooks hooks;
  // The exception is thrown in place of building the button, so start-up has to handle it before
  // there is any window or after_show call.
  hooks.make_button = []() -> std::unique_ptr<vv::app::FloatingButton> {
    throw std::runtime_error("button construction failed");
  };
  EXPECT_EXIT(run_child(home.path(), hooks), ::testing::ExitedWithCode(1), "button construction failed");
  const auto lines = session_lines(home.path() / "logs");
  EXPECT_NE(find_line(lines, LOG_STAMP + R"( \[CRITICAL\] \[MainThread\] Unhandled exception on main thread)"), -1);
  EXPECT_NE(find_line(lines, LOG_STAMP + R"( \[CRITICAL\] \[MainThread\] Crash report saved → .+)"), -1);
  // Exactly one report: the same exception must not be recorded again on its way out.
  EXPECT_EQ(vv::test::crash_reports(home.path() / "logs").size(), 1u);
  EXPECT_EQ(find_line(lines, ".*Window shown"), -1);
}

TEST_F(AppMain, AnExceptionInASlotIsACrashWithCodeOne) {
  vv::app::MainHooks hooks;
  hooks.after_show = [](vv::app::FloatingButton& b) {
    // Throwing from a timer puts the exception inside event delivery, after start-up has finished,
    // unlike the failing button above, which throws before the event loop matters.
    QTimer::singleShot(0, &b, [] { throw std::runtime_error("slot failed after start-up"); });
  };
  EXPECT_EXIT(run_child(home.path(), hooks), ::testing::ExitedWithCode(1), "slot failed after start-up");
  const auto lines = session_lines(home.path() / "logs");
  EXPECT_NE(find_line(lines, LOG_STAMP + R"( \[CRITICAL\] \[MainThread\] Crash report saved → .+)"), -1);
  EXPECT_EQ(vv::test::crash_reports(home.path() / "logs").size(), 1u);
}

// Nearly all values have the wrong type or an impossible size, for example a position of 1e308,
// which is a valid double but far outside the range of int. The button must still start and obey a
// quit request.
TEST_F(AppMain, JunkInEveryKeyStillStarts) {
  vv::test::write_text(home.path() / ".config" / "VeltrinVoice" / "dev" / "config.json",
                       R"({"button_scale": "x", "button_opacity": [], "button_layout": {}, "button_pos": {"x": 1e308, "y": "y"},
                           "button_idle_fade": "no", "theme": 7, "voice_modes": {"a": 1}, "voice_mode": null,
                           "hotkey": "ctrl", "language": ["en"], "mcp": "on", "veltrin": 5, "enhance": 3})");
  vv::app::MainHooks hooks;
  hooks.after_show = [this](vv::app::FloatingButton& b) {
    // A bad scale has to fall back to the normal size. Code 3 sets this failure apart from a
    // crash, which ends with 1.
    if (b.size() != QSize(162, 72)) std::_Exit(3);
    QTimer::singleShot(0, &b, [this] {
      vv::test::write_text(home.path() / ".config" / "VeltrinVoice" / "dev" / "quit.request", "");
    });
  };
  EXPECT_EXIT(run_child(home.path(), hooks), ::testing::ExitedWithCode(0), "");
}

TEST_F(AppMain, AModelWithADamagedTokenTableIsALoadFailureNotTheEndOfTheApp) {
  // The catalog's model as a user has it cached, one bad line in its token table.
  const vv::stt::catalog::ModelSpec* spec = vv::stt::catalog::get("omnilingual-asr-300m-ctc");
  ASSERT_TRUE(spec);
  vv::test::TempDir model;
  vv::test::copy_tree(vv::test::word_ctc_model(), model.path());
  vv::test::write_text(model / "tokens.txt", read_text(model / "tokens.txt") + "a 1e3\n");
  const fs::path cache = home.path() / "hub";
  {
    vv::test::HubStandIn hub;
    hub.add_repo_from_dir(spec->repo, model.path());
    vv::hub::HubOptions o;
    o.endpoint = hub.endpoint();
    o.cache_dir = cache;
    // Filling the cache through the normal download gives it the layout the application expects,
    // so the load gets as far as the damaged table.
    vv::hub::snapshot_download(spec->repo, {}, o);
  }
  const fs::path profile = home.path() / ".config" / "VeltrinVoice" / "dev";
  vv::test::write_text(profile / "config.json", R"({"speech_model": "omnilingual-asr-300m-ctc"})");

  vv::app::MainHooks hooks;
  hooks.after_show = [profile](vv::app::FloatingButton& b) {
    // Quit once the button shows the load failure (or gives up waiting for it).
    auto* poll = new QTimer(&b);
    // The count is shared so that it outlives this hook and carries over from one timeout to the
    // next.
    auto waited = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, &b, [&b, poll, waited, profile] {
      // The count rises only while the tooltip is still missing. 1200 polls of 50 ms give up after
      // about 60 seconds, and the session then quits normally, leaving the log checks to report
      // the failure instead of hanging.
      if (b.toolTip() != QStringLiteral("Model failed to load \u2014 click to retry") && ++*waited < 1200) return;
      poll->stop();
      vv::test::write_text(profile / "quit.request", "");
    });
    poll->start(50);
  };
  // The variables are set inside the statement, so they change only the child's environment and
  // not that of the test process.
  EXPECT_EXIT(
      {
        // The default model the app falls back to is not cached, and nothing may be fetched.
        ::setenv("HF_HUB_CACHE", cache.c_str(), 1);
        ::setenv("HF_HUB_OFFLINE", "1", 1);
        run_child(home.path(), hooks);
      },
      ::testing::ExitedWithCode(0), "VeltrinVoice is running");
  const auto lines = session_lines(home.path() / "logs");
  // The thread name is left open in the pattern because the load need not be logged from the main
  // thread. The later searches start from this hit to prove the order: failure, fallback, error
  // state.
  const int failed = find_line(lines, LOG_STAMP + R"( \[ERROR   \] \[[^]]+\] Model loading failed \(engine=sherpa\): )" +
                                          "sherpa-onnx: the token table .*/tokens.txt is damaged " +
                                          R"(\(line 3 is not a token followed by its number\))");
  ASSERT_NE(failed, -1);
  const int fallback =
      find_line(lines, LOG_STAMP + R"( \[WARNING \] \[[^]]+\] Falling back to the default model after load failure)", failed);
  EXPECT_NE(fallback, -1);
  EXPECT_NE(find_line(lines, LOG_STAMP + " \\[INFO    \\] \\[MainThread\\] State \u2192 error", fallback), -1);
  EXPECT_TRUE(vv::test::crash_reports(home.path() / "logs").empty());
}

TEST_F(AppMain, ASweepThatFailsHalfwayIsLoggedAndTheAppStartsOnTheDocumentAsLoaded) {
  const fs::path config = home.path() / ".config" / "VeltrinVoice" / "dev" / "config.json";
  vv::test::write_text(config, R"({"stt_online": {"openai": {"model": "whisper-1"}}})");
  vv::app::MainHooks hooks;
  // Changes the document first and throws afterwards, so a sweep working directly on the live
  // configuration would leave "half-way" behind.
  hooks.retirement_sweep = [](vv::util::Json& doc) -> bool {
    doc["stt_online"]["openai"]["model"] = "half-way";
    throw std::runtime_error("retirement table unreadable");
  };
  hooks.after_show = [this](vv::app::FloatingButton& b) {
    // Checks the configuration in memory, and code 3 reports a half-made change. The file on disk
    // is checked by the parent after the quit-time save.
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

TEST_F(AppMain, AnUnreadableConfigIsKeptAsideAndTheUserIsToldWhere) {
  const fs::path profile = home.path() / ".config" / "VeltrinVoice" / "dev";
  // The text is well-formed JSON except that 1e400 is too large for a double, so the whole
  // document is refused because of one number.
  const std::string broken = R"({"speech_model": "large", "language": "de", "vocabulary": {"terms": "Veltrin"}, "button_scale": 1e400})";
  vv::test::write_text(profile / "config.json", broken);
  vv::app::MainHooks hooks;
  hooks.after_show = [this, profile](vv::app::FloatingButton& b) {
    // The toast is examined 2.5 seconds after the window is shown, so it must have appeared by
    // then and still be visible. Code 4 means there is no visible toast, code 5 that its text
    // lacks the path.
    QTimer::singleShot(2500, &b, [this, &b, profile] {
      const QString text = b._toast_widget ? b._toast_widget->text() : QString();
      if (!b._toast_widget || !b._toast_widget->isVisible()) std::_Exit(4);
      // Only the fixed start of the name is compared, as the rest is chosen when the file is set
      // aside.
      if (!text.contains(QString::fromStdString((profile / "config.json.unreadable-").string()))) std::_Exit(5);
      vv::test::write_text(profile / "quit.request", "");
    });
  };
  EXPECT_EXIT(run_child(home.path(), hooks), ::testing::ExitedWithCode(0), "");
  // The quit-time save wrote a fresh file; the old one is whole beside it.
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(profile))
    if (e.path().filename().string().rfind("config.json.unreadable-", 0) == 0) aside.push_back(e.path());
  // One copy only: neither the load nor the quit-time save may set a second file aside.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), broken);
  // The copy holds the user's settings, so it must be readable and writable by the owner alone,
  // mode 0600.
  EXPECT_EQ(fs::status(aside[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const auto saved = vv::util::parse_json(read_text(profile / "config.json"));
  ASSERT_TRUE(saved && saved->is_object());
  EXPECT_TRUE(saved->contains("button_pos"));
  const auto lines = session_lines(home.path() / "logs");
  EXPECT_NE(find_line(lines, LOG_STAMP + R"( \[WARNING \] \[MainThread\] Could not read config \(.+\) — using defaults)"), -1);
}

TEST_F(AppMain, WideModesInTheProfileAreTightenedAtStart) {
  const fs::path profile = home.path() / ".config" / "VeltrinVoice" / "dev";
  // The files are created first and then given their modes with chmod, which ignores the umask.
  // Modes given at creation could already come out narrower and make the test pass without any
  // tightening.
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
    // The mask keeps the nine permission bits and drops special ones such as setgid, so the
    // comparisons below are exact.
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    const auto rw = fs::perms::owner_read | fs::perms::owner_write;
    // Directories must end at 0700, because the owner needs the execute bit to enter them, and
    // files at 0600. Code 4 reports a directory and code 5 a file.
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
