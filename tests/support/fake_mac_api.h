#pragma once
// A scripted stand-in for the macOS layer (`winsys::mac::MacApi`): running applications, a
// window list, window images, grants and an accessibility tree are set by the test; every call
// that acts (activate, unhide, AX actions, posted events, prompts) is recorded as a line of text.
// Any framework can be made to fail loading, and any call can be made to fail with an error.
//
// The keyboard event tap runs for real on the thread that calls `run_key_tap`: the test hands
// it events with `deliver`, which waits until the tap's callback has answered them.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "veltrinvoice/winsys/mac_api.h"

namespace vv::test {

class FakeMacApi : public winsys::mac::MacApi {
 public:
  using Framework = winsys::mac::Framework;
  using AxRef = winsys::mac::AxRef;

  // ---- script --------------------------------------------------------------------------------
  std::map<Framework, std::string> unloadable;  // framework -> its load error

  std::optional<winsys::mac::RunningApp> frontmost;
  std::string frontmost_error;
  std::map<std::int64_t, winsys::mac::RunningApp> apps;  // by pid
  std::string running_app_error;
  // Activation makes the activated application frontmost unless another one keeps the front.
  bool another_app_keeps_front = false;
  std::string activate_error;
  std::string unhide_error;

  std::vector<winsys::mac::WindowInfo> windows;
  std::string window_list_error;
  std::map<std::uint32_t, winsys::mac::RawImage> images;  // by window number
  std::string image_error;

  std::optional<bool> screen_granted = true;  // none: the system has no such check
  std::string screen_check_error;
  std::string screen_request_error;
  bool trusted = true;
  std::string trust_error;
  std::string prompt_error;
  std::string post_error;  // scroll and key events
  // libproc's view of processes' sockets, by pid; absent: no such process.
  std::map<std::int64_t, winsys::mac::ProcessSockets> process_sockets;
  std::string process_sockets_error;

  // Accessibility tree: element ids, their attributes (another element is named by its id),
  // the hit element per application id, and errors per element and attribute or action.
  struct AxNode {
    std::map<std::string, std::string> strings;
    std::map<std::string, int> elements;
    std::map<std::string, std::vector<int>> lists;
    std::map<std::string, std::string> errors;  // attribute or action -> error
  };
  std::map<int, AxNode> ax;
  std::map<std::int64_t, int> ax_app_of;  // pid -> application element
  std::map<int, int> hit_of;              // application element -> element at any point
  std::string ax_app_error;
  std::string hit_error;

  // Keyboard event tap. Guarded by `tap_mutex`: set them before the tap's thread runs.
  std::string tap_create_error;
  std::string tap_enable_error;
  std::string tap_run_error;

  // Hands the events to the running tap (or to the next one to run) and waits, at most 5 s,
  // until each was answered: the callback's verdict, or none when the tap was off and the event
  // passed it by. An empty list when the tap did not answer in time.
  std::vector<std::optional<winsys::mac::TapVerdict>> deliver(const std::vector<winsys::mac::TapEvent>& events);
  // Tap calls in order: "create", "enable true", "run", "stop", ...
  std::vector<std::string> tap_calls() const;
  // Whether the last tap made is still held by anyone.
  bool tap_held() const;

  // ---- record --------------------------------------------------------------------------------
  std::vector<std::string> log;  // "activate 42 2", "perform 7 AXIncrement", "scroll 42 110,220 1 -3 0", ...
  std::vector<std::string> lines(const std::string& prefix) const;
  int loads = 0;

  // ---- MacApi --------------------------------------------------------------------------------
  winsys::mac::Status load(Framework framework) override;
  winsys::mac::Call<std::optional<winsys::mac::RunningApp>> frontmost_application() override;
  winsys::mac::Call<std::optional<winsys::mac::RunningApp>> running_application(std::int64_t pid) override;
  winsys::mac::Status unhide(std::int64_t pid) override;
  winsys::mac::Status activate(std::int64_t pid, unsigned options) override;
  winsys::mac::Call<std::vector<winsys::mac::WindowInfo>> window_list() override;
  winsys::mac::Call<std::optional<winsys::mac::RawImage>> window_image(std::uint32_t number) override;
  winsys::mac::Call<std::optional<bool>> screen_capture_preflight() override;
  winsys::mac::Status screen_capture_request() override;
  winsys::mac::Status post_scroll(std::int64_t pid, double x, double y, int count, int wheel1, int wheel2) override;
  winsys::mac::Status post_key(std::uint16_t code, bool down, std::uint64_t flags) override;
  winsys::mac::Call<winsys::mac::ProcessSockets> process_listen_sockets(std::int64_t pid) override;
  winsys::mac::Call<winsys::mac::TapRef> create_key_tap(winsys::mac::TapCallback callback) override;
  winsys::mac::Status enable_key_tap(const winsys::mac::TapRef& tap, bool enable) override;
  winsys::mac::Status run_key_tap(const winsys::mac::TapRef& tap) override;
  winsys::mac::Status stop_key_tap(const winsys::mac::TapRef& tap) override;
  winsys::mac::Call<bool> is_trusted() override;
  winsys::mac::Status prompt_trust() override;
  winsys::mac::Call<AxRef> ax_application(std::int64_t pid) override;
  winsys::mac::Call<AxRef> ax_element_at(const AxRef& application, float x, float y) override;
  winsys::mac::Call<winsys::mac::AxValue> ax_attribute(const AxRef& element, const std::string& attribute) override;
  winsys::mac::Status ax_set_bool(const AxRef& element, const std::string& attribute, bool value) override;
  winsys::mac::Status ax_perform(const AxRef& element, const std::string& action) override;

  static AxRef ref(int id);
  static int id_of(const AxRef& element);

  mutable std::mutex tap_mutex;

 private:
  struct Tap {
    winsys::mac::TapCallback callback;
    bool stopped = false;
  };
  std::condition_variable tap_cv_;
  std::deque<winsys::mac::TapEvent> tap_queue_;
  std::vector<std::optional<winsys::mac::TapVerdict>> tap_answers_;
  std::vector<std::string> tap_calls_;
  std::weak_ptr<Tap> last_tap_;
  bool tap_enabled_ = false;
};

// Events as a keyboard tap receives them.
winsys::mac::TapEvent tap_key_down(std::uint16_t code, std::uint64_t flags = 0, bool autorepeat = false);
winsys::mac::TapEvent tap_key_up(std::uint16_t code, std::uint64_t flags = 0);
winsys::mac::TapEvent tap_flags(std::uint16_t modifier_code, std::uint64_t flags);
winsys::mac::TapEvent tap_disabled(winsys::mac::TapEventKind why);

// A window-list row with every key readable.
winsys::mac::WindowInfo mac_window(std::int64_t pid, const std::string& owner, double x, double y, double w,
                                   double h, std::int64_t number, const std::string& title = "");

// A 32-bit little-endian, alpha-first image of one colour (B, G, R, A bytes in memory).
winsys::mac::RawImage mac_image(std::int64_t width, std::int64_t height, std::uint8_t r, std::uint8_t g,
                                std::uint8_t b, std::int64_t row_padding = 0);

}  // namespace vv::test
