#include "veltrinvoice/app/button/request_watch.h"

#include <QDateTime>

#include <string>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/util/fs.h"

namespace vv::app {

namespace {

QString qpath(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

double now_epoch() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

}  // namespace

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
  // A request that is already there was meant for an earlier run: a quit.request left by an
  // installer must never end this one.
  for (const char* name : {QUIT_REQUEST_NAME, SHOW_REQUEST_NAME}) {
    std::error_code ec;
    std::filesystem::remove(dir_ / name, ec);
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
