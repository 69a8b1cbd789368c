#pragma once
// Internal to the X11 code (the backend, the key sender and the shortcut listener). Include it
// after every Qt header: Xlib defines macros (None, Bool, KeyPress, ...) that clash with Qt.
//
// Most operations open their own display connection and close it on every way out; synthetic
// input keeps one for the process behind a lock (x11_keyboard.cpp). X errors are trapped per connection instead of
// reaching Xlib's default handler, which would end the whole process (a window that vanishes
// between two requests is an ordinary event on a desktop).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <optional>
#include <string>
#include <vector>

namespace vv::winsys::x11 {

// One connection to the environment's default display.
class Connection {
 public:
  // Throws std::runtime_error when the display does not open.
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* get() const { return display_; }
  Window root() const { return root_; }
  int screen() const { return screen_; }
  Atom atom(const char* name) const;

  // Round trip to the server, then the first X error seen on this connection since the last
  // call (0 when none), which is cleared.
  int sync_error();
  // The last trapped error without a round trip; cleared.
  int take_error();
  std::string error_text(int code) const;
  // Throws std::runtime_error naming `what` and the trapped error, if there is one, or the
  // broken connection.
  void check(const char* what);
  // The connection failed (an I/O error); every later request on it fails too.
  bool broken() const;
  // Broken, or the server closed its end since the last use: checked without a round trip,
  // for a connection that is kept between uses.
  bool peer_closed() const;

 private:
  Display* display_ = nullptr;
  Window root_ = 0;
  int screen_ = 0;
};

// One property as stored: its type, format and data (format-32 values widened to longs).
struct Property {
  Atom type = 0;
  int format = 0;
  std::vector<unsigned char> bytes;   // format 8
  std::vector<unsigned long> values;  // format 16 and 32
};

// The whole property, or no value when it is missing, has another type than `type`
// (AnyPropertyType accepts every type) or cannot be read (the window is gone).
std::optional<Property> read_property(Connection& c, Window w, Atom prop, Atom type = AnyPropertyType);

// Values of a format-32 property of the given type; empty when missing.
std::vector<unsigned long> read_longs(Connection& c, Window w, const char* prop, Atom type);

// UTF-8 text of a title property; STRING values are Latin-1, every other type is read as UTF-8
// with invalid sequences replaced. Empty when missing.
std::string read_text(Connection& c, Window w, const char* prop, Atom type = AnyPropertyType);

// WM_CLASS as (instance, class); empty strings when missing.
std::pair<std::string, std::string> read_class(Connection& c, Window w);

// _NET_ACTIVE_WINDOW of the root: its first value, or no value when missing or empty.
std::optional<Window> active_window_id(Connection& c);

}  // namespace vv::winsys::x11
