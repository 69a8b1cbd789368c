#pragma once
// The running copy's side of the request files: a second launch drops show.request, an
// installer drops quit.request; both are answered by deleting them.
#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace vv::app {

class InstanceRequestWatch : public QObject {
  Q_OBJECT
 public:
  // The poll period where the folder can't be watched.
  static constexpr int POLL_MS = 1000;
  // Slack for file time stamps (coarse on some file systems, and the writer's clock is read
  // on its side): files older than the arm time minus it are leftovers of an earlier run.
  static constexpr double STALE_SLACK_S = 2.0;

  explicit InstanceRequestWatch(std::filesystem::path profile_dir, QObject* parent = nullptr);

  // Records the arm time, deletes any request file already there (whoever wrote it meant an
  // earlier run) and watches the folder through the system's file notifications (inotify), so
  // an idle app never wakes to look. Where no watch can be added, it polls every `interval_ms`
  // instead and says so once in the log.
  void _arm_quit_request_watch(int interval_ms = POLL_MS);
  // One look: quit first, then show. Returns which request was acted on ("quit", "show" or "").
  QString _poll_instance_requests();

  // Consulted before each look: an app already on its way out answers nothing.
  std::function<bool()> is_quitting = [] { return false; };
  double arm_time() const { return arm_time_; }
  // Files modified before this are leftovers: the arm time less the slack.
  double stale_before() const { return arm_time_ - STALE_SLACK_S; }
  // Whether the watch fell back to the timer.
  bool polling() const { return poll_timer_.isActive(); }

 signals:
  void quit_requested();
  void show_requested();

 private:
  bool consume_if_fresh(const std::filesystem::path& path);
  void look();
  void fall_back_to_polling();
  // A request file that stays (too old to answer, or not deletable) is watched itself, so a
  // writer that rewrites it in place is still heard.
  void watch_remaining_files();

  std::filesystem::path dir_;
  double arm_time_ = 0.0;
  // A request answered but not deletable, by file name: the modification time answered. The
  // file is not answered again until it is written anew, or it would be answered every look.
  std::map<std::string, double> answered_;
  int interval_ms_ = POLL_MS;
  QFileSystemWatcher watcher_;
  // Notifications come in bursts (a write, then our own deletion): one look per burst, after it.
  QTimer burst_;
  QTimer poll_timer_;
  bool warned_ = false;
};

}  // namespace vv::app
