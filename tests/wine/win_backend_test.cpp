// The Windows backend's decisions over the real Win32 calls of Wine, aimed at a foreign
// application (support/apps/win32_target.h) in a second process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "veltrinvoice/winsys/win_desktop.h"
#include "veltrinvoice/winsys/win_keyboard.h"
#include "win32_target.h"
#include "wine_support.h"

namespace vv::winsys::win {
namespace {

namespace target = wine_test::target;
using namespace std::chrono_literals;
using wine_test::log_has;
using wine_test::pump_until;

std::string read_shared(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(h);
  return out;
}

Hwnd id(HWND h) { return static_cast<Hwnd>(reinterpret_cast<std::intptr_t>(h)); }

// The foreign application, started from a copy named VV_Target.EXE so that its identity shows
// the lower-casing of the executable's name.
class TargetApp {
 public:
  TargetApp() {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    dir_ = std::wstring(tmp) + L"vv-target-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(dir_.c_str(), nullptr);
    exe_ = dir_ + L"\\VV_Target.EXE";
    log_ = dir_ + L"\\target.log";
    DeleteFileW(log_.c_str());
    const std::wstring self = wine_test::self_exe();
    CopyFileW(self.c_str(), exe_.c_str(), FALSE);  // a hard link would report the original's name
    started_ = wine_test::start_child(child_, exe_, L"--child target \"" + log_ + L"\"");
    if (started_) ready_ = pump_until([&] { return has("ready "); }, 15s);
    std::istringstream ready(line_with("ready "));
    std::string word;
    while (ready >> word) {
      const auto eq = word.find('=');
      if (eq != std::string::npos)
        windows_[word.substr(0, eq)] = reinterpret_cast<HWND>(std::stoull(word.substr(eq + 1), nullptr, 16));
    }
  }
  ~TargetApp() {
    if (child_.running()) TerminateProcess(child_.pi.hProcess, 9);
    child_.wait(5000);
    DeleteFileW(exe_.c_str());
    DeleteFileW(log_.c_str());
    RemoveDirectoryW(dir_.c_str());
  }
  bool ok() const { return started_ && ready_ && windows_.size() == 10; }
  HWND operator[](const std::string& name) const { return windows_.at(name); }
  DWORD pid() const { return child_.pi.dwProcessId; }
  std::string log() const { return read_shared(log_); }
  bool has(const std::string& text) const { return log().find(text) != std::string::npos; }
  std::string line_with(const std::string& text) const {
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) return line;
    return {};
  }
  // Asks the application to move its focus and waits until it did.
  bool focus(unsigned request, const std::string& done) {
    const auto before = log().size();
    PostMessageW(windows_.at("main"), request, 0, 0);
    return pump_until([&] { return log().find(done, before) != std::string::npos; });
  }

 private:
  wine_test::Child child_;
  std::wstring dir_, exe_, log_;
  bool started_ = false, ready_ = false;
  std::map<std::string, HWND> windows_;
};

// A window of this process (of a class of its own: a STATIC control is transparent to hit
// tests).
const wchar_t* own_class() {
  static const bool registered = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VVOwnWindow";
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    return RegisterClassW(&wc) != 0;
  }();
  (void)registered;
  return L"VVOwnWindow";
}

struct OwnWindow {
  HWND hwnd;
  OwnWindow(RECT r, DWORD ex = 0, DWORD style = WS_OVERLAPPEDWINDOW | WS_VISIBLE)
      : hwnd(CreateWindowExW(ex, own_class(), L"vv own", style, r.left, r.top, r.right - r.left, r.bottom - r.top,
                             nullptr, nullptr, nullptr, nullptr)) {
    pump_until([] { return false; }, 50ms);
  }
  ~OwnWindow() {
    if (hwnd) DestroyWindow(hwnd);
  }
};

// Waits the way the app's settle does: this thread's messages keep flowing meanwhile (it owns
// the clipboard the target reads).
void pump_for(double seconds) {
  pump_until([] { return false; }, std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
}

WinDesktop make_desktop() { return WinDesktop(win32::system_win32_api(), pump_for); }

// Puts our window in front, then switches to the target's main window: from there the switch
// has to cross processes. Our window stays open: closing it would let the window manager move
// the focus again.
bool switch_to(WinDesktop& desk, const OwnWindow& own, HWND main) {
  SetForegroundWindow(own.hwnd);
  if (!pump_until([&] { return GetForegroundWindow() == own.hwnd; }, 3s)) return false;
  return desk._win_reactivate_hwnd(id(main)) && pump_until([&] { return GetForegroundWindow() == main; }, 3s);
}

RECT window_rect(HWND h) {
  RECT r{};
  GetWindowRect(h, &r);
  return r;
}

// A screen point inside the main window's client area that no child covers.
POINT free_client_point(HWND main) {
  POINT p{100, 200};
  ClientToScreen(main, &p);
  return p;
}

void send_key(WORD vk, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  ASSERT_EQ(SendInput(1, &in, sizeof in), 1u);
}

bool set_clipboard_text(const std::wstring& text) {
  if (!OpenClipboard(nullptr)) return false;
  EmptyClipboard();
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
  bool ok = false;
  if (block) {
    std::copy(text.c_str(), text.c_str() + text.size() + 1, static_cast<wchar_t*>(GlobalLock(block)));
    GlobalUnlock(block);
    ok = SetClipboardData(CF_UNICODETEXT, block) != nullptr;
    if (!ok) GlobalFree(block);
  }
  CloseClipboard();
  return ok;
}

bool down(int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; }

TEST(WinBackendPaste, CtrlStillHeldIsReleasedAndTheEditGetsTheText) {
  TargetApp app;
  ASSERT_TRUE(app.ok());
  WinDesktop desk = make_desktop();
  OwnWindow own({20, 500, 220, 650});
  ASSERT_TRUE(switch_to(desk, own, app["main"]));
  ASSERT_TRUE(app.focus(target::kFocusEdit, "focus edit"));
  ASSERT_TRUE(set_clipboard_text(L"hello from vv"));
  EXPECT_EQ(desk._win_active_info(), "class='VVTargetMain' title=<9 chars> pid=" + std::to_string(app.pid()) +
                                         " ours=False focusClass='Edit' caret=True");

  send_key(VK_CONTROL, false);  // the Ctrl of the shortcut that ended the recording
  ASSERT_TRUE(down(VK_LCONTROL));
  wine_test::clear_log();
  EXPECT_TRUE(desk._send_paste_windows());
  EXPECT_TRUE(log_has("info: auto-insert: released held modifiers [0xa2]"));
  EXPECT_TRUE(pump_until([&] { return app.has("text hello from vv"); }));
  for (int vk : {VK_CONTROL, VK_LCONTROL, VK_RCONTROL, int{'V'}}) EXPECT_FALSE(down(vk)) << vk;
  // The release of the held Ctrl reached the EDIT before the chord.
  const std::string log = app.log();
  const auto v = log.find("key down 0x56");
  ASSERT_NE(v, std::string::npos);
  EXPECT_NE(log.rfind("key up 0x11", v), std::string::npos);
}

TEST(WinBackendFocus, VerifiedSwitchRefusalAndTheEditableProbe) {
  TargetApp app;
  ASSERT_TRUE(app.ok());
  WinDesktop desk = make_desktop();
  OwnWindow own({200, 200, 500, 400});
  SetForegroundWindow(own.hwnd);
  ASSERT_TRUE(pump_until([&] { return GetForegroundWindow() == own.hwnd; }));

  // Our own window: never switched to, never pasted into, never re-asserted.
  EXPECT_FALSE(desk._win_reactivate_hwnd(id(own.hwnd)));
  EXPECT_TRUE(desk._foreground_is_own());
  EXPECT_EQ(desk._win_focused_is_editable(), false);
  EXPECT_FALSE(desk._win_reactivate_foreground());

  EXPECT_TRUE(desk._win_reactivate_hwnd(id(app["main"])));
  EXPECT_EQ(GetForegroundWindow(), app["main"]);
  EXPECT_FALSE(desk._foreground_is_own());
  EXPECT_TRUE(desk._win_reactivate_foreground());
  ASSERT_TRUE(app.focus(target::kFocusEdit, "focus edit"));
  EXPECT_EQ(desk._win_focused_is_editable(), true);
  ASSERT_TRUE(app.focus(target::kFocusButton, "focus button"));
  EXPECT_EQ(desk._win_focused_is_editable(), false);

  // A minimised window is restored and confirmed; a closed one refused.
  EXPECT_TRUE(desk._win_reactivate_hwnd(id(app["min"])));
  EXPECT_FALSE(IsIconic(app["min"]));
  const HWND closed = OwnWindow({0, 0, 50, 50}).hwnd;
  EXPECT_FALSE(desk._win_reactivate_hwnd(id(closed)));
}

TEST(WinBackendIdentity, ForegroundAppAndTargetClassNames) {
  TargetApp app;
  ASSERT_TRUE(app.ok());
  WinDesktop desk = make_desktop();
  OwnWindow own({20, 500, 220, 650});
  ASSERT_TRUE(switch_to(desk, own, app["main"]));
  ASSERT_TRUE(app.focus(target::kFocusEdit, "focus edit"));

  const auto fg = desk.foreground_app();
  ASSERT_TRUE(fg);
  EXPECT_EQ(fg->platform, "win");
  EXPECT_EQ(fg->app_id, "vv_target.exe");
  EXPECT_EQ(fg->name, "VV_Target");
  EXPECT_TRUE(fg->exe.size() > 14 && fg->exe.substr(fg->exe.size() - 14) == "\\VV_Target.EXE") << fg->exe;
  EXPECT_EQ(fg->win_class, "VVTargetMain");
  EXPECT_EQ(fg->title, "vv target");
  EXPECT_EQ(fg->pid, std::int64_t{app.pid()});
  EXPECT_EQ(desk.foreground_ref(), id(app["main"]));

  // The crowd window: its class, 95 of its 120 children, the executable, the focused control.
  const auto names = desk._target_class_names(id(app["crowd"]));
  ASSERT_EQ(names.size(), 98u);
  EXPECT_EQ(names[0], "VVTargetCrowd");
  EXPECT_EQ(std::count(names.begin(), names.end(), "Static"), 95);
  EXPECT_EQ(names[96], "VV_Target.EXE");
  EXPECT_EQ(names[97], "Edit");

  // Every Wine process runs at one level: nothing blocks, and the elevation reading agrees.
  const auto level = desk._integrity_level(GetCurrentProcessId());
  ASSERT_TRUE(level);
  EXPECT_EQ(desk._integrity_level(app.pid()), level);
  EXPECT_FALSE(desk.target_blocks_injection(std::nullopt));
  EXPECT_EQ(desk.is_elevated(), *level >= 0x3000);
  EXPECT_EQ(desk.hotkey_main_key_down("<ctrl>+<space>"), false);
}

TEST(WinBackendList, ToolTinyMinimisedAndOwnWindowsAreAbsent) {
  TargetApp app;
  ASSERT_TRUE(app.ok());
  WinDesktop desk = make_desktop();
  OwnWindow own({300, 300, 700, 600});
  // DWM is not there: the cloaked query fails, which must leave windows in.
  std::uint32_t cloaked = 0;
  EXPECT_NE(desk.api().dwm_cloaked(id(app["main"]), cloaked), win32::kSOk);

  const auto rows = desk.list_windows(true, ScreenTable{});
  auto row_of = [&](HWND h) -> const WinRow* {
    for (const auto& r : rows)
      if (r.handle == id(h)) return &r;
    return nullptr;
  };
  const WinRow* main = row_of(app["main"]);
  ASSERT_NE(main, nullptr);
  const RECT wr = window_rect(app["main"]);
  EXPECT_EQ(main->rect, (LogicalRect{wr.left, wr.top, wr.right - wr.left, wr.bottom - wr.top}));
  EXPECT_EQ(main->app_id, "vv_target.exe");
  EXPECT_EQ(main->title, "vv target");
  EXPECT_EQ(main->pid, std::int64_t{app.pid()});
  EXPECT_NE(row_of(app["crowd"]), nullptr);
  for (const char* absent : {"tool", "tiny", "min"}) EXPECT_EQ(row_of(app[absent]), nullptr) << absent;
  EXPECT_EQ(row_of(own.hwnd), nullptr);

  const auto rects = desk.list_windows(false, ScreenTable{});
  EXPECT_EQ(rects.size(), rows.size());
  EXPECT_TRUE(std::all_of(rects.begin(), rects.end(), [](const WinRow& r) { return r.title.empty(); }));

  // Wine has no capture exclusion: the caller is told so and hides its window instead.
  wine_test::clear_log();
  EXPECT_FALSE(desk.exclude_from_capture(id(own.hwnd), true));
  EXPECT_TRUE(log_has("warning: SetWindowDisplayAffinity failed: error"));
}

// A window painted in the target's fill, owned by a thread of its own that pumps its messages.
// PrintWindow sends the window a WM_PRINT carrying our device context; Wine cannot hand a
// device context to another process (the foreign target renders black here), so the window
// lives in this process, on another thread, as an application's window on Windows would be
// served by its own thread.
class FilledWindow {
 public:
  FilledWindow(RECT r) {
    thread_ = std::thread([this, r] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = DefWindowProcW;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"VVFilledWindow";
      wc.hbrBackground = CreateSolidBrush(target::kFill);
      RegisterClassW(&wc);
      HWND h = CreateWindowExW(0, L"VVFilledWindow", L"vv filled", WS_OVERLAPPEDWINDOW | WS_VISIBLE, r.left, r.top,
                               r.right - r.left, r.bottom - r.top, nullptr, nullptr, nullptr, nullptr);
      thread_id_ = GetCurrentThreadId();
      hwnd_ = h;
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
      DestroyWindow(h);
    });
    pump_until([&] { return hwnd_.load() != nullptr; });
  }
  ~FilledWindow() {
    PostThreadMessageW(thread_id_.load(), WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND hwnd() const { return hwnd_.load(); }

 private:
  std::atomic<HWND> hwnd_{nullptr};
  std::atomic<DWORD> thread_id_{0};
  std::thread thread_;
};

TEST(WinBackendGrab, ACoveredWindowShowsItsOwnFill) {
  WinDesktop desk = make_desktop();
  FilledWindow filled({150, 150, 550, 450});
  ASSERT_NE(filled.hwnd(), nullptr);
  const RECT wr = window_rect(filled.hwnd());
  OwnWindow cover(wr, WS_EX_TOPMOST, WS_POPUP | WS_VISIBLE);
  const POINT p = free_client_point(filled.hwnd());
  ASSERT_EQ(WindowFromPoint(p), cover.hwnd);

  // No frame bounds here: the window rectangle is the grab's.
  Rect bounds;
  EXPECT_NE(desk.api().dwm_frame_bounds(id(filled.hwnd()), bounds), win32::kSOk);
  const auto grab = desk.grab_window(id(filled.hwnd()), ScreenTable{});
  ASSERT_TRUE(grab);
  EXPECT_EQ(grab->rect, (LogicalRect{wr.left, wr.top, wr.right - wr.left, wr.bottom - wr.top}));
  EXPECT_EQ(grab->width, wr.right - wr.left);
  EXPECT_EQ(grab->ratio, 1.0);
  const auto* px = &grab->bgrx[(static_cast<std::size_t>(p.y - wr.top) * grab->width + (p.x - wr.left)) * 4];
  EXPECT_EQ(px[0], 0x60);
  EXPECT_EQ(px[1], 0xA0);
  EXPECT_EQ(px[2], 0x20);

  ShowWindow(filled.hwnd(), SW_MINIMIZE);
  pump_until([&] { return IsIconic(filled.hwnd()) != 0; });
  EXPECT_FALSE(desk.grab_window(id(filled.hwnd()), ScreenTable{}));
}

TEST(WinBackendScroll, WheelMessagesAsTheTargetReceivesThem) {
  TargetApp app;
  ASSERT_TRUE(app.ok());
  WinDesktop desk = make_desktop();
  const RECT wr = window_rect(app["main"]);
  auto packed = [](long x, long y) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(((y & 0xFFFF) << 16) | (x & 0xFFFF)));
    return std::string(buf);
  };
  const long cx = wr.left + (wr.right - wr.left) / 2, cy = wr.top + (wr.bottom - wr.top) / 2;

  EXPECT_EQ(desk.scroll_window(id(app["main"]), 3, std::nullopt, std::nullopt, false, false), (WinScroll{true, ""}));
  EXPECT_TRUE(pump_until([&] {
    return app.has("wheel main msg=0x20a wparam=0xfe980000 lparam=" + packed(cx, cy));
  })) << app.log();
  EXPECT_EQ(desk.scroll_window(id(app["main"]), -2, std::nullopt, std::nullopt, true, false), (WinScroll{true, ""}));
  EXPECT_TRUE(pump_until([&] { return app.has("wheel main msg=0x20e wparam=0xff100000 lparam=" + packed(cx, cy)); }))
      << app.log();

  // `deep` aims at the innermost child under the point.
  const RECT leaf = window_rect(app["leaf"]);
  const LogicalPoint size{double(wr.right - wr.left), double(wr.bottom - wr.top)};
  const LogicalPoint at{double(leaf.left + 10 - wr.left), double(leaf.top + 10 - wr.top)};
  EXPECT_EQ(desk.scroll_window(id(app["main"]), -1, size, at, false, true), (WinScroll{true, ""}));
  EXPECT_TRUE(pump_until([&] {
    return app.has("wheel leaf msg=0x20a wparam=0x780000 lparam=" + packed(leaf.left + 10, leaf.top + 10));
  })) << app.log();

  EXPECT_EQ(desk.scroll_window(id(app["min"]), 1, std::nullopt, std::nullopt, false, false),
            (WinScroll{false, "minimised"}));
  const HWND closed = OwnWindow({0, 0, 50, 50}).hwnd;
  EXPECT_EQ(desk.scroll_window(id(closed), 1, std::nullopt, std::nullopt, false, false), (WinScroll{false, "gone"}));
}

TEST(WinBackendCursor, OurPopupUnderTheCursorIsSeenThrough) {
  TargetApp app;
  ASSERT_TRUE(app.ok());
  WinDesktop desk = make_desktop();
  const POINT p = free_client_point(app["main"]);
  ASSERT_TRUE(SetCursorPos(p.x, p.y));
  OwnWindow popup({p.x - 40, p.y - 40, p.x + 40, p.y + 40}, WS_EX_TOPMOST, WS_POPUP | WS_VISIBLE);
  ASSERT_EQ(WindowFromPoint(p), popup.hwnd);
  EXPECT_EQ(desk.window_at_cursor(), id(app["main"]));
}


// ---- the key sender ----

TEST(WinKeySender, CombosTranslateToVirtualKeysInWrittenOrder) {
  WinKeySender keys;
  const std::pair<const char*, std::vector<std::uint32_t>> cases[] = {
      {"<enter>", {0x0D}},
      {"<ctrl>+<enter>", {0x11, 0x0D}},
      {"<shift>+<alt>+a", {0x10, 0x12, 'A'}},
      {"<cmd>+<f24>", {0x5B, 0x87}},
      {"<ctrl>+/", {0x11, 0xBF}},
  };
  for (const auto& [combo, vks] : cases) {
    std::vector<std::uint32_t> got;
    for (const WinKey& k : keys.parse(combo)) got.push_back(k.vk);
    EXPECT_EQ(got, vks) << combo;
  }
  for (const char* bad : {"", "<ctrl>+", "a++b", "<f25>", "<nope>"})
    EXPECT_THROW(keys.parse(bad), std::invalid_argument) << bad;
}

TEST(WinKeySender, ComboReachesTheFocusedEditPressedInOrderReleasedInReverse) {
  TargetApp app;
  ASSERT_TRUE(app.ok());
  WinDesktop desk = make_desktop();
  OwnWindow own({20, 500, 220, 650});
  ASSERT_TRUE(switch_to(desk, own, app["main"]));
  ASSERT_TRUE(app.focus(target::kFocusEdit, "focus edit"));

  WinKeySender keys;
  const auto parsed = keys.parse("<shift>+k");
  for (const auto& k : parsed) keys.press(k);
  for (auto it = parsed.rbegin(); it != parsed.rend(); ++it) keys.release(*it);
  ASSERT_TRUE(pump_until([&] { return app.has("key up 0x10"); }));
  EXPECT_TRUE(app.has("text K"));
  const std::string log = app.log();
  const auto shift_down = log.find("key down 0x10"), k_down = log.find("key down 0x4b");
  const auto k_up = log.find("key up 0x4b"), shift_up = log.find("key up 0x10");
  ASSERT_NE(shift_down, std::string::npos);
  ASSERT_NE(k_down, std::string::npos);
  ASSERT_NE(k_up, std::string::npos);
  EXPECT_LT(shift_down, k_down);
  EXPECT_LT(k_down, k_up);
  EXPECT_LT(k_up, shift_up);
  EXPECT_FALSE(down(VK_SHIFT));
}

TEST(WinKeySender, HeldModifiersAreNamedAndReleased) {
  WinKeySender keys;
  send_key(VK_CONTROL, false);
  send_key(VK_SHIFT, false);
  ASSERT_TRUE(pump_until([] { return down(VK_LCONTROL) && down(VK_LSHIFT); }));
  const auto held = keys.held_modifiers();
  EXPECT_NE(std::find(held.begin(), held.end(), "ctrl_l"), held.end());
  EXPECT_NE(std::find(held.begin(), held.end(), "shift_l"), held.end());
  keys.release_held_modifiers();
  EXPECT_TRUE(pump_until([] { return !down(VK_CONTROL) && !down(VK_SHIFT); }));
  EXPECT_TRUE(keys.held_modifiers().empty());
}

UINT WINAPI refuse_input(UINT, LPINPUT, int) {
  SetLastError(ERROR_ACCESS_DENIED);
  return 0;
}

// A window of higher integrity in front makes SendInput take nothing: the press says so.
TEST(WinKeySender, RefusedSendInputThrowsWithTheSystemError) {
  WinKeySender keys;
  const auto a = keys.parse("a").front();
  void* real = wine_test::replace_import("user32.dll", "SendInput", reinterpret_cast<void*>(&refuse_input));
  ASSERT_NE(real, nullptr);
  std::string what;
  try {
    keys.press(a);
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  wine_test::replace_import("user32.dll", "SendInput", real);
  EXPECT_EQ(what, "SendInput refused to press a (error 5)");
}

}  // namespace
}  // namespace vv::winsys::win
