/*
 * Turns the worker's raw output into line callbacks on the reader thread: start_reader feeds each
 * chunk from pump_output to a LineSplitter and, once the pump returns, tells on_end why it
 * stopped.
 */
#include "veltrinvoice/text/worker_process.h"

namespace vv::enhance_proc {

bool LineSplitter::feed(std::string_view data, const std::function<void(std::string_view)>& on_line) {
  pending_.append(data);
  std::size_t start = 0;
  for (std::size_t nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', start)) {
    on_line(std::string_view(pending_).substr(start, nl - start));
    start = nl + 1;
  }
  // Only the unfinished tail stays: after "ab\ncd", on_line has had "ab" and "cd" waits for the
  // next chunk. The limit is tested on that tail alone.
  pending_.erase(0, start);
  return pending_.size() <= max_line_;
}

void WorkerProcess::start_reader(std::size_t max_line, LineHandler on_line, EndHandler on_end) {
  reader_ = util::NamedThread(
      "EnhanceWorkerReader",
      [native = native_.get(), max_line, on_line = std::move(on_line), on_end = std::move(on_end)](std::stop_token stop) {
        LineSplitter lines(max_line);
        bool overflow = false;
        pump_output(stop, *native, [&](std::string_view chunk) {
          if (lines.feed(chunk, on_line)) return true;
          overflow = true;
          return false;
        });
        on_end(overflow ? End::Overflow : End::Closed);
      });
}

}  // namespace vv::enhance_proc
