/*
 * Lets one process per profile folder hold a lock, and lets a refused launch ask the holder to
 * show itself. acquire tries the system lock until a deadline and records the result through
 * remember; held, release_held and reacquire work on that newest record. hand_over drops a request
 * file, then polls until the lock comes free, the file is gone or time runs out. g_mutex guards
 * the list and g_held, not the lock objects they lead to.
 */
#include "veltrinvoice/core/single_instance.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "veltrinvoice/core/single_instance_os.h"

// The guard's logic, the same on every system; the lock file itself is the system's part
// (single_instance_os.h). Kept free of the toolkit and of ICU so the Windows test build runs it.
namespace vv::single_instance {

namespace fs = std::filesystem;

namespace {

std::mutex g_mutex;
// Every lock handed out stays alive for the life of the process: callers keep raw pointers,
// and the OS must keep the lock until exit. Only the newest one is "the held lock".
std::vector<std::unique_ptr<InstanceLock>>& all_locks() {
  static std::vector<std::unique_ptr<InstanceLock>> locks;
  return locks;
}
InstanceLock* g_held = nullptr;

InstanceLock* remember(std::unique_ptr<InstanceLock> lock) {
  std::lock_guard<std::mutex> g(g_mutex);
  all_locks().push_back(std::move(lock));
  g_held = all_locks().back().get();
  return g_held;
}

void sleep_s(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

}  // namespace

InstanceLock::~InstanceLock() { release(); }

// The handle is cleared before the unlock, so a later call or the destructor finds -1 and cannot
// close a handle number the system has reused.
void InstanceLock::release() {
  const std::intptr_t handle = handle_;
  handle_ = -1;
  if (handle == -1) return;
  os::unlock(handle);
}

InstanceLock* acquire(const fs::path& profile_dir, double retry_s, double step_s) {
  using clock = std::chrono::steady_clock;
  // A negative retry_s counts as zero, and the steady clock keeps a change of system time from
  // stretching or cutting the window.
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(std::max(0.0, retry_s)));
  const fs::path path = profile_dir / LOCK_NAME;
  for (;;) {
    if (!os::prepare_dir(profile_dir)) return remember(std::make_unique<InstanceLock>(path, -1));
    const os::LockTry attempt = os::try_lock(path);
    if (attempt.open_failed) return remember(std::make_unique<InstanceLock>(path, -1));
    if (attempt.handle != os::NO_HANDLE) return remember(std::make_unique<InstanceLock>(path, attempt.handle));
    // Checked after the attempt, so a retry_s of 0 still tries once; 5.0 with a step of 0.1 gives
    // about 50 tries.
    if (clock::now() >= deadline) return nullptr;
    sleep_s(step_s);
  }
}

InstanceLock* held() {
  std::lock_guard<std::mutex> g(g_mutex);
  return g_held;
}

bool release_held() {
  InstanceLock* lock = held();
  if (!lock || !lock->held()) return false;
  lock->release();
  return true;
}

bool reacquire(double retry_s) {
  InstanceLock* lock = held();
  if (!lock) return false;
  if (lock->held()) return true;
  // The released object is not revived: acquire records a new one as the held lock. A placeholder
  // from it makes the answer false.
  InstanceLock* again = acquire(lock->path().parent_path(), retry_s, RETRY_STEP_S);
  return again && again->held();
}

std::string hand_over(const fs::path& profile_dir, double retry_s, double step_s, const Notifier& notify) {
  const fs::path request = profile_dir / SHOW_REQUEST_NAME;
  const bool written = os::prepare_dir(profile_dir) && os::write_show_request(profile_dir);
  using clock = std::chrono::steady_clock;
  const auto deadline =
      clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(std::max(0.0, retry_s)));
  for (;;) {
    // One try without waiting, as the holder may have quit meanwhile. The request is then removed,
    // or this process, now the holder, would find its own request. A placeholder counts as
    // acquired too.
    if (acquire(profile_dir, 0.0, step_s)) {
      std::error_code ec;
      fs::remove(request, ec);
      return ACQUIRED;
    }
    // A vanished request is the holder's answer, but only if it was written: a file that never
    // existed proves nothing.
    if (written && !os::exists(request)) return SHOWN;
    if (clock::now() >= deadline) break;
    sleep_s(step_s);
  }
  std::error_code ec;
  fs::remove(request, ec);
  const auto pid = holder_pid(profile_dir);
  if (notify) notify(pid);
  else notify_unanswered(pid);
  return UNANSWERED;
}

std::optional<long> holder_pid(const fs::path& profile_dir) {
  const auto field = os::read_pid_field(profile_dir / LOCK_NAME);
  if (!field) return std::nullopt;
  std::string text = *field;
  for (char& c : text)
    if (static_cast<unsigned char>(c) > 0x7F) c = '?';  // stands in for the replacement character
  // The length is explicit because the leading NUL would otherwise end the string. "4321" padded
  // with twelve spaces becomes "4321".
  const std::string strip = std::string("\0 \r\n\t", 5);
  auto b = text.find_first_not_of(strip);
  if (b == std::string::npos) return std::nullopt;
  auto e = text.find_last_not_of(strip);
  text = text.substr(b, e - b + 1);
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return std::nullopt;
  for (size_t j = i; j < text.size(); ++j)
    if (!std::isdigit(static_cast<unsigned char>(text[j]))) return std::nullopt;
  // Eighteen digits always fit in a long long, so stoll cannot throw for overflow.
  if (text.size() - i > 18) return std::nullopt;
  // long is 32 bits on Windows: a field beyond it is no pid there.
  const long long value = std::stoll(text);
  if (value <= 0 || value > std::numeric_limits<long>::max()) return std::nullopt;
  return static_cast<long>(value);
}

std::string notice_text(std::optional<long> pid, OsKind os) {
  const std::string who = pid ? " (process " + std::to_string(*pid) + ")" : "";
  const char* tool = os == OsKind::Windows ? "Task Manager" : os == OsKind::MacOS ? "Activity Monitor"
                                                                                    : "your system monitor";
  return std::string(APP_TITLE) + " is already running" + who +
         " but isn't responding. Quit it from its own menu or " + tool + ", then try again.";
}

void forget_held_for_tests() {
  std::lock_guard<std::mutex> g(g_mutex);
  // The objects stay in the list after release, so raw pointers handed out earlier remain valid.
  for (auto& l : all_locks()) l->release();
  g_held = nullptr;
}

}  // namespace vv::single_instance
