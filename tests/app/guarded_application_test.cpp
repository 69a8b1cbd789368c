// A failure escaping a slot on the GUI thread ends the app with exit code 1 after a crash
// report; one escaping a slot of another thread's event loop is reported and the app goes on.
// Each case runs a real QApplication in a child process.
#include "veltrinvoice/app/guarded_application.h"

#include <gtest/gtest.h>

#include <QThread>
#include <QTimer>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "support/log_files.h"
#include "support/test_env.h"
#include "veltrinvoice/core/logging_setup.h"

namespace fs = std::filesystem;
using vv::test::find_line;
using vv::test::LOG_STAMP;
using vv::test::read_text;
using vv::test::split_lines;

namespace {

std::vector<std::string> guarded_session_lines(const fs::path& dir) {
  auto logs = vv::test::session_logs(dir);
  EXPECT_EQ(logs.size(), 1u);
  return logs.empty() ? std::vector<std::string>{} : split_lines(read_text(logs[0]));
}
[[noreturn]] void gui_slot_failure_child(const fs::path& dir) {
  vv::detail::init_logging_at(dir, false);
  int argc = 1;
  char name[] = "veltrinvoice";
  char* argv[] = {name, nullptr};
  vv::app::GuardedApplication app(argc, argv);
  QTimer::singleShot(0, &app, [] { throw std::runtime_error("slot failed"); });
  QTimer::singleShot(20000, &app, [] { QCoreApplication::exit(7); });  // never reached when it works
  const int code = app.exec();
  std::_Exit(code);
}

[[noreturn]] void worker_slot_failure_child(const fs::path& dir) {
  vv::detail::init_logging_at(dir, false);
  int argc = 1;
  char name[] = "veltrinvoice";
  char* argv[] = {name, nullptr};
  vv::app::GuardedApplication app(argc, argv);
  QThread worker;
  worker.setObjectName("qt-worker");
  QObject target;
  target.moveToThread(&worker);
  worker.start();
  QMetaObject::invokeMethod(&target, [] { throw std::runtime_error("worker slot failed"); }, Qt::QueuedConnection);
  // A second job on the same loop proves it still runs, then hands control back.
  QMetaObject::invokeMethod(
      &target,
      [&app] {
        QMetaObject::invokeMethod(&app, [] {
          vv::log("gui still alive");
          QCoreApplication::exit(0);
        });
      },
      Qt::QueuedConnection);
  const int code = app.exec();
  worker.quit();
  worker.wait();
  std::_Exit(code);
}

}  // namespace

TEST(GuardedApplication, FailureInAGuiSlotWritesAReportAndQuitsWithCodeOne) {
  vv::test::TempDir tmp;
  EXPECT_EXIT(gui_slot_failure_child(tmp.path()), ::testing::ExitedWithCode(1),
              "Unhandled exception: std::runtime_error: slot failed");

  const auto lines = guarded_session_lines(tmp.path());
  const int at = find_line(lines, LOG_STAMP + R"( \[CRITICAL\] \[MainThread\] Unhandled exception on main thread)");
  ASSERT_NE(at, -1);
  EXPECT_EQ(lines[at + 1], "std::runtime_error: slot failed");
  const int saved = find_line(lines, LOG_STAMP + R"( \[CRITICAL\] \[MainThread\] Crash report saved → .+)", at);
  ASSERT_NE(saved, -1);
  const std::string path = lines[saved].substr(lines[saved].find("→ ") + std::string("→ ").size());
  auto reports = vv::test::crash_reports(tmp.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(path, reports[0].string());
  const auto report = split_lines(read_text(reports[0]));
  ASSERT_GT(report.size(), 10u);
  EXPECT_EQ(report[1], "CRASH REPORT — VeltrinVoice");
  EXPECT_EQ(report[10], "std::runtime_error: slot failed");
}

TEST(GuardedApplication, FailureInAWorkerEventLoopIsReportedAndTheAppGoesOn) {
  vv::test::TempDir tmp;
  EXPECT_EXIT(worker_slot_failure_child(tmp.path()), ::testing::ExitedWithCode(0), "");
  const auto lines = guarded_session_lines(tmp.path());
  const int at = find_line(lines, LOG_STAMP + R"( \[CRITICAL\] \[qt-worker\] Unhandled exception on thread 'qt-worker')");
  ASSERT_NE(at, -1);
  EXPECT_EQ(lines[at + 1], "std::runtime_error: worker slot failed");
  EXPECT_NE(find_line(lines, LOG_STAMP + R"( \[INFO    \] \[MainThread\] gui still alive)", at), -1);
  EXPECT_EQ(vv::test::crash_reports(tmp.path()).size(), 1u);
}

TEST(AppLogging, PackagedAppWritesItsSessionLogInThePerUserFolder) {
  vv::test::TempDir home;
  auto env = vv::test::isolated_env(home.path());
  env.erase("WHISPER_DEBUG");
  const fs::path user = home / ".config" / "VeltrinVoice";
  const fs::path logs = user / "logs";
  vv::util::RunOptions opt;
  opt.env = env;
  opt.timeout_s = 60;
  std::optional<vv::util::RunResult> result;
  std::atomic<bool> done{false};
  std::thread runner([&] {
    result = vv::util::run({vv::test::packaged_exe()}, opt);
    done = true;
  });
  const bool started = vv::test::wait_until(
      [&] {
        auto l = vv::test::session_logs(logs);
        return !l.empty() && read_text(l[0]).find("Starting in PROD mode") != std::string::npos;
      },
      30);
  // Logging starts before the request watch is armed, and the watch ignores requests older
  // than itself: keep the request fresh until the app has taken it.
  vv::test::wait_until(
      [&] {
        if (!done) vv::test::write_text(user / "quit.request", "");
        return done.load();
      },
      30);
  runner.join();
  ASSERT_TRUE(started);
  ASSERT_TRUE(result && result->started);
  EXPECT_FALSE(result->timed_out);
  EXPECT_EQ(result->exit_code, 0) << result->err;
  const auto lines = split_lines(read_text(vv::test::session_logs(logs)[0]));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_NE(lines[0].find("] [INFO    ] [MainThread] Session started — mode=PROD  pid="), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("Log file: " + logs.string() + "/veltrinvoice_"), std::string::npos) << lines[1];
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Started outside any graphical session, the program says why on standard error and ends
// with code one instead of aborting in the toolkit; a display that can't be reached is the
// toolkit's fatal error, and its reason reaches standard error too.
TEST(AppLogging, WithoutADisplayTheProgramSaysWhyOnStandardError) {
  struct Case {
    const char* display;
    const char* expected;
  };
  for (const Case& c : {Case{nullptr, "VeltrinVoice cannot start: no graphical session to show the button in"},
                        Case{":97", "VeltrinVoice: This application failed to start because no Qt platform plugin could be initialized"}}) {
    SCOPED_TRACE(c.display ? c.display : "no DISPLAY");
    vv::test::TempDir home;
    auto env = vv::test::isolated_env(home.path());
    env.erase("QT_QPA_PLATFORM");
    env.erase("WAYLAND_DISPLAY");
    env.erase("WHISPER_DEBUG");
    if (c.display) env["DISPLAY"] = c.display;
    else env.erase("DISPLAY");
    vv::util::RunOptions opt;
    opt.env = env;
    opt.timeout_s = 60;
    const auto result = vv::util::run({vv::test::packaged_exe()}, opt);
    ASSERT_TRUE(result.started);
    EXPECT_FALSE(result.timed_out);
    EXPECT_NE(result.exit_code, 0);
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
    if (!c.display) {
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_TRUE(vv::test::crash_reports(home.path() / ".config" / "VeltrinVoice").empty());
    }
  }
}
