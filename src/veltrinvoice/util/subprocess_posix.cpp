// The process runner on posix_spawn.
#include "veltrinvoice/util/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

// Each starter builds file actions that say where the child's streams go and passes them to
// do_spawn, which resolves the program, builds the argument and environment blocks and calls
// posix_spawn. run() stays with its child: it feeds and reads the pipes until they close, then
// reaps it, with one deadline over both phases. The other starters return at once; spawn_detached
// leaves the reaping to a background thread, while a pid from spawn_inherit or spawn_piped is the
// caller's to reap.
extern char** environ;

namespace vv::util {

namespace {

// ptrs points into the strings of storage, so storage must not change after construction. A move
// keeps the pointers valid because the vector's buffer changes hands whole; a copy would still
// point at the strings of the object it was copied from.
struct CArgv {
  std::vector<std::string> storage;
  std::vector<char*> ptrs;
  explicit CArgv(const std::vector<std::string>& v) : storage(v) {
    for (auto& s : storage) ptrs.push_back(s.data());
    // Both argv and the environment block end at a null pointer, so even an empty list needs this
    // entry.
    ptrs.push_back(nullptr);
  }
  char** get() { return ptrs.data(); }
};

CArgv env_block(const Environ& env) {
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  return CArgv(entries);
}

// Resetting the caller's variable to -1 makes a second call harmless, and run() reads -1 as "this
// stream is finished".
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// posix_spawn with the given file actions; argv[0] looked up on PATH of the child's env.
pid_t do_spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions,
               const std::optional<Environ>& env, std::string& error, bool own_group = false) {
  if (argv.empty()) {
    error = "empty command";
    return -1;
  }
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = which(program, env);
    if (!found) {
      error = "program not found: " + program;
      return -1;
    }
    // Only the path to execute changes; the child still sees argv[0] as the caller wrote it.
    program = *found;
  }
  CArgv args(argv);
  std::optional<CArgv> envp;
  if (env) envp.emplace(env_block(*env));
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Children start with default signal dispositions, whatever this process ignores.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  // A blocked-signal mask survives exec, so without this the child would inherit whatever the
  // calling thread has blocked.
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_group) {
    // Group 0 means "use the child's own pid as the group id", which is what lets run() signal the
    // whole group through -pid.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below.
  int rc = posix_spawn(&pid, program.c_str(), actions, &attr, args.get(), envp ? envp->get() : environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    error = std::string("could not start ") + argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

// Exit status 3 gives exit_code 3 and term_signal 0; a child killed by signal 9 gives -1 and 9.
void fill_status(RunResult& r, int status) {
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.exit_code = -1;
    r.term_signal = WTERMSIG(status);
  }
}

}  // namespace

std::optional<std::string> which(const std::string& program, const std::optional<Environ>& env) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) == 0) return program;
    return std::nullopt;
  }
  std::string path;
  if (env) {
    path = env_get(*env, "PATH").value_or("");
  } else if (const char* p = std::getenv("PATH")) {
    path = p;
  }
  size_t start = 0;
  // The <= lets a trailing colon count as one last, empty entry: "/bin:" has size 5, the first
  // pass takes "/bin" and sets start to 5, and the second takes "", which means the current
  // folder. An empty or unset PATH likewise searches just the current folder.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat st {};
    // Directories usually carry the execute bit too, so the regular-file test keeps a folder of
    // the same name from matching.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult r;
  // Starting at -1 lets the failure path close all six ends, whichever pipe2 call failed.
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 ||
      (options.capture_output && (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0))) {
    r.error = std::string("pipe: ") + std::strerror(errno);
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copy made by dup2 on 0, 1 or 2 loses close-on-exec, while the original pipe ends vanish at
  // exec. Otherwise the child would hold the write end of its own input and never see it end.
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  if (options.capture_output) {
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&fa, options.cwd->c_str());
  // Its own process group, so a time-out also ends whatever the program started itself.
  pid_t pid = do_spawn(argv, &fa, options.env, r.error, true);
  posix_spawn_file_actions_destroy(&fa);
  // The child has its own copies by now. While this process kept a write end of the output pipes
  // open, the reads below would never reach end-of-file.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (pid < 0) {
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    return r;
  }
  r.started = true;

  using clock = std::chrono::steady_clock;
  // The deadline is fixed once, after the start, and also limits the wait for exit after the pipes
  // have closed.
  const auto deadline = options.timeout_s ? clock::now() + std::chrono::duration_cast<clock::duration>(
                                                                std::chrono::duration<double>(*options.timeout_s))
                                          : clock::time_point::max();
  size_t written = 0;
  // Non-blocking, because a large input could otherwise stall this process in write() while the
  // child is stalled writing output that nobody reads.
  if (options.stdin_text.empty()) close_fd(in_pipe[1]);
  else ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);

  char buf[8192];
  // Runs until each pipe is closed; with no input and no captured output it is skipped and only
  // the wait below remains.
  while (in_pipe[1] >= 0 || out_pipe[0] >= 0 || err_pipe[0] >= 0) {
    std::vector<pollfd> fds;
    if (in_pipe[1] >= 0) fds.push_back({in_pipe[1], POLLOUT, 0});
    if (out_pipe[0] >= 0) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_pipe[0] >= 0) fds.push_back({err_pipe[0], POLLIN, 0});
    int wait_ms = -1;
    if (options.timeout_s) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) {
        r.timed_out = true;
        break;
      }
      // The cap keeps the value within an int and rechecks the deadline at least every second: a
      // time-out of 2.5 s waits up to 1000, 1000 and then about 500 ms.
      wait_ms = static_cast<int>(std::min<long long>(left, 1000));
    }
    int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in_pipe[1]) {
        ssize_t w = ::write(in_pipe[1], options.stdin_text.data() + written, options.stdin_text.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) close_fd(in_pipe[1]);
        // Closing after the last byte is what tells the child its input has ended.
        if (written >= options.stdin_text.size()) close_fd(in_pipe[1]);
      } else {
        ssize_t rd = ::read(p.fd, buf, sizeof buf);
        if (rd > 0) {
          (p.fd == out_pipe[0] ? r.out : r.err).append(buf, static_cast<size_t>(rd));
        } else if (rd == 0 || (errno != EINTR && errno != EAGAIN)) {
          // A closed stream becomes -1 and is left out of the next poll set. End-of-file on one
          // output does not stop the reading of the other.
          if (p.fd == out_pipe[0]) close_fd(out_pipe[0]);
          else close_fd(err_pipe[0]);
        }
      }
    }
  }
  // Ends are still open here only after a time-out or a failed poll; closing them before the wait
  // keeps a child from staying blocked on a full pipe.
  close_fd(in_pipe[1]);
  close_fd(out_pipe[0]);
  close_fd(err_pipe[0]);

  int status = 0;
  for (;;) {
    // Reached from either phase. The child has not been reaped yet, so its pid cannot have passed
    // to another process when the signals go out.
    if (r.timed_out) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    // With a time-out the child is polled every 5 ms, since it may close its streams and still run
    // on; without one the call simply blocks.
    pid_t w = ::waitpid(pid, &status, options.timeout_s ? WNOHANG : 0);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (w == 0) {
      if (clock::now() >= deadline) {
        r.timed_out = true;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  fill_status(r, status);
  return r;
}

pid_t spawn_detached(const std::vector<std::string>& argv, const std::optional<Environ>& env) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string error;
  pid_t pid = do_spawn(argv, &fa, env, error);
  posix_spawn_file_actions_destroy(&fa);
  // Without a waitpid the ended child would stay a zombie for as long as this process runs.
  if (pid > 0) {
    // Only the pid (a value) crosses into the reaper, so it may outlive everything else.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  return pid;
}

pid_t spawn_inherit(const std::vector<std::string>& argv, const std::optional<std::string>& cwd,
                    const std::optional<Environ>& env) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // With no stream actions added, the child keeps descriptors 0, 1 and 2 as they are here.
  if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd->c_str());
  std::string error;
  pid_t pid = do_spawn(argv, &fa, env, error);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

PipedChild spawn_piped(const std::vector<std::string>& argv, const std::optional<std::string>& cwd,
                       const std::optional<Environ>& env) {
  PipedChild c;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    c.error = std::string("pipe: ") + std::strerror(errno);
    for (int* p : {in_pipe, out_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    return c;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd->c_str());
  c.pid = do_spawn(argv, &fa, env, c.error);
  posix_spawn_file_actions_destroy(&fa);
  // Dropping the child's ends lets the caller see end-of-file on stdout_fd once the child closes
  // its output.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  if (c.pid < 0) {
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    return c;
  }
  c.stdin_fd = in_pipe[1];
  c.stdout_fd = out_pipe[0];
  return c;
}

}  // namespace vv::util
