/*
 * Creates FIFOs and runs a function that might block on one, freeing it by briefly acting as the
 * writer. The worker and the waiting thread share `done` under a mutex.
 */
#include "support/special_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vv::test {

void make_fifo(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path.string());
}

bool finishes_despite_fifo(const std::filesystem::path& fifo, const std::function<void()>& fn, double timeout_s) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread worker([&] {
    // `fn` must not throw: an exception leaving a thread's function ends the process.
    fn();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  bool in_time = false;
  {
    std::unique_lock lock(mu);
    in_time = cv.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return done; });
  }
  if (!in_time) {
    // A reader blocked in open() counts as a reader, so a non-blocking writer gets in; closing
    // it again ends the reader's data.
    for (int i = 0; i < 100; ++i) {
      // With no reader present a non-blocking open for writing fails at once, so it is tried again
      // after 50 ms, up to 100 times.
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        // Gives `fn` 200 ms to finish after the release; if it has opened the FIFO again, another
        // round frees it.
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return done; })) break;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The worker uses this function's locals by reference, so it has to end before they go.
  worker.join();
  return in_time;
}

}  // namespace vv::test
