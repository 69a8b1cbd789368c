#pragma once
// The backend of an X11 desktop. It knows the active window and its application through the
// EWMH conventions, lists foreign top-level windows from the stacking list, reads one window's
// own content through the Composite extension, scrolls a window by moving the pointer onto it
// and turning the wheel there (XTEST), brings a window to the front with an EWMH activation
// request, and pastes with the paste chord of text insertion. X11 asks for no permission.
//
// Every operation here opens its own display connection and closes it on every way out; the
// keys of a paste go through the key sender's one kept connection (x11_keyboard.h).
#include <optional>
#include <string>
#include <string_view>

#include "veltrinvoice/winsys/window_system.h"

namespace vv::winsys {

class X11WindowSystem : public WindowSystem {
 public:
  // Throws std::runtime_error when no X display can be opened (the caller then degrades).
  X11WindowSystem();

  std::string name() const override { return "x11"; }

  bool can_synth_paste() override { return true; }
  bool can_refocus() override { return false; }
  bool synth_paste() override;
  TargetRef foreground_ref() override;
  bool can_identify_app() override { return true; }
  std::optional<AppIdentity> foreground_app() override;
  bool can_list_windows() override { return true; }
  std::vector<WindowRow> list_windows() override;
  // A display opens, it has the Composite extension and a compositing manager runs.
  bool can_grab_window() override;
  std::optional<WindowGrab> grab_window(const WindowRow& row) override;
  std::string target_capability(const TargetRef& ref = {}) override;
  std::string scroll_style() override { return "pointer"; }
  bool can_scroll_window() override;
  ScrollResult scroll_window(const WindowRow& row, int notches, std::optional<QPoint> at = std::nullopt,
                             bool horizontal = false, bool deep = false) override;
  bool can_focus_window() override { return true; }
  bool focus_window(const WindowRow& row) override;

 protected:
  Implemented implemented() const override;
};

// A title's bytes as UTF-8 text: Latin-1 for the STRING type, else UTF-8 with invalid
// sequences replaced.
std::string _decode_x_text(std::string_view bytes, bool latin1 = false);

// Root coordinates are physical pixels; the logical desktop is them divided by the primary
// screen's device-pixel ratio (1.0 without a GUI application or screen). Off the GUI thread the
// last value the GUI thread read is used.
double _qt_primary_dpr();

namespace detail {

// Physical root rectangle -> logical rectangle, each value rounded half to even.
QRect x11_logical_rect(int x, int y, int width, int height, double scale);
// Replaces the primary screen's ratio (tests of scaled desktops); no value restores it.
void set_x11_scale_override(std::optional<double> scale);

}  // namespace detail

}  // namespace vv::winsys
