// A history card's text and a capture's screenshot are live: a plain click delivers the entry
// again where the user was when the flyout opened, a drag carries it into another application
// (the screenshot as a file and an image, the text as plain text), and a drag some target
// refused or never rendered is rescued by a paste into the window under the pointer.
//
// A drag runs its own nested event loop while the flyout is still up; the flyout (which holds
// the drag's source label) and any panel widget dropped meanwhile are deleted only after it.
#include <QApplication>
#include <QClipboard>
#include <QDrag>
#include <QImageReader>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>

#include <filesystem>
#include <functional>
#include <system_error>

#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/history/history_thumbs.h"
#include "veltrinvoice/app/history/history_widgets.h"
#include "veltrinvoice/app/button/menu_style.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/ui/qt_text.h"
#include "veltrinvoice/util/rounding.h"
#include "veltrinvoice/util/unicode.h"
#include "veltrinvoice/winsys/popup_keyboard.h"
#include "veltrinvoice/winsys/text_insert.h"
#include "veltrinvoice/winsys/win_drag.h"

namespace vv::app {

namespace fs = std::filesystem;

namespace {

constexpr int REDELIVER_DELAY_MS = 140;
constexpr int REDELIVER_MAX_RETRIES = 8;
constexpr int HISTORY_TOAST_MS = 6500;
constexpr double DRAG_PIXMAP_W = 160;
constexpr double DRAG_PIXMAP_H = 120;
const char* const MANUAL_PASTE = "Text on clipboard \xE2\x80\x94 press Ctrl/Cmd+V";

using ui::q;

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(fs::path(path), ec);
}

std::string rstrip(const std::string& text) {
  std::u32string cps = util::utf8_decode(text);
  while (!cps.empty() && util::is_space(cps.back())) cps.pop_back();
  return util::utf8_encode(cps);
}

std::string base_name(const std::string& path) {
  try {
    return fs::path(path).filename().string();
  } catch (...) {
    return {};
  }
}

}  // namespace

// ---- Two gestures ------------------------------------------------------------------------------

namespace detail {

DraggableThumb::DraggableThumb(OnClick on_click, OnDrag on_drag, QWidget* parent)
    : QLabel(parent), _on_click(std::move(on_click)), _on_drag(std::move(on_drag)) {}

void DraggableThumb::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) {
    QLabel::mousePressEvent(e);
    return;
  }
  _press = e->position().toPoint();
  e->accept();
}

void DraggableThumb::mouseMoveEvent(QMouseEvent* e) {
  if (!_press || !(e->buttons() & Qt::LeftButton)) {
    QLabel::mouseMoveEvent(e);
    return;
  }
  if ((e->position().toPoint() - *_press).manhattanLength() < QApplication::startDragDistance()) return;
  _press.reset();
  // Runs the whole drag; the flyout holding this label outlives it (its deletion waits).
  if (OnDrag drag = _on_drag) drag();
}

void DraggableThumb::mouseReleaseEvent(QMouseEvent* e) {
  const bool pressed = _press.has_value();
  _press.reset();
  if (pressed && e->button() == Qt::LeftButton) {
    if (OnClick click = _on_click) click(e);
    e->accept();
    return;
  }
  QLabel::mouseReleaseEvent(e);
}

}  // namespace detail

// ---- Click and redelivery ------------------------------------------------------------------

void FloatingButton::_on_history_text_click(const HistoryEntry& entry, QMouseEvent* event) {
  if (event && event->button() != Qt::LeftButton) return;
  const bool has_image = entry.image_path && is_regular_file(*entry.image_path);
  if (util::is_blank(entry.text) && !has_image) return;
  if (_history_menu && _history_menu->isVisible()) _history_menu->close();
  if (_active_context_menu && _active_context_menu->isVisible()) _active_context_menu->close();
  QTimer::singleShot(REDELIVER_DELAY_MS, this, [this, entry, has_image] { _redeliver_history(entry, has_image); });
}

void FloatingButton::_redeliver_history(const HistoryEntry& entry, bool has_image, int _attempt) {
  bool own = false;
  try {
    own = _own_focus_probe ? _own_focus_probe() : vv::_foreground_is_own();
  } catch (...) {
    own = false;
  }
  // Closing the flyout hands the focus back to the target; a paste into our own window would
  // do nothing, so wait for it a little.
  if (own && _attempt < REDELIVER_MAX_RETRIES) {
    QTimer::singleShot(REDELIVER_DELAY_MS, this,
                       [this, entry, has_image, _attempt] { _redeliver_history(entry, has_image, _attempt + 1); });
    return;
  }
  if (has_image) {
    setToolTip(plain_tooltip(q(_deliver_combo(entry.text, entry.image_path.value_or(""), _history_target_ref))));
    return;
  }
  if (!_refocus_delivery_target(_history_target_ref)) {
    // Pasting now would land in an unrelated window.
    QGuiApplication::clipboard()->setText(q(rstrip(entry.text) + " "));
    log("Re-copied history text (target unavailable): " + redact(entry.text));
    _toast(QString::fromUtf8(MANUAL_PASTE), HISTORY_TOAST_MS);
    return;
  }
  const PasteOutcome outcome = _deliver_text(entry.text);
  log("Re-copied history text: " + redact(entry.text));
  _report_delivery(outcome);
  if (settings()->INSERT_MODE != "clipboard" && (outcome == PasteOutcome::FAILED || outcome == PasteOutcome::UNAVAILABLE))
    _toast(QString::fromUtf8(MANUAL_PASTE), HISTORY_TOAST_MS);
}

// ---- Drags -----------------------------------------------------------------------------------

QMimeData* FloatingButton::_history_image_mime(const std::string& path) {
  auto* mime = new QMimeData();
  mime->setUrls({QUrl::fromLocalFile(q(path))});
  QImageReader reader(q(path));
  reader.setAllocationLimit(detail::THUMB_ALLOCATION_LIMIT_MB);
  QImage image;
  if (reader.read(&image) && !image.isNull()) mime->setImageData(image);
  // No text flavour: with one, web-view drop targets take the text and deliver nothing.
  return mime;
}

namespace {

// While a drag runs, Esc must reach it: the flyout takes the keyboard back for that time.
void keyboard_for_drag(QWidget* menu, bool on) {
  if (!menu) return;
  if (on) winsys::take_popup_keyboard(menu->windowHandle());
  else winsys::release_popup_keyboard(menu->windowHandle());
}

// Runs a drag with the keyboard handed to it (through the tests' seam when one is set); true
// when a target took the drop. The seam's drag is deleted later, as `exec` leaves it.
bool run_drag(QDrag* drag, QWidget* menu, const std::function<Qt::DropAction(QDrag*)>& seam) {
  keyboard_for_drag(menu, true);
  Qt::DropAction action;
  if (seam) {
    action = seam(drag);
    drag->deleteLater();
  } else {
    action = drag->exec(Qt::CopyAction);
  }
  return action != Qt::IgnoreAction;
}

bool searching(QWidget* panel) {
  if (!panel) return false;
  auto* stack = panel->findChild<QStackedWidget*>(QStringLiteral("historyFilterStack"));
  return stack && stack->currentIndex() == 1;
}

}  // namespace

void FloatingButton::_end_history_drag() {
  _history_drag_active = false;
  if (QWidget* menu = _history_menu_pending_delete.data()) {
    _history_menu_pending_delete = nullptr;
    menu->deleteLater();
  }
  for (const QPointer<QWidget>& w : _history_pending_dispose)
    if (w) w->deleteLater();
  _history_pending_dispose.clear();
  // A flyout still open leaves the keyboard to the user's window again, unless they search.
  if (_history_menu && _history_menu->isVisible() && !searching(_history_panel)) keyboard_for_drag(_history_menu, false);
}

void FloatingButton::_drag_history_image(QWidget* source, const HistoryEntry& entry) {
  const std::string path = entry.image_path.value_or("");
  if (!is_regular_file(path)) return;
  _history_drag_active = true;
  std::string outcome;
  try {
    outcome = winsys::current()->drag_file(path);
  } catch (const std::exception& e) {
    log(std::string("native file drag errored (") + e.what() + "); using Qt drag", "warning");
    outcome = "unsupported";
  } catch (...) {
    log("native file drag errored (unknown error); using Qt drag", "warning");
    outcome = "unsupported";
  }
  bool dropped = false;
  if (outcome == "unsupported") {
    QPointer<QWidget> src = source;
    if (src) {
      // Owned by the button, not the label: the toolkit keeps it until the drop target has
      // fetched the data, and the flyout holding the label closes right after a drop.
      auto* drag = new QDrag(this);
      drag->setMimeData(_history_image_mime(path));
      if (auto* label = qobject_cast<QLabel*>(src.data())) {
        const QPixmap pm = label->pixmap();
        if (!pm.isNull()) {
          const double r = pm.devicePixelRatio() > 0 ? pm.devicePixelRatio() : 1.0;
          QPixmap icon = pm.scaled(static_cast<int>(util::round_half_even(DRAG_PIXMAP_W * r)),
                                   static_cast<int>(util::round_half_even(DRAG_PIXMAP_H * r)), Qt::KeepAspectRatio,
                                   Qt::SmoothTransformation);
          icon.setDevicePixelRatio(r);
          const int w = static_cast<int>(util::round_half_even(icon.width() / r));
          const int h = static_cast<int>(util::round_half_even(icon.height() / r));
          drag->setPixmap(icon);
          drag->setHotSpot(QPoint(static_cast<int>(util::floor_div(w, 2)), static_cast<int>(util::floor_div(h, 2))));
        }
      }
      dropped = run_drag(drag, _history_menu.data(), _run_toolkit_drag);
    }
  } else {
    dropped = outcome == "dropped";
  }
  _end_history_drag();
  log("History image drag: " + base_name(path) + " " + (dropped ? "dropped into a target" : "cancelled"));
  const bool rescued = _history_drag_terminal_rescue(entry, true, dropped);
  if ((dropped || rescued) && _history_menu && _history_menu->isVisible()) _history_menu->close();
}

void FloatingButton::_drag_history_text(QWidget* source, const HistoryEntry& entry) {
  const std::string text = util::trim(entry.text);
  if (text.empty()) return;
  _history_drag_active = true;
  bool dropped = false;
  if (QPointer<QWidget> src = source) {
    auto* drag = new QDrag(this);  // outlives the flyout, as above
    auto* mime = new QMimeData();
    mime->setText(q(text));
    drag->setMimeData(mime);
    dropped = run_drag(drag, _history_menu.data(), _run_toolkit_drag);
  }
  _end_history_drag();
  log(std::string("History text drag: ") + (dropped ? "dropped into a target" : "cancelled"));
  const bool rescued = _history_drag_terminal_rescue(entry, false, dropped);
  if ((dropped || rescued) && _history_menu && _history_menu->isVisible()) _history_menu->close();
}

// ---- Rescue ------------------------------------------------------------------------------------

bool FloatingButton::_drag_aborted_mid_gesture() {
  if (_mouse_held_probe) {
    try {
      return _mouse_held_probe();
    } catch (...) {
      return false;
    }
  }
  if (winsys::detail::running_platform() != winsys::detail::Platform::Windows) return false;
  try {
    return winsys::mouse_button_held(*winsys::win32::system_win32_api());
  } catch (...) {
    return false;
  }
}

bool FloatingButton::_history_drag_terminal_rescue(const HistoryEntry& entry, bool with_image, bool dropped) {
  winsys::TargetRef ref;
  std::string cap;
  try {
    auto ws = winsys::current();
    ref = ws->window_at_cursor();
    if (winsys::is_null_ref(ref)) return false;
    cap = ws->target_capability(ref);
    if (dropped) {
      // A terminal in a web view reports every drop as taken and renders nothing; any other
      // target took the drop, and a paste would deliver twice.
      if (cap != winsys::CAPABILITY_TEXT || !ws->target_web_surface(ref)) return false;
    } else {
      // The desktop or a taskbar is left alone, and an Esc stays an abort.
      if (cap != winsys::CAPABILITY_TEXT && cap != winsys::CAPABILITY_IMAGE) return false;
      if (_drag_aborted_mid_gesture()) return false;
    }
  } catch (const std::exception& e) {
    log(std::string("drag terminal-rescue probe failed: ") + e.what(), "warning");
    return false;
  } catch (...) {
    log("drag terminal-rescue probe failed: unknown error", "warning");
    return false;
  }
  log("history drag: rescuing via paste into the '" + cap + "' window under the cursor (dropped=" +
      (dropped ? "True" : "False") + ")");
  if (with_image) {
    setToolTip(plain_tooltip(q(_deliver_combo(entry.text, entry.image_path.value_or(""), ref))));
    return true;
  }
  if (!_refocus_delivery_target(ref)) {
    QGuiApplication::clipboard()->setText(q(rstrip(entry.text) + " "));
    _toast(QString::fromUtf8(MANUAL_PASTE), HISTORY_TOAST_MS);
    return true;
  }
  const PasteOutcome outcome = _deliver_text(entry.text);
  _report_delivery(outcome);
  if (settings()->INSERT_MODE != "clipboard" && (outcome == PasteOutcome::FAILED || outcome == PasteOutcome::UNAVAILABLE))
    _toast(QString::fromUtf8(MANUAL_PASTE), HISTORY_TOAST_MS);
  return true;
}

}  // namespace vv::app
