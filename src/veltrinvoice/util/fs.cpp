#include "veltrinvoice/util/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vv::util {

namespace {
std::error_code errno_code() { return {errno, std::generic_category()}; }
}  // namespace

bool ensure_dir(const fs::path& dir, bool private_leaf, std::error_code& ec) {
  ec.clear();
  if (dir.empty()) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    ec = std::make_error_code(std::errc::not_a_directory);
    return false;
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

bool read_file(const fs::path& path, std::string& out, std::error_code& ec) {
  ec.clear();
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ec = errno_code();
    return false;
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = errno_code();
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

double mtime_seconds(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1.0;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

}  // namespace vv::util
