#pragma once
// Reads what the window manager published about windows on a test display: window states and
// types, the active window, input hints and frame extents. Its own X connection; no X headers
// leak out of here (they clash with Qt's).
#include <cstdint>
#include <string>
#include <vector>

namespace vv::test {

class XProbe {
 public:
  explicit XProbe(const std::string& display);
  ~XProbe();
  XProbe(const XProbe&) = delete;
  XProbe& operator=(const XProbe&) = delete;
  bool ok() const { return display_ != nullptr; }

  // Whether the atom list property `prop` of window `w` holds `atom`.
  bool has_atom(std::uint64_t w, const std::string& prop, const std::string& atom);
  // A CARDINAL list property (empty when absent).
  std::vector<unsigned long> cardinals(std::uint64_t w, const std::string& prop);
  // The root window's _NET_ACTIVE_WINDOW, 0 when none.
  std::uint64_t active_window();
  // The WM_HINTS input field; true when the window sets no such hint.
  bool accepts_input(std::uint64_t w);

  // A RandR monitor of that name and area (added, or redefined when it exists), the way a
  // display appears to clients; and its removal. False when the server refused.
  bool set_monitor(const std::string& name, int x, int y, int w, int h);
  bool delete_monitor(const std::string& name);

 private:
  void* display_;
};

}  // namespace vv::test
