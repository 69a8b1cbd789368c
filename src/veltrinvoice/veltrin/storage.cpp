/*
 * Chooses the folder for captures, writes encoded images into it and deletes old ones by age.
 * save_capture encodes first, then builds a file name from a stamp and an id, asks veltrin_dir for
 * the folder and hands the full path to write_capture; cleanup_old goes through the same
 * veltrin_dir before it sweeps. On POSIX the default folder under the system temp folder is used
 * only when trusted_chain accepts each level, otherwise fallback_dir supplies a per-user one. The
 * state shared between calls is one atomic flag, which keeps the fallback warning from repeating.
 */
#include "veltrinvoice/veltrin/storage.h"

#include <QUuid>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <set>
#include <system_error>

#include "veltrinvoice/core/build_profile.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/fs.h"
#include "veltrinvoice/util/unicode.h"
#include "veltrinvoice/veltrin/quality.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vv::veltrin {

namespace fs = std::filesystem;

namespace {

std::atomic_flag g_untrusted_warned = ATOMIC_FLAG_INIT;

// Reads errno at the moment of the call, so callers take it before a close or unlink can overwrite
// it.
std::error_code errno_code() { return {errno, std::generic_category()}; }

std::vector<std::string> default_parts() {
  std::vector<std::string> parts{APP_FOLDER_NAME, "veltrin"};
  // A source run and a packaged copy must never sweep each other's captures.
  if (!is_packaged_build()) parts.emplace_back("dev");
  return parts;
}

#ifndef _WIN32
// Walks down from the system temp folder creating and checking each of our folders through
// descriptors: none may be a link, each must be ours and accept mode 0700. Checking only the
// last one would leave a folder another user made (or can still change) above it, where a
// folder could be swapped for a link after the check.
bool trusted_chain(const fs::path& temp, const std::vector<std::string>& parts) {
  // The temp folder itself may be reached through a link; the strict rules start with the folders
  // below it.
  int dfd = ::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  bool ok = true;
  for (const std::string& name : parts) {
    // EEXIST is no failure: a folder that was already there goes through the same checks as a new
    // one.
    if (::mkdirat(dfd, name.c_str(), 0700) != 0 && errno != EEXIST) {
      ok = false;
      break;
    }
    // Opening relative to the parent's descriptor keeps the walk inside the folder just checked,
    // whatever happens to the path's names meanwhile. O_NOFOLLOW makes a link fail here.
    const int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dfd);
    // dfd takes over the new descriptor even when it is -1, so the close after the loop neither
    // leaks one nor closes one twice.
    dfd = fd;
    if (fd < 0) {
      ok = false;
      break;
    }
    struct stat st {};
    // Ownership is tested before fchmod is tried. The mask 07777 also counts the setuid, setgid
    // and sticky bits, so 01700 is reset to 0700.
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)) {
      ok = false;
      break;
    }
  }
  if (dfd >= 0) ::close(dfd);
  return ok;
}
#endif

fs::path fallback_dir() {
  fs::path dir = _user_app_dir() / "veltrin";
  std::error_code ec;
  if (!util::ensure_dir(dir, true, ec)) throw fs::filesystem_error("cannot create captures folder", dir, ec);
#ifndef _WIN32
  ::chmod(dir.c_str(), 0700);  // refusal ignored: the folder is in the user's own tree
#endif
  return dir;
}

// For example 5 March 2024, 14:07:09 local time gives "20240305-140709". Local time can repeat
// when clocks go back, so the id in the name is what keeps two captures apart.
std::string local_stamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Without braces a UUID starts with eight hex digits before its first hyphen, so the result passes
// name_part_ok.
std::string random_id() {
  return QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toLower().toStdString();
}

// Calls `make` only when a value is missing or rejected. The log names the kind of part but not
// the rejected text.
std::string name_part(const std::optional<std::string>& given, const char* what, std::string (*make)()) {
  if (!given) return make();
  if (detail::name_part_ok(*given)) return *given;
  vv::log(std::string("capture ") + what + " rejected (not a plain name part): using a generated one", "warning");
  return make();
}

// Writes the whole file owner-only, never through a link and never into a FIFO or device.
bool write_capture(const fs::path& path, const QByteArray& bytes, std::error_code& ec) {
#ifndef _WIN32
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no reader. O_TRUNC replaces an
  // existing capture of the same name, and 0600 applies only when the file is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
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
    ec = make_error_code(util::FileError::not_a_regular_file);
    ::close(fd);
    return false;
  }
  // A file of that name left with looser permissions is closed before any pixel goes in.
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    ec = errno_code();
    ::close(fd);
    return false;
  }
  const char* p = bytes.constData();
  size_t left = static_cast<size_t>(bytes.size());
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop advances by what was accepted; an
    // interrupted call is simply repeated.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = errno_code();
      ::close(fd);
      ::unlink(path.c_str());  // a torn capture is worse than none
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so an error here also discards the
  // file.
  if (::close(fd) != 0) {
    ec = errno_code();
    ::unlink(path.c_str());
    return false;
  }
  return true;
#else
  FILE* f = _wfopen(path.c_str(), L"wb");
  if (!f) {
    ec = errno_code();
    return false;
  }
  const bool ok = std::fwrite(bytes.constData(), 1, bytes.size(), f) == static_cast<size_t>(bytes.size());
  if (std::fclose(f) != 0 || !ok) {
    ec = errno_code();
    fs::remove(path, ec);
    // A successful remove clears ec, so a general I/O error is put in; otherwise the caller would
    // log a success text for a failed write.
    if (!ec) ec = std::make_error_code(std::errc::io_error);
    return false;
  }
  return true;
#endif
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

namespace detail {

// For Windows, "C:/Shots/../A.PNG" becomes "c:\a.png". Both the keep list and the folder entries
// must pass through here, or equal files would not match.
std::string keep_key(const fs::path& path, OsKind os) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  std::string key = abs.lexically_normal().string();
  if (os == OsKind::Windows) {
    key = util::to_lower(key);
    std::replace(key.begin(), key.end(), '/', '\\');
  }
  return key;
}

// With no dot or separator allowed, a part can neither point to another folder nor change the
// extension.
bool name_part_ok(std::string_view part) {
  if (part.empty() || part.size() > 64) return false;
  return std::all_of(part.begin(), part.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

void reset_untrusted_warning() { g_untrusted_warned.clear(); }

}  // namespace detail

fs::path veltrin_dir(const std::optional<fs::path>& save_dir) {
  if (save_dir && !save_dir->empty()) {
    fs::create_directories(*save_dir);
    if (!fs::is_directory(*save_dir))
      throw fs::filesystem_error("captures folder is not a folder", *save_dir,
                                 std::make_error_code(std::errc::not_a_directory));
    return *save_dir;
  }
  const auto parts = default_parts();
  std::error_code ec;
  // A failure is only stored here: on Windows it throws below, on POSIX it leads to the fallback
  // folder.
  const fs::path temp = fs::temp_directory_path(ec);
  fs::path dir = temp;
  for (const auto& p : parts) dir /= p;
#ifdef _WIN32
  if (ec) throw fs::filesystem_error("no system temporary folder", ec);
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, ec);  // refusal ignored
  return dir;
#else
  if (!ec && trusted_chain(temp, parts)) return dir;
  const fs::path fallback = fallback_dir();
  // test_and_set returns the old value, so of several threads arriving together just one logs.
  if (!g_untrusted_warned.test_and_set()) {
    vv::log("veltrin: default temp captures dir " + dir.string() +
            " is untrusted (symlink / foreign owner / chmod refused) \u2014 using " + fallback.string(),
        "warning");
  }
  return fallback;
#endif
}

std::optional<fs::path> save_capture(const QImage& image, const std::optional<fs::path>& save_dir,
                                     const std::optional<std::string>& entry_id, const std::optional<std::string>& ts,
                                     std::string_view quality, bool width_only) {
  if (image.isNull()) return std::nullopt;
  // Encoding comes before veltrin_dir, so a failed encode creates no folder.
  const quality::Encoded encoded = quality::encode(image, std::string(quality), width_only);
  if (!encoded.bytes) {
    vv::log("failed to encode capture (quality=" + std::string(quality) + ")", "warning");
    return std::nullopt;
  }
  const std::string stamp = name_part(ts, "time stamp", &local_stamp);
  const std::string id = name_part(entry_id, "id", &random_id);
  const fs::path path =
      veltrin_dir(save_dir) / (std::string(CAPTURE_PREFIX) + stamp + "-" + id + "." + encoded.extension);
  std::error_code ec;
  if (!write_capture(path, *encoded.bytes, ec)) {
    vv::log("failed to write capture " + path.string() + ": " + ec.message(), "warning");
    return std::nullopt;
  }
  vv::log("capture saved \u2192 " + path.string() + " (" + encoded.extension + ", " +
      std::to_string(encoded.bytes->size()) + " bytes)");
  return path;
}

int cleanup_old(const std::optional<fs::path>& save_dir, double max_age_days, std::optional<double> now,
                const std::vector<fs::path>& keep) {
  int count = 0;
  try {
    if (!std::isfinite(max_age_days) || max_age_days < 0) return 0;
    // With an age of 7 days and now = 1700000000, the cutoff is 1700000000 - 604800 = 1699395200;
    // a file modified exactly then is kept.
    const double cutoff = (now ? *now : now_seconds()) - max_age_days * 86400.0;
    // A huge finite age can still overflow to infinity, and `now` may itself be non-finite.
    if (!std::isfinite(cutoff)) return 0;
    const OsKind os = current_os();
    std::set<std::string> kept;
    for (const fs::path& k : keep)
      if (!k.empty()) kept.insert(detail::keep_key(k, os));
    const fs::path dir = veltrin_dir(save_dir);
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
      const fs::path entry = it->path();
      if (!entry.filename().string().starts_with(CAPTURE_PREFIX)) continue;
      if (kept.count(detail::keep_key(entry, os))) continue;
#ifndef _WIN32
      struct stat st {};
      // lstat looks at the entry itself, so a link with a capture's name is skipped and its target
      // is not touched.
      if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const double mtime = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) * 1e-9;
      if (mtime < cutoff && ::unlink(entry.c_str()) == 0) ++count;
#else
      std::error_code ec;
      if (!fs::is_regular_file(fs::symlink_status(entry, ec))) continue;
      const auto mt = fs::last_write_time(entry, ec);
      if (ec) continue;
      const double mtime = std::chrono::duration<double>(
                               std::chrono::clock_cast<std::chrono::system_clock>(mt).time_since_epoch())
                               .count();
      if (mtime < cutoff && fs::remove(entry, ec)) ++count;
#endif
    }
  } catch (const std::exception& e) {
    vv::log(std::string("capture cleanup failed: ") + e.what(), "warning");
  }
  // The count lives outside the try block, so a sweep cut short still reports the files it had
  // deleted.
  return count;
}

}  // namespace vv::veltrin
