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
  const auto dir = _user_app_dir();
  EXPECT_EQ(dir, home.path() / ".config" / "VeltrinVoice" / "dev");  // tests link the source-run profile
  EXPECT_EQ(quit_request_path(), dir / "quit.request");
  EXPECT_EQ(show_request_path(), dir / "show.request");
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".config"));
}

}  // namespace
}  // namespace vv
