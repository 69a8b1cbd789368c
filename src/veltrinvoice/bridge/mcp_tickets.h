#pragma once
// The two handles the bridge's waits run on. A CaptureTicket is one long call in flight
// (request_capture, ask_voice, scroll_and_capture): the host makes it, resolves it on its own
// thread, and a connection thread waits on it. A WaitTicket is one agent parked on the capture
// stream: the owner's thread delivers captures and ends it, the stream's thread drains it.
// Both are shared between threads by shared_ptr and are safe to use from any of them.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "veltrinvoice/util/json_text.h"

namespace vv::mcp_bridge {

// Monotonic seconds (steady clock), the time base of parked waits and capture start times.
double monotonic_seconds();

// One progress report of a long job: screens so far, an optional total, the host's words.
struct ProgressReport {
  double progress = 0;
  std::optional<double> total;
  std::string message;
};

class CaptureTicket {
 public:
  // An unresolved ticket; with `progress` on it carries an (empty) progress queue.
  explicit CaptureTicket(bool progress = false);

  // A ticket already resolved with {ok: false, message}: every immediate refusal.
  static std::shared_ptr<CaptureTicket> refused(const std::string& message);

  // Stores the result, then sets the event. Only the first resolution counts, so a late
  // second one can never change what a waiter already read. A null result reads as a refusal
  // without a message.
  void resolve(util::Json result);
  // Nobody will read the result any more; the host still finishes the work.
  void abandon() noexcept { abandoned_.store(true); }
  bool abandoned() const noexcept { return abandoned_.load(); }

  // Appends to the progress queue; a ticket made without one ignores the call.
  void report(double progress, std::optional<double> total = std::nullopt, std::string message = {});
  bool has_progress() const noexcept { return has_progress_; }
  // Removes and returns every queued report, oldest first.
  std::vector<ProgressReport> take_reports();

  bool is_set() const;
  // Waits up to `timeout_s` for the event; true when it is set.
  bool wait(double timeout_s) const;
  // The result once the event is set, else nothing.
  std::optional<util::Json> result() const;

 private:
  const bool has_progress_;
  std::atomic<bool> abandoned_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  util::Json result_;
  std::deque<ProgressReport> progress_;
};

// One item of a parked wait's queue: kind "capture" (payload: the capture event) or "end"
// (payload: {ok: false, reason, message}).
struct WaitItem {
  std::string kind;
  util::Json payload;
};

class WaitTicket {
 public:
  // `parked_at` is the monotonic moment of parking (the bridge passes its clock's reading).
  WaitTicket(std::string client, bool follow, double timeout_s, double parked_at);

  const std::string client;
  const bool follow;
  const double timeout_s;  // 0: no bound
  const double parked_at;

  // Appends a capture item with the payload.
  void deliver(util::Json payload);
  // The first call sets `ended` and queues one end item; later calls, from any thread, do
  // nothing. True for the call that ended the ticket.
  bool end(const std::string& reason, const std::string& message);
  // (reason, message) once ended.
  std::optional<std::pair<std::string, std::string>> ended() const;

  // The next queued item, waiting up to `timeout_s`; nothing when none arrived in time.
  std::optional<WaitItem> next(double timeout_s);
  std::size_t queued() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WaitItem> queue_;
  std::optional<std::pair<std::string, std::string>> ended_;
};

}  // namespace vv::mcp_bridge
