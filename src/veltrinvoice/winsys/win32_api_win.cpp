// The real Win32 layer. Built for Windows only; every function here is one call (or one fixed
// open-query-close sequence) and reports what the system answered.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <ole2.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstring>

#include "veltrinvoice/winsys/win32_api.h"

namespace vv::winsys::win32 {

namespace {

// Handles pass through intptr_t in both directions, so a value widened to 64 bits by from_hwnd
// converts back to the same handle in a 32-bit build too.
HWND to_hwnd(Hwnd h) { return reinterpret_cast<HWND>(static_cast<std::intptr_t>(h)); }
Hwnd from_hwnd(HWND h) { return static_cast<Hwnd>(reinterpret_cast<std::intptr_t>(h)); }

// wchar_t is 16 bits on Windows, so the units copy across one for one and surrogate pairs stay
// intact.
std::wstring wide(const std::string& s) {
  const std::u16string u = to_utf16(s);
  return std::wstring(u.begin(), u.end());
}
// Takes an explicit length because the system calls report one; the terminator must not be counted
// in `n`, or it would end up in the result.
std::string narrow(const wchar_t* s, std::size_t n) { return to_utf8(std::u16string(s, s + n)); }

// Entry points that older systems lack, looked up once.
template <class F>
F lookup(const wchar_t* module, const char* name) {
  HMODULE m = ::GetModuleHandleW(module);
  if (!m) m = ::LoadLibraryW(module);
  return m ? reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(m, name))) : nullptr;
}

using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
using DwmGetWindowAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, PVOID, DWORD);
using SetWindowDisplayAffinityFn = BOOL(WINAPI*)(HWND, DWORD);

// The LPARAM carries the address of the caller's vector. EnumWindows returns only after the walk,
// so the vector outlives these callbacks.
BOOL CALLBACK collect_top(HWND hwnd, LPARAM lp) {
  reinterpret_cast<std::vector<Hwnd>*>(lp)->push_back(from_hwnd(hwnd));
  return TRUE;
}

// Carries both the output and its bound through the single LPARAM that EnumChildWindows passes on.
struct ChildWalk {
  std::vector<Hwnd>* out;
  std::size_t limit;
};
BOOL CALLBACK collect_child(HWND hwnd, LPARAM lp) {
  auto* w = reinterpret_cast<ChildWalk*>(lp);
  if (w->out->size() >= w->limit) return FALSE;
  w->out->push_back(from_hwnd(hwnd));
  // Returning FALSE as soon as the vector is full ends the walk without a further callback. The
  // limit counts entries that were there before: with limit 3 and one entry already present, two
  // children are added.
  return w->out->size() < w->limit ? TRUE : FALSE;
}

// Has no data members; the state behind it belongs to the system and much of it is per thread. The
// last error, the message queue, hotkeys registered without a window and OLE initialisation all
// belong to the calling thread, so calls that depend on one another must come from the same one.
class RealWin32Api final : public Win32Api {
 public:
  std::uint32_t last_error() override { return ::GetLastError(); }
  void set_last_error(std::uint32_t code) override { ::SetLastError(code); }

  std::uint32_t current_process_id() override { return ::GetCurrentProcessId(); }
  std::uint32_t current_thread_id() override { return ::GetCurrentThreadId(); }

  std::string process_image_path(std::uint32_t pid, std::uint32_t capacity) override {
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return {};
    std::wstring buf(capacity, L'\0');
    // Goes in as the buffer's capacity in characters and comes back as the path's length without
    // the terminator, which is the count narrow needs. A buffer that is too small makes the query
    // fail, and the result stays empty.
    DWORD size = capacity;
    std::string out;
    if (::QueryFullProcessImageNameW(h, 0, buf.data(), &size)) out = narrow(buf.data(), size);
    ::CloseHandle(h);
    return out;
  }

  // The nested steps fall through to the handle closes instead of returning early, so a failure at
  // any step leaves `level` empty without leaking a handle.
  std::optional<std::uint32_t> process_integrity_level(std::uint32_t pid) override {
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return std::nullopt;
    std::optional<std::uint32_t> level;
    HANDLE token = nullptr;
    if (::OpenProcessToken(process, TOKEN_QUERY, &token)) {
      // The first call has no buffer and is expected to fail; its purpose is to fill in `size`. A
      // size still at 0 means there is nothing to read.
      DWORD size = 0;
      ::GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
      if (size > 0) {
        // The label's SID pointer points into this same buffer, so the level has to be read while
        // `buf` is alive.
        std::vector<unsigned char> buf(size);
        if (::GetTokenInformation(token, TokenIntegrityLevel, buf.data(), size, &size)) {
          auto* label = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buf.data());
          PUCHAR count = ::GetSidSubAuthorityCount(label->Label.Sid);
          // The integrity level is the SID's last sub-authority. S-1-16-8192 has a count of 1, so
          // index 0 is read and gives 8192. The count check keeps the index from wrapping below
          // zero.
          if (count && *count > 0) level = *::GetSidSubAuthority(label->Label.Sid, *count - 1u);
        }
      }
      ::CloseHandle(token);
    }
    ::CloseHandle(process);
    return level;
  }

  // An empty vector means that nothing listens in this address family, while nullopt means that
  // the query failed.
  std::optional<std::vector<TcpListener>> tcp_listeners(bool ipv6) override {
    const ULONG family = ipv6 ? AF_INET6 : AF_INET;
    std::vector<unsigned char> buf;
    DWORD size = 0;
    // Starts as the retry code so that the loop runs at least once.
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between the sizing call and the read; a few rounds settle it.
    for (int round = 0; round < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++round) {
      // The first round passes a size of 0 and learns the needed size; the one-byte buffer merely
      // provides a valid pointer. Later rounds resize to what the previous call reported, which
      // leaves up to three reads after the sizing call.
      buf.resize(size ? size : 1);
      rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    // GetExtendedTcpTable returns its error instead of setting the last error, so it is stored
    // there for callers of last_error. A table still growing after the fourth round ends here with
    // ERROR_INSUFFICIENT_BUFFER.
    if (rc != NO_ERROR) {
      ::SetLastError(rc);
      return std::nullopt;
    }
    std::vector<TcpListener> out;
    // dwLocalPort holds the port in network byte order in its low 16 bits.
    auto port_of = [](DWORD p) { return static_cast<std::uint16_t>(((p & 0xFF) << 8) | ((p >> 8) & 0xFF)); };
    if (!ipv6) {
      const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        TcpListener l;
        std::memcpy(l.address.data(), &row.dwLocalAddr, 4);
        l.port = port_of(row.dwLocalPort);
        l.pid = row.dwOwningPid;
        out.push_back(l);
      }
    } else {
      const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
        TcpListener l;
        l.ipv6 = true;
        std::memcpy(l.address.data(), row.ucLocalAddr, 16);
        l.port = port_of(row.dwLocalPort);
        l.pid = row.dwOwningPid;
        out.push_back(l);
      }
    }
    return out;
  }

  std::int16_t get_async_key_state(int vk) override { return ::GetAsyncKeyState(vk); }
  std::uint32_t map_virtual_key(std::uint32_t vk) override { return ::MapVirtualKeyW(vk, MAPVK_VK_TO_VSC); }
  std::uint32_t send_key_input(std::uint16_t vk, std::uint16_t scan, bool up) override {
    // Zeroing the record leaves the time field at 0, which has the system supply the timestamp.
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.wScan = scan;
    // Without KEYEVENTF_SCANCODE the virtual key decides which key is sent, and the scan code just
    // travels with it.
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    return ::SendInput(1, &in, sizeof(INPUT));
  }
  int input_record_size() override { return static_cast<int>(sizeof(INPUT)); }
  std::int16_t vk_key_scan(char32_t ch) override {
    if (ch > 0xFFFF) return -1;  // one UTF-16 unit is all VkKeyScanW takes
    return ::VkKeyScanW(static_cast<WCHAR>(ch));
  }

  Hwnd foreground_window() override { return from_hwnd(::GetForegroundWindow()); }
  WindowOwner window_owner(Hwnd hwnd) override {
    DWORD pid = 0;
    const DWORD tid = ::GetWindowThreadProcessId(to_hwnd(hwnd), &pid);
    // A failed lookup reports process 0 as well, so a caller never sees a process id without a
    // thread.
    return {tid, tid ? pid : 0};
  }
  bool is_window(Hwnd hwnd) override { return ::IsWindow(to_hwnd(hwnd)) != 0; }
  bool is_iconic(Hwnd hwnd) override { return ::IsIconic(to_hwnd(hwnd)) != 0; }
  bool is_window_visible(Hwnd hwnd) override { return ::IsWindowVisible(to_hwnd(hwnd)) != 0; }
  bool is_hung_app_window(Hwnd hwnd) override { return ::IsHungAppWindow(to_hwnd(hwnd)) != 0; }
  // ShowWindow returns whether the window was visible before, so false means it had been hidden,
  // not that the call failed.
  bool show_window(Hwnd hwnd, int command) override { return ::ShowWindow(to_hwnd(hwnd), command) != 0; }
  bool attach_thread_input(std::uint32_t from, std::uint32_t to, bool attach) override {
    return ::AttachThreadInput(from, to, attach ? TRUE : FALSE) != 0;
  }
  bool bring_window_to_top(Hwnd hwnd) override { return ::BringWindowToTop(to_hwnd(hwnd)) != 0; }
  bool set_foreground_window(Hwnd hwnd) override { return ::SetForegroundWindow(to_hwnd(hwnd)) != 0; }
  // The result is the previously active window, and 0 can also mean that there was none.
  Hwnd set_active_window(Hwnd hwnd) override { return from_hwnd(::SetActiveWindow(to_hwnd(hwnd))); }
  std::optional<GuiThreadInfo> gui_thread_info(std::uint32_t thread_id) override {
    GUITHREADINFO info{};
    // The call fails unless the structure's size is set beforehand.
    info.cbSize = sizeof info;
    if (!::GetGUIThreadInfo(thread_id, &info)) return std::nullopt;
    return GuiThreadInfo{from_hwnd(info.hwndFocus), from_hwnd(info.hwndCaret)};
  }
  std::string class_name(Hwnd hwnd, int capacity) override {
    // A zero or negative capacity still gets a one-character buffer; cast directly, a negative one
    // would ask for an enormous allocation.
    std::wstring buf(static_cast<std::size_t>(capacity > 0 ? capacity : 1), L'\0');
    const int n = ::GetClassNameW(to_hwnd(hwnd), buf.data(), capacity);
    return n > 0 ? narrow(buf.data(), static_cast<std::size_t>(n)) : std::string();
  }
  int window_text_length(Hwnd hwnd) override { return ::GetWindowTextLengthW(to_hwnd(hwnd)); }
  // The capacity includes the terminator, so a title of 10 units needs 11 to come back whole; a
  // longer title is cut short. An empty title and a failure both give an empty string.
  std::string window_text(Hwnd hwnd, int capacity) override {
    std::wstring buf(static_cast<std::size_t>(capacity > 0 ? capacity : 1), L'\0');
    const int n = ::GetWindowTextW(to_hwnd(hwnd), buf.data(), capacity);
    return n > 0 ? narrow(buf.data(), static_cast<std::size_t>(n)) : std::string();
  }
  std::optional<Rect> window_rect(Hwnd hwnd) override {
    RECT r{};
    if (!::GetWindowRect(to_hwnd(hwnd), &r)) return std::nullopt;
    return Rect{r.left, r.top, r.right, r.bottom};
  }
  // 0 can be a genuine value as well as a failure. To tell them apart, call set_last_error(0)
  // first and look at last_error afterwards.
  std::int32_t window_long(Hwnd hwnd, int index) override { return ::GetWindowLongW(to_hwnd(hwnd), index); }
  // Appends to `out` without clearing it.
  bool enum_windows(std::vector<Hwnd>& out) override {
    return ::EnumWindows(collect_top, reinterpret_cast<LPARAM>(&out)) != 0;
  }
  bool enum_child_windows(Hwnd parent, std::size_t limit, std::vector<Hwnd>& out) override {
    ChildWalk walk{&out, limit};
    // A vector that is already full skips the walk altogether, which also covers a limit of 0.
    if (out.size() >= limit) return true;
    ::EnumChildWindows(to_hwnd(parent), collect_child, reinterpret_cast<LPARAM>(&walk));
    return true;  // EnumChildWindows' own result is not specified
  }
  std::optional<Point> cursor_pos() override {
    POINT p{};
    if (!::GetCursorPos(&p)) return std::nullopt;
    return Point{p.x, p.y};
  }
  Hwnd window_from_point(Point p) override {
    return from_hwnd(::WindowFromPoint(POINT{static_cast<LONG>(p.x), static_cast<LONG>(p.y)}));
  }
  Hwnd ancestor(Hwnd hwnd, unsigned flags) override { return from_hwnd(::GetAncestor(to_hwnd(hwnd), flags)); }
  Hwnd next_window(Hwnd hwnd, unsigned command) override { return from_hwnd(::GetWindow(to_hwnd(hwnd), command)); }
  std::optional<Point> screen_to_client(Hwnd hwnd, Point p) override {
    POINT pt{static_cast<LONG>(p.x), static_cast<LONG>(p.y)};
    if (!::ScreenToClient(to_hwnd(hwnd), &pt)) return std::nullopt;
    return Point{pt.x, pt.y};
  }
  Hwnd child_window_from_point_ex(Hwnd parent, Point client, unsigned flags) override {
    // The point is in the parent's client coordinates, so a screen position has to go through
    // screen_to_client first. A point inside the parent but over no matching child gives the
    // parent itself; one outside gives 0.
    return from_hwnd(::ChildWindowFromPointEx(to_hwnd(parent),
                                              POINT{static_cast<LONG>(client.x), static_cast<LONG>(client.y)}, flags));
  }
  bool post_message(Hwnd hwnd, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) override {
    // True means the message was queued, not that the window has handled it.
    return ::PostMessageW(to_hwnd(hwnd), message, static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam)) != 0;
  }

  std::optional<Point> monitor_origin(Hwnd hwnd) override {
    HMONITOR m = ::MonitorFromWindow(to_hwnd(hwnd), MONITOR_DEFAULTTONEAREST);
    if (!m) return std::nullopt;
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    if (!::GetMonitorInfoW(m, &info)) return std::nullopt;
    // Virtual-screen coordinates, which are negative for a monitor placed left of or above the
    // primary one.
    return Point{info.rcMonitor.left, info.rcMonitor.top};
  }
  std::optional<std::uint32_t> dpi_for_window(Hwnd hwnd) override {
    // The static keeps a failed lookup too, so a missing entry point is not searched for again.
    static const auto fn = lookup<GetDpiForWindowFn>(L"user32.dll", "GetDpiForWindow");
    if (!fn) return std::nullopt;
    return fn(to_hwnd(hwnd));
  }
  std::optional<std::uint32_t> dpi_for_window_monitor(Hwnd hwnd) override {
    static const auto fn = lookup<GetDpiForMonitorFn>(L"shcore.dll", "GetDpiForMonitor");
    HMONITOR m = ::MonitorFromWindow(to_hwnd(hwnd), MONITOR_DEFAULTTONEAREST);
    if (!fn || !m) return std::nullopt;
    UINT x = 0, y = 0;
    // The output values are meaningful only with S_OK, so any other result is reported as none.
    if (fn(m, 0 /* MDT_EFFECTIVE_DPI */, &x, &y) != S_OK) return std::nullopt;
    return x;
  }
  std::uint32_t dwm_cloaked(Hwnd hwnd, std::uint32_t& cloaked) override {
    static const auto fn = lookup<DwmGetWindowAttributeFn>(L"dwmapi.dll", "DwmGetWindowAttribute");
    // Returns before `cloaked` is written. Once the entry point exists it is written even when the
    // call fails, so callers must check the HRESULT before trusting the value.
    if (!fn) return static_cast<std::uint32_t>(E_NOTIMPL);
    DWORD v = 0;
    const HRESULT hr = fn(to_hwnd(hwnd), 14 /* DWMWA_CLOAKED */, &v, sizeof v);
    cloaked = v;
    return static_cast<std::uint32_t>(hr);
  }
  std::uint32_t dwm_frame_bounds(Hwnd hwnd, Rect& bounds) override {
    static const auto fn = lookup<DwmGetWindowAttributeFn>(L"dwmapi.dll", "DwmGetWindowAttribute");
    if (!fn) return static_cast<std::uint32_t>(E_NOTIMPL);
    RECT r{};
    const HRESULT hr = fn(to_hwnd(hwnd), 9 /* DWMWA_EXTENDED_FRAME_BOUNDS */, &r, sizeof r);
    // Written whatever the HRESULT says; a failed call that leaves `r` alone gives an empty
    // rectangle at the origin.
    bounds = Rect{r.left, r.top, r.right, r.bottom};
    return static_cast<std::uint32_t>(hr);
  }
  std::optional<std::vector<std::uint8_t>> print_window_bits(Hwnd hwnd, int width, int height, std::string& step,
                                                             std::uint32_t& error) override {
    HDC screen = ::GetDC(nullptr);
    if (!screen) {
      step = "GetDC";
      error = ::GetLastError();
      return std::nullopt;
    }
    std::optional<std::vector<std::uint8_t>> out;
    HDC mem = ::CreateCompatibleDC(screen);
    HBITMAP bitmap = nullptr;
    HGDIOBJ previous = nullptr;
    // Runs once; `break` serves as a jump to the shared cleanup below. Each failing step stores
    // its name and error before breaking, because the cleanup calls could change the last error.
    do {
      if (!mem) {
        step = "CreateCompatibleDC";
        error = ::GetLastError();
        break;
      }
      struct {
        BITMAPINFOHEADER header;
        DWORD colours[3];
      } info{};
      info.header.biSize = sizeof(BITMAPINFOHEADER);
      info.header.biWidth = width;
      // A negative height puts the top row first in memory; a positive one would give the image
      // bottom-up.
      info.header.biHeight = -height;  // rows top-down
      info.header.biPlanes = 1;
      info.header.biBitCount = 32;
      info.header.biCompression = BI_RGB;
      void* bits = nullptr;
      // `bits` points at memory that belongs to the bitmap, so it is valid only until
      // DeleteObject.
      bitmap = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS, &bits, nullptr, 0);
      if (!bitmap || !bits) {
        step = "CreateDIBSection";
        error = ::GetLastError();
        break;
      }
      // The memory DC draws into whichever bitmap is selected, so this must come before
      // PrintWindow. The bitmap it replaces is kept for the cleanup.
      previous = ::SelectObject(mem, bitmap);
      if (!previous || previous == HGDI_ERROR) {
        // Cleared so that the cleanup does not try to select HGDI_ERROR back into the DC.
        previous = nullptr;
        step = "SelectObject";
        error = ::GetLastError();
        break;
      }
      if (!::PrintWindow(to_hwnd(hwnd), mem, 2 /* PW_RENDERFULLCONTENT */)) {
        step = "PrintWindow";
        error = ::GetLastError();
        break;
      }
      const auto* p = static_cast<const std::uint8_t*>(bits);
      // Copies the pixels while the bitmap still exists. Rows of 32-bit pixels need no padding, so
      // 200 x 100 takes exactly 80,000 bytes.
      out.emplace(p, p + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    } while (false);
    // The order matters: a bitmap cannot be deleted while it is selected into a DC, so the old one
    // goes back first, then the DC goes, then the bitmap.
    if (previous) ::SelectObject(mem, previous);
    if (mem) ::DeleteDC(mem);
    if (bitmap) ::DeleteObject(bitmap);
    ::ReleaseDC(nullptr, screen);
    return out;
  }
  bool set_window_display_affinity(Hwnd hwnd, std::uint32_t affinity) override {
    static const auto fn = lookup<SetWindowDisplayAffinityFn>(L"user32.dll", "SetWindowDisplayAffinity");
    // No system call has run to set an error, so one is set here and last_error explains the false
    // result.
    if (!fn) {
      ::SetLastError(ERROR_PROC_NOT_FOUND);
      return false;
    }
    return fn(to_hwnd(hwnd), affinity) != 0;
  }

  bool register_hotkey(int id, std::uint32_t modifiers, std::uint32_t vk) override {
    // With no window, WM_HOTKEY goes to the queue of the thread that registered it. get_message
    // and unregister_hotkey must therefore run on that same thread.
    return ::RegisterHotKey(nullptr, id, modifiers, vk) != 0;
  }
  bool unregister_hotkey(int id) override { return ::UnregisterHotKey(nullptr, id) != 0; }
  // Call this on the listening thread before another thread uses post_thread_message on it, since
  // posting to a thread without a queue fails.
  void ensure_message_queue() override {
    MSG msg;
    ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  }
  Message get_message() override {
    // Zeroed so that the copied fields are defined even when GetMessageW returns -1 without
    // filling them in.
    MSG msg{};
    const BOOL r = ::GetMessageW(&msg, nullptr, 0, 0);
    return {static_cast<int>(r), msg.message, static_cast<std::uint64_t>(msg.wParam),
            static_cast<std::int64_t>(msg.lParam)};
  }
  bool post_thread_message(std::uint32_t thread_id, std::uint32_t message) override {
    return ::PostThreadMessageW(thread_id, message, 0, 0) != 0;
  }

  // S_FALSE means that OLE was already initialised on this thread; it still counts as a success
  // and needs its own ole_uninitialize.
  std::uint32_t ole_initialize() override { return static_cast<std::uint32_t>(::OleInitialize(nullptr)); }
  void ole_uninitialize() override { ::OleUninitialize(); }
  std::uint32_t shell_item_from_path(const std::string& path, ComRef& item) override {
    IShellItem* p = nullptr;
    const HRESULT hr = ::SHCreateItemFromParsingName(wide(path).c_str(), nullptr, IID_IShellItem,
                                                     reinterpret_cast<void**>(&p));
    // The caller now holds a reference and must give it back through `release`; after a failure
    // the value is 0.
    item = reinterpret_cast<ComRef>(p);
    return static_cast<std::uint32_t>(hr);
  }
  std::uint32_t bind_data_object(ComRef item, ComRef& data_object) override {
    IDataObject* p = nullptr;
    // `item` is dereferenced without a check, so it must come from a successful
    // shell_item_from_path. The data object carries its own reference and is released separately.
    const HRESULT hr = reinterpret_cast<IShellItem*>(item)->BindToHandler(nullptr, BHID_DataObject, IID_IDataObject,
                                                                           reinterpret_cast<void**>(&p));
    data_object = reinterpret_cast<ComRef>(p);
    return static_cast<std::uint32_t>(hr);
  }
  std::uint32_t register_clipboard_format(const std::string& name) override {
    return ::RegisterClipboardFormatW(wide(name).c_str());
  }
  // Ownership of the block changes hands midway: until SetData succeeds, each failure path must
  // free it here; afterwards the data object frees it.
  std::uint32_t set_dword_data(ComRef data_object, std::uint32_t format, std::uint32_t value,
                               std::string& step) override {
    HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, sizeof(DWORD));
    if (!block) {
      step = "GlobalAlloc";
      return static_cast<std::uint32_t>(E_OUTOFMEMORY);
    }
    void* p = ::GlobalLock(block);
    if (!p) {
      ::GlobalFree(block);
      step = "GlobalLock";
      return static_cast<std::uint32_t>(E_OUTOFMEMORY);
    }
    const DWORD v = value;
    // The pointer is valid only between GlobalLock and GlobalUnlock, so the value is written
    // before the block is unlocked and handed over.
    std::memcpy(p, &v, sizeof v);
    ::GlobalUnlock(block);
    FORMATETC fmt{static_cast<CLIPFORMAT>(format), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = block;
    medium.pUnkForRelease = nullptr;
    // TRUE hands the block over to the data object on success. Freeing it here as well would
    // release it twice.
    const HRESULT hr = reinterpret_cast<IDataObject*>(data_object)->SetData(&fmt, &medium, TRUE);
    if (hr != S_OK) ::GlobalFree(block);  // the object took ownership only on success
    return static_cast<std::uint32_t>(hr);
  }
  DragResult do_drag_drop(ComRef data_object, std::uint32_t allowed_effects) override {
    DWORD effect = 0;
    const HRESULT hr =
        ::SHDoDragDrop(nullptr, reinterpret_cast<IDataObject*>(data_object), nullptr, allowed_effects, &effect);
    return {static_cast<std::uint32_t>(hr), effect};
  }
  void release(ComRef object) override {
    // Accepts 0, so callers can release a reference that was never filled in.
    if (object) reinterpret_cast<IUnknown*>(object)->Release();
  }
};

}  // namespace

// Maps twice, first to learn the length and then to write, because lower-casing need not keep the
// number of units.
std::string lower_case(const std::string& text) {
  const std::wstring in = wide(text);
  // LCMapStringEx rejects a length of 0, so empty text is answered before the call.
  if (in.empty()) return {};
  const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in.data(), static_cast<int>(in.size()),
                                nullptr, 0, nullptr, nullptr, 0);
  // If the length cannot be determined, the text comes back with its case unchanged rather than
  // empty.
  if (n <= 0) return text;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in.data(), static_cast<int>(in.size()), out.data(), n,
                  nullptr, nullptr, 0);
  // The source length was given explicitly, so the output has no terminator and its whole size is
  // text.
  return narrow(out.data(), out.size());
}

std::shared_ptr<Win32Api> system_win32_api() {
  // Created on first use and shared from then on; initialising a local static is thread-safe in
  // C++.
  static const auto api = std::make_shared<RealWin32Api>();
  return api;
}

}  // namespace vv::winsys::win32
