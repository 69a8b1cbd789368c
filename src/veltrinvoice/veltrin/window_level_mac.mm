// The AppKit half of the overlay's window level: one call, failures reported as text.
#import <AppKit/AppKit.h>

#include "veltrinvoice/veltrin/window_level.h"

namespace vv::veltrin::window_level {

namespace {

class AppKitLayer : public Layer {
 public:
  std::string raise_above_menu_bar(std::uintptr_t native_view) override {
    if (native_view == 0) return "no native view";
    @try {
      NSView* view = (__bridge NSView*)reinterpret_cast<void*>(native_view);
      if (![view isKindOfClass:[NSView class]]) return "not a view";
      NSWindow* window = [view window];
      if (window == nil) return "the view has no window";
      [window setLevel:NSScreenSaverWindowLevel];
      return {};
    } @catch (NSException* e) {
      return std::string("AppKit refused the level: ") + ([[e reason] UTF8String] ?: "unknown");
    }
  }
};

}  // namespace

std::shared_ptr<Layer> system_layer() { return std::make_shared<AppKitLayer>(); }

}  // namespace vv::veltrin::window_level
