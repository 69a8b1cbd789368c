#pragma once
// Output-action lanes: one first-in first-out queue per output action, served by its own
// thread "oa-{action id}". Items of one action run strictly one after another in the order
// they were queued (two dictations appended to the same file stay in order); different
// actions run at the same time. A lane is created at the first item for its action and lives
// until the lanes are destroyed with the button.
//
// Lane threads touch nothing but their queue: they run the action and hand the result to the
// report callback, which the button turns into a queued signal for the GUI thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "veltrinvoice/text/output_actions.h"
#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/util/thread.h"

namespace vv::app {

// One queued run: the definition, the dispatch's shared read-only context, and the history
// entry to fill (empty when none).
struct LaneItem {
  util::Json definition;
  std::shared_ptr<const output_actions::TemplateContext> context;
  std::string entry_id;
};

// A first-in first-out queue of items; safe from any thread.
class ActionLane {
 public:
  void put(LaneItem item);
  // The next item, waiting for one; nothing once a stop is requested.
  std::optional<LaneItem> take(std::stop_token stop);
  // Items waiting plus the one running.
  std::size_t outstanding() const;
  void done_one();

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<LaneItem> items_;
  std::size_t running_ = 0;
};

using ActionRunner = std::function<output_actions::ActionResult(const util::Json&, const output_actions::TemplateContext&)>;
// Called on the lane's thread with (ok, label, detail, entry id) after each item.
using ActionReport = std::function<void(bool, const std::string&, const std::string&, const std::string&)>;

// The label a result carries: the definition's label, else "Action".
std::string action_label(const util::Json& definition);

class ActionLanes {
 public:
  // `drain_grace_ms`: how long the end waits for queued actions to finish before it lets them go.
  explicit ActionLanes(ActionReport report, ActionRunner runner = output_actions::run_action,
                       int drain_grace_ms = 2000);
  // No report is delivered after this starts. Idle lanes end at once; a lane in the middle of
  // a slow action (a webhook, a program) gets a short grace period and is then left to finish
  // on its own, holding only its own queue.
  ~ActionLanes();
  ActionLanes(const ActionLanes&) = delete;
  ActionLanes& operator=(const ActionLanes&) = delete;

  // The lane of that action id, created with its thread on first use. GUI thread.
  std::shared_ptr<ActionLane> _action_lane(const std::string& action_id);
  // The action ids that have a lane, in id order.
  std::vector<std::string> lane_ids() const;
  // Items not yet finished on every lane.
  std::size_t outstanding() const;

  struct Shared {
    std::mutex mutex;
    ActionReport report;
    ActionRunner runner;
  };
  // The body of each lane thread: take, run, report, forever.
  static void _action_worker(std::stop_token stop, std::shared_ptr<ActionLane> lane, std::shared_ptr<Shared> shared);

 private:
  std::shared_ptr<Shared> shared_;
  int drain_grace_ms_;
  struct Entry {
    std::shared_ptr<ActionLane> lane;
    std::unique_ptr<util::NamedThread> thread;
  };
  std::map<std::string, Entry> lanes_;
};

}  // namespace vv::app
