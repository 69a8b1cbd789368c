/*
 * Keeps one small JSON record on disk through which other processes learn the bridge's port, token
 * and status. The functions that write or delete it take state_lock, which orders threads of this
 * process only. read_state takes no lock, so the functions that decide by the current record call
 * it while holding the lock. An `updating` status outlives a normal stop: write_stopped_state and
 * clear_state_unless_updating leave it, while write_state, clear_state and clear_stale_markers end
 * it.
 */
#include "veltrinvoice/bridge/mcp_state.h"

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/util/fs.h"

namespace vv::mcp_bridge {

using util::Json;

namespace {

// The record is a handful of fields; anything much larger is not one.
constexpr std::uintmax_t STATE_MAX_BYTES = 64 * 1024;
// The running record carries the access token, so the file is owner-only whatever it holds.
constexpr unsigned STATE_FILE_MODE = 0600;

// Writers in this process (the GUI thread's start, stop and settings apply; the updater's
// thread marking an update) take turns, so a read-modify-write never loses another's record.
std::mutex& state_lock() {
  // Created on first use, which C++ makes thread-safe. The mutex is not recursive, so a function
  // that holds it must not call another one that locks.
  static std::mutex m;
  return m;
}

// No record, no status and a status that is not text all answer false, so callers need no checks
// of their own.
bool has_status(const std::optional<Json>& record, const char* status) {
  if (!record) return false;
  auto s = record->find("status");
  return s != record->end() && *s == status;
}

#ifndef _WIN32
// Read this before any further system call can change errno. In `fail(errno_code())` the argument
// is evaluated before fail closes the descriptor.
std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }
#endif

// Wall-clock time, because the stamp is compared with a start time taken in another process; a
// steady clock has no shared zero to rely on.
double epoch_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::filesystem::path state_path() { return _user_app_dir() / STATE_FILE_NAME; }

// Takes no lock, so it can be called with state_lock held. A reader in another process may meet a
// file that is being rewritten; text that does not parse gives nothing, like a missing file.
std::optional<Json> read_state() {
  std::string text;
  std::error_code ec;
  if (!util::read_file(state_path(), text, ec, STATE_MAX_BYTES)) return std::nullopt;
  std::optional<Json> record = util::parse_json(text);
  if (!record || !record->is_object()) return std::nullopt;
  auto port = record->find("port");
  // nlohmann keeps booleans and floats apart from integers, so `true` and 27181.0 fail here.
  if (port == record->end() || !port->is_number_integer()) return std::nullopt;
  return record;
}

#ifdef _WIN32
// The file sits in the user's own profile, whose access list keeps others out; what is refused
// here is a link or any other reparse point, and anything that is not a plain disk file.
bool write_private_file(const std::filesystem::path& path, std::string_view data, std::error_code& ec) {
  ec.clear();
  auto last_error = [] { return std::error_code(static_cast<int>(::GetLastError()), std::system_category()); };
  // OPEN_ALWAYS leaves existing content alone until the checks have passed. The reparse flag opens
  // a link itself, not its target, so the attribute test below can see it. Others may read
  // meanwhile but not write.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec = last_error();
    return false;
  }
  // The reason is passed in as a value taken before CloseHandle, which could otherwise replace the
  // last error.
  auto fail = [&](std::error_code why) {
    ec = why;
    ::CloseHandle(h);
    return false;
  };
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return fail(last_error());
  if (::GetFileType(h) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
    return fail(util::make_error_code(util::FileError::not_a_regular_file));
  // The file pointer is still at the start here, so this empties the file. It must follow the type
  // checks, or something else's content would be cut.
  if (!::SetEndOfFile(h)) return fail(last_error());
  while (!data.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) return fail(last_error());
    // Drops what has been written, so a short write continues with the rest.
    data.remove_prefix(n);
  }
  // Does not go through fail, which would close the handle a second time.
  if (!::CloseHandle(h)) {
    ec = last_error();
    return false;
  }
  return true;
}
#else
// The order matters: open without truncating, check the type, tighten the mode, empty the file,
// then write. A refusal in the first steps leaves existing content as it was.
bool write_private_file(const std::filesystem::path& path, std::string_view data, std::error_code& ec) {
  ec.clear();
  // Non-blocking, so a FIFO planted in the file's place cannot hold the open; a link is refused.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, STATE_FILE_MODE);
  if (fd < 0) {
    ec = errno_code();
    return false;
  }
  auto fail = [&](std::error_code why) {
    ec = why;
    ::close(fd);
    return false;
  };
  struct stat st {};
  // Asks the open descriptor, not the path, so the file that is checked is the one that gets
  // written.
  if (::fstat(fd, &st) != 0) return fail(errno_code());
  if (!S_ISREG(st.st_mode)) return fail(util::make_error_code(util::FileError::not_a_regular_file));
  // The mode given to open counts only for a new file. An existing one at 0644 is brought to 0600
  // here, before any data goes in.
  if ((st.st_mode & 07777) != STATE_FILE_MODE && ::fchmod(fd, STATE_FILE_MODE) != 0) return fail(errno_code());
  if (::ftruncate(fd, 0) != 0) return fail(errno_code());
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same piece is tried
      // again.
      if (errno == EINTR) continue;
      return fail(errno_code());
    }
    done += static_cast<std::size_t>(n);
  }
  // A late write error can surface at close, so it is reported. fail is not used, as it would
  // close the descriptor twice.
  if (::close(fd) != 0) {
    ec = errno_code();
    return false;
  }
  return true;
}
#endif

void write_state(std::int64_t port, std::string_view token, std::string_view version, std::string_view status,
                 std::string_view tools_rev) {
  try {
    Json record = Json::object();
    record["port"] = port;
    record["token"] = std::string(token);
    #ifdef _WIN32
    record["pid"] = static_cast<std::int64_t>(::_getpid());
#else
    record["pid"] = static_cast<std::int64_t>(::getpid());
#endif
    record["version"] = std::string(version);
    record["status"] = std::string(status);
    if (!tools_rev.empty()) record["tools_rev"] = std::string(tools_rev);
    const std::filesystem::path path = state_path();
    // The record is built before the lock is taken, so only the disk work keeps other writers
    // waiting.
    std::lock_guard lock(state_lock());
    std::error_code ec;
    if (!util::ensure_dir(path.parent_path(), true, ec) || !write_private_file(path, util::dump_json(record), ec))
      throw std::system_error(ec);
  } catch (const std::exception& e) {
    log(std::string("mcp: could not write state file: ") + e.what(), "warning");
  }
}

void clear_state() {
  std::lock_guard lock(state_lock());
  std::error_code ec;
  std::filesystem::remove(state_path(), ec);
}

void clear_state_unless_updating() {
  std::lock_guard lock(state_lock());
  // Tested under the same lock as the removal, so an update mark set by another thread cannot slip
  // in between and be deleted.
  if (has_status(read_state(), STATE_UPDATING)) return;
  std::error_code ec;
  std::filesystem::remove(state_path(), ec);
}

// For a start at 100, a stopped record stamped 110 ends the connector, while one stamped 90 is
// left over from an earlier run and does not. An update ends it without looking at the time.
std::optional<std::string> state_says_exit(const std::optional<Json>& record, double started_at) {
  if (!record || !record->is_object()) return std::nullopt;
  if (has_status(record, STATE_UPDATING)) return std::string(STATE_UPDATING);
  if (has_status(record, STATE_STOPPED)) {
    auto ts = record->find("ts");
    // A missing stamp counts as 0, earlier than any real start, so such a record does not make a
    // connector exit.
    const double when = ts != record->end() && ts->is_number() ? ts->get<double>() : 0.0;
    if (when > started_at) return std::string(STATE_STOPPED);
  }
  return std::nullopt;
}

void clear_stale_markers() {
  std::lock_guard lock(state_lock());
  const auto record = read_state();
  // Only a record that read_state accepts can match, so a file it rejects stays where it is.
  if (has_status(record, STATE_UPDATING) || has_status(record, STATE_STOPPED)) {
    std::error_code ec;
    std::filesystem::remove(state_path(), ec);
  }
}

void mark_state_updating() {
  try {
    std::lock_guard lock(state_lock());
    // The whole record is read back and rewritten, so port and token survive the change of status.
    // One lock spans both steps, or a record written in between would be lost.
    auto record = read_state();
    if (!record) return;
    (*record)["status"] = STATE_UPDATING;
    std::error_code ec;
    if (!write_private_file(state_path(), util::dump_json(*record), ec)) throw std::system_error(ec);
  } catch (const std::exception& e) {
    log(std::string("mcp: could not mark state file updating: ") + e.what(), "warning");
  }
}

void write_stopped_state(std::int64_t port, std::string_view version) {
  try {
    std::lock_guard lock(state_lock());
    // Tested under the lock that also covers the write below, so an update mark cannot arrive
    // between the two.
    if (has_status(read_state(), STATE_UPDATING)) return;
    Json record = Json::object();
    record["port"] = port;
    record["status"] = STATE_STOPPED;
    #ifdef _WIN32
    record["pid"] = static_cast<std::int64_t>(::_getpid());
#else
    record["pid"] = static_cast<std::int64_t>(::getpid());
#endif
    record["version"] = std::string(version);
    // state_says_exit compares this stamp with a connector's start, so connectors started later
    // ignore the record.
    record["ts"] = epoch_seconds();
    const std::filesystem::path path = state_path();
    std::error_code ec;
    if (!util::ensure_dir(path.parent_path(), true, ec) ||
        !util::write_file_atomic(path, util::dump_json(record), STATE_FILE_MODE, ec))
      throw std::system_error(ec);
  } catch (const std::exception& e) {
    log(std::string("mcp: could not write the stopped marker: ") + e.what(), "warning");
  }
}

}  // namespace vv::mcp_bridge
