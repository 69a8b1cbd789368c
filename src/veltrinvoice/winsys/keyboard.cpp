/*
 * Picks the keyboard facility for the platform and hands the same shared object to every caller.
 * The first request probes the system and stores the outcome, even when it is null; later requests
 * return the stored one. Setting a facility replaces the stored choice and resetting forgets it.
 * All three paths take the same mutex.
 */
#include "veltrinvoice/winsys/keyboard.h"

#include <mutex>

#if defined(__APPLE__)
#include "veltrinvoice/winsys/mac.h"
#elif defined(__linux__)
#include "veltrinvoice/winsys/x11_detail.h"
#include "veltrinvoice/winsys/x11_keyboard.h"

#include <X11/extensions/XTest.h>
#elif defined(_WIN32)
#include "veltrinvoice/winsys/win_hotkeys.h"
#include "veltrinvoice/winsys/win_keyboard.h"
#endif

namespace vv::winsys {

namespace {

// The flag is separate from the pointer because null is a valid outcome: it records that probing
// found nothing and need not be repeated.
struct FacilityChoice {
  std::mutex mutex;
  bool chosen = false;
  std::shared_ptr<KeyboardFacility> facility;
};

#if defined(_WIN32)
// SendInput behind the common interface; the shortcut listener is RegisterHotKey's.
class WinKeyboardFacility final : public KeyboardFacility {
 public:
  // The sender's own key type is converted to SynthKey here and back in win_key, so token and code
  // must both survive the round trip.
  std::vector<SynthKey> parse_combo(std::string_view combo) override {
    std::vector<SynthKey> keys;
    for (const WinKey& k : sender_.parse(combo)) keys.push_back({k.token, k.vk});
    return keys;
  }
  void press(const SynthKey& key) override { sender_.press(win_key(key)); }
  void release(const SynthKey& key) override { sender_.release(win_key(key)); }
  std::vector<std::string> held_modifiers() override { return sender_.held_modifiers(); }
  void release_held_modifiers() override { sender_.release_held_modifiers(); }
  std::unique_ptr<HotkeyListener> global_hotkeys(const HotkeyMapping& mapping) override {
    return std::make_unique<Win32HotkeyListener>(mapping);
  }

 private:
  static WinKey win_key(const SynthKey& key) { return {key.token, static_cast<std::uint32_t>(key.code)}; }
  WinKeySender sender_;
};
#endif

// A function-local static is built on first use, with initialization that is thread-safe in C++.
FacilityChoice& choice() {
  static FacilityChoice c;
  return c;
}

std::shared_ptr<KeyboardFacility> probe() {
#if defined(__linux__)
  // A reachable display is not enough, XTEST must answer as well. An exception while connecting is
  // swallowed and ends in the null result below.
  try {
    x11::Connection c;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (XTestQueryExtension(c.get(), &event_base, &error_base, &major, &minor))
      return std::make_shared<X11KeyboardFacility>();
  } catch (...) {
  }
#elif defined(__APPLE__)
  // Key events are posted through Quartz; without it there is no key sender.
  auto api = mac::system_mac_api();
  if (api->load(mac::Framework::Quartz).ok()) return std::make_shared<MacKeyboardFacility>(api);
#elif defined(_WIN32)
  // SendInput is part of every Windows desktop session.
  return std::make_shared<WinKeyboardFacility>();
#endif
  return nullptr;
}

}  // namespace

std::shared_ptr<KeyboardFacility> keyboard_facility() {
  FacilityChoice& c = choice();
  std::lock_guard lock(c.mutex);
  if (!c.chosen) {
    // Probing happens under the lock, so threads arriving together wait for one result instead of
    // probing twice.
    c.facility = probe();
    c.chosen = true;
  }
  return c.facility;
}

// Marks the choice as made even for null, which keeps the next request from probing. Callers that
// already hold the earlier facility keep it alive through their own pointer.
void set_keyboard_facility(std::shared_ptr<KeyboardFacility> facility) {
  FacilityChoice& c = choice();
  std::lock_guard lock(c.mutex);
  c.facility = std::move(facility);
  c.chosen = true;
}

void reset_keyboard_facility() {
  FacilityChoice& c = choice();
  std::lock_guard lock(c.mutex);
  c.facility.reset();
  c.chosen = false;
}

}  // namespace vv::winsys
