/*
 * Implements the instance lock on POSIX systems with flock on a file that stays open as long as
 * the lock is held. try_lock returns the descriptor as the handle and unlock gives it back; the
 * pid field is written only after the lock is won, and read_pid_field reads it without locking.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <ctime>

#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/core/single_instance.h"
#include "veltrinvoice/core/single_instance_os.h"
#include "veltrinvoice/util/fs.h"

namespace vv::single_instance::os {

namespace fs = std::filesystem;

bool prepare_dir(const fs::path& dir) {
  std::error_code ec;
  return util::ensure_dir(dir, true, ec);
}

LockTry try_lock(const fs::path& path) {
  LockTry attempt;
  // There is no O_TRUNC, since a refused attempt would wipe the holder's pid. O_CLOEXEC matters
  // because a started program that inherited the descriptor would keep the lock alive.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    attempt.open_failed = true;
    return attempt;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return attempt;
  }
  // The path must still name the file we locked: a replace between open and lock would
  // otherwise let two copies each hold "the" lock.
  struct stat held {}, named {};
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
      held.st_ino != named.st_ino) {
    ::close(fd);
    return attempt;
  }
  std::string field = std::to_string(static_cast<long>(::getpid()));
  // Padding to the full field overwrites a longer pid left by an earlier holder: 4321 is written
  // as four digits and twelve spaces.
  field.resize(PID_FIELD, ' ');
  (void)::pwrite(fd, field.data(), field.size(), PID_OFFSET);  // the lock alone is the truth
  attempt.handle = fd;
  return attempt;
}

void unlock(std::intptr_t handle) {
  const int fd = static_cast<int>(handle);
  (void)::flock(fd, LOCK_UN);
  (void)::close(fd);
}

bool write_show_request(const fs::path& dir) {
  fs::path path = dir / SHOW_REQUEST_NAME;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  long long now = std::llround(static_cast<double>(std::time(nullptr)));
  std::string body = std::to_string(static_cast<long>(::getpid())) + " " + std::to_string(now) + "\n";
  bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  // close comes first in the expression so that it runs even after a short write.
  ok = (::close(fd) == 0) && ok;
  return ok;
}

// lstat does not follow links, so a dangling link still counts as present.
bool exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::optional<std::string> read_pid_field(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[PID_FIELD];
  ssize_t n = ::pread(fd, buf, sizeof buf, PID_OFFSET);
  ::close(fd);
  // Zero bytes means the file ends at or before the field's offset; a shorter field is returned as
  // it is.
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace vv::single_instance::os
