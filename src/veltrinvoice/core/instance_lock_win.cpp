/*
 * Takes, releases and inspects a lock file that marks a running instance. The byte at offset 0
 * carries the lock; the holder's process id is text at PID_OFFSET, informative and not proof. The
 * handle from try_lock_file must stay open as long as the lock is needed and goes back to
 * release_lock_file, which accepts null.
 */
#include <windows.h>

#include <string_view>

#include "veltrinvoice/core/instance_lock_win.h"
#include "veltrinvoice/core/single_instance.h"
#include "veltrinvoice/util/win_text.h"

namespace vv::single_instance::win {

namespace {
using util::win::wide;
}  // namespace

LockAttempt try_lock_file(const std::string& path) {
  LockAttempt attempt;
  // No security attributes: the handle is not inheritable.
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    attempt.open_error = GetLastError();
    return attempt;
  }
  OVERLAPPED at{};
  // A refused lock leaves both fields of attempt unset, which is how a caller tells it from a file
  // that would not open.
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    CloseHandle(h);
    return attempt;
  }
  std::string field = std::to_string(static_cast<unsigned long>(GetCurrentProcessId()));
  // Blanks fill the field, so a shorter id leaves no digits of a longer earlier one behind.
  field.resize(PID_FIELD, ' ');
  OVERLAPPED pid_at{};
  pid_at.Offset = PID_OFFSET;
  DWORD written = 0;
  (void)WriteFile(h, field.data(), static_cast<DWORD>(field.size()), &written, &pid_at);  // the lock alone is the truth
  attempt.handle = h;
  return attempt;
}

void release_lock_file(void* handle) {
  if (!handle) return;
  OVERLAPPED at{};
  (void)UnlockFileEx(static_cast<HANDLE>(handle), 0, 1, 0, &at);
  (void)CloseHandle(static_cast<HANDLE>(handle));
}

std::optional<long> read_holder_pid(const std::string& path) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  char buf[PID_FIELD] = {};
  OVERLAPPED at{};
  at.Offset = PID_OFFSET;
  DWORD got = 0;
  const bool ok = ReadFile(h, buf, PID_FIELD, &got, &at) != 0;
  CloseHandle(h);
  if (!ok) return std::nullopt;
  std::string_view s(buf, got);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\0' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0' || s.back() == '\r' || s.back() == '\n' || s.back() == '\t'))
    s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  long v = 0;
  for (char c : s) {
    // The bound is tested before multiplying, so v reaches at most 1000000009, which fits the
    // 32-bit long of Windows.
    if (c < '0' || c > '9' || v > 100000000) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v > 0 ? std::optional<long>(v) : std::nullopt;
}

}  // namespace vv::single_instance::win
