#pragma once
// Lifts a capture overlay above the macOS menu bar. The toolkit's stay-on-top level sits below
// the menu bar there, so the overlay's native window is raised to the screen-saver level each
// time it is shown. The one AppKit call lives in window_level_mac.mm (built on macOS only);
// everywhere else the layer does nothing. No Qt here.
#include <cstdint>
#include <memory>
#include <string>

namespace vv::veltrin::window_level {

// NSScreenSaverWindowLevel, used where the SDK does not name it.
inline constexpr long SCREEN_SAVER_LEVEL = 1000;

class Layer {
 public:
  virtual ~Layer() = default;
  // Raises the window behind the native view id (a widget's winId) to the screen-saver level.
  // Empty on success, else why not; never throws.
  virtual std::string raise_above_menu_bar(std::uintptr_t native_view) = 0;
};

// The layer of this process: AppKit on macOS, a layer that does nothing elsewhere (or the one a
// test installed).
std::shared_ptr<Layer> current();
// For tests: answer this layer until called with null.
void install(std::shared_ptr<Layer> layer);

}  // namespace vv::veltrin::window_level
