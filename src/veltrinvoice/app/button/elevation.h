#pragma once
// Starting an elevated copy of the app (Windows: the shell's "runas" verb), for a target window
// that runs as administrator and so refuses synthetic input from us.
#include <QStringList>

#include <string>

#include "veltrinvoice/app/button/elevation_shell.h"

namespace vv::app {

struct ElevatedCommand {
  std::string exe;     // the running executable
  std::string params;  // its parameters as one Windows command-line string
};

// A packaged build starts itself without arguments; a source run passes its own command line
// again (everything after the program name, quoted for the Windows command line).
ElevatedCommand elevated_command(bool packaged, const QStringList& arguments);


}  // namespace vv::app
