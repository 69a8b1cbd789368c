/*
 * Polls the profile folder for two request files and turns a fresh one into a Qt signal. Arming
 * records the start time and clears old files before the timer starts; later ticks compare a
 * file's time with that moment, delete it and emit.
 */
#include "veltrinvoice/app/request_watch.h"

#include <QDateTime>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/util/fs.h"

namespace vv::app {

InstanceRequestWatch::InstanceRequestWatch(std::filesystem::path profile_dir, QObject* parent)
    : QObject(parent), dir_(std::move(profile_dir)) {
  connect(&timer_, &QTimer::timeout, this, [this] { _poll_instance_requests(); });
}

void InstanceRequestWatch::_arm_quit_request_watch(int interval_ms) {
  arm_time_ = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
  std::error_code ec;
  std::filesystem::remove(dir_ / QUIT_REQUEST_NAME, ec);
  std::filesystem::remove(dir_ / SHOW_REQUEST_NAME, ec);
  timer_.start(interval_ms);
}

bool InstanceRequestWatch::consume_if_fresh(const std::filesystem::path& path) {
  const double mtime = util::mtime_seconds(path);
  // A negative time counts as no request. Armed at 100.0, a file stamped 98.0 is still taken and
  // one stamped 97.9 is ignored.
  if (mtime < 0 || mtime < arm_time_ - STALE_SLACK_S) return false;
  std::error_code ec;
  std::filesystem::remove(path, ec);  // this deletion is the answer the writer waits for
  return true;
}

QString InstanceRequestWatch::_poll_instance_requests() {
  if (is_quitting && is_quitting()) return {};
  // Returning here leaves a waiting show request on disk for a later poll.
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
