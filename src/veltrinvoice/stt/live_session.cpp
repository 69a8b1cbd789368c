/*
 * Carries audio blocks from the capturing thread to one worker thread and collects the text that
 * is committed. `feed` queues a block, the worker hands the blocks in order to the session's Work,
 * and `finish` or `abort` puts an end mark in the queue, after which no input is taken.
 * LiveSessionCore holds the queue, the segments and the failure flags, and is shared by pointer,
 * so a worker left behind after a time-out still has valid state.
 */
#include "veltrinvoice/stt/live_session.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/failure.h"
#include "veltrinvoice/util/thread.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::stt {

namespace detail {

// Everything the façade, the worker and a session's own extra threads share. One mutex
// guards it all; nothing slow ever runs under it.
class LiveSessionCore {
 public:
  struct Item {
    bool end = false;
    std::vector<float> samples;
  };

  // Queue ------------------------------------------------------------------------------
  void push(std::vector<float> samples) {
    std::lock_guard lock(mu_);
    // Nothing may queue up behind the end mark, since the worker stops reading there.
    if (closed_) return;
    queue_.push_back(Item{false, std::move(samples)});
    cv_.notify_all();
  }
  // Puts the end mark once; later calls do nothing.
  void close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    queue_.push_back(Item{true, {}});
    cv_.notify_all();
  }
  Item pop() {
    std::unique_lock lock(mu_);
    // Waits without a time limit and so relies on the end mark arriving at some point; the
    // session's destructor sees to that at the latest.
    cv_.wait(lock, [&] { return !queue_.empty(); });
    Item item = std::move(queue_.front());
    queue_.pop_front();
    return item;
  }

  // Worker end ---------------------------------------------------------------------------
  void mark_done() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  bool wait_done(double timeout_s) {
    std::unique_lock lock(mu_);
    auto pred = [&] { return done_; };
    // Written so that NaN counts like zero or a negative time: the call then just reports whether
    // the worker has ended.
    if (!(timeout_s > 0.0)) return pred();
    // Cap absurd time-outs so the deadline arithmetic cannot overflow.
    double capped = std::min(timeout_s, 1.0e7);
    return cv_.wait_for(lock, std::chrono::duration<double>(capped), pred);
  }
  bool done() const {
    std::lock_guard lock(mu_);
    return done_;
  }

  // Contract fields ----------------------------------------------------------------------
  bool commit(const std::string& text) {
    std::lock_guard lock(mu_);
    // Tested under the lock that `abort` takes too, so no segment can appear once `abort` has
    // returned. A time-out doesn't stop commits: a late decode may still add its text.
    if (aborted_) return false;
    segments_.push_back(text);
    return true;
  }
  std::vector<std::string> segments() const {
    std::lock_guard lock(mu_);
    return segments_;
  }
  std::size_t segment_count() const {
    std::lock_guard lock(mu_);
    return segments_.size();
  }
  void fail(const std::string& error) {
    std::lock_guard lock(mu_);
    // After an abort or a time-out `failed_` is already set, so a later decode error leaves
    // `error_` empty.
    if (!failed_) error_ = error;
    failed_ = true;
  }
  void abort() {
    std::lock_guard lock(mu_);
    failed_ = true;
    aborted_ = true;
  }
  void time_out(bool keep_fallback) {
    std::lock_guard lock(mu_);
    // Besides telling the caller, this makes the worker drop the blocks still queued and skip the
    // flush once its current call returns.
    failed_ = true;
    if (!keep_fallback) fallback_ok_ = false;
  }
  bool failed() const {
    std::lock_guard lock(mu_);
    return failed_;
  }
  bool aborted() const {
    std::lock_guard lock(mu_);
    return aborted_;
  }
  bool fallback_ok() const {
    std::lock_guard lock(mu_);
    return fallback_ok_;
  }
  std::string error() const {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  bool closed_ = false;
  bool done_ = false;
  std::vector<std::string> segments_;
  bool failed_ = false;
  bool aborted_ = false;
  bool fallback_ok_ = true;
  std::string error_;
};

}  // namespace detail

namespace {

using util::describe;

// The log shows the whole name ("StreamingSession"); the kernel keeps its first 15 characters.
void name_this_thread(const std::string& name) { util::set_current_thread_name(name); }

// Takes the shared pointers by value, so the core and the work live as long as the thread, even
// when the session object is gone.
void run_worker(std::shared_ptr<detail::LiveSessionCore> core, std::shared_ptr<LiveSession::Work> work,
                std::string thread_name) {
  name_this_thread(thread_name);
  LiveSessionState state(core);
  // Nothing may escape a worker thread: any failure becomes the session's failure.
  try {
    try {
      // A failing `begin` doesn't end the thread: the loop below still drains the queue up to the
      // end mark, so blocks fed later don't pile up.
      work->begin(state);
    } catch (...) {
      std::string err = describe(std::current_exception());
      core->fail(err);
      log(work->ingest_failure_prefix() + ": " + err, "warning");
    }
    for (;;) {
      detail::LiveSessionCore::Item item = core->pop();
      if (item.end) break;
      if (core->failed()) continue;  // drain without work
      try {
        work->ingest(std::move(item.samples), state);
      } catch (...) {
        std::string err = describe(std::current_exception());
        core->fail(err);
        log(work->ingest_failure_prefix() + ": " + err, "warning");
      }
    }
    if (!core->failed()) {
      try {
        work->flush_tail(state);
      } catch (...) {
        std::string err = describe(std::current_exception());
        core->fail(err);
        log(work->flush_failure_prefix() + ": " + err, "warning");
      }
    }
  } catch (...) {
    // Reached when an inner handler throws itself, for instance while building its message.
    core->fail(describe(std::current_exception()));
  }
  // `end` comes before the done mark, so when `finish` returns in time the work has already
  // released what it held.
  work->end(state);
  core->mark_done();
}

}  // namespace

// ---- LiveSessionState --------------------------------------------------------------------

bool LiveSessionState::commit(const std::string& text) { return core_->commit(text); }
std::vector<std::string> LiveSessionState::segments() const { return core_->segments(); }
std::size_t LiveSessionState::segment_count() const { return core_->segment_count(); }
std::string LiveSessionState::joined_text() const { return join_segments(core_->segments()); }
void LiveSessionState::fail(const std::string& error) { core_->fail(error); }
bool LiveSessionState::failed() const { return core_->failed(); }
bool LiveSessionState::aborted() const { return core_->aborted(); }

void call_safely(const TextCallback& callback, const std::string& text, const std::string& warning_prefix) {
  if (!callback) return;
  try {
    callback(text);
  } catch (...) {
    log(warning_prefix + ": " + describe(std::current_exception()), "warning");
  }
}

// ---- LiveSession -------------------------------------------------------------------------

LiveSession::Work::~Work() = default;

LiveSession::LiveSession(Options options)
    : options_(std::move(options)), core_(std::make_shared<detail::LiveSessionCore>()) {}

LiveSession::~LiveSession() {
  // A session dropped without `finish` counts as cancelled: what is queued is dropped. After
  // `finish` the worker runs to its end as usual, even when the wait timed out.
  if (!finish_called_) core_->abort();
  core_->close();
  if (worker_.joinable()) {
    // Once done is set the thread has no audio work left, so the join is short.
    if (core_->done()) {
      worker_.join();
    } else {
      // A decode that outlived `finish` keeps its state alive through shared pointers and
      // ends on its own; waiting for it here would hang the caller.
      worker_.detach();
    }
  }
}

void LiveSession::start(std::shared_ptr<Work> work) {
  // Assigning a new thread over a running one would end the process, so a second call is ignored.
  if (worker_.joinable() || !work) return;
  worker_ = std::thread(run_worker, core_, std::move(work), options_.thread_name);
}

void LiveSession::close_input() { core_->close(); }

void LiveSession::feed(std::span<const float> block) {
  try {
    core_->push(std::vector<float>(block.begin(), block.end()));
  } catch (...) {
    // Out of memory for one block: losing it is better than breaking the capture loop.
  }
}

std::vector<std::string> LiveSession::finish(double timeout_s) {
  finish_called_ = true;
  core_->close();
  // The worker may end just after the wait gives up; the session counts as failed all the same.
  if (!core_->wait_done(timeout_s)) {
    core_->time_out(options_.fallback_after_timeout);
    log(options_.timeout_warning, "warning");
  }
  // Handed back after a failure as well, so the caller has to ask `failed` before taking the
  // segments as the whole take.
  return core_->segments();
}

void LiveSession::abort() {
  // The flag has to be set before the close: the end mark wakes the worker, which would otherwise
  // find no failure and decode the tail of a cancelled take.
  core_->abort();
  core_->close();
}

std::vector<std::string> LiveSession::segments() const { return core_->segments(); }
bool LiveSession::failed() const { return core_->failed(); }
bool LiveSession::fallback_ok() const { return core_->fallback_ok(); }
std::string LiveSession::error() const { return core_->error(); }
std::string LiveSession::joined_text() const { return join_segments(core_->segments()); }

std::string join_segments(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) {
    // Skipping empty texts avoids doubled blanks: "Hello.", "" and "Yes" become "Hello. Yes".
    if (s.empty()) continue;
    if (!out.empty()) out += ' ';
    out += s;
  }
  return util::trim(out);
}

LiveCloseOut close_out_live_session(LiveSession& session, const std::function<std::string()>& decode_whole_take,
                                    double timeout_s) {
  std::vector<std::string> segs = session.finish(timeout_s);
  if (!session.failed()) return LiveCloseOut{join_segments(segs), false};
  // With no decode function given, the text is empty but still marked as fallen back.
  if (session.fallback_ok()) return LiveCloseOut{decode_whole_take ? decode_whole_take() : std::string(), true};
  // Read anew instead of joining `segs`: a decode that ended after the time-out may have committed
  // one more segment.
  return LiveCloseOut{session.joined_text(), true};
}

}  // namespace vv::stt
