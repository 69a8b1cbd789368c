/*
 * Runs the worker as a child process over two pipes on POSIX systems. start spawns it, hands the
 * pipe ends and pid to Native and launches the reader, which polls the output until it ends, a
 * stop is requested or the handler declines more. Writing and closing the input go under write_mu;
 * state queries, signals and reaping share proc_mu. The destructor closes the input, kills and
 * reaps the child, then stops the reader.
 */
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "veltrinvoice/text/worker_process.h"
#include "veltrinvoice/util/executable.h"
#include "veltrinvoice/util/subprocess.h"

namespace vv::enhance_proc {

struct WorkerProcess::Native {
  pid_t pid = -1;
  std::mutex write_mu;
  int in_fd = -1;   // under write_mu
  int out_fd = -1;  // the reader's
  std::mutex proc_mu;
  bool reaped = false;  // under proc_mu

  ~Native() {
    if (in_fd >= 0) ::close(in_fd);
    if (out_fd >= 0) ::close(out_fd);
  }
  // Needs proc_mu held. A finished child is reaped here as a side effect, and ECHILD counts as
  // reaped too; from then on the pid may belong to another process, so reaped never goes back to
  // false.
  bool running_locked() {
    if (reaped) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) reaped = true;
    return !reaped;
  }
  void signal(int sig) {
    std::lock_guard lk(proc_mu);
    // The check and the kill share one lock, so no other call can reap the child in between and
    // let the signal reach a recycled pid.
    if (running_locked()) ::kill(pid, sig);
  }
};

WorkerProcess::WorkerProcess(std::unique_ptr<Native> native, long pid) : native_(std::move(native)), pid_(pid) {}

std::unique_ptr<WorkerProcess> WorkerProcess::start(const ProcessSpec& spec, std::size_t max_line, LineHandler on_line,
                                                    EndHandler on_end, std::string& error) {
  util::Environ env = spec.env ? *spec.env : util::current_environ();
  for (const auto& [name, value] : spec.set) env[name] = value;
  util::PipedChild c = util::spawn_piped(spec.argv, spec.cwd, env);
  if (c.pid < 0) {
    error = c.error;
    return nullptr;
  }
  auto native = std::make_unique<Native>();
  native->pid = c.pid;
  native->in_fd = c.stdin_fd;
  native->out_fd = c.stdout_fd;
  std::unique_ptr<WorkerProcess> w(new WorkerProcess(std::move(native), c.pid));
  w->start_reader(max_line, std::move(on_line), std::move(on_end));
  return w;
}

WorkerProcess::~WorkerProcess() {
  close_input();
  {
    std::lock_guard lk(native_->proc_mu);
    if (!native_->reaped) {
      ::kill(native_->pid, SIGKILL);
      int status = 0;
      while (::waitpid(native_->pid, &status, 0) < 0 && errno == EINTR) {
      }
      native_->reaped = true;
    }
  }
  // The reader ends on the closed pipe; its stop token covers a descendant holding it open.
  reader_.request_stop();
}

void WorkerProcess::pump_output(std::stop_token stop, Native& native, const std::function<bool(std::string_view)>& on_data) {
  char buf[65536];
  while (!stop.stop_requested()) {
    pollfd p{native.out_fd, POLLIN, 0};
    // The 100 ms limit bounds how long a stop request goes unnoticed while the pipe is silent; a
    // timeout or EINTR just leads back to the stop check.
    const int n = ::poll(&p, 1, 100);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    const ssize_t rd = ::read(native.out_fd, buf, sizeof buf);
    if (rd < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (rd == 0 || !on_data(std::string_view(buf, static_cast<size_t>(rd)))) break;
  }
  ::close(native.out_fd);
  // Keeps ~Native from closing this number again, when it may already name another open file.
  native.out_fd = -1;
}

// A reader that is gone gives EPIPE, never SIGPIPE (the test programs and other embedders
// don't ignore it the way the launcher does).
bool WorkerProcess::write(std::string_view data, std::string& error) {
  std::lock_guard lk(native_->write_mu);
  if (native_->in_fd < 0) {
    error = "input closed";
    return false;
  }
  // SIGPIPE is blocked for this thread only; on EPIPE the pending signal is taken off with a zero
  // wait before the old mask returns, or it would be delivered then.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  bool ok = true;
  while (!data.empty()) {
    const ssize_t w = ::write(native_->in_fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      if (errno == EPIPE) {
        const timespec zero{};
        (void)::sigtimedwait(&pipe_set, nullptr, &zero);
      }
      ok = false;
      break;
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

void WorkerProcess::close_input() {
  std::lock_guard lk(native_->write_mu);
  if (native_->in_fd >= 0) ::close(native_->in_fd);
  native_->in_fd = -1;
}

bool WorkerProcess::running() {
  std::lock_guard lk(native_->proc_mu);
  return native_->running_locked();
}

void WorkerProcess::terminate() { native_->signal(SIGTERM); }
void WorkerProcess::kill() { native_->signal(SIGKILL); }

bool WorkerProcess::wait_exit(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Polls every 5 ms and checks the child before the deadline, so wait_exit(0) still reaps and
  // reports one that has already ended.
  for (;;) {
    if (!running()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

unsigned logical_cpus() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

std::optional<double> total_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  // sysconf gives -1 for a value it can't determine.
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<double>(pages) * static_cast<double>(page_size);
}

std::string own_executable() { return util::own_executable().value_or(std::string()); }

}  // namespace vv::enhance_proc
