#pragma once
// The contract tests every live session kind must pass. A session's test file provides a
// harness type and instantiates the suite with it:
//
//   struct MyHarness {
//     // Whether a session whose `finish` timed out still allows the whole-take fallback.
//     static constexpr bool kFallbackAfterTimeout = false;
//     // The exact warning a timed-out `finish` logs, and what a throwing callback's warning
//     // says before ": <the error>".
//     static constexpr const char* kTimeoutWarning = "My session did not finish in time";
//     static constexpr const char* kCallbackWarning = "my on_text callback failed";
//     // A new session; `on_text` is the kind's callback (segments or captions).
//     std::unique_ptr<vv::stt::LiveSession> make(vv::stt::TextCallback on_text);
//     // Capture blocks that, once finished, yield exactly `expected_text()`.
//     std::vector<std::vector<float>> speech_blocks();
//     std::string expected_text();
//     // Work = one unit of the kind's decoding (a decode, a send...). While held, the next
//     // unit of work blocks after it started; `fail_work` makes every later unit fail.
//     void hold_work();
//     void release_work();
//     void fail_work();
//     int work_count();  // units of work started so far
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(MyKind, LiveSessionConformance, ::testing::Types<MyHarness>);
//
// A harness is built fresh for every test and outlives the sessions it made.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log_files.h"
#include "support/test_env.h"
#include "veltrinvoice/stt/live_session.h"

namespace vv::test {

// Records what a session's callback received and on which threads.
struct CallbackLog {
  std::mutex mu;
  std::vector<std::string> texts;
  std::vector<std::thread::id> threads;

  stt::TextCallback callback() {
    return [this](const std::string& text) {
      std::lock_guard lock(mu);
      texts.push_back(text);
      threads.push_back(std::this_thread::get_id());
    };
  }
  size_t count() {
    std::lock_guard lock(mu);
    return texts.size();
  }
};

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Whether a warning whose whole message is `message` was logged after the first `from` lines of
// this process's session log (take `process_log_lines().size()` before the action).
inline bool warning_logged_after(std::size_t from, const std::string& message, double timeout_s = 5.0) {
  const std::string tail = "] " + message;
  return wait_until(
      [&] {
        const std::vector<std::string> lines = process_log_lines();
        for (std::size_t i = from; i < lines.size(); ++i) {
          const std::string& l = lines[i];
          if (l.find("[WARNING") != std::string::npos && l.size() >= tail.size() &&
              l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
            return true;
        }
        return false;
      },
      timeout_s);
}

template <typename Harness>
class LiveSessionConformance : public ::testing::Test {
 protected:
  Harness harness;

  void feed_all(stt::LiveSession& session) {
    for (const auto& block : harness.speech_blocks()) session.feed(block);
  }
  // Holds the work and feeds speech until the first unit of work is under way.
  void feed_until_work_held(stt::LiveSession& session) {
    harness.hold_work();
    int before = harness.work_count();
    feed_all(session);
    ASSERT_TRUE(wait_until([&] { return harness.work_count() > before; }, 20.0)) << "no work started";
  }
};

TYPED_TEST_SUITE_P(LiveSessionConformance);

TYPED_TEST_P(LiveSessionConformance, FreshSessionHasTheContractDefaults) {
  auto session = this->harness.make({});
  EXPECT_FALSE(session->failed());
  EXPECT_TRUE(session->fallback_ok());
  EXPECT_EQ(session->error(), "");
  EXPECT_TRUE(session->segments().empty());
  EXPECT_EQ(session->joined_text(), "");
  // Finishing a take that got no audio at all is a clean, empty result.
  EXPECT_TRUE(session->finish(20.0).empty());
  EXPECT_FALSE(session->failed());
}

TYPED_TEST_P(LiveSessionConformance, FinishCommitsTheSpeechAndCallsBackOnItsOwnThread) {
  CallbackLog log;
  auto session = this->harness.make(log.callback());
  this->feed_all(*session);
  std::vector<std::string> segs = session->finish(60.0);
  EXPECT_FALSE(session->failed()) << session->error();
  EXPECT_TRUE(session->fallback_ok());
  EXPECT_EQ(stt::join_segments(segs), this->harness.expected_text());
  EXPECT_EQ(session->joined_text(), this->harness.expected_text());
  EXPECT_EQ(session->segments(), segs);
  ASSERT_GT(log.count(), 0u);
  for (auto id : log.threads) EXPECT_NE(id, std::this_thread::get_id());
}

TYPED_TEST_P(LiveSessionConformance, InputIsClosedByTheFirstFinish) {
  auto session = this->harness.make({});
  this->feed_all(*session);
  std::vector<std::string> first = session->finish(60.0);
  int work = this->harness.work_count();
  // A block fed after finish is never processed; a second finish answers at once.
  this->feed_all(*session);
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::string> second = session->finish(60.0);
  EXPECT_LT(seconds_since(t0), 1.0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(this->harness.work_count(), work);
  EXPECT_FALSE(session->failed());
}

TYPED_TEST_P(LiveSessionConformance, AbortStopsAllFurtherWork) {
  CallbackLog log;
  auto session = this->harness.make(log.callback());
  this->feed_until_work_held(*session);
  int started = this->harness.work_count();
  auto t0 = std::chrono::steady_clock::now();
  session->abort();
  EXPECT_LT(seconds_since(t0), 1.0) << "abort must return at once";
  EXPECT_TRUE(session->failed());
  this->feed_all(*session);
  this->harness.release_work();
  session->finish(20.0);
  EXPECT_TRUE(session->failed());
  EXPECT_EQ(session->error(), "") << "an abort records no error";
  // The queue was drained without work and nothing reached the callback after the abort.
  EXPECT_EQ(this->harness.work_count(), started);
  EXPECT_EQ(log.count(), 0u);
}

TYPED_TEST_P(LiveSessionConformance, FinishTimeOutFailsTheSession) {
  const std::size_t logged = process_log_lines().size();
  auto session = this->harness.make({});
  this->feed_until_work_held(*session);
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::string> segs = session->finish(0.3);
  double waited = seconds_since(t0);
  EXPECT_GE(waited, 0.25);
  EXPECT_LT(waited, 10.0);
  EXPECT_TRUE(session->failed());
  EXPECT_EQ(session->fallback_ok(), TypeParam::kFallbackAfterTimeout);
  EXPECT_EQ(session->error(), "") << "a time-out records no error";
  EXPECT_EQ(session->joined_text(), stt::join_segments(segs));
  EXPECT_TRUE(warning_logged_after(logged, TypeParam::kTimeoutWarning));
  this->harness.release_work();
}

TYPED_TEST_P(LiveSessionConformance, WorkerFailureIsReportedNotThrown) {
  auto session = this->harness.make({});
  this->harness.fail_work();
  EXPECT_NO_THROW(this->feed_all(*session));
  std::vector<std::string> segs;
  EXPECT_NO_THROW(segs = session->finish(60.0));
  EXPECT_TRUE(session->failed());
  EXPECT_TRUE(session->fallback_ok()) << "a failure allows the whole-take fallback";
  EXPECT_NE(session->error(), "");
}

TYPED_TEST_P(LiveSessionConformance, ThrowingCallbackIsIgnored) {
  const std::size_t logged = process_log_lines().size();
  std::atomic<int> calls{0};
  auto session = this->harness.make([&](const std::string&) {
    ++calls;
    throw std::runtime_error("receiver broke");
  });
  this->feed_all(*session);
  session->finish(60.0);
  EXPECT_GT(calls.load(), 0);
  EXPECT_FALSE(session->failed()) << session->error();
  EXPECT_EQ(session->joined_text(), this->harness.expected_text());
  EXPECT_TRUE(warning_logged_after(logged, std::string(TypeParam::kCallbackWarning) + ": receiver broke"));
}

TYPED_TEST_P(LiveSessionConformance, DestroyingABusySessionDoesNotWait) {
  auto session = this->harness.make({});
  this->feed_until_work_held(*session);
  auto t0 = std::chrono::steady_clock::now();
  session.reset();
  EXPECT_LT(seconds_since(t0), 1.0);
  this->harness.release_work();
}

REGISTER_TYPED_TEST_SUITE_P(LiveSessionConformance, FreshSessionHasTheContractDefaults,
                            FinishCommitsTheSpeechAndCallsBackOnItsOwnThread, InputIsClosedByTheFirstFinish,
                            AbortStopsAllFurtherWork, FinishTimeOutFailsTheSession, WorkerFailureIsReportedNotThrown,
                            ThrowingCallbackIsIgnored, DestroyingABusySessionDoesNotWait);

}  // namespace vv::test
