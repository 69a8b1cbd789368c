#pragma once
// Support of the Windows test program: the log lines the code under test wrote, a child-role
// switch (the same program plays the extra processes a test needs), and small Win32 helpers.
#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vv::wine_test {

// Every log line since the last `clear_log`, as "level: message".
std::vector<std::string> log_lines();
void clear_log();
bool log_has(const std::string& needle);

// This test program's own path.
std::wstring self_exe();

// Waits until `done` holds, pumping this thread's messages meanwhile; false after `timeout`.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A process started from a command line; killed and closed by the destructor.
struct Child {
  PROCESS_INFORMATION pi{};
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();
  bool running() const;
  DWORD wait(DWORD ms);
};
// Starts `exe` with `args` (already quoted) and no inherited handles; true when it started.
bool start_child(Child& child, const std::wstring& exe, const std::wstring& args);

// The first bytes (at most 63) of a file; empty when it can't be opened.
std::string read_small_file(const std::wstring& path);
// Whether the process `pid` still runs.
bool process_alive(DWORD pid);
// Ends the process `pid` and waits up to 5 s for it to go.
void kill_pid(DWORD pid);

// Points this program's import of `function` from `dll` at `replacement`, so a test sees what
// the code under test hands the system; returns the system's own function (null when this
// program does not import it). The import stays replaced until it is replaced back.
void* replace_import(const char* dll, const char* function, void* replacement);

}  // namespace vv::wine_test
