#pragma once
// The process's Qt application for tests that need one (clipboard, pixmaps, windows): created
// on first use on the platform the environment names (offscreen for unit tests) and kept until
// the process ends.
class QApplication;

namespace vv::test {

// Null when another kind of application object (a QCoreApplication) already exists.
QApplication* qt_app();

}  // namespace vv::test
