#include "support/fake_win32_api.h"

namespace vv::test {

using winsys::win32::Message;

std::int16_t FakeWin32Api::vk_key_scan(char32_t ch) {
  std::lock_guard lock(mu_);
  auto it = key_scan.find(ch);
  return it == key_scan.end() ? std::int16_t{-1} : it->second;
}

bool FakeWin32Api::register_hotkey(int id, std::uint32_t, std::uint32_t vk) {
  std::lock_guard lock(mu_);
  if (taken_keys.count(vk)) {
    last_error_ = winsys::win32::kErrorHotkeyAlreadyRegistered;
    return false;
  }
  registered_.push_back(id);
  return true;
}

bool FakeWin32Api::unregister_hotkey(int id) {
  std::lock_guard lock(mu_);
  unregistered_.push_back(id);
  return true;
}

Message FakeWin32Api::get_message() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty(); });
  Message m = queue_.front();
  queue_.pop_front();
  return m;
}

bool FakeWin32Api::post_thread_message(std::uint32_t, std::uint32_t message) {
  std::lock_guard lock(mu_);
  Message m{message == winsys::win32::kWmQuit ? 0 : 1, message, 0, 0};
  (hold_quit && message == winsys::win32::kWmQuit ? held_ : queue_).push_back(m);
  cv_.notify_all();
  return true;
}

void FakeWin32Api::post_hotkey(int id) {
  std::lock_guard lock(mu_);
  queue_.push_back(Message{1, winsys::win32::kWmHotkey, static_cast<std::uint64_t>(id), 0});
  cv_.notify_all();
}

void FakeWin32Api::release_quit() {
  std::lock_guard lock(mu_);
  hold_quit = false;
  for (auto& m : held_) queue_.push_back(m);
  held_.clear();
  cv_.notify_all();
}

std::vector<int> FakeWin32Api::unregistered() const {
  std::lock_guard lock(mu_);
  return unregistered_;
}

std::vector<int> FakeWin32Api::registered_ids() const {
  std::lock_guard lock(mu_);
  return registered_;
}

}  // namespace vv::test
