/*
 * Forwards quoting to the util helper and, off Windows, defines a shell_runas that throws instead
 * of calling the shell.
 */
#include "veltrinvoice/app/button/elevation_shell.h"

#include <stdexcept>

#include "veltrinvoice/util/win_args.h"

namespace vv::app {

std::string quote_windows_arg(const std::string& arg) { return util::quote_windows_arg(arg); }

#ifndef _WIN32
long long shell_runas(const std::string&, const std::string&) {
  throw std::runtime_error("starting an elevated copy is only possible on Windows");
}
#endif

}  // namespace vv::app
