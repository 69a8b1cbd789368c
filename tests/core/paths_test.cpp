/*
 * Works out the per-user folder for each operating system and checks that tightening makes an
 * existing one private. The table test passes system, profile, environment and home as arguments,
 * so the rows for other systems run on any host. The next test goes through the real process
 * environment instead. The last one builds a tree on disk, opens its modes wide and tightens it
 * twice, using the returned count to tell changes from visits.
 */
#include "veltrinvoice/core/paths.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace vv {
namespace {

TEST(UserAppDir, FollowsTheOperatingSystemTable) {
  struct Case {
    OsKind os;
    bool packaged;
    util::Environ env;
    std::string expected;
  };
  const std::string home = "/home/ada";
  // Each system heeds its own variable only: XDG_CONFIG_HOME has no effect in the Windows and
  // macOS rows. A variable set to an empty text counts as unset. A run that is not packaged adds
  // "dev" last, so /xdg gives /xdg/VeltrinVoice/dev.
  const Case cases[] = {
      {OsKind::Other, true, {}, "/home/ada/.config/VeltrinVoice"},
      {OsKind::Other, false, {}, "/home/ada/.config/VeltrinVoice/dev"},
      {OsKind::Other, true, {{"XDG_CONFIG_HOME", "/xdg"}}, "/xdg/VeltrinVoice"},
      {OsKind::Other, false, {{"XDG_CONFIG_HOME", "/xdg"}}, "/xdg/VeltrinVoice/dev"},
      {OsKind::Other, true, {{"XDG_CONFIG_HOME", ""}}, "/home/ada/.config/VeltrinVoice"},
      {OsKind::Windows, true, {{"APPDATA", "/roam"}}, "/roam/VeltrinVoice"},
      {OsKind::Windows, true, {{"APPDATA", ""}}, "/home/ada/AppData/Roaming/VeltrinVoice"},
      {OsKind::Windows, false, {}, "/home/ada/AppData/Roaming/VeltrinVoice/dev"},
      {OsKind::Windows, true, {{"XDG_CONFIG_HOME", "/xdg"}}, "/home/ada/AppData/Roaming/VeltrinVoice"},
      {OsKind::MacOS, true, {{"XDG_CONFIG_HOME", "/xdg"}}, "/home/ada/Library/Application Support/VeltrinVoice"},
      {OsKind::MacOS, false, {}, "/home/ada/Library/Application Support/VeltrinVoice/dev"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(user_app_dir_for(c.os, c.packaged, c.env, home).string(), c.expected);
  }
}

TEST(UserAppDir, ComputingCreatesNothingAndRequestFilesLiveInside) {
  test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  // Both variables must be settled before this call, because a leftover XDG_CONFIG_HOME would win
  // over the temporary HOME.
  const auto dir = _user_app_dir();
  EXPECT_EQ(dir, home.path() / ".config" / "VeltrinVoice" / "dev");  // tests link the source-run profile
  EXPECT_EQ(quit_request_path(), dir / "quit.request");
  EXPECT_EQ(show_request_path(), dir / "show.request");
  // The parent folder is checked, so even a partly created path would be noticed.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".config"));
}

TEST(UserAppDir, TighteningMakesTheFolderPrivateWithoutFollowingLinks) {
  namespace fs = std::filesystem;
  test::TempDir tmp;
  const fs::path dir = tmp / "VeltrinVoice";
  const fs::path outside = tmp / "dotfiles.json";
  test::write_text(dir / "config.json", "{}");
  test::write_text(dir / "history.json", "[]");
  test::write_text(dir / "history_images" / "a.png", "png");
  test::write_text(dir / "logs" / "session.log", "log");
  test::write_text(dir / "dev" / "history_images" / "deep.png", "png");
  test::write_text(outside, "{}");
  fs::create_symlink(outside, dir / "mcp-clients.json");
  // symlink_status describes the entry itself, where status would report the target of a link. The
  // mask keeps just the nine read, write and execute bits.
  auto mode = [](const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; };
  auto set = [](const fs::path& p, fs::perms m) { fs::permissions(p, m); };
  const auto wide_dir = fs::perms::all, wide_file = fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::group_write |
                                                    fs::perms::others_read | fs::perms::others_write;
  // The modes are set explicitly because those of newly created entries depend on the umask. The
  // empty name stands for the top folder itself.
  for (const char* d : {"", "history_images", "logs", "dev", "dev/history_images"}) set(dir / d, wide_dir);
  for (const char* f : {"config.json", "history.json", "history_images/a.png", "logs/session.log",
                        "dev/history_images/deep.png"})
    set(dir / f, wide_file);
  set(outside, wide_file);

  // Nine is five folders plus four files. The picture under dev/history_images lies too deep and
  // the link is skipped, so neither is counted.
  EXPECT_EQ(tighten_user_app_dir(dir), 9);
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  for (const char* d : {"", "history_images", "logs", "dev", "dev/history_images"})
    EXPECT_EQ(mode(dir / d), fs::perms::owner_all) << d;
  for (const char* f : {"config.json", "history.json", "history_images/a.png", "logs/session.log"})
    EXPECT_EQ(mode(dir / f), rw) << f;
  // Two levels only; a link is never followed, so what it points at keeps its mode.
  EXPECT_EQ(mode(dir / "dev" / "history_images" / "deep.png"), wide_file);
  EXPECT_EQ(mode(outside), wide_file);
  // The count is of modes changed, not entries seen, so a second pass gives 0. A missing folder
  // also gives 0 and is not an error.
  EXPECT_EQ(tighten_user_app_dir(dir), 0);
  EXPECT_EQ(tighten_user_app_dir(tmp / "missing"), 0);
}

}  // namespace
}  // namespace vv
