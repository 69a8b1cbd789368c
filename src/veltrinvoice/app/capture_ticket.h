#pragma once
// The pending answer to one agent's capture request: the button answers it once on the GUI
// thread, a bridge connection thread waits for it, and the connection marks it abandoned when
// its agent stops waiting. The answer is stored before the waiter is woken.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "veltrinvoice/util/json_text.h"

namespace vv::app {

// After a declined agent capture, new capture requests are refused this long.
inline constexpr double BRIDGE_DECLINE_COOLDOWN_S = 10.0;

class CaptureTicket {
 public:
  // Stores the answer and wakes the waiter; false (and nothing changes) when already answered.
  bool resolve(util::Json result) {
    {
      std::lock_guard lock(_mutex);
      if (_result) return false;
      _result = std::move(result);
    }
    _event.notify_all();
    return true;
  }
  bool resolved() const {
    std::lock_guard lock(_mutex);
    return _result.has_value();
  }
  // Waits up to `timeout_s` for the answer; true once there is one.
  bool wait(double timeout_s) const {
    std::unique_lock lock(_mutex);
    return _event.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return _result.has_value(); });
  }
  // The answer, null until there is one.
  util::Json result() const {
    std::lock_guard lock(_mutex);
    return _result ? *_result : util::Json();
  }

  // Set by the bridge when the requester stopped waiting.
  std::atomic<bool> abandoned{false};

 private:
  mutable std::mutex _mutex;
  mutable std::condition_variable _event;
  std::optional<util::Json> _result;
};

}  // namespace vv::app
