/*
 * Supplies the system side of the instance guard on Windows, where the lock attempt and its
 * release are passed on to the win helpers. The request file and the pid field are handled here
 * with direct file calls, each opening and closing its own handle. Failures come back as false or
 * an empty result, which the guard's logic turns into a placeholder, another try or a notice
 * without a pid.
 */
#include <windows.h>

#include <ctime>

#include "veltrinvoice/core/instance_lock_win.h"
#include "veltrinvoice/core/native_notice.h"
#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/core/single_instance.h"
#include "veltrinvoice/core/single_instance_os.h"

// The instance guard's Windows part: the byte lock on a handle no child inherits (so a worker
// the app started never keeps the lock past the app), and the notice as the system's own box.
namespace vv::single_instance {

namespace {

// From C++20 on, u8string returns char8_t text, which does not convert to std::string, so the
// bytes are copied over.
std::string utf8(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace

namespace os {

namespace fs = std::filesystem;

bool prepare_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  fs::create_directories(dir, ec);
  // The folder's presence decides, not the result of the creation, so another process creating it
  // at the same moment does no harm.
  return fs::is_directory(dir, ec);
}

LockTry try_lock(const fs::path& path) {
  LockTry attempt;
  // With neither an open error nor a handle, the attempt stays at its defaults, which acquire
  // reads as held elsewhere and tries again.
  const win::LockAttempt lock = win::try_lock_file(utf8(path));
  if (lock.open_error) attempt.open_failed = true;
  else if (lock.handle) attempt.handle = reinterpret_cast<std::intptr_t>(lock.handle);
  return attempt;
}

void unlock(std::intptr_t handle) { win::release_lock_file(reinterpret_cast<void*>(handle)); }

bool write_show_request(const fs::path& dir) {
  const fs::path path = dir / SHOW_REQUEST_NAME;
  // Sharing delete access lets the holder remove the request even while this handle is still open.
  // CREATE_ALWAYS replaces a request left by an earlier launch.
  HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::string body = std::to_string(static_cast<unsigned long>(GetCurrentProcessId())) + " " +
                           std::to_string(static_cast<long long>(std::time(nullptr))) + "\n";
  DWORD written = 0;
  bool ok = WriteFile(h, body.data(), static_cast<DWORD>(body.size()), &written, nullptr) && written == body.size();
  ok = CloseHandle(h) && ok;
  return ok;
}

bool exists(const fs::path& path) { return GetFileAttributesW(path.wstring().c_str()) != INVALID_FILE_ATTRIBUTES; }

std::optional<std::string> read_pid_field(const fs::path& path) {
  HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  char buf[PID_FIELD] = {};
  // On a synchronous handle the OVERLAPPED offset sets where the read starts, here bytes 16 to 31,
  // with no separate seek. A read past the end may fail or return zero bytes, so both are checked.
  OVERLAPPED at{};
  at.Offset = PID_OFFSET;
  DWORD got = 0;
  const bool ok = ReadFile(h, buf, PID_FIELD, &got, &at) != 0;
  CloseHandle(h);
  if (!ok || got == 0) return std::nullopt;
  return std::string(buf, got);
}

}  // namespace os

bool notify_unanswered(std::optional<long> pid) {
  try {
    return winsys::show_warning_box(APP_TITLE, notice_text(pid, OsKind::Windows));
  } catch (...) {
  }
  return false;
}

}  // namespace vv::single_instance
