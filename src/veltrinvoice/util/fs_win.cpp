// The file helpers on Win32 calls. A per-user file here lives under the user's profile, whose
// access list already keeps other users out and is inherited by what is created in it, so
// there are no mode bits to set or strip: `mode` and `private_leaf` have nothing to add.
#include "veltrinvoice/util/fs.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "veltrinvoice/util/local_time.h"

namespace vv::util {

namespace {
// Must run before any other system call, which could overwrite the thread's last error.
std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

std::string local_stamp() {
  const std::tm tm = local_tm(std::time(nullptr));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Owns one file handle and closes it on every return path. Copying is disabled because two owners
// would close the same handle twice.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  // Marks the handle invalid even when closing fails, so the destructor does not try again.
  // Callers that write use the result, since an error can still surface here.
  bool close() {
    if (!valid()) return true;
    const bool ok = ::CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};
}  // namespace

// False tells the caller that no mode changed.
bool tighten_mode(const fs::path&) { return false; }

bool ensure_dir(const fs::path& dir, bool private_leaf, std::error_code& ec) {
  (void)private_leaf;
  ec.clear();
  if (dir.empty()) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  const DWORD attrs = ::GetFileAttributesW(dir.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      ec = std::make_error_code(std::errc::not_a_directory);
      return false;
    }
    return true;
  }
  // Parents come first, since CreateDirectoryW makes only the last folder. For "C:\a\b" the
  // recursion handles "C:\a" and stops there, because its parent is the root.
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && parent != dir.root_path()) {
    if (!ensure_dir(parent, false, ec)) return false;
  }
  // Another process may have created the folder since the attributes were read, so that error
  // counts as success.
  if (!::CreateDirectoryW(dir.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    ec = last_error();
    return false;
  }
  return true;
}

// The folder of `path` must already exist, as nothing here creates it.
bool write_file_atomic(const fs::path& path, std::string_view data, unsigned mode, std::error_code& ec) {
  (void)mode;
  ec.clear();
  // The same folder means the same volume, so the final step is a rename and not a copy.
  fs::path tmp = path;
  tmp += ".tmp";
  ::DeleteFileW(tmp.c_str());  // a leftover is never reused
  Handle file(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    ec = last_error();
    return false;
  }
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // WriteFile takes a 32-bit count, so large data goes in pieces of at most 1 GiB: 2.5 GiB takes
    // pieces of 1, 1 and 0.5. Casting `left` directly would turn exactly 4 GiB into 0 and the loop
    // would make no progress.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file.get(), p, chunk, &written, nullptr)) {
      ec = last_error();
      // The file was opened without sharing, so it cannot be deleted while this handle is open.
      // The error is saved first because closing may replace it.
      file.close();
      ::DeleteFileW(tmp.c_str());
      return false;
    }
    p += written;
    left -= written;
  }
  // The data must reach the disk before the rename, or the target name could point at contents
  // lost in a crash.
  if (!::FlushFileBuffers(file.get()) || !file.close()) {
    ec = last_error();
    ::DeleteFileW(tmp.c_str());
    return false;
  }
  if (!::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ec = last_error();
    ::DeleteFileW(tmp.c_str());
    return false;
  }
  return true;
}

bool read_file(const fs::path& path, std::string& out, std::error_code& ec, std::uintmax_t max_bytes) {
  ec.clear();
  out.clear();
  // A folder opens only with backup semantics, which lets it be told apart from a missing file;
  // the type is then checked on what was opened (a pipe or a device is not a disk file).
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) {
    ec = last_error();
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ec = make_error_code(FileError::not_a_regular_file);
    return false;
  }
  // The size comes in two 32-bit halves; the high one is widened first, as shifting a 32-bit value
  // by 32 is undefined.
  const std::uintmax_t size = (std::uintmax_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > max_bytes) {
    ec = make_error_code(FileError::too_large);
    return false;
  }
  out.reserve(static_cast<size_t>(size));
  std::vector<char> buf(1 << 16);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      ec = last_error();
      out.clear();
      return false;
    }
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    // The size may have grown since it was looked at.
    if (out.size() + n > max_bytes) {
      ec = make_error_code(FileError::too_large);
      out.clear();
      return false;
    }
    out.append(buf.data(), n);
  }
  return true;
}

std::optional<fs::path> move_aside(const fs::path& file, std::string_view infix, std::error_code& ec) {
  ec.clear();
  // Taken once, so all attempts share one stamp and only the counter differs: the first name has
  // no suffix, the next ends in "-1", the last in "-99".
  const std::string stamp = local_stamp();
  for (int n = 0; n < 100; ++n) {
    // Rebuilt from `file` each time, so suffixes do not pile up.
    fs::path target = file;
    target += std::string(infix) + stamp + (n ? "-" + std::to_string(n) : "");
    // Without MOVEFILE_REPLACE_EXISTING a taken name fails; a link is moved, not its target.
    if (::MoveFileExW(file.c_str(), target.c_str(), 0)) return target;
    const DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) continue;
    ec = {static_cast<int>(err), std::system_category()};
    return std::nullopt;
  }
  // All 100 names were taken, and the file is still where it was.
  ec = std::make_error_code(std::errc::file_exists);
  return std::nullopt;
}

double mtime_seconds(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1.0;
  // 100-nanosecond ticks since 1601-01-01; the Unix epoch is 11644473600 s later.
  const std::uint64_t ticks =
      (std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
  // For example, 116444736010000000 ticks are 11644473601 s, which gives 1.0.
  return static_cast<double>(ticks) / 1e7 - 11644473600.0;
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  // Asks for attributes only and shares everything, so taking a stamp does not stop others from
  // writing, renaming or deleting the file. Backup semantics let a folder be stamped too.
  Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  // The second query is needed for the change time, which the first structure does not carry.
  if (!file.valid() || !::GetFileInformationByHandle(file.get(), &info) ||
      !::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic))
    return std::nullopt;
  auto hi_lo = [](DWORD hi, DWORD lo) { return (std::uint64_t{hi} << 32) | lo; };
  // The times stay in the system's 100-nanosecond ticks: only equality matters here.
  return FileStamp{info.dwVolumeSerialNumber, hi_lo(info.nFileIndexHigh, info.nFileIndexLow),
                   hi_lo(info.nFileSizeHigh, info.nFileSizeLow), basic.LastWriteTime.QuadPart,
                   basic.ChangeTime.QuadPart};
}

bool write_new_file(const fs::path& path, std::string_view data, unsigned mode, std::error_code& ec) {
  (void)mode;
  ec.clear();
  Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD err = ::GetLastError();
    // Both Windows codes for a taken name become the portable one that the header promises; other
    // codes pass through unchanged.
    ec = (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) ? std::make_error_code(std::errc::file_exists)
                                                                   : std::error_code(static_cast<int>(err), std::system_category());
    return false;
  }
  while (!data.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(file.get(), data.data(), chunk, &written, nullptr)) {
      ec = last_error();
      break;
    }
    // A write may take less than was offered, so only the bytes reported as written are dropped.
    data.remove_prefix(written);
  }
  // Skipped after a failed write, so `ec` keeps the first error.
  if (!ec && !::FlushFileBuffers(file.get())) ec = last_error();
  if (!file.close() && !ec) ec = last_error();
  // Reached only after CREATE_NEW succeeded, so the file deleted is the one made here and not an
  // earlier file of that name. The handle is closed by now, which the delete needs.
  if (ec) {
    ::DeleteFileW(path.c_str());
    return false;
  }
  return true;
}

}  // namespace vv::util
