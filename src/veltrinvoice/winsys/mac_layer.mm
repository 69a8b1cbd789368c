// The macOS layer under MacWindowSystem: one framework call per operation, the answer handed
// back raw, nothing decided here (every filter, check and fallback is in mac.cpp, where it is
// tested). Built on macOS only, with ARC. It has not been compiled or run yet: read it against
// the framework documentation before trusting it.
#import <AppKit/AppKit.h>
#import <ApplicationServices/ApplicationServices.h>
#import <CoreGraphics/CoreGraphics.h>

#include <dlfcn.h>
#include <libproc.h>
#include <netinet/in.h>
#include <sys/proc_info.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "veltrinvoice/winsys/mac_api.h"

namespace vv::winsys::mac {

namespace {

template <class T>
Call<T> ok(T value) {
  Call<T> c;
  c.value = std::move(value);
  return c;
}

std::optional<std::string> text(NSString* s) {
  if (!s) return std::nullopt;
  const char* u = [s UTF8String];
  return std::string(u ? u : "");
}

NSString* ns(const std::string& s) { return [NSString stringWithUTF8String:s.c_str()] ?: @""; }

std::string ax_error(const char* call, AXError e) { return std::string(call) + " failed with AXError " + std::to_string(e); }

// Takes over a reference the caller owns (a Create or Copy result).
AxRef own(CFTypeRef ref) {
  if (!ref) return {};
  return AxRef(ref, [](const void* p) { CFRelease(static_cast<CFTypeRef>(p)); });
}

AXUIElementRef element(const AxRef& ref) { return static_cast<AXUIElementRef>(const_cast<void*>(ref.get())); }

std::optional<RunningApp> describe(NSRunningApplication* app) {
  if (!app) return std::nullopt;
  RunningApp a;
  a.bundle_id = text(app.bundleIdentifier);
  a.localized_name = text(app.localizedName);
  a.executable_path = text(app.executableURL.path);
  a.pid = static_cast<std::int64_t>(app.processIdentifier);
  a.hidden = app.hidden;
  return a;
}

// A window-list value as it was stored; bounds come as a dictionary representation of a rect.
Value value_of(CFTypeRef v) {
  if (!v) return std::monostate{};
  const CFTypeID type = CFGetTypeID(v);
  if (type == CFBooleanGetTypeID()) return static_cast<bool>(CFBooleanGetValue(static_cast<CFBooleanRef>(v)));
  if (type == CFNumberGetTypeID()) {
    const auto n = static_cast<CFNumberRef>(v);
    if (CFNumberIsFloatType(n)) {
      double d = 0;
      CFNumberGetValue(n, kCFNumberDoubleType, &d);
      return d;
    }
    std::int64_t i = 0;
    CFNumberGetValue(n, kCFNumberSInt64Type, &i);
    return i;
  }
  if (type == CFStringGetTypeID()) return text((__bridge NSString*)v).value_or("");
  if (type == CFDictionaryGetTypeID()) {
    CGRect r;
    if (CGRectMakeWithDictionaryRepresentation(static_cast<CFDictionaryRef>(v), &r))
      return Bounds{r.origin.x, r.origin.y, r.size.width, r.size.height};
  }
  return std::monostate{};
}

// Functions newer or older than some systems: looked up when first needed.
template <class Fn>
Fn lookup(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

// A keyboard event tap, its run-loop source, and the loop that runs it while it runs.
struct KeyTap {
  TapCallback callback;
  CFMachPortRef port = nullptr;
  CFRunLoopSourceRef source = nullptr;
  std::mutex mutex;
  CFRunLoopRef loop = nullptr;
  bool stopped = false;

  ~KeyTap() {
    if (port) {
      CGEventTapEnable(port, false);
      CFMachPortInvalidate(port);
    }
    if (source) CFRelease(source);
    if (port) CFRelease(port);
  }
};

KeyTap* key_tap(const TapRef& ref) { return static_cast<KeyTap*>(ref.get()); }

CGEventRef on_tap_event(CGEventTapProxy, CGEventType type, CGEventRef event, void* info) {
  auto* tap = static_cast<KeyTap*>(info);
  TapEvent e;
  switch (type) {
    case kCGEventKeyDown: e.kind = TapEventKind::KeyDown; break;
    case kCGEventKeyUp: e.kind = TapEventKind::KeyUp; break;
    case kCGEventFlagsChanged: e.kind = TapEventKind::FlagsChanged; break;
    case kCGEventTapDisabledByTimeout: e.kind = TapEventKind::DisabledByTimeout; break;
    case kCGEventTapDisabledByUserInput: e.kind = TapEventKind::DisabledByUserInput; break;
    default: return event;
  }
  if (type == kCGEventKeyDown || type == kCGEventKeyUp || type == kCGEventFlagsChanged) {
    e.key_code = static_cast<std::uint16_t>(CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode));
    e.flags = static_cast<std::uint64_t>(CGEventGetFlags(event));
    e.autorepeat = CGEventGetIntegerValueField(event, kCGKeyboardEventAutorepeat) != 0;
  }
  // Nothing may unwind through the window server's callback.
  try {
    if (tap->callback && tap->callback(e) == TapVerdict::Swallow) return nullptr;
  } catch (...) {
  }
  return event;
}

class FrameworkMacApi : public MacApi {
 public:
  Status load(Framework framework) override {
    static const char* const paths[] = {"/System/Library/Frameworks/AppKit.framework/AppKit",
                                        "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics",
                                        "/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices"};
    if (dlopen(paths[static_cast<int>(framework)], RTLD_LAZY | RTLD_GLOBAL)) return {};
    const char* why = dlerror();
    return failed_status(std::string(framework_name(framework)) + " cannot be loaded: " + (why ? why : "unknown"));
  }

  Call<std::optional<RunningApp>> frontmost_application() override {
    @autoreleasepool {
      return ok(describe([[NSWorkspace sharedWorkspace] frontmostApplication]));
    }
  }

  Call<std::optional<RunningApp>> running_application(std::int64_t pid) override {
    @autoreleasepool {
      return ok(describe([NSRunningApplication runningApplicationWithProcessIdentifier:static_cast<pid_t>(pid)]));
    }
  }

  Status unhide(std::int64_t pid) override {
    @autoreleasepool {
      if ([[NSRunningApplication runningApplicationWithProcessIdentifier:static_cast<pid_t>(pid)] unhide]) return {};
      return failed_status("unhide was refused");
    }
  }

  Status activate(std::int64_t pid, unsigned options) override {
    @autoreleasepool {
      NSRunningApplication* app = [NSRunningApplication runningApplicationWithProcessIdentifier:static_cast<pid_t>(pid)];
      if ([app activateWithOptions:static_cast<NSApplicationActivationOptions>(options)]) return {};
      return failed_status("activateWithOptions was refused");
    }
  }

  Call<std::vector<WindowInfo>> window_list() override {
    CFArrayRef list = CGWindowListCopyWindowInfo(kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements,
                                                 kCGNullWindowID);
    if (!list) return failed<std::vector<WindowInfo>>("CGWindowListCopyWindowInfo gave no list");
    std::vector<WindowInfo> rows;
    for (CFIndex i = 0, n = CFArrayGetCount(list); i < n; ++i) {
      auto d = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list, i));
      if (!d || CFGetTypeID(d) != CFDictionaryGetTypeID()) continue;
      WindowInfo w;
      w.layer = value_of(CFDictionaryGetValue(d, kCGWindowLayer));
      w.owner_pid = value_of(CFDictionaryGetValue(d, kCGWindowOwnerPID));
      w.alpha = value_of(CFDictionaryGetValue(d, kCGWindowAlpha));
      w.bounds = value_of(CFDictionaryGetValue(d, kCGWindowBounds));
      w.name = value_of(CFDictionaryGetValue(d, kCGWindowName));
      w.owner_name = value_of(CFDictionaryGetValue(d, kCGWindowOwnerName));
      w.number = value_of(CFDictionaryGetValue(d, kCGWindowNumber));
      rows.push_back(std::move(w));
    }
    CFRelease(list);
    return ok(std::move(rows));
  }

  Call<std::optional<RawImage>> window_image(std::uint32_t number) override {
    // Gone from the newest SDKs' headers, still present in many systems' Quartz.
    using CreateImage = CGImageRef (*)(CGRect, CGWindowListOption, CGWindowID, CGWindowImageOption);
    static const auto create = lookup<CreateImage>("CGWindowListCreateImage");
    if (!create) return failed<std::optional<RawImage>>("CGWindowListCreateImage is not available");
    CGImageRef image = create(CGRectNull, kCGWindowListOptionIncludingWindow, number,
                              kCGWindowImageBoundsIgnoreFraming | kCGWindowImageShouldBeOpaque);
    if (!image) return ok<std::optional<RawImage>>(std::nullopt);
    RawImage raw;
    raw.width = static_cast<std::int64_t>(CGImageGetWidth(image));
    raw.height = static_cast<std::int64_t>(CGImageGetHeight(image));
    raw.bits_per_pixel = static_cast<std::int64_t>(CGImageGetBitsPerPixel(image));
    raw.bytes_per_row = static_cast<std::int64_t>(CGImageGetBytesPerRow(image));
    raw.byte_order = static_cast<std::uint32_t>(CGImageGetBitmapInfo(image) & kCGBitmapByteOrderMask);
    raw.alpha_info = static_cast<std::uint32_t>(CGImageGetAlphaInfo(image));
    CFDataRef data = CGDataProviderCopyData(CGImageGetDataProvider(image));
    CGImageRelease(image);
    if (!data) return failed<std::optional<RawImage>>("CGDataProviderCopyData gave no data");
    const UInt8* bytes = CFDataGetBytePtr(data);
    raw.bytes.assign(bytes, bytes + CFDataGetLength(data));
    CFRelease(data);
    return ok<std::optional<RawImage>>(std::move(raw));
  }

  Call<std::optional<bool>> screen_capture_preflight() override {
    static const auto preflight = lookup<bool (*)()>("CGPreflightScreenCaptureAccess");
    if (!preflight) return ok<std::optional<bool>>(std::nullopt);
    return ok<std::optional<bool>>(preflight());
  }

  Status screen_capture_request() override {
    static const auto request = lookup<bool (*)()>("CGRequestScreenCaptureAccess");
    if (!request) return failed_status("CGRequestScreenCaptureAccess is not available");
    request();
    return {};
  }

  Status post_scroll(std::int64_t pid, double x, double y, int wheel_count, int wheel1, int wheel2) override {
    CGEventRef e = CGEventCreateScrollWheelEvent(nullptr, kCGScrollEventUnitLine, static_cast<uint32_t>(wheel_count),
                                                 wheel1, wheel2);
    if (!e) return failed_status("CGEventCreateScrollWheelEvent gave no event");
    CGEventSetLocation(e, CGPointMake(x, y));
    CGEventPostToPid(static_cast<pid_t>(pid), e);
    CFRelease(e);
    return {};
  }

  Status post_key(std::uint16_t key_code, bool down, std::uint64_t flags) override {
    CGEventRef e = CGEventCreateKeyboardEvent(nullptr, static_cast<CGKeyCode>(key_code), down);
    if (!e) return failed_status("CGEventCreateKeyboardEvent gave no event");
    CGEventSetFlags(e, static_cast<CGEventFlags>(flags));
    CGEventPost(kCGHIDEventTap, e);
    CFRelease(e);
    return {};
  }

  Call<ProcessSockets> process_listen_sockets(std::int64_t pid) override {
    ProcessSockets out;
    const int p = static_cast<int>(pid);
    errno = 0;
    const int need = proc_pidinfo(p, PROC_PIDLISTFDS, 0, nullptr, 0);
    if (need <= 0) {
      if (errno == ESRCH) out.exists = false;
      else if (errno == EPERM) out.same_user = false;
      else return failed<ProcessSockets>(std::string("proc_pidinfo(PROC_PIDLISTFDS) failed: ") + std::strerror(errno));
      return ok(std::move(out));
    }
    // Room for descriptors opened since the sizing call.
    std::vector<proc_fdinfo> fds(static_cast<std::size_t>(need) / sizeof(proc_fdinfo) + 16);
    const int got = proc_pidinfo(p, PROC_PIDLISTFDS, 0, fds.data(), static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
    if (got <= 0) return failed<ProcessSockets>(std::string("proc_pidinfo(PROC_PIDLISTFDS) failed: ") + std::strerror(errno));
    fds.resize(static_cast<std::size_t>(got) / sizeof(proc_fdinfo));
    for (const proc_fdinfo& fd : fds) {
      if (fd.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
      socket_fdinfo info{};
      if (proc_pidfdinfo(p, fd.proc_fd, PROC_PIDFDSOCKETINFO, &info, sizeof info) != sizeof info) continue;
      if (info.psi.soi_kind != SOCKINFO_TCP || info.psi.soi_proto.pri_tcp.tcpsi_state != TSI_S_LISTEN) continue;
      const in_sockinfo& in = info.psi.soi_proto.pri_tcp.tcpsi_ini;
      ListenSocket l;
      l.ipv6 = (in.insi_vflag & INI_IPV6) != 0;
      if (l.ipv6) std::memcpy(l.address.data(), &in.insi_laddr.ina_6, 16);
      else std::memcpy(l.address.data(), &in.insi_laddr.ina_46.i46a_addr4, 4);
      l.port = ntohs(static_cast<std::uint16_t>(in.insi_lport));
      out.listening.push_back(l);
    }
    return ok(std::move(out));
  }

  Call<TapRef> create_key_tap(TapCallback callback) override {
    auto tap = std::make_shared<KeyTap>();
    tap->callback = std::move(callback);
    const CGEventMask mask =
        CGEventMaskBit(kCGEventKeyDown) | CGEventMaskBit(kCGEventKeyUp) | CGEventMaskBit(kCGEventFlagsChanged);
    tap->port = CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault, mask,
                                 on_tap_event, tap.get());
    if (!tap->port) return failed<TapRef>("CGEventTapCreate gave no tap");
    tap->source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap->port, 0);
    if (!tap->source) return failed<TapRef>("CFMachPortCreateRunLoopSource gave no source");
    return ok<TapRef>(std::move(tap));
  }

  Status enable_key_tap(const TapRef& ref, bool enable) override {
    KeyTap* tap = key_tap(ref);
    if (!tap || !tap->port) return failed_status("no event tap");
    CGEventTapEnable(tap->port, enable);
    return {};
  }

  Status run_key_tap(const TapRef& ref) override {
    KeyTap* tap = key_tap(ref);
    if (!tap || !tap->source) return failed_status("no event tap");
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    {
      std::lock_guard lock(tap->mutex);
      if (tap->stopped) return {};
      tap->loop = loop;
    }
    CFRunLoopAddSource(loop, tap->source, kCFRunLoopCommonModes);
    // A stop that lands just before the loop starts finds no loop to stop; running it in short
    // turns bounds how long that goes unnoticed.
    for (;;) {
      {
        std::lock_guard lock(tap->mutex);
        if (tap->stopped) break;
      }
      @autoreleasepool {
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.25, false);
      }
    }
    CFRunLoopRemoveSource(loop, tap->source, kCFRunLoopCommonModes);
    std::lock_guard lock(tap->mutex);
    tap->loop = nullptr;
    return {};
  }

  Status stop_key_tap(const TapRef& ref) override {
    KeyTap* tap = key_tap(ref);
    if (!tap) return failed_status("no event tap");
    std::lock_guard lock(tap->mutex);
    tap->stopped = true;
    if (tap->loop) CFRunLoopStop(tap->loop);
    return {};
  }

  Call<bool> is_trusted() override { return ok<bool>(AXIsProcessTrusted()); }

  Status prompt_trust() override {
    @autoreleasepool {
      NSDictionary* options = @{(__bridge NSString*)kAXTrustedCheckOptionPrompt : @YES};
      AXIsProcessTrustedWithOptions((__bridge CFDictionaryRef)options);
      return {};
    }
  }

  Call<AxRef> ax_application(std::int64_t pid) override {
    return ok(own(AXUIElementCreateApplication(static_cast<pid_t>(pid))));
  }

  Call<AxRef> ax_element_at(const AxRef& application, float x, float y) override {
    AXUIElementRef hit = nullptr;
    const AXError e = AXUIElementCopyElementAtPosition(element(application), x, y, &hit);
    if (e != kAXErrorSuccess) return failed<AxRef>(ax_error("AXUIElementCopyElementAtPosition", e));
    return ok(own(hit));
  }

  Call<AxValue> ax_attribute(const AxRef& el, const std::string& attribute) override {
    @autoreleasepool {
      CFTypeRef v = nullptr;
      const AXError e = AXUIElementCopyAttributeValue(element(el), (__bridge CFStringRef)ns(attribute), &v);
      if (e == kAXErrorNoValue) return ok<AxValue>(std::monostate{});
      if (e != kAXErrorSuccess) return failed<AxValue>(ax_error("AXUIElementCopyAttributeValue", e));
      if (!v) return ok<AxValue>(std::monostate{});
      const CFTypeID type = CFGetTypeID(v);
      if (type == AXUIElementGetTypeID()) return ok<AxValue>(own(v));
      AxValue out = std::monostate{};
      if (type == CFStringGetTypeID()) {
        out = text((__bridge NSString*)v).value_or("");
      } else if (type == CFBooleanGetTypeID()) {
        out = static_cast<bool>(CFBooleanGetValue(static_cast<CFBooleanRef>(v)));
      } else if (type == CFArrayGetTypeID()) {
        std::vector<AxRef> items;
        auto array = static_cast<CFArrayRef>(v);
        for (CFIndex i = 0, n = CFArrayGetCount(array); i < n; ++i) {
          CFTypeRef item = CFArrayGetValueAtIndex(array, i);
          if (item && CFGetTypeID(item) == AXUIElementGetTypeID()) items.push_back(own(CFRetain(item)));
        }
        out = std::move(items);
      }
      CFRelease(v);
      return ok(std::move(out));
    }
  }

  Status ax_set_bool(const AxRef& el, const std::string& attribute, bool value) override {
    @autoreleasepool {
      const AXError e = AXUIElementSetAttributeValue(element(el), (__bridge CFStringRef)ns(attribute),
                                                     value ? kCFBooleanTrue : kCFBooleanFalse);
      if (e != kAXErrorSuccess) return failed_status(ax_error("AXUIElementSetAttributeValue", e));
      return {};
    }
  }

  Status ax_perform(const AxRef& el, const std::string& action) override {
    @autoreleasepool {
      const AXError e = AXUIElementPerformAction(element(el), (__bridge CFStringRef)ns(action));
      if (e != kAXErrorSuccess) return failed_status(ax_error("AXUIElementPerformAction", e));
      return {};
    }
  }
};

}  // namespace

std::shared_ptr<MacApi> system_mac_api() {
  static const std::shared_ptr<MacApi> api = std::make_shared<FrameworkMacApi>();
  return api;
}

}  // namespace vv::winsys::mac
