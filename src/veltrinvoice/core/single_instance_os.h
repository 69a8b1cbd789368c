#pragma once
// The operating system's part of the instance guard: the lock file itself, the request file a
// refused copy drops, and the pid field. single_instance_posix.cpp and single_instance_win.cpp
// each supply it; the guard's logic (single_instance.cpp) only decides when to call what, so
// the same logic runs, and is tested, on every system.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vv::single_instance::os {

inline constexpr std::intptr_t NO_HANDLE = -1;

struct LockTry {
  std::intptr_t handle = NO_HANDLE;  // the locked file; NO_HANDLE when another holder has it
  bool open_failed = false;          // the file could not be opened at all
};

// Creates the profile folder (private) when missing; false when it cannot be used.
bool prepare_dir(const std::filesystem::path& dir);
// One non-blocking attempt at the lock of `path`; on success the pid field names this process.
LockTry try_lock(const std::filesystem::path& path);
// Unlocks and closes; errors are ignored.
void unlock(std::intptr_t handle);
// Writes "<pid> <unix time>\n" into the show request file of `dir`.
bool write_show_request(const std::filesystem::path& dir);
bool exists(const std::filesystem::path& path);
// The raw pid field of the lock file; none when it cannot be read or is empty.
std::optional<std::string> read_pid_field(const std::filesystem::path& path);

}  // namespace vv::single_instance::os
