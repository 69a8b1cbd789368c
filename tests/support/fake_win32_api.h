#pragma once
// A scripted stand-in for the Win32 layer (winsys/win32_api.h): every call answers what it was
// not told otherwise as a failing Win32 call would. It scripts the message queue and the hotkey
// registrations of the listener thread, and a small desktop: processes with image paths and
// integrity levels, windows in z-order with their children, the foreground, the cursor, the
// keyboard state and the messages posted. Every window call is recorded, any of them can be
// made to throw, and a hook runs before each one (a window can close in the middle of a walk).
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "veltrinvoice/winsys/win32_api.h"

namespace vv::test {

using winsys::win32::Hwnd;
using winsys::win32::Point;
using winsys::win32::Rect;

inline constexpr std::uint32_t kFakeOwnPid = 4242;
inline constexpr std::uint32_t kFakeOwnThread = 77;
inline constexpr std::uint32_t kENotImpl = 0x80004001;

struct FakeWindow {
  Hwnd parent = 0;  // 0: a top-level window
  std::string cls;
  std::string title;
  std::uint32_t pid = 0;
  std::uint32_t tid = 0;
  Rect rect;  // screen coordinates, physical pixels
  bool visible = true;
  bool enabled = true;
  bool iconic = false;
  bool hung = false;
  std::uint32_t ex_style = 0;
  std::optional<std::uint32_t> cloaked;  // DWMWA_CLOAKED with S_OK; none: E_NOTIMPL
  std::optional<Rect> frame;             // DWMWA_EXTENDED_FRAME_BOUNDS with S_OK; none: E_NOTIMPL
  std::optional<Point> monitor = Point{0, 0};     // rcMonitor's top-left; none: the calls fail
  std::optional<std::uint32_t> dpi = 96;          // GetDpiForWindow; none: no entry point
  std::optional<std::uint32_t> monitor_dpi = 96;  // GetDpiForMonitor; none: fails
  std::uint8_t red = 0x40;                        // the render: R fixed, B and G the pixel's x and y
  bool refuse_render = false;                     // PrintWindow returns FALSE with error 5
};

struct KeyEvent {
  std::uint16_t vk;
  std::uint16_t scan;
  bool up;
  bool operator==(const KeyEvent&) const = default;
};

struct PostedMessage {
  Hwnd hwnd;
  std::uint32_t message;
  std::uint64_t wparam;
  std::int64_t lparam;
};

class FakeWin32Api : public winsys::win32::Win32Api {
 public:
  // ---- hotkey script ----
  std::set<std::uint32_t> taken_keys;  // virtual keys another application already registered
  std::map<char32_t, std::int16_t> key_scan;  // VkKeyScanW answers; -1 for others
  // While true, WM_QUIT posted to the listener thread is not delivered (a thread that is slow
  // to end); `release_quit` delivers what was held back.
  bool hold_quit = false;

  void post_hotkey(int id);
  void release_quit();
  std::vector<int> unregistered() const;
  std::vector<int> registered_ids() const;

  // ---- desktop script ----
  std::map<std::uint32_t, std::string> image_paths;         // pid -> image path; absent: unreadable
  std::map<std::uint32_t, std::uint32_t> integrity;         // pid -> level; absent: unreadable
  std::map<std::uint32_t, winsys::win32::GuiThreadInfo> gui_threads;  // absent: GetGUIThreadInfo fails
  // GetExtendedTcpTable's listening rows per family (false: IPv4); absent: the call fails with
  // `tcp_table_error`.
  std::map<bool, std::vector<winsys::win32::TcpListener>> tcp_tables;
  std::uint32_t tcp_table_error = 87;  // ERROR_INVALID_PARAMETER
  Hwnd foreground = 0;
  bool deny_foreground = false;  // SetForegroundWindow changes nothing
  std::optional<Point> cursor;
  std::set<int> keys_down;       // GetAsyncKeyState's key-down bit
  std::set<std::size_t> refuse_key_events;  // indexes into key_events that SendInput refuses
  std::optional<std::uint32_t> refuse_posts;  // PostMessageW fails with this error
  bool affinity_unsupported = false;
  std::set<std::string> throw_on;  // calls that throw
  std::function<void(const std::string& call, Hwnd hwnd)> before_call;

  // Adds a window (top-levels go to the bottom of the z-order) and gives its handle.
  Hwnd add(FakeWindow w);
  void close(Hwnd hwnd);
  void raise(Hwnd hwnd);  // to the top of the z-order
  FakeWindow& window(Hwnd hwnd) { return windows_.at(hwnd); }

  // ---- what happened ----
  std::vector<std::string> calls;  // window calls, by name, in order
  std::vector<KeyEvent> key_events;
  std::vector<PostedMessage> posted;
  std::vector<std::pair<std::uint32_t, bool>> attachments;  // (thread, attach) in order
  std::vector<std::pair<Hwnd, std::uint32_t>> affinities;
  std::vector<std::pair<int, int>> renders;  // sizes PrintWindow was asked for
  std::size_t count(const std::string& call) const;

  // ---- the layer ----
  std::uint32_t last_error() override { return last_error_; }
  void set_last_error(std::uint32_t code) override { last_error_ = code; }
  std::uint32_t current_process_id() override;
  std::uint32_t current_thread_id() override { return kFakeOwnThread; }
  std::string process_image_path(std::uint32_t pid, std::uint32_t capacity) override;
  std::optional<std::uint32_t> process_integrity_level(std::uint32_t pid) override;
  std::optional<std::vector<winsys::win32::TcpListener>> tcp_listeners(bool ipv6) override;
  std::int16_t get_async_key_state(int vk) override;
  std::uint32_t map_virtual_key(std::uint32_t vk) override;
  std::uint32_t send_key_input(std::uint16_t vk, std::uint16_t scan, bool up) override;
  int input_record_size() override { return 40; }
  std::int16_t vk_key_scan(char32_t ch) override;
  Hwnd foreground_window() override;
  winsys::win32::WindowOwner window_owner(Hwnd hwnd) override;
  bool is_window(Hwnd hwnd) override;
  bool is_iconic(Hwnd hwnd) override;
  bool is_window_visible(Hwnd hwnd) override;
  bool is_hung_app_window(Hwnd hwnd) override;
  bool show_window(Hwnd hwnd, int command) override;
  bool attach_thread_input(std::uint32_t from, std::uint32_t to, bool attach) override;
  bool bring_window_to_top(Hwnd hwnd) override;
  bool set_foreground_window(Hwnd hwnd) override;
  Hwnd set_active_window(Hwnd hwnd) override;
  std::optional<winsys::win32::GuiThreadInfo> gui_thread_info(std::uint32_t thread_id) override;
  std::string class_name(Hwnd hwnd, int capacity) override;
  int window_text_length(Hwnd hwnd) override;
  std::string window_text(Hwnd hwnd, int capacity) override;
  std::optional<Rect> window_rect(Hwnd hwnd) override;
  std::int32_t window_long(Hwnd hwnd, int index) override;
  bool enum_windows(std::vector<Hwnd>& out) override;
  bool enum_child_windows(Hwnd parent, std::size_t limit, std::vector<Hwnd>& out) override;
  std::optional<Point> cursor_pos() override;
  Hwnd window_from_point(Point p) override;
  Hwnd ancestor(Hwnd hwnd, unsigned flags) override;
  Hwnd next_window(Hwnd hwnd, unsigned command) override;
  std::optional<Point> screen_to_client(Hwnd hwnd, Point p) override;
  Hwnd child_window_from_point_ex(Hwnd parent, Point client, unsigned flags) override;
  bool post_message(Hwnd hwnd, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) override;
  std::optional<Point> monitor_origin(Hwnd hwnd) override;
  std::optional<std::uint32_t> dpi_for_window(Hwnd hwnd) override;
  std::optional<std::uint32_t> dpi_for_window_monitor(Hwnd hwnd) override;
  std::uint32_t dwm_cloaked(Hwnd hwnd, std::uint32_t& cloaked) override;
  std::uint32_t dwm_frame_bounds(Hwnd hwnd, Rect& bounds) override;
  std::optional<std::vector<std::uint8_t>> print_window_bits(Hwnd hwnd, int width, int height, std::string& step,
                                                             std::uint32_t& error) override;
  bool set_window_display_affinity(Hwnd hwnd, std::uint32_t affinity) override;
  bool register_hotkey(int id, std::uint32_t modifiers, std::uint32_t vk) override;
  bool unregister_hotkey(int id) override;
  void ensure_message_queue() override {}
  winsys::win32::Message get_message() override;
  bool post_thread_message(std::uint32_t thread_id, std::uint32_t message) override;
  std::uint32_t ole_initialize() override { return kENotImpl; }
  void ole_uninitialize() override {}
  std::uint32_t shell_item_from_path(const std::string&, winsys::win32::ComRef&) override { return kENotImpl; }
  std::uint32_t bind_data_object(winsys::win32::ComRef, winsys::win32::ComRef&) override { return kENotImpl; }
  std::uint32_t register_clipboard_format(const std::string&) override { return 0; }
  std::uint32_t set_dword_data(winsys::win32::ComRef, std::uint32_t, std::uint32_t, std::string& step) override {
    step = "GlobalAlloc";
    return kENotImpl;
  }
  winsys::win32::DragResult do_drag_drop(winsys::win32::ComRef, std::uint32_t) override { return {kENotImpl, 0}; }
  void release(winsys::win32::ComRef) override {}

 private:
  // Records the call, runs the hook, throws when told to.
  void touch(const std::string& call, Hwnd hwnd = 0);
  const FakeWindow* find(Hwnd hwnd) const;
  bool fail(std::uint32_t error);
  void children_of(Hwnd parent, std::vector<Hwnd>& out) const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<winsys::win32::Message> queue_;
  std::deque<winsys::win32::Message> held_;
  std::vector<int> registered_, unregistered_;
  std::uint32_t last_error_ = 0;

  std::map<Hwnd, FakeWindow> windows_;
  std::vector<Hwnd> order_;  // creation order: children are enumerated in it
  std::vector<Hwnd> z_;      // top-level windows, topmost first
  Hwnd next_handle_ = 0x10010;
};

}  // namespace vv::test
