#include "veltrinvoice/app/button/request_watch.h"

#include <QDateTime>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/util/fs.h"

namespace vv::app {

namespace {

QString qpath(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

double now_epoch() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

// Taken while the program loads, before any window code runs: where the system can't say
// when the process started, this is the next best moment.
const double g_loaded_at = now_epoch();

// Linux: the process's start in clock ticks since boot (field 22 of /proc/self/stat), turned
// into wall-clock time through the boot-time clock the kernel counts it on.
std::optional<double> started_per_proc() {
  std::ifstream in("/proc/self/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  const auto close = stat.rfind(')');  // the command name may hold blanks and parentheses
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field)) return std::nullopt;
  char* end = nullptr;
  const unsigned long long ticks = std::strtoull(field.c_str(), &end, 10);
  const long hz = ::sysconf(_SC_CLK_TCK);
  timespec boot{}, real{};
  if (end == field.c_str() || *end || hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 ||
      ::clock_gettime(CLOCK_REALTIME, &real) != 0)
    return std::nullopt;
  const double since_boot = static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) / 1e9;
  const double now = static_cast<double>(real.tv_sec) + static_cast<double>(real.tv_nsec) / 1e9;
  const double started = now - (since_boot - static_cast<double>(ticks) / static_cast<double>(hz));
  // A clock that was set between the start and now can give nonsense: keep to what is possible.
  if (!(started <= g_loaded_at)) return std::nullopt;
  return started;
}

}  // namespace

double process_start_time() {
  static const double started = started_per_proc().value_or(g_loaded_at);
  return started;
}

InstanceRequestWatch::InstanceRequestWatch(std::filesystem::path profile_dir, QObject* parent)
    : QObject(parent), dir_(std::move(profile_dir)) {
  burst_.setSingleShot(true);
  burst_.setInterval(0);
  connect(&burst_, &QTimer::timeout, this, [this] { look(); });
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { burst_.start(); });
  connect(&watcher_, &QFileSystemWatcher::fileChanged, this, [this] { burst_.start(); });
  connect(&poll_timer_, &QTimer::timeout, this, [this] { _poll_instance_requests(); });
}

void InstanceRequestWatch::_arm_quit_request_watch(int interval_ms) {
  arm_time_ = now_epoch();
  interval_ms_ = interval_ms;
  // A request left from before this process started must never act on it; one written since
  // waits for the first look (deleting it would tell its writer that it was answered).
  for (const char* name : {QUIT_REQUEST_NAME, SHOW_REQUEST_NAME}) {
    const std::filesystem::path p = dir_ / name;
    const double mtime = util::mtime_seconds(p);
    std::error_code ec;
    if (mtime >= 0 && mtime < stale_before()) std::filesystem::remove(p, ec);
  }
  if (!watcher_.directories().contains(qpath(dir_)) && !watcher_.addPath(qpath(dir_))) {
    fall_back_to_polling();
    return;
  }
  // A request written between the clean-up and the watch is seen by this first look.
  burst_.start();
}

void InstanceRequestWatch::fall_back_to_polling() {
  if (!warned_) {
    warned_ = true;
    log("Request files: can't watch " + dir_.string() + " for changes \u2014 checking every " +
            std::to_string(interval_ms_) + " ms instead",
        "warning");
  }
  if (!poll_timer_.isActive()) poll_timer_.start(interval_ms_);
}

void InstanceRequestWatch::look() {
  if (poll_timer_.isActive()) return;  // the timer looks already
  _poll_instance_requests();
  // The folder itself went away (removed or renamed): its watch went with it.
  if (!watcher_.directories().contains(qpath(dir_))) {
    fall_back_to_polling();
    return;
  }
  watch_remaining_files();
}

void InstanceRequestWatch::watch_remaining_files() {
  for (const char* name : {QUIT_REQUEST_NAME, SHOW_REQUEST_NAME}) {
    const std::filesystem::path p = dir_ / name;
    std::error_code ec;
    if (!std::filesystem::exists(p, ec) || watcher_.files().contains(qpath(p))) continue;
    watcher_.addPath(qpath(p));  // without it, only a new file or a touch is heard
  }
}

bool InstanceRequestWatch::consume_if_fresh(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const double mtime = util::mtime_seconds(path);
  if (mtime < 0) {  // absent, or not examinable: no request
    answered_.erase(name);
    return false;
  }
  if (mtime < stale_before()) return false;
  if (auto it = answered_.find(name); it != answered_.end() && it->second == mtime) return false;
  std::error_code ec;
  std::filesystem::remove(path, ec);  // this deletion is the answer the writer waits for
  // One that can't be deleted still counts as taken, once for this modification.
  if (ec && util::mtime_seconds(path) >= 0) answered_[name] = mtime;
  else answered_.erase(name);
  return true;
}

QString InstanceRequestWatch::_poll_instance_requests() {
  if (is_quitting && is_quitting()) return {};
  if (consume_if_fresh(dir_ / QUIT_REQUEST_NAME)) {
    emit quit_requested();
    return QStringLiteral("quit");
  }
  if (consume_if_fresh(dir_ / SHOW_REQUEST_NAME)) {
    log("Show requested by a second launch \u2014 bringing this instance forward");
    emit show_requested();
    return QStringLiteral("show");
  }
  return {};
}

}  // namespace vv::app
