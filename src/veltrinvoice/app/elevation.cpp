/*
 * Builds the command line for an elevated copy of the app and hands it to the Windows shell.
 * Arguments are quoted one by one and joined with spaces, so the new process splits them back into
 * the same list.
 */
#include "veltrinvoice/app/elevation.h"

#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace vv::app {

std::string quote_windows_arg(const std::string& arg) {
  // An empty argument needs quotes or it would vanish from the line. Backslashes alone need none:
  // C:\app passes unchanged.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Two backslashes before a quote become five: four for the pair, one for the quote.
      out.append(backslashes * 2 + 1, '\\');  // escape the run and the quote itself
      out += '"';
    } else {
      out.append(backslashes, '\\');
      out += c;
    }
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');  // the closing quote must stay a quote
  out += '"';
  return out;
}

ElevatedCommand elevated_command(bool packaged, const QStringList& arguments) {
  ElevatedCommand cmd;
  if (!arguments.isEmpty()) cmd.exe = arguments.front().toStdString();
  if (packaged) return cmd;
  // Element 0 is the program and already sits in `exe`.
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    if (!cmd.params.empty()) cmd.params += ' ';
    cmd.params += quote_windows_arg(arguments[i].toStdString());
  }
  return cmd;
}

long long shell_runas(const std::string& exe, const std::string& params) {
#ifdef _WIN32
  const std::wstring wexe = QString::fromStdString(exe).toStdWString();
  const std::wstring wparams = QString::fromStdString(params).toStdWString();
  HINSTANCE rc = ShellExecuteW(nullptr, L"runas", wexe.c_str(), wparams.empty() ? nullptr : wparams.c_str(), nullptr,
                               SW_SHOWNORMAL);
  return static_cast<long long>(reinterpret_cast<INT_PTR>(rc));
#else
  (void)exe;
  (void)params;
  throw std::runtime_error("starting an elevated copy is only possible on Windows");
#endif
}

}  // namespace vv::app
