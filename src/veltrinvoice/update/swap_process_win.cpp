// Win32 half of the swap helper's start: util's start_process with no inherited handle but the
// null device for its standard streams, no console window and a process group of its own.
#include <windows.h>

#include <stdexcept>
#include <vector>
#include <system_error>

#include "veltrinvoice/update/swap_process.h"
#include "veltrinvoice/util/win_process.h"
#include "veltrinvoice/util/win_text.h"

namespace vv::selfupdate::detail {

namespace {

using util::win::last_error_text;
using util::win::wide;

}  // namespace

HelperProcess::HelperProcess(const std::vector<std::string>& argv, const fs::path& cwd) {
  if (argv.empty()) throw std::runtime_error("could not start the update helper: no program");
  // The null device is the one handle that crosses, through the explicit list: plain inheritance
  // would hand the helper every inheritable handle of the app.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, 0, nullptr);
  if (null == INVALID_HANDLE_VALUE) throw std::runtime_error("could not start the update helper: " + last_error_text("NUL"));
  const auto s = util::win::start_process(argv, std::nullopt, cwd.wstring(), std::nullopt, null, null, null,
                                          CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP);
  CloseHandle(null);
  if (!s.process) throw std::runtime_error("could not start the update helper: " + s.error);
  handle_ = s.process;
  pid_ = static_cast<std::int64_t>(s.pid);
}

HelperProcess::~HelperProcess() {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
}

std::optional<int> HelperProcess::exit_code() {
  if (exit_) return exit_;
  if (!handle_) return exit_ = -1;
  if (WaitForSingleObject(static_cast<HANDLE>(handle_), 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  exit_ = GetExitCodeProcess(static_cast<HANDLE>(handle_), &code) ? static_cast<int>(code) : -1;
  return exit_;
}

void HelperProcess::kill() {
  if (exit_ || !handle_) return;
  util::win::terminate(handle_, 5000);
  exit_ = -1;
}

fs::path make_private_dir(const fs::path& root, const std::string& prefix) {
  // The per-user temporary folder is the user's own; a fresh name is enough.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring name = wide(prefix) + std::to_wstring(GetTickCount64()) + L"-" +
                              std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(attempt);
    const fs::path dir = root / name;
    if (CreateDirectoryW(dir.c_str(), nullptr)) return dir;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("could not create the update helper's folder: " + last_error_text("CreateDirectoryW"));
}

std::int64_t own_pid() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

std::string powershell_path() {
  std::wstring root(MAX_PATH, L'\0');
  const DWORD n = GetEnvironmentVariableW(L"SystemRoot", root.data(), static_cast<DWORD>(root.size()));
  root = (n > 0 && n < root.size()) ? root.substr(0, n) : std::wstring(L"C:\\Windows");
  const fs::path ps = fs::path(root) / L"System32" / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
  std::error_code ec;
  if (!fs::is_regular_file(ps, ec)) return "powershell.exe";
  const std::u8string utf8 = ps.u8string();
  return std::string(utf8.begin(), utf8.end());
}

bool process_alive(std::int64_t pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  const bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

}  // namespace vv::selfupdate::detail
