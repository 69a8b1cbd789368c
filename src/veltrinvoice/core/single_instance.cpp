#include "veltrinvoice/core/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "veltrinvoice/core/native_notice.h"
#include "veltrinvoice/util/fs.h"
#include "veltrinvoice/util/subprocess.h"
#include "veltrinvoice/util/unicode.h"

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

struct OpenError {
  int err;
};

// One attempt: -1 when another handle holds the lock; throws OpenError when the file cannot be opened.
int try_lock(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw OpenError{errno};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  // The path must still name the file we locked: a replace between open and lock would
  // otherwise let two copies each hold "the" lock.
  struct stat held {}, named {};
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
      held.st_ino != named.st_ino) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void write_pid_field(int fd) {
  std::string field = std::to_string(static_cast<long>(::getpid()));
  field.resize(PID_FIELD, ' ');
  (void)::pwrite(fd, field.data(), field.size(), PID_OFFSET);  // the lock alone is the truth
}

void sleep_s(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

bool write_show_request(const fs::path& profile_dir) {
  std::error_code ec;
  if (!util::ensure_dir(profile_dir, true, ec)) return false;
  fs::path path = profile_dir / SHOW_REQUEST_NAME;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  long long now = std::llround(static_cast<double>(std::time(nullptr)));
  std::string body = std::to_string(static_cast<long>(::getpid())) + " " + std::to_string(now) + "\n";
  bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  ok = (::close(fd) == 0) && ok;
  return ok;
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
  int fd = fd_;
  fd_ = -1;
  if (fd < 0) return;
  (void)::flock(fd, LOCK_UN);
  (void)::close(fd);
}

bool should_guard(const util::Environ& env) {
  auto v = util::env_get(env, ENV_ALLOW_MULTI);
  if (!v) return true;
  const std::string word = util::to_lower(util::trim(*v));
  return !(word == "1" || word == "on" || word == "yes" || word == "true");
}

bool should_guard() { return should_guard(util::current_environ()); }

InstanceLock* acquire(const fs::path& profile_dir, double retry_s, double step_s) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(std::max(0.0, retry_s)));
  const fs::path path = profile_dir / LOCK_NAME;
  for (;;) {
    int fd = -1;
    std::error_code ec;
    if (!util::ensure_dir(profile_dir, true, ec)) return remember(std::make_unique<InstanceLock>(path, -1));
    try {
      fd = try_lock(path);
    } catch (const OpenError&) {
      return remember(std::make_unique<InstanceLock>(path, -1));
    }
    if (fd >= 0) {
      write_pid_field(fd);
      return remember(std::make_unique<InstanceLock>(path, fd));
    }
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
  InstanceLock* again = acquire(lock->path().parent_path(), retry_s, RETRY_STEP_S);
  return again && again->held();
}

std::string hand_over(const fs::path& profile_dir, double retry_s, double step_s, const Notifier& notify) {
  const fs::path request = profile_dir / SHOW_REQUEST_NAME;
  const bool written = write_show_request(profile_dir);
  using clock = std::chrono::steady_clock;
  const auto deadline =
      clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(std::max(0.0, retry_s)));
  for (;;) {
    if (acquire(profile_dir, 0.0, step_s)) {
      std::error_code ec;
      fs::remove(request, ec);
      return ACQUIRED;
    }
    if (written && !path_exists(request)) return SHOWN;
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
  int fd = ::open((profile_dir / LOCK_NAME).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[PID_FIELD];
  ssize_t n = ::pread(fd, buf, sizeof buf, PID_OFFSET);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string text(buf, static_cast<size_t>(n));
  for (char& c : text)
    if (static_cast<unsigned char>(c) > 0x7F) c = '?';  // stands in for the replacement character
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
  if (text.size() - i > 18) return std::nullopt;
  long value = std::stol(text);
  if (value <= 0) return std::nullopt;
  return value;
}

std::string notice_text(std::optional<long> pid, OsKind os) {
  const std::string who = pid ? " (process " + std::to_string(*pid) + ")" : "";
  const char* tool = os == OsKind::Windows ? "Task Manager" : os == OsKind::MacOS ? "Activity Monitor"
                                                                                    : "your system monitor";
  return std::string(APP_TITLE) + " is already running" + who +
         " but isn't responding. Quit it from its own menu or " + tool + ", then try again.";
}

std::vector<std::string> osascript_alert_argv(const std::string& text) {
  std::string quoted;
  for (char c : text) {
    if (c == '\\') quoted += "\\\\";
    else if (c == '"') quoted += "\\\"";
    else quoted += c;
  }
  return {"osascript", "-e",
          std::string("display alert \"") + APP_TITLE + "\" message \"" + quoted + "\" as warning"};
}

bool notify_unanswered_macos(std::optional<long> pid, const util::Environ& env) {
  return util::spawn_detached(osascript_alert_argv(notice_text(pid, OsKind::MacOS)), env) > 0;
}

bool notify_unanswered_linux(std::optional<long> pid, const util::Environ& env) {
  const std::string text = notice_text(pid, OsKind::Other);
  if (auto tool = util::which("notify-send", env)) {
    util::RunOptions opts;
    opts.timeout_s = 10.0;
    opts.capture_output = false;
    opts.env = env;
    auto r = util::run({*tool, std::string("--app-name=") + APP_TITLE, APP_TITLE, text}, opts);
    return r.started && !r.timed_out;
  }
  if (auto tool = util::which("zenity", env)) {
    return util::spawn_detached({*tool, "--warning", std::string("--title=") + APP_TITLE, "--text=" + text}, env) > 0;
  }
  return false;
}

bool notify_unanswered(std::optional<long> pid) {
  try {
    switch (current_os()) {
      case OsKind::Windows:
        return winsys::show_warning_box(APP_TITLE, notice_text(pid, OsKind::Windows));
      case OsKind::MacOS:
        return notify_unanswered_macos(pid, util::current_environ());
      case OsKind::Other:
        return notify_unanswered_linux(pid, util::current_environ());
    }
  } catch (...) {
  }
  return false;
}

void forget_held_for_tests() {
  std::lock_guard<std::mutex> g(g_mutex);
  for (auto& l : all_locks()) l->release();
  g_held = nullptr;
}

}  // namespace vv::single_instance
