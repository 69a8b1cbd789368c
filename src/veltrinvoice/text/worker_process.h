#pragma once
// The enhancement worker's process as the app holds it: started with piped standard input and
// output, written to one line at a time, its output read by a thread of its own and cut into
// lines, ended and reaped. Free of Qt, JSON and ICU, so that the same code also builds for
// Windows; what differs per system sits in worker_process_posix.cpp and worker_process_win.cpp
// (the line framing and the reader's life are shared, in worker_process.cpp).
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrinvoice/util/env.h"
#include "veltrinvoice/util/thread.h"

namespace vv::enhance_proc {

// How to start a worker: program and arguments, working folder, environment.
struct ProcessSpec {
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  std::optional<util::Environ> env;  // none: this process's environment
  util::Environ set;                 // set on top of it (on Windows, every spelling of the name)
};

// Cuts a byte stream into lines; a line that grows past `max_line` bytes without its end means
// the other side is not speaking line by line.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}
  // Calls `on_line` with each complete line (without its line feed); false once the unfinished
  // line is longer than the limit.
  bool feed(std::string_view data, const std::function<void(std::string_view)>& on_line);

 private:
  std::size_t max_line_;
  std::string pending_;
};

class WorkerProcess {
 public:
  enum class End { Closed, Overflow };  // the output ended, or its line grew too long
  using LineHandler = std::function<void(std::string_view line)>;
  using EndHandler = std::function<void(End)>;

  // Starts the process and its reader (a thread named "EnhanceWorkerReader"), which calls
  // `on_line` for each line of its output and then `on_end` once. Null, with `error` set,
  // when it could not start.
  static std::unique_ptr<WorkerProcess> start(const ProcessSpec& spec, std::size_t max_line, LineHandler on_line,
                                              EndHandler on_end, std::string& error);
  // Closes its input, kills it when it still runs, reaps it and ends the reader (even when a
  // descendant of the worker holds its output open).
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  long pid() const { return pid_; }
  // Writes all of `data` to its input; false with `error` when the pipe is closed or broken.
  // A reader that is gone never raises a signal here.
  bool write(std::string_view data, std::string& error);
  void close_input();
  bool running();
  // Asks it to end (SIGTERM; Windows has no such request for a windowless process, so it is
  // ended there as by `kill`).
  void terminate();
  void kill();
  // True once it has ended, waiting up to `seconds`.
  bool wait_exit(double seconds);

 private:
  struct Native;
  WorkerProcess(std::unique_ptr<Native> native, long pid);
  // The reader's loop over the output: passes each chunk to `on_data` until the stream ends,
  // `stop` is asked for or `on_data` returns false, then closes its end of the pipe.
  static void pump_output(std::stop_token stop, Native& native, const std::function<bool(std::string_view)>& on_data);
  void start_reader(std::size_t max_line, LineHandler on_line, EndHandler on_end);

  std::unique_ptr<Native> native_;
  long pid_ = -1;
  util::NamedThread reader_;  // last: it ends before the handles it reads from go
};

// Facts about this machine and program the worker policy and launch need.
unsigned logical_cpus();                   // 0 when unknown
std::optional<double> total_memory_bytes();  // physical memory; none when it can't be read
std::string own_executable();              // empty when unknown

}  // namespace vv::enhance_proc
