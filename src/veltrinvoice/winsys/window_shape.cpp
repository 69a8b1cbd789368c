#include "veltrinvoice/winsys/window_shape.h"

#include <QAbstractNativeEventFilter>
#include <QBitmap>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QRegion>
#include <QWidget>

#include <cstdint>
#include <string>

#include "veltrinvoice/core/logging_setup.h"

#if __has_include(<X11/extensions/Xfixes.h>) && __has_include(<xcb/xcb.h>) && defined(__linux__)
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <xcb/xcb.h>
#define VV_SHAPE_X11 1
#endif

namespace vv::winsys {

struct TranslucencyWatchAccess {
  static void set_desktop(TranslucencyWatch& w, bool shown) { w._desktop = shown; }
  static void set(TranslucencyWatch& w, bool shown) { w._set(shown); }
  static std::optional<bool> desktop(const TranslucencyWatch& w) { return w._desktop; }
};

namespace {

std::optional<bool> g_override;

#ifdef VV_SHAPE_X11

// The compositing manager's selection on the toolkit's own display connection: its owner now, and
// an XFixes event each time the owner changes. The events reach the toolkit's event reader, so
// they are picked out in its native event filter.
class CompositorSelection : public QAbstractNativeEventFilter {
 public:
  // False when this is no X11 session the toolkit talks to, or the display cannot be had.
  bool start(TranslucencyWatch& watch) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return false;
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    auto* x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* dpy = x11 ? x11->display() : nullptr;
    if (!dpy) return false;
    const int screen = DefaultScreen(dpy);
    _selection = XInternAtom(dpy, ("_NET_WM_CM_S" + std::to_string(screen)).c_str(), False);
    if (_selection == None) return false;
    TranslucencyWatchAccess::set_desktop(watch, XGetSelectionOwner(dpy, _selection) != None);
    int error_base = 0;
    if (XFixesQueryExtension(dpy, &_event_base, &error_base)) {
      XFixesSelectSelectionInput(dpy, RootWindow(dpy, screen), _selection,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
      XFlush(dpy);
      _watch = &watch;
      QCoreApplication::instance()->installNativeEventFilter(this);
    } else {
      vv::log("translucency: no XFixes \xE2\x80\x94 a compositing manager that starts later is not noticed", "warning");
    }
    return true;
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (!_watch || type != "xcb_generic_event_t") return false;
    const auto* ev = static_cast<const xcb_generic_event_t*>(message);
    if ((ev->response_type & 0x7f) != _event_base + XFixesSelectionNotify) return false;
    // The XFixes selection-notify event as it comes over the wire.
    struct Wire {
      std::uint8_t response_type;
      std::uint8_t subtype;
      std::uint16_t sequence;
      std::uint32_t window;
      std::uint32_t owner;
      std::uint32_t selection;
      std::uint32_t timestamp;
      std::uint32_t selection_timestamp;
    };
    const auto* n = static_cast<const Wire*>(message);
    if (n->selection != static_cast<std::uint32_t>(_selection)) return false;
    const bool running = n->subtype == XFixesSetSelectionOwnerNotify && n->owner != 0;
    TranslucencyWatch* watch = _watch;
    // Windows are re-cut once the event reader's turn is over.
    QMetaObject::invokeMethod(
        watch,
        [watch, running] {
          TranslucencyWatchAccess::set_desktop(*watch, running);
          if (!g_override) TranslucencyWatchAccess::set(*watch, running);
        },
        Qt::QueuedConnection);
    return false;  // the toolkit keeps its own account of the compositor
  }

 private:
  Atom _selection = None;
  int _event_base = 0;
  TranslucencyWatch* _watch = nullptr;
};

#endif

// Cuts its widget to the outline while translucency is not shown.
class OutlineKeeper : public QObject {
 public:
  OutlineKeeper(QWidget* w, OutlineFn outline) : QObject(w), _w(w), _outline(std::move(outline)) {
    w->installEventFilter(this);
    connect(TranslucencyWatch::instance(), &TranslucencyWatch::changed, this, [this] { apply(); });
  }
  void set_outline(OutlineFn outline) { _outline = std::move(outline); }

  void apply() {
    if (TranslucencyWatch::instance()->shown()) {
      if (_w->mask().isEmpty()) return;
      _w->clearMask();
      _w->update();  // the shadow comes back
      return;
    }
    QPainterPath path;
    try {
      if (_outline) path = _outline();
    } catch (...) {
      path = QPainterPath();
    }
    if (path.isEmpty() || _w->width() <= 0 || _w->height() <= 0) {
      _w->clearMask();
    } else {
      // The pixels whose centres lie inside the outline: a polygon region would also take the
      // row and column its lower and right edges pass through, which show black.
      QBitmap bits(_w->size());
      bits.fill(Qt::color0);
      QPainter p(&bits);
      p.setRenderHint(QPainter::Antialiasing, false);
      p.fillPath(path, Qt::color1);
      p.end();
      const QRegion region(bits);
      if (region == _w->mask()) return;
      _w->setMask(region);
    }
    _w->update();
  }

 protected:
  bool eventFilter(QObject* obj, QEvent* e) override {
    if (obj == _w && (e->type() == QEvent::Resize || e->type() == QEvent::Show)) apply();
    return false;
  }

 private:
  QWidget* _w;
  OutlineFn _outline;
};

OutlineKeeper* keeper_of(QWidget* w) {
  for (QObject* child : w->children())
    if (auto* k = dynamic_cast<OutlineKeeper*>(child)) return k;
  return nullptr;
}

}  // namespace

TranslucencyWatch::TranslucencyWatch() {
#ifdef VV_SHAPE_X11
  static CompositorSelection* selection = new CompositorSelection();
  if (!selection->start(*this)) _desktop.reset();
#endif
  _shown = g_override.value_or(_desktop.value_or(true));
}

TranslucencyWatch* TranslucencyWatch::instance() {
  static TranslucencyWatch* watch = [] {
    auto* w = new TranslucencyWatch();
    // Lives as long as the application, and goes with it.
    if (QCoreApplication::instance()) w->setParent(QCoreApplication::instance());
    return w;
  }();
  return watch;
}

void TranslucencyWatch::_set(bool shown) {
  if (shown == _shown) return;
  _shown = shown;
  vv::log(shown ? "translucency: a compositing manager runs \xE2\x80\x94 floating windows are drawn whole"
                : "translucency: no compositing manager \xE2\x80\x94 floating windows are cut to their outlines");
  emit changed(shown);
}

bool translucency_shown() {
  if (!QCoreApplication::instance()) return g_override.value_or(true);
  return TranslucencyWatch::instance()->shown();
}

void keep_outline(QWidget* w, OutlineFn outline) {
  if (!w) return;
  if (OutlineKeeper* k = keeper_of(w)) {
    k->set_outline(std::move(outline));
    k->apply();
    return;
  }
  auto* k = new OutlineKeeper(w, std::move(outline));
  if (w->isVisible()) k->apply();
}

void refresh_outline(QWidget* w) {
  if (!w) return;
  if (OutlineKeeper* k = keeper_of(w)) k->apply();
}

namespace detail {

void set_translucency_override(std::optional<bool> shown) {
  g_override = shown;
  TranslucencyWatch* w = TranslucencyWatch::instance();
  TranslucencyWatchAccess::set(*w, shown.value_or(TranslucencyWatchAccess::desktop(*w).value_or(true)));
}

}  // namespace detail

}  // namespace vv::winsys
