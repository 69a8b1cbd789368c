#pragma once
// The Windows form of the instance lock's file: a non-blocking exclusive lock of the byte at
// offset 0 (LockFileEx), on a handle that no child process inherits, so a worker or an
// elevated copy started by the holder never keeps the lock past the holder's exit. The pid
// field lies outside the locked byte because another process cannot even read a locked range.
// Qt-free; the implementation (instance_lock_win.cpp) builds for Windows only.
#include <cstdint>
#include <optional>
#include <string>

namespace vv::single_instance::win {

struct LockAttempt {
  void* handle = nullptr;           // the locked file's handle; null when not locked
  std::optional<std::uint32_t> open_error;  // set when the file could not be opened at all
};

// Opens (creates) the file, takes the lock and writes this process's id into the pid field.
LockAttempt try_lock_file(const std::string& path);
// Unlocks and closes; errors of either step are ignored.
void release_lock_file(void* handle);
// The pid field of a lock file (read without the lock); none when unreadable or not a number.
std::optional<long> read_holder_pid(const std::string& path);

}  // namespace vv::single_instance::win
