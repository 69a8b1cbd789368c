#pragma once
// One QApplication per test process for widget and painting tests (offscreen by default),
// and the folder where rendered screenshots go for review.
#include <QApplication>
#include <QImage>
#include <filesystem>
#include <string>

namespace vv::test {

// The process's QApplication, created on the first call. Returns nullptr when some other
// kind of application object already exists.
QApplication* gui_app();

// build/screens/<name>.png; returns the path written (empty when saving failed).
std::filesystem::path save_screen(const QImage& image, const std::string& name);

}  // namespace vv::test
