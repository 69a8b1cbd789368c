/*
 * Wraps Qt's event delivery in a catch-all and routes an escaping exception by the thread it
 * surfaced on.
 */
#include "veltrinvoice/app/guarded_application.h"

#include <QThread>
#include <exception>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/thread.h"

namespace vv::app {

GuardedApplication::GuardedApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool GuardedApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    // thread() is the thread the application object lives in, which is the GUI thread.
    if (QThread::currentThread() == thread()) handle_main_thread_failure(std::current_exception());
    else handle_thread_failure(util::current_thread_name(), std::current_exception());
    return false;
  }
}

}  // namespace vv::app
