#include "veltrinvoice/winsys/x11.h"

#include <poll.h>
#include <sys/socket.h>

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "veltrinvoice/util/env.h"
#include "veltrinvoice/winsys/x11_detail.h"

namespace vv::winsys::x11 {

namespace {

// Xlib's error handler is one per process. Errors on our own connections are recorded for the
// operation that caused them; errors on anybody else's connection go to the handler that was
// installed before ours, unchanged. The same holds for a connection that breaks: Xlib's default
// ends the process, ours marks the connection broken and lets the operation fail.
struct ErrorTrap {
  std::mutex mutex;
  std::map<Display*, int> first_error;
  std::set<Display*> broken;
  XErrorHandler previous = nullptr;
  XIOErrorHandler previous_io = nullptr;
};

ErrorTrap& trap() {
  static ErrorTrap t;
  return t;
}

int on_x_error(Display* display, XErrorEvent* event) {
  ErrorTrap& t = trap();
  XErrorHandler chain = nullptr;
  {
    std::lock_guard lock(t.mutex);
    auto it = t.first_error.find(display);
    if (it != t.first_error.end()) {
      if (it->second == 0) it->second = event->error_code;
      return 0;
    }
    chain = t.previous;
  }
  return chain ? chain(display, event) : 0;
}

// Only marks: Xlib calls this with the connection dead, and then the display's exit handler.
bool mark_broken(Display* display) {
  ErrorTrap& t = trap();
  std::lock_guard lock(t.mutex);
  if (t.first_error.count(display) == 0) return false;
  t.broken.insert(display);
  return true;
}

int on_io_error(Display* display) {
  if (mark_broken(display)) return 0;
  XIOErrorHandler chain = nullptr;
  {
    std::lock_guard lock(trap().mutex);
    chain = trap().previous_io;
  }
  return chain ? chain(display) : 0;
}

// Returning (instead of exiting) leaves the display unusable but open; its owner closes it.
void on_io_exit(Display* display, void*) { mark_broken(display); }

void register_display(Display* display) {
  ErrorTrap& t = trap();
  std::lock_guard lock(t.mutex);
  // Someone (the toolkit) may have replaced the handler since: take ours back and chain to theirs.
  XErrorHandler before = XSetErrorHandler(on_x_error);
  if (before != on_x_error) t.previous = before;
  XIOErrorHandler before_io = XSetIOErrorHandler(on_io_error);
  if (before_io != on_io_error) t.previous_io = before_io;
  XSetIOErrorExitHandler(display, on_io_exit, nullptr);
  t.first_error[display] = 0;
}

void unregister_display(Display* display) {
  ErrorTrap& t = trap();
  std::lock_guard lock(t.mutex);
  t.first_error.erase(display);
  t.broken.erase(display);
}

}  // namespace

Connection::Connection() {
  static std::once_flag threads_once;
  std::call_once(threads_once, [] { XInitThreads(); });
  display_ = XOpenDisplay(nullptr);
  if (!display_) {
    const auto name = util::getenv_opt("DISPLAY");
    throw std::runtime_error("cannot open X display '" + name.value_or("") + "'");
  }
  register_display(display_);
  screen_ = DefaultScreen(display_);
  root_ = RootWindow(display_, screen_);
}

Connection::~Connection() {
  if (!display_) return;
  if (!broken()) XSync(display_, False);
  XCloseDisplay(display_);
  unregister_display(display_);
}

bool Connection::broken() const {
  ErrorTrap& t = trap();
  std::lock_guard lock(t.mutex);
  return t.broken.count(display_) != 0;
}

bool Connection::peer_closed() const {
  if (broken()) return true;
  // Nothing is read from a kept connection between uses (no events are selected on it), so a
  // readable socket that has reached its end means the server let go of us.
  pollfd p{ConnectionNumber(display_), POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
  char byte = 0;
  return ::recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

Atom Connection::atom(const char* name) const { return XInternAtom(display_, name, False); }

int Connection::take_error() {
  ErrorTrap& t = trap();
  std::lock_guard lock(t.mutex);
  auto it = t.first_error.find(display_);
  if (it == t.first_error.end()) return 0;
  const int code = it->second;
  it->second = 0;
  return code;
}

int Connection::sync_error() {
  XSync(display_, False);
  return take_error();
}

std::string Connection::error_text(int code) const {
  char buf[256] = {0};
  XGetErrorText(display_, code, buf, sizeof(buf) - 1);
  return buf[0] ? std::string(buf) : "X error " + std::to_string(code);
}

void Connection::check(const char* what) {
  const int code = sync_error();
  if (broken()) throw std::runtime_error(std::string(what) + ": the X server connection broke");
  if (code != 0) throw std::runtime_error(std::string(what) + ": " + error_text(code));
}

std::optional<Property> read_property(Connection& c, Window w, Atom prop, Atom type) {
  if (w == 0 || prop == 0) return std::nullopt;
  Atom actual_type = 0;
  int actual_format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // At most 4 MiB: titles, class names and window lists are far smaller; a hostile client
  // cannot make us allocate without bound.
  const int status = XGetWindowProperty(c.get(), w, prop, 0, 1L << 20, False, type, &actual_type,
                                        &actual_format, &count, &after, &data);
  c.take_error();
  if (status != Success) {
    if (data) XFree(data);
    return std::nullopt;
  }
  std::optional<Property> out;
  if (actual_type != 0 && data && (type == AnyPropertyType || actual_type == type)) {
    Property p;
    p.type = actual_type;
    p.format = actual_format;
    if (actual_format == 8) {
      p.bytes.assign(data, data + count);
    } else if (actual_format == 16) {
      auto* v = reinterpret_cast<unsigned short*>(data);
      p.values.assign(v, v + count);
    } else if (actual_format == 32) {
      // Xlib hands format-32 data back as an array of longs, whatever their width.
      auto* v = reinterpret_cast<unsigned long*>(data);
      p.values.assign(v, v + count);
    }
    out = std::move(p);
  }
  if (data) XFree(data);
  return out;
}

std::vector<unsigned long> read_longs(Connection& c, Window w, const char* prop, Atom type) {
  auto p = read_property(c, w, c.atom(prop), type);
  if (!p || p->format != 32) return {};
  return p->values;
}

std::string read_text(Connection& c, Window w, const char* prop, Atom type) {
  auto p = read_property(c, w, c.atom(prop), type);
  if (!p || p->format != 8) return {};
  const std::string raw(p->bytes.begin(), p->bytes.end());
  return _decode_x_text(raw, p->type == XA_STRING);
}

std::pair<std::string, std::string> read_class(Connection& c, Window w) {
  auto p = read_property(c, w, XA_WM_CLASS, XA_STRING);
  if (!p || p->format != 8) return {};
  // Two NUL-terminated strings: instance, then class.
  const std::string raw(p->bytes.begin(), p->bytes.end());
  const size_t nul = raw.find('\0');
  std::string instance = raw.substr(0, nul);
  std::string klass;
  if (nul != std::string::npos) {
    const size_t end = raw.find('\0', nul + 1);
    klass = raw.substr(nul + 1, end == std::string::npos ? std::string::npos : end - nul - 1);
  }
  return {_decode_x_text(instance, true), _decode_x_text(klass, true)};
}

std::optional<Window> active_window_id(Connection& c) {
  auto p = read_property(c, c.root(), c.atom("_NET_ACTIVE_WINDOW"), AnyPropertyType);
  if (!p || p->format != 32 || p->values.empty()) return std::nullopt;
  return static_cast<Window>(p->values.front());
}

}  // namespace vv::winsys::x11
