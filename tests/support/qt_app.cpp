/*
 * Hands back the application object that already exists, or builds one on static argc and argv,
 * which QApplication refers to for its whole life.
 */
#include "support/qt_app.h"

#include <QApplication>

namespace vv::test {

QApplication* qt_app() {
  if (auto* existing = QCoreApplication::instance()) return qobject_cast<QApplication*>(existing);
  static int argc = 1;
  static char name[] = "vv-tests";
  static char* argv[] = {name, nullptr};
  return new QApplication(argc, argv);
}

}  // namespace vv::test
