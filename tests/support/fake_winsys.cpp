#include "support/fake_winsys.h"

#include <algorithm>
#include <stdexcept>

#include "veltrinvoice/winsys/hotkeys.h"

namespace vv::test {

namespace {

class FakeListener : public winsys::HotkeyListener {
 public:
  FakeListener(std::shared_ptr<FakeListenerRecord> record, ListenerScript script)
      : record_(std::move(record)), script_(std::move(script)) {}
  void start() override {
    ++record_->starts;
    if (script_.start_throws) throw std::runtime_error("listener start refused");
    record_->registered.clear();
    record_->failed.clear();
    for (const auto& combo : record_->combos()) {
      const bool refused = std::find(script_.refuse.begin(), script_.refuse.end(), combo) != script_.refuse.end();
      (refused ? record_->failed : record_->registered).push_back(combo);
    }
    record_->alive = !script_.dies && !record_->registered.empty();
  }
  void stop() override {
    ++record_->stops;
    record_->alive = false;
    if (script_.stop_throws) throw std::runtime_error("listener stop refused");
  }
  bool is_alive() const override { return record_->alive; }
  std::vector<std::string> registered() const override { return record_->registered; }
  std::vector<std::string> failed() const override { return record_->failed; }

 private:
  std::shared_ptr<FakeListenerRecord> record_;
  ListenerScript script_;
};

std::unique_ptr<winsys::HotkeyListener> hand_out(const winsys::HotkeyMapping& mapping, const ListenerScript& script,
                                                 std::vector<std::shared_ptr<FakeListenerRecord>>& out) {
  auto record = std::make_shared<FakeListenerRecord>();
  record->mapping = mapping;
  out.push_back(record);
  return std::make_unique<FakeListener>(record, script);
}

}  // namespace

std::vector<std::string> FakeListenerRecord::combos() const {
  std::vector<std::string> out;
  for (const auto& [combo, handler] : mapping) out.push_back(combo);
  return out;
}

bool FakeListenerRecord::fire(const std::string& combo) const {
  if (!alive || std::find(registered.begin(), registered.end(), combo) == registered.end()) return false;
  for (const auto& [c, handler] : mapping)
    if (c == combo && handler) {
      handler();
      return true;
    }
  return false;
}

std::unique_ptr<winsys::HotkeyListener> FakeWindowSystem::create_hotkey_listener(const winsys::HotkeyMapping& mapping) {
  if (create_listener_throws) throw std::runtime_error("no listener today");
  if (!platform_listeners) return nullptr;
  return hand_out(mapping, listener_script, listeners);
}

std::optional<bool> FakeWindowSystem::hotkey_main_key_down(const std::string& combo) {
  key_queries.push_back(combo);
  if (key_state_throws) throw std::runtime_error("key state unreadable");
  return key_down;
}

bool FakeWindowSystem::is_elevated() {
  if (elevation_throws) throw std::runtime_error("token query refused");
  return elevated;
}

bool FakeWindowSystem::can_relaunch_elevated() {
  if (elevation_throws) throw std::runtime_error("token query refused");
  return relaunch_elevated;
}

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

std::unique_ptr<winsys::HotkeyListener> FakeKeyboard::global_hotkeys(const winsys::HotkeyMapping& mapping) {
  if (global_hotkeys_throws) throw std::runtime_error("keyboard hook refused");
  if (no_global_hotkeys) return nullptr;
  return hand_out(mapping, listener_script, listeners);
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
