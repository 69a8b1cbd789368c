#include "veltrinvoice/util/fs.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/special_files.h"
#include "support/test_env.h"

namespace vv::util {
namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(ReadFile, ReadsARegularFileAndALinkToOne) {
  test::TempDir tmp;
  test::write_text(tmp / "a.json", "{\"a\": 1}");
  fs::create_symlink(tmp / "a.json", tmp / "link.json");
  for (const char* name : {"a.json", "link.json"}) {
    std::string out = "stale";
    std::error_code ec;
    EXPECT_TRUE(read_file(tmp / name, out, ec)) << name;
    EXPECT_EQ(out, "{\"a\": 1}") << name;
  }
  std::string out;
  std::error_code ec;
  EXPECT_FALSE(read_file(tmp / "missing.json", out, ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

// Reads `p` in the calling (child) process with 5 s and 2 GiB of address space, then exits 0
// when the read failed with a reason and gave nothing.
[[noreturn]] void read_in_bounds(const fs::path& p) {
  ::alarm(5);
  const rlimit limit{std::uintmax_t{2} << 30, std::uintmax_t{2} << 30};
  ::setrlimit(RLIMIT_AS, &limit);
  std::string out;
  std::error_code ec;
  const bool ok = read_file(p, out, ec);
  std::_Exit(!ok && ec && out.empty() ? 0 : 1);
}

// Each read runs in a child process: one that never ends or grows without bound fails the
// test instead of stalling the run or filling memory.
TEST(ReadFile, RefusesAnythingButARegularFileWithoutWaiting) {
  test::TempDir tmp;
  test::make_fifo(tmp / "fifo");
  fs::create_symlink("/dev/zero", tmp / "zero");
  fs::create_symlink(tmp / "fifo", tmp / "link-to-fifo");
  fs::create_directories(tmp / "folder");
  for (const char* name : {"fifo", "zero", "link-to-fifo", "folder"})
    EXPECT_EXIT(read_in_bounds(tmp / name), ::testing::ExitedWithCode(0), "") << name;
}

TEST(ReadFile, AFileOverItsCapIsRefusedUnread) {
  test::TempDir tmp;
  test::write_text(tmp / "a", std::string(100, 'x'));
  std::string out;
  std::error_code ec;
  EXPECT_TRUE(read_file(tmp / "a", out, ec, 100));
  EXPECT_EQ(out.size(), 100u);
  EXPECT_FALSE(read_file(tmp / "a", out, ec, 99));
  EXPECT_EQ(ec, FileError::too_large);
  EXPECT_TRUE(out.empty());
  // A sparse 8 GiB file is turned down by its size, before a byte is read.
  test::write_text(tmp / "huge", "");
  fs::resize_file(tmp / "huge", std::uintmax_t{8} << 30);
  EXPECT_FALSE(read_file(tmp / "huge", out, ec));
  EXPECT_EQ(ec, FileError::too_large);
  EXPECT_EQ(ec.message(), "file is larger than expected");
}

TEST(MoveAside, KeepsEverythingOwnerOnlyAndNeverReplaces) {
  test::TempDir tmp;
  const fs::path file = tmp / "config.json";
  std::vector<fs::path> moved;
  for (int i = 0; i < 3; ++i) {
    test::write_text(file, "v" + std::to_string(i));
    ::chmod(file.c_str(), i == 0 ? 0644 : 0);
    std::error_code ec;
    auto to = move_aside(file, ".unreadable-", ec);
    ASSERT_TRUE(to) << ec.message();
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    EXPECT_EQ(mode_of(*to), 0600u);
    moved.push_back(*to);
  }
  // Three moves within a second or two: distinct names, each holding its own bytes.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(test::read_text(moved[i]), "v" + std::to_string(i));
    EXPECT_EQ(moved[i].filename().string().rfind("config.json.unreadable-", 0), 0u) << moved[i];
  }
  EXPECT_NE(moved[0], moved[1]);
  EXPECT_NE(moved[1], moved[2]);

  // A folder becomes 0700; a link moves itself, and what it points at keeps its mode.
  fs::create_directories(file);
  std::error_code ec;
  auto dir = move_aside(file, ".unreadable-", ec);
  ASSERT_TRUE(dir);
  EXPECT_EQ(mode_of(*dir), 0700u);
  test::write_text(tmp / "target", "t");
  ::chmod((tmp / "target").c_str(), 0644);
  fs::create_symlink(tmp / "target", file);
  auto link = move_aside(file, ".unreadable-", ec);
  ASSERT_TRUE(link);
  EXPECT_TRUE(fs::is_symlink(*link));
  EXPECT_EQ(mode_of(tmp / "target"), 0644u);

  EXPECT_FALSE(move_aside(tmp / "missing", ".unreadable-", ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST(EnsureDir, AnExistingPrivateFolderIsTightenedAndOthersAreLeftAlone) {
  test::TempDir tmp;
  const fs::path priv = tmp / "profile", shared = tmp / "shared";
  fs::create_directories(priv);
  fs::create_directories(shared);
  ::chmod(priv.c_str(), 0777);
  ::chmod(shared.c_str(), 0755);
  std::error_code ec;
  EXPECT_TRUE(ensure_dir(priv, true, ec));
  EXPECT_TRUE(ensure_dir(shared, false, ec));
  EXPECT_EQ(mode_of(priv), 0700u);
  EXPECT_EQ(mode_of(shared), 0755u);
  // A new leaf is private from the start, its new parents are not.
  EXPECT_TRUE(ensure_dir(tmp / "new" / "leaf", true, ec));
  EXPECT_EQ(mode_of(tmp / "new" / "leaf"), 0700u);
}

}  // namespace
}  // namespace vv::util
