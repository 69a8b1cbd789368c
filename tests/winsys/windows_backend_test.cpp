// The Windows backend in the toolkit's types, and text insertion taking its Windows route,
// both over a scripted Win32 layer.
#include "veltrinvoice/winsys/windows_backend.h"

#include <gtest/gtest.h>

#include <QThread>

#include <thread>

#include "support/fake_win32_api.h"
#include "support/gui_app.h"
#include "support/log_files.h"
#include "veltrinvoice/winsys/keyboard.h"
#include "veltrinvoice/winsys/text_insert.h"
#include "veltrinvoice/winsys/win_hotkeys.h"

namespace vv::winsys {
namespace {

using test::FakeWin32Api;
using test::FakeWindow;
using test::kFakeOwnPid;
using win32::Hwnd;
using win32::Rect;

// The thread id is the process id plus one, the same rule that Backend::add applies to its
// windows.
constexpr std::uint32_t kPid = 900, kTid = 901;

// Pairs a scripted Win32 layer with the backend under test, so a test can arrange windows through
// api and read the effect through ws.
struct Backend {
  std::shared_ptr<FakeWin32Api> api = std::make_shared<FakeWin32Api>();
  // Must stay below api: members are initialised in declaration order, and this one takes the
  // pointer. The callbacks return at once, so a wait routed through them costs the test no time.
  WindowsWindowSystem ws{api, [](double) {}, [](std::chrono::milliseconds) {}};

  // Adds a window, or a child when parent is given, and returns the handle the fake assigned.
  // Different pids make windows belong to different programs.
  Hwnd add(const std::string& cls, Rect rect, std::uint32_t pid = kPid, Hwnd parent = 0) {
    FakeWindow w;
    w.parent = parent;
    w.cls = cls;
    w.title = cls;
    w.pid = pid;
    w.tid = pid + 1;
    w.rect = rect;
    return api->add(std::move(w));
  }
};

TEST(WindowsBackend, AnswersAsTheWindowsBackend) {
  Backend b;
  EXPECT_EQ(b.ws.name(), "windows");
  for (bool q : {b.ws.can_synth_paste(), b.ws.can_refocus(), b.ws.can_identify_app(), b.ws.can_relaunch_elevated(),
                 b.ws.can_hold_to_talk(), b.ws.can_list_windows(), b.ws.can_grab_window(), b.ws.can_scroll_window(),
                 b.ws.can_focus_window(), b.ws.implements_list_window_rects(), b.ws.has_input_permission(),
                 b.ws.has_screen_permission(), b.ws.can_capture_screen()})
    EXPECT_TRUE(q);
  EXPECT_EQ(b.ws.scroll_style(), "posted");
  auto listener = b.ws.create_hotkey_listener({{"<ctrl>+<shift>+1", [] {}}});
  // The cast yields null for a missing listener as well as for one of another type, so one check
  // covers both.
  ASSERT_NE(dynamic_cast<Win32HotkeyListener*>(listener.get()), nullptr);
  EXPECT_FALSE(listener->is_alive());  // handed out idle
  EXPECT_EQ(b.ws.drag_file("C:\\nothing.png"), "unsupported");  // OLE is not scripted
}

TEST(WindowsBackend, TargetsAndTheirCapability) {
  Backend b;
  const Hwnd code = b.add("Chrome_WidgetWin_1", {0, 0, 800, 600});
  b.add("Chrome_RenderWidgetHostHWND", {0, 0, 800, 600}, kPid, code);
  // Image paths are looked up by process id. This file name makes the verdict text, while the same
  // window class under chrome.exe below gives image.
  b.api->image_paths[kPid] = "C:\\Programs\\Code.exe";
  // No image path is set for this process, so the dialog's verdict is reached without a program
  // name.
  const Hwnd dialog = b.add("#32770", {0, 0, 300, 200}, 300);
  b.add("Edit", {0, 0, 100, 20}, 300, dialog);
  const Hwnd chrome = b.add("Chrome_WidgetWin_1", {0, 0, 800, 600}, 500);
  b.api->image_paths[500] = "C:\\Google\\chrome.exe";

  b.api->foreground = code;
  EXPECT_EQ(b.ws.foreground_ref(), TargetRef{std::int64_t{code}});
  EXPECT_EQ(b.ws.target_capability(), "text");  // an editor on a web renderer
  EXPECT_TRUE(b.ws.target_web_surface());
  // An explicit reference is judged on its own, although the editor is still the foreground
  // window.
  EXPECT_EQ(b.ws.target_capability(std::int64_t{dialog}), "text");
  EXPECT_FALSE(b.ws.target_web_surface(std::int64_t{dialog}));
  EXPECT_EQ(b.ws.target_capability(std::int64_t{chrome}), "image");

  // References this backend never hands out, and nothing in front.
  for (const TargetRef& foreign : {TargetRef{std::string("com.apple.Terminal")}, TargetRef{std::int64_t{0}},
                                   TargetRef{std::int64_t{-7}}}) {
    // The editor is still in front and would answer text, so unknown proves that a foreign
    // reference does not fall back to the foreground window.
    EXPECT_EQ(b.ws.target_capability(foreign), "unknown");
    EXPECT_FALSE(b.ws.target_web_surface(foreign));
    EXPECT_FALSE(b.ws.refocus(foreign));
    EXPECT_FALSE(b.ws.target_blocks_injection(foreign));
  }
  b.api->foreground = 0;
  EXPECT_TRUE(is_null_ref(b.ws.foreground_ref()));
  EXPECT_EQ(b.ws.target_capability(), "unknown");
  EXPECT_TRUE(is_null_ref(b.ws.window_at_cursor()));
}

TEST(WindowsBackend, RowsAndGrabsInTheToolkitsTypes) {
  ASSERT_NE(test::gui_app(), nullptr);
  Backend b;
  const Hwnd w = b.add("Viewer", {10, 20, 310, 220});
  // Rect holds left, top, right and bottom, QRect a position and a size. The window is thus
  // 300x200, and its visible frame is 308 - 12 = 296 by 218 - 20 = 198. Rows report the first,
  // grabs the second.
  b.api->window(w).frame = Rect{12, 20, 308, 218};
  b.api->image_paths[kPid] = "C:\\Viewer\\Viewer.exe";

  const auto rows = b.ws.list_windows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rect, QRect(10, 20, 300, 200));
  EXPECT_EQ(rows[0].handle, std::int64_t{w});
  // The id is the file name of the program's path, in lower case.
  EXPECT_EQ(rows[0].app_id, "viewer.exe");
  EXPECT_EQ(b.ws.list_window_rects(), std::vector<QRect>{QRect(10, 20, 300, 200)});

  // The picture is cut to the frame, which starts 12 - 10 = 2 pixels to the right of the window
  // and level with its top. Pixel (0, 5) of the result is therefore (2, 5) of the render, which
  // gives the blue 2 and green 5 expected below.
  const auto grab = b.ws.grab_window(rows[0]);
  ASSERT_TRUE(grab);
  EXPECT_EQ(grab->rect, QRect(12, 20, 296, 198));
  EXPECT_EQ(grab->image.format(), QImage::Format_RGB32);
  EXPECT_EQ(grab->image.size(), QSize(296, 198));
  EXPECT_EQ(grab->image.devicePixelRatio(), 1.0);
  // The fake's render: B is the render's x, G its y, R fixed; the undefined fourth byte opaque.
  EXPECT_EQ(grab->image.pixel(0, 5), qRgb(0x40, 5, 2));
  EXPECT_EQ(qAlpha(grab->image.pixel(3, 3)), 255);

  WindowRow no_handle = rows[0];
  no_handle.handle.reset();
  EXPECT_FALSE(b.ws.grab_window(no_handle));
  // Scrolling is supported here, so a row without a handle is reported as "gone", where backends
  // that cannot scroll answer "unsupported".
  EXPECT_EQ(b.ws.scroll_window(no_handle, 1), (ScrollResult{false, "gone"}));

  // The row's logical rectangle scales `at`: its right edge is the window's last pixel.
  EXPECT_EQ(b.ws.scroll_window(rows[0], 1, QPoint(300, 0)), (ScrollResult{true, ""}));
  ASSERT_EQ(b.api->posted.size(), 1u);
  // The message packs screen coordinates, y in the high 16 bits and x in the low. The point's x
  // gives 10 + 300 = 310, one past the window, and is held to 309; y is the window's top, 20.
  EXPECT_EQ(b.api->posted[0].lparam, (20 << 16) | 309);
  EXPECT_TRUE(b.ws.exclude_from_capture(static_cast<std::uintptr_t>(w)));
}

TEST(WindowsBackend, OffTheGuiThreadTheLastScreenTableStandsIn) {
  ASSERT_NE(test::gui_app(), nullptr);
  Backend b;
  // This call has to come first and on the GUI thread: it leaves behind the table that the worker
  // thread gets below.
  const auto on_gui = b.ws._qt_screens_by_origin();
  ASSERT_FALSE(on_gui.screens.empty());
  ASSERT_TRUE(on_gui.primary);
  win::ScreenTable off;
  // Joining before the checks makes the worker's write to off visible here.
  std::thread([&] { off = b.ws._qt_screens_by_origin(); }).join();
  ASSERT_EQ(off.screens.size(), on_gui.screens.size());
  EXPECT_EQ(off.screens[0].geometry, on_gui.screens[0].geometry);
  EXPECT_EQ(off.primary->ratio, on_gui.primary->ratio);
}

// Text insertion with the Windows glue installed over the fake, as it runs on Windows.
class WindowsTextInsert : public ::testing::Test {
 protected:
  void SetUp() override {
    set_keyboard_facility(nullptr);  // Windows has no second key sender here
    backend_ = std::make_shared<WindowsWindowSystem>(api_, [](double) {}, [](std::chrono::milliseconds) {});
    detail::install(backend_);
    // The glue is a separate object from the backend but shares api_, so the foreground window and
    // the key events are the same for both.
    _set_windows_glue(std::make_shared<win::WinDesktop>(api_, [](double) {}, [](std::chrono::milliseconds) {}));
    target_ = add("Notepad", kPid);
    FakeWindow edit;
    edit.parent = target_;
    edit.cls = "Edit";
    edit.pid = kPid;
    edit.tid = kTid;
    edit_ = api_->add(edit);
    // The pair is the focused window and the window that owns the caret. The edit field holds
    // both, which marks it as a place to type.
    api_->gui_threads[kTid] = {edit_, edit_};
    // Equal levels let input through; a test raises the target's level above ours to have it
    // blocked.
    api_->integrity = {{kFakeOwnPid, 0x2000}, {kPid, 0x2000}};
    api_->foreground = target_;
  }
  // Glue, backend and keyboard facility are all process-wide and would otherwise leak this fake
  // into later tests.
  void TearDown() override {
    _set_windows_glue(nullptr);
    reset_cache();
    reset_keyboard_facility();
  }
  Hwnd add(const std::string& cls, std::uint32_t pid) {
    FakeWindow w;
    w.cls = cls;
    w.pid = pid;
    // Windows of our own process must also carry our own thread id, or the fake would describe an
    // impossible owner.
    w.tid = pid == kFakeOwnPid ? test::kFakeOwnThread : kTid;
    w.rect = {0, 0, 500, 400};
    return api_->add(w);
  }

  // GoogleTest builds a new fixture object for each test, so every test starts with an empty key
  // record.
  std::shared_ptr<FakeWin32Api> api_ = std::make_shared<FakeWin32Api>();
  std::shared_ptr<WindowsWindowSystem> backend_;
  Hwnd target_ = 0, edit_ = 0;
};

TEST_F(WindowsTextInsert, PastesThroughSendInput) {
  test::process_log_lines();
  // The log is shared by the whole process; the count taken here limits the search below to lines
  // written by this insertion.
  const auto before = test::process_log_lines().size();
  EXPECT_EQ(insert_at_cursor("hello ", true), PasteOutcome::PASTED);
  // Ctrl+V takes four events, a press and a release for each key. The next check shows that
  // neither key is left held down.
  EXPECT_EQ(api_->key_events.size(), 4u);
  EXPECT_TRUE(api_->keys_down.empty());
  const auto lines = test::process_log_lines();
  std::string text;
  for (auto i = before; i < lines.size(); ++i) text += lines[i] + "\n";
  // The title is logged as a length and not as text; the fixture sets none, hence 0. The focus
  // class comes from the child field, not from the Notepad window.
  EXPECT_NE(text.find("auto-insert: target class='Notepad' title=<0 chars> pid=900 ours=False focusClass='Edit' caret=True"),
            std::string::npos);
  EXPECT_NE(text.find("auto-insert: Ctrl+V injected via SendInput"), std::string::npos);
  EXPECT_TRUE(backend_->synth_paste());
}

TEST_F(WindowsTextInsert, OurOwnWindowElevatedTargetsAndRefusedInput) {
  // Our own window in front: smart mode finds no target, insert mode refuses the chord.
  api_->foreground = add("Qt663QWindowIcon", kFakeOwnPid);
  EXPECT_EQ(insert_at_cursor("x", true), PasteOutcome::NO_TARGET);
  // With the smart check off, the insertion gets past the target test and is stopped later, so the
  // outcome is FAILED and not NO_TARGET.
  EXPECT_EQ(insert_at_cursor("x", false), PasteOutcome::FAILED);
  EXPECT_TRUE(api_->key_events.empty());

  // An elevated window in front: nothing is sent.
  api_->foreground = target_;
  api_->integrity[kPid] = 0x3000;
  EXPECT_EQ(insert_at_cursor("x", false), PasteOutcome::BLOCKED_ELEVATED);
  EXPECT_TRUE(api_->key_events.empty());

  // SendInput refuses every event and there is no other sender.
  api_->integrity[kPid] = 0x2000;
  // These are the positions of the chord's four events, so not one of them gets through.
  api_->refuse_key_events = {0, 1, 2, 3};
  EXPECT_EQ(insert_at_cursor("x", false), PasteOutcome::FAILED);
  // The fake records refused events too: four entries mean that the whole chord was offered.
  EXPECT_EQ(api_->key_events.size(), 4u);

  // A button has the focus: smart mode leaves it alone.
  api_->key_events.clear();
  api_->window(edit_).cls = "Button";
  // Focus stays on the control but no window owns a caret, so both signs of a text field, class
  // and caret, are gone.
  api_->gui_threads[kTid] = {edit_, 0};
  EXPECT_EQ(insert_at_cursor("x", true), PasteOutcome::NO_TARGET);
  // Meaningful only because the refused events were cleared above; otherwise the four old entries
  // would still be there.
  EXPECT_TRUE(api_->key_events.empty());
}

}  // namespace
}  // namespace vv::winsys
