#pragma once
// File helpers shared by every writer of per-user files.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vv::util {

namespace fs = std::filesystem;

// Creates `dir` with its parents when missing. A folder this call creates last (the leaf)
// is made owner-only (0700) from the start when `private_leaf` is set; an existing folder is
// left as it is. Returns false and fills `ec` on failure.
bool ensure_dir(const fs::path& dir, bool private_leaf, std::error_code& ec);

// Writes `data` to `<path>.tmp` in the same folder (created with `mode` from the start),
// flushes it to disk and renames it over `path`. The target is never left half-written.
bool write_file_atomic(const fs::path& path, std::string_view data, unsigned mode, std::error_code& ec);

// Whole-file read; false when the file cannot be opened or read.
bool read_file(const fs::path& path, std::string& out, std::error_code& ec);

// Seconds since the epoch of the file's last modification, or a negative value when it is absent.
double mtime_seconds(const fs::path& path);

}  // namespace vv::util
