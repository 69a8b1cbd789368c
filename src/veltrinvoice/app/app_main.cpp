#include "veltrinvoice/app/app_main.h"

#include <QApplication>
#include <cstdio>
#include <exception>

#include "veltrinvoice/app/request_watch.h"
#include "veltrinvoice/logging_setup.h"
#include "veltrinvoice/paths.h"

namespace vv::app {

int run_app_main(int argc, char** argv) {
  try {
    QApplication qapp(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    bool quitting = false;
    InstanceRequestWatch watch(_user_app_dir());
    watch.is_quitting = [&quitting] { return quitting; };
    QObject::connect(&watch, &InstanceRequestWatch::quit_requested, &qapp, [&] {
      quitting = true;
      QApplication::quit();
    });
    QObject::connect(&watch, &InstanceRequestWatch::show_requested, &qapp, [] {
      // The floating button brings itself forward here once it exists.
    });
    watch._arm_quit_request_watch();
    std::fprintf(stderr, "VeltrinVoice is running (profile folder %s)\n", _user_app_dir().c_str());
    return QApplication::exec();
  } catch (const std::exception& e) {
    log(std::string("Unhandled failure during start-up: ") + e.what(), "critical");
    return 1;
  }
}

}  // namespace vv::app
