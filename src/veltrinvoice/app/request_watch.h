#pragma once
// The running copy's side of the request files: a second launch drops show.request, an
// installer drops quit.request; both are answered by deleting them.
#include <QObject>
#include <QTimer>
#include <filesystem>
#include <functional>

namespace vv::app {

class InstanceRequestWatch : public QObject {
  Q_OBJECT
 public:
  static constexpr int POLL_MS = 1000;
  // Files older than the arm time minus this are leftovers of an earlier run.
  static constexpr double STALE_SLACK_S = 2.0;

  explicit InstanceRequestWatch(std::filesystem::path profile_dir, QObject* parent = nullptr);

  // Records the arm time, discards leftover request files and starts the poll timer.
  void _arm_quit_request_watch(int interval_ms = POLL_MS);
  // One poll: quit first, then show. Returns which request was acted on ("quit", "show" or "").
  QString _poll_instance_requests();

  // Consulted before each poll: an app already on its way out answers nothing.
  std::function<bool()> is_quitting = [] { return false; };
  double arm_time() const { return arm_time_; }

 signals:
  void quit_requested();
  void show_requested();

 private:
  bool consume_if_fresh(const std::filesystem::path& path);

  std::filesystem::path dir_;
  double arm_time_ = 0.0;
  QTimer timer_;
};

}  // namespace vv::app
