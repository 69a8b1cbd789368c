#pragma once
// Named threads. Every thread the program starts gets a name that its log lines carry, and a
// catch-all at its top: a failure that escapes the thread's work is logged at level critical
// and written to a crash report, and the app keeps running. Threads are std::jthread: they
// are asked to stop through their stop token and joined when the handle goes away, so none is
// left running detached against objects that may already be gone.
#include <exception>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vv::util {

// Thrown inside a named thread to end it in an orderly way: the catch-all ignores it.
struct ThreadExit {};

// What the catch-all does with a failure that escaped a named thread. util sits below logging,
// so the log installs its handler (critical line and crash report) once it runs; until then,
// or after a null handler, the failure is printed on standard error. Never throws into the
// thread: a handler that throws is ignored.
using ThreadFailureHandler = void (*)(std::string_view thread_name, std::exception_ptr failure);
void set_thread_failure_handler(ThreadFailureHandler handler) noexcept;

// Names the calling thread for the log (and, cut to 15 bytes, for the OS).
void set_current_thread_name(std::string_view name);
// The calling thread's name: the one given above, else the OS's name for it, else "?".
std::string current_thread_name();

struct ThreadInfo {
  std::string name;
  bool daemon = false;  // runs in the background without keeping the process alive
  bool alive = true;
};
// The named threads alive right now (the main thread once logging started, and every
// NamedThread), in the order they started.
std::vector<ThreadInfo> live_threads();

namespace detail {
// Runs `body` as the whole life of a named thread: registers the name, catches what escapes.
void run_named(const std::string& name, const std::function<void()>& body);
// Registers the calling thread under a log name until the process ends (the main thread,
// whose OS name stays the process title).
void register_current_thread(std::string_view name);
// The calling thread's name as a NUL-terminated buffer, readable from a signal handler.
const char* thread_name_for_signal() noexcept;
}  // namespace detail

class NamedThread {
 public:
  NamedThread() noexcept = default;

  // Starts `f(args...)`, or `f(stop_token, args...)` when f takes the stop token first.
  template <class F, class... Args>
  explicit NamedThread(std::string name, F&& f, Args&&... args)
      : name_(std::move(name)),
        thread_([n = name_, fn = std::forward<F>(f), ... a = std::forward<Args>(args)](std::stop_token st) mutable {
          detail::run_named(n, [&] {
            if constexpr (std::is_invocable_v<decltype(fn)&, std::stop_token, decltype(a)&...>)
              std::invoke(fn, st, a...);
            else
              std::invoke(fn, a...);
          });
        }) {}

  NamedThread(NamedThread&&) noexcept = default;
  // Stops and joins the thread this handle held before taking the other one.
  NamedThread& operator=(NamedThread&&) noexcept = default;
  // Requests a stop and joins.
  ~NamedThread() = default;

  const std::string& name() const noexcept { return name_; }
  bool joinable() const noexcept { return thread_.joinable(); }
  void join() { thread_.join(); }
  // Lets the thread run on without this handle, for work that holds nothing but what it owns
  // and may not be waited for; the thread frees its own state when it ends.
  void detach() { thread_.detach(); }
  bool request_stop() noexcept { return thread_.request_stop(); }
  std::stop_token get_stop_token() const noexcept { return thread_.get_stop_token(); }
  std::stop_source get_stop_source() noexcept { return thread_.get_stop_source(); }
  std::thread::id get_id() const noexcept { return thread_.get_id(); }

 private:
  std::string name_;
  std::jthread thread_;
};

}  // namespace vv::util
