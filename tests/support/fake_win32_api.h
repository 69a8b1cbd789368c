#pragma once
// A scripted stand-in for the Win32 layer (winsys/win32_api.h): every call answers what it was
// not told otherwise as a failing Win32 call would. So far it scripts the message queue and
// the hotkey registrations of the listener thread.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "veltrinvoice/winsys/win32_api.h"

namespace vv::test {

class FakeWin32Api : public winsys::win32::Win32Api {
 public:
  // ---- script ----
  std::set<std::uint32_t> taken_keys;  // virtual keys another application already registered
  std::map<char32_t, std::int16_t> key_scan;  // VkKeyScanW answers; -1 for others
  // While true, WM_QUIT posted to the listener thread is not delivered (a thread that is slow
  // to end); `release_quit` delivers what was held back.
  bool hold_quit = false;

  void post_hotkey(int id);
  void release_quit();
  std::vector<int> unregistered() const;
  std::vector<int> registered_ids() const;

  // ---- the layer ----
  std::uint32_t last_error() override { return last_error_; }
  void set_last_error(std::uint32_t code) override { last_error_ = code; }
  std::uint32_t current_process_id() override { return 4242; }
  std::uint32_t current_thread_id() override { return 77; }
  std::string process_image_path(std::uint32_t, std::uint32_t) override { return {}; }
  std::optional<std::uint32_t> process_integrity_level(std::uint32_t) override { return std::nullopt; }
  std::int16_t get_async_key_state(int) override { return 0; }
  std::uint32_t map_virtual_key(std::uint32_t) override { return 0; }
  std::uint32_t send_key_input(std::uint16_t, std::uint16_t, bool) override { return 0; }
  int input_record_size() override { return 40; }
  std::int16_t vk_key_scan(char32_t ch) override;
  winsys::win32::Hwnd foreground_window() override { return 0; }
  winsys::win32::WindowOwner window_owner(winsys::win32::Hwnd) override { return {}; }
  bool is_window(winsys::win32::Hwnd) override { return false; }
  bool is_iconic(winsys::win32::Hwnd) override { return false; }
  bool is_window_visible(winsys::win32::Hwnd) override { return false; }
  bool is_hung_app_window(winsys::win32::Hwnd) override { return false; }
  bool show_window(winsys::win32::Hwnd, int) override { return false; }
  bool attach_thread_input(std::uint32_t, std::uint32_t, bool) override { return false; }
  bool bring_window_to_top(winsys::win32::Hwnd) override { return false; }
  bool set_foreground_window(winsys::win32::Hwnd) override { return false; }
  winsys::win32::Hwnd set_active_window(winsys::win32::Hwnd) override { return 0; }
  std::optional<winsys::win32::GuiThreadInfo> gui_thread_info(std::uint32_t) override { return std::nullopt; }
  std::string class_name(winsys::win32::Hwnd, int) override { return {}; }
  int window_text_length(winsys::win32::Hwnd) override { return 0; }
  std::string window_text(winsys::win32::Hwnd, int) override { return {}; }
  std::optional<winsys::win32::Rect> window_rect(winsys::win32::Hwnd) override { return std::nullopt; }
  std::int32_t window_long(winsys::win32::Hwnd, int) override { return 0; }
  bool enum_windows(std::vector<winsys::win32::Hwnd>&) override { return false; }
  bool enum_child_windows(winsys::win32::Hwnd, std::size_t, std::vector<winsys::win32::Hwnd>&) override { return false; }
  std::optional<winsys::win32::Point> cursor_pos() override { return std::nullopt; }
  winsys::win32::Hwnd window_from_point(winsys::win32::Point) override { return 0; }
  winsys::win32::Hwnd ancestor(winsys::win32::Hwnd, unsigned) override { return 0; }
  winsys::win32::Hwnd next_window(winsys::win32::Hwnd, unsigned) override { return 0; }
  std::optional<winsys::win32::Point> screen_to_client(winsys::win32::Hwnd, winsys::win32::Point) override {
    return std::nullopt;
  }
  winsys::win32::Hwnd child_window_from_point_ex(winsys::win32::Hwnd, winsys::win32::Point, unsigned) override {
    return 0;
  }
  bool post_message(winsys::win32::Hwnd, std::uint32_t, std::uint64_t, std::int64_t) override { return false; }
  std::optional<winsys::win32::Point> monitor_origin(winsys::win32::Hwnd) override { return std::nullopt; }
  std::optional<std::uint32_t> dpi_for_window(winsys::win32::Hwnd) override { return std::nullopt; }
  std::optional<std::uint32_t> dpi_for_window_monitor(winsys::win32::Hwnd) override { return std::nullopt; }
  std::uint32_t dwm_cloaked(winsys::win32::Hwnd, std::uint32_t&) override { return 0x80004001; }
  std::uint32_t dwm_frame_bounds(winsys::win32::Hwnd, winsys::win32::Rect&) override { return 0x80004001; }
  std::optional<std::vector<std::uint8_t>> print_window_bits(winsys::win32::Hwnd, int, int, std::string& e) override {
    e = "not scripted";
    return std::nullopt;
  }
  bool set_window_display_affinity(winsys::win32::Hwnd, std::uint32_t) override { return false; }
  bool register_hotkey(int id, std::uint32_t modifiers, std::uint32_t vk) override;
  bool unregister_hotkey(int id) override;
  void ensure_message_queue() override {}
  winsys::win32::Message get_message() override;
  bool post_thread_message(std::uint32_t thread_id, std::uint32_t message) override;
  std::uint32_t ole_initialize() override { return 0x80004001; }
  void ole_uninitialize() override {}
  std::uint32_t shell_item_from_path(const std::string&, winsys::win32::ComRef&) override { return 0x80004001; }
  std::uint32_t bind_data_object(winsys::win32::ComRef, winsys::win32::ComRef&) override { return 0x80004001; }
  std::uint32_t register_clipboard_format(const std::string&) override { return 0; }
  std::uint32_t set_dword_data(winsys::win32::ComRef, std::uint32_t, std::uint32_t, std::string& step) override {
    step = "GlobalAlloc";
    return 0x80004001;
  }
  winsys::win32::DragResult do_drag_drop(winsys::win32::ComRef, std::uint32_t) override { return {0x80004001, 0}; }
  void release(winsys::win32::ComRef) override {}

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<winsys::win32::Message> queue_;
  std::deque<winsys::win32::Message> held_;
  std::vector<int> registered_, unregistered_;
  std::uint32_t last_error_ = 0;
};

}  // namespace vv::test
