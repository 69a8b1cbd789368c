#pragma once
// Logout (SIGHUP, then SIGTERM), `kill` and Ctrl+C in a terminal (SIGINT) end the desktop app
// the way its Quit menu does, so the position, the pending history and everything else the
// quit routine and the about-to-quit hooks write still reach the disk. The signal handler only
// writes the signal's number into a pipe; the GUI thread reads it from the event loop.
#include <QObject>

#include <functional>
#include <string>

class QSocketNotifier;

namespace vv::app {

// "SIGTERM", "SIGINT", "SIGHUP", or "signal {n}".
std::string quit_signal_name(int sig);

class QuitSignalWatch : public QObject {
  Q_OBJECT
 public:
  // Installs the handlers for SIGHUP, SIGINT and SIGTERM; `on_signal` then runs on this
  // object's thread, from its event loop, once per signal received. One watch at a time.
  explicit QuitSignalWatch(std::function<void(int)> on_signal, QObject* parent = nullptr);
  // Gives the signals back what they did before.
  ~QuitSignalWatch() override;
  // False when the pipe or a handler could not be set up (the signals then keep their default).
  bool active() const { return active_; }

 private:
  void _drain();

  std::function<void(int)> on_signal_;
  QSocketNotifier* notifier_ = nullptr;
  bool active_ = false;
};

}  // namespace vv::app
