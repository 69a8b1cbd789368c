/*
 * Asks the X server where a visible widget's native window sits, giving up with no value as soon
 * as a precondition fails.
 */
#include "veltrinvoice/app/button/native_geometry.h"

#include <QGuiApplication>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

// The X headers come last: their macros clash with Qt's headers.
#include <X11/Xlib.h>

namespace vv::app {

std::optional<QPoint> native_top_left(const QWidget* window) {
  // The created flag is tested first because winId() below would otherwise create a native window
  // as a side effect.
  if (!window || !window->testAttribute(Qt::WA_WState_Created) || !window->isVisible()) return std::nullopt;
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return std::nullopt;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  Display* d = x11 ? x11->display() : nullptr;
  if (!d) return std::nullopt;
  int x = 0, y = 0;
  ::Window child = 0;
  // Maps the window's own (0,0) to root coordinates; a zero result means the two are on different
  // screens.
  if (!XTranslateCoordinates(d, static_cast<::Window>(window->winId()), DefaultRootWindow(d), 0, 0, &x, &y, &child))
    return std::nullopt;
  return QPoint(x, y);
}

}  // namespace vv::app
