// The helper scripts the program writes out: byte for byte the reviewed ones in production, and
// in a test rendering only their waits differ.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_env.h"
#include "veltrinvoice/update/selfupdate.h"
#include "veltrinvoice/util/subprocess.h"

namespace vv::selfupdate {
namespace {

namespace fs = std::filesystem;

const fs::path GOLDEN = fs::path(VV_TEST_FIXTURES_DIR) / "update";

// Cuts at each newline and drops it. A closing newline adds no empty last entry, so "a\n\nb\n"
// gives "a", "", "b", and two texts that differ only in that final newline look equal here.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Pairs lines by index, which suits renderings that replace values in place: one inserted line
// would shift all that follow out of step. A difference in length fails the test, but the loop
// still runs over the shorter text.
std::vector<std::string> changed_lines(const std::string& a, const std::string& b) {
  const auto la = lines(a), lb = lines(b);
  EXPECT_EQ(la.size(), lb.size());
  std::vector<std::string> out;
  for (size_t i = 0; i < std::min(la.size(), lb.size()); ++i)
    if (la[i] != lb[i]) out.push_back(la[i] + " -> " + lb[i]);
  return out;
}

TEST(SwapScripts, TheProductionScriptsAreTheReviewedOnes) {
  EXPECT_EQ(render_swap_script(ScriptKind::Posix), test::read_text(GOLDEN / "swap.sh.golden"));
  EXPECT_EQ(render_swap_script(ScriptKind::PowerShell), test::read_text(GOLDEN / "swap.ps1.golden"));
  // Windows PowerShell reads a script without a byte-order mark in the system's code page.
  const std::string ps = render_swap_script(ScriptKind::PowerShell);
  // The cast matters where char is signed: a byte such as 0xE2 would be negative there and pass
  // the comparison.
  EXPECT_TRUE(std::all_of(ps.begin(), ps.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
}

TEST(SwapScripts, ATestRenderingShortensOnlyTheWaits) {
  const SwapTimings fast{.wait_step_s = 0.05, .wait_tries = 40, .settle_s = 0.1, .move_tries = 3, .move_step_s = 0.25};
  EXPECT_EQ(changed_lines(render_swap_script(ScriptKind::Posix), render_swap_script(ScriptKind::Posix, fast)),
            (std::vector<std::string>{"WAIT_STEP=0.5 -> WAIT_STEP=0.05", "WAIT_TRIES=360 -> WAIT_TRIES=40",
                                      "SETTLE=1 -> SETTLE=0.1", "MOVE_TRIES=20 -> MOVE_TRIES=3",
                                      "MOVE_STEP=1 -> MOVE_STEP=0.25"}));
  // PowerShell gets step and tries multiplied into one wait in milliseconds: 0.5 s times 360 is
  // 180000, and 0.05 s times 40 is 2000. The shell script keeps the two apart.
  EXPECT_EQ(changed_lines(render_swap_script(ScriptKind::PowerShell), render_swap_script(ScriptKind::PowerShell, fast)),
            (std::vector<std::string>{"$WaitMs = 180000 -> $WaitMs = 2000", "$SettleMs = 1000 -> $SettleMs = 100",
                                      "$MoveTries = 20 -> $MoveTries = 3", "$MoveStepMs = 1000 -> $MoveStepMs = 250"}));

  // Both POSIX renderings parse.
  test::TempDir tmp;
  for (const SwapTimings& t : {SwapTimings{}, fast}) {
    test::write_text(tmp / "swap.sh", render_swap_script(ScriptKind::Posix, t));
    // With -n the shell checks the syntax and runs none of the commands, so no swap happens here.
    const auto r = util::run({"/bin/sh", "-n", (tmp / "swap.sh").string()});
    EXPECT_TRUE(r.ok()) << r.err;
  }
}

}  // namespace
}  // namespace vv::selfupdate
