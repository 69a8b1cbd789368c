#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "veltrinvoice/text/worker_host_os.h"
#include "veltrinvoice/util/thread.h"

namespace vv::enhance_worker::os {

void lower_priority() {
  errno = 0;
  (void)::nice(5);
}

// A watch notices within a fifth of a second that the worker was handed to another process.
// Not the parent-death signal, which follows the parent *thread* that started the worker: the
// app starts it from short-lived threads (a warm-up, a rewrite), and the worker would die with
// the first of them.
void tie_to_parent() {
  const pid_t parent_at_start = ::getppid();
  std::thread([parent_at_start] {
    util::detail::run_named("ParentWatch", [parent_at_start] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (::getppid() != parent_at_start) ::_exit(0);
      }
    });
  }).detach();
}

int claim_stdout() {
  const int proto = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (proto < 0) return 1;
  // Descriptor 2 is always open: the launcher puts the null device in place of a closed one.
  (void)::dup2(2, 1);
  return proto;
}

void read_input_as_bytes() {}

void write_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
}

}  // namespace vv::enhance_worker::os
