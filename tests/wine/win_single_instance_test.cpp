// The instance guard's own entry points between real processes under Wine: the running copy
// answers a show request, a hung one leaves the refused copy to its notice, and once the
// running copy dies its worker, still alive, does not keep the guard from the next start.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "veltrinvoice/core/single_instance.h"
#include "wine_support.h"

namespace vv {
namespace {

namespace fs = std::filesystem;

TEST(WinSingleInstance, HandOverAnsweredUnansweredAndTakenOnceTheAppDiesUnderItsWorker) {
  const fs::path dir = fs::temp_directory_path() / ("vv-guard-" + std::to_string(GetCurrentProcessId()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  const fs::path out = fs::temp_directory_path() / ("vv-guard-worker-" + std::to_string(GetCurrentProcessId()));
  fs::remove(out, ec);
  single_instance::forget_held_for_tests();

  wine_test::Child app;
  ASSERT_TRUE(wine_test::start_child(app, wine_test::self_exe(),
                                     L"--child guard \"" + dir.wstring() + L"\" \"" + out.wstring() + L"\""));
  ASSERT_TRUE(wine_test::pump_until([&] { return !wine_test::read_small_file(out.wstring()).empty() || !app.running(); },
                                    std::chrono::seconds(20)));
  ASSERT_TRUE(app.running()) << "the guard child ended with " << app.wait(0);
  const DWORD worker = static_cast<DWORD>(std::stoul(wine_test::read_small_file(out.wstring())));
  EXPECT_EQ(single_instance::holder_pid(dir), std::optional<long>(app.pi.dwProcessId));
  EXPECT_EQ(single_instance::acquire(dir, 0.0), nullptr);

  std::optional<std::optional<long>> noticed;
  const auto notify = [&](std::optional<long> pid) {
    noticed = pid;
    return true;
  };
  EXPECT_EQ(single_instance::hand_over(dir, 10.0, 0.02, notify), single_instance::SHOWN);
  EXPECT_FALSE(noticed.has_value());
  // It answers only once: the second launch waits out its window and names the holder.
  EXPECT_EQ(single_instance::hand_over(dir, 0.3, 0.02, notify), single_instance::UNANSWERED);
  EXPECT_EQ(noticed, std::optional<std::optional<long>>(std::optional<long>(app.pi.dwProcessId)));
  EXPECT_FALSE(fs::exists(dir / SHOW_REQUEST_NAME));

  // The app dies; the worker it started lives on and must not carry the lock.
  TerminateProcess(app.pi.hProcess, 1);
  app.wait(5000);
  EXPECT_TRUE(wine_test::process_alive(worker));
  EXPECT_EQ(single_instance::hand_over(dir, 10.0, 0.02, notify), single_instance::ACQUIRED);
  ASSERT_NE(single_instance::held(), nullptr);
  EXPECT_TRUE(single_instance::held()->held());
  EXPECT_EQ(single_instance::holder_pid(dir), std::optional<long>(GetCurrentProcessId()));
  EXPECT_TRUE(single_instance::release_held());
  EXPECT_TRUE(single_instance::reacquire(0.0));

  wine_test::kill_pid(worker);
  single_instance::forget_held_for_tests();
  fs::remove_all(dir, ec);
  fs::remove(out, ec);
}

}  // namespace
}  // namespace vv
