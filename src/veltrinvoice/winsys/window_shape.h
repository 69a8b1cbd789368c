#pragma once
// Floating windows with a rounded outline on a desktop that cannot show translucency. Without a
// compositing manager, the transparent pixels of an X11 window come out black, so the pill, its
// tabs, the hint, the toast, the caption, the tour card and the flyouts would each sit on a black
// rectangle. There, a window registered here is cut to its own outline with a shape mask, and
// what only alpha can show (soft shadows) is left out. A compositing manager announces itself by
// owning the selection _NET_WM_CM_S<screen>; XFixes reports every change of that owner, so the
// windows follow when one starts or stops. Elsewhere (other platforms, Wayland, X11 with a
// compositor) nothing is cut. GUI thread only.
#include <QObject>
#include <QPainterPath>

#include <functional>
#include <optional>

class QWidget;

namespace vv::winsys {

// Whether the desktop shows the transparency of translucent windows: true unless this is an X11
// session without a compositing manager.
bool translucency_shown();

// The outline of a window in its own logical coordinates, for its current size.
using OutlineFn = std::function<QPainterPath()>;

// Keeps `w` cut to `outline` while the desktop shows no translucency (on every show and resize,
// and when a compositing manager starts or stops); with translucency the window is not cut. A
// second call replaces the outline. The outline is asked again by `refresh_outline`, for a window
// whose outline changes without a resize.
void keep_outline(QWidget* w, OutlineFn outline);
void refresh_outline(QWidget* w);

// Tells when `translucency_shown` changes.
class TranslucencyWatch : public QObject {
  Q_OBJECT
 public:
  static TranslucencyWatch* instance();
  bool shown() const { return _shown; }

 signals:
  void changed(bool shown);

 private:
  TranslucencyWatch();
  void _set(bool shown);
  bool _shown = true;
  std::optional<bool> _desktop;  // what the desktop says, when known
  friend struct TranslucencyWatchAccess;
};

namespace detail {

// Tests: the desktop counts as showing translucency or not; no value follows the desktop again.
void set_translucency_override(std::optional<bool> shown);

}  // namespace detail

}  // namespace vv::winsys
