#pragma once
// The local language model in a worker process of its own, so that loading and generating
// never stall the app. The worker is this program started in the enhancement-worker role,
// talking one ASCII JSON object per line over its standard input and output. Whatever goes
// wrong with the worker (it can't start, dies, hangs, can't be written to) the call is
// answered in the app process instead; after two such failures in a row the provider stays
// in the app process for good.
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "veltrinvoice/net/model_hub.h"
#include "veltrinvoice/text/local_llm.h"
#include "veltrinvoice/text/text_enhance.h"
#include "veltrinvoice/util/env.h"

namespace vv::enhance_proc {

inline constexpr int SUBPROC_MIN_CORES = 4;
inline constexpr double SUBPROC_MIN_RAM_GB = 8.0;
inline constexpr double PREPARE_TIMEOUT_S = 900.0;
inline constexpr double GENERATE_TIMEOUT_S = 900.0;
inline constexpr int MAX_WORKER_FAILURES = 2;
inline constexpr const char* ENHANCE_MODE_ENV = "VELTRINVOICE_ENHANCE_MODE";
// A reply line longer than this, or more queued replies than this, means the worker is not
// speaking the protocol: it is stopped and counted as a failure.
inline constexpr size_t MAX_REPLY_LINE = 16u << 20;
inline constexpr size_t MAX_QUEUED_REPLIES = 256;

// What the policy looks at: logical processors (0 when unknown) and physical memory in bytes.
struct MachineFacts {
  unsigned logical_cpus = 0;
  std::optional<double> total_ram_bytes;
};
MachineFacts machine_facts();

// Whether the local model runs in a worker: the mode ("subprocess", "inprocess", anything
// else is automatic) and, when automatic, the machine's size.
bool use_subprocess(const std::optional<std::string>& mode, const MachineFacts& machine);
// The same for this machine and VELTRINVOICE_ENHANCE_MODE.
bool use_subprocess();

// How a worker is started: program, working folder and environment (none: the app's own).
// The worker role is set on top of it.
struct WorkerLaunch {
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  std::optional<util::Environ> env;
};
// This program, in the worker role, from the program's root folder.
WorkerLaunch default_worker_launch();

// Waits, tests shorten them.
struct WorkerTimeouts {
  double prepare_s = PREPARE_TIMEOUT_S;
  double generate_s = GENERATE_TIMEOUT_S;
  double shutdown_s = 2.0;  // to exit after a shutdown request
  double stop_s = 1.0;      // to exit after being terminated or killed
};

class SubprocessGenaiProvider : public text_enhance::LocalEnhanceProvider {
 public:
  explicit SubprocessGenaiProvider(std::string model_repo, hub::HubOptions hub = {},
                                   std::optional<WorkerLaunch> launch = std::nullopt,
                                   WorkerTimeouts timeouts = {});
  // Ends a running worker at once.
  ~SubprocessGenaiProvider() override;

  std::string name() const override { return "local"; }
  bool available() override;
  std::string generate(const std::string& system, const std::string& user) override;

  std::string model_repo() const override { return model_repo_; }
  bool is_cached() override;
  void download() override;
  double download_total_mb() override;
  // Loads the model in the worker; a worker failure is counted and returns quietly.
  void prepare() override;
  bool is_loaded() override;
  // Ends the worker (waits for a request in flight) and frees the in-process copy.
  void unload() override;
  // Quit path: kills the worker now; no lock, never throws, never waits for a request.
  void terminate();

  // State, for the settings window's diagnostics and for tests.
  bool in_fallback();
  int failure_count();
  pid_t worker_pid();  // -1 without a running worker
  local_llm::OnnxGenaiProvider& in_process() { return *twin_; }

 private:
  struct Worker;
  struct Reply;
  std::shared_ptr<Worker> ensure_worker();
  std::shared_ptr<Worker> start_worker();
  // One request; nothing on a worker failure (with `reason` set), else the reply.
  std::optional<Reply> request(const std::string& cmd, const std::string* system, const std::string* user,
                               double timeout_s, std::string& reason);
  void stop_worker(const std::shared_ptr<Worker>& w);
  void worker_failed(const std::string& reason);
  void enter_fallback();

  std::string model_repo_;
  std::unique_ptr<local_llm::OnnxGenaiProvider> twin_;
  std::optional<WorkerLaunch> launch_;
  WorkerTimeouts timeouts_;

  std::recursive_mutex handle_lock_;
  std::mutex request_lock_;
  // Shared by a request in flight and by `terminate`, which takes no lock: whoever lets go
  // last frees the process handle, its pipes and its reply queue.
  std::atomic<std::shared_ptr<Worker>> worker_;
  long long counter_ = 0;                 // under handle_lock_
  std::atomic<bool> loaded_{false};
  std::atomic<bool> fallback_{false};
  int failures_ = 0;                      // under handle_lock_
};

}  // namespace vv::enhance_proc
