/*
 * Implements the macOS service interface for systems without the frameworks: each operation
 * ignores its arguments, touches no state and returns an error at once. Callers therefore take
 * their ordinary failure paths; the hotkey listener, for one, gives up at its first `load` and
 * never gets as far as creating a tap. The shared instance at the end is compiled only off macOS,
 * while the class itself is built everywhere and also replaces a null layer passed to the hotkey
 * listener.
 */
#include "veltrinvoice/winsys/mac_api.h"

namespace vv::winsys::mac {

const char* framework_name(Framework framework) {
  switch (framework) {
    case Framework::AppKit: return "AppKit";
    case Framework::Quartz: return "Quartz";
    case Framework::ApplicationServices: return "ApplicationServices";
  }
  // Reached only by a value outside the enumerators, so callers can always build a string from the
  // result.
  return "?";
}

namespace {
constexpr const char* kNotHere = "macOS frameworks are not available on this system";
}  // namespace

// Names the framework, so Quartz gives "Quartz cannot be loaded: macOS frameworks are not
// available on this system".
Status UnavailableMacApi::load(Framework f) {
  return failed_status(std::string(framework_name(f)) + " cannot be loaded: " + kNotHere);
}
// An error rather than a successful empty optional, which would mean that no application is
// frontmost.
Call<std::optional<RunningApp>> UnavailableMacApi::frontmost_application() {
  return failed<std::optional<RunningApp>>(kNotHere);
}
Call<std::optional<RunningApp>> UnavailableMacApi::running_application(std::int64_t) {
  return failed<std::optional<RunningApp>>(kNotHere);
}
Status UnavailableMacApi::unhide(std::int64_t) { return failed_status(kNotHere); }
Status UnavailableMacApi::activate(std::int64_t, unsigned) { return failed_status(kNotHere); }
Call<std::vector<WindowInfo>> UnavailableMacApi::window_list() { return failed<std::vector<WindowInfo>>(kNotHere); }
Call<std::optional<RawImage>> UnavailableMacApi::window_image(std::uint32_t) {
  return failed<std::optional<RawImage>>(kNotHere);
}
Call<std::optional<bool>> UnavailableMacApi::screen_capture_preflight() {
  return failed<std::optional<bool>>(kNotHere);
}
Status UnavailableMacApi::screen_capture_request() { return failed_status(kNotHere); }
Status UnavailableMacApi::post_scroll(std::int64_t, double, double, int, int, int) { return failed_status(kNotHere); }
Status UnavailableMacApi::post_key(std::uint16_t, bool, std::uint64_t) { return failed_status(kNotHere); }
// Check `ok()` first: the default value beside the error reads as an existing process of the same
// user with no listening sockets.
Call<ProcessSockets> UnavailableMacApi::process_listen_sockets(std::int64_t) {
  return failed<ProcessSockets>(kNotHere);
}
Call<TapRef> UnavailableMacApi::create_key_tap(TapCallback) { return failed<TapRef>(kNotHere); }
Status UnavailableMacApi::enable_key_tap(const TapRef&, bool) { return failed_status(kNotHere); }
Status UnavailableMacApi::run_key_tap(const TapRef&) { return failed_status(kNotHere); }
Status UnavailableMacApi::stop_key_tap(const TapRef&) { return failed_status(kNotHere); }
Call<bool> UnavailableMacApi::is_trusted() { return failed<bool>(kNotHere); }
Status UnavailableMacApi::prompt_trust() { return failed_status(kNotHere); }
Call<AxRef> UnavailableMacApi::ax_application(std::int64_t) { return failed<AxRef>(kNotHere); }
Call<AxRef> UnavailableMacApi::ax_element_at(const AxRef&, float, float) { return failed<AxRef>(kNotHere); }
Call<AxValue> UnavailableMacApi::ax_attribute(const AxRef&, const std::string&) { return failed<AxValue>(kNotHere); }
Status UnavailableMacApi::ax_set_bool(const AxRef&, const std::string&, bool) { return failed_status(kNotHere); }
Status UnavailableMacApi::ax_perform(const AxRef&, const std::string&) { return failed_status(kNotHere); }

#if !defined(__APPLE__)
// The real layer lives in mac_layer.mm and is built on macOS only.
std::shared_ptr<MacApi> system_mac_api() {
  // Built once on first use, even with concurrent callers, and then shared by all of them.
  static const std::shared_ptr<MacApi> api = std::make_shared<UnavailableMacApi>();
  return api;
}
#endif

}  // namespace vv::winsys::mac
