/*
 * Exercises the window-system layer's shared rules with no live session behind them: how window
 * identifiers are classified, what a backend without abilities answers, which backend a platform
 * gets, and how shots of several screens are joined. The backend is process-wide state: current()
 * asks the factory for one on first use and keeps it until reset_cache(). Tests that swap the
 * factory or install a backend therefore use the SelectionTest fixture, which undoes both. The
 * screen tests build pixmaps or read the screen list, so they first require a GUI application.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>

#include <atomic>
#include <chrono>
#include <thread>

#include <stdexcept>

#include "support/gui_app.h"
#include "veltrinvoice/winsys/text_insert.h"
#include "veltrinvoice/winsys/wayland.h"
#include "veltrinvoice/winsys/window_system.h"

namespace vv::winsys {
namespace {

TEST(ClassifyCapability, IdentifierTable) {
  struct Case {
    std::vector<std::string> ids;
    const char* expected;
  };
  // The unknown verdict covers an empty list, blank identifiers and names that match nothing.
  // Identifiers are judged together: Chrome_WidgetWin_1 appears with both outcomes, and the
  // program name beside it, Code.exe or chrome.exe, decides between text and image.
  const std::vector<Case> cases = {
      {{}, "unknown"},
      {{"", ""}, "unknown"},
      {{"Edit"}, "text"},
      {{"RichEdit20W"}, "image"},
      {{"Chrome_WidgetWin_1", "Code.exe"}, "text"},  // an editor on a web renderer is text
      {{"Chrome_WidgetWin_1", "chrome.exe"}, "image"},
      {{"com.apple.Terminal"}, "text"},
      {{"gnome-terminal-server", "Gnome-terminal"}, "text"},
      {{"Navigator", "firefox"}, "image"},
      {{"vv_paste_target", "VvPasteTarget"}, "unknown"},
      {{"", "XTerm"}, "text"},
  };
  for (const auto& c : cases) {
    // Labels a failing row with its identifiers; the brackets keep blank ones visible, so {"",
    // "XTerm"} prints as [][XTerm].
    std::string joined;
    for (const auto& id : c.ids) joined += "[" + id + "]";
    EXPECT_EQ(classify_capability(c.ids), c.expected) << joined;
  }
}

// One matching identifier is enough, wherever it stands in the list: the blank entry before
// my-tauri-app neither matches nor ends the search.
TEST(ClassifyCapability, WebSurface) {
  EXPECT_TRUE(looks_web_surface({"Chrome_RenderWidgetHostHWND"}));
  EXPECT_TRUE(looks_web_surface({"", "my-tauri-app"}));
  EXPECT_FALSE(looks_web_surface({"Edit"}));
  EXPECT_FALSE(looks_web_surface({}));
}

// Abilities are refused by value, with false, an empty result or "unsupported", so callers need no
// exception handling. Permissions and screen capture answer yes instead, because the base class
// can still grab screens through the toolkit.
TEST(DegradedBackend, SafeDefaults) {
  NullWindowSystem ws;
  EXPECT_EQ(ws.name(), "null");
  EXPECT_TRUE(is_null_ref(ws.foreground_ref()));
  // The reference is not null, so the refusal comes from the backend and not from a missing
  // target.
  EXPECT_FALSE(ws.refocus(std::int64_t{42}));
  EXPECT_FALSE(ws.foreground_app());
  EXPECT_FALSE(ws.can_identify_app());
  EXPECT_EQ(ws.target_capability(), "unknown");
  EXPECT_FALSE(ws.target_web_surface());
  EXPECT_TRUE(is_null_ref(ws.window_at_cursor()));
  EXPECT_TRUE(ws.list_window_rects().empty());
  EXPECT_TRUE(ws.list_windows().empty());
  EXPECT_FALSE(ws.can_list_windows());
  EXPECT_FALSE(ws.can_grab_window());
  EXPECT_FALSE(ws.can_scroll_window());
  EXPECT_FALSE(ws.can_focus_window());
  EXPECT_FALSE(ws.implements_list_window_rects());
  // A handle and a real rectangle rule out a bad row as the reason for the refusals below.
  WindowRow row;
  row.handle = 7;
  row.rect = QRect(0, 0, 100, 100);
  EXPECT_FALSE(ws.grab_window(row));
  EXPECT_EQ(ws.scroll_window(row, 3), (ScrollResult{false, "unsupported"}));
  EXPECT_EQ(ws.scroll_style(), "");
  EXPECT_FALSE(ws.focus_window(row));
  EXPECT_FALSE(ws.can_synth_paste());
  EXPECT_FALSE(ws.can_refocus());
  EXPECT_FALSE(ws.synth_paste());
  EXPECT_TRUE(ws.has_input_permission());
  EXPECT_FALSE(ws.target_blocks_injection());
  EXPECT_EQ(ws.drag_file("/tmp/x.png"), "unsupported");
  EXPECT_FALSE(ws.is_elevated());
  EXPECT_FALSE(ws.can_relaunch_elevated());
  // Callers must expect a null listener here, even for a well-formed mapping.
  EXPECT_EQ(ws.create_hotkey_listener({{"<ctrl>+a", [] {}}}), nullptr);
  EXPECT_FALSE(ws.can_hold_to_talk());
  EXPECT_FALSE(ws.hotkey_main_key_down("<ctrl>+a"));
  EXPECT_TRUE(ws.has_screen_permission());
  EXPECT_TRUE(ws.can_capture_screen());
  EXPECT_FALSE(ws.exclude_from_capture(1234));
}

// A backend that implements only grab_window answers the queries from that declaration.
class GrabOnly : public WindowSystem {
 public:
  std::optional<WindowGrab> grab_window(const WindowRow&) override { return WindowGrab{}; }

 protected:
  // The ability queries read this declaration and do not detect overrides, so a backend that
  // overrides an operation must also set its flag here.
  Implemented implemented() const override {
    Implemented i;
    i.grab_window = true;
    return i;
  }
};

TEST(DegradedBackend, QueriesFollowTheDeclaration) {
  GrabOnly ws;
  EXPECT_TRUE(ws.can_grab_window());
  EXPECT_FALSE(ws.can_scroll_window());
  EXPECT_FALSE(ws.can_list_windows());
  EXPECT_FALSE(ws.can_focus_window());
}

// Arguments run from strongest to weakest: the toolkit's platform name, the session type, then the
// display name. A later one counts only when the earlier ones settle nothing.
TEST(BackendSelection, WaylandSessionTest) {
  using detail::is_wayland_session;
  // Stands for a variable that is not set, as distinct from one set to an empty string.
  const std::optional<std::string> none;
  // The toolkit's platform decides first: XWayland keeps the X11 backend.
  EXPECT_FALSE(is_wayland_session("xcb", none, "wayland-0"));
  // Case is ignored, and xcb wins even though both environment values point to Wayland.
  EXPECT_FALSE(is_wayland_session("XCB", "wayland", "wayland-0"));
  EXPECT_TRUE(is_wayland_session("wayland-egl", none, none));
  EXPECT_TRUE(is_wayland_session("wayland", "x11", none));
  // Other plug-ins fall through to the environment.
  EXPECT_TRUE(is_wayland_session("offscreen", "WAYLAND", none));
  EXPECT_TRUE(is_wayland_session("offscreen", none, "wayland-1"));
  // An empty display name counts as no display.
  EXPECT_FALSE(is_wayland_session("offscreen", none, ""));
  EXPECT_FALSE(is_wayland_session(none, "x11", none));
  EXPECT_TRUE(is_wayland_session(none, "Wayland", none));
  EXPECT_FALSE(is_wayland_session(none, none, none));
}

// The Wayland flag matters on Linux alone: macOS and Other are passed true and keep their own
// names.
TEST(BackendSelection, NamePerPlatform) {
  using detail::Platform;
  EXPECT_EQ(detail::backend_name_for(Platform::Windows, false), "windows");
  EXPECT_EQ(detail::backend_name_for(Platform::MacOS, true), "macos");
  EXPECT_EQ(detail::backend_name_for(Platform::Linux, false), "x11");
  EXPECT_EQ(detail::backend_name_for(Platform::Linux, true), "wayland");
  EXPECT_EQ(detail::backend_name_for(Platform::Other, true), "null");
}

// The selection tests replace the builder; they restore the built-in one afterwards.
class SelectionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Removing the factory is not enough, since current() would go on returning the backend it has
    // kept; the cache has to go too.
    detail::set_backend_factory(nullptr);
    reset_cache();
  }
};

TEST_F(SelectionTest, FailedConstructionDegradesOnceUntilReset) {
  int builds = 0;
  // The lambda holds a reference to the local counter, so nothing may ask for a backend between
  // the end of the test body and TearDown.
  detail::set_backend_factory([&](const std::string&) -> std::shared_ptr<WindowSystem> {
    ++builds;
    throw std::runtime_error("no X server here");
  });
  // Drops a backend left by earlier code; otherwise the factory would not be called at all.
  reset_cache();
  ::testing::internal::CaptureStderr();
  auto first = current();
  auto second = current();
  // Both calls ran under the capture, so the exact comparison below also proves that the warning
  // is printed once.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(first->name(), "null");
  // The same pointer twice shows that the fallback is cached like a real backend, and the failing
  // build is not retried on each call.
  EXPECT_EQ(first, second);
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(err, "winsys backend unavailable (no X server here); using degraded NullWindowSystem\n");

  reset_cache();
  current();
  EXPECT_EQ(builds, 2);
}

TEST_F(SelectionTest, ConcurrentFirstCallsBuildOnce) {
  // Atomic because a broken guard would let several threads run the factory at once, and the count
  // must still be right then.
  std::atomic<int> builds{0};
  detail::set_backend_factory([&](const std::string&) -> std::shared_ptr<WindowSystem> {
    ++builds;
    // Keeps the first build running long enough for the other threads to arrive during it; an
    // instant build would let them find a finished backend and test nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::make_shared<WaylandWindowSystem>();
  });
  reset_cache();
  // Sized before the threads start, so each one writes its own slot without a lock or a
  // reallocation.
  std::vector<std::shared_ptr<WindowSystem>> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = current(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g, got.front());
}

TEST(WaylandBackend, ReducedAbilities) {
  WaylandWindowSystem ws;
  EXPECT_EQ(ws.name(), "wayland");
  EXPECT_FALSE(ws.can_synth_paste());
  EXPECT_FALSE(ws.can_refocus());
  EXPECT_FALSE(ws.can_capture_screen());
  // Unlike the null backend, this one does not fall back on the toolkit's grab: both grab calls
  // come back empty.
  EXPECT_FALSE(ws.grab_screens());
  EXPECT_FALSE(ws.screen_grabs());
  EXPECT_TRUE(ws.list_windows().empty());
  EXPECT_FALSE(ws.can_list_windows());
  EXPECT_FALSE(ws.can_identify_app());
  EXPECT_FALSE(ws.foreground_app());
  EXPECT_EQ(ws.scroll_style(), "");
  EXPECT_EQ(ws.scroll_window(WindowRow{}, 1), (ScrollResult{false, "unsupported"}));
  EXPECT_TRUE(ws.has_input_permission());
}

TEST_F(SelectionTest, InsertOnWaylandAndDegradedIsUnavailable) {
  // The first element is converted explicitly because a braced list in a range-for needs a single
  // element type. The second is the base class itself, with its degraded defaults.
  for (auto backend : {std::shared_ptr<WindowSystem>(std::make_shared<WaylandWindowSystem>()),
                       std::make_shared<WindowSystem>()}) {
    detail::install(backend);
    EXPECT_EQ(insert_at_cursor("hello ", true), PasteOutcome::UNAVAILABLE) << backend->name();
    EXPECT_EQ(describe_outcome(PasteOutcome::UNAVAILABLE), (OutcomeText{"Copied to clipboard", std::nullopt}));
  }
}

// Sizes are in physical pixels and the ratio stays at 1.0, as in a raw grab.
QPixmap solid(int w, int h, QColor color) {
  QPixmap p(w, h);
  p.fill(color);
  return p;
}

QColor pixel_at(const QPixmap& p, int x, int y) { return QColor(p.toImage().pixel(x, y)); }

TEST(ScreenGrabs, CompositeOfMixedRatios) {
  ASSERT_NE(test::gui_app(), nullptr);
  // Screen A: 100x50 logical at ratio 1.0; screen B: 80x40 logical at ratio 1.5 beside it
  // (its raw grab is 120x60 physical pixels).
  const std::vector<detail::ScreenShot> shots = {
      {QRect(0, 0, 100, 50), 1.0, solid(100, 50, Qt::red)},
      {QRect(100, 0, 80, 40), 1.5, solid(120, 60, Qt::blue)},
  };
  // The canvas takes the highest ratio, so the 180x50 union becomes 270x75. Screen A is enlarged
  // to 150x75, and B starts at x = 100 * 1.5 = 150 with its 60 rows unscaled. That puts (200, 30)
  // inside B and (200, 70) beneath it.
  auto canvas = detail::compose_screens(shots);
  ASSERT_TRUE(canvas);
  EXPECT_DOUBLE_EQ(canvas->devicePixelRatio(), 1.5);
  EXPECT_EQ(canvas->size(), QSize(270, 75));                       // physical
  EXPECT_EQ(canvas->deviceIndependentSize().toSize(), QSize(180, 50));  // the union, logical
  EXPECT_EQ(pixel_at(*canvas, 30, 30), QColor(Qt::red));
  EXPECT_EQ(pixel_at(*canvas, 200, 30), QColor(Qt::blue));
  EXPECT_EQ(pixel_at(*canvas, 200, 70), QColor(Qt::black));  // below B: nothing there

  // A screen whose grab failed stays black and is left out of the per-screen list.
  const std::vector<detail::ScreenShot> one_failed = {
      {QRect(0, 0, 100, 50), 1.0, QPixmap()},
      {QRect(100, 0, 80, 40), 1.5, solid(120, 60, Qt::blue)},
  };
  auto partial = detail::compose_screens(one_failed);
  ASSERT_TRUE(partial);
  EXPECT_EQ(pixel_at(*partial, 30, 30), QColor(Qt::black));
  auto list = detail::per_screen(one_failed);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().geometry, QRect(100, 0, 80, 40));
  // The shot went in with a pixmap ratio of 1.0; the list hands it out tagged with its screen's
  // ratio.
  EXPECT_DOUBLE_EQ(list->front().pixmap.devicePixelRatio(), 1.5);

  // No screens at all, or none that could be grabbed, gives an empty optional and not a blank
  // picture or an empty list.
  EXPECT_FALSE(detail::compose_screens({}));
  EXPECT_FALSE(detail::per_screen({{QRect(0, 0, 10, 10), 1.0, QPixmap()}}));
}

TEST(ScreenGrabs, DefaultGrabCoversTheDesktop) {
  ASSERT_NE(test::gui_app(), nullptr);
  NullWindowSystem ws;
  auto canvas = ws.grab_screens();
  ASSERT_TRUE(canvas);
  QRect virt;
  // Uniting with a null rectangle returns the other one, so the first screen sets the start. Only
  // sizes are compared below, as a desktop's origin need not be (0, 0).
  for (QScreen* s : QGuiApplication::screens()) virt = virt.united(s->geometry());
  EXPECT_EQ(canvas->deviceIndependentSize().toSize(), virt.size());
  auto per = ws.screen_grabs();
  ASSERT_TRUE(per);
  EXPECT_EQ(per->size(), static_cast<size_t>(QGuiApplication::screens().size()));
}

}  // namespace
}  // namespace vv::winsys
