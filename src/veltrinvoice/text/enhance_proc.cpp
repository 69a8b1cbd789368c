#include "veltrinvoice/text/enhance_proc.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "veltrinvoice/core/build_profile.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/text/enhance_worker.h"
#include "veltrinvoice/util/subprocess.h"
#include "veltrinvoice/util/thread.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::enhance_proc {

using Json = enhance_worker::Json;
using Clock = std::chrono::steady_clock;

namespace {

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// ---- Platform seams (the Windows versions come with the Windows layer) ------------------

std::optional<double> total_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<double>(pages) * static_cast<double>(page_size);
}

std::string own_executable() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
}

// Writes all of `data` to a pipe; a reader that is gone gives EPIPE, never SIGPIPE (the test
// programs and other embedders don't ignore it the way the launcher does).
bool write_all(int fd, std::string_view data, std::string& error) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  bool ok = true;
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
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

}  // namespace

// ---- Policy ------------------------------------------------------------------------------

MachineFacts machine_facts() {
  MachineFacts m;
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  m.logical_cpus = n > 0 ? static_cast<unsigned>(n) : 0;
  m.total_ram_bytes = total_memory_bytes();
  return m;
}

bool use_subprocess(const std::optional<std::string>& mode, const MachineFacts& machine) {
  const std::string m = util::to_lower(util::trim(mode.value_or("")));
  if (m == "subprocess") return true;
  if (m == "inprocess") return false;
  const unsigned cpus = machine.logical_cpus ? machine.logical_cpus : 1;
  if (cpus < SUBPROC_MIN_CORES) return false;
  if (machine.total_ram_bytes && *machine.total_ram_bytes / 1e9 < SUBPROC_MIN_RAM_GB) return false;
  return true;
}

bool use_subprocess() { return use_subprocess(util::getenv_opt(ENHANCE_MODE_ENV), machine_facts()); }

WorkerLaunch default_worker_launch() {
  WorkerLaunch l;
  const std::string exe = own_executable();
  l.argv = {exe.empty() ? std::string("veltrinvoice") : exe};
  if (is_packaged_build()) {
    if (!exe.empty()) l.cwd = std::filesystem::path(exe).parent_path().string();
  } else {
    l.cwd = std::string(VV_SOURCE_DIR);
  }
  l.env = util::current_environ();
  return l;
}

// ---- One worker: its process, its pipes, its reader and its reply queue -----------------

namespace {

struct QueueItem {
  enum Kind { Line, End, Overflow } kind = Line;
  Json value;
};

// Filled by one worker's reader only, so replies of a stopped worker never reach another.
class ReplyQueue {
 public:
  void push(QueueItem item) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      if (item.kind == QueueItem::Line && items_.size() >= MAX_QUEUED_REPLIES) item = {QueueItem::Overflow, {}};
      if (item.kind != QueueItem::Line) closed_ = true;
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
  }
  std::optional<QueueItem> pop_until(Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_until(lk, deadline, [&] { return !items_.empty(); })) return std::nullopt;
    QueueItem it = std::move(items_.front());
    // End markers stay, so every later wait on a dead worker sees them too.
    if (it.kind == QueueItem::Line) items_.pop_front();
    return it;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<QueueItem> items_;
  bool closed_ = false;
};

void read_replies(std::stop_token stop, int fd, std::shared_ptr<ReplyQueue> queue) {
  std::string pending;
  char buf[65536];
  bool overflow = false;
  while (!stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, 100);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    const ssize_t rd = ::read(fd, buf, sizeof buf);
    if (rd < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (rd == 0) break;
    pending.append(buf, static_cast<size_t>(rd));
    size_t start = 0;
    for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      if (auto msg = enhance_worker::parse_line(std::string_view(pending).substr(start, nl - start)))
        queue->push({QueueItem::Line, std::move(*msg)});
      start = nl + 1;
    }
    pending.erase(0, start);
    if (pending.size() > MAX_REPLY_LINE) {
      overflow = true;
      break;
    }
  }
  ::close(fd);
  queue->push({overflow ? QueueItem::Overflow : QueueItem::End, {}});
}

}  // namespace

struct SubprocessGenaiProvider::Reply {
  Json value;
};

struct SubprocessGenaiProvider::Worker {
  pid_t pid = -1;
  std::shared_ptr<ReplyQueue> queue = std::make_shared<ReplyQueue>();
  util::NamedThread reader;

  Worker(pid_t p, int in, int out) : pid(p), in_fd_(in) {
    reader = util::NamedThread("EnhanceWorkerReader", read_replies, out, queue);
  }
  ~Worker() {
    close_input();
    std::lock_guard lk(proc_mu_);
    if (!reaped_) {
      ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
    // The reader ends on the closed pipe; its stop token covers a descendant holding it open.
    reader.request_stop();
  }

  bool write_line(std::string_view line, std::string& error) {
    std::lock_guard lk(write_mu_);
    if (in_fd_ < 0) {
      error = "input closed";
      return false;
    }
    return write_all(in_fd_, line, error);
  }
  void close_input() {
    std::lock_guard lk(write_mu_);
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
  }
  bool running() {
    std::lock_guard lk(proc_mu_);
    return running_locked();
  }
  void signal(int sig) {
    std::lock_guard lk(proc_mu_);
    if (running_locked()) ::kill(pid, sig);
  }
  bool wait_exit(double seconds) {
    const auto deadline = after(seconds);
    for (;;) {
      if (!running()) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  bool running_locked() {
    if (reaped_) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) reaped_ = true;
    return !reaped_;
  }

  std::mutex write_mu_;
  int in_fd_ = -1;
  std::mutex proc_mu_;
  bool reaped_ = false;
};

// ---- Provider ----------------------------------------------------------------------------

SubprocessGenaiProvider::SubprocessGenaiProvider(std::string model_repo, hub::HubOptions hub,
                                                 std::optional<WorkerLaunch> launch, WorkerTimeouts timeouts)
    : model_repo_(std::move(model_repo)),
      twin_(std::make_unique<local_llm::OnnxGenaiProvider>(model_repo_, std::move(hub))),
      launch_(std::move(launch)),
      timeouts_(timeouts) {}

SubprocessGenaiProvider::~SubprocessGenaiProvider() { terminate(); }

bool SubprocessGenaiProvider::available() { return twin_->available(); }
bool SubprocessGenaiProvider::is_cached() { return twin_->is_cached(); }
void SubprocessGenaiProvider::download() { twin_->download(); }
double SubprocessGenaiProvider::download_total_mb() { return twin_->download_total_mb(); }

bool SubprocessGenaiProvider::is_loaded() {
  std::lock_guard lk(handle_lock_);
  if (fallback_) return twin_->is_loaded();
  const auto w = worker_.load();
  return loaded_ && w && w->running();
}

bool SubprocessGenaiProvider::in_fallback() { return fallback_.load(); }

int SubprocessGenaiProvider::failure_count() {
  std::lock_guard lk(handle_lock_);
  return failures_;
}

pid_t SubprocessGenaiProvider::worker_pid() {
  const auto w = worker_.load();
  return w && w->running() ? w->pid : -1;
}

std::shared_ptr<SubprocessGenaiProvider::Worker> SubprocessGenaiProvider::start_worker() {
  WorkerLaunch l = launch_ ? *launch_ : default_worker_launch();
  l.env[enhance_worker::ROLE_ENV] = enhance_worker::ROLE_NAME;
  util::PipedChild c = util::spawn_piped(l.argv, l.cwd, l.env);
  if (c.pid < 0) {
    vv::log("enhance worker spawn failed (" + c.error + "); using in-process", "warning");
    enter_fallback();
    return nullptr;
  }
  auto w = std::make_shared<Worker>(c.pid, c.stdin_fd, c.stdout_fd);
  worker_.store(w);
  loaded_ = false;
  return w;
}

std::shared_ptr<SubprocessGenaiProvider::Worker> SubprocessGenaiProvider::ensure_worker() {
  std::lock_guard lk(handle_lock_);
  if (fallback_) return nullptr;
  if (auto w = worker_.load()) {
    if (w->running()) return w;
    stop_worker(w);
  }
  // A copy loaded by an earlier fallback call must not stay resident beside the worker.
  try {
    twin_->unload();
  } catch (...) {
  }
  return start_worker();
}

void SubprocessGenaiProvider::stop_worker(const std::shared_ptr<Worker>& w) {
  if (!w) return;
  {
    std::lock_guard lk(handle_lock_);
    auto current = w;
    if (worker_.compare_exchange_strong(current, nullptr)) loaded_ = false;
  }
  w->close_input();
  w->signal(SIGTERM);
  // A stopped (hung) process holds SIGTERM pending for ever; it has to be killed.
  if (!w->wait_exit(timeouts_.stop_s)) {
    w->signal(SIGKILL);
    w->wait_exit(timeouts_.stop_s);
  }
}

void SubprocessGenaiProvider::enter_fallback() {
  std::lock_guard lk(handle_lock_);
  fallback_ = true;
  stop_worker(worker_.load());
}

void SubprocessGenaiProvider::worker_failed(const std::string& reason) {
  std::lock_guard lk(handle_lock_);
  ++failures_;
  vv::log("enhance worker failure (" + reason + "); count=" + std::to_string(failures_), "warning");
  if (failures_ >= MAX_WORKER_FAILURES) {
    vv::log("enhance worker repeatedly failing \u2192 in-process for this session", "warning");
    enter_fallback();
  }
}

std::optional<SubprocessGenaiProvider::Reply> SubprocessGenaiProvider::request(const std::string& cmd,
                                                                                const std::string* system,
                                                                                const std::string* user,
                                                                                double timeout_s, std::string& reason) {
  std::shared_ptr<Worker> w;
  long long id = 0;
  {
    std::lock_guard lk(handle_lock_);
    w = ensure_worker();
    if (!w) {
      reason = "no worker";
      return std::nullopt;
    }
    id = ++counter_;
    Json req = Json::object();
    req["cmd"] = cmd;
    if (system) req["system"] = *system;
    if (user) req["user"] = *user;
    req["id"] = id;
    req["repo"] = model_repo_;
    std::string error;
    if (!w->write_line(enhance_worker::protocol_line(req), error)) {
      stop_worker(w);
      reason = "write failed: " + error;
      return std::nullopt;
    }
  }
  const auto deadline = after(timeout_s);
  for (;;) {
    auto item = w->queue->pop_until(deadline);
    if (!item) {
      stop_worker(w);
      reason = "timeout";
      return std::nullopt;
    }
    if (item->kind != QueueItem::Line) {
      stop_worker(w);
      reason = item->kind == QueueItem::End ? "worker exited" : "worker broke the protocol";
      return std::nullopt;
    }
    const auto rid = item->value.find("id");
    if (rid != item->value.end() && rid->is_number_integer() && rid->get<long long>() == id)
      return Reply{std::move(item->value)};
  }
}

namespace {

bool reply_ok(const Json& r) {
  const auto ok = r.find("ok");
  return ok != r.end() && ok->is_boolean() && ok->get<bool>();
}

std::string reply_text(const Json& r, const char* key) {
  const auto v = r.find(key);
  return v != r.end() && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

void SubprocessGenaiProvider::prepare() {
  std::lock_guard req_lk(request_lock_);
  if (fallback_) {
    twin_->prepare();
    return;
  }
  std::string reason;
  const auto reply = request("prepare", nullptr, nullptr, timeouts_.prepare_s, reason);
  if (!reply) {
    // An idle interface must not stall on a load in the app process: the next generate decides.
    worker_failed("prepare: " + reason);
    return;
  }
  if (!reply_ok(reply->value)) {
    const std::string error = reply_text(reply->value, "error");
    throw text_enhance::EnhanceError(error.empty() ? "worker prepare failed" : error);
  }
  std::lock_guard lk(handle_lock_);
  loaded_ = true;
  failures_ = 0;
}

std::string SubprocessGenaiProvider::generate(const std::string& system, const std::string& user) {
  std::lock_guard req_lk(request_lock_);
  if (fallback_) return twin_->generate(system, user);
  std::string reason;
  const auto reply = request("generate", &system, &user, timeouts_.generate_s, reason);
  if (!reply) {
    worker_failed("generate: " + reason);
    return twin_->generate(system, user);
  }
  if (!reply_ok(reply->value)) {
    const std::string error = reply_text(reply->value, "error");
    throw text_enhance::EnhanceError(error.empty() ? "worker error" : error);
  }
  {
    std::lock_guard lk(handle_lock_);
    loaded_ = true;
    failures_ = 0;
  }
  return reply_text(reply->value, "text");
}

void SubprocessGenaiProvider::unload() {
  std::lock_guard req_lk(request_lock_);
  std::shared_ptr<Worker> w;
  {
    std::lock_guard lk(handle_lock_);
    loaded_ = false;
    try {
      twin_->unload();
    } catch (...) {
    }
    if (fallback_) return;
    w = worker_.load();
  }
  if (w) {
    std::string ignored;
    w->write_line(enhance_worker::SHUTDOWN_LINE, ignored);
    w->close_input();
    if (!w->wait_exit(timeouts_.shutdown_s)) {
      w->signal(SIGKILL);
      w->wait_exit(timeouts_.stop_s);
    }
  }
  std::lock_guard lk(handle_lock_);
  auto current = w;
  if (w) worker_.compare_exchange_strong(current, nullptr);
}

void SubprocessGenaiProvider::terminate() {
  try {
    const auto w = worker_.exchange(nullptr);
    loaded_ = false;
    if (!w) return;
    // Killed before its input closes, so a write blocked on a full pipe returns at once.
    w->signal(SIGKILL);
    w->close_input();
    w->wait_exit(timeouts_.stop_s);
  } catch (...) {
  }
}

}  // namespace vv::enhance_proc
