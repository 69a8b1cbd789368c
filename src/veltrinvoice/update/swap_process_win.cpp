// Win32 half of the swap helper's start: CreateProcessW with no inherited handles, no console
// window and a process group of its own; the helper's standard streams are absent, which the
// system treats as the null device.
#include <windows.h>

#include <stdexcept>
#include <vector>
#include <system_error>

#include "veltrinvoice/update/swap_process.h"
#include "veltrinvoice/util/win_process.h"
#include "veltrinvoice/util/win_text.h"

namespace vv::selfupdate::detail {

namespace {

using util::win::wide;

std::string error_text(const char* what) { return std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")"; }

}  // namespace

HelperProcess::HelperProcess(const std::vector<std::string>& argv, const fs::path& cwd) {
  if (argv.empty()) throw std::runtime_error("could not start the update helper: no program");
  // The null device is the one handle that crosses, through an explicit list: plain inheritance
  // would hand the helper every inheritable handle of the app.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, 0, nullptr);
  if (null == INVALID_HANDLE_VALUE) throw std::runtime_error("could not start the update helper: " + error_text("NUL"));
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  const bool attrs_ready = InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
                           UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &null,
                                                     sizeof(HANDLE), nullptr, nullptr);
  std::string error;
  if (!attrs_ready) {
    error = error_text("the handle list");
  } else {
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = null;
    si.StartupInfo.hStdOutput = null;
    si.StartupInfo.hStdError = null;
    si.lpAttributeList = attrs;
    std::wstring cmd = wide(util::win::command_line(argv));
    const std::wstring dir = cwd.wstring();
    PROCESS_INFORMATION pi{};
    const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
    if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags, nullptr, dir.c_str(), &si.StartupInfo, &pi)) {
      CloseHandle(pi.hThread);
      handle_ = pi.hProcess;
      pid_ = static_cast<std::int64_t>(pi.dwProcessId);
    } else {
      error = error_text("CreateProcessW");
    }
  }
  if (attrs_ready) DeleteProcThreadAttributeList(attrs);
  CloseHandle(null);
  if (!handle_) throw std::runtime_error("could not start the update helper: " + error);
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
  TerminateProcess(static_cast<HANDLE>(handle_), 1);
  WaitForSingleObject(static_cast<HANDLE>(handle_), 5000);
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
  throw std::runtime_error("could not create the update helper's folder: " + error_text("CreateDirectoryW"));
}

std::optional<fs::path> own_executable() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return std::nullopt;
  buf.resize(n);
  return fs::path(buf);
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
