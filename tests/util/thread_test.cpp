/*
 * Follows a NamedThread from start to join: the name seen inside it and in live_threads(), the
 * stop token passed to its callable, stopping on destruction or move assignment, and the fate of
 * an exception that leaves the callable. Tests share locals with their threads by reference, so
 * they read them under a lock, through an atomic, or after join(). The failure handler outlives
 * the test that installs it, so that test resets it at its end.
 */
#include "veltrinvoice/util/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

using vv::util::NamedThread;

namespace {
bool listed(const std::string& name) {
  for (auto& t : vv::util::live_threads())
    if (t.name == name) return true;
  return false;
}
}  // namespace

TEST(NamedThread, RunsWithItsNameArgumentsAndStopToken) {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  std::string seen_name;
  int seen_arg = 0;
  NamedThread t(
      "poller",
      [&](std::stop_token st, int arg) {
        {
          std::lock_guard lock(mu);
          seen_name = vv::util::current_thread_name();
          seen_arg = arg;
          inside = true;
        }
        cv.notify_all();
        std::unique_lock lock(mu);
        // The wait gives up mu while blocked, which lets the test thread take the lock. The _any
        // variant is needed because std::condition_variable takes no stop token.
        std::condition_variable_any cva;
        cva.wait(lock, st, [] { return false; });  // until asked to stop
      },
      42);
  {
    // Before inside is set, the name and argument may still be unwritten. The predicate also
    // covers a notification sent before this wait starts.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inside; });
  }
  EXPECT_EQ(t.name(), "poller");
  EXPECT_EQ(seen_name, "poller");
  EXPECT_EQ(seen_arg, 42);
  EXPECT_TRUE(listed("poller"));
  t.request_stop();
  t.join();
  EXPECT_FALSE(listed("poller"));
}

TEST(NamedThread, DestructionAndMoveAssignmentStopAndJoin) {
  std::atomic<int> finished{0};
  auto worker = [&](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::yield();
    finished++;
  };
  {
    NamedThread a("a", worker);
    NamedThread b("b", worker);
    a = std::move(b);  // the thread "a" held is stopped and joined here
    // One worker has ended by now; the other still runs, owned by a, and brings the count to 2
    // when the scope closes. The moved-from b adds nothing.
    EXPECT_EQ(finished.load(), 1);
    EXPECT_EQ(a.name(), "b");
  }
  EXPECT_EQ(finished.load(), 2);
}

TEST(NamedThread, OrderlyExitIsNotAFailureAndPlainCallablesWork) {
  int ran = 0;
  NamedThread("plain", [&] { ran = 1; }).join();
  EXPECT_EQ(ran, 1);
  testing::internal::CaptureStderr();
  NamedThread("leaving", [] { throw vv::util::ThreadExit{}; }).join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // A real failure: on standard error while nothing above util took it over, else to the
  // installed handler, which may itself fail without ending anything.
  testing::internal::CaptureStderr();
  NamedThread("failing", [] { throw std::runtime_error("boom"); }).join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unhandled exception on thread 'failing': boom\n");
  // Static storage lets the lambda below write to it without a capture.
  static std::string handled;
  vv::util::set_thread_failure_handler([](std::string_view name, std::exception_ptr failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      handled = std::string(name) + ": " + e.what();
    }
    throw std::logic_error("the handler failing too");
  });
  testing::internal::CaptureStderr();
  NamedThread("failing-again", [] { throw std::runtime_error("bang"); }).join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(handled, "failing-again: bang");
  vv::util::set_thread_failure_handler(nullptr);
}

TEST(ThreadNames, LongNamesAndUnnamedThreads) {
  std::string long_seen, unnamed_seen;
  std::thread([&] {
    // Linux keeps only 15 bytes of a thread's name, so getting this one back whole means it is
    // also held elsewhere.
    vv::util::set_current_thread_name("a-rather-long-thread-name-for-the-log");
    long_seen = vv::util::current_thread_name();
  }).join();
  EXPECT_EQ(long_seen, "a-rather-long-thread-name-for-the-log");
  std::thread([&] { unnamed_seen = vv::util::current_thread_name(); }).join();
  EXPECT_FALSE(unnamed_seen.empty());  // the OS's name for it
}
