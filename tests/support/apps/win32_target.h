#pragma once
// A tiny foreign Win32 application for the Windows tests (played by the Windows test program
// with `--child target <log>`): a main window painted in one colour holding an EDIT, a BUTTON
// and a three-level child tree, beside a tool window, a 10-pixel window, a minimised window and
// a window with a crowd of children. It appends what it receives to the log file, one line
// each:
//   ready main=<hwnd> edit=… button=… pane=… list=… leaf=… tool=… tiny=… min=… crowd=…
//   key down|up 0x<vk>                 (keys reaching the EDIT)
//   text <the EDIT's text>             (after every change)
//   wheel <main|pane|list|leaf> msg=0x<message> wparam=0x<wparam> lparam=0x<lparam>
//   focus edit|button                  (after a focus request)
#include <cstdint>

namespace vv::wine_test::target {

// The main window's fill (a COLORREF: 0x00BBGGRR).
inline constexpr std::uint32_t kFill = 0x0060A020;  // R 0x20, G 0xA0, B 0x60
// Posted to the main window: move the keyboard focus to the BUTTON or the EDIT.
inline constexpr unsigned kFocusButton = 0x8000 + 1;  // WM_APP + 1
inline constexpr unsigned kFocusEdit = 0x8000 + 2;
// Children of the crowd window.
inline constexpr int kCrowd = 120;

// Runs the application until it is killed; the log goes to `log_path`.
int run(const wchar_t* log_path);

}  // namespace vv::wine_test::target
