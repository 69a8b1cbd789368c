// The Windows backend's decisions against a scripted Win32 layer: what Wine cannot show
// (elevated targets, cloaked windows, frame bounds, mixed DPI, display affinity, hung windows,
// denied switches), every call failing in turn, windows that close in the middle of a walk,
// and zero, stale and foreign handles.
#include "veltrinvoice/winsys/win_desktop.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "support/fake_win32_api.h"
#include "support/log_files.h"

namespace vv::winsys::win {
namespace {

using namespace std::chrono_literals;
using test::FakeWin32Api;
using test::FakeWindow;
using test::kFakeOwnPid;
using test::KeyEvent;

// Desk::add gives these two ids to a window unless the test passes others, so plain windows all
// share one process and thread. Tests that need a second process use pairs of their own, such as
// 300/301 for the browser or 555/556 for the elevated window.
constexpr std::uint32_t kPid = 900, kTid = 901;
// Windows mandatory integrity levels. The tests depend on their order: a target blocks injection
// when its level is above ours, and we count as elevated from kHigh upwards.
constexpr std::uint32_t kMedium = 0x2000, kHigh = 0x3000, kSystem = 0x4000;

// A view of the process-wide log that starts at the moment of construction. Create it just before
// the step whose messages matter, because lines logged earlier, also by other tests, stay out of
// view.
class NewLogLines {
 public:
  NewLogLines() : from_(test::process_log_lines().size()) {}
  std::vector<std::string> get() const {
    auto all = test::process_log_lines();
    // If the log has become shorter than the remembered position, min moves the start to the end
    // and the result is empty instead of an iterator past the vector.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from_, all.size())), all.end()};
  }
  // Lines of this level ("WARNING", "INFO") that end with `text`.
  bool has(const std::string& level, const std::string& text) const {
    // The level is matched as an opening bracket plus the name, because the formatter pads it
    // ("[WARNING ]"). The size test must come before compare, since size() - text.size() would
    // wrap round on a line shorter than the text.
    for (const auto& line : get())
      if (line.find("[" + level) != std::string::npos && line.size() >= text.size() &&
          line.compare(line.size() - text.size(), text.size(), text) == 0)
        return true;
    return false;
  }
  // Returns the bare messages of the warning lines, so that callers can compare from the first
  // character. In "[stamp] [WARNING ] [thread] message" the first "] " after the level closes the
  // level, the next one closes the thread, and the message starts two characters later.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& line : get()) {
      const auto at = line.find("[WARNING");
      if (at == std::string::npos) continue;
      // "[stamp] [WARNING ] [thread] message"
      const auto level_end = line.find("] ", at);
      // A missing level end is passed on as npos. Adding 2 to npos would wrap to 1 and search from
      // the start of the line. A line without both brackets is returned whole rather than dropped.
      const auto thread_end = level_end == std::string::npos ? level_end : line.find("] ", level_end + 2);
      out.push_back(thread_end == std::string::npos ? line : line.substr(thread_end + 2));
    }
    return out;
  }

 private:
  size_t from_;
};

// One WinDesktop on a scripted API of its own. The waits are recorded in settles and pauses
// instead of slept, so timing can be checked exactly and the tests run at once. The callbacks
// capture this, so a Desk has to stay where it was built: a copy would still write into the old
// object.
struct Desk {
  std::shared_ptr<FakeWin32Api> api = std::make_shared<FakeWin32Api>();
  std::vector<double> settles;
  std::vector<std::chrono::milliseconds> pauses;
  // The order of the members matters: api and both vectors are constructed before desk, which
  // takes the first and is given callbacks that write into the others.
  WinDesktop desk{api, [this](double s) { settles.push_back(s); },
                  [this](std::chrono::milliseconds ms) { pauses.push_back(ms); }};

  // Adds a top-level window with ordinary defaults and returns its handle. Windows are stacked in
  // the order of these calls, the first on top, so the order in which a test adds them is part of
  // its setup.
  Hwnd add(const std::string& cls, Rect rect, std::uint32_t pid = kPid, std::uint32_t tid = kTid,
           std::function<void(FakeWindow&)> tweak = {}) {
    FakeWindow w;
    w.cls = cls;
    w.title = cls + " title";
    w.pid = pid;
    w.tid = tid;
    w.rect = rect;
    // The tweak runs last, so it can replace whatever was set above, the rectangle included. The
    // check is needed because calling an empty std::function throws.
    if (tweak) tweak(w);
    return api->add(std::move(w));
  }
  // A child takes process and thread from its parent, as controls of one dialog do. Lookups by
  // process or by GUI thread therefore give the same answer for the control and for its top-level
  // window.
  Hwnd child(Hwnd parent, const std::string& cls, Rect rect, std::function<void(FakeWindow&)> tweak = {}) {
    return add(cls, rect, api->window(parent).pid, api->window(parent).tid, [&](FakeWindow& w) {
      w.parent = parent;
      if (tweak) tweak(w);
    });
  }
  // A window of our own process. The backend must look through these when it searches for a target
  // and must refuse to activate or paste into them.
  Hwnd own(const std::string& cls, Rect rect) { return add(cls, rect, kFakeOwnPid, test::kFakeOwnThread); }
};

// A table is the list of screens followed by the primary, each with its logical rectangle and its
// ratio. At ratio 1.0 physical and logical numbers agree, so tests that use this table can compare
// rectangles directly.
const ScreenTable kOneScreen{{ScreenInfo{{0, 0, 1920, 1080}, 1.0}}, ScreenInfo{{0, 0, 1920, 1080}, 1.0}};
// A 100 % primary and, right of it, a 150 % monitor whose logical origin is its physical one.
const ScreenTable kMixedDpi{{ScreenInfo{{0, 0, 1920, 1080}, 1.0}, ScreenInfo{{1920, 0, 1707, 960}, 1.5}},
                            ScreenInfo{{0, 0, 1920, 1080}, 1.0}};

// ---- mapping math ----

TEST(WinMapping, PhysicalToLogicalRectangles) {
  // phys holds edges (left, top, right, bottom) while want holds x, y, width and height. Distances
  // from the monitor's origin are divided by the ratio and the origin is added back: for the 150 %
  // row x is 1920 + (2070 - 1920) / 1.5 = 2020 and the width is 900 / 1.5 = 600.
  struct Case {
    const char* name;
    Rect phys;
    Point monitor;
    ScreenTable screens;
    LogicalRect want;
    double ratio;
  };
  const Case cases[] = {
      {"primary at 100 %", {10, 20, 110, 220}, {0, 0}, kOneScreen, {10, 20, 100, 200}, 1.0},
      {"secondary at 150 %", {2070, 300, 2970, 900}, {1920, 0}, kMixedDpi, {2020, 200, 600, 400}, 1.5},
      // Halves go to the even neighbour; the size comes from the unrounded edges.
      {"halves to even", {5, 1, 8, 4}, {0, 0}, {{ScreenInfo{{0, 0, 100, 100}, 2.0}}, {}}, {2, 0, 2, 2}, 2.0},
      {"no screen at the origin: primary's ratio around the monitor",
       {-1180, 50, -780, 450},
       {-1280, 0},
       {{ScreenInfo{{0, 0, 1536, 864}, 1.25}}, ScreenInfo{{0, 0, 1536, 864}, 1.25}},
       {-1200, 40, 320, 320},
       1.25},
      {"no screens at all", {-5, 7, 95, 57}, {0, 0}, {}, {-5, 7, 100, 50}, 1.0},
      {"a screen reporting ratio 0", {0, 0, 30, 30}, {0, 0}, {{ScreenInfo{{0, 0, 100, 100}, 0.0}}, {}}, {0, 0, 30, 30},
       1.0},
  };
  // The returned ratio is checked along with the rectangle because grabs use it as well. The row
  // with ratio 0 must come back as 1.0, since dividing by the reported value would give no usable
  // rectangle.
  for (const auto& c : cases) {
    const auto [rect, ratio] = _map_phys_rect(c.phys, c.monitor, c.screens);
    EXPECT_EQ(rect, c.want) << c.name;
    EXPECT_EQ(ratio, c.ratio) << c.name;
  }
}

TEST(WinMapping, AimPointsAndWheelParameters) {
  // The window is 400 by 200 physical pixels. The second argument is the row's logical size and
  // the third a point inside that row; without a point the aim is the centre, (300, 300).
  const Rect w{100, 200, 500, 400};
  EXPECT_EQ(_aim_point(w, std::nullopt, std::nullopt), (Point{300, 300}));
  EXPECT_EQ(_aim_point(w, LogicalPoint{400, 200}, LogicalPoint{0, 0}), (Point{100, 200}));
  // A point beyond the row is clamped to the last pixel inside. Right and bottom are exclusive
  // edges, so 500 and 400 become 499 and 399; one more would already hit the neighbouring window.
  EXPECT_EQ(_aim_point(w, LogicalPoint{400, 200}, LogicalPoint{9999, 9999}), (Point{499, 399}));
  // The row is half as large as the window in each direction, so the point is doubled before it is
  // added to the corner: 100 + 50 * 2 = 200 and 200 + 25 * 2 = 250.
  EXPECT_EQ(_aim_point(w, LogicalPoint{200, 100}, LogicalPoint{50, 25}), (Point{200, 250}));  // a 200 % row
  // Without a row size the point is taken at scale 1, and the negative x is clamped to the left
  // edge.
  EXPECT_EQ(_aim_point(w, std::nullopt, LogicalPoint{-5, 100}), (Point{100, 300}));

  // A positive count scrolls down or right. Windows counts a vertical wheel turn upwards as
  // positive, so the sign flips for the vertical message: 3 notches give -3 * 120 = -360, which is
  // 0xFE98 as a 16-bit word. The horizontal message keeps the sign, so -2 gives -240.
  EXPECT_EQ(_wheel_params(3, 10, 20, false), (WheelParams{0x020A, 0xFE98ull << 16, (20 << 16) | 10}));  // -360
  EXPECT_EQ(_wheel_params(-2, 10, 20, true), (WheelParams{0x020E, 0xFF10ull << 16, (20 << 16) | 10}));   // -240
  EXPECT_EQ(_wheel_params(-1, 0, 0, false).wparam, 120ull << 16);
  // A monitor left of the primary: x = -100 keeps to the low word.
  EXPECT_EQ(_wheel_params(1, -100, 50, false).lparam, 0x0032FF9C);
  // Each coordinate is cut to 16 bits before packing. With y = -1 the high word is 0xFFFF and the
  // 64-bit value stays positive; without the cut the sign bits would spread over the rest of the
  // parameter and x would be lost.
  EXPECT_EQ(_wheel_params(1, 5, -1, false).lparam, 0xFFFF0005ll);
}

// ---- the window list ----

TEST(WinWindowList, ShowsOnlyVisibleForeignOrdinaryWindowsTopmostFirst) {
  Desk d;
  // This window, "Shown" and "NoDwm" have to survive the filter. The windows between them each
  // break one rule, so a wrong row in the result points to the rule that failed.
  const Hwnd editor = d.add("Notepad", {0, 0, 800, 600}, kPid, kTid, [](FakeWindow& w) { w.title = "notes.txt"; });
  // Extended style 0x80 is WS_EX_TOOLWINDOW, the mark of floating palettes that do not appear in
  // the taskbar either.
  d.add("ToolPalette", {0, 0, 200, 200}, kPid, kTid, [](FakeWindow& w) { w.ex_style = 0x80; });
  d.add("Tiny", {0, 0, 10, 10});
  d.add("Narrow", {0, 0, 15, 300});
  d.add("Minimised", {0, 0, 300, 300}, kPid, kTid, [](FakeWindow& w) { w.iconic = true; });
  d.add("Hidden", {0, 0, 300, 300}, kPid, kTid, [](FakeWindow& w) { w.visible = false; });
  d.own("OurPopup", {0, 0, 300, 300});
  d.add("Shell_TrayWnd", {0, 1040, 1920, 1080});
  d.add("Progman", {0, 0, 1920, 1080});
  // A non-zero cloaked value means the compositor hides the window although it still counts as
  // visible, as for windows on another virtual desktop. The value 0 below is a successful query
  // that says "not cloaked".
  d.add("OtherDesktop", {0, 0, 300, 300}, kPid, kTid, [](FakeWindow& w) { w.cloaked = 2; });
  const Hwnd uncloaked = d.add("Shown", {0, 0, 300, 300}, kPid, kTid, [](FakeWindow& w) { w.cloaked = 0; });
  const Hwnd unknown = d.add("NoDwm", {0, 0, 300, 300}, 0, 0);  // a failing cloaked query leaves it in
  // The upper-case extension shows the two uses of the file name: app_id is lower-cased for
  // matching, while name drops the extension and keeps the case for display.
  d.api->image_paths[kPid] = "C:\\Program Files\\Notepad++\\Notepad++.EXE";

  const auto rows = d.desk.list_windows(true, kOneScreen);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].handle, editor);
  EXPECT_EQ(rows[1].handle, uncloaked);
  EXPECT_EQ(rows[2].handle, unknown);
  EXPECT_EQ(rows[0].title, "notes.txt");
  EXPECT_EQ(rows[0].app_id, "notepad++.exe");
  EXPECT_EQ(rows[0].name, "Notepad++");
  EXPECT_EQ(rows[0].win_class, "Notepad");
  EXPECT_EQ(rows[0].pid, kPid);
  EXPECT_EQ(rows[0].rect, (LogicalRect{0, 0, 800, 600}));
  // Unreadable image and no pid: the class names it.
  EXPECT_EQ(rows[2].app_id, "");
  EXPECT_EQ(rows[2].name, "NoDwm");
  // Process id 0 stands for "unknown" in the API and becomes an empty optional, so a caller cannot
  // take it for a real process.
  EXPECT_EQ(rows[2].pid, std::nullopt);

  // Rectangles only: no title or image path is read.
  d.api->calls.clear();
  // The cheap form of the list, for callers that only need geometry. The filters still apply, so
  // the same three windows come back in the same order.
  const auto rects = d.desk.list_windows(false, kOneScreen);
  ASSERT_EQ(rects.size(), 3u);
  EXPECT_EQ(rects[0].title, "");
  EXPECT_EQ(rects[0].pid, std::nullopt);
  EXPECT_EQ(d.api->count("window_text"), 0u);
  EXPECT_EQ(d.api->count("process_image_path"), 0u);
}

TEST(WinWindowList, WindowsClosingOrFailingMidWalkArePassedOver) {
  Desk d;
  const Hwnd a = d.add("A", {0, 0, 100, 100});
  const Hwnd b = d.add("B", {0, 0, 100, 100});
  const Hwnd c = d.add("C", {0, 0, 100, 100});
  // The monitor origin selects the 150 % screen. The window is 150 pixels wide and high there,
  // which maps to 100 logical units.
  const Hwnd e = d.add("E", {1920, 0, 2070, 150}, kPid, kTid, [](FakeWindow& w) { w.monitor = Point{1920, 0}; });
  // B closes while its class is read; C's rectangle call blows up.
  d.api->before_call = [&](const std::string& call, Hwnd h) {
    // The hook runs before the scripted call answers, so B was still present when the walk reached
    // it and is gone when its class is read. Both this and the exception for C may cost one row
    // only; the walk has to go on to E.
    if (call == "class_name" && h == b) d.api->close(b);
    if (call == "window_rect" && h == c) throw std::runtime_error("gone away");
  };
  const auto rows = d.desk.list_windows(true, kMixedDpi);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].handle, a);
  EXPECT_EQ(rows[1].handle, e);
  EXPECT_EQ(rows[1].rect, (LogicalRect{1920, 0, 100, 100}));  // mapped on the 150 % screen

  // Taken after the first walk, so whatever the skipped windows logged is not searched. A failure
  // of the enumeration itself differs from a failing window: there is nothing to go on with, so
  // the result is empty and a warning is logged.
  NewLogLines log;
  d.api->throw_on = {"enum_windows"};
  EXPECT_TRUE(d.desk.list_windows(true, kOneScreen).empty());
  EXPECT_TRUE(log.has("WARNING", "list_windows failed: enum_windows broke"));
}

// ---- identity, capability, integrity ----

TEST(WinIdentity, ForegroundApplication) {
  Desk d;
  EXPECT_EQ(d.desk.foreground_ref(), std::nullopt);  // activation changing hands: nothing in front
  EXPECT_EQ(d.desk.foreground_app(), std::nullopt);

  const Hwnd code = d.add("Chrome_WidgetWin_1", {0, 0, 800, 600}, kPid, kTid,
                          [](FakeWindow& w) { w.title = "main.cpp — Project"; });
  d.api->image_paths[kPid] = "C:\\Users\\me\\AppData\\Local\\Programs\\Microsoft VS Code\\Code.exe";
  d.api->foreground = code;
  EXPECT_EQ(d.desk.foreground_ref(), code);
  EXPECT_EQ(d.desk.foreground_app(),
            (AppIdentity{"win", "code.exe", "Code", "C:\\Users\\me\\AppData\\Local\\Programs\\Microsoft VS Code\\Code.exe",
                         "Chrome_WidgetWin_1", "main.cpp — Project", kPid}));

  // An elevated application whose image path cannot be read: class and title still come.
  NewLogLines log;
  // Without the path there is no executable to derive names from. app_id and exe stay empty and
  // the class serves as display name, so the caller still gets an identity it can show.
  d.api->image_paths.clear();
  const auto elevated = d.desk.foreground_app();
  ASSERT_TRUE(elevated);
  EXPECT_EQ(elevated->app_id, "");
  EXPECT_EQ(elevated->exe, "");
  EXPECT_EQ(elevated->name, "Chrome_WidgetWin_1");
  EXPECT_EQ(elevated->title, "main.cpp — Project");
  EXPECT_TRUE(log.has("INFO", "foreground_app: exe unreadable for pid 900 (elevated/denied?), class='Chrome_WidgetWin_1' "
                              "— app_id unavailable"));

  // Neither class nor executable: no identity (the window closed under us).
  d.api->close(code);
  // The front handle now points to a closed window, so class and path are both empty. An identity
  // made only of blanks would be useless, and the result is an empty optional.
  d.api->foreground = code;
  EXPECT_EQ(d.desk.foreground_app(), std::nullopt);
}

// Injection is blocked when the target's level is strictly above ours; equal levels pass.
// Elevation looks at our own level alone. A level that cannot be read gives false for both
// answers, so that a failed query does not stop a paste that might work.
TEST(WinIdentity, IntegrityLevelsDecideInjectionAndElevation) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> ours, theirs;
    bool blocks, elevated;
  };
  const Case cases[] = {
      {"elevated target, we at medium", kMedium, kHigh, true, false},
      {"both elevated", kHigh, kHigh, false, true},
      {"a system process in front of an elevated us", kHigh, kSystem, true, true},
      {"target unreadable", kMedium, std::nullopt, false, false},
      {"our own level unreadable", std::nullopt, kHigh, false, false},
  };
  for (const auto& c : cases) {
    // A fresh desktop for each row: levels left over from the previous row would make an
    // "unreadable" row readable.
    Desk d;
    const Hwnd target = d.add("TaskManagerWindow", {0, 0, 500, 500});
    if (c.ours) d.api->integrity[kFakeOwnPid] = *c.ours;
    if (c.theirs) d.api->integrity[kPid] = *c.theirs;
    d.api->foreground = target;
    // An empty argument means the window in front and a handle means that window. Both forms must
    // agree while the target is in front.
    EXPECT_EQ(d.desk.target_blocks_injection(std::nullopt), c.blocks) << c.name;
    EXPECT_EQ(d.desk.target_blocks_injection(target), c.blocks) << c.name;
    EXPECT_EQ(d.desk.is_elevated(), c.elevated) << c.name;
    // Stale and zero handles, and nothing in front: in doubt, never blocked.
    d.api->foreground = 0;
    EXPECT_FALSE(d.desk.target_blocks_injection(std::nullopt)) << c.name;
    EXPECT_FALSE(d.desk.target_blocks_injection(Hwnd{0xDEAD0})) << c.name;
    EXPECT_FALSE(d.desk.target_blocks_injection(Hwnd{0})) << c.name;
  }
}

// The list holds the window's own class, its descendants up to a cap of 96 names in all, then the
// executable, then the class of the focused control. The last two come after the cap, so a window
// with very many children cannot crowd them out.
TEST(WinIdentity, TargetClassNamesCapDescendantsAndEndWithExeAndFocus) {
  Desk d;
  const Hwnd top = d.add("WindowsForms10.Window", {0, 0, 800, 600});
  Hwnd focus = 0;
  for (int i = 0; i < 120; ++i) {
    const Hwnd c = d.child(top, "Child" + std::to_string(i), {0, 0, 10, 10});
    // Child 110 lies beyond the cap, so its class can only get into the list through the thread's
    // focus.
    if (i == 110) focus = c;
  }
  d.api->image_paths[kPid] = "D:\\Tools\\Paint.NET\\PaintDotNet.exe";
  d.api->gui_threads[kTid] = {focus, 0};
  auto names = d.desk._target_class_names(top);
  // 98 is 1 top window + 95 children + the executable + the focused control.
  ASSERT_EQ(names.size(), 98u);
  EXPECT_EQ(names[0], "WindowsForms10.Window");
  EXPECT_EQ(names[1], "Child0");
  EXPECT_EQ(names[95], "Child94");
  EXPECT_EQ(names[96], "PaintDotNet.exe");
  EXPECT_EQ(names[97], "Child110");

  // The executable unreadable: an empty name keeps its place.
  d.api->image_paths.clear();
  d.api->gui_threads.clear();
  names = d.desk._target_class_names(top);
  // Without thread information the focus entry is left out, whereas the unreadable executable
  // keeps an empty entry. That leaves 96 + 1 = 97 names with the executable still at index 96.
  ASSERT_EQ(names.size(), 97u);
  EXPECT_EQ(names[96], "");

  // Nothing in front: no list. A stale handle: its (empty) class only, and thread 0, which
  // would answer for whatever is in front, is never asked.
  EXPECT_TRUE(d.desk._target_class_names(std::nullopt).empty());
  d.api->calls.clear();
  EXPECT_EQ(d.desk._target_class_names(Hwnd{0xBAD0}), std::vector<std::string>{""});
  EXPECT_EQ(d.api->count("gui_thread_info"), 0u);
}

TEST(WinIdentity, HoldToTalkPollsTheMainKey) {
  Desk d;
  // 0x20 is the space bar. Ctrl is not down, yet the first combination reports true: only the main
  // key is polled, so letting go of a modifier first does not end the hold.
  d.api->keys_down = {0x20};
  EXPECT_EQ(d.desk.hotkey_main_key_down("<ctrl>+<space>"), true);
  EXPECT_EQ(d.desk.hotkey_main_key_down("<ctrl>+<shift>+1"), false);
  // The result has three states. An empty optional means the key cannot be polled, which a caller
  // must not confuse with "released".
  EXPECT_EQ(d.desk.hotkey_main_key_down("<alt>+<f30>"), std::nullopt);  // no virtual key past F24
}

// ---- the window under the cursor ----

TEST(WinCursor, OurOwnWindowsAreSeenThrough) {
  Desk d;
  d.api->cursor = Point{150, 150};
  const Hwnd popup = d.own("HistoryPopup", {100, 100, 400, 400});
  // The card carries a thread id different from our other windows but the same process id. The
  // process decides what is ours, so the card must be seen through like its popup.
  d.api->add(FakeWindow{.parent = popup, .cls = "Card", .pid = kFakeOwnPid, .tid = 77, .rect = {120, 120, 200, 200}});
  d.own("DragImage", {140, 140, 160, 160});
  d.add("Elsewhere", {500, 500, 900, 900});
  // Topmost of the foreign windows at the point, but hidden; "Elsewhere" is visible but does not
  // contain the point. Both have to be passed before the terminal is reached.
  d.add("Hidden", {0, 0, 900, 900}, kPid, kTid, [](FakeWindow& w) { w.visible = false; });
  const Hwnd terminal = d.add("CASCADIA_HOSTING_WINDOW_CLASS", {0, 0, 800, 600});
  EXPECT_EQ(d.desk.window_at_cursor(), terminal);

  // Only our windows under the point, the cursor unknown, or nothing hit: no target.
  d.api->close(terminal);
  EXPECT_EQ(d.desk.window_at_cursor(), std::nullopt);
  d.api->cursor.reset();
  EXPECT_EQ(d.desk.window_at_cursor(), std::nullopt);
  d.api->cursor = Point{5000, 5000};
  EXPECT_EQ(d.desk.window_at_cursor(), std::nullopt);
}

TEST(WinCursor, TheWalkHasOneBudgetOf64Steps) {
  // The values lie on either side of the limit. With 63 windows in between the target is step 64
  // and is found; with 64 it would be step 65, and the walk gives up. Windows that miss the point
  // use up steps too, which bounds the walk on a crowded desktop.
  for (int between : {63, 64}) {
    Desk d;
    d.api->cursor = Point{10, 10};
    d.own("Popup", {0, 0, 50, 50});
    for (int i = 0; i < between; ++i) d.add("Far" + std::to_string(i), {500, 500, 600, 600});
    const Hwnd target = d.add("Target", {0, 0, 100, 100});
    // The target is the walk's step between + 1.
    EXPECT_EQ(d.desk.window_at_cursor(), between + 1 <= 64 ? std::optional<Hwnd>(target) : std::nullopt) << between;
  }
}

// ---- paste and focus glue ----

TEST(WinPasteGlue, HeldModifiersAreReleasedBeforeTheChord) {
  Desk d;
  // 0xA2 and 0xA0 are the left-hand keys, while the chord itself uses the general Ctrl, 0x11. If
  // Shift stayed down, the target would see Ctrl+Shift+V, which many applications treat as another
  // command or ignore.
  d.api->keys_down = {0xA2, 0xA0};  // the user still holds left Ctrl and left Shift
  NewLogLines log;
  EXPECT_TRUE(d.desk._send_paste_windows());
  // Each event is virtual key, scan code and whether the key goes up. The held keys are released
  // first; then Ctrl goes down before V and comes up after it.
  EXPECT_EQ(d.api->key_events, (std::vector<KeyEvent>{{0xA2, 0x1D, true},
                                                      {0xA0, 0x2A, true},
                                                      {0x11, 0x1D, false},
                                                      {0x56, 0x2F, false},
                                                      {0x56, 0x2F, true},
                                                      {0x11, 0x1D, true}}));
  EXPECT_TRUE(log.has("INFO", "auto-insert: released held modifiers [0xa2, 0xa0]"));
  // One pause of 12 ms belongs to the released modifiers and one of 20 ms to each of the four
  // chord events.
  EXPECT_EQ(d.pauses, (std::vector<std::chrono::milliseconds>{12ms, 20ms, 20ms, 20ms, 20ms}));
  EXPECT_TRUE(d.api->keys_down.empty());
}

TEST(WinPasteGlue, ARefusedEventStillSendsTheRestAndAnAbortReleasesWhatWentDown) {
  Desk d;
  // The index counts from 0, so event 0 (Ctrl down) still gets through. The sequence goes on after
  // the refusal because stopping there would leave Ctrl pressed for the whole desktop; the failure
  // shows in the return value.
  d.api->refuse_key_events = {1};  // the V press
  NewLogLines log;
  EXPECT_FALSE(d.desk._send_paste_windows());
  EXPECT_EQ(d.api->key_events.size(), 4u);
  EXPECT_TRUE(log.has("WARNING", "SendInput rejected vk=0x56 up=False (cbSize=40 err=5)"));
  EXPECT_EQ(d.pauses.size(), 4u);  // no modifier was held: no 12 ms pause
  EXPECT_TRUE(d.api->keys_down.empty());

  // The layer breaks after Ctrl went down: Ctrl is let go all the same.
  Desk e;
  // The counter makes the second send throw, the V press, when Ctrl is already down. It equals 2
  // only once, so the Ctrl release sent during the clean-up gets through.
  int sends = 0;
  e.api->before_call = [&](const std::string& call, Hwnd) {
    if (call == "send_key_input" && ++sends == 2) throw std::runtime_error("input desktop switched");
  };
  EXPECT_FALSE(e.desk._send_paste_windows());
  EXPECT_TRUE(e.api->keys_down.empty());
  EXPECT_TRUE(log.has("WARNING", "SendInput paste failed: input desktop switched"));
}

TEST(WinPasteGlue, ReassertingTheForeground) {
  Desk d;
  EXPECT_FALSE(d.desk._win_reactivate_foreground());  // nothing in front: nothing attempted

  const Hwnd own = d.own("OurButton", {0, 0, 100, 100});
  d.api->foreground = own;
  EXPECT_TRUE(d.desk._foreground_is_own());
  // Our own window in front is left alone: raising it again would not bring the user's application
  // back, and input threads are not even attached.
  EXPECT_FALSE(d.desk._win_reactivate_foreground());
  EXPECT_EQ(d.api->count("set_foreground_window"), 0u);
  EXPECT_TRUE(d.api->attachments.empty());

  const Hwnd other = d.add("Notepad", {0, 0, 500, 500});
  d.api->foreground = other;
  EXPECT_FALSE(d.desk._foreground_is_own());
  EXPECT_TRUE(d.desk._win_reactivate_foreground());
  EXPECT_EQ(d.api->count("bring_window_to_top"), 1u);
  EXPECT_EQ(d.api->count("set_active_window"), 1u);
  // Target and foreground share one thread here, so it is attached once and detached once. A
  // missing detach would leave the input state of both threads joined.
  EXPECT_EQ(d.api->attachments, (std::vector<std::pair<std::uint32_t, bool>>{{kTid, true}, {kTid, false}}));
}

TEST(WinPasteGlue, VerifiedSwitchToAStoredWindow) {
  Desk d;
  const Hwnd own = d.own("OurButton", {0, 0, 100, 100});
  const Hwnd browser = d.add("Chrome_WidgetWin_1", {0, 0, 900, 700}, 300, 301);
  // Starts minimised because such a window cannot usefully take the focus until it has been
  // restored.
  const Hwnd target = d.add("Notepad", {0, 0, 500, 500}, kPid, kTid, [](FakeWindow& w) { w.iconic = true; });
  const Hwnd sibling = d.add("NotepadFind", {0, 0, 200, 100});

  // Zero, stale and own handles: false, and nothing that changes the focus is called.
  for (Hwnd h : {Hwnd{0}, Hwnd{-4}, Hwnd{0xDEAD0}, own}) {
    // The call record is emptied for each handle, so the zero counts below speak for this handle
    // alone.
    d.api->calls.clear();
    EXPECT_FALSE(d.desk._win_reactivate_hwnd(h)) << h;
    for (const char* call : {"set_foreground_window", "bring_window_to_top", "show_window", "attach_thread_input"})
      EXPECT_EQ(d.api->count(call), 0u) << h << " " << call;
  }

  // A minimised window is restored, then confirmed. Both threads are joined and left again,
  // the foreground's first.
  d.api->foreground = browser;
  EXPECT_TRUE(d.desk._win_reactivate_hwnd(target));
  EXPECT_FALSE(d.api->window(target).iconic);
  EXPECT_EQ(d.api->foreground, target);
  // The switch was confirmed by the first look at the foreground, so no settle time was needed.
  EXPECT_TRUE(d.settles.empty());
  EXPECT_EQ(d.api->attachments,
            (std::vector<std::pair<std::uint32_t, bool>>{{kTid, true}, {301, true}, {301, false}, {kTid, false}}));

  // Windows denies the switch: ten settles of 30 ms, then a warning.
  NewLogLines log;
  // The attachments are cleared so that the last entry checked below belongs to the denied
  // attempt: threads must be detached on the failure path as well.
  d.api->attachments.clear();
  d.api->foreground = browser;
  d.api->deny_foreground = true;
  EXPECT_FALSE(d.desk._win_reactivate_hwnd(target));
  // Ten times 0.03 s is the whole patience, 0.3 s, before the switch is reported as failed.
  EXPECT_EQ(d.settles, std::vector<double>(10, 0.03));
  EXPECT_TRUE(log.has("WARNING", "target re-activation not confirmed — foreground switch denied"));
  EXPECT_EQ(d.api->attachments.back(), (std::pair<std::uint32_t, bool>{kTid, false}));

  // Another window of the target's process in front counts: processes are compared.
  d.settles.clear();
  // Switches are still denied at this point, so success can only come from comparing processes:
  // the sibling window has the target's pid. A dialog of the target in front is thus accepted.
  d.api->foreground = sibling;
  EXPECT_TRUE(d.desk._win_reactivate_hwnd(target));
  EXPECT_TRUE(d.settles.empty());
}

TEST(WinPasteGlue, EditableProbe) {
  struct Case {
    const char* name;
    std::string top_class;
    std::string focus_class;  // empty: no focused control
    bool caret = false;
    bool own = false;
    bool thread_known = true;
    // Three answers: true for a place that takes text, false for one that surely does not, and
    // empty when the probe cannot tell.
    std::optional<bool> want;
  };
  // Terminals count as editable by the class of their top window, even without a caret. Browsers
  // draw their own fields inside one control, so the class says nothing about them and the answer
  // stays open. Our own window is false even with an edit control and a caret.
  const Case cases[] = {
      {"console without caret", "ConsoleWindowClass", "", false, false, true, true},
      {"mintty terminal, focus on a pane", "mintty", "PaneView", false, false, true, true},
      {"an edit control", "#32770", "Edit", false, false, true, true},
      {"a rich edit", "WordPadClass", "RICHEDIT50W", false, false, true, true},
      {"any caret", "SomeApp", "Canvas", true, false, true, true},
      {"a browser page", "Chrome_WidgetWin_1", "Chrome_RenderWidgetHostHWND", false, false, true, std::nullopt},
      {"a plain button", "#32770", "Button", false, false, true, false},
      {"our own window", "Qt663QWindowIcon", "Edit", true, true, true, false},
      {"thread info refused", "Notepad", "Edit", false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    Desk d;
    const Hwnd top = c.own ? d.own(c.top_class, {0, 0, 500, 500}) : d.add(c.top_class, {0, 0, 500, 500});
    const Hwnd focus = c.focus_class.empty() ? 0 : d.child(top, c.focus_class, {0, 0, 100, 20});
    const std::uint32_t tid = d.api->window(top).tid;
    // The pair is focus and caret owner. The caret belongs to the focused control, or to the top
    // window when there is none. With no entry at all the thread query is refused.
    if (c.thread_known) d.api->gui_threads[tid] = {focus, c.caret ? (focus ? focus : top) : 0};
    d.api->foreground = top;
    EXPECT_EQ(d.desk._win_focused_is_editable(), c.want) << c.name;
  }
  Desk none;
  EXPECT_EQ(none.desk._win_focused_is_editable(), std::nullopt);
}

TEST(WinPasteGlue, ForegroundDescriptionForTheLog) {
  Desk d;
  const Hwnd top = d.add("Notepad", {0, 0, 500, 500}, kPid, kTid, [](FakeWindow& w) { w.title = "secret.txt"; });
  const Hwnd edit = d.child(top, "Edit", {0, 0, 100, 20});
  d.api->gui_threads[kTid] = {edit, edit};
  d.api->foreground = top;
  // The title appears only as its length, 10 for "secret.txt", because titles often contain file
  // names or message subjects that do not belong in a log.
  EXPECT_EQ(d.desk._win_active_info(),
            "class='Notepad' title=<10 chars> pid=900 ours=False focusClass='Edit' caret=True");
  // The description is built for log lines, so a failure while building it becomes its text
  // instead of an exception in the middle of a paste.
  d.api->throw_on = {"window_owner"};
  EXPECT_EQ(d.desk._win_active_info(), "<info error: window_owner broke>");
}

// ---- grabs ----

struct GrabCase {
  Desk d;
  Hwnd h = 0;
  explicit GrabCase(Rect rect, std::function<void(FakeWindow&)> tweak = {}) { h = d.add("App", rect, kPid, kTid, tweak); }
  // The (x, y) the fake render wrote into the pixel at (col, row) of the grab.
  static std::pair<int, int> origin_of(const WinGrab& g, int col, int row) {
    // Four bytes per pixel, row by row without padding. The casts come before the multiplication
    // so that it is done in std::size_t. The fake render stores x and y in the first two bytes,
    // which shows where a cropped pixel came from.
    const auto* p = &g.bgrx[(static_cast<std::size_t>(row) * static_cast<std::size_t>(g.width) + col) * 4];
    return {p[0], p[1]};
  }
};

TEST(WinGrab, FrameBoundsCropTheInvisibleBordersOrTheWindowRectIsUsed) {
  // Frame bounds inside the window rectangle: the render is cut to them.
  GrabCase framed({100, 100, 916, 639}, [](FakeWindow& w) { w.frame = Rect{107, 100, 909, 632}; });
  auto g = framed.d.desk.grab_window(framed.h, kOneScreen);
  ASSERT_TRUE(g);
  // The whole window, 816 by 539, is rendered first and cut afterwards. The frame starts 107 - 100
  // = 7 pixels in from the left, so the first pixel kept is (7, 0), and 909 - 107 = 802 columns
  // remain.
  EXPECT_EQ(framed.d.api->renders, (std::vector<std::pair<int, int>>{{816, 539}}));
  EXPECT_EQ(g->width, 802);
  EXPECT_EQ(g->height, 532);
  EXPECT_EQ(GrabCase::origin_of(*g, 0, 0), (std::pair<int, int>{7, 0}));
  EXPECT_EQ(g->rect, (LogicalRect{107, 100, 802, 532}));
  EXPECT_EQ(g->ratio, 1.0);

  // The query fails (as without DWM) or answers a frame outside the window: the window rect.
  for (std::optional<Rect> frame : {std::optional<Rect>{}, std::optional<Rect>{Rect{90, 100, 909, 632}}}) {
    // A frame that starts at 90, left of the window's 100, would put the crop at column -10. Such
    // an answer counts like a failed query and the picture is left uncropped.
    GrabCase plain({100, 100, 916, 639}, [&](FakeWindow& w) { w.frame = frame; });
    g = plain.d.desk.grab_window(plain.h, kOneScreen);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->width, 816);
    EXPECT_EQ(g->rect, (LogicalRect{100, 100, 816, 539}));
  }
}

TEST(WinGrab, MixedDpiKeepsRowAndPictureInOneLogicalSpace) {
  // Per-monitor aware window on the 150 % monitor: rendered 1:1, ratio 1.5, inside its row.
  GrabCase aware({1920, 0, 2832, 612}, [](FakeWindow& w) {
    w.monitor = Point{1920, 0};
    // Window and monitor both report 144, so the window draws at full resolution and nothing is
    // rescaled.
    w.dpi = 144;
    w.monitor_dpi = 144;
    w.frame = Rect{1926, 0, 2826, 606};
  });
  const auto rows = aware.d.desk.list_windows(false, kMixedDpi);
  ASSERT_EQ(rows.size(), 1u);
  // The row uses the window rectangle, 912 / 1.5 = 608 by 612 / 1.5 = 408. The grab uses the frame
  // and is therefore a little smaller: its left edge is 1920 + 6 / 1.5 = 1924.
  EXPECT_EQ(rows[0].rect, (LogicalRect{1920, 0, 608, 408}));
  auto g = aware.d.desk.grab_window(aware.h, kMixedDpi);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->ratio, 1.5);
  EXPECT_EQ(g->rect, (LogicalRect{1924, 0, 600, 404}));
  // Picture size divided by ratio must give the logical rectangle exactly, 900 / 1.5 = 600;
  // otherwise a point picked in the picture would land beside its place in the window.
  EXPECT_EQ(g->width / g->ratio, g->rect.width);
  EXPECT_EQ(g->height / g->ratio, g->rect.height);

  // A DPI-unaware window on the same monitor renders at two thirds of its shown size, whole,
  // with ratio 1.0.
  GrabCase unaware({1920, 0, 3420, 900}, [](FakeWindow& w) {
    w.monitor = Point{1920, 0};
    w.dpi = 96;
    w.monitor_dpi = 144;
  });
  g = unaware.d.desk.grab_window(unaware.h, kMixedDpi);
  ASSERT_TRUE(g);
  // The window is shown 1500 by 900 because the system stretches it, but it draws itself at 96 /
  // 144 of that, 1000 by 600. That is also its logical size on the 150 % screen, hence ratio 1.0.
  // Rendering at the shown size would leave an empty border to the right and below.
  EXPECT_EQ(unaware.d.api->renders, (std::vector<std::pair<int, int>>{{1000, 600}}));
  EXPECT_EQ(g->width, 1000);
  EXPECT_EQ(g->ratio, 1.0);
  EXPECT_EQ(g->rect, (LogicalRect{1920, 0, 1000, 600}));

  // No DPI entry point: rendered at the shown size.
  GrabCase old({0, 0, 300, 200}, [](FakeWindow& w) { w.dpi.reset(); });
  // The second value is the window's DPI, 0 when unknown; the scale then falls back to 1.0.
  EXPECT_EQ(old.d.desk._window_render_scale(old.h), (std::pair<double, std::uint32_t>{1.0, 0}));
}

TEST(WinGrab, WindowsThatCannotBeRenderedGiveNothing) {
  struct Case {
    const char* name;
    std::function<void(FakeWindow&)> tweak;
    // Whether a render is attempted at all. The first four rows must be turned away beforehand: a
    // hung window would block the caller, and a huge one would need a very large buffer. 8001 *
    // 8000 is 64,008,000 pixels, just over the limit.
    bool renders;
  };
  const Case cases[] = {
      {"minimised", [](FakeWindow& w) { w.iconic = true; }, false},
      {"hung: PrintWindow would block us", [](FakeWindow& w) { w.hung = true; }, false},
      {"over 64 million pixels", [](FakeWindow& w) { w.rect = Rect{0, 0, 8001, 8000}; }, false},
      {"empty", [](FakeWindow& w) { w.rect = Rect{10, 10, 10, 50}; }, false},
      {"PrintWindow refused (an elevated window)", [](FakeWindow& w) { w.refuse_render = true; }, true},
  };
  for (const auto& c : cases) {
    GrabCase g({0, 0, 300, 200}, c.tweak);
    NewLogLines log;
    EXPECT_FALSE(g.d.desk.grab_window(g.h, kOneScreen)) << c.name;
    EXPECT_EQ(g.d.api->renders.empty(), !c.renders) << c.name;
    // A refused render is logged as information, not as a warning, since elevated windows make it
    // an ordinary event.
    if (c.renders) EXPECT_TRUE(log.has("INFO", "grab_window: PrintWindow refused hwnd " + std::to_string(g.h) + " (error 5)"));
  }
  GrabCase g({0, 0, 300, 200});
  for (auto handle : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0}, std::optional<std::int64_t>{-1},
                      std::optional<std::int64_t>{0xDEAD0}})
    EXPECT_FALSE(g.d.desk.grab_window(handle, kOneScreen));
  EXPECT_TRUE(g.d.api->renders.empty());
}

TEST(WinGrab, CaptureExclusion) {
  Desk d;
  const Hwnd button = d.own("OurButton", {0, 0, 60, 60});
  EXPECT_TRUE(d.desk.exclude_from_capture(button, true));
  EXPECT_TRUE(d.desk.exclude_from_capture(button, false));
  // 0x11 is WDA_EXCLUDEFROMCAPTURE, which leaves the window out of screen captures, and 0 lifts
  // the exclusion again.
  EXPECT_EQ(d.api->affinities, (std::vector<std::pair<Hwnd, std::uint32_t>>{{button, 0x11}, {button, 0}}));
  NewLogLines log;
  d.api->affinity_unsupported = true;  // before Windows 10 version 2004
  EXPECT_FALSE(d.desk.exclude_from_capture(button, true));
  EXPECT_TRUE(log.has("WARNING", "SetWindowDisplayAffinity failed: error 127"));
}

// ---- the posted wheel ----

TEST(WinScroll, PostsOneWheelMessageAtTheAimPoint) {
  Desk d;
  // The window lies left of the primary, so its coordinates are negative. Its centre is (-100,
  // 50), which shows whether the sign survives the packing.
  const Hwnd w = d.add("Viewer", {-200, 0, 0, 100}, kPid, kTid, [](FakeWindow& f) { f.monitor = Point{-1920, 0}; });
  EXPECT_EQ(d.desk.scroll_window(w, 3, std::nullopt, std::nullopt, false, false), (WinScroll{true, ""}));
  EXPECT_EQ(d.desk.scroll_window(w, -2, LogicalPoint{200, 100}, LogicalPoint{0, 0}, true, false),
            (WinScroll{true, ""}));
  // One message for each call, whatever the number of notches; the count travels in the delta.
  ASSERT_EQ(d.api->posted.size(), 2u);
  EXPECT_EQ(d.api->posted[0].hwnd, w);
  EXPECT_EQ(d.api->posted[0].message, 0x020Au);
  // The delta is the high word of wparam. The cast to 16 bits with a sign turns 0xFE98 back into
  // -360.
  EXPECT_EQ(static_cast<std::int16_t>(d.api->posted[0].wparam >> 16), -360);
  EXPECT_EQ(d.api->posted[0].lparam, 0x0032FF9C);  // (-100, 50)
  EXPECT_EQ(d.api->posted[1].message, 0x020Eu);
  EXPECT_EQ(static_cast<std::int16_t>(d.api->posted[1].wparam >> 16), -240);
  EXPECT_EQ(d.api->posted[1].lparam, 0xFF38);  // (-200, 0)

  // No notches: accepted without a single call.
  d.api->calls.clear();
  // The shortcut comes before the handle is checked, so with zero notches no window is looked at.
  EXPECT_EQ(d.desk.scroll_window(w, 0, std::nullopt, std::nullopt, false, false), (WinScroll{true, ""}));
  EXPECT_TRUE(d.api->calls.empty());
}

TEST(WinScroll, ReasonsItWasNotDelivered) {
  Desk d;
  const Hwnd normal = d.add("Viewer", {0, 0, 400, 300});
  const Hwnd minimised = d.add("Viewer", {0, 0, 400, 300}, kPid, kTid, [](FakeWindow& w) { w.iconic = true; });
  const Hwnd elevated = d.add("Admin", {0, 0, 400, 300}, 555, 556);
  // Only process 555 is above our level. The other windows pass the level check, so their results
  // come from later steps.
  d.api->integrity = {{kFakeOwnPid, kMedium}, {kPid, kMedium}, {555, kHigh}};
  auto scroll = [&](std::optional<std::int64_t> h) { return d.desk.scroll_window(h, 1, std::nullopt, std::nullopt, false, false); };
  EXPECT_EQ(scroll(std::nullopt), (WinScroll{false, "gone"}));
  EXPECT_EQ(scroll(0), (WinScroll{false, "gone"}));
  EXPECT_EQ(scroll(0xDEAD0), (WinScroll{false, "gone"}));
  EXPECT_EQ(scroll(minimised), (WinScroll{false, "minimised"}));
  // This refusal is decided by comparing levels before anything is posted, which the empty post
  // list below confirms.
  EXPECT_EQ(scroll(elevated), (WinScroll{false, "uipi_blocked"}));
  EXPECT_TRUE(d.api->posted.empty());
  // Error 5 is access denied. It gives the same reason as the level check, so a caller handles
  // both cases alike; other errors keep their number in the text.
  d.api->refuse_posts = 5;  // UIPI dropping the post
  EXPECT_EQ(scroll(normal), (WinScroll{false, "uipi_blocked"}));
  d.api->refuse_posts = 1816;  // ERROR_NOT_ENOUGH_QUOTA
  EXPECT_EQ(scroll(normal), (WinScroll{false, "refused:1816"}));
}

TEST(WinScroll, DeepAimsAtTheInnermostEnabledVisibleChild) {
  Desk d;
  const Hwnd top = d.add("#32770", {0, 0, 400, 400});
  // The hidden and the disabled child lie above the pane and cover the test point. A search that
  // stopped at the first rectangle hit would end on one of them.
  d.child(top, "Static", {0, 0, 400, 400}, [](FakeWindow& w) { w.visible = false; });
  d.child(top, "Button", {150, 150, 250, 250}, [](FakeWindow& w) { w.enabled = false; });
  const Hwnd pane = d.child(top, "Pane", {100, 100, 300, 300});
  const Hwnd list = d.child(pane, "SysListView32", {150, 150, 250, 250});
  // The search goes down one level at a time: from the dialog to the pane, then to the list inside
  // it. At (120, 120) no child of the pane is hit and the pane itself is the answer; at (10, 10)
  // only the hidden child is, so the dialog stays.
  EXPECT_EQ(d.desk._deepest_child_at(top, Point{200, 200}), list);
  EXPECT_EQ(d.desk._deepest_child_at(top, Point{120, 120}), pane);
  EXPECT_EQ(d.desk._deepest_child_at(top, Point{10, 10}), top);
  // The last argument turns on the deep search. Without a point the aim is the centre of the
  // dialog, (200, 200), which lies on the list.
  d.desk.scroll_window(top, 1, std::nullopt, std::nullopt, false, true);
  ASSERT_EQ(d.api->posted.size(), 1u);
  EXPECT_EQ(d.api->posted[0].hwnd, list);

  // A chain deeper than 32 levels ends at the 32nd.
  Desk deep;
  const Hwnd root = deep.add("Top", {0, 0, 100, 100});
  Hwnd h = root;
  std::vector<Hwnd> chain;
  // Each window becomes the parent of the next, all with the same rectangle, so the point alone
  // would never end the descent. Index 31 is the 32nd level below the root.
  for (int i = 0; i < 40; ++i) chain.push_back(h = deep.child(h, "Level", {0, 0, 100, 100}));
  EXPECT_EQ(deep.desk._deepest_child_at(root, Point{5, 5}), chain[31]);
}

// ---- every call failing in turn ----

// A desktop where every operation has something to do: a foreign window in front with a
// focused edit control, our own popup under the cursor above it, levels and paths readable.
struct Rich {
  Desk d;
  Hwnd target = 0, edit = 0, popup = 0;
  Rich() {
    target = d.add("Notepad", {0, 0, 800, 600}, kPid, kTid, [](FakeWindow& w) {
      w.iconic = false;
      w.frame = Rect{7, 0, 793, 593};
      w.dpi = 96;
    });
    edit = d.child(target, "Edit", {10, 40, 790, 590});
    popup = d.own("OurPopup", {100, 100, 300, 300});
    // The popup was added after the target and would lie beneath it. Raising it makes the cursor
    // search start on our own window and walk on.
    d.api->raise(popup);
    d.api->cursor = Point{150, 150};
    d.api->image_paths[kPid] = "C:\\Windows\\notepad.exe";
    d.api->integrity = {{kFakeOwnPid, kMedium}, {kPid, kMedium}};
    d.api->gui_threads[kTid] = {edit, edit};
    d.api->foreground = target;
    // Left Ctrl gives the paste a modifier to release first, and the space bar gives the hotkey
    // poll a key to find.
    d.api->keys_down = {0xA2, 0x20};
  }
};

// Each operation runs once undisturbed to learn which API calls it makes, then once for each of
// these with that call throwing. A call added to an operation later is covered without a change
// here. No exception may escape, and a logged warning must name the call that broke.
TEST(WinFailures, EveryCallFailingInTurnGivesTheNeutralResultAndItsText) {
  struct Op {
    const char* name;
    // The first text is the operation's own and is used below to recognise its failure. Further
    // texts belong to routines it calls or to a result it could not confirm.
    std::vector<std::string> texts;  // the warnings this operation (and the routines it runs) may log
    std::function<bool(Rich&)> neutral;  // runs the operation; true when the result is the neutral one
  };
  const std::vector<Op> ops = {
      {"foreground_ref", {"foreground_ref failed: "}, [](Rich& r) { return !r.d.desk.foreground_ref(); }},
      {"foreground_app", {"foreground_app failed: "}, [](Rich& r) { return !r.d.desk.foreground_app(); }},
      {"refocus(window)", {"target re-activation failed: ", "target re-activation not confirmed"},
       [](Rich& r) { return !r.d.desk.refocus(r.target); }},
      {"refocus()", {"foreground re-activation failed: "}, [](Rich& r) { return !r.d.desk.refocus(std::nullopt); }},
      {"target_blocks_injection", {"target_blocks_injection failed: "},
       [](Rich& r) { return !r.d.desk.target_blocks_injection(std::nullopt); }},
      {"is_elevated", {"is_elevated failed: "}, [](Rich& r) { return !r.d.desk.is_elevated(); }},
      {"hotkey_main_key_down", {"hotkey_main_key_down failed: "},
       [](Rich& r) { return !r.d.desk.hotkey_main_key_down("<ctrl>+<space>"); }},
      {"window_at_cursor", {"window_at_cursor failed: "}, [](Rich& r) { return !r.d.desk.window_at_cursor(); }},
      {"list_windows", {"list_windows failed: "},
       [](Rich& r) { return r.d.desk.list_windows(true, kOneScreen).empty(); }},
      {"grab_window", {"grab_window failed: "}, [](Rich& r) { return !r.d.desk.grab_window(r.target, kOneScreen); }},
      {"scroll_window", {"scroll_window failed: ", "target_blocks_injection failed: "},
       [](Rich& r) {
         // The reason has to be "error". The check of the target's level catches its own failure
         // and lets the scroll go on, which is why that text is allowed here as well.
         return r.d.desk.scroll_window(r.target, 2, std::nullopt, std::nullopt, false, true) == WinScroll{false, "error"};
       }},
      {"focus_window", {"target re-activation failed: ", "target re-activation not confirmed"},
       [](Rich& r) { return !r.d.desk.focus_window(r.target); }},
      {"exclude_from_capture", {"SetWindowDisplayAffinity failed: "},
       [](Rich& r) { return !r.d.desk.exclude_from_capture(r.popup, true); }},
      {"_send_paste_windows", {"SendInput paste failed: "}, [](Rich& r) { return !r.d.desk._send_paste_windows(); }},
      {"_foreground_is_own", {"foreground own-window check failed: "},
       [](Rich& r) { return !r.d.desk._foreground_is_own(); }},
      {"_win_focused_is_editable", {"Win editable-focus probe failed: "},
       [](Rich& r) { return !r.d.desk._win_focused_is_editable(); }},
  };
  for (const auto& op : ops) {
    std::set<std::string> calls;
    {
      Rich r;
      op.neutral(r);
      // A set, because a call made many times needs just one run: throw_on breaks the call by name
      // wherever it occurs.
      calls.insert(r.d.api->calls.begin(), r.d.api->calls.end());
    }
    // Without this an operation that made no calls would pass with nothing tested.
    ASSERT_FALSE(calls.empty()) << op.name;
    int neutral_with_text = 0;
    for (const auto& call : calls) {
      // A new desktop for each run, since the previous one may have moved the focus or left keys
      // changed.
      Rich r;
      r.d.api->throw_on = {call};
      NewLogLines log;
      bool neutral = false;
      EXPECT_NO_THROW(neutral = op.neutral(r)) << op.name << " / " << call;
      const auto warnings = log.warnings();
      for (const auto& w : warnings) {
        const bool known = std::any_of(op.texts.begin(), op.texts.end(), [&](const std::string& t) {
          // A warning must begin with one of the listed texts and contain "<call> broke". The "not
          // confirmed" text is exempt from the second part, because it reports a missing result
          // and carries no exception message.
          return w.rfind(t, 0) == 0 && (w.find(call + " broke") != std::string::npos || t.find("not confirmed") != std::string::npos);
        });
        EXPECT_TRUE(known) << op.name << " / " << call << ": " << w;
      }
      // The operation's own text comes with its neutral result.
      const bool own_text = std::any_of(warnings.begin(), warnings.end(),
                                        [&](const std::string& w) { return w.rfind(op.texts.front(), 0) == 0; });
      // Neutrality is demanded only when the operation's own failure text was logged. Some calls
      // fail inside a helper that copes with it, and the operation may then still succeed.
      if (own_text) {
        EXPECT_TRUE(neutral) << op.name << " / " << call;
        ++neutral_with_text;
      }
    }
    // At least one failing call has to reach the operation's own handler; otherwise a misspelt
    // text would skip the check above for every call.
    EXPECT_GT(neutral_with_text, 0) << op.name;
  }
}

}  // namespace
}  // namespace vv::winsys::win
