#include "veltrinvoice/app/app_main.h"

#include <cstdio>
#include <exception>

#include "veltrinvoice/app/guarded_application.h"
#include "veltrinvoice/app/request_watch.h"
#include "veltrinvoice/logging_setup.h"
#include "veltrinvoice/paths.h"

namespace vv::app {

int run_app_main(int argc, char** argv) {
  // First thing: the session log and the crash hooks, before the configuration is loaded.
  init_logging();
  try {
    GuardedApplication qapp(argc, argv);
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
    const int code = QApplication::exec();
    shutdown_logging();
    return code;
  } catch (...) {
    // A failure during start-up reaches the top of the main thread like one from a slot.
    handle_main_thread_failure(std::current_exception());
    shutdown_logging();
    return 1;
  }
}

}  // namespace vv::app
