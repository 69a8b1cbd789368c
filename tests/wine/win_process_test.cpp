// The Windows process runner and the instance lock, with real processes under Wine.
#include <gtest/gtest.h>

#include <string>

#include "veltrinvoice/core/instance_lock_win.h"
#include "veltrinvoice/util/win_process.h"
#include "wine_support.h"

namespace vv {
namespace {

std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

std::wstring temp_path(const wchar_t* name) {
  wchar_t dir[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, dir);
  std::wstring p = std::wstring(dir) + name + std::to_wstring(GetCurrentProcessId());
  DeleteFileW(p.c_str());
  return p;
}

TEST(WinWorkerProcess, TalksOverPipesWithoutAWindowAndIsKilled) {
  auto worker = util::win::spawn_piped({narrow(wine_test::self_exe()), "--child", "echo"}, std::nullopt,
                                       util::win::BELOW_NORMAL_PRIORITY);
  ASSERT_NE(worker.process, nullptr) << worker.error;
  ASSERT_TRUE(util::win::write_all(worker.stdin_write, "{\"cmd\": \"ping\", \"text\": \"a b\"}\n"));
  EXPECT_EQ(util::win::read_line(worker.stdout_read), std::optional<std::string>("{\"cmd\": \"ping\", \"text\": \"a b\"}"));
  EXPECT_FALSE(util::win::wait_exit(worker, 0));
  util::win::close_process(worker);
  EXPECT_EQ(worker.process, nullptr);

  const auto missing = util::win::spawn_piped({"C:\\no\\such\\program.exe"}, std::nullopt);
  EXPECT_EQ(missing.process, nullptr);
  EXPECT_NE(missing.error.find("CreateProcessW failed (error "), std::string::npos) << missing.error;
  EXPECT_GT(util::win::total_memory_bytes().value_or(0), 1e8);
}

TEST(WinInstanceLock, OneHolderAtATimeAndThePidFieldNamesIt) {
  const std::wstring path = temp_path(L"vv-lock-a-");
  auto first = single_instance::win::try_lock_file(narrow(path));
  ASSERT_NE(first.handle, nullptr);
  // A second handle of the same process is refused like any other.
  EXPECT_EQ(single_instance::win::try_lock_file(narrow(path)).handle, nullptr);
  EXPECT_EQ(single_instance::win::read_holder_pid(narrow(path)), std::optional<long>(GetCurrentProcessId()));
  single_instance::win::release_lock_file(first.handle);
  auto again = single_instance::win::try_lock_file(narrow(path));
  EXPECT_NE(again.handle, nullptr);
  single_instance::win::release_lock_file(again.handle);
  EXPECT_TRUE(single_instance::win::try_lock_file("C:\\no\\such\\folder\\instance.lock").open_error.has_value());
}

// The app takes the lock, starts its worker and dies; the worker lives on. A third process
// must get the lock. Wine frees a byte lock when the locking process ends even while an
// inherited handle lives on, so what the worker received is shown through a probe: an
// inheritable named event the holder made before starting it. With the handle list the event
// dies with the holder; with plain inheritance the worker keeps it (and on Windows the lock).
TEST(WinInstanceLock, AThirdProcessTakesItOnceTheHolderEndsWhileItsWorkerLives) {
  for (const bool leaky : {false, true}) {
    SCOPED_TRACE(leaky ? "inherited handles" : "handle list");
    const std::wstring lock = temp_path(leaky ? L"vv-lock-leaky-" : L"vv-lock-b-");
    const std::wstring out = temp_path(L"vv-worker-pid-");
    wine_test::Child holder;
    ASSERT_TRUE(wine_test::start_child(holder, wine_test::self_exe(),
                                       L"--child lock-holder \"" + lock + L"\" \"" + out + L"\"" + (leaky ? L" leaky" : L"")));
    ASSERT_EQ(holder.wait(20000), 0u);
    const DWORD worker = static_cast<DWORD>(std::stoul(wine_test::read_small_file(out)));
    EXPECT_TRUE(wine_test::process_alive(worker));
    const std::wstring probe = L"vv-inherit-probe-" + std::to_wstring(holder.pi.dwProcessId);
    HANDLE kept = OpenEventW(SYNCHRONIZE, FALSE, probe.c_str());
    EXPECT_EQ(kept != nullptr, leaky);
    if (kept) CloseHandle(kept);
    if (!leaky) {
      auto third = single_instance::win::try_lock_file(narrow(lock));
      EXPECT_NE(third.handle, nullptr);
      single_instance::win::release_lock_file(third.handle);
    }
    wine_test::kill_pid(worker);
  }
}

}  // namespace
}  // namespace vv
