/*
 * Gives each thread a log name and keeps a mutex-guarded registry of named threads. run_named is
 * the path a NamedThread takes: it sets the name, registers the thread, runs the body and hands an
 * escaped exception to the installed handler or to standard error. The name sits in a thread-local
 * buffer, so reading it takes no lock, while live_threads() copies the registry under its mutex.
 */
#include "veltrinvoice/util/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cxxabi.h>
#include <mutex>

namespace vv::util {

namespace {

// A plain buffer, so a signal handler may read it.
thread_local char t_name[64] = {};

struct Registry {
  std::mutex mu;
  std::vector<std::pair<std::thread::id, ThreadInfo>> threads;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads may outlive static teardown
  return *r;
}

void add(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const auto id = std::this_thread::get_id();
  // A thread that registers again is renamed in place, so it keeps one entry and its position in
  // the start order.
  for (auto& [tid, info] : r.threads)
    if (tid == id) {
      info.name = std::string(name);
      return;
    }
  r.threads.push_back({id, ThreadInfo{std::string(name), false, true}});
}

void remove_current() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const auto id = std::this_thread::get_id();
  std::erase_if(r.threads, [&](const auto& e) { return e.first == id; });
}

std::atomic<ThreadFailureHandler> g_failure_handler{nullptr};

void report_on_stderr(std::string_view thread_name, std::exception_ptr failure) {
  std::string text = "Unhandled exception on thread '" + std::string(thread_name) + "'";
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text += std::string(": ") + e.what();
  } catch (...) {
  }
  text += "\n";
  // write() may take only part of the text, so the rest is sent in further rounds; an error ends
  // the report quietly.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(2, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

// Ties the registry entry to a scope, so it is removed even when a cancellation unwinds through
// run_named.
struct Registration {
  explicit Registration(const std::string& name) { add(name); }
  ~Registration() { remove_current(); }
};

}  // namespace

namespace {
void set_log_name(std::string_view name) {
  // Longer names are cut to 63 bytes, leaving room for the terminating NUL.
  const size_t n = std::min(name.size(), sizeof t_name - 1);
  std::memcpy(t_name, name.data(), n);
  t_name[n] = '\0';
}
}  // namespace

void set_current_thread_name(std::string_view name) {
  set_log_name(name);
  char os_name[16] = {};
  // Linux accepts at most 15 bytes plus a NUL and rejects longer names, so "background-worker"
  // becomes "background-work".
  std::memcpy(os_name, name.data(), std::min<size_t>(name.size(), 15));
  (void)pthread_setname_np(pthread_self(), os_name);
}

std::string current_thread_name() {
  if (t_name[0]) return t_name;
  char os_name[32] = {};
  if (pthread_getname_np(pthread_self(), os_name, sizeof os_name) == 0 && os_name[0]) return os_name;
  return "?";
}

std::vector<ThreadInfo> live_threads() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<ThreadInfo> out;
  for (auto& e : r.threads) out.push_back(e.second);
  return out;
}

void detail::register_current_thread(std::string_view name) {
  // The log name only: the main thread's OS name is the process title.
  set_log_name(name);
  add(name);
}

const char* detail::thread_name_for_signal() noexcept { return t_name; }

void set_thread_failure_handler(ThreadFailureHandler handler) noexcept { g_failure_handler.store(handler); }

void detail::run_named(const std::string& name, const std::function<void()>& body) {
  set_current_thread_name(name);
  // Declared outside the try block, so the thread is still listed while its failure is being
  // reported.
  Registration reg(name);
  try {
    body();
  } catch (const ThreadExit&) {
    // An orderly exit request: nothing to report.
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must finish unwinding
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    try {
      // The handler is loaded once, so a concurrent change to null cannot slip in between the test
      // and the call. Anything it throws is swallowed, as an exception leaving a thread's top
      // function would terminate the process.
      if (auto handler = g_failure_handler.load()) handler(name, failure);
      else report_on_stderr(name, failure);
    } catch (...) {
    }
  }
}

}  // namespace vv::util
