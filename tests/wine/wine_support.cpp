/*
 * Serves as both test runner and helper process: `wmain` hands over to `run_child_role` when
 * `--child` and a role are given, and otherwise runs GoogleTest. It supplies `vv::log`, which
 * appends to a single vector under `g_log_mu`; the reading and clearing functions take the same
 * lock, so any thread may log while a test looks. The other helpers wrap Win32 process handles, a
 * message pump and a patch of this program's import table.
 */
#include "wine_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "veltrinvoice/core/logging_setup.h"

// The log of the Windows test program: lines are kept for the tests to read. The program has
// no session log (that part of the system needs Qt).
namespace vv {

namespace {
std::mutex g_log_mu;
// The returned reference is unguarded, so callers hold `g_log_mu` for as long as they use it.
std::vector<std::string>& lines() {
  static std::vector<std::string> l;
  return l;
}
}  // namespace

void log(std::string_view message, std::string_view level) {
  std::lock_guard lock(g_log_mu);
  lines().push_back(std::string(level) + ": " + std::string(message));
}

std::string redact(std::string_view value) {
  std::size_t count = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped: "é" (C3 A9) gives "<1
  // chars>".
  for (unsigned char c : value)
    if ((c & 0xC0) != 0x80) ++count;
  return "<" + std::to_string(count) + " chars>";
}

namespace wine_test {

std::vector<std::string> log_lines() {
  std::lock_guard lock(g_log_mu);
  return lines();
}

void clear_log() {
  std::lock_guard lock(g_log_mu);
  lines().clear();
}

bool log_has(const std::string& needle) {
  // Searches a copy and takes no lock here: `log_lines` locks the mutex itself, and it is not
  // recursive.
  for (const auto& l : log_lines())
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

std::wstring self_exe() {
  wchar_t buf[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::wstring(buf, n);
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // Wakes on a new message or after 10 ms, so a condition that another thread fulfils without
    // posting a message is still noticed.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return true;
}

Child::~Child() {
  if (pi.hProcess) {
    if (running()) TerminateProcess(pi.hProcess, 9);
    // TerminateProcess returns before the process is gone, hence the wait before its handle is
    // closed.
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hProcess);
  }
  if (pi.hThread) CloseHandle(pi.hThread);
}

bool Child::running() const { return pi.hProcess && WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT; }

DWORD Child::wait(DWORD ms) {
  // STILL_ACTIVE (259) also stands for "not finished in time", so a child should not use 259 as
  // its exit code.
  if (WaitForSingleObject(pi.hProcess, ms) != WAIT_OBJECT_0) return STILL_ACTIVE;
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  return code;
}

bool start_child(Child& child, const std::wstring& exe, const std::wstring& args) {
  // CreateProcessW may write into the command line, so it gets a mutable buffer. The quoted path
  // becomes the child's argv[0].
  std::wstring cmd = L"\"" + exe + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  return CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &child.pi) != 0;
}

std::string read_small_file(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  char buf[64] = {};
  DWORD n = 0;
  ReadFile(h, buf, sizeof buf - 1, &n, nullptr);
  CloseHandle(h);
  return std::string(buf, n);
}

bool process_alive(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return false;
  const bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

void kill_pid(DWORD pid) {
  if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
    TerminateProcess(h, 1);
    WaitForSingleObject(h, 5000);
    CloseHandle(h);
  }
}

void* replace_import(const char* dll, const char* function, void* replacement) {
  // A null name gives the executable's own image, so calls made from inside DLLs keep their
  // imports.
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return nullptr;
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name; ++d) {
    if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
    // The loader overwrites FirstThunk with addresses, while OriginalFirstThunk keeps the names.
    // Both arrays run in parallel, so the index of a name finds its slot.
    const auto* names =
        reinterpret_cast<const IMAGE_THUNK_DATA*>(base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0) continue;
      DWORD old = 0;
      // The slot may lie in a read-only page; it is made writable for the swap and its old
      // protection is put back afterwards.
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old)) return nullptr;
      void* original = reinterpret_cast<void*>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
      return original;
    }
  }
  return nullptr;
}

}  // namespace wine_test
}  // namespace vv

// Child roles: `--child <role> ...` runs that role instead of the tests (see child_roles.cpp).
int run_child_role(int argc, wchar_t** argv);

int wmain(int argc, wchar_t** argv) {
  if (argc >= 3 && std::wstring_view(argv[1]) == L"--child") return run_child_role(argc, argv);
  // GoogleTest takes narrow arguments; ours are ASCII.
  std::vector<std::string> narrow;
  for (int i = 0; i < argc; ++i) {
    std::string s;
    for (const wchar_t* p = argv[i]; *p; ++p) s += static_cast<char>(*p);
    narrow.push_back(std::move(s));
  }
  std::vector<char*> args;
  // Pointers are taken only once `narrow` is complete, since its growth could move the strings.
  for (auto& s : narrow) args.push_back(s.data());
  int n = argc;
  testing::InitGoogleTest(&n, args.data());
  return RUN_ALL_TESTS();
}
