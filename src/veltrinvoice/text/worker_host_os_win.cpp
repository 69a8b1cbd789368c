#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>

#include "veltrinvoice/text/worker_host_os.h"
#include "veltrinvoice/util/win_process.h"

namespace vv::enhance_worker::os {

namespace {

// The C runtime marks a standard descriptor that came without a handle with -2 (a pseudo
// handle: duplicating it would give the current thread, not a file).
HANDLE handle_of(int fd) {
  const std::intptr_t h = ::_get_osfhandle(fd);
  return h == -1 || h == -2 ? nullptr : reinterpret_cast<HANDLE>(h);
}

// A handle that can be written to as standard error: a file, a pipe or a console.
bool writable_stream(HANDLE h) {
  if (!h) return false;
  SetLastError(NO_ERROR);
  return GetFileType(h) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

}  // namespace

void lower_priority() { (void)util::win::lower_own_priority(); }

void tie_to_parent() {}

int claim_stdout() {
  const int proto = ::_dup(1);
  if (proto < 0) {
    (void)::_setmode(1, _O_BINARY);
    return 1;
  }
  (void)::_setmode(proto, _O_BINARY);
  // A process the worker's libraries start with plain inheritance must not keep the app's
  // pipe open: the app would never see the worker's output end.
  if (HANDLE h = handle_of(proto)) (void)SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  bool redirected = writable_stream(handle_of(2)) && ::_dup2(2, 1) >= 0;
  if (!redirected) {
    // A windowless app usually has no standard error, nor then its worker: other output is
    // dropped rather than left on the protocol's pipe.
    const int null = ::_open("NUL", _O_WRONLY | _O_BINARY | _O_NOINHERIT);
    if (null >= 0) {
      redirected = ::_dup2(null, 1) >= 0;
      if (null > 2) ::_close(null);
    }
  }
  // Native code writes to the process's handle, not to the runtime's descriptor.
  if (redirected) (void)SetStdHandle(STD_OUTPUT_HANDLE, handle_of(1));
  return proto;
}

void read_input_as_bytes() { (void)::_setmode(0, _O_BINARY); }

void write_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    const unsigned chunk = data.size() > 0x10000000 ? 0x10000000u : static_cast<unsigned>(data.size());
    const int w = ::_write(fd, data.data(), chunk);
    if (w <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(w));
  }
}

}  // namespace vv::enhance_worker::os
