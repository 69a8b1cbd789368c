#include "veltrinvoice/winsys/popup_keyboard.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "veltrinvoice/core/logging_setup.h"

#if __has_include(<xcb/xcb.h>)
#include <xcb/xcb.h>
#define VV_HAVE_XCB 1
#include "veltrinvoice/winsys/x11_keyboard.h"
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

// Closes a pop-up as its own Esc would: through its widget when it has one, so that a menu
// runs its usual hiding.
void close_popup(QWindow* w) {
  if (!w || !w->isVisible()) return;
  if (qobject_cast<QApplication*>(QCoreApplication::instance()))
    for (QWidget* top : QApplication::topLevelWidgets())
      if (top->windowHandle() == w) {
        top->close();
        return;
      }
  w->close();
}

// A released pop-up never sees Esc: the key goes to the window the user types in. So while
// such a pop-up shows, Escape alone (in every lock state, no other modifier) is grabbed on the
// root window and closes it; the grab goes as soon as the pop-up hides, takes the keyboard
// back, or is destroyed. Only Escape is taken from the user's window, and only meanwhile.
class EscapeGrabs {
 public:
  void hold(QWindow* w) {
    prune();
    for (const Held& h : held_)
      if (h.key == w) return;
    QPointer<QWindow> target(w);
    auto listener = std::make_unique<X11HotkeyListener>(HotkeyMapping{{"<esc>", [target] {
      // The listener's thread: the pop-up is closed on the GUI thread.
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [target] { close_popup(target.data()); }, Qt::QueuedConnection);
    }}});
    try {
      listener->start();
    } catch (const std::exception& e) {
      vv::log(std::string("pop-up: Esc could not be bound: ") + e.what(), "warning");
      return;
    }
    const auto reg = listener->registered();
    if (std::find(reg.begin(), reg.end(), "<esc>") == reg.end()) {
      // Another client holds Esc (a take's cancel key): it still reaches the pop-up's owner.
      vv::log("pop-up: Esc is held elsewhere \xE2\x80\x94 it will not close this pop-up", "debug");
      listener->stop();
      return;
    }
    Held h;
    h.key = w;
    h.window = target;
    h.listener = std::move(listener);
    h.on_hide = QObject::connect(w, &QWindow::visibleChanged, w, [this, w](bool shown) {
      if (!shown) drop(w);
    });
    h.on_destroy = QObject::connect(w, &QObject::destroyed, [this, w] { drop(w); });
    held_.push_back(std::move(h));
  }

  void drop(QWindow* w) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->key != w) continue;
      Held h = std::move(*it);
      held_.erase(it);
      QObject::disconnect(h.on_hide);
      QObject::disconnect(h.on_destroy);
      if (h.listener) h.listener->stop();
      return;
    }
  }

  bool holds(const QWindow* w) const {
    return std::any_of(held_.begin(), held_.end(), [w](const Held& h) { return h.key == w && h.window; });
  }

 private:
  struct Held {
    QWindow* key = nullptr;  // identity only; may be mid-destruction when dropped
    QPointer<QWindow> window;
    std::unique_ptr<X11HotkeyListener> listener;
    QMetaObject::Connection on_hide;
    QMetaObject::Connection on_destroy;
  };
  void prune() {
    std::vector<QWindow*> gone;
    for (const Held& h : held_)
      if (!h.window) gone.push_back(h.key);
    for (QWindow* w : gone) drop(w);
  }
  std::vector<Held> held_;
};

EscapeGrabs& escape_grabs() {
  static EscapeGrabs* g = new EscapeGrabs();
  return *g;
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
struct NoEscapeGrabs {
  void hold(QWindow*) {}
  void drop(QWindow*) {}
  bool holds(const QWindow*) const { return false; }
};
NoEscapeGrabs& escape_grabs() {
  static NoEscapeGrabs g;
  return g;
}

#endif

}  // namespace

bool release_popup_keyboard(QWindow* popup) {
  if (!popup || !on_xcb() || !QCoreApplication::instance()) return false;
  filter()->watch(popup, true);
  const bool released = popup->setKeyboardGrabEnabled(false);
  if (popup->isVisible()) escape_grabs().hold(popup);
  return released;
}

void take_popup_keyboard(QWindow* popup) {
  if (!popup) return;
  if (on_xcb()) {
    escape_grabs().drop(popup);
    filter()->watch(popup, false);
    popup->setKeyboardGrabEnabled(true);
    return;
  }
  popup->requestActivate();
}

bool popup_escape_bound(const QWindow* popup) {
  if (!popup || !on_xcb()) return false;
  return escape_grabs().holds(popup);
}

int popup_grabs_let_go(const QWindow* popup) {
  if (!popup || !on_xcb()) return 0;
  return filter()->let_go(popup);
}

}  // namespace vv::winsys
