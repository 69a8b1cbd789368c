#include "veltrinvoice/winsys/keyboard.h"

#include <mutex>

#if defined(__APPLE__)
#include "veltrinvoice/winsys/mac.h"
#elif defined(__linux__)
#include "veltrinvoice/winsys/x11_detail.h"
#include "veltrinvoice/winsys/x11_keyboard.h"

#include <X11/extensions/XTest.h>
#endif

namespace vv::winsys {

namespace {

struct FacilityChoice {
  std::mutex mutex;
  bool chosen = false;
  std::shared_ptr<KeyboardFacility> facility;
};

FacilityChoice& choice() {
  static FacilityChoice c;
  return c;
}

std::shared_ptr<KeyboardFacility> probe() {
#if defined(__linux__)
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
#endif
  return nullptr;
}

}  // namespace

std::shared_ptr<KeyboardFacility> keyboard_facility() {
  FacilityChoice& c = choice();
  std::lock_guard lock(c.mutex);
  if (!c.chosen) {
    c.facility = probe();
    c.chosen = true;
  }
  return c.facility;
}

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
