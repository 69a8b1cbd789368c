/*
 * Tests the lock, hand-over and notice functions of single_instance, first inside the test process
 * and then with real launches of the packaged executable. In a profile folder, instance.lock
 * carries the holder's pid and show.request carries a second launch's request, which the holder
 * answers by removing it. The in-process tests call acquire, release and hand_over on a temporary
 * folder and play the running copy themselves. The real-launch tests start a holder under an
 * isolated home, wait until it is ready, launch again, and judge the result by exit codes, the two
 * files and log text.
 */
#include "veltrinvoice/core/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/test_env.h"

namespace vv {
namespace {

namespace si = single_instance;
namespace fs = std::filesystem;

class Guard : public testing::Test {
 protected:
  // The held lock is remembered for the whole process, so it would outlive a test and leak into
  // the next one, whose folder is different.
  void TearDown() override { si::forget_held_for_tests(); }
  test::TempDir tmp;
  // Built from tmp, so it must be declared after it. The folder is not created here: acquire has
  // to do that itself.
  fs::path dir = tmp.path() / "profile";
};

TEST_F(Guard, AcquireCreatesAPrivateFolderAndWritesThePidField) {
  si::InstanceLock* lock = si::acquire(dir, 0);
  ASSERT_NE(lock, nullptr);
  EXPECT_TRUE(lock->held());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits, leaving access for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string bytes = test::read_text(dir / "instance.lock");
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(bytes.substr(0, 16), std::string(16, '\0'));
  std::string pid = std::to_string(::getpid());
  // The pid is left-aligned and padded with spaces to fill bytes 16 to 31: 4242 becomes four
  // digits and twelve spaces. The fixed width means a shorter pid leaves no digits of a longer one
  // behind.
  EXPECT_EQ(bytes.substr(16), pid + std::string(16 - pid.size(), ' '));
  EXPECT_EQ(si::holder_pid(dir), ::getpid());
}

TEST_F(Guard, ASecondAcquireInTheSameProcessIsRefused) {
  ASSERT_NE(si::acquire(dir, 0), nullptr);
  si::InstanceLock* first = si::held();
  EXPECT_EQ(si::acquire(dir, 0.2, 0.05), nullptr);
  EXPECT_EQ(si::held(), first);  // a refused attempt leaves the remembered lock alone
}

TEST_F(Guard, ReleaseAndReacquire) {
  ASSERT_NE(si::acquire(dir, 0), nullptr);
  EXPECT_TRUE(si::release_held());
  // Nothing is held any more, so a repeated release reports false.
  EXPECT_FALSE(si::release_held());
  // While released, another handle can take it.
  si::InstanceLock* other = si::acquire(dir, 0);
  ASSERT_NE(other, nullptr);
  // Dropped through the handle, not through release_held(), so the first reacquire below finds the
  // lock free.
  other->release();
  EXPECT_TRUE(si::reacquire(0));
  EXPECT_TRUE(si::reacquire(0));  // still held: true without a new attempt
}

TEST_F(Guard, AFolderThatCannotHoldALockFailsOpen) {
  test::write_text(dir, "I am a file, not a folder");
  si::InstanceLock* lock = si::acquire(dir, 0);
  // Null is kept for "another copy holds it". A folder that cannot be locked gives a handle whose
  // held() is false, so callers must check both.
  ASSERT_NE(lock, nullptr);
  EXPECT_FALSE(lock->held());
  EXPECT_FALSE(si::release_held());
  EXPECT_FALSE(si::reacquire(0));
}

TEST_F(Guard, HolderPidReadsOnlyAPositiveDecimalNumber) {
  // Surrounding NULs, spaces, tabs and line ends are ignored, but the rest must be digits only and
  // above zero: "12ab" and "0" give nothing. The second case passes a length because its literal
  // starts with NUL, and the accented case is split so that the hex escape does not swallow the
  // digits after it.
  const std::pair<std::string, std::optional<long>> cases[] = {
      {"4242            ", 4242},
      {std::string("\0\0 77\t\r\n", 8) + "        ", 77},
      {"abc             ", std::nullopt},
      {"12ab            ", std::nullopt},
      {"0               ", std::nullopt},
      {"-5              ", std::nullopt},
      {"                ", std::nullopt},
      {"\xc3\xa9" "12          ", std::nullopt},
      {"", std::nullopt},
  };
  fs::create_directories(dir);
  for (const auto& [field, expected] : cases) {
    test::write_text(dir / "instance.lock", std::string(16, '\0') + field);
    EXPECT_EQ(si::holder_pid(dir), expected) << testing::PrintToString(field);
  }
  fs::remove(dir / "instance.lock");
  // A missing lock file reads like an unusable field: no pid.
  EXPECT_EQ(si::holder_pid(dir), std::nullopt);
}

TEST(GuardSwitch, AllowMultiWords) {
  // The bool is whether the guard stays on. Only the accepted words switch it off, after trimming
  // and ignoring case, so " Yes " does but "yes please" does not.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"1", false},   {"on", false}, {" Yes ", false}, {"TRUE", false},
      {"2", true},          {"", true},     {"no", true},  {"0", true},      {"yes please", true},
  };
  for (const auto& [value, guard] : cases) {
    util::Environ env;
    if (value) env["VELTRINVOICE_ALLOW_MULTI"] = *value;
    EXPECT_EQ(si::should_guard(env), guard) << value.value_or("<unset>");
  }
}

TEST(Notice, TextNamesTheProcessAndTheSystemTool) {
  EXPECT_EQ(si::notice_text(1234, OsKind::Other),
            "VeltrinVoice is already running (process 1234) but isn't responding. Quit it from its own menu or your "
            "system monitor, then try again.");
  EXPECT_EQ(si::notice_text(std::nullopt, OsKind::Windows),
            "VeltrinVoice is already running but isn't responding. Quit it from its own menu or Task Manager, then "
            "try again.");
  EXPECT_NE(si::notice_text(7, OsKind::MacOS).find("Activity Monitor"), std::string::npos);
  // Quotes and backslashes are escaped for the AppleScript string literal, so the message cannot
  // end it early. The script is one argv entry and passes through no shell.
  EXPECT_EQ(si::osascript_alert_argv("say \"hi\" \\ bye"),
            (std::vector<std::string>{"osascript", "-e",
                                      "display alert \"VeltrinVoice\" message \"say \\\"hi\\\" \\\\ bye\" as warning"}));
}

class NoticeTools : public testing::Test {
 protected:
  // Writes an executable shell script under the given tool name, to stand in for the real program.
  void tool(const std::string& name, const std::string& body) {
    fs::create_directories(bin);
    test::write_text(bin / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  // PATH holds only this folder, so a notify-send or zenity installed on the machine cannot be
  // found.
  util::Environ env() const { return {{"PATH", bin.string()}}; }
  test::TempDir tmp;
  fs::path bin = tmp.path() / "bin";
};

TEST_F(NoticeTools, NotifySendIsPreferredThenZenityThenNothing) {
  // The bin folder does not exist yet, so neither tool is found and the call reports false.
  EXPECT_FALSE(si::notify_unanswered_linux(9, env()));

  tool("zenity", "printf '%s\\n' \"$@\" > " + (tmp.path() / "zenity.args").string());
  EXPECT_TRUE(si::notify_unanswered_linux(9, env()));
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(tmp.path() / "zenity.args"); }, 5));
  // The shell creates the output file before printf fills it, so existence alone is not enough to
  // read it.
  test::wait_until([&] { return test::read_text(tmp.path() / "zenity.args").find("--text=") != std::string::npos; }, 5);
  EXPECT_EQ(test::read_text(tmp.path() / "zenity.args"),
            "--warning\n--title=VeltrinVoice\n--text=" + si::notice_text(9, OsKind::Other) + "\n");

  tool("notify-send", "printf '%s\\n' \"$@\" > " + (tmp.path() / "notify.args").string());
  // The zenity script is still in place, so only the order of preference can select notify-send.
  EXPECT_TRUE(si::notify_unanswered_linux(std::nullopt, env()));
  // Read without waiting, so this relies on the call returning after notify-send has finished.
  EXPECT_EQ(test::read_text(tmp.path() / "notify.args"),
            "--app-name=VeltrinVoice\nVeltrinVoice\n" + si::notice_text(std::nullopt, OsKind::Other) + "\n");
}

TEST_F(Guard, HandOverEndsShownWhenTheHolderConsumesTheRequest) {
  ASSERT_NE(si::acquire(dir, 0), nullptr);  // this process plays the running copy
  std::thread holder([&] {
    test::wait_until([&] { return fs::exists(dir / "show.request"); }, 5);
    const std::string body = test::read_text(dir / "show.request");
    // The request starts with the sender's pid up to the first space. Here sender and holder are
    // the same process.
    EXPECT_EQ(body.substr(0, body.find(' ')), std::to_string(::getpid()));
    EXPECT_EQ(body.back(), '\n');
    // Removing the file is the answer: hand_over sees it vanish and returns SHOWN without calling
    // the notifier.
    fs::remove(dir / "show.request");
  });
  bool notified = false;
  EXPECT_EQ(si::hand_over(dir, 5.0, 0.02, [&](std::optional<long>) { return notified = true; }), si::SHOWN);
  holder.join();
  EXPECT_FALSE(notified);
}

TEST_F(Guard, AnUnwritableRequestOnlyWaitsForTheLockThenNotifies) {
  ASSERT_NE(si::acquire(dir, 0), nullptr);
  fs::create_directories(dir / "show.request");  // a folder in the way: the request cannot be written
  std::optional<long> told;
  int calls = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(si::hand_over(dir, 0.4, 0.05, [&](std::optional<long> pid) {
              ++calls;
              told = pid;
              return true;
            }),
            si::UNANSWERED);
  // The request failed, yet the full wait for the lock still runs. The bound sits a little under
  // the 0.4 seconds asked for, to allow for timer slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350));
  EXPECT_EQ(calls, 1);
  // The pid handed to the notifier comes from the lock file, which this process wrote.
  EXPECT_EQ(told, ::getpid());
}

// ---- real processes: the packaged program holds the lock, a second launch hands over ----

class RealLaunch : public testing::Test {
 protected:
  fs::path profile() const { return home.path() / ".config" / "VeltrinVoice"; }
  util::Environ env() const {
    util::Environ e = test::isolated_env(home.path());
    e["PATH"] = (home.path() / "bin").string() + ":" + e["PATH"];
    return e;
  }
  std::unique_ptr<test::Child> start_holder() {
    auto child = std::make_unique<test::Child>(std::vector<std::string>{test::packaged_exe()}, env(),
                                               home.path() / "logs");
    const pid_t pid = child->pid();
    // Compares with the child's own pid, since a lock file alone would not show who wrote it.
    // EXPECT is used because gtest's ASSERT macros need a function returning void.
    EXPECT_TRUE(test::wait_until([&] { return si::holder_pid(profile()) == pid; }, 10)) << child->stderr_text();
    // The holder answers requests once its watch is armed.
    EXPECT_TRUE(test::wait_until([&] { return child->stderr_text().find("is running") != std::string::npos; }, 10));
    return child;
  }
  void quit(test::Child& child) {
    // The request is written again on each round, so one that the program misses is repeated.
    // Forty rounds of 0.25 seconds give it about 10 seconds before the final wait.
    for (int i = 0; i < 40 && child.running(); ++i) {
      test::write_text(profile() / "quit.request", "");
      child.wait(0.25);
    }
    EXPECT_EQ(child.wait(5), 0);
  }
  // Records its arguments, one per line, in notice.txt. Call it before the launch that is expected
  // to notify.
  void stand_in_notifier() {
    fs::create_directories(home.path() / "bin");
    const fs::path script = home.path() / "bin" / "notify-send";
    test::write_text(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (home.path() / "notice.txt").string() + "\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  test::TempDir home;
};

TEST_F(RealLaunch, ASecondLaunchIsAnsweredByTheRunningCopy) {
  auto holder = start_holder();
  auto start = std::chrono::steady_clock::now();
  util::RunOptions opts;
  opts.env = env();
  opts.timeout_s = 20;
  auto second = util::run({test::packaged_exe()}, opts);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(second.exit_code, 0) << second.err;
  // Far below the 20 second timeout, so the launch was answered and did not sit out a long wait.
  EXPECT_LT(took, 5.0);
  EXPECT_FALSE(fs::exists(profile() / "show.request"));
  EXPECT_TRUE(holder->running());
  quit(*holder);
}

TEST_F(RealLaunch, TwoLaunchesAtOnceAreBothAnswered) {
  auto holder = start_holder();
  util::RunOptions opts;
  opts.env = env();
  opts.timeout_s = 20;
  util::RunResult a, b;
  std::thread ta([&] { a = util::run({test::packaged_exe()}, opts); });
  std::thread tb([&] { b = util::run({test::packaged_exe()}, opts); });
  // Both threads write their results into locals, so they must be joined before a and b are read.
  ta.join();
  tb.join();
  EXPECT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(b.exit_code, 0) << b.err;
  quit(*holder);
}

TEST_F(RealLaunch, OnlyTheDesktopRoleTakesTheProcessTitle) {
  auto holder = start_holder();
  EXPECT_EQ(test::read_text("/proc/" + std::to_string(holder->pid()) + "/comm"), "VeltrinVoice\n");
  // A routed role keeps the executable's own name: read a worker's while it waits for input.
  util::Environ e = env();
  e["VELTRINVOICE_ROLE"] = "enhance_worker";
  util::RunOptions opts;
  opts.env = e;
  opts.timeout_s = 20;
  // $0 is the executable and $! is the pid of the last command in the background pipeline, which
  // is the worker. The first sleep keeps its input open for a second, and the name is read at 0.4
  // seconds, before end of input can stop it.
  auto r = util::run({"/bin/sh", "-c", "sleep 1 | \"$0\" & sleep 0.4; cat /proc/$!/comm; wait", test::packaged_exe()},
                     opts);
  // Linux keeps at most 15 characters of a process name in comm, so a longer file name is cut to
  // match.
  EXPECT_EQ(r.out, fs::path(test::packaged_exe()).filename().string().substr(0, 15) + "\n");
  quit(*holder);
}

TEST_F(RealLaunch, AFrozenHolderGetsTheNoticeAndTheLaunchEndsWithOne) {
  stand_in_notifier();
  auto holder = start_holder();
  // A stopped process keeps its lock but cannot answer requests.
  holder->signal(SIGSTOP);
  util::RunOptions opts;
  opts.env = env();
  opts.timeout_s = 30;
  auto second = util::run({test::packaged_exe()}, opts);
  EXPECT_EQ(second.exit_code, 1) << second.err;
  // The launch that gave up has removed its own request, so the holder will not find a stale one
  // when it resumes.
  EXPECT_FALSE(fs::exists(profile() / "show.request"));
  EXPECT_EQ(test::read_text(home.path() / "notice.txt"),
            "--app-name=VeltrinVoice\nVeltrinVoice\n" + si::notice_text(holder->pid(), OsKind::Other) + "\n");
  // The holder must run again before quit, because a stopped process cannot react to quit.request.
  holder->signal(SIGCONT);
  quit(*holder);
}

TEST_F(RealLaunch, AHolderThatExitsDuringTheWaitHandsTheLockOver) {
  auto holder = start_holder();
  // Freezing the holder keeps the request unanswered, so the second copy is still waiting when the
  // holder is killed.
  holder->signal(SIGSTOP);
  test::Child second({test::packaged_exe()}, env(), home.path() / "logs");
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(profile() / "show.request"); }, 5));
  holder->signal(SIGKILL);
  holder->wait(5);
  // The second copy takes the lock, rewrites the pid field, drops its request and runs.
  EXPECT_TRUE(test::wait_until([&] { return si::holder_pid(profile()) == second.pid(); }, 10));
  EXPECT_TRUE(test::wait_until([&] { return second.stderr_text().find("is running") != std::string::npos; }, 10));
  EXPECT_FALSE(fs::exists(profile() / "show.request"));
  quit(second);
}

TEST_F(RealLaunch, TheSourceRunChildMarkerDoesNotGetPastTheGuard) {
  // Only a source run starts its app as a child; a packaged launch that claims to be one is
  // still a second copy and is handed over to the running one.
  auto holder = start_holder();
  util::Environ e = env();
  e["VELTRINVOICE_SOURCE_CHILD"] = "1";
  test::Child second({test::packaged_exe()}, e, home.path() / "second");
  EXPECT_EQ(second.wait(10), 0) << second.stderr_text();
  EXPECT_EQ(second.stderr_text().find("is running"), std::string::npos) << "a second app ran";
  EXPECT_EQ(si::holder_pid(profile()), holder->pid());
  EXPECT_TRUE(holder->running());
  quit(*holder);
}

TEST_F(RealLaunch, AllowMultiStartsASecondCopyBesideTheHolder) {
  auto holder = start_holder();
  util::Environ e = env();
  e["VELTRINVOICE_ALLOW_MULTI"] = " On ";
  test::Child second({test::packaged_exe()}, e, home.path() / "logs");
  EXPECT_TRUE(test::wait_until([&] { return second.stderr_text().find("is running") != std::string::npos; }, 10));
  // The extra copy leaves the pid field alone, so later launches still find the first holder.
  EXPECT_EQ(si::holder_pid(profile()), holder->pid());
  EXPECT_FALSE(fs::exists(profile() / "show.request"));
  // Both copies share one profile folder, so a quit.request could be taken by the holder instead.
  // A signal reaches just this copy.
  second.signal(SIGTERM);
  second.wait(5);
  quit(*holder);
}

TEST_F(RealLaunch, AnUnusableProfileFolderStartsTheAppWithoutALock) {
  test::write_text(profile(), "not a folder");
  test::Child app({test::packaged_exe()}, env(), home.path() / "logs");
  EXPECT_TRUE(test::wait_until([&] { return app.stderr_text().find("is running") != std::string::npos; }, 10))
      << app.stderr_text();
  EXPECT_TRUE(app.running());
  // The profile path is a plain file, so no quit.request can be placed inside it and a signal ends
  // the app.
  app.signal(SIGTERM);
  app.wait(5);
}

}  // namespace
}  // namespace vv
