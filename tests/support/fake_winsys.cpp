#include "support/fake_winsys.h"

#include <stdexcept>

#include "veltrinvoice/winsys/hotkeys.h"

namespace vv::test {

namespace {

class InertListener : public winsys::HotkeyListener {
 public:
  void start() override { alive_ = true; }
  void stop() override { alive_ = false; }
  bool is_alive() const override { return alive_; }

 private:
  bool alive_ = false;
};

}  // namespace

std::vector<winsys::SynthKey> FakeKeyboard::parse_combo(std::string_view combo) {
  std::vector<winsys::SynthKey> keys;
  for (const auto& token : combo_tokens(combo)) keys.push_back({token, 0});
  return keys;
}

void FakeKeyboard::press(const winsys::SynthKey& key) {
  events.push_back("down:" + key.token);
  if (key.token == fail_press_on) throw std::runtime_error("press refused");
}

void FakeKeyboard::release(const winsys::SynthKey& key) {
  events.push_back("up:" + key.token);
  if (key.token == fail_release_on) throw std::runtime_error("release refused");
}

std::unique_ptr<winsys::HotkeyListener> FakeKeyboard::global_hotkeys(const winsys::HotkeyMapping&) {
  return std::make_unique<InertListener>();
}

FakeDesktop::FakeDesktop() {
  winsys::detail::install(backend);
  winsys::set_keyboard_facility(keyboard);
}

FakeDesktop::~FakeDesktop() {
  winsys::reset_cache();
  winsys::reset_keyboard_facility();
}

void FakeDesktop::remove_keyboard() { winsys::set_keyboard_facility(nullptr); }

}  // namespace vv::test
