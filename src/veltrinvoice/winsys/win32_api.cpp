/*
 * Converts text between UTF-8 and UTF-16 and, off Windows, supplies a Win32Api object that answers
 * with failure values and does no work. Both conversions keep going on bad input: a broken byte
 * sequence or a lone surrogate becomes U+FFFD and the scan moves on. They stand outside the
 * `_WIN32` guard because the real Windows layer builds its own wide and narrow helpers on them.
 * `lower_case` and `system_win32_api` stand inside it because that layer defines both itself, and
 * a second definition would clash at link time.
 */
#include "veltrinvoice/winsys/win32_api.h"

// Only unicode.h's inline parts serve the Windows build, which has no character database.
#include "veltrinvoice/util/unicode.h"

namespace vv::winsys::win32 {

// Decodes one sequence per round and writes it as one or two UTF-16 units. Reserving the byte
// count is enough, since no sequence yields more units than it has bytes: four bytes give two
// units.
std::u16string to_utf16(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    char32_t cp = 0xFFFD;
    // The lead byte's high bits give the length, and 0 marks a byte that cannot start a sequence.
    // For C3 A9, 0xC3 >> 5 is 6, so len is 2; the payload 3 then becomes (3 << 6) | 0x29 = 0xE9.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A stray continuation byte or a sequence cut off by the end of the text uses up one byte and
    // leaves cp at U+FFFD. A final E2 82 therefore gives two replacement characters.
    if (len == 0 || i + len > text.size()) {
      len = 1;
    } else {
      cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xC0) != 0x80) {
          cp = 0xFFFD;
          // Stepping over the lead byte alone lets the byte that broke the sequence be read again
          // as a start, so E2 41 42 becomes U+FFFD, A, B.
          len = 1;
          break;
        }
        cp = (cp << 6) | (cc & 0x3F);
      }
    }
    i += len;
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      // U+1F600 leaves 0xF600 here; its top ten bits, 0x3D, give D83D and its low ten, 0x200, give
      // DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      // A four-byte form can encode more than Unicode allows: F4 90 80 80 decodes to 0x110000 and
      // is replaced as a whole.
      out.push_back(static_cast<char16_t>(cp > 0x10FFFF ? 0xFFFD : cp));
    }
  }
  return out;
}

std::string to_utf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // The inverse of the split in to_utf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      // The extra ++i skips the low half, which would otherwise be read again as a lone surrogate.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // a lone surrogate, as window titles sometimes carry
    }
    util::utf8_append(out, cp);
  }
  return out;
}

#ifndef _WIN32
std::string lower_case(const std::string& text) { return util::to_lower(text); }

namespace {

constexpr std::uint32_t kNotSupported = 50;  // ERROR_NOT_SUPPORTED
// The top bit is set, so the value is negative as a signed HRESULT and counts as a failure.
constexpr std::uint32_t kENotImpl = 0x80004001;

// Off Windows nothing answers: every call reports the failure its Win32 counterpart would.
class UnavailableWin32Api final : public Win32Api {
 public:
  // Constant, whatever set_last_error was given, so a caller that clears the error first still
  // reads a failure code.
  std::uint32_t last_error() override { return kNotSupported; }
  void set_last_error(std::uint32_t) override {}
  std::uint32_t current_process_id() override { return 0; }
  std::uint32_t current_thread_id() override { return 0; }
  std::string process_image_path(std::uint32_t, std::uint32_t) override { return {}; }
  std::optional<std::uint32_t> process_integrity_level(std::uint32_t) override { return std::nullopt; }
  std::optional<std::vector<TcpListener>> tcp_listeners(bool) override { return std::nullopt; }
  std::int16_t get_async_key_state(int) override { return 0; }
  std::uint32_t map_virtual_key(std::uint32_t) override { return 0; }
  std::uint32_t send_key_input(std::uint16_t, std::uint16_t, bool) override { return 0; }
  // Not a failure value: 40 is sizeof(INPUT) on 64-bit Windows.
  int input_record_size() override { return 40; }
  std::int16_t vk_key_scan(char32_t) override { return -1; }
  Hwnd foreground_window() override { return 0; }
  WindowOwner window_owner(Hwnd) override { return {}; }
  bool is_window(Hwnd) override { return false; }
  bool is_iconic(Hwnd) override { return false; }
  bool is_window_visible(Hwnd) override { return false; }
  bool is_hung_app_window(Hwnd) override { return false; }
  bool show_window(Hwnd, int) override { return false; }
  bool attach_thread_input(std::uint32_t, std::uint32_t, bool) override { return false; }
  bool bring_window_to_top(Hwnd) override { return false; }
  bool set_foreground_window(Hwnd) override { return false; }
  Hwnd set_active_window(Hwnd) override { return 0; }
  std::optional<GuiThreadInfo> gui_thread_info(std::uint32_t) override { return std::nullopt; }
  std::string class_name(Hwnd, int) override { return {}; }
  int window_text_length(Hwnd) override { return 0; }
  std::string window_text(Hwnd, int) override { return {}; }
  std::optional<Rect> window_rect(Hwnd) override { return std::nullopt; }
  std::int32_t window_long(Hwnd, int) override { return 0; }
  bool enum_windows(std::vector<Hwnd>&) override { return false; }
  bool enum_child_windows(Hwnd, std::size_t, std::vector<Hwnd>&) override { return false; }
  std::optional<Point> cursor_pos() override { return std::nullopt; }
  Hwnd window_from_point(Point) override { return 0; }
  Hwnd ancestor(Hwnd, unsigned) override { return 0; }
  Hwnd next_window(Hwnd, unsigned) override { return 0; }
  std::optional<Point> screen_to_client(Hwnd, Point) override { return std::nullopt; }
  Hwnd child_window_from_point_ex(Hwnd, Point, unsigned) override { return 0; }
  bool post_message(Hwnd, std::uint32_t, std::uint64_t, std::int64_t) override { return false; }
  std::optional<Point> monitor_origin(Hwnd) override { return std::nullopt; }
  std::optional<std::uint32_t> dpi_for_window(Hwnd) override { return std::nullopt; }
  std::optional<std::uint32_t> dpi_for_window_monitor(Hwnd) override { return std::nullopt; }
  // The out parameter is left untouched, so the caller's own initial value stands.
  std::uint32_t dwm_cloaked(Hwnd, std::uint32_t&) override { return kENotImpl; }
  std::uint32_t dwm_frame_bounds(Hwnd, Rect&) override { return kENotImpl; }
  std::optional<std::vector<std::uint8_t>> print_window_bits(Hwnd, int, int, std::string& step,
                                                             std::uint32_t& error) override {
    step = "GetDC";
    error = kNotSupported;
    return std::nullopt;
  }
  bool set_window_display_affinity(Hwnd, std::uint32_t) override { return false; }
  bool register_hotkey(int, std::uint32_t, std::uint32_t) override { return false; }
  bool unregister_hotkey(int) override { return false; }
  void ensure_message_queue() override {}
  // Returns at once with the error result instead of blocking, so a message loop must stop on -1
  // as well as on 0.
  Message get_message() override { return {-1, 0, 0, 0}; }
  bool post_thread_message(std::uint32_t, std::uint32_t) override { return false; }
  std::uint32_t ole_initialize() override { return kENotImpl; }
  void ole_uninitialize() override {}
  std::uint32_t shell_item_from_path(const std::string&, ComRef&) override { return kENotImpl; }
  std::uint32_t bind_data_object(ComRef, ComRef&) override { return kENotImpl; }
  std::uint32_t register_clipboard_format(const std::string&) override { return 0; }
  std::uint32_t set_dword_data(ComRef, std::uint32_t, std::uint32_t, std::string& step) override {
    step = "GlobalAlloc";
    return kENotImpl;
  }
  DragResult do_drag_drop(ComRef, std::uint32_t) override { return {kENotImpl, 0}; }
  void release(ComRef) override {}
};

}  // namespace

std::shared_ptr<Win32Api> system_win32_api() {
  // Built on the first call and shared by later callers; the object has no data members.
  static const auto api = std::make_shared<UnavailableWin32Api>();
  return api;
}
#endif

}  // namespace vv::winsys::win32
