// The foreign Win32 application of the Windows tests (see win32_target.h). Built into the
// Windows test program, which plays it as a child process.
#include "win32_target.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace vv::wine_test::target {

namespace {

// Plays a foreign application: a set of windows whose procedures append what reaches them (keys,
// wheel turns, text changes, focus requests) to a log file, one line per event. run() opens that
// log first, since the procedures write to it, then registers the classes, builds the windows and
// hooks the edit control. It pumps messages until the main window has stayed in front, logs a
// "ready" line carrying the window handles, and stays in the message loop. The globals carry the
// log, the controls and the wanted focus from run() to the window procedures.
HANDLE g_log = INVALID_HANDLE_VALUE;
HWND g_edit = nullptr, g_button = nullptr, g_focus = nullptr;
WNDPROC g_edit_proc = nullptr;

void log_line(const std::string& line) {
  const std::string text = line + "\n";
  DWORD n = 0;
  WriteFile(g_log, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

std::string hex(unsigned long long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", v);
  return buf;
}

std::string handle(HWND h) { return hex(static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(h))); }

// Converts in two passes, the first only measuring: a lone "é" is one wide character but needs n =
// 2 bytes. Empty text returns early because WideCharToMultiByte treats a length of 0 as an error.
std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Returns true when the message was a wheel turn, and callers then answer 0 instead of calling
// DefWindowProcW, which would pass the turn on to the parent. So a turn over the leaf is logged
// once, as "leaf", and not again for list, pane and main.
bool log_wheel(const char* who, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg != WM_MOUSEWHEEL && msg != WM_MOUSEHWHEEL) return false;
  log_line(std::string("wheel ") + who + " msg=" + hex(msg) + " wparam=" + hex(static_cast<unsigned long long>(wp)) +
           " lparam=" + hex(static_cast<unsigned long long>(lp)));
  return true;
}

// Logs keys, then forwards each message to the control's previous procedure, without which the
// edit would neither type nor paint.
LRESULT CALLBACK edit_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN) log_line("key down " + hex(wp));
  if (msg == WM_KEYUP || msg == WM_SYSKEYUP) log_line("key up " + hex(wp));
  return CallWindowProcW(g_edit_proc, hwnd, msg, wp, lp);
}

LRESULT CALLBACK main_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (log_wheel("main", msg, wp, lp)) return 0;
  switch (msg) {
    case WM_SETFOCUS:
      // Activation gives the focus to the main window itself, so it is handed on to the control
      // chosen last. g_focus is still null while run() is creating the windows.
      if (g_focus) SetFocus(g_focus);
      return 0;
    case WM_COMMAND:
      if (reinterpret_cast<HWND>(lp) == g_edit && HIWORD(wp) == EN_CHANGE) {
        // The extra element holds the terminator, which the second resize drops: "abc" gets 4
        // elements, GetWindowTextW returns 3, and 3 remain.
        std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(g_edit)) + 1, L'\0');
        text.resize(static_cast<std::size_t>(GetWindowTextW(g_edit, text.data(), static_cast<int>(text.size()))));
        log_line("text " + narrow(text));
      }
      return 0;
    case kFocusButton:
    case kFocusEdit:
      // Stored before SetFocus so that a later reactivation of the main window returns to the same
      // control.
      g_focus = msg == kFocusButton ? g_button : g_edit;
      SetFocus(g_focus);
      log_line(msg == kFocusButton ? "focus button" : "focus edit");
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

// N indexes names, so it must be 0 to 2. Each instantiation is a separate procedure that a class
// can register.
template <int N>
LRESULT CALLBACK tree_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  static const char* const names[] = {"pane", "list", "leaf"};
  if (log_wheel(names[N], msg, wp, lp)) return 0;
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void register_class(const wchar_t* name, WNDPROC proc, HBRUSH brush) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = name;
  wc.hbrBackground = brush;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  RegisterClassW(&wc);
}

HWND make(DWORD ex, const wchar_t* cls, const wchar_t* title, DWORD style, int x, int y, int w, int h,
          HWND parent = nullptr) {
  return CreateWindowExW(ex, cls, title, style, x, y, w, h, parent, nullptr, GetModuleHandleW(nullptr), nullptr);
}

}  // namespace

int run(const wchar_t* log_path) {
  // Append access puts each write at the end of the file, existing content is kept, and the
  // sharing flags let another process read the log meanwhile.
  g_log = CreateFileW(log_path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (g_log == INVALID_HANDLE_VALUE) return 3;
  const auto plain = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  register_class(L"VVTargetMain", main_proc, CreateSolidBrush(kFill));
  register_class(L"VVPane", tree_proc<0>, plain);
  register_class(L"VVList", tree_proc<1>, plain);
  register_class(L"VVLeaf", tree_proc<2>, plain);
  for (const wchar_t* cls : {L"VVTargetTool", L"VVTargetTiny", L"VVTargetMin", L"VVTargetCrowd"})
    register_class(cls, DefWindowProcW, plain);

  // The main window comes last, so that the window manager, which focuses what it maps,
  // leaves it in front.
  const DWORD child = WS_CHILD | WS_VISIBLE;
  HWND tool = make(WS_EX_TOOLWINDOW, L"VVTargetTool", L"vv tool", WS_POPUP | WS_CAPTION | WS_VISIBLE, 650, 100, 200, 150);
  HWND tiny = make(0, L"VVTargetTiny", L"vv tiny", WS_POPUP | WS_VISIBLE, 650, 300, 10, 10);
  HWND min = make(0, L"VVTargetMin", L"vv minimised", WS_OVERLAPPEDWINDOW, 650, 350, 200, 150);
  ShowWindow(min, SW_SHOWMINNOACTIVE);
  HWND crowd = make(0, L"VVTargetCrowd", L"vv crowd", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 900, 100, 300, 200);
  // Lays the children out 20 to a row, 4 pixels apart: i = 45 lands at x = 20, y = 8.
  for (int i = 0; i < kCrowd; ++i) make(0, L"STATIC", L"", child, (i % 20) * 4, (i / 20) * 4, 3, 3, crowd);

  HWND main = make(0, L"VVTargetMain", L"vv target", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 480, 360);
  g_edit = make(0, L"EDIT", L"", child | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 10, 10, 200, 24, main);
  g_button = make(0, L"BUTTON", L"Press", child | WS_TABSTOP | BS_PUSHBUTTON, 10, 44, 100, 24, main);
  HWND pane = make(0, L"VVPane", L"", child, 230, 10, 220, 280, main);
  HWND list = make(0, L"VVList", L"", child, 20, 20, 180, 240, pane);
  HWND leaf = make(0, L"VVLeaf", L"", child, 20, 20, 140, 200, list);
  g_edit_proc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(g_edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(edit_proc)));
  g_focus = g_edit;

  // Ready once the window manager has settled on the main window: in front for 250 ms on
  // end (or after 3 s). It focuses what it maps, some time after the mapping.
  MSG msg;
  const DWORD deadline = GetTickCount() + 3000;
  DWORD since = GetTickCount();
  // Losing the foreground restarts the 250 ms count: if that is last seen 400 ms in, the loop ends
  // at about 650 ms.
  while (GetTickCount() < deadline && GetTickCount() - since < 250) {
    if (GetForegroundWindow() != main) {
      SetForegroundWindow(main);
      since = GetTickCount();
    }
    // These windows belong to this thread, so activation and focus messages take effect only if
    // they are dispatched while waiting.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // Sleeps at most 10 ms, less if input arrives, so the foreground check repeats without
    // spinning.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  SetFocus(g_edit);
  log_line("ready main=" + handle(main) + " edit=" + handle(g_edit) + " button=" + handle(g_button) +
           " pane=" + handle(pane) + " list=" + handle(list) + " leaf=" + handle(leaf) + " tool=" + handle(tool) +
           " tiny=" + handle(tiny) + " min=" + handle(min) + " crowd=" + handle(crowd));

  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

}  // namespace vv::wine_test::target
