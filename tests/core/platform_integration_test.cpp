/*
 * Checks the names and icons by which the system recognises the running program: the kernel's
 * process name, Qt's application identity, the logo file and the Windows taskbar identity. The
 * first is read back from /proc, so these tests need Linux. The Windows steps run there too,
 * because the fixture installs a fake shell that records each successful request as a line of
 * text, and the tests compare those lines in order. Process name, Qt identity and installed shell
 * are shared by the whole process, so a test sets what it relies on first.
 */
#include "veltrinvoice/core/platform_integration.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <stdexcept>

#include "support/gui_app.h"
#include "support/test_env.h"

namespace vv::platform_integration {
namespace {

namespace fs = std::filesystem;

// The file is read afresh on each call. The kernel ends comm with a newline, which is why the
// expected names carry one.
std::string proc_self(const char* name) { return test::read_text(fs::path("/proc/self") / name); }

TEST(PlatformIdentity, TheProcessListingShowsTheAppNameAfterSetProcessName) {
  testing::internal::CaptureStderr();
  EXPECT_TRUE(set_process_name());
  EXPECT_EQ(proc_self("comm"), "VeltrinVoice\n");
  // The program's own arguments are left as they were.
  EXPECT_NE(proc_self("cmdline").find("test_core"), std::string::npos);

  EXPECT_TRUE(set_process_name("vv-renamed"));
  EXPECT_EQ(proc_self("comm"), "vv-renamed\n");
  EXPECT_TRUE(set_process_name("a-name-longer-than-fifteen-bytes"));
  EXPECT_EQ(proc_self("comm"), "a-name-longer-t\n");  // the kernel keeps 15 bytes
  testing::internal::GetCapturedStderr();
}

TEST(PlatformIdentity, AnUnusableNameLeavesTheTitleAndSaysWhy) {
  // A known name is set first, so that finding it again at the end proves that neither refused
  // call changed anything.
  ASSERT_TRUE(set_process_name("vv-before"));
  EXPECT_FALSE(set_process_name(""));
  // The explicit length of 8 keeps the zero byte and what follows it. Without it the string would
  // end at "bad", a perfectly usable name.
  EXPECT_FALSE(set_process_name(std::string("bad\0name", 8)));
  EXPECT_EQ(proc_self("comm"), "vv-before\n");
}

TEST(PlatformIdentity, QtIdentityIsSetBeforeTheApplicationExists) {
  set_qt_app_identity();
  EXPECT_EQ(QCoreApplication::applicationName(), "VeltrinVoice");
  EXPECT_EQ(QCoreApplication::organizationName(), "VeltrinVoice");
  ASSERT_NE(test::gui_app(), nullptr);
  set_desktop_identity();
  // Window titles end in the product's name, never the internal one; a source run says so.
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), "VeltrinVoice (dev)");
  // An explicit name replaces the display name only; the desktop file name and application name
  // checked below stay as they were.
  set_desktop_identity("Custom");
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), "Custom");
  EXPECT_EQ(QGuiApplication::desktopFileName(), "VeltrinVoice");
  EXPECT_EQ(QCoreApplication::applicationName(), "VeltrinVoice");
}

TEST(PlatformIdentity, LogoCandidatesPreferThePackagedResourcesAndTheIcoForm) {
  // The order matters, as the first existing candidate is used: the folder ranks above the form,
  // and within a folder .ico comes before .png. A source run leaves out the resource folder
  // entirely.
  EXPECT_EQ(logo_candidates(true, "/opt/vv/share/veltrinvoice", "/src/vv"),
            (std::vector<fs::path>{"/opt/vv/share/veltrinvoice/images/app-icon-dark.ico",
                                   "/opt/vv/share/veltrinvoice/images/app-icon-dark.png",
                                   "/src/vv/images/app-icon-dark.ico", "/src/vv/images/app-icon-dark.png"}));
  EXPECT_EQ(logo_candidates(false, "/opt/vv/share/veltrinvoice", "/src/vv"),
            (std::vector<fs::path>{"/src/vv/images/app-icon-dark.ico", "/src/vv/images/app-icon-dark.png"}));
}

TEST(PlatformIdentity, TheFirstExistingLogoFileWins) {
  test::TempDir res, src;
  EXPECT_FALSE(find_logo(true, res.path(), src.path()).has_value());  // no icon anywhere: no value
  test::write_text(res / "images" / "app-icon-dark.png", "png");
  EXPECT_EQ(find_logo(true, res.path(), src.path()), (res / "images" / "app-icon-dark.png").string());
  test::write_text(src / "images" / "app-icon-dark.ico", "ico");
  // The packaged .png still wins over the .ico just added to the source tree, because the resource
  // folder is searched completely first.
  EXPECT_EQ(find_logo(true, res.path(), src.path()), (res / "images" / "app-icon-dark.png").string());
  EXPECT_EQ(find_logo(false, res.path(), src.path()), (src / "images" / "app-icon-dark.ico").string());
  // A folder with the file's name is not a file.
  test::TempDir odd;
  // A plain existence check would accept this folder, so the search has to ask for a regular file.
  fs::create_directories(odd / "images" / "app-icon-dark.ico");
  EXPECT_FALSE(find_logo(false, {}, odd.path()).has_value());
}

TEST(PlatformIdentity, ThisSourceRunFindsTheCommittedIconFile) {
  const auto path = get_logo_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(fs::path(*path).filename(), "app-icon-dark.ico");
  EXPECT_GT(fs::file_size(*path), 1000u);
}

// ---- Windows identity through the shell layer ----------------------------------------------

struct FakeShell : WinShell {
  std::vector<std::string> calls;
  bool fail_small = false;
  bool throw_on_load = false;
  long set_app_user_model_id(const std::wstring& id) override {
    calls.push_back("appid " + QString::fromStdWString(id).toStdString());
    return 0;
  }
  void* load_icon_file(const std::wstring& path, int w, int h) override {
    // The throw comes before the call is recorded, so a load that throws leaves no line in the
    // log, while one that returns null does.
    if (throw_on_load) throw std::runtime_error("access denied");
    calls.push_back("load " + QString::fromStdWString(path).toStdString() + " " + std::to_string(w) + "x" +
                    std::to_string(h));
    if (fail_small && w == 16) return nullptr;
    // The handles are made-up numbers that must not be dereferenced. They differ, so the log shows
    // which icon was sent: width 0 gives 0xB16, any other width 0x5A11.
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(w == 0 ? 0xB16 : 0x5A11));
  }
  void send_set_icon(vv::platform_integration::NativeWindowId hwnd, int which, void* icon) override {
    calls.push_back("seticon " + std::to_string(hwnd) + " " + std::to_string(which) + " " +
                    std::to_string(reinterpret_cast<std::uintptr_t>(icon)));
  }
};

class WindowsIdentity : public ::testing::Test {
 protected:
  void SetUp() override { _set_win_shell(&shell); }
  // The shell is a member of the fixture and dies with it, so the global pointer must be cleared
  // first. The test without a shell also relies on finding it null.
  void TearDown() override { _set_win_shell(nullptr); }
  FakeShell shell;
};

TEST(PlatformIdentityLinux, WithoutAWindowsShellTheWindowsStepsDoNothing) {
  ASSERT_EQ(win_shell(), nullptr);
  set_windows_app_id();
  fix_windows_taskbar_icon(42, "/x/app-icon-dark.ico");
  EXPECT_EQ(windows_app_id(), "VeltrinVoice.App.Dev");  // a source run groups apart from an install
}

TEST_F(WindowsIdentity, TheSourceRunSetsItsOwnApplicationId) {
  set_windows_app_id();
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"appid VeltrinVoice.App.Dev"}));
}

TEST_F(WindowsIdentity, TheTaskbarIconIsLoadedAtItsOwnSizeAndAt16AndSentBigThenSmall) {
  testing::internal::CaptureStderr();
  fix_windows_taskbar_icon(7, "C:/vv/images/app-icon-dark.ico");
  testing::internal::GetCapturedStderr();
  // In the Windows icon message 1 selects the big icon and 0 the small one. The big one therefore
  // gets the handle loaded at 0x0, and the small one the handle loaded at 16x16.
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"load C:/vv/images/app-icon-dark.ico 0x0",
                                                   "load C:/vv/images/app-icon-dark.ico 16x16",
                                                   "seticon 7 1 " + std::to_string(0xB16),
                                                   "seticon 7 0 " + std::to_string(0x5A11)}));
}

TEST_F(WindowsIdentity, OnlyTheIconsThatLoadAreSentAndFailuresOnlyWarn) {
  // An empty path stops before the shell is asked for anything.
  fix_windows_taskbar_icon(7, "");
  EXPECT_TRUE(shell.calls.empty());

  shell.fail_small = true;
  fix_windows_taskbar_icon(9, "icon.ico");
  // Three lines are two loads, the failed one included, and a single send. The missing small icon
  // does not hold back the big one.
  ASSERT_EQ(shell.calls.size(), 3u);
  EXPECT_EQ(shell.calls[2], "seticon 9 1 " + std::to_string(0xB16));

  // The log keeps growing across calls, so it is emptied to make the check for no calls below
  // meaningful.
  shell.calls.clear();
  shell.throw_on_load = true;
  testing::internal::CaptureStderr();
  fix_windows_taskbar_icon(9, "icon.ico");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(shell.calls.empty());
  EXPECT_NE(err.find("Taskbar icon fix failed: access denied"), std::string::npos) << err;
}

}  // namespace
}  // namespace vv::platform_integration
