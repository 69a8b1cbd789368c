/*
 * Holds the process-wide layer that raises an overlay window. current() gives the installed layer
 * if there is one, else a system layer made once, and both it and install() take the same mutex.
 */
#include "veltrinvoice/veltrin/window_level.h"

#include <mutex>

namespace vv::veltrin::window_level {

#if defined(__APPLE__)
// window_level_mac.mm
std::shared_ptr<Layer> system_layer();
#else
namespace {
// Other window systems have no level above a stay-on-top window worth reaching for.
class NoLayer : public Layer {
 public:
  std::string raise_above_menu_bar(std::uintptr_t) override { return {}; }
};
}  // namespace

static std::shared_ptr<Layer> system_layer() { return std::make_shared<NoLayer>(); }
#endif

namespace {
std::mutex& guard() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Layer>& installed() {
  static std::shared_ptr<Layer> layer;
  return layer;
}
}  // namespace

std::shared_ptr<Layer> current() {
  std::lock_guard lock(guard());
  if (installed()) return installed();
  // Built on the first call that finds nothing installed, then shared by later callers.
  static const std::shared_ptr<Layer> system = system_layer();
  return system;
}

void install(std::shared_ptr<Layer> layer) {
  std::lock_guard lock(guard());
  installed() = std::move(layer);
}

}  // namespace vv::veltrin::window_level
