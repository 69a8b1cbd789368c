// The X11 backend against real X servers: a bare Xvfb whose EWMH properties the test writes
// itself (no window manager, missing properties, windows that vanish), and the private desktop
// with openbox, the target application as a second process and, for grabs, xcompmgr.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QWidget>

#include <unistd.h>

#include <chrono>

#include "support/gui_app.h"
#include "support/paste_target.h"
#include "support/x_session.h"
#include "veltrinvoice/util/subprocess.h"
#include "veltrinvoice/winsys/x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vv::winsys {
namespace {

using test::PasteTarget;
using test::spin_until;

// ---- a bare server whose windows and root properties the test makes by hand ----------------

class RawDisplay {
 public:
  // XOpenDisplay gives null when the server can't be reached, and the members below use d_
  // unchecked, so check get() before calling them.
  explicit RawDisplay(const std::string& name) : d_(XOpenDisplay(name.c_str())) {}
  // Closing the connection also makes the server destroy the windows created through it, so the
  // tests needn't destroy their own.
  ~RawDisplay() {
    if (d_) XCloseDisplay(d_);
  }
  Display* get() const { return d_; }
  Window root() const { return DefaultRootWindow(d_); }
  // False asks the server to create an atom that doesn't exist yet. With no window manager
  // running, nothing else may have interned the EWMH names.
  Atom atom(const char* name) const { return XInternAtom(d_, name, False); }

  // Border width 0 keeps the given geometry equal to the window's whole area. The requests sit in
  // Xlib's buffer, so call sync() before another connection looks for the window.
  Window window(int x, int y, int w, int h, bool map = true) {
    XSetWindowAttributes attrs;
    attrs.override_redirect = False;
    Window win = XCreateWindow(d_, root(), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                               CopyFromParent, InputOutput, CopyFromParent, 0, &attrs);
    if (map) XMapWindow(d_, win);
    return win;
  }
  // WM_CLASS holds two NUL-terminated strings in one property: "beta" with an empty class becomes
  // the six bytes "beta\0\0". Adding '\0' as a char is what puts real NULs into the string.
  void set_class(Window w, const std::string& instance, const std::string& klass) {
    std::string raw = instance + '\0' + klass + '\0';
    set_bytes(w, XA_WM_CLASS, XA_STRING, raw);
  }
  // Format 8 counts bytes. The length comes from size() rather than a C string scan, so embedded
  // NULs, as in WM_CLASS, are kept.
  void set_bytes(Window w, Atom prop, Atom type, const std::string& bytes) {
    XChangeProperty(d_, w, prop, type, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
  }
  // Xlib takes format 32 data as an array of long, even where long is 64 bits wide, and the count
  // is in elements, not bytes. A vector of 32-bit integers would be misread there.
  void set_longs(Window w, const char* prop, Atom type, const std::vector<long>& values) {
    XChangeProperty(d_, w, atom(prop), type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
  }
  void remove(Window w, const char* prop) { XDeleteProperty(d_, w, atom(prop)); }
  // XSync flushes the buffer and waits until the server has processed it. Without that round trip
  // the backend, reading over its own connection, could miss windows and properties set just
  // before.
  void sync() { XSync(d_, False); }

 private:
  Display* d_;
};

// Points DISPLAY at the fixture's own server, so an X11WindowSystem built in a test body talks to
// the same server that x_ writes to.
class BareServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<test::XServer>();
    // A skip here prevents the test body from running, but TearDown still runs. It copes because
    // resetting a null unique_ptr does nothing.
    if (auto why = test::x_server_unavailable(*server_)) GTEST_SKIP() << *why;
    env_ = std::make_unique<test::ScopedEnv>("DISPLAY", server_->display());
    x_ = std::make_unique<RawDisplay>(server_->display());
    ASSERT_NE(x_->get(), nullptr);
  }
  void TearDown() override {
    // The override lives outside the fixture, so the factor of 2.0 from the scaled test would
    // otherwise carry over into later tests.
    detail::set_x11_scale_override(std::nullopt);
    // The client connection goes first and the server last: Xlib's default handler for a broken
    // connection exits the process.
    x_.reset();
    env_.reset();
    server_.reset();
  }
  std::unique_ptr<test::XServer> server_;
  std::unique_ptr<test::ScopedEnv> env_;
  std::unique_ptr<RawDisplay> x_;
};

TEST_F(BareServerTest, NoWindowManagerMeansNoEwmhAnswers) {
  Window w = x_->window(10, 10, 200, 100);
  x_->set_class(w, "loner", "Loner");
  x_->sync();
  X11WindowSystem ws;
  EXPECT_TRUE(is_null_ref(ws.foreground_ref()));
  EXPECT_FALSE(ws.foreground_app());
  EXPECT_EQ(ws.target_capability(), "unknown");
  EXPECT_TRUE(ws.list_windows().empty());  // no stacking list
  // Being able to list is separate from having something to list: this stays true although the
  // stacking property is missing and the list is empty.
  EXPECT_TRUE(ws.can_list_windows());
  EXPECT_FALSE(ws.can_grab_window());  // no compositing manager

  // Nobody answers the activation request: false after ten checks 30 ms apart.
  WindowRow row;
  // The row is filled in by hand because the empty list can't supply one.
  row.handle = static_cast<std::int64_t>(w);
  row.rect = QRect(10, 10, 200, 100);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ws.focus_window(row));
  // Ten waits of 30 ms make 300 ms and nine make 270 ms, so 280 ms shows that the full series ran
  // while leaving a little slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(280));
  EXPECT_FALSE(ws.grab_window(row));
}

// Nine windows go into the stacking list and three come out. Each of the six others has its own
// reason to be dropped: dock type, hidden state, our pid, small size, not mapped, already
// destroyed.
TEST_F(BareServerTest, ListFiltersOrderAndFrames) {
  RawDisplay& x = *x_;
  const Atom utf8 = x.atom("UTF8_STRING");
  // Has to differ from this process's pid, or the window would be dropped as one of our own.
  const long other_pid = 4242;

  Window a = x.window(10, 20, 300, 200);
  x.set_class(a, "alpha", "Alpha");
  // The two name properties get different texts so that the checks can tell which was read: the
  // list row uses this one, the foreground identity uses WM_NAME.
  x.set_bytes(a, x.atom("_NET_WM_NAME"), utf8, "Alpha \xE2\x9C\x93 title");
  x.set_bytes(a, XA_WM_NAME, XA_STRING, "Alpha legacy");
  x.set_longs(a, "_NET_WM_PID", XA_CARDINAL, {other_pid});

  Window b = x.window(400, 50, 200, 100);
  x.set_class(b, "beta", "");
  x.set_bytes(b, XA_WM_NAME, XA_STRING, "Beta caf\xE9");  // Latin-1 STRING
  // The order is left, right, top, bottom. The client area at 400,50 sized 200x100 thus becomes x
  // 400-2=398, y 50-20=30, width 200+2+3=205 and height 100+20+4=124.
  x.set_longs(b, "_NET_FRAME_EXTENTS", XA_CARDINAL, {2, 3, 20, 4});

  Window dock = x.window(0, 0, 1280, 30);
  x.set_class(dock, "panel", "Panel");
  // DOCK comes second on purpose: a filter that looked at the first type alone would see NORMAL
  // and keep the panel.
  x.set_longs(dock, "_NET_WM_WINDOW_TYPE", XA_ATOM,
              {static_cast<long>(x.atom("_NET_WM_WINDOW_TYPE_NORMAL")),
               static_cast<long>(x.atom("_NET_WM_WINDOW_TYPE_DOCK"))});
  Window hidden = x.window(50, 50, 100, 100);
  // The window is mapped, so the state property has to be what excludes it, not its map state.
  x.set_longs(hidden, "_NET_WM_STATE", XA_ATOM, {static_cast<long>(x.atom("_NET_WM_STATE_HIDDEN"))});
  Window ours = x.window(60, 60, 100, 100);
  // This process creates all the windows here, yet the others aren't taken for its own: ownership
  // is judged by the _NET_WM_PID property.
  x.set_longs(ours, "_NET_WM_PID", XA_CARDINAL, {static_cast<long>(::getpid())});
  Window tiny = x.window(70, 70, 10, 10);
  Window unmapped = x.window(80, 80, 100, 100, false);
  Window vanished = x.window(90, 90, 100, 100);
  // The id stays in the stacking list below, as when a window closes between reading the list and
  // querying its members. Requests on it raise X errors, and these must not end the process or
  // lose the other rows.
  XDestroyWindow(x.get(), vanished);
  Window untitled = x.window(500, 400, 120, 80);
  x.set_bytes(untitled, x.atom("_NET_WM_NAME"), utf8, "Untitled thing");
  // Left out of the stacking list, so it doesn't affect the row count. It serves the capability
  // query that is given a handle.
  Window term = x.window(700, 300, 100, 100);
  x.set_class(term, "xterm", "XTerm");

  // Bottom to top, as a window manager writes it.
  x.set_longs(x.root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW,
              {static_cast<long>(a), static_cast<long>(b), static_cast<long>(dock), static_cast<long>(hidden),
               static_cast<long>(ours), static_cast<long>(tiny), static_cast<long>(unmapped),
               static_cast<long>(vanished), static_cast<long>(untitled)});
  x.set_longs(x.root(), "_NET_ACTIVE_WINDOW", XA_WINDOW, {static_cast<long>(a)});
  x.sync();

  X11WindowSystem ws;
  auto rows = ws.list_windows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].handle, static_cast<std::int64_t>(untitled));
  EXPECT_EQ(rows[0].title, "Untitled thing");
  EXPECT_EQ(rows[0].name, "Untitled thing");  // no class: the title names it
  EXPECT_EQ(rows[0].app_id, "");
  // No _NET_WM_PID was set, which gives an empty pid rather than 0, and the window is still
  // listed.
  EXPECT_FALSE(rows[0].pid);

  EXPECT_EQ(rows[1].handle, static_cast<std::int64_t>(b));
  EXPECT_EQ(rows[1].title, "Beta caf\xC3\xA9");
  EXPECT_EQ(rows[1].app_id, "beta");  // instance when the class part is empty
  EXPECT_EQ(rows[1].win_class, "beta");
  EXPECT_EQ(rows[1].rect, QRect(398, 30, 205, 124));  // widened by its frame extents

  EXPECT_EQ(rows[2].handle, static_cast<std::int64_t>(a));
  EXPECT_EQ(rows[2].title, "Alpha \xE2\x9C\x93 title");  // _NET_WM_NAME before WM_NAME
  EXPECT_EQ(rows[2].app_id, "alpha");
  EXPECT_EQ(rows[2].name, "Alpha");
  EXPECT_EQ(rows[2].pid, other_pid);
  EXPECT_EQ(rows[2].rect, QRect(10, 20, 300, 200));  // no extents: the client area alone

  // The identity of the active window reads WM_CLASS, WM_NAME and _NET_WM_PID.
  EXPECT_EQ(ws.foreground_ref(), TargetRef(static_cast<std::int64_t>(a)));
  auto app = ws.foreground_app();
  ASSERT_TRUE(app);
  // The title is the WM_NAME text here, although the list row for the same window shows
  // _NET_WM_NAME.
  EXPECT_EQ(*app, (AppIdentity{"x11", "alpha", "Alpha", "", "Alpha", "Alpha legacy", other_pid}));
  EXPECT_EQ(ws.target_capability(), "unknown");
  // With a handle the query judges that window instead of the active one: the XTerm class gives
  // "text" while the active Alpha stays "unknown".
  EXPECT_EQ(ws.target_capability(static_cast<std::int64_t>(term)), "text");

  // An active window that is gone, then no active window at all.
  x.set_longs(x.root(), "_NET_ACTIVE_WINDOW", XA_WINDOW, {static_cast<long>(vanished)});
  x.sync();
  // The property still names a window, but that window no longer exists, so there is no identity
  // to read.
  EXPECT_FALSE(ws.foreground_app());
  EXPECT_EQ(ws.target_capability(), "unknown");
  x.remove(x.root(), "_NET_ACTIVE_WINDOW");
  x.sync();
  EXPECT_TRUE(is_null_ref(ws.foreground_ref()));
  EXPECT_FALSE(ws.foreground_app());
}

TEST_F(BareServerTest, ScaledDesktopListsLogicalRectangles) {
  Window w = x_->window(200, 100, 800, 600);
  x_->set_class(w, "big", "Big");
  x_->set_longs(x_->root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW, {static_cast<long>(w)});
  x_->sync();
  // With a factor of 2.0 the device rectangle 200,100 800x600 is reported as 100,50 400x300.
  detail::set_x11_scale_override(2.0);
  X11WindowSystem ws;
  auto rows = ws.list_windows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rect, QRect(100, 50, 400, 300));
}

TEST(X11Geometry, LogicalRectRoundsHalfToEven) {
  EXPECT_EQ(detail::x11_logical_rect(200, 100, 800, 600, 2.0), QRect(100, 50, 400, 300));
  EXPECT_EQ(detail::x11_logical_rect(3, 5, 7, 9, 2.0), QRect(2, 2, 4, 4));  // 1.5->2, 2.5->2, 3.5->4, 4.5->4
  // Halves go to the even neighbour below zero too: -3/2 = -1.5 gives -2, and -1/2 = -0.5 gives 0.
  EXPECT_EQ(detail::x11_logical_rect(-3, -1, 10, 10, 2.0), QRect(-2, 0, 5, 5));
  // A scale of 0 leaves the rectangle unchanged instead of dividing by it.
  EXPECT_EQ(detail::x11_logical_rect(10, 10, 10, 10, 0.0), QRect(10, 10, 10, 10));
  // The flag picks the source encoding: true reads Latin-1, where byte E9 is one character that
  // takes two bytes in UTF-8.
  EXPECT_EQ(_decode_x_text("caf\xE9", true), "caf\xC3\xA9");
  // The literal is split because a hex escape takes in every hex digit that follows, so "\xFFb"
  // would be read as one oversized escape.
  EXPECT_EQ(_decode_x_text("a\xFF" "b", false), "a\xEF\xBF\xBD" "b");  // invalid UTF-8 replaced
  EXPECT_EQ(_decode_x_text("", false), "");
}

// ---- the private desktop: openbox, real applications, a compositor ---------------------------

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
    display_ = test::x11_desktop_display();
  }

  // A failed start is recorded with EXPECT because ASSERT needs a void function. The object is
  // returned either way, so callers still wait for its window to show up.
  std::unique_ptr<PasteTarget> start_target(const QString& title, const QString& geometry, const QString& color) {
    PasteTarget::Options o;
    o.title = title;
    o.geometry = geometry;
    o.color = color;
    auto t = std::make_unique<PasteTarget>(o);
    EXPECT_TRUE(t->start()) << title.toStdString();
    return t;
  }

  // Empty while the window is unlisted, for instance before it is mapped or once it is minimised.
  // Callers poll for a value before they dereference it.
  std::optional<WindowRow> row_of(X11WindowSystem& ws, const PasteTarget& t) {
    for (const auto& r : ws.list_windows())
      if (r.handle == static_cast<std::int64_t>(t.window())) return r;
    return std::nullopt;
  }

  bool is_active(X11WindowSystem& ws, const PasteTarget& t) {
    return ws.foreground_ref() == TargetRef(static_cast<std::int64_t>(t.window()));
  }

  void move_pointer(int x, int y) {
    util::run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}, {.timeout_s = 10});
  }

  std::string display_;
};

TEST_F(DesktopTest, IdentifiesTheFocusedApplication) {
  auto target = start_target("VV Paste Target", "120,120,360,240", "#dddddd");
  X11WindowSystem ws;
  // The window manager gives focus some time after the client maps its window, hence the polling.
  ASSERT_TRUE(spin_until([&] { return is_active(ws, *target); }, 10)) << "the window manager never focused it";
  auto app = ws.foreground_app();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->platform, "x11");
  EXPECT_EQ(app->app_id, "vvpastetarget");
  EXPECT_EQ(app->name, "VvPasteTarget");
  EXPECT_EQ(app->win_class, "VvPasteTarget");
  EXPECT_EQ(app->title, "VV Paste Target");
  EXPECT_EQ(app->exe, "");
  EXPECT_EQ(app->pid, target->pid());
  EXPECT_EQ(ws.target_capability(), "unknown");
}

TEST_F(DesktopTest, ListsForeignWindowsTopmostFirst) {
  auto a = start_target("Window A", "100,100,360,240", "#cc0000");
  auto b = start_target("Window B", "600,150,360,240", "#0000cc");
  // It has to be really shown, or its absence from the list would prove nothing.
  QWidget own;  // this process's own window never appears in the list
  own.setWindowTitle("Own window");
  own.setGeometry(300, 500, 300, 200);
  own.show();
  X11WindowSystem ws;
  ASSERT_TRUE(spin_until([&] { return row_of(ws, *a) && row_of(ws, *b); }, 10));

  // Bringing both windows to the front in turn shows that the order follows the stacking and not
  // the order of creation.
  for (const PasteTarget* front : {a.get(), b.get()}) {
    ASSERT_TRUE(ws.focus_window(*row_of(ws, *front)));
    std::vector<WindowRow> rows;
    // focus_window confirms the active window, but the stacking list is a separate property that
    // may be updated a moment later, so the order is polled.
    ASSERT_TRUE(spin_until(
        [&] {
          rows = ws.list_windows();
          return !rows.empty() && rows.front().handle == static_cast<std::int64_t>(front->window());
        },
        5));
    for (const auto& r : rows) EXPECT_NE(r.pid, static_cast<std::int64_t>(::getpid())) << r.title;
    ASSERT_EQ(rows.size(), 2u);
    const WindowRow& r = rows.front();
    EXPECT_EQ(r.title, front->options().title.toStdString());
    EXPECT_EQ(r.app_id, "vvpastetarget");
    EXPECT_EQ(r.pid, front->pid());
    // openbox draws a frame, so the row is larger than the client area and contains it.
    EXPECT_GT(r.rect.height(), 240);
    // Not strictly greater, because a theme may draw a title bar without side borders.
    EXPECT_GE(r.rect.width(), 360);
  }

  // A minimised window is no longer listed.
  ASSERT_TRUE(b->request("minimize"));
  EXPECT_TRUE(spin_until([&] { return !row_of(ws, *b); }, 5));
  EXPECT_TRUE(row_of(ws, *a));
}

TEST_F(DesktopTest, FocusWindowIsConfirmedAndRestoresMinimised) {
  auto a = start_target("Focus A", "100,100,360,240", "#cc0000");
  auto b = start_target("Focus B", "500,100,360,240", "#0000cc");
  X11WindowSystem ws;
  ASSERT_TRUE(spin_until([&] { return row_of(ws, *a) && row_of(ws, *b); }, 10));
  // Copied now because a minimised window has no row; the saved handle is what brings it back
  // later.
  const WindowRow row_a = *row_of(ws, *a);
  ASSERT_TRUE(ws.focus_window(*row_of(ws, *b)));
  // Checked without polling: focus_window returns true after seeing the window become active, so
  // the state must already hold.
  EXPECT_TRUE(is_active(ws, *b));
  EXPECT_TRUE(ws.focus_window(row_a));
  EXPECT_TRUE(is_active(ws, *a));

  ASSERT_TRUE(a->request("minimize"));
  ASSERT_TRUE(spin_until([&] { return !row_of(ws, *a); }, 5));
  EXPECT_TRUE(ws.focus_window(row_a));
  EXPECT_TRUE(is_active(ws, *a));
  EXPECT_TRUE(row_of(ws, *a));

  WindowRow no_handle;
  EXPECT_FALSE(ws.focus_window(no_handle));
}

TEST_F(DesktopTest, GrabsACoveredWindowOnlyWithACompositor) {
  auto a = start_target("Covered A", "100,100,400,300", "#cc0000");
  auto b = start_target("Cover B", "250,200,400,300", "#0000cc");
  X11WindowSystem ws;
  ASSERT_TRUE(spin_until([&] { return row_of(ws, *a) && row_of(ws, *b); }, 10));
  ASSERT_TRUE(ws.focus_window(*row_of(ws, *b)));  // B lies over A's lower right part
  const WindowRow row_a = *row_of(ws, *a);

  // The same ws answers false here and true once the compositor runs, so the answer can't be fixed
  // at construction.
  EXPECT_FALSE(ws.can_grab_window());
  EXPECT_FALSE(ws.grab_window(row_a));

  test::HelperProcess compositor = test::start_compositor(display_);
  if (auto why = test::compositor_unavailable(compositor)) GTEST_SKIP() << *why;
  EXPECT_TRUE(ws.can_grab_window());
  std::optional<WindowGrab> grab;
  // The compositor paints the redirected windows once it has seen them.
  ASSERT_TRUE(spin_until(
      [&] {
        // Early grabs may fail or come back unpainted, so the attempt is repeated until the colour
        // matches.
        grab = ws.grab_window(row_a);
        if (!grab) return false;
        const QImage& img = grab->image;
        // This pixel is 40 in from the bottom right corner of A, inside the area that B covers.
        // Red therefore proves that the image holds A's own contents; a copy of the screen would
        // show B's blue.
        return QColor(img.pixel(img.width() - 40, img.height() - 40)) == QColor("#cc0000");
      },
      10));
  EXPECT_EQ(grab->image.format(), QImage::Format_RGB32);
  EXPECT_DOUBLE_EQ(grab->image.devicePixelRatio(), 1.0);
  EXPECT_EQ(grab->image.size(), grab->rect.size());
  // The grab includes the window manager's frame, so its rectangle encloses the client area that
  // was asked for.
  EXPECT_TRUE(grab->rect.contains(QRect(100, 100, 400, 300))) << grab->rect.x() << "," << grab->rect.y();
  test::save_screen(grab->image, "x11_grab_covered_window");
  if (auto desk = ws.grab_screens())
    test::save_screen(desk->toImage(), "x11_grab_desktop");

  // A minimised window has nothing to grab.
  ASSERT_TRUE(a->request("minimize"));
  ASSERT_TRUE(spin_until([&] { return !row_of(ws, *a); }, 5));
  EXPECT_FALSE(ws.grab_window(row_a));
  compositor.stop();
  // The manager's exit reaches the server asynchronously, so the change is polled for.
  EXPECT_TRUE(spin_until([&] { return !ws.can_grab_window(); }, 5));
}

TEST_F(DesktopTest, ScrollsUnderThePointerAndPutsItBack) {
  auto a = start_target("Scroll A", "100,100,360,240", "#cc0000");
  auto b = start_target("Scroll Cover", "200,180,360,240", "#0000cc");
  X11WindowSystem ws;
  ASSERT_TRUE(spin_until([&] { return row_of(ws, *a) && row_of(ws, *b); }, 10));
  EXPECT_TRUE(ws.can_scroll_window());
  EXPECT_EQ(ws.scroll_style(), "pointer");
  // Parks the pointer clear of both windows. Scrolling has to move it over the target, and the
  // comparisons with home show that it was put back, after refusals as well.
  move_pointer(1000, 700);
  const auto home = test::pointer_position(display_);

  // B covers A's centre.
  ASSERT_TRUE(ws.focus_window(*row_of(ws, *b)));
  WindowRow row_a = *row_of(ws, *a);
  // With no point given the aim is the centre of A, about 280,220, while B starts at 200,180. The
  // refusal carries the title of the covering window.
  EXPECT_EQ(ws.scroll_window(row_a, 1), (ScrollResult{false, "covered_by:Scroll Cover"}));
  EXPECT_EQ(test::pointer_position(display_), home);
  EXPECT_EQ(a->wheel_steps(), 0);

  // An uncovered point of A takes the wheel: two steps down.
  EXPECT_EQ(ws.scroll_window(row_a, 2, QPoint(20, row_a.rect.height() - 20)), (ScrollResult{true, ""}));
  // The point was relative to the row's rectangle: 20 from the left edge is about x 120, left of
  // B's edge at 200, so A itself lies under it.
  EXPECT_EQ(test::pointer_position(display_), home);
  // The target is another process and receives the wheel events later than the call returns.
  ASSERT_TRUE(spin_until([&] { return a->wheel_steps() == 2; }, 5));
  for (const auto& e : a->events())
    if (e.value("event").toString() == "wheel") EXPECT_LT(e.value("dy").toInt(), 0);

  // Uncovered, default aim at the centre, sideways.
  ASSERT_TRUE(ws.focus_window(row_a));
  EXPECT_EQ(ws.scroll_window(row_a, -1, std::nullopt, true), (ScrollResult{true, ""}));
  // The count is cumulative: two vertical steps before and one sideways step now.
  ASSERT_TRUE(spin_until([&] { return a->wheel_steps() == 3; }, 5));
  EXPECT_NE(a->events().back().value("dx").toInt(), 0);

  // Zero notches: accepted with nothing sent.
  EXPECT_EQ(ws.scroll_window(row_a, 0), (ScrollResult{true, ""}));

  // A stale rectangle over the bare desktop.
  WindowRow stale = row_a;
  // The handle is still valid, but the aim, about 1050,650, has no application window under it.
  // The reason therefore ends after the colon with no title.
  stale.rect = QRect(1000, 600, 100, 100);
  EXPECT_EQ(ws.scroll_window(stale, 1), (ScrollResult{false, "covered_by:"}));
  EXPECT_EQ(test::pointer_position(display_), home);

  // No usable handle, a closed window, a minimised one.
  EXPECT_EQ(ws.scroll_window(WindowRow{}, 1), (ScrollResult{false, "gone"}));
  // Taken before the process quits, since afterwards there would be no row to copy.
  WindowRow row_b = *row_of(ws, *b);
  b.reset();  // the process quits
  EXPECT_EQ(ws.scroll_window(row_b, 1), (ScrollResult{false, "gone"}));
  ASSERT_TRUE(a->request("minimize"));
  ASSERT_TRUE(spin_until([&] { return !row_of(ws, *a); }, 5));
  // The handle still exists, so the reason differs from the "gone" of a closed window, and the
  // window is not restored in order to scroll it.
  EXPECT_EQ(ws.scroll_window(row_a, 1), (ScrollResult{false, "minimised"}));
  EXPECT_EQ(test::pointer_position(display_), home);
}

TEST_F(DesktopTest, EveryOperationSurvivesALostDisplay) {
  X11WindowSystem ws;  // built while the display is there
  test::ScopedEnv gone("DISPLAY", std::nullopt);
  WindowRow row;
  // A nonzero handle and a real rectangle take the calls as far as opening the display, so they
  // fail there and not on an unusable row.
  row.handle = 1234;
  row.rect = QRect(0, 0, 100, 100);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(is_null_ref(ws.foreground_ref()));
  EXPECT_FALSE(ws.foreground_app());
  EXPECT_EQ(ws.target_capability(), "unknown");
  EXPECT_TRUE(ws.list_windows().empty());
  EXPECT_FALSE(ws.grab_window(row));
  EXPECT_EQ(ws.scroll_window(row, 1), (ScrollResult{false, "unsupported"}));
  EXPECT_FALSE(ws.focus_window(row));
  // These two capability queries answer false as well, but the messages expected below cover just
  // the seven operations before them.
  EXPECT_FALSE(ws.can_grab_window());
  EXPECT_FALSE(ws.can_scroll_window());
  const std::string err = ::testing::internal::GetCapturedStderr();
  for (const char* line : {"x11 foreground_ref failed: cannot open X display ''",
                           "x11 foreground_app failed: cannot open X display ''",
                           "x11 target_capability failed: cannot open X display ''",
                           "x11 list_windows failed: cannot open X display ''",
                           "x11 grab_window failed: cannot open X display ''",
                           "x11 scroll_window failed: cannot open X display ''",
                           "x11 focus_window failed: cannot open X display ''"})
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n--- stderr:\n" << err;
}

TEST_F(DesktopTest, NoDisplayAtAllDegradesWithOneWarning) {
  test::ScopedEnv gone("DISPLAY", std::nullopt);
  // current() keeps the backend it has chosen, so the cache is emptied to force a fresh choice
  // without DISPLAY. The second reset keeps the null backend from reaching later tests.
  reset_cache();
  ::testing::internal::CaptureStderr();
  auto first = current();
  auto second = current();
  const std::string err = ::testing::internal::GetCapturedStderr();
  reset_cache();
  EXPECT_EQ(first->name(), "null");
  EXPECT_EQ(first, second);
  // Comparing the whole output, not searching in it, shows that the second current() call added no
  // further warning.
  EXPECT_EQ(err, "winsys backend unavailable (cannot open X display ''); using degraded NullWindowSystem\n");
}

TEST_F(DesktopTest, CurrentIsTheX11Backend) {
  // Starts from an empty cache so that the choice is made with this desktop's DISPLAY and not
  // inherited from an earlier test.
  reset_cache();
  EXPECT_EQ(current()->name(), "x11");
  EXPECT_TRUE(current()->can_synth_paste());
  reset_cache();
}

}  // namespace
}  // namespace vv::winsys
