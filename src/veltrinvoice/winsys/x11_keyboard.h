#pragma once
// The keyboard facility of an X11 desktop: synthetic keys through XTEST, and global shortcuts
// through passive key grabs on the root window (XGrabKey).
//
// Grabs rather than a recording hook (XRecord): a grab sees only its own combos, never the
// rest of what the user types (passwords included); the X server refuses a combo that another
// client already holds, so the listener can report it in `failed` the way the OS refuses a
// taken hotkey elsewhere; and the combo goes to the listener instead of the focused
// application, as a registered hotkey does on Windows.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "veltrinvoice/util/thread.h"
#include "veltrinvoice/winsys/keyboard.h"

namespace vv::winsys {

class X11KeyboardFacility : public KeyboardFacility {
 public:
  std::vector<SynthKey> parse_combo(std::string_view combo) override;
  void press(const SynthKey& key) override;
  void release(const SynthKey& key) override;
  std::vector<std::string> held_modifiers() override;
  void release_held_modifiers() override;
  std::unique_ptr<HotkeyListener> global_hotkeys(const HotkeyMapping& mapping) override;
};

// Synthetic keys go through one X connection kept for the process. How many times it has been
// opened, and its socket (-1 while none is open): for tests that break it from outside.
int x11_input_connections_opened();
int x11_input_connection_fd();

// The X key symbol of one combo token; no value when the grammar has no such key.
std::optional<unsigned long> x11_keysym_for_token(std::string_view token);

// Global shortcuts on an X11 desktop. `start` grabs every combo on a thread of its own
// ("x11-hotkeys") and returns once the grabs are done (at most 2 s); handlers run on that
// thread. A held combo fires once. `stop` releases every grab and waits at most 2 s.
class X11HotkeyListener : public HotkeyListener {
 public:
  explicit X11HotkeyListener(HotkeyMapping mapping);
  ~X11HotkeyListener() override;
  void start() override;
  void stop() override;
  bool is_alive() const override;
  std::vector<std::string> registered() const override;
  std::vector<std::string> failed() const override;

  struct State;

 private:
  std::shared_ptr<State> state_;
  util::NamedThread thread_;
};

}  // namespace vv::winsys
