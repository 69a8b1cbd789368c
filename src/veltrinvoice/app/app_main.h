#pragma once

namespace vv::app {

// The desktop app as the main program: runs the event loop and returns the process's exit code.
int run_app_main(int argc, char** argv);

}  // namespace vv::app
