/*
 * Splits a command line into the program and one quoted parameter string, the pair shell_runas
 * takes.
 */
#include "veltrinvoice/app/button/elevation.h"

namespace vv::app {

ElevatedCommand elevated_command(bool packaged, const QStringList& arguments) {
  ElevatedCommand cmd;
  if (!arguments.isEmpty()) cmd.exe = arguments.front().toStdString();
  if (packaged) return cmd;
  // Starts at 1 because argument 0 is already in exe.
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    if (!cmd.params.empty()) cmd.params += ' ';
    cmd.params += quote_windows_arg(arguments[i].toStdString());
  }
  return cmd;
}

}  // namespace vv::app
