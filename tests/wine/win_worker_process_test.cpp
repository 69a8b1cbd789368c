// The enhancement worker's process on Windows, with real processes under Wine: its role and
// environment reach it through the block built for it, it is spoken to line by line over its
// pipes and killed, and it is let go of even while a descendant holds its output open.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "veltrinvoice/text/worker_process.h"
#include "wine_support.h"

namespace vv::enhance_proc {
namespace {

using namespace std::chrono_literals;

std::string exe() {
  const std::wstring w = wine_test::self_exe();
  return std::string(w.begin(), w.end());
}

// What the reader handed on, awaited without polling. Outlives the worker it listens to.
class Heard {
 public:
  WorkerProcess::LineHandler lines() {
    return [this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  WorkerProcess::EndHandler end() {
    return [this](WorkerProcess::End end) {
      std::lock_guard lk(mu_);
      end_ = end;
      cv_.notify_all();
    };
  }
  std::optional<std::string> next(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return lines_.size() > taken_ || end_; }) || lines_.size() <= taken_)
      return std::nullopt;
    return lines_[taken_++];
  }
  std::optional<WorkerProcess::End> end_within(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return end_.has_value(); });
    return end_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::size_t taken_ = 0;
  std::optional<WorkerProcess::End> end_;
};

const util::Environ ROLE = {{"VELTRINVOICE_ROLE", "enhance_worker"}};

TEST(WinWorkerProcess, TheRoleAndTheEnvironmentReachTheWorker) {
  // Our own environment holds the role's name in another spelling, which the role replaces.
  ASSERT_TRUE(SetEnvironmentVariableW(L"veltrinvoice_role", L"stale"));
  ASSERT_TRUE(SetEnvironmentVariableW(L"VV_WINE_INHERITED", L"yes"));
  util::Environ noted = ROLE;
  noted["VV_WINE_NOTE"] = "caf\u00e9 \u2713";
  struct Case {
    const char* name;
    std::optional<util::Environ> env;
    util::Environ set;
    std::optional<std::string> report;  // none: the worker refuses to run
  };
  const std::vector<Case> cases = {
      {"inherited, with the role set", std::nullopt, noted, "role=enhance_worker copies=1 note=caf\u00e9 \u2713 inherited=yes"},
      {"a given environment", util::Environ{{"VV_WINE_NOTE", "only this"}}, ROLE,
       "role=enhance_worker copies=1 note=only this inherited=-"},
      {"no role", std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Heard heard;
    std::string error;
    auto w = WorkerProcess::start({{exe(), "--child", "enhance-worker"}, std::nullopt, c.env, c.set}, 4096,
                                  heard.lines(), heard.end(), error);
    ASSERT_TRUE(w) << error;
    EXPECT_EQ(heard.next(), c.report);
    if (!c.report) {
      EXPECT_EQ(heard.end_within(10s), WorkerProcess::End::Closed);
      EXPECT_TRUE(w->wait_exit(5));
    }
  }
  SetEnvironmentVariableW(L"veltrinvoice_role", nullptr);
  SetEnvironmentVariableW(L"VV_WINE_INHERITED", nullptr);

  std::string error;
  EXPECT_FALSE(WorkerProcess::start({{exe(), "--child", "enhance-worker"}, std::nullopt, std::nullopt, {{"A=B", "1"}}},
                                    4096, [](std::string_view) {}, [](WorkerProcess::End) {}, error));
  EXPECT_EQ(error, "environment variable \"A=B\": the name holds '=' or NUL");
  EXPECT_FALSE(WorkerProcess::start({{"C:\\no\\such\\worker.exe"}, std::nullopt, std::nullopt, ROLE}, 4096,
                                    [](std::string_view) {}, [](WorkerProcess::End) {}, error));
  EXPECT_NE(error.find("CreateProcessW failed (error "), std::string::npos) << error;
}

TEST(WinWorkerProcess, TalksLineByLineAndIsKilled) {
  Heard heard;
  std::string error;
  auto w = WorkerProcess::start({{exe(), "--child", "enhance-worker"}, std::nullopt, std::nullopt, ROLE}, 4096,
                                heard.lines(), heard.end(), error);
  ASSERT_TRUE(w) << error;
  ASSERT_TRUE(heard.next());
  const std::string request = "{\"cmd\": \"generate\", \"user\": \"a \\u00e9\", \"id\": 1}";
  EXPECT_TRUE(w->write(request + "\n{\"cmd\": \"prepare\", \"id\": 2}\n", error)) << error;
  EXPECT_EQ(heard.next(), request);
  EXPECT_EQ(heard.next(), "{\"cmd\": \"prepare\", \"id\": 2}");
  EXPECT_TRUE(w->running());
  EXPECT_TRUE(wine_test::process_alive(static_cast<DWORD>(w->pid())));
  EXPECT_FALSE(w->wait_exit(0));

  w->kill();
  EXPECT_TRUE(w->wait_exit(5));
  EXPECT_FALSE(w->running());
  EXPECT_EQ(heard.end_within(10s), WorkerProcess::End::Closed);
  EXPECT_FALSE(w->write("late\n", error));
  EXPECT_NE(error.find("WriteFile failed (error "), std::string::npos) << error;
  w->close_input();
  EXPECT_FALSE(w->write("later\n", error));
  EXPECT_EQ(error, "input closed");

  // An unfinished line past the limit ends the reading; the worker is killed when let go.
  Heard flooded;
  auto v = WorkerProcess::start({{exe(), "--child", "enhance-worker"}, std::nullopt, std::nullopt, ROLE}, 128,
                                flooded.lines(), flooded.end(), error);
  ASSERT_TRUE(v) << error;
  ASSERT_TRUE(flooded.next());
  EXPECT_TRUE(v->write("flood\n", error)) << error;
  EXPECT_EQ(flooded.end_within(10s), WorkerProcess::End::Overflow);
  const DWORD pid = static_cast<DWORD>(v->pid());
  v.reset();
  EXPECT_FALSE(wine_test::process_alive(pid));

  EXPECT_NE(own_executable().find("vv_wine_tests.exe"), std::string::npos) << own_executable();
  EXPECT_GT(logical_cpus(), 0u);
  EXPECT_GT(total_memory_bytes().value_or(0), 1e8);
}

// The worker's descendant keeps the output pipe open after the worker is killed, so its end
// never comes; letting the worker go must still end the reader, and promptly.
TEST(WinWorkerProcess, IsLetGoOfWhileADescendantHoldsItsOutput) {
  Heard heard;
  std::string error;
  auto w = WorkerProcess::start({{exe(), "--child", "enhance-worker"}, std::nullopt, std::nullopt, ROLE}, 4096,
                                heard.lines(), heard.end(), error);
  ASSERT_TRUE(w) << error;
  ASSERT_TRUE(heard.next());
  ASSERT_TRUE(w->write("hold\n", error)) << error;
  const auto holder_line = heard.next();
  ASSERT_TRUE(holder_line && holder_line->rfind("holder=", 0) == 0);
  const DWORD holder = static_cast<DWORD>(std::stoul(holder_line->substr(7)));
  ASSERT_NE(holder, 0u);
  w->kill();
  EXPECT_TRUE(w->wait_exit(5));
  EXPECT_FALSE(heard.end_within(300ms)) << "the holder did not keep the output open";

  const auto t0 = std::chrono::steady_clock::now();
  w.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(heard.end_within(0ms), WorkerProcess::End::Closed);
  EXPECT_TRUE(wine_test::process_alive(holder));
  wine_test::kill_pid(holder);
}

}  // namespace
}  // namespace vv::enhance_proc
