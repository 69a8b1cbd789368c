/*
 * Asks an X server about windows and edits its RandR monitors, over one connection held for the
 * object's lifetime. If that connection could not be opened, every query returns a neutral answer
 * without calling Xlib. Property reads share one helper that returns a plain list for the callers
 * to search or take the first item from. Monitor changes end with a sync, so the server has
 * processed them before the call returns.
 */
#include "support/x_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace vv::test {

namespace {

Display* dpy(void* p) { return static_cast<Display*>(p); }

// A window can go away between listing it and reading it; Xlib's default would end the process.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Xlib returns 32-bit items as an array of long, eight bytes each on 64-bit Linux, hence the cast
// to unsigned long. The length of 64 caps the list at 64 items. An absent property, or one of
// another type, gives an empty list.
std::vector<unsigned long> longs(Display* d, Window w, const std::string& prop, Atom type) {
  std::vector<unsigned long> out;
  Atom actual;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, prop.c_str(), False), 0, 64, False, type, &actual, &format, &n, &after,
                         &data) == Success &&
      data) {
    auto* v = reinterpret_cast<unsigned long*>(data);
    out.assign(v, v + n);
    XFree(data);
  }
  return out;
}

}  // namespace

XProbe::XProbe(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

XProbe::~XProbe() {
  if (display_) XCloseDisplay(dpy(display_));
}

bool XProbe::has_atom(std::uint64_t w, const std::string& prop, const std::string& atom) {
  if (!display_) return false;
  const Atom a = XInternAtom(dpy(display_), atom.c_str(), False);
  for (unsigned long v : longs(dpy(display_), static_cast<Window>(w), prop, XA_ATOM))
    if (v == a) return true;
  return false;
}

std::vector<unsigned long> XProbe::cardinals(std::uint64_t w, const std::string& prop) {
  if (!display_) return {};
  return longs(dpy(display_), static_cast<Window>(w), prop, XA_CARDINAL);
}

std::uint64_t XProbe::active_window() {
  if (!display_) return 0;
  auto v = longs(dpy(display_), DefaultRootWindow(dpy(display_)), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  return v.empty() ? 0 : v[0];
}

bool XProbe::accepts_input(std::uint64_t w) {
  if (!display_) return true;
  XWMHints* h = XGetWMHints(dpy(display_), static_cast<Window>(w));
  if (!h) return true;
  // Without InputHint in the flags the input field means nothing, so the window counts as
  // accepting input.
  const bool input = !(h->flags & InputHint) || h->input;
  XFree(h);
  return input;
}

std::vector<std::uint64_t> XProbe::mapped_popups() {
  std::vector<std::uint64_t> out;
  if (!display_) return out;
  Display* d = dpy(display_);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return out;
  // Errors of earlier requests reach the old handler before the swap, and the sync after the loop
  // collects the loop's own errors before the old handler returns. The handler is process-wide, so
  // it is replaced only this briefly.
  XSync(d, False);
  auto* const previous = XSetErrorHandler(ignore_x_error);
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && a.override_redirect)
      out.push_back(children[i]);
  }
  XSync(d, False);
  XSetErrorHandler(previous);
  if (children) XFree(children);
  return out;
}

bool XProbe::set_monitor(const std::string& name, int x, int y, int w, int h, bool takes_output) {
  if (!display_) return false;
  Display* d = dpy(display_);
  RROutput output = None;
  if (takes_output) {
    XRRScreenResources* res = XRRGetScreenResources(d, DefaultRootWindow(d));
    if (res && res->noutput > 0) output = res->outputs[0];
    if (res) XRRFreeScreenResources(res);
    if (output == None) return false;
  }
  XRRMonitorInfo* m = XRRAllocateMonitor(d, output == None ? 0 : 1);
  if (!m) return false;
  if (output != None) m->outputs[0] = output;
  m->name = XInternAtom(d, name.c_str(), False);
  m->x = x;
  m->y = y;
  m->width = w;
  m->height = h;
  // Millimetres, at four pixels each: 640 by 800 pixels become 160 by 200 mm, about 102 dpi.
  m->mwidth = w / 4;
  m->mheight = h / 4;
  m->primary = False;
  XRRSetMonitor(d, DefaultRootWindow(d), m);
  XRRFreeMonitors(m);
  XSync(d, False);
  return true;
}

bool XProbe::delete_monitor(const std::string& name) {
  if (!display_) return false;
  Display* d = dpy(display_);
  XRRDeleteMonitor(d, DefaultRootWindow(d), XInternAtom(d, name.c_str(), False));
  XSync(d, False);
  return true;
}

std::optional<XProbe::Geometry> XProbe::geometry(std::uint64_t w) {
  if (!display_) return std::nullopt;
  Display* d = dpy(display_);
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, static_cast<Window>(w), &a)) return std::nullopt;
  int x = 0, y = 0;
  Window child;
  // The attributes hold a position relative to the parent, which is the frame once a window
  // manager has reparented the window, so the origin is translated to root coordinates.
  if (!XTranslateCoordinates(d, static_cast<Window>(w), DefaultRootWindow(d), 0, 0, &x, &y, &child))
    return std::nullopt;
  return Geometry{x, y, a.width, a.height};
}

}  // namespace vv::test
