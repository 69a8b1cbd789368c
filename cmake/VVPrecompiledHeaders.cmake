# Precompiled headers: Qt, nlohmann/json, GoogleTest and the standard headers most files include
# are parsed once per set of compile flags instead of once per file, which is most of a file's
# compile time here. The product library has one header set; the test support library has a
# larger one that every test program reuses (its flags match theirs, see tests/CMakeLists.txt).
#
# The headers reach every file of a target, Qt-free ones too, and Qt defines `emit`, `signals`,
# `slots`, `foreach` and `forever` as macros: a Qt-free file that uses one of those words as a
# name must be compiled without the precompiled header (SKIP_PRECOMPILE_HEADERS), or the macro
# silently erases the name.
include_guard(GLOBAL)

option(VV_PRECOMPILED_HEADERS "Precompile the Qt, JSON, GoogleTest and standard headers" ON)

set(VV_PCH_PRODUCT
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <set> <stdexcept> <string> <string_view> <thread> <utility> <vector>
  <nlohmann/json.hpp>
  <QObject> <QString> <QPointer> <QTimer> <QImage> <QPainter> <QGuiApplication> <QWidget>
  <QLabel> <QPushButton> <QBoxLayout>)

set(VV_PCH_TESTS ${VV_PCH_PRODUCT}
  <condition_variable> <fstream> <sstream>
  <gtest/gtest.h>
  <QApplication> <QLineEdit> <QScreen> <QTest>)
