#pragma once
// File helpers shared by every writer of per-user files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vv::util {

namespace fs = std::filesystem;

// Creates `dir` with its parents when missing. With `private_leaf` the folder itself (the leaf)
// is owner-only: created 0700 from the start, or, when it already exists and belongs to this
// user, stripped of group and other permissions. Parents are left as they are. Returns false
// and fills `ec` on failure.
bool ensure_dir(const fs::path& dir, bool private_leaf, std::error_code& ec);

// Writes `data` to `<path>.tmp` in the same folder (created with `mode` from the start),
// flushes it to disk and renames it over `path`. The target is never left half-written.
bool write_file_atomic(const fs::path& path, std::string_view data, unsigned mode, std::error_code& ec);

// Failures of these helpers that the OS has no error number for.
enum class FileError { not_a_regular_file = 1, too_large };
const std::error_category& file_error_category();
std::error_code make_error_code(FileError e);

// The size cap of a whole-file read; readers of a known kind of file pass a tighter one.
inline constexpr std::uintmax_t READ_CAP_DEFAULT = std::uintmax_t{256} << 20;

// Whole-file read of a regular file (a symbolic link to one is followed) of at most
// `max_bytes`. A FIFO, a device, a socket or a folder fails at once (nothing ever waits for a
// writer), and so does a larger file; `out` is then empty.
bool read_file(const fs::path& path, std::string& out, std::error_code& ec,
               std::uintmax_t max_bytes = READ_CAP_DEFAULT);

// Renames `file` (a symbolic link itself, not what it points at) to
// `<file><infix><YYYYMMDD-HHMMSS>` in the same folder, with "-1", "-2"... added when that name
// is taken; nothing there is ever replaced. The moved entry is then owner-only: 0600, or 0700
// for a folder (a link is left as it is). The new path, or nothing with `ec` filled.
std::optional<fs::path> move_aside(const fs::path& file, std::string_view infix, std::error_code& ec);

// Strips group and other permissions from `path` when it belongs to this user; a symbolic
// link is never followed. True when the mode changed.
bool tighten_mode(const fs::path& path);

// Seconds since the epoch of the file's last modification, or a negative value when it is absent.
double mtime_seconds(const fs::path& path);

// What tells one version of a file on disk from another (a link is followed): which file it is
// (device and inode, or volume and file index), its size and its modification and change times.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp(const fs::path& path);

// Creates `path`, which must not exist yet, holding `data` flushed to disk, with `mode` from the
// start. A taken name fails with std::errc::file_exists; a failed write leaves nothing behind.
bool write_new_file(const fs::path& path, std::string_view data, unsigned mode, std::error_code& ec);

}  // namespace vv::util

template <>
struct std::is_error_code_enum<vv::util::FileError> : std::true_type {};
