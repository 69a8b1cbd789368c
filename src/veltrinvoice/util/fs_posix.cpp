// The file helpers on POSIX calls.
#include "veltrinvoice/util/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "veltrinvoice/util/local_time.h"

namespace vv::util {

namespace {
std::error_code errno_code() { return {errno, std::generic_category()}; }

// Sets the mode of an entry that was just seen not to be a link, without following one that
// was swapped in since. Where the system cannot change a mode without following (no /proc),
// the plain call is the fallback: the entry sits in the user's own folder.
bool chmod_nofollow(const fs::path& path, mode_t mode) {
  if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno != ENOTSUP && errno != EOPNOTSUPP) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  return ::chmod(path.c_str(), mode) == 0;
}

std::string local_stamp() {
  std::time_t t = std::time(nullptr);
  const std::tm tm = local_tm(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}
}  // namespace

bool tighten_mode(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return false;
  return chmod_nofollow(path, st.st_mode & 07700);
}

bool ensure_dir(const fs::path& dir, bool private_leaf, std::error_code& ec) {
  ec.clear();
  if (dir.empty()) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      ec = std::make_error_code(std::errc::not_a_directory);
      return false;
    }
    // A private folder that someone (an older build, a restore, a umask) left open is closed
    // again; one that is not ours is left alone.
    if (private_leaf && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::chmod(dir.c_str(), st.st_mode & 07700);
    return true;
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (!ensure_dir(parent, false, ec)) return false;
  }
  if (::mkdir(dir.c_str(), private_leaf ? 0700 : 0755) != 0 && errno != EEXIST) {
    ec = errno_code();
    return false;
  }
  return true;
}

bool write_file_atomic(const fs::path& path, std::string_view data, unsigned mode, std::error_code& ec) {
  ec.clear();
  fs::path tmp = path;
  tmp += ".tmp";
  ::unlink(tmp.c_str());  // a leftover with looser permissions must not be reused
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    ec = errno_code();
    return false;
  }
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = errno_code();
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ec = errno_code();
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ec = errno_code();
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool read_file(const fs::path& path, std::string& out, std::error_code& ec, std::uintmax_t max_bytes) {
  ec.clear();
  out.clear();
  // Non-blocking, so that opening a FIFO does not wait for a writer; the type is checked on
  // what was opened, so a link swapped in between changes nothing.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    ec = errno_code();
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ec = errno_code();
    ::close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    ec = make_error_code(FileError::not_a_regular_file);
    ::close(fd);
    return false;
  }
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    ec = make_error_code(FileError::too_large);
    ::close(fd);
    return false;
  }
  out.reserve(static_cast<size_t>(st.st_size));
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = errno_code();
      ::close(fd);
      out.clear();
      return false;
    }
    if (n == 0) break;
    // The size may have grown since it was looked at (or a special file reports none).
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      ec = make_error_code(FileError::too_large);
      ::close(fd);
      out.clear();
      return false;
    }
    out.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

std::optional<fs::path> move_aside(const fs::path& file, std::string_view infix, std::error_code& ec) {
  ec.clear();
  const std::string stamp = local_stamp();
  for (int n = 0; n < 100; ++n) {
    fs::path target = file;
    target += std::string(infix) + stamp + (n ? "-" + std::to_string(n) : "");
    int rc = ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the no-replace rename: look first, then rename.
      struct stat st {};
      if (::lstat(target.c_str(), &st) == 0) continue;
      rc = ::rename(file.c_str(), target.c_str());
    }
    if (rc != 0) {
      if (errno == EEXIST) continue;
      ec = errno_code();
      return std::nullopt;
    }
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && st.st_uid == ::geteuid())
      chmod_nofollow(target, S_ISDIR(st.st_mode) ? 0700 : 0600);
    return target;
  }
  ec = std::make_error_code(std::errc::file_exists);
  return std::nullopt;
}

double mtime_seconds(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1.0;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

bool write_new_file(const fs::path& path, std::string_view data, unsigned mode, std::error_code& ec) {
  ec.clear();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    ec = errno_code();
    return false;
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      ec = errno_code();
      break;
    }
    off += static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0 && !ec) ec = errno_code();
  ::close(fd);
  if (ec) {
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

}  // namespace vv::util
