/*
 * Lets one thread hand JSON results to another that is blocked waiting for them. Both tickets
 * change their state under their own mutex, release it and then notify, while a waiter tests that
 * state under the same mutex, so a result stored before the wait begins is still seen. A
 * CaptureTicket settles once and keeps its result for repeated reads; a WaitTicket is a queue
 * whose items are taken out as they are read.
 */
#include "veltrinvoice/bridge/mcp_tickets.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vv::mcp_bridge {

using util::Json;

namespace {
std::chrono::steady_clock::duration span(double seconds) {
  // The negated comparison also catches NaN, which compares false with everything, so NaN, zero
  // and negative timeouts all become a wait of zero.
  if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
  // A day is far beyond any wait here and keeps the conversion clear of overflow.
  seconds = std::min(seconds, 86400.0);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}
}  // namespace

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

CaptureTicket::CaptureTicket(bool progress) : has_progress_(progress) {}

std::shared_ptr<CaptureTicket> CaptureTicket::refused(const std::string& message) {
  auto t = std::make_shared<CaptureTicket>();
  t->resolve(Json{{"ok", false}, {"message", message}});
  return t;
}

void CaptureTicket::resolve(Json result) {
  {
    std::lock_guard lock(mu_);
    if (set_) return;
    result_ = std::move(result);
    set_ = true;
  }
  cv_.notify_all();
}

void CaptureTicket::report(double progress, std::optional<double> total, std::string message) {
  // Reports do not wake a thread blocked in wait(); they stay queued until take_reports() collects
  // them.
  if (!has_progress_) return;
  std::lock_guard lock(mu_);
  progress_.push_back(ProgressReport{progress, total, std::move(message)});
}

std::vector<ProgressReport> CaptureTicket::take_reports() {
  std::lock_guard lock(mu_);
  std::vector<ProgressReport> out(std::make_move_iterator(progress_.begin()), std::make_move_iterator(progress_.end()));
  progress_.clear();
  return out;
}

bool CaptureTicket::is_set() const {
  std::lock_guard lock(mu_);
  return set_;
}

bool CaptureTicket::wait(double timeout_s) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, span(timeout_s), [this] { return set_; });
}

std::optional<Json> CaptureTicket::result() const {
  std::lock_guard lock(mu_);
  if (!set_) return std::nullopt;
  return result_;
}

WaitTicket::WaitTicket(std::string client_name, bool follow_flag, double timeout, double parked)
    : client(std::move(client_name)), follow(follow_flag), timeout_s(timeout), parked_at(parked) {}

void WaitTicket::deliver(Json payload) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(WaitItem{"capture", std::move(payload)});
  }
  cv_.notify_all();
}

bool WaitTicket::end(const std::string& reason, const std::string& message) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    ended_.emplace(reason, message);
    // The end item joins the back of the queue, so captures delivered earlier are still handed out
    // before it.
    queue_.push_back(WaitItem{"end", Json{{"ok", false}, {"reason", reason}, {"message", message}}});
  }
  cv_.notify_all();
  return true;
}

std::optional<std::pair<std::string, std::string>> WaitTicket::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

std::optional<WaitItem> WaitTicket::next(double timeout_s) {
  std::unique_lock lock(mu_);
  // An item already queued satisfies the predicate at once, so a zero timeout works as a poll.
  if (!cv_.wait_for(lock, span(timeout_s), [this] { return !queue_.empty(); })) return std::nullopt;
  WaitItem item = std::move(queue_.front());
  queue_.pop_front();
  return item;
}

std::size_t WaitTicket::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace vv::mcp_bridge
