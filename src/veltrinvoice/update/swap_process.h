#pragma once
// The system's part of starting the swap helper, behind a small interface of our own: the POSIX
// implementation (swap_process_posix.cpp) and the Win32 one (swap_process_win.cpp, built for
// Windows only). Nothing here knows what the helper does.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vv::selfupdate::detail {

namespace fs = std::filesystem;

// A helper process started detached: in a session (POSIX) or process group (Windows) of its own,
// with no inherited descriptors or handles, its standard streams on the null device and no
// console window. The destructor only lets go of the handle: the helper is meant to outlive us.
class HelperProcess {
 public:
  // Starts argv[0] (a full path) with the working folder `cwd`. Throws std::runtime_error when
  // it could not start.
  HelperProcess(const std::vector<std::string>& argv, const fs::path& cwd);
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  std::int64_t pid() const { return pid_; }
  // Its exit code once it has ended (-1 when a signal ended it), nothing while it runs.
  std::optional<int> exit_code();
  // Ends it, and on POSIX everything in its session's process group. Errors are ignored.
  void kill();

 private:
  std::int64_t pid_ = 0;
  void* handle_ = nullptr;  // the Windows process handle
  std::optional<int> exit_;
};

// A fresh folder under `root` named `prefix` and a random suffix, owner-only from the start.
fs::path make_private_dir(const fs::path& root, const std::string& prefix);

// This process's id.
std::int64_t own_pid();

// Windows PowerShell under %SystemRoot% (default C:\Windows), else "powershell.exe" from the
// search path.
std::string powershell_path();

// Whether `pid` names a running process (POSIX: it can be signalled).
bool process_alive(std::int64_t pid);

// Waits until the helper has written `helper.started` into `dir`, looking every 0.2 s for up to
// `timeout_s`. A helper that ended without it fails with its exit code; one that stays silent
// is killed (so it cannot wake later and swap under a running app) and fails.
void _wait_helper_started(HelperProcess& helper, const fs::path& dir, double timeout_s);

}  // namespace vv::selfupdate::detail
