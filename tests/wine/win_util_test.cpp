// The plumbing's Windows halves on the real calls: the process runner, the file helpers and the
// program's own path.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "veltrinvoice/util/env.h"
#include "veltrinvoice/util/executable.h"
#include "veltrinvoice/util/fs.h"
#include "veltrinvoice/util/subprocess.h"
#include "wine_support.h"

namespace vv::util {
namespace {

// Checks the program's own path, the process runner and the file helpers against the real system,
// using this test program as the child and a temp folder named after the process id. The file test
// is one chain: the same state.json is written, replaced, read, moved aside and created again, so
// each step relies on the one before. The utf8 helper asks for the byte count first and then fills
// a string of that size.
std::string utf8(const std::wstring& w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

TEST(WinUtil, OwnExecutableIsThisProgram) {
  EXPECT_EQ(own_executable().value_or(""), utf8(wine_test::self_exe()));
}

TEST(WinUtil, RunFeedsInputCapturesOutputAndEndsOnTimeOut) {
  const std::string self = utf8(wine_test::self_exe());
  RunOptions opt;
  opt.stdin_text = "first\nsecond\n";
  // The child echoes until its input ends, so a clean exit also shows that the runner closes the
  // pipe after the text.
  RunResult r = run({self, "--child", "echo"}, opt);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.out, "first\nsecond\n");

  RunOptions slow;
  slow.timeout_s = 0.5;
  r = run({self, "--child", "sleep"}, slow);
  // A timeout is reported apart from a failed start: the child did run, yet the result is not ok.
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());

  r = run({"vv-no-such-program"});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, "program not found: vv-no-such-program");
  // A bare name is looked up on PATH with the system's extensions.
  const auto cmd = which("cmd");
  ASSERT_TRUE(cmd.has_value());
  // The last seven characters are the length of "cmd.exe". Case is ignored because the extension
  // may be found as .EXE.
  EXPECT_EQ(CompareStringOrdinal(std::wstring(cmd->end() - 7, cmd->end()).c_str(), -1, L"cmd.exe", -1, TRUE), CSTR_EQUAL)
      << *cmd;
}

TEST(WinUtil, FileHelpersWriteReadAndMoveAside) {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  const fs::path dir = fs::path(tmp) / (L"vv-util-" + std::to_wstring(GetCurrentProcessId())) / L"inner";
  std::error_code ec;
  // Neither folder level exists yet, so the parent has to be created as well.
  ASSERT_TRUE(ensure_dir(dir, true, ec)) << ec.message();
  const fs::path file = dir / L"state.json";
  ASSERT_TRUE(write_file_atomic(file, "one\ntwo\n", 0600, ec)) << ec.message();
  ASSERT_TRUE(write_file_atomic(file, "three\n", 0600, ec)) << ec.message();  // replaces
  std::string text;
  ASSERT_TRUE(read_file(file, text, ec)) << ec.message();
  EXPECT_EQ(text, "three\n");  // no line-end translation
  // The file holds 6 bytes, so a limit of 3 must refuse it.
  EXPECT_FALSE(read_file(file, text, ec, 3));
  EXPECT_EQ(ec, make_error_code(FileError::too_large));
  EXPECT_FALSE(read_file(dir, text, ec));
  EXPECT_EQ(ec, make_error_code(FileError::not_a_regular_file));
  // The path is taken by a file, so it cannot become a folder.
  EXPECT_FALSE(ensure_dir(file, false, ec));

  const auto stamp = file_stamp(file);
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->size, 6u);
  // As Unix time, 1.6e9 falls in September 2020, so a zero fails here.
  EXPECT_GT(mtime_seconds(file), 1.6e9);
  // Unlike write_file_atomic, this must not replace a file that exists.
  EXPECT_FALSE(write_new_file(file, "x", 0600, ec));
  EXPECT_EQ(ec, std::errc::file_exists);

  const auto moved = move_aside(file, ".old-", ec);
  ASSERT_TRUE(moved.has_value()) << ec.message();
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(write_new_file(file, "four", 0600, ec)) << ec.message();
  const auto again = move_aside(file, ".old-", ec);  // same second: a numbered name
  ASSERT_TRUE(again.has_value()) << ec.message();
  EXPECT_NE(*again, *moved);
  // The second move must not have overwritten the first copy, which still holds the original text.
  ASSERT_TRUE(read_file(*moved, text, ec));
  EXPECT_EQ(text, "three\n");
  fs::remove_all(dir.parent_path(), ec);
}

}  // namespace
}  // namespace vv::util
