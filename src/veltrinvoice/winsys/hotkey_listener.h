#pragma once
// The contract of a global shortcut listener, shared by every platform's listener. No Qt here:
// the Windows listener builds without it.
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vv::winsys {

using HotkeyHandler = std::function<void()>;
// HotkeyCombo -> handler, in the caller's order.
using HotkeyMapping = std::vector<std::pair<std::string, HotkeyHandler>>;

// A global shortcut listener. Registers nothing until started; handlers run on the listener's
// own thread, so callers pass handlers that only queue work for the GUI thread.
class HotkeyListener {
 public:
  virtual ~HotkeyListener() = default;
  // Starts listening on a thread of its own; returns once the registrations are done.
  virtual void start() = 0;
  // Ends listening and releases every registration.
  virtual void stop() = 0;
  // True while the listener thread runs.
  virtual bool is_alive() const = 0;
  // Combos that were registered, and those that did not parse or that the OS refused.
  virtual std::vector<std::string> registered() const { return {}; }
  virtual std::vector<std::string> failed() const { return {}; }
};

}  // namespace vv::winsys
