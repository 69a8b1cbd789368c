#include "veltrinvoice/winsys/popup_keyboard.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QWindow>

#include <algorithm>
#include <vector>

#if __has_include(<xcb/xcb.h>)
#include <xcb/xcb.h>
#define VV_HAVE_XCB 1
#endif

namespace vv::winsys {

namespace {

#ifdef VV_HAVE_XCB

bool on_xcb() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

// Swallows the focus events of a keyboard grab and its release on the pop-ups it watches, and
// lets go again of a grab that a released pop-up was given afterwards: the toolkit grabs for a
// pop-up only once its window is on the screen, after the call that opened it has returned.
class GrabFocusFilter : public QAbstractNativeEventFilter {
 public:
  void watch(QWindow* w, bool keep_released) {
    prune();
    const auto id = static_cast<xcb_window_t>(w->winId());
    for (Watched& x : watched_)
      if (x.window == w && x.id == id) {
        x.keep_released = keep_released;
        return;
      }
    watched_.push_back({QPointer<QWindow>(w), id, keep_released});
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (watched_.empty() || type != "xcb_generic_event_t") return false;
    const auto* ev = static_cast<const xcb_generic_event_t*>(message);
    const auto kind = ev->response_type & ~0x80;
    if (kind != XCB_FOCUS_IN && kind != XCB_FOCUS_OUT) return false;
    // Focus-in and focus-out events share one layout.
    const auto* fe = static_cast<const xcb_focus_in_event_t*>(message);
    if (fe->mode != XCB_NOTIFY_MODE_GRAB && fe->mode != XCB_NOTIFY_MODE_UNGRAB) return false;
    prune();
    for (Watched& x : watched_) {
      if (x.id != fe->event) continue;
      if (kind == XCB_FOCUS_IN && fe->mode == XCB_NOTIFY_MODE_GRAB && x.keep_released && x.window) {
        x.window->setKeyboardGrabEnabled(false);
        ++x.let_go;
      }
      return true;
    }
    return false;
  }

  int let_go(const QWindow* w) {
    prune();
    for (const Watched& x : watched_)
      if (x.window == w) return x.let_go;
    return 0;
  }

 private:
  struct Watched {
    QPointer<QWindow> window;
    xcb_window_t id = 0;
    bool keep_released = false;
    int let_go = 0;
  };
  void prune() {
    watched_.erase(std::remove_if(watched_.begin(), watched_.end(), [](const Watched& w) { return w.window.isNull(); }),
                   watched_.end());
  }
  std::vector<Watched> watched_;
};

GrabFocusFilter* filter() {
  static GrabFocusFilter* f = [] {
    auto* made = new GrabFocusFilter();
    QCoreApplication::instance()->installNativeEventFilter(made);
    return made;
  }();
  return f;
}

#else

bool on_xcb() { return false; }
struct NoFilter {
  void watch(QWindow*, bool) {}
  int let_go(const QWindow*) { return 0; }
};
NoFilter* filter() {
  static NoFilter f;
  return &f;
}

#endif

}  // namespace

bool release_popup_keyboard(QWindow* popup) {
  if (!popup || !on_xcb() || !QCoreApplication::instance()) return false;
  filter()->watch(popup, true);
  return popup->setKeyboardGrabEnabled(false);
}

void take_popup_keyboard(QWindow* popup) {
  if (!popup) return;
  if (on_xcb()) {
    filter()->watch(popup, false);
    popup->setKeyboardGrabEnabled(true);
    return;
  }
  popup->requestActivate();
}

int popup_grabs_let_go(const QWindow* popup) {
  if (!popup || !on_xcb()) return 0;
  return filter()->let_go(popup);
}

}  // namespace vv::winsys
