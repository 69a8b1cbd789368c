#pragma once
// The contract every live session keeps (pause segmenter, local streaming, online streaming):
// `feed` blocks from the record thread, then one `finish` or `abort`; failures are reported
// through `failed`/`error`, never thrown. The session's worker thread is started at
// construction; its callbacks run on the session's own threads.
//
// A session kind derives from LiveSession and hands its audio handling (a `Work`) to
// `start()`. The worker owns its state by shared pointer, so a session whose `finish` timed
// out can be destroyed while its worker still finishes a decode.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "veltrinvoice/stt/engine.h"

namespace vv::stt {

inline constexpr double DEFAULT_FINISH_TIMEOUT_S = 120.0;

namespace detail {
class LiveSessionCore;
}

// Shared state of one session, handed to its Work: thread-safe.
class LiveSessionState {
 public:
  explicit LiveSessionState(std::shared_ptr<detail::LiveSessionCore> core) : core_(std::move(core)) {}

  // Appends a committed segment. After an abort nothing is appended and false is returned.
  bool commit(const std::string& text);
  std::vector<std::string> segments() const;
  std::size_t segment_count() const;
  std::string joined_text() const;

  // Marks the session failed, keeping the first error only.
  void fail(const std::string& error);
  bool failed() const;
  // The user cancelled the take: no more decoding, flushing or callbacks.
  bool aborted() const;

 private:
  std::shared_ptr<detail::LiveSessionCore> core_;
};

// Runs `callback(text)`; a callback that throws is logged as "{warning_prefix}: {error}"
// (level warning) and otherwise ignored.
void call_safely(const TextCallback& callback, const std::string& text, const std::string& warning_prefix);

class LiveSession {
 public:
  // What a session kind does on its worker. Both methods run on the worker thread only and
  // may throw; the worker then fails the session and logs the matching warning.
  class Work {
   public:
    virtual ~Work();
    // Before the first block (a session that connects somewhere does it here). May throw
    // like `ingest`.
    virtual void begin(LiveSessionState& state) { (void)state; }
    // One capture block, already flattened.
    virtual void ingest(std::vector<float> samples, LiveSessionState& state) = 0;
    // End of the take (not called after a failure or an abort).
    virtual void flush_tail(LiveSessionState& state) = 0;
    // Last thing on the worker, always: also after a failure or an abort (release what the
    // work holds, such as a connection or a thread of its own). Must not throw.
    virtual void end(LiveSessionState& state) noexcept { (void)state; }
    // Warning logged when `ingest` throws; the error text is appended.
    virtual std::string ingest_failure_prefix() const = 0;
    // Warning logged when `flush_tail` throws; the error text is appended.
    virtual std::string flush_failure_prefix() const = 0;
  };

  struct Options {
    std::string thread_name;        // e.g. "LiveSegmenter"
    std::string timeout_warning;    // logged when `finish` times out
    bool fallback_after_timeout = false;  // online sessions keep `fallback_ok` after a time-out
  };

  virtual ~LiveSession();
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  // Queues one block for the worker; never blocks, never throws; ignored once closed.
  void feed(std::span<const float> block);
  // Closes the input (first call only) and waits up to `timeout_s` for the worker; a worker
  // still running then fails the session. Returns a copy of the segments; never throws.
  std::vector<std::string> finish(double timeout_s = DEFAULT_FINISH_TIMEOUT_S);
  // Cancels the take: sets `failed`, closes the input and returns at once.
  void abort();

  std::vector<std::string> segments() const;
  bool failed() const;
  bool fallback_ok() const;
  // The failure that first set `failed`, or empty (abort and finish time-out record none).
  std::string error() const;
  // The non-empty segments joined with one blank, trimmed.
  std::string joined_text() const;

 protected:
  explicit LiveSession(Options options);
  // Starts the worker thread over `work`; call once, at the end of the derived constructor.
  void start(std::shared_ptr<Work> work);
  // Shared state, for derived sessions that run threads of their own (e.g. a reader).
  LiveSessionState state() const { return LiveSessionState(core_); }
  // Call at the start of the derived destructor when the derived class owns other threads.
  void close_input();

 private:
  Options options_;
  std::shared_ptr<detail::LiveSessionCore> core_;
  std::thread worker_;
  std::atomic<bool> finish_called_{false};
};

// The non-empty texts joined with one blank, trimmed.
std::string join_segments(const std::vector<std::string>& segments);

// How the recorder turns a finished live session into a take's transcript.
struct LiveCloseOut {
  std::string text;
  bool live_fell_back = false;  // the session's own text was not usable as it was
};

// Finishes `session` (default time-out) and applies the close-out rule: not failed -> the
// joined segments; failed with `fallback_ok` -> `decode_whole_take()` (may throw, which the
// caller reports as a failed decode); failed without -> the text committed before it hung.
LiveCloseOut close_out_live_session(LiveSession& session, const std::function<std::string()>& decode_whole_take,
                                    double timeout_s = DEFAULT_FINISH_TIMEOUT_S);

}  // namespace vv::stt
