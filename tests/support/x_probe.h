#pragma once
// Reads what the window manager published about windows on a test display: window states and
// types, the active window, input hints and frame extents. Its own X connection; no X headers
// leak out of here (they clash with Qt's).
#include <cstdint>
#include <optional>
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
  // The root window's mapped override-redirect children: the windows that bypass the window
  // manager, as menus, drop-down lists and tooltips do.
  std::vector<std::uint64_t> mapped_popups();

  // A RandR monitor of that name and area (added, or redefined when it exists), the way a
  // display appears to clients; and its removal. False when the server refused. With
  // `takes_output` the monitor claims the screen's first output, which replaces the monitor the
  // server made for that output itself (so two monitors can split one Xvfb screen); deleting
  // it brings the server's own back.
  bool set_monitor(const std::string& name, int x, int y, int w, int h, bool takes_output = false);
  bool delete_monitor(const std::string& name);

  // Where window `w` is on the root window and its size, as the server has it now.
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Geometry&) const = default;
  };
  std::optional<Geometry> geometry(std::uint64_t w);

 private:
  void* display_;
};

}  // namespace vv::test
