#pragma once
// The GUI application with the crash boundary for everything the event loop dispatches: a
// failure escaping a slot or event handler on the GUI thread is logged, written to a crash
// report, and ends the app with exit code 1; one escaping an event handler of another
// thread's event loop is reported and that thread goes on.
#include <QApplication>

namespace vv::app {

class GuardedApplication : public QApplication {
  Q_OBJECT
 public:
  GuardedApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace vv::app
