/*
 * Finds, lists, captures, scrolls and activates windows through Xlib. Operations that talk to X
 * here open their own Connection, so no X resource is carried from one call to the next; what
 * persists is the display scale, kept in an atomic and a mutex-guarded override. A row from
 * list_windows carries a client window id and a logical rectangle, and the grab, scroll and focus
 * operations take that row back and address the window afresh, since it may have gone meanwhile.
 * Coordinates from X are physical: they are divided by the scale on the way out and multiplied by
 * it on the way in.
 */
#include "veltrinvoice/winsys/x11.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QString>
#include <QThread>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/rounding.h"
#include "veltrinvoice/util/unicode.h"
#include "veltrinvoice/winsys/text_insert.h"
#include "veltrinvoice/winsys/x11_detail.h"

#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/XTest.h>

namespace vv::winsys {

namespace {

using x11::Connection;

// Last ratio read on the GUI thread, for callers on other threads; it stays 1.0 until the first
// such read.
std::atomic<double> g_gui_dpr{1.0};
std::mutex g_override_mutex;
// While set, it wins over the screen's own ratio on any thread; empty gives the decision back to
// Qt.
std::optional<double> g_scale_override;

void warn(const std::string& text) { vv::log(text, "warning"); }

// The client window id a row carries, or 0 when it has none usable.
Window row_handle(const WindowRow& row) {
  // X reserves 0 as None, so no real window is lost by using it as the empty answer.
  if (!row.handle || *row.handle <= 0) return 0;
  return static_cast<Window>(*row.handle);
}

bool has_composite(Connection& c) {
  int event_base = 0, error_base = 0;
  return XCompositeQueryExtension(c.get(), &event_base, &error_base) != 0;
}

bool has_xtest(Connection& c) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  return XTestQueryExtension(c.get(), &event_base, &error_base, &major, &minor) != 0;
}

// A compositing manager announces itself by owning the selection _NET_WM_CM_S<screen>.
bool compositor_present(Connection& c) {
  // The screen number is part of the name, so screen 0 asks for _NET_WM_CM_S0. An owner of 0 is
  // None: nobody holds the selection.
  const std::string sel = "_NET_WM_CM_S" + std::to_string(c.screen());
  const Window owner = XGetSelectionOwner(c.get(), c.atom(sel.c_str()));
  c.take_error();
  return owner != 0;
}

// The window itself, or its window-manager frame when the client is reparented: the first
// ancestor whose parent is the root. A compositing manager redirects exactly those windows.
Window top_level_of(Connection& c, Window root, Window window) {
  Window w = window;
  // For client 50 inside frame 40 on the root, the first step climbs to 40 and the second finds
  // the root as its parent and returns 40. The limit keeps the climb finite while the tree may be
  // changing under it.
  for (int step = 0; step < 64; ++step) {
    Window root_ret = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    const Status ok = XQueryTree(c.get(), w, &root_ret, &parent, &children, &count);
    // Xlib allocates the child list although just the parent is wanted, so it is freed on each
    // step before a return can skip it.
    if (children) XFree(children);
    c.take_error();
    if (!ok) return w;
    if (parent == 0 || parent == root) return w;
    w = parent;
  }
  return w;
}

std::optional<XWindowAttributes> attributes(Connection& c, Window w) {
  XWindowAttributes attrs;
  std::memset(&attrs, 0, sizeof(attrs));
  const Status ok = XGetWindowAttributes(c.get(), w, &attrs);
  // Collected straight after the request so that the error belongs to this window; either sign of
  // failure counts as the window being gone.
  const int err = c.take_error();
  if (!ok || err) return std::nullopt;
  return attrs;
}

std::optional<QPoint> root_position(Connection& c, Window w) {
  int x = 0, y = 0;
  Window child = 0;
  // Translates the window's own corner (0, 0), because the x and y among its attributes are
  // relative to its parent and say little about the screen once it sits in a frame.
  const Bool ok = XTranslateCoordinates(c.get(), w, c.root(), 0, 0, &x, &y, &child);
  const int err = c.take_error();
  if (!ok || err) return std::nullopt;
  return QPoint(x, y);
}

// The title a window shows: _NET_WM_NAME when set, else WM_NAME.
std::string window_title(Connection& c, Window w) {
  std::string title = x11::read_text(c, w, "_NET_WM_NAME", c.atom("UTF8_STRING"));
  if (title.empty()) title = x11::read_text(c, w, "WM_NAME");
  return title;
}

// The client window inside a frame: the first descendant, breadth first, that carries WM_STATE
// (at most 3 levels and 512 windows deep); 0 when there is none.
Window client_below(Connection& c, Window frame) {
  const Atom wm_state = c.atom("WM_STATE");
  // Holds one depth of the tree at a time, so a client at a shallower depth is found before a
  // deeper one.
  std::vector<Window> level{frame};
  int visited = 0;
  for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
    std::vector<Window> next;
    for (Window w : level) {
      Window root_ret = 0, parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      const Status ok = XQueryTree(c.get(), w, &root_ret, &parent, &children, &count);
      c.take_error();
      if (ok && children) {
        // The children are tested, not w, so the frame itself is not a possible answer. The count
        // of visited windows runs on across all levels, which makes 512 the limit for the whole
        // search.
        for (unsigned int i = 0; i < count && visited < 512; ++i, ++visited) {
          if (x11::read_property(c, children[i], wm_state)) {
            const Window found = children[i];
            XFree(children);
            return found;
          }
          next.push_back(children[i]);
        }
      }
      if (children) XFree(children);
    }
    level = std::move(next);
  }
  return 0;
}

// The title under a point: the window itself, then its first 8 children (a frame's client).
std::string client_title(Connection& c, Window window) {
  // A pointer over the bare root reports a child of 0, which has no title to look up.
  if (window == 0) return {};
  std::vector<Window> candidates{window};
  Window root_ret = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(c.get(), window, &root_ret, &parent, &children, &count) && children) {
    for (unsigned int i = 0; i < count && i < 8; ++i) candidates.push_back(children[i]);
  }
  if (children) XFree(children);
  c.take_error();
  for (Window w : candidates) {
    const std::string title = window_title(c, w);
    if (!title.empty()) return title;
  }
  // Some window managers put dozens of decoration windows into a frame before the client
  // (openbox does); the client is the descendant that carries WM_STATE (ICCCM).
  if (Window client = client_below(c, window)) return window_title(c, client);
  return {};
}

std::optional<std::int64_t> window_pid(Connection& c, Window w) {
  auto values = x11::read_longs(c, w, "_NET_WM_PID", XA_CARDINAL);
  // A missing property gives no pid at all, so list_windows can tell an unknown process from a
  // known one.
  if (values.empty()) return std::nullopt;
  return static_cast<std::int64_t>(values.front());
}

bool holds_atom(const std::vector<unsigned long>& atoms, Atom a) {
  // Atom 0 is None; without this test an unresolved name could match a stray 0 in a property.
  return a != 0 && std::find(atoms.begin(), atoms.end(), a) != atoms.end();
}

// Puts the pointer back where the user left it on every way out.
class PointerRestore {
 public:
  PointerRestore(Connection& c, int x, int y) : c_(c), x_(x), y_(y) {}
  // The sync matters because a fake motion is an ordinary buffered request: it makes the server
  // process the move before the scope is left. c_ is a reference, so the connection has to outlive
  // this object.
  ~PointerRestore() {
    XTestFakeMotionEvent(c_.get(), c_.screen(), x_, y_, CurrentTime);
    XSync(c_.get(), False);
    c_.take_error();
  }

 private:
  Connection& c_;
  int x_, y_;
};

}  // namespace

std::string _decode_x_text(std::string_view bytes, bool latin1) {
  // The length is passed along because a string_view need not end in a zero byte. The result is
  // UTF-8 either way: the Latin-1 byte E9 comes out as the two bytes C3 A9, and malformed UTF-8
  // turns into replacement characters.
  const QString text = latin1 ? QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()))
                              : QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
  return text.toStdString();
}

double _qt_primary_dpr() {
  {
    // The inner block releases the lock before Qt is asked.
    std::lock_guard lock(g_override_mutex);
    if (g_scale_override) return *g_scale_override;
  }
  try {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return 1.0;
    // Screens belong to the GUI thread; elsewhere the last value it read stands in.
    if (QThread::currentThread() != app->thread()) return g_gui_dpr.load();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return 1.0;
    double ratio = screen->devicePixelRatio();
    if (ratio == 0.0) ratio = 1.0;
    // Stored after the zero check, so other threads cannot load a ratio of 0 from here.
    g_gui_dpr.store(ratio);
    return ratio;
  } catch (...) {
    return 1.0;
  }
}

namespace detail {

// Position and size are rounded separately, with halves going to the even neighbour: at scale 2, x
// 5 gives 2 and x 7 gives 4. The right edge therefore need not equal the rounded physical edge: x
// 3 with width 3 becomes x 2 with width 2, ending at 4, while 6 / 2 is 3.
QRect x11_logical_rect(int x, int y, int width, int height, double scale) {
  if (scale == 0.0) scale = 1.0;
  return QRect(static_cast<int>(util::round_half_even(x / scale)), static_cast<int>(util::round_half_even(y / scale)),
               static_cast<int>(util::round_half_even(width / scale)),
               static_cast<int>(util::round_half_even(height / scale)));
}

void set_x11_scale_override(std::optional<double> scale) {
  std::lock_guard lock(g_override_mutex);
  g_scale_override = scale;
}

}  // namespace detail

X11WindowSystem::X11WindowSystem() {
  Connection probe;  // throws when there is no display to talk to
  // Called for its side effect: on the GUI thread it fills g_gui_dpr, so that workers later find a
  // real ratio there.
  _qt_primary_dpr();
}

// Grabbing and scrolling are flagged although they depend on server extensions; can_grab_window
// and can_scroll_window answer that part at run time.
WindowSystem::Implemented X11WindowSystem::implemented() const {
  Implemented i;
  i.list_windows = true;
  i.grab_window = true;
  i.scroll_window = true;
  i.focus_window = true;
  return i;
}

bool X11WindowSystem::synth_paste() {
  try {
    return vv::_send_paste();
  } catch (const std::exception& e) {
    warn(std::string("x11 synth_paste failed: ") + e.what());
    return false;
  }
}

TargetRef X11WindowSystem::foreground_ref() {
  try {
    Connection c;
    auto id = x11::active_window_id(c);
    // An active id of 0 means that no window has the focus, which is reported as an empty
    // reference.
    if (!id || *id == 0) return {};
    return static_cast<std::int64_t>(*id);
  } catch (const std::exception& e) {
    warn(std::string("x11 foreground_ref failed: ") + e.what());
    return {};
  }
}

std::optional<AppIdentity> X11WindowSystem::foreground_app() {
  try {
    Connection c;
    auto id = x11::active_window_id(c);
    if (!id || *id == 0) return std::nullopt;
    auto [instance, klass] = x11::read_class(c, *id);
    // The class name is preferred and the instance name stands in when it is empty. Instance
    // "editor" with class "TextTool" gives the name "TextTool" and the app_id "texttool".
    const std::string key = !klass.empty() ? klass : instance;
    if (key.empty()) return std::nullopt;
    AppIdentity app;
    app.platform = "x11";
    app.app_id = util::to_lower(key);
    app.name = key;
    app.win_class = key;
    app.title = x11::read_text(c, *id, "WM_NAME");
    app.pid = window_pid(c, *id);
    return app;
  } catch (const std::exception& e) {
    warn(std::string("x11 foreground_app failed: ") + e.what());
    return std::nullopt;
  }
}

std::string X11WindowSystem::target_capability(const TargetRef& ref) {
  try {
    Connection c;
    Window w = 0;
    // An empty reference falls through to the active window; w stays 0 when there is none, and the
    // answer is then unknown.
    if (const auto* id = std::get_if<std::int64_t>(&ref); id && *id > 0) {
      w = static_cast<Window>(*id);
    } else if (auto active = x11::active_window_id(c)) {
      w = *active;
    }
    if (w == 0) return CAPABILITY_UNKNOWN;
    auto [instance, klass] = x11::read_class(c, w);
    return classify_capability({instance, klass});
  } catch (const std::exception& e) {
    warn(std::string("x11 target_capability failed: ") + e.what());
    return CAPABILITY_UNKNOWN;
  }
}

std::vector<WindowRow> X11WindowSystem::list_windows() {
  std::vector<WindowRow> rows;
  try {
    Connection c;
    // Read once, so that the rows of one listing share the same factor.
    const double scale = _qt_primary_dpr();
    // The window manager publishes this list on the root window; if it is absent, the loop has
    // nothing to visit and the result is empty.
    auto stacking = x11::read_longs(c, c.root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    std::reverse(stacking.begin(), stacking.end());  // bottom-to-top -> topmost first
    const Atom net_type = c.atom("_NET_WM_WINDOW_TYPE");
    const std::vector<Atom> skipped_types = {
        c.atom("_NET_WM_WINDOW_TYPE_DOCK"), c.atom("_NET_WM_WINDOW_TYPE_DESKTOP"),
        c.atom("_NET_WM_WINDOW_TYPE_TOOLTIP"), c.atom("_NET_WM_WINDOW_TYPE_NOTIFICATION"),
        c.atom("_NET_WM_WINDOW_TYPE_SPLASH")};
    const Atom net_state = c.atom("_NET_WM_STATE");
    const Atom hidden = c.atom("_NET_WM_STATE_HIDDEN");
    const std::int64_t own_pid = ::getpid();
    for (unsigned long id : stacking) {
      const Window w = static_cast<Window>(id);
      // A window may vanish between any two requests: every miss passes that window over.
      auto attrs = attributes(c, w);
      if (!attrs || attrs->map_state != IsViewable) continue;
      // A window without a type is kept, and one skipped type among several is enough to drop it.
      if (auto types = x11::read_property(c, w, net_type, XA_ATOM)) {
        if (std::any_of(skipped_types.begin(), skipped_types.end(),
                        [&](Atom a) { return holds_atom(types->values, a); }))
          continue;
      }
      // A minimised window can stay mapped under a compositing manager, so the map state tested
      // above does not settle this.
      if (auto states = x11::read_property(c, w, net_state, XA_ATOM); states && holds_atom(states->values, hidden))
        continue;
      const auto pid = window_pid(c, w);
      // Leaves out this process's own windows; one without a pid cannot be recognised as ours and
      // stays in.
      if (pid && *pid == own_pid) continue;
      auto pos = root_position(c, w);
      if (!pos) continue;
      int x = pos->x(), y = pos->y(), width = attrs->width, height = attrs->height;
      auto extents = x11::read_longs(c, w, "_NET_FRAME_EXTENTS", XA_CARDINAL);
      // The extents come as left, right, top, bottom. A client at (105, 130) of 800 by 600 with
      // extents 5, 5, 30, 5 becomes (100, 100) of 810 by 635. With a missing or short property the
      // client's own rectangle is used.
      if (extents.size() >= 4) {
        const int left = static_cast<int>(extents[0]), right = static_cast<int>(extents[1]);
        const int top = static_cast<int>(extents[2]), bottom = static_cast<int>(extents[3]);
        x -= left;
        y -= top;
        width += left + right;
        height += top + bottom;
      }
      // Compared in physical pixels with the frame included, before the scale is applied.
      if (width < 16 || height < 16) continue;
      WindowRow row;
      row.title = window_title(c, w);
      auto [instance, klass] = x11::read_class(c, w);
      const std::string key = !klass.empty() ? klass : instance;
      row.app_id = util::to_lower(key);
      row.name = !key.empty() ? key : row.title;
      row.win_class = key;
      row.pid = pid;
      // The client's id is kept, not the frame's: grabbing and scrolling climb to the frame from
      // it, and the activation request has to name the client.
      row.handle = static_cast<std::int64_t>(w);
      row.rect = detail::x11_logical_rect(x, y, width, height, scale);
      rows.push_back(std::move(row));
    }
  } catch (const std::exception& e) {
    warn(std::string("x11 list_windows failed: ") + e.what());
    // Rows gathered before the failure are dropped, so a caller does not take a partial list for
    // the whole desktop.
    return {};
  }
  return rows;
}

bool X11WindowSystem::can_grab_window() {
  try {
    Connection c;
    // Both are needed: the extension gives access to a window's pixmap, and the manager is what
    // redirects windows off screen so that there is one.
    return has_composite(c) && compositor_present(c);
  } catch (...) {
    return false;
  }
}

std::optional<WindowGrab> X11WindowSystem::grab_window(const WindowRow& row) {
  const Window client = row_handle(row);
  if (client == 0) return std::nullopt;
  try {
    Connection c;
    // Without a compositing manager X keeps only the visible framebuffer: covered parts of a
    // window have no content to read.
    if (!has_composite(c) || !compositor_present(c)) return std::nullopt;
    // The pixels are copied unconverted below, which needs the server's byte order to be the
    // little-endian one.
    if (ImageByteOrder(c.get()) != LSBFirst) return std::nullopt;
    auto attrs = attributes(c, client);
    if (!attrs) throw std::runtime_error("window " + std::to_string(client) + " is gone");
    // Answers quietly, whereas a vanished window goes through the throw above and is logged.
    if (attrs->map_state != IsViewable) return std::nullopt;
    const Window frame = top_level_of(c, c.root(), client);
    Window geo_root = 0;
    int gx = 0, gy = 0;
    unsigned int gw = 0, gh = 0, border = 0, depth = 0;
    if (!XGetGeometry(c.get(), frame, &geo_root, &gx, &gy, &gw, &gh, &border, &depth))
      throw std::runtime_error("XGetGeometry of the frame failed");
    c.take_error();
    // XGetGeometry reports the size inside the border, while the named pixmap includes the border
    // on both sides: 800 pixels with a border of 2 make 804.
    const int width = static_cast<int>(gw + 2 * border);
    const int height = static_cast<int>(gh + 2 * border);
    if (width <= 0 || height <= 0) return std::nullopt;

    const Pixmap pixmap = XCompositeNameWindowPixmap(c.get(), frame);
    XImage* ximage = nullptr;
    {
      // Naming the pixmap returns an id even if the server refuses it; the failure shows only
      // after a round trip, so it is awaited before the pixels are requested.
      const int err = c.sync_error();
      if (err == 0)
        ximage = XGetImage(c.get(), pixmap, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                           AllPlanes, ZPixmap);
      // Freed before the errors are judged, so success and failure both release it; the image has
      // its own copy of the pixels. If naming failed, this free fails too, which is why err goes
      // before err2 in the message.
      XFreePixmap(c.get(), pixmap);
      const int err2 = c.sync_error();
      if (err || (!ximage && err2))
        throw std::runtime_error("reading the window's pixmap failed: " + c.error_text(err ? err : err2));
      if (!ximage) throw std::runtime_error("XGetImage gave no image");
    }
    // Releases the image on the returns and throws that follow. It is set up after the null check
    // because XDestroyImage needs a real image.
    struct ImageGuard {
      XImage* img;
      ~ImageGuard() { XDestroyImage(img); }
    } guard{ximage};
    // Four bytes per pixel is the layout of Format_RGB32; a 16-bit display, for example, is
    // refused, not converted.
    if ((ximage->depth != 24 && ximage->depth != 32) || ximage->bits_per_pixel != 32) return std::nullopt;
    // The copy below takes width * 4 bytes from each row, so shorter rows would be read past their
    // end. The products are formed in long long to keep large windows from overflowing an int.
    if (static_cast<long long>(ximage->bytes_per_line) * height < static_cast<long long>(width) * height * 4)
      return std::nullopt;
    QImage image(width, height, QImage::Format_RGB32);
    for (int row_i = 0; row_i < height; ++row_i) {
      // X may pad its rows, so the source advances by bytes_per_line while the copy stops at the
      // visible width.
      std::memcpy(image.scanLine(row_i), ximage->data + static_cast<size_t>(row_i) * ximage->bytes_per_line,
                  static_cast<size_t>(width) * 4);
    }
    auto pos = root_position(c, frame);
    if (!pos) throw std::runtime_error("the frame's position cannot be read");
    const double scale = _qt_primary_dpr();
    // The translated position is the corner inside the border, but the pixmap starts at the outer
    // corner, hence the subtraction.
    const QRect rect = detail::x11_logical_rect(pos->x() - static_cast<int>(border),
                                                pos->y() - static_cast<int>(border), width, height, scale);
    // A very thin window can round away: 1 pixel at scale 2 is 0.5, which becomes 0.
    if (rect.isEmpty()) return std::nullopt;
    image.setDevicePixelRatio(scale);
    return WindowGrab{std::move(image), rect};
  } catch (const std::exception& e) {
    warn(std::string("x11 grab_window failed: ") + e.what());
    return std::nullopt;
  }
}

bool X11WindowSystem::can_scroll_window() {
  try {
    Connection c;
    return has_xtest(c);
  } catch (...) {
    return false;
  }
}

ScrollResult X11WindowSystem::scroll_window(const WindowRow& row, int notches, std::optional<QPoint> at,
                                            bool horizontal, bool /*deep*/) {
  const Window client = row_handle(row);
  if (client == 0 || row.rect.isNull()) return {false, SCROLL_GONE};
  // Nothing to send counts as success, and leaving here keeps the pointer from being moved.
  if (notches == 0) return {true, ""};
  // Opened in a try of its own so that a missing display is reported as unsupported and a later
  // failure as an error.
  std::unique_ptr<Connection> conn;
  try {
    conn = std::make_unique<Connection>();
  } catch (const std::exception& e) {
    warn(std::string("x11 scroll_window failed: ") + e.what());
    return {false, SCROLL_UNSUPPORTED};
  }
  Connection& c = *conn;
  try {
    if (!has_xtest(c)) {
      warn("x11 scroll_window unavailable: the XTEST extension is missing");
      return {false, SCROLL_UNSUPPORTED};
    }
    auto attrs = attributes(c, client);
    if (!attrs) return {false, SCROLL_GONE};
    if (attrs->map_state != IsViewable) return {false, SCROLL_MINIMISED};
    const Window frame = top_level_of(c, c.root(), client);

    const double width = row.rect.width(), height = row.rect.height();
    double x = at ? at->x() : width / 2.0;
    double y = at ? at->y() : height / 2.0;
    // The aim is relative to the row's rectangle and is kept inside it, so the pointer does not
    // land on a neighbour: 250 in a width of 200 becomes 199. The inner max keeps the upper bound
    // from dropping below 0, which std::clamp does not allow.
    x = std::clamp(x, 0.0, std::max(width - 1.0, 0.0));
    y = std::clamp(y, 0.0, std::max(height - 1.0, 0.0));
    const double scale = _qt_primary_dpr();
    // Offset and origin are added before scaling, so rounding happens once: origin 100 and aim 50
    // at scale 1.5 give pixel 225.
    const int px = static_cast<int>(util::round_half_even((row.rect.x() + x) * scale));
    const int py = static_cast<int>(util::round_half_even((row.rect.y() + y) * scale));

    Window root_ret = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    // On another screen there is no usable position to return to, so the call ends before the
    // pointer is moved.
    if (!XQueryPointer(c.get(), c.root(), &root_ret, &child, &rx, &ry, &wx, &wy, &mask))
      throw std::runtime_error("the pointer is on another screen");
    PointerRestore restore(c, rx, ry);
    XTestFakeMotionEvent(c.get(), c.screen(), px, py, CurrentTime);
    // The move has to be processed before the query below asks what lies under the pointer.
    XSync(c.get(), False);
    c.take_error();

    child = 0;
    // Asked of the root, child is the top-level window under the pointer: the frame, or the client
    // itself if it has none. rx and ry are overwritten, but restore already holds the first
    // values.
    XQueryPointer(c.get(), c.root(), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
    c.take_error();
    // Fake button events go to whatever is under the pointer, so a covering window would scroll
    // instead; it is named in the reason and nothing is sent.
    if (child != frame && child != client)
      return {false, std::string(SCROLL_COVERED_BY) + client_title(c, child)};

    // By X convention buttons 4 and 5 are wheel up and down, 6 and 7 left and right. Notches of -3
    // without horizontal give three clicks of button 4.
    unsigned int button = horizontal ? (notches > 0 ? 7u : 6u) : (notches > 0 ? 5u : 4u);
    for (int i = 0; i < std::abs(notches); ++i) {
      XTestFakeButtonEvent(c.get(), button, True, CurrentTime);
      XTestFakeButtonEvent(c.get(), button, False, CurrentTime);
    }
    // Comes before the return because leaving the scope sends the pointer back.
    c.check("sending the wheel steps");
    return {true, ""};
  } catch (const std::exception& e) {
    warn(std::string("x11 scroll_window failed: ") + e.what());
    return {false, SCROLL_ERROR};
  }
}

bool X11WindowSystem::focus_window(const WindowRow& row) {
  const Window client = row_handle(row);
  if (client == 0) return false;
  try {
    Connection c;
    // Mapping also restores a minimised window under every EWMH window manager.
    XMapWindow(c.get(), client);
    c.sync_error();
    XEvent ev;
    // Zeroing also leaves the data words not set below at 0.
    std::memset(&ev, 0, sizeof(ev));
    ev.xclient.type = ClientMessage;
    ev.xclient.window = client;
    ev.xclient.message_type = c.atom("_NET_ACTIVE_WINDOW");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // source: a pager or tool, which window managers honour
    ev.xclient.data.l[1] = CurrentTime;
    // The event names the client but is sent to the root with these masks, because that is where
    // the window manager listens for such requests.
    XSendEvent(c.get(), c.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(c.get());
    c.check("sending the activation request");
    // The window manager may delay or refuse the request, so success is read back, not assumed:
    // ten looks with a pause of 30 ms after each miss, about 300 ms before giving up.
    for (int i = 0; i < 10; ++i) {
      auto active = x11::active_window_id(c);
      if (active && *active == client) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
  } catch (const std::exception& e) {
    warn(std::string("x11 focus_window failed: ") + e.what());
    return false;
  }
}

}  // namespace vv::winsys
