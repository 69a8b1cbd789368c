#pragma once
// The Windows half of the process runner: the one way a child is started (start_process, which
// the runner of subprocess.h and the update's swap helper use too) and a child that talks over
// pipes for as long as it runs (the enhancement worker). A child is handed only the handles meant
// for it (an explicit handle list): with plain handle inheritance it would receive every
// inheritable handle of the app and keep it open past the app's exit. Qt-free; the
// implementation (win_process_win.cpp) builds for Windows only.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vv::util::win {

inline constexpr std::uint32_t CREATE_NO_WINDOW_FLAG = 0x08000000;
inline constexpr std::uint32_t BELOW_NORMAL_PRIORITY = 0x4000;

// The Windows command line of an argument vector: each argument quoted so that the system's
// parser gives it back unchanged, joined by blanks.
std::string command_line(const std::vector<std::string>& argv);

struct PipedProcess {
  void* process = nullptr;       // the process handle; null when it did not start
  std::uint32_t pid = 0;
  void* stdin_write = nullptr;   // our end of the child's standard input (not inheritable)
  void* stdout_read = nullptr;   // our end of the child's standard output (not inheritable)
  std::string error;             // why it did not start
};

// What a child's environment is: `base` (this process's own variables when none) with `set`
// over it. Names are compared without regard to case, as the system does: a variable of `set`
// replaces every spelling of its name.
struct ChildEnvironment {
  std::optional<std::map<std::string, std::string>> base;
  std::map<std::string, std::string> set;
};

// The environment block a child is given (UTF-16, "name=value" entries sorted by name without
// regard to case, each ended by a NUL, the whole by one more); none, with `error` saying why,
// when a name is empty or holds '=' or NUL, a value holds NUL or is too long, or either is not
// UTF-8. A refused block starts no child: a variable is never cut short or split into others.
std::optional<std::wstring> environment_block(const ChildEnvironment& env, std::string& error);

// What every start of a child shares, whichever runner asks for it.
struct StartedProcess {
  void* process = nullptr;     // the process handle; null when it did not start
  void* thread = nullptr;      // its first thread, kept only when it was started suspended
  std::uint32_t pid = 0;
  std::string error;           // why it did not start
  bool refused = false;        // the system itself refused it (CreateProcessW failed)
};

// Starts argv (its command line quoted by command_line) with the three standard handles given,
// each inheritable or null, and no other handle: they cross through an explicit handle list, and
// with none there is no inheritance at all. `application` is the program's file (none: the
// system takes it from the command line); `cwd` the working folder (none: this process's); with
// `env`, in that environment, else in this process's. `creation_flags` are CreateProcessW's; with
// CREATE_SUSPENDED the first thread's handle is handed back for the caller to resume.
StartedProcess start_process(const std::vector<std::string>& argv, const std::optional<std::string>& application,
                             const std::optional<std::wstring>& cwd, const std::optional<ChildEnvironment>& env,
                             void* std_in, void* std_out, void* std_err, std::uint32_t creation_flags);

// Ends the process when it still runs and waits up to `wait_ms` for it to be gone.
void terminate(void* process, std::uint32_t wait_ms);

// "<what> failed (error <the thread's last error>)".
std::string last_error_text(std::string_view what);

// Starts argv[0] with piped standard input and output, standard error shared with this process,
// no console window (CREATE_NO_WINDOW) and `creation_flags` added; with `env`, in that
// environment, else in this process's.
PipedProcess spawn_piped(const std::vector<std::string>& argv, const std::optional<std::string>& cwd,
                         std::uint32_t creation_flags = 0, const std::optional<ChildEnvironment>& env = std::nullopt);
// Writes all of `data`; false when the pipe broke.
bool write_all(void* handle, std::string_view data);
// One line (without its end) from the pipe; none at the end of the stream.
std::optional<std::string> read_line(void* handle);
// Kills the process when it still runs, waits up to `wait_ms` and closes every handle.
void close_process(PipedProcess& child, std::uint32_t wait_ms = 1000);
// The process's exit code once it ended within `wait_ms`; none while it runs.
std::optional<std::uint32_t> wait_exit(const PipedProcess& child, std::uint32_t wait_ms);

// Total physical memory (GlobalMemoryStatusEx); none when it cannot be read.
std::optional<double> total_memory_bytes();
// Lowers this process to BELOW_NORMAL_PRIORITY_CLASS; false when refused.
bool lower_own_priority();

}  // namespace vv::util::win
