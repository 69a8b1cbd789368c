#pragma once
// Starting an elevated copy of the app (Windows: the shell's "runas" verb), for a target window
// that runs as administrator and so refuses synthetic input from us.
#include <QStringList>

#include <string>

namespace vv::app {

struct ElevatedCommand {
  std::string exe;     // the running executable
  std::string params;  // its parameters as one Windows command-line string
};

// A packaged build starts itself without arguments; a source run passes its own command line
// again (everything after the program name, quoted for the Windows command line).
ElevatedCommand elevated_command(bool packaged, const QStringList& arguments);

// One argument quoted so that the Windows command-line parser gives it back unchanged.
std::string quote_windows_arg(const std::string& arg);

// Asks the shell to start `exe` elevated with a normal window; the shell's result code (above
// 32 means the copy was started). Off Windows there is no such verb: throws runtime_error.
long long shell_runas(const std::string& exe, const std::string& params);

}  // namespace vv::app
