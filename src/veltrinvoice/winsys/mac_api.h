#pragma once
// The macOS services the backend uses (AppKit, Quartz, the accessibility API), behind an
// interface of our own so that the backend's decisions (filters, conversions, fallbacks,
// retries) are plain C++ that builds and is tested everywhere. Each operation is one framework
// call, answers raw values exactly as the framework gave them, and reports a failure as an error
// text instead of throwing. The real implementation (mac_layer.mm) is built on macOS only; on
// every other system `system_mac_api` answers that no framework is available.
//
// No Qt here: the layer below must stay thin enough that reading it is its review.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vv::winsys::mac {

// The answer of one call: `error` is empty on success; `value` is meaningful only then.
struct Status {
  std::string error;
  bool ok() const { return error.empty(); }
};
template <class T>
struct Call : Status {
  T value{};
};
template <class T>
Call<T> failed(std::string error) {
  Call<T> c;
  c.error = error.empty() ? "unknown error" : std::move(error);
  return c;
}
inline Status failed_status(std::string error) { return {error.empty() ? "unknown error" : std::move(error)}; }

enum class Framework { AppKit, Quartz, ApplicationServices };
const char* framework_name(Framework framework);

// ---- AppKit ------------------------------------------------------------------------------------

// A running application as NSRunningApplication describes it; any field may be missing.
struct RunningApp {
  std::optional<std::string> bundle_id;
  std::optional<std::string> localized_name;
  std::optional<std::string> executable_path;  // the executable URL's path
  std::optional<std::int64_t> pid;
  bool hidden = false;
};

// The activation option that ignores other applications (its value when the SDK lacks the name).
inline constexpr unsigned kActivateIgnoringOtherApps = 2;

// ---- Quartz window list ------------------------------------------------------------------------

struct Bounds {
  double x = 0, y = 0, width = 0, height = 0;
};
// A value of a window-list row as the dictionary held it: missing, or the type found there.
using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string, Bounds>;

// One row of the window list, the keys the backend reads, unconverted.
struct WindowInfo {
  Value layer;       // kCGWindowLayer
  Value owner_pid;   // kCGWindowOwnerPID
  Value alpha;       // kCGWindowAlpha
  Value bounds;      // kCGWindowBounds
  Value name;        // kCGWindowName (withheld without the Screen Recording grant)
  Value owner_name;  // kCGWindowOwnerName
  Value number;      // kCGWindowNumber (a 32-bit unsigned number in Quartz)
};

// ---- Quartz window image -----------------------------------------------------------------------

// The parts of a CGImage's bitmap info the backend checks.
inline constexpr std::uint32_t kAlphaNone = 0;
inline constexpr std::uint32_t kAlphaPremultipliedLast = 1;
inline constexpr std::uint32_t kAlphaPremultipliedFirst = 2;
inline constexpr std::uint32_t kAlphaLast = 3;
inline constexpr std::uint32_t kAlphaFirst = 4;
inline constexpr std::uint32_t kAlphaNoneSkipLast = 5;
inline constexpr std::uint32_t kAlphaNoneSkipFirst = 6;
inline constexpr std::uint32_t kByteOrderDefault = 0;
inline constexpr std::uint32_t kByteOrder16Little = 1u << 12;
inline constexpr std::uint32_t kByteOrder32Little = 2u << 12;
inline constexpr std::uint32_t kByteOrder16Big = 3u << 12;
inline constexpr std::uint32_t kByteOrder32Big = 4u << 12;

// A window image as Quartz reports it, sizes unchecked.
struct RawImage {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t bits_per_pixel = 0;
  std::int64_t bytes_per_row = 0;
  std::uint32_t byte_order = kByteOrderDefault;  // bitmap info & kCGBitmapByteOrderMask
  std::uint32_t alpha_info = kAlphaNone;         // CGImageGetAlphaInfo
  std::vector<std::uint8_t> bytes;               // a copy of the data provider's bytes
};

// ---- Accessibility -----------------------------------------------------------------------------

// An accessibility element; the layer releases it when the last copy goes.
using AxRef = std::shared_ptr<const void>;
// An attribute value: nothing, a string, a boolean, one element or a list of elements.
using AxValue = std::variant<std::monostate, std::string, bool, AxRef, std::vector<AxRef>>;

// ---- libproc ----------------------------------------------------------------------------------

// A TCP socket in the listening state: its local address and port.
struct ListenSocket {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> address{};  // as on the wire; an IPv4 address in the first four bytes
  std::uint16_t port = 0;                  // host order
};
// What libproc tells about one process's sockets.
struct ProcessSockets {
  bool exists = true;     // false: there is no such process (ESRCH)
  bool same_user = true;  // false: the process belongs to another user (EPERM)
  std::vector<ListenSocket> listening;
};

// Command-key and other modifier flags of a synthetic key event.
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagOption = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;

// The device-dependent bits of the same flags: which hand's key is down.
inline constexpr std::uint64_t kFlagLeftControl = 0x1;
inline constexpr std::uint64_t kFlagLeftShift = 0x2;
inline constexpr std::uint64_t kFlagRightShift = 0x4;
inline constexpr std::uint64_t kFlagLeftCommand = 0x8;
inline constexpr std::uint64_t kFlagRightCommand = 0x10;
inline constexpr std::uint64_t kFlagLeftOption = 0x20;
inline constexpr std::uint64_t kFlagRightOption = 0x40;
inline constexpr std::uint64_t kFlagRightControl = 0x2000;
// Set by the system on events of some keys (arrows, function keys), not by the user.
inline constexpr std::uint64_t kFlagCapsLock = 0x10000;
inline constexpr std::uint64_t kFlagNumericPad = 0x200000;
inline constexpr std::uint64_t kFlagSecondaryFn = 0x800000;

// ---- Quartz keyboard event tap -------------------------------------------------------------

// What reaches the callback of a keyboard event tap.
enum class TapEventKind {
  KeyDown,              // kCGEventKeyDown
  KeyUp,                // kCGEventKeyUp
  FlagsChanged,         // kCGEventFlagsChanged: a modifier key went down or up
  DisabledByTimeout,    // kCGEventTapDisabledByTimeout: the system turned the tap off
  DisabledByUserInput,  // kCGEventTapDisabledByUserInput: likewise
};
struct TapEvent {
  TapEventKind kind = TapEventKind::KeyDown;
  std::uint16_t key_code = 0;  // kCGKeyboardEventKeycode
  std::uint64_t flags = 0;     // CGEventGetFlags
  bool autorepeat = false;     // kCGKeyboardEventAutorepeat
};
// The callback's answer: hand the event on, or drop it so no application sees it.
enum class TapVerdict { Pass, Swallow };
// Runs on the thread inside `run_key_tap`, for every event, and must return quickly: the
// system disables a tap whose callback keeps it waiting.
using TapCallback = std::function<TapVerdict(const TapEvent&)>;
// A keyboard event tap; the layer invalidates and releases it when the last copy goes.
using TapRef = std::shared_ptr<void>;

class MacApi {
 public:
  virtual ~MacApi() = default;

  // Loads the framework on first use; an error when it cannot be loaded.
  virtual Status load(Framework framework) = 0;

  // NSWorkspace.frontmostApplication; no value when there is none.
  virtual Call<std::optional<RunningApp>> frontmost_application() = 0;
  // NSRunningApplication for a process; no value when it has none.
  virtual Call<std::optional<RunningApp>> running_application(std::int64_t pid) = 0;
  virtual Status unhide(std::int64_t pid) = 0;
  virtual Status activate(std::int64_t pid, unsigned options) = 0;

  // CGWindowListCopyWindowInfo(on-screen only, excluding desktop elements, kCGNullWindowID):
  // front to back.
  virtual Call<std::vector<WindowInfo>> window_list() = 0;
  // CGWindowListCreateImage(CGRectNull, including window, number, ignore framing + opaque);
  // no value when Quartz gave no image.
  virtual Call<std::optional<RawImage>> window_image(std::uint32_t window_number) = 0;
  // CGPreflightScreenCaptureAccess; no value when this system has no such check.
  virtual Call<std::optional<bool>> screen_capture_preflight() = 0;
  virtual Status screen_capture_request() = 0;
  // A line-unit scroll-wheel event (one or two wheels) at a point in screen points, posted to
  // the process (CGEventPostToPid).
  virtual Status post_scroll(std::int64_t pid, double x, double y, int wheel_count, int wheel1, int wheel2) = 0;
  // A keyboard event (virtual key code, down or up, modifier flags) posted to the HID stream.
  virtual Status post_key(std::uint16_t key_code, bool down, std::uint64_t flags) = 0;

  // proc_pidinfo(PROC_PIDLISTFDS) sized by a first call, then proc_pidfdinfo(
  // PROC_PIDFDSOCKETINFO) for each socket descriptor: the TCP sockets in TSI_S_LISTEN. A
  // descriptor closed in between is skipped.
  virtual Call<ProcessSockets> process_listen_sockets(std::int64_t pid) = 0;

  // CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault,
  // key down | key up | flags changed), enabled from the start. An error when the system gives
  // no tap, which is how it refuses one to a process without the grant.
  virtual Call<TapRef> create_key_tap(TapCallback callback) = 0;
  // CGEventTapEnable.
  virtual Status enable_key_tap(const TapRef& tap, bool enable) = 0;
  // Adds the tap's run-loop source to the calling thread's run loop and runs that loop until
  // `stop_key_tap`; the callback runs on this thread meanwhile.
  virtual Status run_key_tap(const TapRef& tap) = 0;
  // Makes `run_key_tap` return, from any thread; when it has not begun yet, it returns at once.
  virtual Status stop_key_tap(const TapRef& tap) = 0;

  // AXIsProcessTrusted; AXIsProcessTrustedWithOptions with the prompt option set.
  virtual Call<bool> is_trusted() = 0;
  virtual Status prompt_trust() = 0;
  // AXUIElementCreateApplication.
  virtual Call<AxRef> ax_application(std::int64_t pid) = 0;
  // AXUIElementCopyElementAtPosition; a null element when there is none.
  virtual Call<AxRef> ax_element_at(const AxRef& application, float x, float y) = 0;
  // AXUIElementCopyAttributeValue; an unset attribute is an empty value, not an error.
  virtual Call<AxValue> ax_attribute(const AxRef& element, const std::string& attribute) = 0;
  // AXUIElementSetAttributeValue with a boolean.
  virtual Status ax_set_bool(const AxRef& element, const std::string& attribute, bool value) = 0;
  // AXUIElementPerformAction.
  virtual Status ax_perform(const AxRef& element, const std::string& action) = 0;
};

// The process's layer: the frameworks on macOS; elsewhere every framework fails to load.
std::shared_ptr<MacApi> system_mac_api();

// What every layer answers off macOS: nothing loads and every call fails.
class UnavailableMacApi : public MacApi {
 public:
  Status load(Framework f) override;
  Call<std::optional<RunningApp>> frontmost_application() override;
  Call<std::optional<RunningApp>> running_application(std::int64_t) override;
  Status unhide(std::int64_t) override;
  Status activate(std::int64_t, unsigned) override;
  Call<std::vector<WindowInfo>> window_list() override;
  Call<std::optional<RawImage>> window_image(std::uint32_t) override;
  Call<std::optional<bool>> screen_capture_preflight() override;
  Status screen_capture_request() override;
  Status post_scroll(std::int64_t, double, double, int, int, int) override;
  Status post_key(std::uint16_t, bool, std::uint64_t) override;
  Call<ProcessSockets> process_listen_sockets(std::int64_t) override;
  Call<TapRef> create_key_tap(TapCallback) override;
  Status enable_key_tap(const TapRef&, bool) override;
  Status run_key_tap(const TapRef&) override;
  Status stop_key_tap(const TapRef&) override;
  Call<bool> is_trusted() override;
  Status prompt_trust() override;
  Call<AxRef> ax_application(std::int64_t) override;
  Call<AxRef> ax_element_at(const AxRef&, float, float) override;
  Call<AxValue> ax_attribute(const AxRef&, const std::string&) override;
  Status ax_set_bool(const AxRef&, const std::string&, bool) override;
  Status ax_perform(const AxRef&, const std::string&) override;
};

}  // namespace vv::winsys::mac
