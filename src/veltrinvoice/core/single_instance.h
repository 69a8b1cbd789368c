#pragma once
// One running copy of the packaged desktop app per profile. A second launch asks the
// running copy to come forward (show.request) and steps aside. The guard is a convenience,
// never a gate: a folder that cannot hold a lock file lets the launch go on unguarded.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/util/env.h"

namespace vv::single_instance {

inline constexpr const char* LOCK_NAME = "instance.lock";
inline constexpr int PID_OFFSET = 16;
inline constexpr int PID_FIELD = 16;
inline constexpr double ACQUIRE_RETRY_S = 5.0;
inline constexpr double RETRY_STEP_S = 0.1;
inline constexpr const char* ENV_ALLOW_MULTI = "VELTRINVOICE_ALLOW_MULTI";
inline constexpr const char* ACQUIRED = "acquired";
inline constexpr const char* SHOWN = "shown";
inline constexpr const char* UNANSWERED = "unanswered";
inline constexpr const char* APP_TITLE = "VeltrinVoice";

// The lock a process took; without a handle (-1) it is the fail-open placeholder. The handle is
// the system's own: a descriptor on POSIX systems, a file handle on Windows.
class InstanceLock {
 public:
  InstanceLock(std::filesystem::path path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  const std::filesystem::path& path() const { return path_; }
  bool held() const { return handle_ != -1; }
  // Drops the handle, then unlocks and closes it; errors are ignored, a second call does nothing.
  void release();

 private:
  std::filesystem::path path_;
  std::intptr_t handle_ = -1;
};

// False when VELTRINVOICE_ALLOW_MULTI (trimmed, lower-cased) is 1, on, yes or true.
bool should_guard(const util::Environ& env);
bool should_guard();

// Takes the lock (retrying for `retry_s`), the placeholder when the folder or file cannot be
// used, or nothing when another process holds it for the whole window.
InstanceLock* acquire(const std::filesystem::path& profile_dir, double retry_s = ACQUIRE_RETRY_S,
                      double step_s = RETRY_STEP_S);

InstanceLock* held();
bool release_held();
bool reacquire(double retry_s = 0.0);

using Notifier = std::function<bool(std::optional<long>)>;

// The refused copy's whole job: ask the holder to come forward and wait for the answer.
std::string hand_over(const std::filesystem::path& profile_dir, double retry_s = ACQUIRE_RETRY_S,
                      double step_s = RETRY_STEP_S, const Notifier& notify = {});

std::optional<long> holder_pid(const std::filesystem::path& profile_dir);

std::string notice_text(std::optional<long> pid, OsKind os = current_os());

// Shows the notice with the OS's own tools (never the GUI toolkit); true when one was shown.
bool notify_unanswered(std::optional<long> pid);

// The osascript arguments that show the notice as an alert on macOS.
std::vector<std::string> osascript_alert_argv(const std::string& text);

// macOS: `osascript` with the alert, started with its standard streams on the null device and
// not waited for; true when it started.
bool notify_unanswered_macos(std::optional<long> pid, const util::Environ& env);

// The notice tools for systems other than Windows and macOS, in order of preference, given
// the environment whose PATH is searched. Exposed so the choice can be tested.
bool notify_unanswered_linux(std::optional<long> pid, const util::Environ& env);

// Drops every remembered lock; for tests that act as several launches in one process.
void forget_held_for_tests();

}  // namespace vv::single_instance
