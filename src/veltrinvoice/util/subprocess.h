#pragma once
// The one way the system starts other programs: an argument vector (never a shell),
// optional standard input text, a time-out after which the child is killed, and captured
// output. Used for notice tools, key-store tools, output-action commands and the worker.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "veltrinvoice/util/env.h"

namespace vv::util {

struct RunOptions {
  std::string stdin_text;                   // written to the child's standard input, then closed
  std::optional<double> timeout_s;          // none: wait as long as it takes
  bool capture_output = true;               // false: the child's output goes to the null device
  std::optional<std::string> cwd;           // working folder of the child
  std::optional<Environ> env;               // none: inherit this process's environment
};

struct RunResult {
  bool started = false;     // false: the program could not be started (see `error`)
  bool timed_out = false;   // the time-out passed; the child was killed
  int exit_code = -1;       // the child's exit status, -1 when it died by a signal
  int term_signal = 0;      // the signal that ended it, 0 when it exited
  std::string out;
  std::string err;
  std::string error;        // why it could not be started
  bool ok() const { return started && !timed_out && exit_code == 0; }
};

// Runs argv[0] (looked up on PATH when it has no slash) and waits for it.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Starts the program with its standard streams on the null device and returns at once;
// the child is reaped in the background. Returns the pid, or -1 when it could not start.
pid_t spawn_detached(const std::vector<std::string>& argv, const std::optional<Environ>& env = std::nullopt);

// Starts a child that shares this process's standard streams; -1 when it could not start.
pid_t spawn_inherit(const std::vector<std::string>& argv, const std::optional<std::string>& cwd,
                    const std::optional<Environ>& env);

// A child that talks over its standard input and output for as long as it runs (a worker);
// its standard error is this process's. Both ends held here are close-on-exec, so no other
// child inherits them. The caller owns the descriptors and must reap the pid.
struct PipedChild {
  pid_t pid = -1;       // -1: not started (see `error`)
  int stdin_fd = -1;    // write end of the child's standard input
  int stdout_fd = -1;   // read end of the child's standard output
  std::string error;
};
PipedChild spawn_piped(const std::vector<std::string>& argv, const std::optional<std::string>& cwd,
                       const std::optional<Environ>& env);

// Full path of `program` on the search path (PATH of `env`, else of this process).
std::optional<std::string> which(const std::string& program, const std::optional<Environ>& env = std::nullopt);

}  // namespace vv::util
