/*
 * Queues work per action id and runs it on one worker thread per id, so slow work in one queue
 * does not hold up the others. An item goes in through put; the worker picks it up with take,
 * calls the runner, reports the result and then calls done_one. Owner and workers share the report
 * and runner through one mutex-guarded block, which stays alive as long as a worker still holds
 * it. The lane map itself has no lock, so lookup, counting and destruction belong on one thread.
 */
#include "veltrinvoice/app/button/action_lanes.h"

#include <chrono>
#include <thread>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/coerce.h"

namespace vv::app {

void ActionLane::put(LaneItem item) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  cv_.notify_one();
}

std::optional<LaneItem> ActionLane::take(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait(lock, stop, [&] { return !items_.empty(); })) return std::nullopt;
  LaneItem item = std::move(items_.front());
  items_.pop_front();
  // Counted under the same lock as the pop, so outstanding() never misses an item that has left
  // the queue but not yet finished.
  ++running_;
  return item;
}

std::size_t ActionLane::outstanding() const {
  std::lock_guard lock(mutex_);
  return items_.size() + running_;
}

void ActionLane::done_one() {
  std::lock_guard lock(mutex_);
  if (running_ > 0) --running_;
}

std::string action_label(const util::Json& definition) {
  std::string label;
  if (definition.is_object())
    if (auto it = definition.find("label"); it != definition.end()) label = util::text_form(*it);
  return label.empty() ? "Action" : label;
}

ActionLanes::ActionLanes(ActionReport report, ActionRunner runner, int drain_grace_ms)
    : shared_(std::make_shared<Shared>()), drain_grace_ms_(drain_grace_ms) {
  shared_->report = std::move(report);
  shared_->runner = std::move(runner);
}

ActionLanes::~ActionLanes() {
  {
    // Workers report while holding this mutex, so taking it waits out a report in progress, and
    // clearing the callback silences later ones.
    std::lock_guard lock(shared_->mutex);
    shared_->report = nullptr;
  }
  // One deadline covers all lanes together, not each lane in turn.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(drain_grace_ms_);
  while (outstanding() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (auto& [id, e] : lanes_) {
    e.thread->request_stop();
    // A lane still inside a slow action keeps running detached from us: it holds only its
    // queue and the shared block, and reports to no one any more.
    if (e.lane->outstanding() > 0) e.thread->detach();
  }
  lanes_.clear();
}

std::shared_ptr<ActionLane> ActionLanes::_action_lane(const std::string& action_id) {
  auto it = lanes_.find(action_id);
  if (it != lanes_.end()) return it->second.lane;
  auto lane = std::make_shared<ActionLane>();
  auto thread = std::make_unique<util::NamedThread>("oa-" + action_id, &ActionLanes::_action_worker, lane, shared_);
  lanes_.emplace(action_id, Entry{lane, std::move(thread)});
  return lane;
}

std::vector<std::string> ActionLanes::lane_ids() const {
  std::vector<std::string> ids;
  for (const auto& [id, e] : lanes_) ids.push_back(id);
  return ids;
}

std::size_t ActionLanes::outstanding() const {
  std::size_t n = 0;
  for (const auto& [id, e] : lanes_) n += e.lane->outstanding();
  return n;
}

void ActionLanes::_action_worker(std::stop_token stop, std::shared_ptr<ActionLane> lane, std::shared_ptr<Shared> shared) {
  while (!stop.stop_requested()) {
    std::optional<LaneItem> item = lane->take(stop);
    if (!item) return;
    ActionRunner runner;
    {
      // The runner is copied out so the action runs without the mutex; holding it would make the
      // lanes wait for each other.
      std::lock_guard lock(shared->mutex);
      runner = shared->runner;
    }
    output_actions::ActionResult result;
    try {
      static const output_actions::TemplateContext empty;
      result = runner ? runner(item->definition, item->context ? *item->context : empty)
                      : output_actions::ActionResult{false, "no action runner"};
    } catch (const std::exception& e) {
      result = {false, e.what()};
    } catch (...) {
      result = {false, "unknown error"};
    }
    {
      std::lock_guard lock(shared->mutex);
      if (shared->report) shared->report(result.ok, action_label(item->definition), result.detail, item->entry_id);
    }
    // Comes after the report step, so an item still counts as outstanding while its result is
    // being handed over.
    lane->done_one();
  }
}

}  // namespace vv::app
