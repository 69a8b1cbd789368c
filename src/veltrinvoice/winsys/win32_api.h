#pragma once
// The Win32 calls the Windows backend, its paste and focus glue, the hotkey listener and the
// file drag make, behind an interface of our own. Each operation is one Win32 call (or one
// fixed open-query-close sequence) and answers exactly what the call gave: a zero or null
// result means failure, and `last_error` then holds GetLastError. The decisions around these
// calls (filters, retries, walks, conversions) live above this layer in plain C++, so they are
// tested on any system against a scripted stand-in.
//
// No Qt and no <windows.h> here: this header is shared by the real layer (win32_api_win.cpp,
// built only for Windows), the cross-compiled tests and the native build.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vv::winsys::win32 {

// A window handle (HWND) as an integer; 0 is no window.
using Hwnd = std::int64_t;
// A COM object owned by the layer (an IShellItem or IDataObject); 0 is none.
using ComRef = std::uintptr_t;

struct Rect {
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
  std::int64_t width() const { return right - left; }
  std::int64_t height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};

struct Point {
  std::int64_t x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// GetWindowThreadProcessId: the thread (0 when the window is gone) and its process.
struct WindowOwner {
  std::uint32_t thread_id = 0;
  std::uint32_t process_id = 0;
};

// The two fields of GUITHREADINFO that are read.
struct GuiThreadInfo {
  Hwnd focus = 0;  // hwndFocus
  Hwnd caret = 0;  // hwndCaret
};

// One GetMessageW: its result (positive, 0 for WM_QUIT, -1 for an error) and the message.
struct Message {
  int result = 0;
  std::uint32_t message = 0;
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
};

// The result code and the effect of a shell drag.
struct DragResult {
  std::uint32_t hr = 0;
  std::uint32_t effect = 0;
};

// One row of GetExtendedTcpTable(TCP_TABLE_OWNER_PID_LISTENER): a listening socket and the
// process that owns it.
struct TcpListener {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> address{};  // as on the wire; an IPv4 address in the first four bytes
  std::uint16_t port = 0;                  // host order
  std::uint32_t pid = 0;
  bool operator==(const TcpListener&) const = default;
};

// ---- values of the Win32 headers the callers need (named apart from the system's macros) ----

inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidWindowHandle = 1400;
inline constexpr std::uint32_t kErrorHotkeyAlreadyRegistered = 1409;
inline constexpr std::uint32_t kWmQuit = 0x0012;
inline constexpr std::uint32_t kWmHotkey = 0x0312;
inline constexpr std::uint32_t kWmMouseWheel = 0x020A;
inline constexpr std::uint32_t kWmMouseHWheel = 0x020E;
inline constexpr int kSwRestore = 9;
inline constexpr unsigned kGaRoot = 2;
inline constexpr unsigned kGwHwndNext = 2;
inline constexpr int kGwlExStyle = -20;
inline constexpr std::uint32_t kWsExToolWindow = 0x80;
inline constexpr unsigned kCwpSkipAll = 1 | 2 | 4;  // invisible, disabled, transparent
inline constexpr std::uint32_t kWdaNone = 0;
inline constexpr std::uint32_t kWdaExcludeFromCapture = 0x11;
inline constexpr std::uint32_t kSOk = 0;
inline constexpr std::uint32_t kSFalse = 1;
inline constexpr std::uint32_t kDragDropSDrop = 0x40100;
inline constexpr std::uint32_t kDragDropSCancel = 0x40101;
inline constexpr std::uint32_t kDropEffectCopy = 1;
inline constexpr std::uint32_t kDropEffectAll = 7;  // copy | move | link
inline constexpr std::uint32_t kModNoRepeat = 0x4000;

class Win32Api {
 public:
  virtual ~Win32Api() = default;

  // GetLastError of the calling thread, as the previous call left it.
  virtual std::uint32_t last_error() = 0;
  virtual void set_last_error(std::uint32_t code) = 0;

  // ---- processes and threads ----
  virtual std::uint32_t current_process_id() = 0;
  virtual std::uint32_t current_thread_id() = 0;
  // OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, not inheritable), QueryFullProcessImageNameW
  // into `capacity` wide characters, CloseHandle; empty on any failure.
  virtual std::string process_image_path(std::uint32_t pid, std::uint32_t capacity) = 0;
  // OpenProcess, OpenProcessToken(TOKEN_QUERY), GetTokenInformation(TokenIntegrityLevel) sized
  // by a first call, the last sub-authority of the label's SID; handles closed on every path.
  virtual std::optional<std::uint32_t> process_integrity_level(std::uint32_t pid) = 0;

  // GetExtendedTcpTable(not sorted, AF_INET6 when `ipv6`, else AF_INET,
  // TCP_TABLE_OWNER_PID_LISTENER) sized by a first call and asked again while the table grows;
  // none when the call fails (last_error then holds its result code).
  virtual std::optional<std::vector<TcpListener>> tcp_listeners(bool ipv6) = 0;

  // ---- keyboard ----
  virtual std::int16_t get_async_key_state(int vk) = 0;
  // MapVirtualKeyW(vk, MAPVK_VK_TO_VSC).
  virtual std::uint32_t map_virtual_key(std::uint32_t vk) = 0;
  // SendInput of one INPUT_KEYBOARD record (virtual key and scan code, KEYEVENTF_KEYUP when
  // `up`); the number of events inserted.
  virtual std::uint32_t send_key_input(std::uint16_t vk, std::uint16_t scan, bool up) = 0;
  // sizeof(INPUT), the size handed to SendInput.
  virtual int input_record_size() = 0;
  // VkKeyScanW with the current layout; -1 when no key produces the character.
  virtual std::int16_t vk_key_scan(char32_t ch) = 0;

  // ---- windows ----
  virtual Hwnd foreground_window() = 0;
  virtual WindowOwner window_owner(Hwnd hwnd) = 0;
  virtual bool is_window(Hwnd hwnd) = 0;
  virtual bool is_iconic(Hwnd hwnd) = 0;
  virtual bool is_window_visible(Hwnd hwnd) = 0;
  virtual bool is_hung_app_window(Hwnd hwnd) = 0;
  virtual bool show_window(Hwnd hwnd, int command) = 0;
  virtual bool attach_thread_input(std::uint32_t from, std::uint32_t to, bool attach) = 0;
  virtual bool bring_window_to_top(Hwnd hwnd) = 0;
  virtual bool set_foreground_window(Hwnd hwnd) = 0;
  virtual Hwnd set_active_window(Hwnd hwnd) = 0;
  // GetGUIThreadInfo with cbSize set; none when the call fails.
  virtual std::optional<GuiThreadInfo> gui_thread_info(std::uint32_t thread_id) = 0;
  // GetClassNameW into a buffer of `capacity` wide characters; empty on failure.
  virtual std::string class_name(Hwnd hwnd, int capacity) = 0;
  virtual int window_text_length(Hwnd hwnd) = 0;
  // GetWindowTextW into a buffer of `capacity` wide characters; empty on failure.
  virtual std::string window_text(Hwnd hwnd, int capacity) = 0;
  virtual std::optional<Rect> window_rect(Hwnd hwnd) = 0;
  virtual std::int32_t window_long(Hwnd hwnd, int index) = 0;
  // EnumWindows: every top-level window, topmost first. False when the enumeration failed
  // (what it visited before failing is kept).
  virtual bool enum_windows(std::vector<Hwnd>& out) = 0;
  // EnumChildWindows, stopped once `out` holds `limit` entries.
  virtual bool enum_child_windows(Hwnd parent, std::size_t limit, std::vector<Hwnd>& out) = 0;
  virtual std::optional<Point> cursor_pos() = 0;
  virtual Hwnd window_from_point(Point p) = 0;
  virtual Hwnd ancestor(Hwnd hwnd, unsigned flags) = 0;
  virtual Hwnd next_window(Hwnd hwnd, unsigned command) = 0;
  virtual std::optional<Point> screen_to_client(Hwnd hwnd, Point p) = 0;
  virtual Hwnd child_window_from_point_ex(Hwnd parent, Point client, unsigned flags) = 0;
  virtual bool post_message(Hwnd hwnd, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) = 0;

  // ---- monitors, DPI, rendering ----
  // MonitorFromWindow(MONITOR_DEFAULTTONEAREST), then GetMonitorInfoW: the top-left of
  // rcMonitor; none when either call fails.
  virtual std::optional<Point> monitor_origin(Hwnd hwnd) = 0;
  // GetDpiForWindow, looked up at run time; none when missing, 0 when it failed.
  virtual std::optional<std::uint32_t> dpi_for_window(Hwnd hwnd) = 0;
  // GetDpiForMonitor(MDT_EFFECTIVE_DPI) of the window's nearest monitor (looked up at run
  // time): the horizontal value; none when there is no monitor, no entry point or no S_OK.
  virtual std::optional<std::uint32_t> dpi_for_window_monitor(Hwnd hwnd) = 0;
  // DwmGetWindowAttribute(DWMWA_CLOAKED) into a DWORD; the HRESULT and the value.
  virtual std::uint32_t dwm_cloaked(Hwnd hwnd, std::uint32_t& cloaked) = 0;
  // DwmGetWindowAttribute(DWMWA_EXTENDED_FRAME_BOUNDS) into a RECT; the HRESULT.
  virtual std::uint32_t dwm_frame_bounds(Hwnd hwnd, Rect& bounds) = 0;
  // The screen DC, a compatible memory DC, a top-down 32-bit DIB section of width x height,
  // PrintWindow(PW_RENDERFULLCONTENT) into it, its B, G, R, X bytes copied out; every GDI
  // object released on every path. On failure none, with `step` naming the failing call
  // ("GetDC", "CreateCompatibleDC", "CreateDIBSection", "SelectObject", "PrintWindow") and
  // `error` its GetLastError.
  virtual std::optional<std::vector<std::uint8_t>> print_window_bits(Hwnd hwnd, int width, int height,
                                                                     std::string& step, std::uint32_t& error) = 0;
  virtual bool set_window_display_affinity(Hwnd hwnd, std::uint32_t affinity) = 0;

  // ---- hotkeys and the thread's message queue ----
  virtual bool register_hotkey(int id, std::uint32_t modifiers, std::uint32_t vk) = 0;
  virtual bool unregister_hotkey(int id) = 0;
  // PeekMessageW(PM_NOREMOVE): gives the calling thread its message queue.
  virtual void ensure_message_queue() = 0;
  // GetMessageW(no window filter, 0, 0): blocks until a message arrives.
  virtual Message get_message() = 0;
  virtual bool post_thread_message(std::uint32_t thread_id, std::uint32_t message) = 0;

  // ---- OLE and the shell's file drag ----
  virtual std::uint32_t ole_initialize() = 0;
  virtual void ole_uninitialize() = 0;
  // SHCreateItemFromParsingName(path, no bind context, IID_IShellItem).
  virtual std::uint32_t shell_item_from_path(const std::string& path, ComRef& item) = 0;
  // IShellItem::BindToHandler(no bind context, BHID_DataObject, IID_IDataObject).
  virtual std::uint32_t bind_data_object(ComRef item, ComRef& data_object) = 0;
  virtual std::uint32_t register_clipboard_format(const std::string& name) = 0;
  // GlobalAlloc(GMEM_MOVEABLE, 4), GlobalLock, the DWORD written, GlobalUnlock, then
  // IDataObject::SetData(format, DVASPECT_CONTENT, index -1, TYMED_HGLOBAL, release = true).
  // The block is freed here unless SetData took it. The HRESULT; `step` names a failed
  // allocation ("GlobalAlloc", "GlobalLock") when no SetData happened.
  virtual std::uint32_t set_dword_data(ComRef data_object, std::uint32_t format, std::uint32_t value,
                                       std::string& step) = 0;
  // SHDoDragDrop(no window, data object, no drop source, allowed effects, out effect).
  virtual DragResult do_drag_drop(ComRef data_object, std::uint32_t allowed_effects) = 0;
  virtual void release(ComRef object) = 0;
};

// The process's layer: the real calls on Windows; elsewhere every call fails.
std::shared_ptr<Win32Api> system_win32_api();

// UTF-8 <-> UTF-16 conversions of the layer, exposed for the few callers that keep wide text.
std::u16string to_utf16(const std::string& text);
std::string to_utf8(const std::u16string& text);
// Full lower-casing of UTF-8 text, independent of the user's locale (LCMapStringEx with the
// invariant locale on Windows; elsewhere the program's own Unicode rules).
std::string lower_case(const std::string& text);

}  // namespace vv::winsys::win32
