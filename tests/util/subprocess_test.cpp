/*
 * Runs real child processes through run() and checks what comes back: output and error text, exit
 * code, a program that cannot be found, and a time-out. The time-out case also follows a
 * grandchild by pid, using alive(), which reads Linux's /proc. The other cases need only cat and
 * /bin/sh.
 */
#include "veltrinvoice/util/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "support/test_env.h"

namespace vv::util {
namespace {

// Alive means running: a zombie waiting for a parent that never reaps counts as gone.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
  // The program name sits in parentheses and may itself hold spaces or a ')', so the last ')' is
  // the anchor; the state letter comes two characters after it.
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

TEST(Subprocess, RunsAnArgumentVectorWithInputAndCapturedOutput) {
  RunOptions opts;
  opts.stdin_text = "a b; $(echo no)\n";
  auto r = run({"cat"}, opts);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.out, "a b; $(echo no)\n");  // no shell ever reads the arguments or the input

  r = run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(Subprocess, AMissingProgramIsReportedNotRaised) {
  auto r = run({"veltrinvoice-no-such-program"});
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.error.find("not found"), std::string::npos);
  EXPECT_FALSE(run({}).started);
}

TEST(Subprocess, ATimeOutEndsTheProgramAndWhatItStarted) {
  test::TempDir tmp;
  const auto pidfile = tmp / "grandchild.pid";
  RunOptions opts;
  opts.timeout_s = 0.5;
  // The argument after the script becomes $0, so the path needs no quoting inside it. The wait
  // keeps the shell running past 0.5 s.
  auto r = run({"/bin/sh", "-c", "sleep 30 & echo $! > \"$0\"; wait", pidfile.string()}, opts);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  const pid_t grandchild = std::stoi(test::read_text(pidfile));
  EXPECT_TRUE(test::wait_until([&] { return !alive(grandchild); }, 5)) << "sleep survived the time-out";
}

}  // namespace
}  // namespace vv::util
