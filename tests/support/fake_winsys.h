#pragma once
// Scripted stand-ins for the window-system backend and the keyboard facility, for tests of the
// policies above them (text insertion, delivery). Install them with
// `winsys::detail::install` and `winsys::set_keyboard_facility`; `FakeDesktop` does both for a
// scope and puts the real ones back afterwards.
#include <memory>
#include <string>
#include <vector>

#include "veltrinvoice/winsys/keyboard.h"
#include "veltrinvoice/winsys/window_system.h"

namespace vv::test {

class FakeWindowSystem : public winsys::WindowSystem {
 public:
  std::string name() const override { return "fake"; }
  bool can_synth_paste() override { return ++calls, synth_paste_possible; }
  bool has_input_permission() override { return ++calls, input_permitted; }
  void request_input_permission() override { ++calls, ++permission_requests; }
  bool target_blocks_injection(const winsys::TargetRef& = {}) override { return ++calls, blocks_injection; }

  bool synth_paste_possible = true;
  bool input_permitted = true;
  bool blocks_injection = false;
  int calls = 0;
  int permission_requests = 0;
};

// Records every key event as "down:<token>" / "up:<token>".
class FakeKeyboard : public winsys::KeyboardFacility {
 public:
  std::vector<winsys::SynthKey> parse_combo(std::string_view combo) override;
  void press(const winsys::SynthKey& key) override;
  void release(const winsys::SynthKey& key) override;
  std::unique_ptr<winsys::HotkeyListener> global_hotkeys(const winsys::HotkeyMapping& mapping) override;

  std::vector<std::string> events;
  std::string fail_press_on;    // a press of this token throws (after it was recorded)
  std::string fail_release_on;  // a release of this token throws
};

class FakeDesktop {
 public:
  FakeDesktop();
  ~FakeDesktop();
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;
  // Leaves the session without a keyboard facility.
  void remove_keyboard();

  std::shared_ptr<FakeWindowSystem> backend = std::make_shared<FakeWindowSystem>();
  std::shared_ptr<FakeKeyboard> keyboard = std::make_shared<FakeKeyboard>();
};

}  // namespace vv::test
