/*
 * Queues actions on ActionLanes by lane id and checks the order, overlap, failure reports and
 * shutdown that follow. Outcomes arrive through a report callback that runs on lane threads, so a
 * locked Sink gathers them. The first test does real file appends, while the others pass a runner
 * lambda in place of the action to steer its timing and result. Each test waits for a report or
 * outstanding count before it asserts, and whatever a runner captures is declared before the lanes
 * so that it outlives them.
 */
#include "veltrinvoice/app/button/action_lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "support/test_env.h"
#include "veltrinvoice/util/thread.h"

using vv::app::ActionLanes;
using vv::app::LaneItem;
using vv::util::Json;
namespace oa = vv::output_actions;

namespace {

using Clock = std::chrono::steady_clock;

struct Report {
  bool ok;
  std::string label, detail, entry;
};

// Collects reports from the lane threads.
struct Sink {
  std::mutex m;
  std::vector<Report> reports;
  vv::app::ActionReport fn() {
    return [this](bool ok, const std::string& l, const std::string& d, const std::string& e) {
      std::lock_guard lock(m);
      reports.push_back({ok, l, d, e});
    };
  }
  // Locks because the test thread asks for the count while a lane thread may be adding a report.
  size_t count() {
    std::lock_guard lock(m);
    return reports.size();
  }
};

LaneItem item(const Json& defn, const oa::TemplateContext& ctx, std::string entry = "") {
  // Copies the context into a shared immutable object, so a queued item does not depend on a
  // caller's temporary.
  return {defn, std::make_shared<const oa::TemplateContext>(ctx), std::move(entry)};
}

Json append_defn(const std::string& id, const std::string& label, const std::filesystem::path& file) {
  return *oa::coerce_action(id, Json{{"type", "append_file"}, {"label", label}, {"path", file.string()}});
}

}  // namespace

TEST(ActionLanes, RealAppendsOfOneActionStayInOrderOnItsOwnNamedThread) {
  vv::test::TempDir tmp;
  const auto file = tmp / "notes.md";
  Sink sink;
  {
    ActionLanes lanes(sink.fn());
    const Json defn = append_defn("a_log", "Log", file);
    for (int i = 1; i <= 5; ++i)
      lanes._action_lane("a_log")->put(item(defn, oa::make_ctx("dictation " + std::to_string(i)), std::to_string(i)));
    ASSERT_TRUE(vv::test::wait_until([&] { return sink.count() == 5; }, 10));
    EXPECT_EQ(lanes.lane_ids(), std::vector<std::string>{"a_log"});
    bool named = false;
    // The lane's thread is named "oa-" plus the lane id, and it has to be looked up before the
    // scope ends the lanes.
    for (const auto& t : vv::util::live_threads()) named |= t.name == "oa-a_log";
    EXPECT_TRUE(named);
  }
  // All five reports were counted before the scope closed, so the unlocked reads of sink.reports
  // below meet no writer.
  EXPECT_EQ(vv::test::read_text(file), "dictation 1\ndictation 2\ndictation 3\ndictation 4\ndictation 5\n");
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(sink.reports[i].ok) << sink.reports[i].detail;
    EXPECT_EQ(sink.reports[i].label, "Log");
    EXPECT_EQ(sink.reports[i].entry, std::to_string(i + 1));
  }
}

TEST(ActionLanes, OneLaneIsSerialDifferentLanesOverlap) {
  struct Span {
    std::string id;
    Clock::time_point start, end;
  };
  std::mutex m;
  std::vector<Span> spans;
  auto runner = [&](const Json& defn, const oa::TemplateContext&) {
    Span s{defn["id"].get<std::string>(), Clock::now(), {}};
    // Holding each run for 150 ms makes overlap measurable: two appends that ran side by side
    // would show a second start well before the first end.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    s.end = Clock::now();
    std::lock_guard lock(m);
    spans.push_back(s);
    return oa::ActionResult{true, "done"};
  };
  Sink sink;
  ActionLanes lanes(sink.fn(), runner);
  const Json webhook = {{"id", "hook"}, {"label", "Notify"}};
  const Json append = {{"id", "file"}, {"label", "Log"}};
  auto ctx = oa::make_ctx("x");
  lanes._action_lane("file")->put(item(append, ctx));
  // Queued between the two appends, so a single queue shared by all ids would start the hook after
  // the first append had ended.
  lanes._action_lane("hook")->put(item(webhook, ctx));
  lanes._action_lane("file")->put(item(append, ctx));
  ASSERT_TRUE(vv::test::wait_until([&] { return sink.count() == 3; }, 10));
  std::lock_guard lock(m);
  std::vector<Span> file_runs, hook_runs;
  for (const auto& s : spans) (s.id == "file" ? file_runs : hook_runs).push_back(s);
  ASSERT_EQ(file_runs.size(), 2u);
  ASSERT_EQ(hook_runs.size(), 1u);
  EXPECT_LE(file_runs[0].end, file_runs[1].start);  // the second append waited for the first
  EXPECT_LT(hook_runs[0].start, file_runs[0].end);  // the webhook ran beside it
}

TEST(ActionLanes, FailuresReportAndTheLaneGoesOn) {
  // A plain int is enough because both items go to lane "x", which runs them one after the other.
  int n = 0;
  auto runner = [&](const Json&, const oa::TemplateContext&) -> oa::ActionResult {
    if (++n == 1) throw std::runtime_error("disk on fire");
    return {false, "Webhook returned 404"};
  };
  Sink sink;
  ActionLanes lanes(sink.fn(), runner);
  auto ctx = oa::make_ctx("x");
  lanes._action_lane("x")->put(item(Json{{"id", "x"}, {"label", ""}}, ctx, "7"));
  lanes._action_lane("x")->put(item(Json{{"id", "x"}, {"label", "Hook"}}, ctx, "8"));
  ASSERT_TRUE(vv::test::wait_until([&] { return sink.count() == 2; }, 10));
  EXPECT_FALSE(sink.reports[0].ok);
  // The empty label is reported as "Action", and the text of the thrown exception becomes the
  // detail.
  EXPECT_EQ(sink.reports[0].label, "Action");
  EXPECT_EQ(sink.reports[0].detail, "disk on fire");
  EXPECT_EQ(sink.reports[1].detail, "Webhook returned 404");
  EXPECT_EQ(sink.reports[1].entry, "8");
}

TEST(ActionLanes, EndingDoesNotWaitOnASlowActionNorReportAfterwards) {
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  auto runner = [&](const Json&, const oa::TemplateContext&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    finished = true;
    return oa::ActionResult{true, "late"};
  };
  Sink sink;
  const auto t0 = Clock::now();
  {
    ActionLanes lanes(sink.fn(), runner, 100);
    lanes._action_lane("slow")->put(item(Json{{"id", "slow"}}, oa::make_ctx("x")));
    lanes._action_lane("idle");
    // Only the slow item counts as outstanding; the idle lane was asked for but given nothing. The
    // scope then ends with the runner still looping on release.
    ASSERT_TRUE(vv::test::wait_until([&] { return lanes.outstanding() == 1; }, 5));
  }
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  release = true;
  // The runner still refers to release and finished, so the test must see it finish before those
  // locals go.
  ASSERT_TRUE(vv::test::wait_until([&] { return finished.load(); }, 5));
  // finished is set before the runner returns, so this pause leaves time for a late report to show
  // up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sink.count(), 0u);
}
