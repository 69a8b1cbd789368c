// The await-capture connector as a real process: it looks at the bridge's state file before
// it does anything else, so that file must never stall it.
#include "veltrinvoice/bridge/mcp_await.h"

#include <gtest/gtest.h>

#include "support/special_files.h"
#include "support/test_env.h"
#include "veltrinvoice/util/subprocess.h"

namespace fs = std::filesystem;

TEST(AwaitCapture, AStateFileThatIsAFifoOrADeviceStallsNothing) {
  for (const char* kind : {"fifo", "zero"}) {
    SCOPED_TRACE(kind);
    vv::test::TempDir home;
    const fs::path state = home.path() / ".config" / "VeltrinVoice" / "dev" / "mcp-bridge.json";
    if (std::string(kind) == "fifo") {
      vv::test::make_fifo(state);
    } else {
      fs::create_directories(state.parent_path());
      fs::create_symlink("/dev/zero", state);
    }
    vv::util::RunOptions opts;
    opts.env = vv::test::isolated_env(home.path());
    opts.timeout_s = 15;
    const auto r = vv::util::run({vv::test::source_exe(), "--await-capture", "--timeout", "1"}, opts);
    ASSERT_TRUE(r.started) << r.error;
    ASSERT_FALSE(r.timed_out);  // stop here rather than read a device without end
    EXPECT_EQ(r.exit_code, 2) << r.err;  // unavailable: no running bridge
    EXPECT_NE(r.out.find("\"app_down\""), std::string::npos) << r.out;
  }
}
