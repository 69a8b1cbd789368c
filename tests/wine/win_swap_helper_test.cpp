// The update's swap helper started the Windows way, with real processes under Wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "veltrinvoice/update/swap_process.h"
#include "wine_support.h"

namespace vv {
namespace {

namespace fs = std::filesystem;
using selfupdate::detail::HelperProcess;

std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

fs::path temp_root() {
  wchar_t dir[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, dir);
  return fs::path(dir);
}

TEST(WinSwapHelper, StartsInItsOwnFolderWithNothingInheritedAndCanBeKilled) {
  const fs::path dir = selfupdate::detail::make_private_dir(temp_root(), "veltrinvoice-update-");
  ASSERT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(dir.filename().wstring().rfind(L"veltrinvoice-update-", 0), 0u);
  const fs::path second = selfupdate::detail::make_private_dir(temp_root(), "veltrinvoice-update-");
  EXPECT_NE(second, dir);

  // An inheritable object the helper would keep alive only if it received the app's handles.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  const std::wstring probe_name = L"vv-swap-probe-" + std::to_wstring(GetCurrentProcessId());
  HANDLE probe = CreateEventW(&sa, TRUE, FALSE, probe_name.c_str());
  ASSERT_NE(probe, nullptr);
  const fs::path out = dir / "probe.txt";
  HelperProcess helper({narrow(wine_test::self_exe()), "--child", "helper-probe", narrow(out.wstring()), "stay"}, dir);
  CloseHandle(probe);
  EXPECT_GT(helper.pid(), 0);
  ASSERT_TRUE(wine_test::pump_until([&] { return !wine_test::read_small_file(out.wstring()).empty(); }));
  const std::string report = wine_test::read_small_file(out.wstring());
  EXPECT_EQ(report, "cwd|" + std::to_string(FILE_TYPE_CHAR));  // standard output is NUL
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, probe_name.c_str()), nullptr);
  EXPECT_TRUE(selfupdate::detail::process_alive(helper.pid()));
  EXPECT_FALSE(helper.exit_code());
  helper.kill();
  EXPECT_EQ(helper.exit_code(), std::optional<int>(-1));
  EXPECT_FALSE(selfupdate::detail::process_alive(helper.pid()));

  // One that ends at once reports its code; a program that is not there does not start.
  HelperProcess quick({narrow(wine_test::self_exe()), "--child", "helper-probe", narrow((dir / "quick.txt").wstring())}, dir);
  ASSERT_TRUE(wine_test::pump_until([&] { return quick.exit_code().has_value(); }));
  EXPECT_EQ(quick.exit_code(), std::optional<int>(42));
  EXPECT_THROW(HelperProcess({"C:\\no\\such\\helper.exe"}, dir), std::runtime_error);
  // A folder stays busy for a moment as a process that worked in it winds down.
  std::error_code ec;
  fs::remove_all(second, ec);
  wine_test::pump_until([&] { return fs::remove_all(dir, ec), !fs::exists(dir); });
}

TEST(WinSwapHelper, PowerShellComesFromTheSystemRootOrTheSearchPath) {
  wchar_t saved[MAX_PATH] = {};
  const DWORD had = GetEnvironmentVariableW(L"SystemRoot", saved, MAX_PATH);
  const fs::path root = selfupdate::detail::make_private_dir(temp_root(), "vv-systemroot-");
  const fs::path ps = root / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  fs::create_directories(ps.parent_path());
  { std::FILE* f = _wfopen(ps.c_str(), L"wb"); ASSERT_NE(f, nullptr); std::fclose(f); }

  SetEnvironmentVariableW(L"SystemRoot", root.c_str());
  EXPECT_EQ(selfupdate::detail::powershell_path(), narrow(ps.wstring()));
  SetEnvironmentVariableW(L"SystemRoot", (root / "missing").c_str());
  EXPECT_EQ(selfupdate::detail::powershell_path(), "powershell.exe");
  SetEnvironmentVariableW(L"SystemRoot", had ? saved : nullptr);
  fs::remove_all(root);
}

}  // namespace
}  // namespace vv
