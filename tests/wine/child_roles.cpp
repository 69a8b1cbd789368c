// The extra processes the Windows tests need, played by this same program:
//   --child echo                      copies standard input to standard output line by line
//   --child sleep                     waits until killed
//   --child write-marker <file>       writes "started" into the file and ends
//   --child target <log>              the foreign Win32 application (support/apps/win32_target.h)
//   --child lock-holder <lock> <out> [leaky]
//       takes the instance lock, starts a worker (`--child sleep`) and writes the worker's pid
//       into <out>, then ends while the worker lives on. With `leaky` it opens the lock
//       inheritable and starts the worker with plain handle inheritance, the way that lets
//       the worker carry the lock.
//   --child helper-probe <file> [stay]
//       the update's swap helper: writes "cwd" when its working folder is the file's folder (else
//       "elsewhere"), "|" and the type of its standard output into the file, then waits until
//       killed (`stay`) or ends with code 42.
//   --child args <file> <argument>...
//       writes each argument after <file> into it as UTF-8, each followed by a line end.
//   --child enhance-worker
//       the enhancement worker as far as its process goes: ends with 96 unless its environment
//       names its role, then reports "role=<role> copies=<n> note=<VV_WINE_NOTE>
//       inherited=<VV_WINE_INHERITED>" (copies: entries spelling the role's name in any case,
//       "-" for an absent variable) and echoes each input line; on "hold" it starts
//       `--child sleep` holding its standard output and answers "holder=<pid>"; on "flood" it
//       writes 1000 bytes without a line end.
//   --child worker-host
//       the enhancement worker's own start-up: lowers its priority, claims standard output,
//       then writes to standard output every way a library might (C stdio, C++ streams, the
//       process's handle, descriptor 1, a C buffer left for the exit to flush) and starts
//       `--child sleep` with plain handle inheritance. On the protocol descriptor it reports
//       "ready priority=<class, hex> sleeper=<pid>", then "got <bytes>" for each input line.
//   --child listener <out>
//       listens on 127.0.0.1 at a port the system picks, writes the port into <out> and waits
//       until killed.
//   --child guard <profile dir> <out>
//       the app's start: the instance guard acquires, starts its worker through the process
//       runner, writes the worker's pid into <out>, answers the first show request and then
//       waits until killed.
#include <winsock2.h>
#include <windows.h>

#include <io.h>

#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "veltrinvoice/core/instance_lock_win.h"
#include "veltrinvoice/core/single_instance.h"
#include "veltrinvoice/text/worker_host_os.h"
#include "veltrinvoice/util/win_process.h"
#include "win32_target.h"
#include "wine_support.h"

namespace {

std::string narrow(const wchar_t* w) {
  std::string s;
  for (; *w; ++w) s += static_cast<char>(*w);
  return s;
}

bool write_file(const std::wstring& path, const std::string& text) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) && n == text.size();
  CloseHandle(h);
  return ok;
}

// A variable as UTF-8; "-" when it is not set.
std::string env_utf8(const wchar_t* name) {
  wchar_t buf[512];
  const DWORD n = GetEnvironmentVariableW(name, buf, 512);
  if (n == 0 || n >= 512) return "-";
  const int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
}

int spellings_in_block(const wchar_t* name) {
  int n = 0;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
    const wchar_t* eq = wcschr(p + 1, L'=');
    if (eq && CompareStringOrdinal(p, static_cast<int>(eq - p), name, -1, TRUE) == CSTR_EQUAL) ++n;
  }
  if (block) FreeEnvironmentStringsW(block);
  return n;
}

// A descendant that keeps the worker's output open: plain inheritance, standard output passed.
DWORD start_holder(HANDLE out) {
  std::wstring cmd = L"\"" + vv::wine_test::self_exe() + L"\" --child sleep";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) return 0;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

int enhance_worker() {
  if (env_utf8(L"VELTRINVOICE_ROLE") != "enhance_worker") return 96;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE);
  const std::string report = "role=" + env_utf8(L"VELTRINVOICE_ROLE") +
                             " copies=" + std::to_string(spellings_in_block(L"VELTRINVOICE_ROLE")) +
                             " note=" + env_utf8(L"VV_WINE_NOTE") + " inherited=" + env_utf8(L"VV_WINE_INHERITED");
  if (!vv::util::win::write_all(out, report + "\n")) return 3;
  while (auto line = vv::util::win::read_line(in)) {
    std::string answer = *line + "\n";
    if (*line == "hold") answer = "holder=" + std::to_string(start_holder(out)) + "\n";
    if (*line == "flood") answer = std::string(1000, 'a');
    if (!vv::util::win::write_all(out, answer)) return 3;
  }
  return 0;
}

DWORD start_inheriting_sleeper() {
  std::wstring cmd = L"\"" + vv::wine_test::self_exe() + L"\" --child sleep";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) return 0;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

int worker_host() {
  namespace os = vv::enhance_worker::os;
  os::lower_priority();
  os::tie_to_parent();
  const int proto = os::claim_stdout();
  os::read_input_as_bytes();
  std::printf("junk through printf\n");
  std::cout << "junk through cout" << std::endl;
  const std::string_view through_handle = "junk through the handle\n";
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), through_handle.data(), static_cast<DWORD>(through_handle.size()), &n,
            nullptr);
  const std::string_view through_fd = "junk through descriptor 1\n";
  (void)_write(1, through_fd.data(), static_cast<unsigned>(through_fd.size()));
  std::printf("junk left in the buffer");
  char priority[16];
  std::snprintf(priority, sizeof priority, "0x%lx", static_cast<unsigned long>(GetPriorityClass(GetCurrentProcess())));
  os::write_fd(proto, std::string("ready priority=") + priority +
                          " sleeper=" + std::to_string(start_inheriting_sleeper()) + "\n");
  std::string line;
  while (std::getline(std::cin, line)) os::write_fd(proto, "got " + std::to_string(line.size()) + "\n");
  return 0;
}

int echo() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE);
  while (auto line = vv::util::win::read_line(in))
    if (!vv::util::win::write_all(out, *line + "\n")) return 3;
  return 0;
}

// The lock opened the careless way: an inheritable handle, and a worker that inherits all.
// An inheritable object a worker keeps alive only when it received the holder's handles.
HANDLE make_probe() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  const std::wstring name = L"vv-inherit-probe-" + std::to_wstring(GetCurrentProcessId());
  return CreateEventW(&sa, TRUE, FALSE, name.c_str());
}

int leaky_holder(const std::wstring& lock_path, const std::wstring& out_path) {
  if (!make_probe()) return 7;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  OVERLAPPED at{};
  if (h == INVALID_HANDLE_VALUE || !LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
    return 4;
  std::wstring cmd = L"\"" + vv::wine_test::self_exe() + L"\" --child sleep";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return 5;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return write_file(out_path, std::to_string(pi.dwProcessId)) ? 0 : 6;
}

int lock_holder(const std::wstring& lock_path, const std::wstring& out_path) {
  const auto lock = vv::single_instance::win::try_lock_file(narrow(lock_path.c_str()));
  if (!lock.handle) return 4;
  if (!make_probe()) return 7;
  auto worker = vv::util::win::spawn_piped({narrow(vv::wine_test::self_exe().c_str()), "--child", "sleep"}, std::nullopt);
  if (!worker.process) return 5;
  // The worker is left running, as a worker is when the app dies under it.
  return write_file(out_path, std::to_string(worker.pid)) ? 0 : 6;
}

int guard(const std::wstring& dir, const std::wstring& out_path) {
  const std::filesystem::path profile(dir);
  auto* lock = vv::single_instance::acquire(profile, 0.0);
  if (!lock || !lock->held()) return 4;
  auto worker = vv::util::win::spawn_piped({narrow(vv::wine_test::self_exe().c_str()), "--child", "sleep"}, std::nullopt);
  if (!worker.process) return 5;
  if (!write_file(out_path, std::to_string(worker.pid))) return 6;
  const std::wstring request = (profile / vv::SHOW_REQUEST_NAME).wstring();
  for (int i = 0; i < 3000 && GetFileAttributesW(request.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(10);
  DeleteFileW(request.c_str());
  Sleep(INFINITE);
  return 0;
}

int listener(const std::wstring& out_path) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 3;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return 4;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 4) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 5;
  if (!write_file(out_path, std::to_string(ntohs(addr.sin_port)))) return 6;
  Sleep(INFINITE);
  return 0;
}

int write_args(int argc, wchar_t** argv) {
  std::string text;
  for (int i = 4; i < argc; ++i) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), n, nullptr, nullptr);
    arg.pop_back();  // the terminating NUL
    text += arg + "\n";
  }
  return write_file(argv[3], text) ? 0 : 3;
}

int helper_probe(const std::wstring& out_path, bool stay) {
  wchar_t cwd[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, cwd);
  const std::wstring folder = out_path.substr(0, out_path.find_last_of(L"\\/"));
  const bool here = _wcsicmp(folder.c_str(), cwd) == 0;
  const DWORD type = GetFileType(GetStdHandle(STD_OUTPUT_HANDLE));
  if (!write_file(out_path, std::string(here ? "cwd" : "elsewhere") + "|" + std::to_string(type))) return 3;
  if (stay) Sleep(INFINITE);
  return 42;
}

}  // namespace

int run_child_role(int argc, wchar_t** argv) {
  const std::wstring_view role = argv[2];
  if (role == L"echo") return echo();
  if (role == L"enhance-worker") return enhance_worker();
  if (role == L"worker-host") return worker_host();
  if (role == L"sleep") {
    Sleep(INFINITE);
    return 0;
  }
  if (role == L"write-marker" && argc > 3) return write_file(argv[3], "started") ? 0 : 3;
  if (role == L"target" && argc > 3) return vv::wine_test::target::run(argv[3]);
  if (role == L"lock-holder" && argc > 4) {
    if (argc > 5 && std::wstring_view(argv[5]) == L"leaky") return leaky_holder(argv[3], argv[4]);
    return lock_holder(argv[3], argv[4]);
  }
  if (role == L"guard" && argc > 4) return guard(argv[3], argv[4]);
  if (role == L"listener" && argc > 3) return listener(argv[3]);
  if (role == L"args" && argc > 3) return write_args(argc, argv);
  if (role == L"helper-probe" && argc > 3) return helper_probe(argv[3], argc > 4 && std::wstring_view(argv[4]) == L"stay");
  return 97;  // an unknown role
}
