/*
 * Gives GUI tests one application per process, offscreen unless a platform is already chosen, and
 * saves rendered images for inspection.
 */
#include "support/gui_app.h"

#include <cstdlib>
#include <system_error>

#include "support/test_env.h"

namespace vv::test {

QApplication* gui_app() {
  if (auto* existing = QCoreApplication::instance()) return qobject_cast<QApplication*>(existing);
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Static because QApplication keeps a reference to argc and uses argv for its whole life; the
  // application itself is deliberately never deleted here.
  static int argc = 1;
  static char name[] = "vv-tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return app;
}

std::filesystem::path save_screen(const QImage& image, const std::string& name) {
  const auto dir = binary_dir() / "screens";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto path = dir / (name + ".png");
  if (!image.save(QString::fromStdString(path.string()), "PNG")) return {};
  return path;
}

}  // namespace vv::test
