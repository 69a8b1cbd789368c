/*
 * Runs the local model's prepare and generate calls in a child process and answers them in this
 * process when the child fails. A public call takes `request_lock_`, then `request` gets or starts
 * a worker and writes one JSON line under `handle_lock_`, and waits for the reply with that lock
 * released, so state queries still get through. The worker's reader callbacks feed a queue of its
 * own, from which `request` picks the reply with its id. Where both locks are needed,
 * `request_lock_` comes first; `handle_lock_` is recursive because the helpers that take it call
 * each other. Failures in a row are counted, and at the limit `fallback_` sends later calls to
 * `twin_`.
 */
#include "veltrinvoice/text/enhance_proc.h"

#include <chrono>
#include <condition_variable>
#include <deque>

#include "veltrinvoice/core/build_profile.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/text/enhance_worker.h"
#include "veltrinvoice/text/worker_process.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::enhance_proc {

using Json = enhance_worker::Json;
using Clock = std::chrono::steady_clock;

namespace {

// Built on the steady clock, so a change of the system time does not move a deadline.
Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// ---- Policy ------------------------------------------------------------------------------

MachineFacts machine_facts() {
  MachineFacts m;
  m.logical_cpus = logical_cpus();
  m.total_ram_bytes = total_memory_bytes();
  return m;
}

// The mode is trimmed and lower-cased first, so " InProcess " counts as "inprocess". In automatic
// mode an unknown processor count (0) is taken as 1 and keeps the model in-process, while unknown
// memory skips the memory test.
bool use_subprocess(const std::optional<std::string>& mode, const MachineFacts& machine) {
  const std::string m = util::to_lower(util::trim(mode.value_or("")));
  if (m == "subprocess") return true;
  if (m == "inprocess") return false;
  const unsigned cpus = machine.logical_cpus ? machine.logical_cpus : 1;
  if (cpus < SUBPROC_MIN_CORES) return false;
  // Decimal gigabytes: 8,000,000,000 bytes gives 8.0, which is not below the minimum and passes;
  // 7,900,000,000 gives 7.9 and is refused.
  if (machine.total_ram_bytes && *machine.total_ram_bytes / 1e9 < SUBPROC_MIN_RAM_GB) return false;
  return true;
}

bool use_subprocess() { return use_subprocess(util::getenv_opt(ENHANCE_MODE_ENV), machine_facts()); }

// A packaged build runs the worker from the executable's folder, a source build from the source
// tree. If the executable's own path is unknown, the bare program name is used and a packaged
// build leaves the folder unset.
WorkerLaunch default_worker_launch() {
  WorkerLaunch l;
  const std::string exe = own_executable();
  l.argv = {exe.empty() ? std::string("veltrinvoice") : exe};
  if (is_packaged_build()) {
    if (!exe.empty()) l.cwd = std::filesystem::path(exe).parent_path().string();
  } else {
    l.cwd = std::string(VV_SOURCE_DIR);
  }
  return l;
}

// ---- One worker: its process, its pipes, its reader and its reply queue -----------------

namespace {

// `End` and `Overflow` close the queue and carry no value.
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
      // With 256 lines waiting, the next one is replaced by an `Overflow` marker. The test below
      // then closes the queue, so later lines and the reader's own end marker are dropped; the 256
      // queued lines are still read before the marker.
      if (item.kind == QueueItem::Line && items_.size() >= MAX_QUEUED_REPLIES) item = {QueueItem::Overflow, {}};
      if (item.kind != QueueItem::Line) closed_ = true;
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
  }
  std::optional<QueueItem> pop_until(Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    // Nothing is returned only when the queue is still empty at the deadline; an item already
    // waiting is handed out even if the deadline has passed.
    if (!cv_.wait_until(lk, deadline, [&] { return !items_.empty(); })) return std::nullopt;
    // Moving out of a marker that stays queued is harmless: its kind is a plain enum, which a move
    // leaves intact.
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

}  // namespace

struct SubprocessGenaiProvider::Reply {
  Json value;
};

struct SubprocessGenaiProvider::Worker {
  // Shared with the reader's callbacks, so it stays valid for them whatever happens to this
  // object.
  std::shared_ptr<ReplyQueue> queue = std::make_shared<ReplyQueue>();
  std::unique_ptr<WorkerProcess> process;  // ended and reaped with the last holder
};

// ---- Provider ----------------------------------------------------------------------------

SubprocessGenaiProvider::SubprocessGenaiProvider(std::string model_repo, hub::HubOptions hub,
                                                 std::optional<WorkerLaunch> launch, WorkerTimeouts timeouts)
    : model_repo_(std::move(model_repo)),
      twin_(std::make_unique<local_llm::OnnxGenaiProvider>(model_repo_, std::move(hub))),
      launch_(std::move(launch)),
      timeouts_(timeouts) {}

SubprocessGenaiProvider::~SubprocessGenaiProvider() { terminate(); }

// Questions about the model's files and the download go to the in-process provider in either mode
// and start no worker.
bool SubprocessGenaiProvider::available() { return twin_->available(); }
bool SubprocessGenaiProvider::is_cached() { return twin_->is_cached(); }
void SubprocessGenaiProvider::download() { twin_->download(); }
double SubprocessGenaiProvider::download_total_mb() { return twin_->download_total_mb(); }

bool SubprocessGenaiProvider::is_loaded() {
  std::lock_guard lk(handle_lock_);
  if (fallback_) return twin_->is_loaded();
  const auto w = worker_.load();
  // The flag alone is not enough: a worker that dies by itself leaves `loaded_` set until the next
  // request notices, so the process is asked too.
  return loaded_ && w && w->process->running();
}

bool SubprocessGenaiProvider::in_fallback() { return fallback_.load(); }

int SubprocessGenaiProvider::failure_count() {
  std::lock_guard lk(handle_lock_);
  return failures_;
}

pid_t SubprocessGenaiProvider::worker_pid() {
  // The local copy keeps the process handle alive through both calls, even if another thread drops
  // the worker meanwhile.
  const auto w = worker_.load();
  return w && w->process->running() ? static_cast<pid_t>(w->process->pid()) : -1;
}

// Called from `ensure_worker` with `handle_lock_` held.
std::shared_ptr<SubprocessGenaiProvider::Worker> SubprocessGenaiProvider::start_worker() {
  const WorkerLaunch l = launch_ ? *launch_ : default_worker_launch();
  auto w = std::make_shared<Worker>();
  // The reader holds the queue, never the worker: replies of a stopped worker reach no other.
  auto on_line = [queue = w->queue](std::string_view line) {
    // Lines that are not JSON objects are dropped here and take no place in the queue.
    if (auto msg = enhance_worker::parse_line(line)) queue->push({QueueItem::Line, std::move(*msg)});
  };
  auto on_end = [queue = w->queue](WorkerProcess::End end) {
    queue->push({end == WorkerProcess::End::Overflow ? QueueItem::Overflow : QueueItem::End, {}});
  };
  std::string error;
  w->process = WorkerProcess::start({l.argv, l.cwd, l.env, {{enhance_worker::ROLE_ENV, enhance_worker::ROLE_NAME}}},
                                    MAX_REPLY_LINE, std::move(on_line), std::move(on_end), error);
  // A worker that can't be started brings the fallback at once, without waiting for the failure
  // count to reach its limit.
  if (!w->process) {
    vv::log("enhance worker spawn failed (" + error + "); using in-process", "warning");
    enter_fallback();
    return nullptr;
  }
  worker_.store(w);
  // A new process holds no model until it has answered a prepare or generate.
  loaded_ = false;
  return w;
}

// Returns the running worker, or replaces one that has died; a death noticed here, between
// requests, is not counted as a failure. Null means the fallback is in force, perhaps only since
// this call.
std::shared_ptr<SubprocessGenaiProvider::Worker> SubprocessGenaiProvider::ensure_worker() {
  std::lock_guard lk(handle_lock_);
  if (fallback_) return nullptr;
  if (auto w = worker_.load()) {
    if (w->process->running()) return w;
    stop_worker(w);
  }
  // A copy loaded by an earlier fallback call must not stay resident beside the worker.
  try {
    twin_->unload();
  } catch (...) {
  }
  return start_worker();
}

// Safe to call with or without `handle_lock_` held. With the default waits it takes up to about 2
// seconds: 1 after the terminate and 1 more after the kill.
void SubprocessGenaiProvider::stop_worker(const std::shared_ptr<Worker>& w) {
  if (!w) return;
  {
    std::lock_guard lk(handle_lock_);
    auto current = w;
    // Cleared only if `w` is still the current worker, so a newer one is left alone. The exchange
    // overwrites its expected value on a mismatch, hence the copy in `current`.
    if (worker_.compare_exchange_strong(current, nullptr)) loaded_ = false;
  }
  w->process->close_input();
  w->process->terminate();
  // A stopped (hung) process holds SIGTERM pending for ever; it has to be killed.
  if (!w->process->wait_exit(timeouts_.stop_s)) {
    w->process->kill();
    w->process->wait_exit(timeouts_.stop_s);
  }
}

// Nothing resets `fallback_`, so this lasts as long as the provider.
void SubprocessGenaiProvider::enter_fallback() {
  std::lock_guard lk(handle_lock_);
  fallback_ = true;
  stop_worker(worker_.load());
}

// A successful reply sets the count back to 0: failure, success, failure leaves it at 1, while two
// failures in a row reach the limit of 2. An error the worker reports in a reply neither adds to
// the count nor clears it.
void SubprocessGenaiProvider::worker_failed(const std::string& reason) {
  std::lock_guard lk(handle_lock_);
  ++failures_;
  vv::log("enhance worker failure (" + reason + "); count=" + std::to_string(failures_), "warning");
  if (failures_ >= MAX_WORKER_FAILURES) {
    vv::log("enhance worker repeatedly failing \u2192 in-process for this session", "warning");
    enter_fallback();
  }
}

// The caller holds `request_lock_`, so one request at a time reads the queue. On each failure
// after a worker was obtained, that worker is stopped before returning, and the next request
// starts from a new process.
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
    // Ids go on rising across workers and are not reused.
    id = ++counter_;
    Json req = Json::object();
    req["cmd"] = cmd;
    if (system) req["system"] = *system;
    if (user) req["user"] = *user;
    req["id"] = id;
    req["repo"] = model_repo_;
    std::string error;
    if (!w->process->write(enhance_worker::protocol_line(req), error)) {
      stop_worker(w);
      reason = "write failed: " + error;
      return std::nullopt;
    }
  }
  for (;;) {
    // Each wait gets the full time: a stray reply (a late answer to an earlier request) shows
    // the worker is alive, and this request has not been answered yet.
    auto item = w->queue->pop_until(after(timeout_s));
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
    // Replies with another id are skipped: while 7 is awaited, a line with id 6 is dropped and the
    // wait starts again. The null-id error a worker sends when its set-up fails is skipped too,
    // and the end marker that follows reports the failure.
    const auto rid = item->value.find("id");
    if (rid != item->value.end() && rid->is_number_integer() && rid->get<long long>() == id)
      return Reply{std::move(item->value)};
  }
}

namespace {

// A missing `ok` or one that is not a boolean, such as 1, counts as a failed reply.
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
  // The worker itself is working and only the model call failed, so the error goes to the caller
  // and the worker is kept.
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
    // The same call is answered here, so the caller sees only a longer wait. `request` has already
    // stopped the worker.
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

// Taking `request_lock_` first makes this wait for a request in flight. `handle_lock_` is released
// before the waits for the process, which by default last up to about 3 seconds: 2 for a clean
// exit, 1 after a kill.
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
    // A failed write can be ignored: closing the input ends the worker's read loop as well, and
    // the kill below covers the rest.
    w->process->write(enhance_worker::SHUTDOWN_LINE, ignored);
    w->process->close_input();
    if (!w->process->wait_exit(timeouts_.shutdown_s)) {
      w->process->kill();
      w->process->wait_exit(timeouts_.stop_s);
    }
  }
  std::lock_guard lk(handle_lock_);
  // `terminate` takes no lock and may have cleared the worker already, so it is removed only if
  // still current.
  auto current = w;
  if (w) worker_.compare_exchange_strong(current, nullptr);
}

void SubprocessGenaiProvider::terminate() {
  try {
    // The exchange hands the worker to a single caller; a second call finds null and returns.
    const auto w = worker_.exchange(nullptr);
    loaded_ = false;
    if (!w) return;
    // Killed before its input closes, so a write blocked on a full pipe returns at once.
    w->process->kill();
    w->process->close_input();
    w->process->wait_exit(timeouts_.stop_s);
  } catch (...) {
  }
}

}  // namespace vv::enhance_proc
