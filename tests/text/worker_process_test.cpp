// The enhancement worker's process on this system, played by the shell: the environment it
// starts in, lines both ways, a kill, a line that never ends, and a descendant that keeps its
// output open. (The Windows half runs the same cases under Wine, tests/wine.)
#include "veltrinvoice/text/worker_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vv::enhance_proc {
namespace {

using namespace std::chrono_literals;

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
  std::optional<std::string> next() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 10s, [&] { return lines_.size() > taken_ || end_; }) || lines_.size() <= taken_)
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
const char* const REPORT = R"(printf '%s %s\n' "$VELTRINVOICE_ROLE" "${VV_PARENT_MARK:--}"; )";

std::unique_ptr<WorkerProcess> start(const std::string& script, Heard& heard, std::optional<util::Environ> env = {},
                                     std::size_t max_line = 4096) {
  std::string error;
  auto w = WorkerProcess::start({{"/bin/sh", "-c", script}, std::nullopt, std::move(env), ROLE}, max_line,
                                heard.lines(), heard.end(), error);
  EXPECT_TRUE(w) << error;
  return w;
}

TEST(WorkerProcess, StartsWithItsRoleTalksInLinesAndIsKilled) {
  ::setenv("VV_PARENT_MARK", "inherited", 1);
  Heard given;
  auto g = start(std::string(REPORT) + "exec /bin/cat", given, util::Environ{{"VV_OTHER", "1"}});
  Heard heard;
  auto w = start(std::string(REPORT) + "exec /bin/cat", heard);
  ::unsetenv("VV_PARENT_MARK");
  ASSERT_TRUE(g && w);
  EXPECT_EQ(given.next(), "enhance_worker -");
  EXPECT_EQ(heard.next(), "enhance_worker inherited");

  std::string error;
  EXPECT_TRUE(w->write("{\"id\": 1}\n{\"id\": 2}\n", error)) << error;
  EXPECT_EQ(heard.next(), "{\"id\": 1}");
  EXPECT_EQ(heard.next(), "{\"id\": 2}");
  EXPECT_TRUE(w->running());
  EXPECT_FALSE(w->wait_exit(0));
  w->kill();
  EXPECT_TRUE(w->wait_exit(5));
  EXPECT_FALSE(w->running());
  EXPECT_EQ(heard.end_within(10s), WorkerProcess::End::Closed);
  EXPECT_FALSE(w->write("late\n", error));
  EXPECT_EQ(error, "Broken pipe");
  w->close_input();
  EXPECT_FALSE(w->write("later\n", error));
  EXPECT_EQ(error, "input closed");

  // Asked to end, it ends; a line that grows past the limit without its end ends the reading.
  g->terminate();
  EXPECT_TRUE(g->wait_exit(5));
  Heard flooded;
  auto f = start("printf '%01000d' 0; exec /bin/cat", flooded, std::nullopt, 128);
  EXPECT_EQ(flooded.end_within(10s), WorkerProcess::End::Overflow);
}

TEST(WorkerProcess, IsLetGoOfWhileADescendantHoldsItsOutput) {
  Heard heard;
  auto w = start("/bin/sleep 30 & echo $!; exec /bin/cat", heard);
  ASSERT_TRUE(w);
  const auto holder = heard.next();
  ASSERT_TRUE(holder);
  const pid_t sleeper = static_cast<pid_t>(std::stol(*holder));
  w->kill();
  EXPECT_TRUE(w->wait_exit(5));
  EXPECT_FALSE(heard.end_within(300ms)) << "the descendant did not keep the output open";
  const auto t0 = std::chrono::steady_clock::now();
  w.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(heard.end_within(0ms), WorkerProcess::End::Closed);
  EXPECT_EQ(::kill(sleeper, SIGKILL), 0);
}

}  // namespace
}  // namespace vv::enhance_proc
