// The button's heartbeat and its pointer behaviour: the 33 ms tick, the idle fade, the hover
// zone that keeps the tabs open, the tabs' placement, the hint texts, press/drag/click and
// the click dispatch to the three areas of the pill.
//
// The tick runs only while something time-based is due. A button at rest (ready, or showing
// its static error look; faded, or waiting for its fade) costs nothing: no timer fires and the
// X server is never asked where the pointer is. A single-shot timer waits for the fade, and the
// pointer coming near is seen from the window's own enter event: its transparent margin
// around the pill (9 to 17 logical units) is the "near" at rest.
#include <QCursor>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QWindow>
#include <algorithm>
#include <cmath>

#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/button/live_caption.h"
#include "veltrinvoice/app/config/voice_modes.h"
#include "veltrinvoice/util/rounding.h"

namespace vv::app {

namespace {

int tick_rnd(double v) { return static_cast<int>(util::round_half_even(v)); }

bool is_busy(const std::string& state) {
  return state == "loading" || state == "downloading" || state == "recording" || state == "processing";
}

bool visible(const QWidget* w) { return w && w->isVisible(); }

}  // namespace

// ---- The tick -------------------------------------------------------------------------------

void FloatingButton::_tick() {
  // 1. Esc is bound while a take or a capture is under way.
  _sync_cancel_key();
  // 2. An engine change parked during a take applies once the button is idle again.
  if (_pending_engine_apply && (_state == "ready" || _state == "error")) {
    const util::Json change = *_pending_engine_apply;
    _pending_engine_apply.reset();
    _apply_engine_change(change);
  }
  // 3. Stay above the capture overlay.
  const bool capturing = _veltrin && _veltrin->active();
  if (capturing) raise();
  // 4. The tray follows state changes.
  if (_tray_state != _state) {
    _tray_state = _state;
    _tray_anim = 0;
    _update_tray_icon();
  }
  // 5. The agent-capture pulse steps whatever the state.
  const bool pulse_repaint = _capture_pulse_step();
  // 6. Busy animation and the microphone level.
  if (is_busy(_state)) {
    ++_spinner;
    if (_state == "recording") {
      const double level = _recorder_level();
      _wave_levels.push_back(level);
      while (_wave_levels.size() > static_cast<std::size_t>(WAVE_BARS)) _wave_levels.erase(_wave_levels.begin());
      if (_caption && _caption->isVisible()) _caption->push_level(level);
      if (capturing && _veltrin->with_voice()) _veltrin->push_mic_level(level);
      // May end the take (auto-stop).
      _update_endpointer();
    }
    ++_tray_anim;
    if (_tray_anim % 2 == 0) _update_tray_icon();
    update();
  } else if (pulse_repaint) {
    ++_spinner;
    update();
  }
  // 7. The tabs stay while the pointer is near; five ticks away hide them.
  if (visible(_hover_tab) || visible(_mode_tab)) {
    _hover_tab->set_count(_history_count());
    _mode_tab->set_color(QString::fromStdString(voice_mode_active().value("color", std::string(C_ACCENT))));
    if (visible(_history_menu) || visible(_mode_menu) || _hover_zone().contains(QCursor::pos())) {
      _tab_miss = 0;
    } else if (++_tab_miss >= TAB_MISS_LIMIT) {
      _hide_tabs();
      _hint->hide_hint();
    }
  }
  // 8. The idle fade.
  _update_idle_fade();
  _settle_tick();
}

// ---- The tick's schedule --------------------------------------------------------------------

bool FloatingButton::_tick_due() {
  if (_quitting) return false;
  if (is_busy(_state)) return true;  // spinner, waveform and live level, tray frames, Esc bound
  if (_veltrin && _veltrin->active()) return true;  // Esc bound; kept above the overlay
  if (_pending_engine_apply) return true;
  if (_capture_pulse_armed || _capture_pulse_painting) return true;
  if (_drag_origin) return true;
  if (visible(_hover_tab) || visible(_mode_tab) || visible(_hint)) return true;
  // Neither says when it ends: they are watched on every tick.
  if (_onboarding && _onboarding->is_active()) return true;
  if (_bridge_ask_pending()) return true;
  if (_pointer_in_zone) return true;
  return !_fade_settled;
}

void FloatingButton::_kick_tick() {
  if (!_tick_wired || _quitting) return;
  if (_asleep_engaged) {
    // The engagement lasted while the tick slept; it ends now at the earliest.
    _asleep_engaged = false;
    _last_wake_t = _monotonic();
  }
  _fade_due.reset();
  _fade_deadline.stop();
  if (_tick_running) return;
  _tick_running = true;
  if (_options.start_tick) _timer.start();
}

void FloatingButton::_settle_tick() {
  if (_tick_due()) {
    _fade_due.reset();
    _fade_deadline.stop();
    if (!_tick_running) {
      _tick_running = true;
      if (_options.start_tick) _timer.start();
    }
    return;
  }
  _tick_running = false;
  _timer.stop();
  if (_was_engaged) {
    _asleep_engaged = true;
    _watch_engaging_windows();
    return;
  }
  // Awake at full opacity: the fade starts at the deadline. Already faded: nothing to wait for.
  if (!_idle_fade || std::abs(_applied_opacity - _opacity) > 0.001) return;
  const double due = _last_wake_t + IDLE_FADE_AFTER_S;
  _fade_due = due;
  if (_options.start_tick) {
    const double ms = std::ceil((due - _monotonic()) * 1000.0);
    _fade_deadline.start(static_cast<int>(std::clamp(ms, 0.0, IDLE_FADE_AFTER_S * 1000.0)));
  }
}

void FloatingButton::_watch_engaging_windows() {
  for (QWidget* w : {static_cast<QWidget*>(_active_context_menu.data()), _history_menu.data(),
                     static_cast<QWidget*>(_mode_menu.data()), _settings_dialog.data()}) {
    if (!visible(w)) continue;
    w->installEventFilter(this);  // once: installing again only moves it to the front
    connect(w, &QObject::destroyed, this, &FloatingButton::_kick_tick, Qt::UniqueConnection);
  }
}

bool FloatingButton::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::Hide) _kick_tick();
  return QWidget::eventFilter(watched, e);
}

// ---- Idle fade ------------------------------------------------------------------------------

void FloatingButton::_wake() {
  _asleep_engaged = false;
  _last_wake_t = _monotonic();
  _kick_tick();  // the fade comes back, or its countdown restarts
}

double FloatingButton::_idle_faded_opacity() const {
  return std::min(_opacity, std::max(IDLE_FADE_FLOOR, _opacity * IDLE_FADE_FACTOR));
}

bool FloatingButton::_is_engaged() {
  _pointer_in_zone = false;
  if (_state != "ready") return true;
  if (_drag_origin) return true;
  if (visible(_active_context_menu) || visible(_history_menu) || visible(_mode_menu)) return true;
  if (visible(_settings_dialog)) return true;
  if (_onboarding && _onboarding->is_active()) return true;
  if (_bridge_ask_pending()) return true;
  if (visible(_hover_tab) || visible(_mode_tab)) return true;
  _pointer_in_zone = _hover_zone().contains(QCursor::pos());
  return _pointer_in_zone;
}

void FloatingButton::_apply_window_opacity(double opacity) {
  _applied_opacity = opacity;
  setWindowOpacity(opacity);
}

void FloatingButton::_update_idle_fade() {
  const double now = _monotonic();
  _was_engaged = _is_engaged();
  if (_was_engaged) _last_wake_t = now;
  const bool awake = !_idle_fade || (now - _last_wake_t) < IDLE_FADE_AFTER_S;
  const double target = awake ? _opacity : _idle_faded_opacity();
  _fade_settled = std::abs(_applied_opacity - target) <= 0.001;
  if (_fade_settled) return;
  if (_applied_opacity < target) _apply_window_opacity(std::min(target, _applied_opacity + IDLE_FADE_STEP_IN));
  else _apply_window_opacity(std::max(target, _applied_opacity - IDLE_FADE_STEP_OUT));
}

// ---- Hover zone and tabs --------------------------------------------------------------------

QRect FloatingButton::_hover_zone() const {
  QRect zone = frameGeometry();
  if (visible(_hover_tab)) zone = zone.united(_hover_tab->frameGeometry());
  if (visible(_mode_tab)) zone = zone.united(_mode_tab->frameGeometry());
  return zone.adjusted(-HOVER_ZONE_MARGIN, -HOVER_ZONE_MARGIN, HOVER_ZONE_MARGIN, HOVER_ZONE_MARGIN);
}

QScreen* FloatingButton::_placement_screen() const {
  if (QScreen* s = QGuiApplication::screenAt(frameGeometry().center())) return s;
  return screen();
}

void FloatingButton::_hide_tabs() {
  _hover_tab->hide();
  _mode_tab->hide();
}

void FloatingButton::_show_hover_tab() {
  _kick_tick();  // the miss count needs it
  _tab_miss = 0;
  _hover_tab->set_count(_history_count());
  _position_hover_tab();
  _hover_tab->show();
  _hover_tab->raise();
  if (has_extra_voice_modes()) {
    _mode_tab->set_color(QString::fromStdString(voice_mode_active().value("color", std::string(C_ACCENT))));
    _position_mode_tab();
    _mode_tab->show();
    _mode_tab->raise();
  } else {
    _mode_tab->hide();
  }
}

void FloatingButton::_position_hover_tab() {
  const double s = _scale;
  const QPoint g = frameGeometry().topLeft();
  const PillLayout l = _layout();
  double bx, by;
  if (!l.vertical) {
    bx = l.pill.right() + TAB_GAP;
    by = l.pill.top();
  } else {
    bx = l.pill.center().x() - HoverTab::BTN_W / 2.0;
    by = l.pill.bottom() + TAB_GAP;
  }
  int x = g.x() + tick_rnd((bx - HoverTab::MX) * s);
  int y = g.y() + tick_rnd((by - HoverTab::MT) * s);
  if (QScreen* screen = _placement_screen()) {
    const QRect a = screen->availableGeometry();
    if (l.vertical && y + _hover_tab->height() > a.top() + a.height())
      y = g.y() + tick_rnd((l.pill.top() - TAB_GAP - HoverTab::BTN_H - HoverTab::MT) * s);
    if (!l.vertical && x + _hover_tab->width() > a.left() + a.width())
      x = g.x() + tick_rnd((l.pill.left() - TAB_GAP - HoverTab::BTN_W - HoverTab::MX) * s);
  }
  _hover_tab->move(x, y);
}

void FloatingButton::_position_mode_tab() {
  const double s = _scale;
  const QPoint g = frameGeometry().topLeft();
  const PillLayout l = _layout();
  double bx, by;
  if (!l.vertical) {
    bx = l.pill.right() + TAB_GAP + HoverTab::BTN_W + TAB_GAP;
    by = l.pill.top();
  } else {
    bx = l.pill.center().x() - ModeTab::BTN_W / 2.0;
    by = l.pill.bottom() + TAB_GAP + HoverTab::BTN_H + TAB_GAP;
  }
  int x = g.x() + tick_rnd((bx - ModeTab::MX) * s);
  int y = g.y() + tick_rnd((by - ModeTab::MT) * s);
  if (QScreen* screen = _placement_screen()) {
    const QRect a = screen->availableGeometry();
    x = std::max(a.left(), std::min(x, a.left() + a.width() - _mode_tab->width()));
    y = std::max(a.top(), std::min(y, a.top() + a.height() - _mode_tab->height()));
  }
  _mode_tab->move(x, y);
}

QRect FloatingButton::_tab_visible_rect(const QWidget* tab) const {
  const double s = _scale;
  const bool history = tab == _hover_tab;
  const int mx = history ? HoverTab::MX : ModeTab::MX;
  const int mt = history ? HoverTab::MT : ModeTab::MT;
  const int bw = history ? HoverTab::BTN_W : ModeTab::BTN_W;
  const int bh = history ? HoverTab::BTN_H : ModeTab::BTN_H;
  const QPoint p = tab->frameGeometry().topLeft();
  return QRect(p.x() + tick_rnd(mx * s), p.y() + tick_rnd(mt * s), tick_rnd(bw * s), tick_rnd(bh * s));
}

// ---- Hints ----------------------------------------------------------------------------------

void FloatingButton::_update_action_hint(const std::optional<std::string>& area) {
  const std::string look = _visual_state();
  if (look == "downloading" && area) {
    const QString text = _download_status.empty() ? QStringLiteral("Downloading model\u2026")
                                                  : QString::fromStdString(_download_status);
    _hint->show_above(text, QRectF(frameGeometry()));
    _kick_tick();
    return;
  }
  if (!area || look != "idle") {
    _hint->hide_hint();
    return;
  }
  const std::string_view label = action_hint(*area);
  if (label.empty()) {
    _hint->hide_hint();
    return;
  }
  const PillLayout l = _layout();
  const QRectF r = *area == "cap" ? l.cap : *area == "crop" ? l.crop : l.mic;
  const QPoint g = frameGeometry().topLeft();
  const double s = _scale;
  const QRectF anchor(g.x() + tick_rnd(r.left() * s), g.y() + tick_rnd(r.top() * s), tick_rnd(r.width() * s),
                      tick_rnd(r.height() * s));
  _hint->show_above(QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size())), anchor);
  _kick_tick();
}

void FloatingButton::_on_history_hover(bool hovered) {
  if (hovered && visible(_hover_tab)) {
    _hint->show_above(QStringLiteral("History"), QRectF(_tab_visible_rect(_hover_tab)));
    _kick_tick();
  } else {
    _hint->hide_hint();
  }
}

void FloatingButton::_on_mode_hover(bool hovered) {
  if (hovered && visible(_mode_tab)) {
    const std::string title = voice_mode_active().value("title", std::string("Voice"));
    _hint->show_above(QString::fromStdString(title + " mode"), QRectF(_tab_visible_rect(_mode_tab)));
    _kick_tick();
  } else {
    _hint->hide_hint();
  }
}

// ---- Agent-capture pulse --------------------------------------------------------------------

void FloatingButton::_arm_capture_pulse() {
  _capture_pulse_armed = true;
  _kick_tick();
}

bool FloatingButton::_capture_pulse_step() {
  const double now = _monotonic();
  if (_capture_pulse_armed) {
    _capture_pulse_armed = false;
    _capture_pulse_until = now + CAPTURE_PULSE_MS / 1000.0;
  }
  if (now < _capture_pulse_until) {
    _capture_pulse_painting = true;
    return true;
  }
  if (_capture_pulse_painting) {  // one last frame restores the normal look
    _capture_pulse_painting = false;
    return true;
  }
  return false;
}

bool FloatingButton::_capture_pulse_active() const { return _monotonic() < _capture_pulse_until; }

// ---- Pointer --------------------------------------------------------------------------------

bool FloatingButton::event(QEvent* e) {
  // The hint bubble and the system tooltip never show together.
  if (e->type() == QEvent::ToolTip && visible(_hint)) return true;
  return QWidget::event(e);
}

void FloatingButton::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // The window manager answers the first map asynchronously; look again once it has.
  QTimer::singleShot(250, this, [this] { _sync_native_position(); });
  if (!_screen_changed_hooked && windowHandle()) {
    _screen_changed_hooked = true;
    connect(windowHandle(), &QWindow::screenChanged, this, [this](QScreen* s) { _on_screen_changed(s); });
  }
}

void FloatingButton::_on_screen_changed(QScreen*) {
  update();
  if (visible(_hover_tab)) {
    _position_hover_tab();
    _position_mode_tab();
  }
}

void FloatingButton::enterEvent(QEnterEvent*) {
  _sync_native_position();  // the tabs and hints are placed from it
  _wake();
  _show_hover_tab();
}

void FloatingButton::leaveEvent(QEvent*) {
  if (_hover_area) {
    _hover_area.reset();
    update();
  }
  _hint->hide_hint();
}

void FloatingButton::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    _sync_native_position();
    _hint->hide_hint();
    _drag_origin = e->globalPosition().toPoint() - pos();
    _drag_moved = false;
    _press_area = _area_at(_to_logical(e->position()));
    _kick_tick();  // a tracked press counts as use
  } else if (e->button() == Qt::RightButton) {
    raise();
    activateWindow();
  }
}

void FloatingButton::mouseMoveEvent(QMouseEvent* e) {
  if (_drag_origin && e->buttons() == Qt::LeftButton) {
    const QPoint global = e->globalPosition().toPoint();
    const int dist = (global - pos() - *_drag_origin).manhattanLength();
    if (dist > DRAG_THRESHOLD) {
      const bool first = !_drag_moved;
      _drag_moved = true;
      if (_is_wayland) {
        // Only the compositor can place a window there.
        if (first && windowHandle()) windowHandle()->startSystemMove();
      } else {
        _move_window(global - *_drag_origin);
      }
      _hint->hide_hint();
      _hide_tabs();
    }
    return;
  }
  const auto area = _area_at(_to_logical(e->position()));
  if (area != _hover_area) {
    _hover_area = area;
    _update_action_hint(area);
    update();
  }
}

void FloatingButton::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !_drag_origin) return;
  const bool dragged = _drag_moved;
  const auto area = _press_area ? _press_area : _area_at(_to_logical(e->position()));
  _drag_origin.reset();
  _drag_moved = false;
  _press_area.reset();
  if (!dragged) {
    _dispatch_click(area);
    return;
  }
  if (!_is_wayland) _save_button_position();
  _show_hover_tab();
}

void FloatingButton::_dispatch_click(const std::optional<std::string>& area) {
  if (_veltrin && _veltrin->active()) {
    _veltrin_hotkey(_veltrin->with_voice());  // finishes the capture in progress
    return;
  }
  if (_state == "recording") {
    _handle_click();  // stops the take wherever the click landed
    return;
  }
  if (!area) return;
  if (_state == "error") {
    // The error look covers the whole pill and its tooltip offers a retry: every area retries.
    _handle_click();
    return;
  }
  if (*area == "cap") _veltrin_hotkey(true);
  else if (*area == "crop") _veltrin_hotkey(false);
  else if (*area == "mic") _handle_click();
}

}  // namespace vv::app
