// Logging is process-wide and starts once, so every test that starts it does so in a child
// process (a death test) and checks the files the child left behind.
#include "veltrinvoice/core/logging_setup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QtGlobal>
#include <atomic>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/log_files.h"
#include "support/test_env.h"
#include "veltrinvoice/util/thread.h"

namespace fs = std::filesystem;
using vv::test::find_line;
using vv::test::full_match;
using vv::test::LOG_STAMP;
using vv::test::read_text;
using vv::test::split_lines;

namespace {

// Builds the pattern for a whole log line: stamp, level, thread, message. The level must be padded
// to eight characters, as in "INFO    ", and thread and message are patterns themselves, so
// callers escape special characters in them.
std::string line_re(const std::string& level8, const std::string& thread, const std::string& msg) {
  return LOG_STAMP + R"( \[)" + level8 + R"(\] \[)" + thread + R"(\] )" + msg;
}

// A wrong count is recorded as a failure but does not stop the test, because a function that
// returns a value cannot use ASSERT. With no log at all the text is empty.
std::string only_session_log(const fs::path& dir) {
  auto logs = vv::test::session_logs(dir);
  EXPECT_EQ(logs.size(), 1u);
  return logs.empty() ? std::string() : read_text(logs.back());
}

// _Exit runs no destructors or exit handlers and flushes no streams, so whatever the parent finds
// in the log was already written out when the child ended.
[[noreturn]] void child_exit() { std::_Exit(0); }

// A real invalid memory access, for the fatal-signal handler to catch; kept from the
// undefined-behaviour checker, which would otherwise end the process before the signal.
__attribute__((no_sanitize("null"))) void write_through_null() {
  // The pointer itself is volatile so that the compiler must read it and cannot reason that it is
  // null; the volatile target keeps the store from being dropped.
  volatile int* volatile nowhere = nullptr;
  *nowhere = 42;
}

}  // namespace

// Surrounding spaces are not trimmed, and "1" or "yes" do not count; unset and empty both mean
// off.
TEST(LoggingRules, DebugFlagIsExactlyTrueIgnoringCase) {
  struct Case {
    std::optional<std::string> value;
    bool debug;
  } cases[] = {{std::nullopt, false}, {"true", true},   {"TRUE", true},   {"True", true}, {" true", false},
               {"true ", false},      {"1", false},     {"yes", false},   {"", false}};
  for (const auto& c : cases) EXPECT_EQ(vv::debug_flag_from(c.value), c.debug) << c.value.value_or("<unset>");
}

// Lengths are in code points, not bytes: the emoji has four bytes and counts as 1, and the
// accented text has 13 bytes and counts as 8. In debug mode the text is shown in single quotes, or
// in double quotes when it holds a single quote and no double one; with both present, the single
// quote is escaped. A null dev value skips the debug check.
TEST(LoggingRules, RedactCountsCodePointsOrQuotesInDebugMode) {
  struct Case {
    std::string value;
    const char* prod;
    const char* dev;
  } cases[] = {
      {"hello", "<5 chars>", "'hello'"},
      {"", "<0 chars>", "''"},
      {"a", "<1 chars>", "'a'"},
      {"\xF0\x9F\x91\x8D", "<1 chars>", "'\xF0\x9F\x91\x8D'"},               // one emoji
      {"h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C", "<8 chars>", nullptr},      // é and two CJK
      {"it's", "<4 chars>", "\"it's\""},
      {"say \"hi\"\n", "<9 chars>", "'say \"hi\"\\n'"},
      {"back\\slash\ttab\x01", "<15 chars>", "'back\\\\slash\\ttab\\x01'"},
      {"both ' and \"", "<12 chars>", "'both \\' and \"'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vv::redact_as(c.value, false), c.prod) << c.value;
    if (c.dev) EXPECT_EQ(vv::redact_as(c.value, true), c.dev) << c.value;
  }
  // A missing value is treated like empty text. The expected form follows the mode this test
  // binary runs in.
  EXPECT_EQ(vv::redact(std::nullopt), vv::DEBUG ? "''" : "<0 chars>");
}

TEST(LoggingRules, FileNamesCarryTheLocalStartTime) {
  // tm counts years from 1900 and months from 0, so 126 and 11 stand for December 2026 and give
  // 20261214 in the name.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 14;
  tm.tm_hour = 16;
  tm.tm_min = 38;
  tm.tm_sec = 0;
  EXPECT_EQ(vv::session_log_name(tm), "veltrinvoice_20261214_163800.log");
  EXPECT_EQ(vv::crash_report_name(tm), "veltrinvoice_crash_20261214_163800.log");
}

TEST(LoggingRules, LogFolderAndItsFallbacks) {
  vv::test::TempDir tmp;
  const fs::path user = tmp / "cfg" / "VeltrinVoice";
  // The flag picks the base: true uses the user folder, false the source tree, and in both cases a
  // logs folder is created there as a side effect.
  EXPECT_EQ(vv::log_dir_for(true, user, tmp / "bin", tmp / "src"), user / "logs");
  EXPECT_TRUE(fs::is_directory(user / "logs"));
  EXPECT_EQ(vv::log_dir_for(false, user, tmp / "bin", tmp / "src"), tmp / "src" / "logs");
  EXPECT_TRUE(fs::is_directory(tmp / "src" / "logs"));

  // A file where a folder should be: the folder cannot be created.
  vv::test::write_text(tmp / "blocked", "x");
  // When the logs folder cannot be made, the result is the third argument for true and the source
  // folder itself for false. The fallback is returned as it is: in the second case it is a plain
  // file.
  EXPECT_EQ(vv::log_dir_for(true, tmp / "blocked" / "VeltrinVoice", tmp / "bin", tmp / "src"), tmp / "bin");
  EXPECT_EQ(vv::log_dir_for(false, user, tmp / "bin", tmp / "blocked"), tmp / "blocked");
}

TEST(LoggingRules, AFolderThatCannotTakeTheLogLeavesLoggingOnStandardError) {
  vv::test::TempDir tmp;
  // A path below a plain file can never become a folder, which forces the start to go on without a
  // log file.
  vv::test::write_text(tmp / "not-a-folder", "x");
  EXPECT_EXIT(
      {
        vv::detail::init_logging_at(tmp / "not-a-folder" / "logs", false);
        vv::log("still reported", "warning");
        vv::log("dropped", "info");
        child_exit();
      },
      ::testing::ExitedWithCode(0), "Could not open the session log .*\nstill reported\n");
}

TEST(LoggingRules, RotationKeepsTenSessionLogsAndEveryCrashReport) {
  vv::test::TempDir tmp;
  // The days run from 10 to 21, so keeping ten of the twelve logs removes the 10th and the 11th
  // and leaves the 12th as the oldest.
  for (int i = 0; i < 12; ++i) vv::test::write_text(tmp / ("veltrinvoice_202601" + std::to_string(10 + i) + "_120000.log"), "x");
  for (int i = 0; i < 14; ++i)
    vv::test::write_text(tmp / ("veltrinvoice_crash_202601" + std::to_string(10 + i) + "_120000.log"), "c");
  // These share the folder, a prefix or an extension with session logs but do not fit the full
  // name pattern, so rotation has to leave them alone.
  for (const char* other : {"veltrinvoice_notes.log", "other.log", "veltrinvoice_20260101_000000.txt"})
    vv::test::write_text(tmp / other, "o");

  vv::rotate_session_logs(tmp.path());
  auto logs = vv::test::session_logs(tmp.path());
  ASSERT_EQ(logs.size(), 10u);
  EXPECT_EQ(logs.front().filename(), "veltrinvoice_20260112_120000.log");  // the two oldest went
  EXPECT_EQ(vv::test::crash_reports(tmp.path()).size(), 14u);
  for (const char* other : {"veltrinvoice_notes.log", "other.log", "veltrinvoice_20260101_000000.txt"})
    EXPECT_TRUE(fs::exists(tmp / other)) << other;

  // A start rotates before creating its own log: 11 afterwards.
  EXPECT_EXIT(
      {
        vv::detail::init_logging_at(tmp.path(), false);
        child_exit();
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(vv::test::session_logs(tmp.path()).size(), 11u);
  EXPECT_EQ(vv::test::crash_reports(tmp.path()).size(), 14u);
  vv::rotate_session_logs(tmp / "missing");  // no folder: nothing happens
}

// Two runs from one source tree share the log folder: starts of later sessions must not delete
// the log of one that is still running.
TEST(LoggingRules, RotationSparesTheLogOfARunningSession) {
  vv::test::TempDir tmp;
  // Two pipes put the processes in step: a byte on ready tells the parent that the child's log
  // exists, and closing finish tells the child to end.
  int ready[2], finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child closes its own copy of the write end of finish. If it kept it open, its read would
  // never see the end of the pipe and the child would not exit.
  if (child == 0) {
    ::close(ready[0]);
    ::close(finish[1]);
    vv::detail::init_logging_at(tmp.path(), false);
    vv::log("still running");
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    (void)!::read(finish[0], &c, 1);  // runs until the parent closes the pipe
    child_exit();
  }
  ::close(ready[1]);
  ::close(finish[0]);
  char c = 0;
  // Waits until the child has opened its log. Should the child die first, the read returns 0,
  // because the parent has closed its own write end, and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const auto running = vv::test::session_logs(tmp.path());
  ASSERT_EQ(running.size(), 1u);

  // Twelve newer sessions' logs (later dates), so the running one is the oldest of thirteen.
  for (int i = 0; i < 12; ++i)
    vv::test::write_text(tmp / ("veltrinvoice_209901" + std::to_string(10 + i) + "_120000.log"), "x");
  // The running log does not count towards the ten: of twelve finished logs the 10th and 11th go,
  // ten stay, and with the running one that makes 11. It sorts first, so index 1 is the oldest
  // finished log.
  vv::rotate_session_logs(tmp.path());
  EXPECT_TRUE(fs::exists(running.front())) << "the running session lost its log";
  auto logs = vv::test::session_logs(tmp.path());
  EXPECT_EQ(logs.size(), 11u);
  EXPECT_EQ(logs[1].filename(), "veltrinvoice_20990112_120000.log");  // the two oldest finished ones went

  // Once that session has ended, its log is rotated like any other.
  ::close(finish[1]);
  int status = 0;
  // The child must be gone before the next rotation, since its log is spared only while the
  // session runs. Then eleven finished logs are left, and the former running one, as the oldest,
  // is removed.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  vv::rotate_session_logs(tmp.path());
  EXPECT_FALSE(fs::exists(running.front()));
  EXPECT_EQ(vv::test::session_logs(tmp.path()).size(), 10u);
}

// Needs a process in which logging has not been started. Info and debug messages are then dropped,
// while warnings and errors appear without stamp, level or thread.
TEST(LoggingRules, WithoutSessionLogWarningsGoToStandardErrorBare) {
  testing::internal::CaptureStderr();
  vv::log("quiet info");
  vv::log("debug detail", "debug");
  vv::log("disk almost full", "warning");
  vv::log("it failed", "error");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "disk almost full\nit failed\n");
  EXPECT_FALSE(vv::session_log_path().has_value());
}

TEST(SessionLog, HeaderLinesFormatAndLevels) {
  vv::test::TempDir tmp;
  // A log that an earlier start in this same second created is appended to, never replaced.
  const std::time_t now = std::time(nullptr);
  // The child picks its log name from the clock, so files for this second and the next two are
  // prepared. A start later than that would create a fourth file and fail the count at the end.
  for (int d = 0; d < 3; ++d) {
    std::time_t t = now + d;
    std::tm tm{};
    localtime_r(&t, &tm);
    vv::test::write_text(tmp / vv::session_log_name(tm), "EARLIER START\n");
  }
  EXPECT_EXIT(
      {
        vv::detail::init_logging_at(tmp.path(), false);
        vv::detail::init_logging_at(tmp.path(), false);  // later calls do nothing
        vv::init_logging();
        vv::log("a warning", "warning");
        vv::log("some detail", "debug");
        vv::log("odd level", "bogus");
        vv::log("user said " + vv::redact("secret words"));
        vv::logger.critical("very bad");
        qDebug("library chatter");
        qWarning("library warning");
        vv::util::NamedThread("model-load", [] { vv::log("loading", "info"); }).join();
        child_exit();
      },
      ::testing::ExitedWithCode(0), "");

  std::vector<std::string> lines;
  fs::path used;
  // Finds the log the child used: the other prepared files still hold their single line.
  for (auto& p : vv::test::session_logs(tmp.path())) {
    auto l = split_lines(read_text(p));
    if (l.size() > 1) {
      lines = l;
      used = p;
    }
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(full_match(used.filename().string(), R"(veltrinvoice_[0-9]{8}_[0-9]{6}\.log)"));
  EXPECT_EQ(lines[0], "EARLIER START");
  // Index 0 is the prepared line and 1 to 5 are the header, so the indexes used below are covered
  // by this check.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_TRUE(full_match(lines[1], line_re("INFO    ", "MainThread", "Session started — mode=PROD  pid=[0-9]+"))) << lines[1];
  EXPECT_TRUE(full_match(lines[2], line_re("INFO    ", "MainThread", "Log file: " + used.string()))) << lines[2];
  EXPECT_TRUE(full_match(lines[3], line_re("INFO    ", "MainThread", "Platform: Linux [^ ]+ [^ ]+"))) << lines[3];
  EXPECT_TRUE(full_match(lines[4], line_re("INFO    ", "MainThread", "Runtime: .+"))) << lines[4];
  EXPECT_TRUE(full_match(lines[5], line_re("INFO    ", "MainThread", "Starting in PROD mode"))) << lines[5];
  // The search begins after the first header line, so a hit would mean that one of the repeated
  // start calls had written another.
  EXPECT_EQ(find_line(lines, ".*Session started.*", 2), -1) << "logging started twice";

  EXPECT_NE(find_line(lines, line_re("WARNING ", "MainThread", "a warning")), -1);
  EXPECT_NE(find_line(lines, line_re("DEBUG   ", "MainThread", "some detail")), -1);
  // A level name that is not known is logged as INFO.
  EXPECT_NE(find_line(lines, line_re("INFO    ", "MainThread", "odd level")), -1);
  EXPECT_NE(find_line(lines, line_re("INFO    ", "MainThread", "user said <12 chars>")), -1);
  EXPECT_NE(find_line(lines, line_re("CRITICAL", "MainThread", "very bad")), -1);
  EXPECT_NE(find_line(lines, line_re("WARNING ", "MainThread", "library warning")), -1);
  // The program's own debug messages are recorded even in this mode, as "some detail" above shows;
  // the filter applies to Qt's debug output.
  EXPECT_EQ(find_line(lines, ".*library chatter.*"), -1) << "library debug records pass only in debug mode";
  EXPECT_NE(find_line(lines, line_re("INFO    ", "model-load", "loading")), -1);
  EXPECT_EQ(vv::test::session_logs(tmp.path()).size(), 3u);
}

// Passing true to the start changes three things at once: records are mirrored to standard error
// in a shorter form with the bare time and unpadded level, redact shows the text in quotes, and Qt
// debug output reaches the log.
TEST(SessionLog, DebugModeMirrorsToStandardErrorAndShowsText) {
  vv::test::TempDir tmp;
  EXPECT_EXIT(
      {
        vv::detail::init_logging_at(tmp.path(), true);
        vv::log("heard " + vv::redact("two words"));
        qDebug("library chatter");
        child_exit();
      },
      ::testing::ExitedWithCode(0),
      R"(\[[0-9]{2}:[0-9]{2}:[0-9]{2}\] \[INFO\] Starting in DEV mode)");
  const auto lines = split_lines(only_session_log(tmp.path()));
  EXPECT_NE(find_line(lines, line_re("INFO    ", "MainThread", "Session started — mode=DEV  pid=[0-9]+")), -1);
  EXPECT_NE(find_line(lines, line_re("INFO    ", "MainThread", "heard 'two words'")), -1);
  EXPECT_NE(find_line(lines, line_re("DEBUG   ", "MainThread", "library chatter")), -1);
}

TEST(SessionLog, EightThreadsNeverInterleaveALine) {
  vv::test::TempDir tmp;
  // 8 times 400 long lines give the threads ample chance to collide in the file.
  constexpr int kThreads = 8, kLines = 400;
  EXPECT_EXIT(
      {
        vv::detail::init_logging_at(tmp.path(), false);
        std::vector<vv::util::NamedThread> threads;
        for (int t = 0; t < kThreads; ++t)
          threads.emplace_back("writer-" + std::to_string(t), [t] {
            // Each writer has its own letter, a for writer-0 up to h for writer-7, so a piece of
            // another thread's line shows up inside the padding.
            const std::string pad(120, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) vv::log("line " + std::to_string(i) + " " + pad);
          });
        for (auto& th : threads) th.join();
        child_exit();
      },
      ::testing::ExitedWithCode(0), "");
  const auto lines = split_lines(only_session_log(tmp.path()));
  std::map<std::string, int> per_thread;
  // The first five lines are the session header, written before any writer starts.
  for (size_t i = 5; i < lines.size(); ++i) {
    const auto& l = lines[i];
    ASSERT_TRUE(full_match(l, line_re("INFO    ", "writer-[0-7]", "line [0-9]+ [a-h]{120}")) ||
                full_match(l, line_re("INFO    ", "MainThread", ".*")))
        << "mangled line: " << l;
    if (l.find("[writer-") != std::string::npos) {
      // "[writer-" is eight characters long, so the one after it is the thread digit. For writer-3
      // the last 120 characters must all be d.
      const char t = l[l.find("[writer-") + 8];
      EXPECT_EQ(l.substr(l.size() - 120), std::string(120, static_cast<char>('a' + (t - '0')))) << l;
      per_thread[std::string(1, t)]++;
    }
  }
  ASSERT_EQ(per_thread.size(), static_cast<size_t>(kThreads));
  // The pattern check finds mangled lines; this count finds lost or doubled ones.
  for (auto& [t, n] : per_thread) EXPECT_EQ(n, kLines) << "writer-" << t;
}

TEST(CrashReport, LayoutEndsWithTheWholeSessionLog) {
  vv::test::TempDir tmp;
  EXPECT_EXIT(
      {
        vv::detail::init_logging_at(tmp.path(), false);
        vv::log(std::string("bytes that are not text: \xff\xfe end"));
        std::mutex mu;
        std::condition_variable cv;
        bool release = false;
        vv::util::NamedThread blocker("blocker", [&] {
          // The wait gives up the mutex and keeps this thread alive while the report is written,
          // so that the thread list has a second entry. The main thread first spins until both
          // threads are registered, and releases the blocker only after the report is done. Exit
          // code 3 marks a report that was not written.
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return release; });
        });
        while (vv::util::live_threads().size() < 2) std::this_thread::yield();
        auto path = vv::_write_crash_report("RuntimeError", "boom", {"frame one", "frame two"});
        {
          std::lock_guard lock(mu);
          release = true;
        }
        cv.notify_all();
        blocker.join();
        std::_Exit(path && fs::exists(*path) ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");

  auto reports = vv::test::crash_reports(tmp.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(full_match(reports[0].filename().string(), R"(veltrinvoice_crash_[0-9]{8}_[0-9]{6}\.log)"));
  const std::string report = read_text(reports[0]);
  const auto lines = split_lines(report);
  const std::string bar(70, '=');
  // The number of dashes depends on the title so that all headings end at the same column: for
  // "Traceback" it is 2 + 1 + 9 + 1 + 58 = 71.
  auto rule = [](const char* title, int n) {
    std::string s = std::string("── ") + title + " ";
    for (int i = 0; i < n; ++i) s += "─";
    return s;
  };
  ASSERT_GE(lines.size(), 21u);
  EXPECT_EQ(lines[0], bar);
  EXPECT_EQ(lines[1], "CRASH REPORT — VeltrinVoice");
  EXPECT_TRUE(full_match(lines[2], "Time     : [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")) << lines[2];
  EXPECT_TRUE(full_match(lines[3], "Platform : Linux [^ ]+ [^ ]+")) << lines[3];
  EXPECT_TRUE(full_match(lines[4], "Runtime  : .+")) << lines[4];
  EXPECT_TRUE(full_match(lines[5], "PID      : [0-9]+")) << lines[5];
  EXPECT_EQ(lines[6], bar);
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[8], rule("Traceback", 58));
  auto code_points = [](const std::string& s) {
    // Counts the bytes that are not UTF-8 continuation bytes. The dash takes three bytes, so the
    // plain string size would be far above 71.
    return std::count_if(s.begin(), s.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; });
  };
  EXPECT_EQ(code_points(lines[8]), 71);
  EXPECT_EQ(code_points(rule("Session log", 56)), 71);
  EXPECT_EQ(code_points(lines[14]), 71);
  EXPECT_EQ(lines[9], "");
  EXPECT_EQ(lines[10], "RuntimeError: boom");
  EXPECT_EQ(lines[11], "  at frame one");
  EXPECT_EQ(lines[12], "  at frame two");
  EXPECT_EQ(lines[13], "");
  EXPECT_EQ(lines[14], rule("Active threads", 53));
  EXPECT_EQ(lines[15], "");
  EXPECT_EQ(lines[16], "  MainThread  (daemon=False  alive=True)");
  EXPECT_EQ(lines[17], "  blocker  (daemon=False  alive=True)");
  EXPECT_EQ(lines[18], "");
  EXPECT_EQ(lines[19], rule("Session log", 56));
  EXPECT_EQ(lines[20], "");

  std::string session = only_session_log(tmp.path());
  const std::string bad = "\xff\xfe";
  // The log file keeps the two invalid bytes as they were, while the report replaces each with
  // U+FFFD, so the same change is made here before comparing.
  session.replace(session.find(bad), bad.size(), "\xEF\xBF\xBD\xEF\xBF\xBD");  // U+FFFD each
  ASSERT_GE(report.size(), session.size());
  // The copy equals the final log only because the child logs nothing more once the report has
  // taken it.
  EXPECT_EQ(report.substr(report.size() - session.size()), session);
}

namespace {
// Kept out of line so that the throw has a stack frame of its own.
[[noreturn]] __attribute__((noinline)) void fail_in_worker() { throw std::runtime_error("worker boom"); }
}  // namespace

// NamedThread stops an exception at the thread's edge, logs it and writes a report, so join
// returns normally. ThreadExit is the exception that counts as an orderly end and leaves no trace.
TEST(CrashHooks, WorkerFailureIsReportedAndTheProcessGoesOn) {
  vv::test::TempDir tmp;
  EXPECT_EXIT(
      {
        vv::detail::init_logging_at(tmp.path(), false);
        vv::util::NamedThread("transcribe", [] { fail_in_worker(); }).join();
        vv::util::NamedThread("quitting", [] { throw vv::util::ThreadExit{}; }).join();
        vv::log("still running");
        child_exit();
      },
      ::testing::ExitedWithCode(0), "");
  const auto lines = split_lines(only_session_log(tmp.path()));
  const int at = find_line(lines, line_re("CRITICAL", "transcribe", "Unhandled exception on thread 'transcribe'"));
  ASSERT_NE(at, -1);
  ASSERT_GT(lines.size(), static_cast<size_t>(at + 2));
  // The lines after the record carry no stamp: first the exception type and message, then one line
  // for each frame.
  EXPECT_EQ(lines[at + 1], "std::runtime_error: worker boom");
  EXPECT_TRUE(full_match(lines[at + 2], "  at .+")) << lines[at + 2];
  EXPECT_NE(find_line(lines, line_re("INFO    ", "MainThread", "still running"), at), -1);
  EXPECT_EQ(find_line(lines, ".*quitting.*"), -1) << "an orderly exit is not a failure";

  auto reports = vv::test::crash_reports(tmp.path());
  ASSERT_EQ(reports.size(), 1u);
  const auto report = split_lines(read_text(reports[0]));
  EXPECT_EQ(report[10], "std::runtime_error: worker boom");
  // The failed thread is still listed as alive, so the report is written before that thread ends.
  EXPECT_NE(find_line(report, "  transcribe  \\(daemon=False  alive=True\\)"), -1);
}

// A plain std::thread has nothing that catches the exception, so it ends in std::terminate. The
// failure is logged and reported first, and then the abort raises SIGABRT, which the signal
// handler logs as well.
TEST(CrashHooks, UncaughtFailureOutsideNamedThreadsIsReportedThenAborts) {
  vv::test::TempDir tmp;
  EXPECT_EXIT(
      {
        vv::detail::init_logging_at(tmp.path(), false);
        std::thread([] {
          // The name set here is what both log records show as their thread.
          vv::util::set_current_thread_name("raw-thread");
          throw std::logic_error("nobody catches this");
        }).join();
        child_exit();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  const auto lines = split_lines(only_session_log(tmp.path()));
  const int at = find_line(lines, line_re("CRITICAL", "raw-thread", "Unhandled exception on thread 'raw-thread'"));
  ASSERT_NE(at, -1);
  EXPECT_EQ(lines[at + 1], "std::logic_error: nobody catches this");
  EXPECT_NE(find_line(lines, line_re("CRITICAL", "raw-thread", "Fatal signal received: SIGABRT \\(6\\)"), at), -1);
  // One report in all: the exception writes it, and the signal that follows adds none.
  EXPECT_EQ(vv::test::crash_reports(tmp.path()).size(), 1u);
}

TEST(CrashHooks, FatalSignalsAreLoggedWithAStackAndReRaised) {
  struct Case {
    const char* thread;
    int sig;
    const char* line;
  } cases[] = {{"MainThread", SIGSEGV, "Fatal signal received: SIGSEGV \\(11\\)"},
               {"seg-worker", SIGSEGV, "Fatal signal received: SIGSEGV \\(11\\)"},
               {"MainThread", SIGABRT, "Fatal signal received: SIGABRT \\(6\\)"}};
  for (const auto& c : cases) {
    // A new folder for each case, since only_session_log expects exactly one log.
    vv::test::TempDir tmp;
    EXPECT_EXIT(
        {
          vv::detail::init_logging_at(tmp.path(), false);
          auto crash = [sig = c.sig] {
            // The same crash runs on the main thread or on a named one, and the parent must see
            // the process killed by the original signal, which requires the handler to raise it
            // again after logging.
            if (sig == SIGABRT) std::abort();
            write_through_null();
          };
          if (std::string(c.thread) == "MainThread") crash();
          else vv::util::NamedThread(c.thread, crash).join();
          child_exit();
        },
        ::testing::KilledBySignal(c.sig), "");
    const auto lines = split_lines(only_session_log(tmp.path()));
    const int at = find_line(lines, line_re("CRITICAL", c.thread, c.line));
    ASSERT_NE(at, -1) << c.thread << " " << c.sig;
    ASSERT_GT(lines.size(), static_cast<size_t>(at + 1));
    // Only the first frame is checked, and only for the address in brackets at its end, since
    // symbol names vary between builds.
    EXPECT_TRUE(full_match(lines[at + 1], ".*\\[0x[0-9a-f]+\\]")) << "stack frame expected: " << lines[at + 1];
    EXPECT_TRUE(vv::test::crash_reports(tmp.path()).empty()) << "no report file for a signal";
  }
}
