// The button's face: which look the pill has and how it is painted at the user's scale.
#include <QPainter>
#include <exception>

#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/button/menu_style.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/ui/theme.h"

namespace vv::app {

PillLayout FloatingButton::_layout() const { return pill_layout(_layout_dir == "vertical"); }

std::optional<std::string> FloatingButton::_area_at(const QPointF& logical) const {
  return pill_area_at(_layout(), logical);
}

QPointF FloatingButton::_to_logical(const QPointF& pos) const {
  const double s = _scale == 0.0 ? 1.0 : _scale;
  return QPointF(pos.x() / s, pos.y() / s);
}

std::string FloatingButton::_visual_state() const {
  bool active = false;
  std::string cap_state;
  bool voice = false;
  try {
    if (_veltrin && _veltrin->active()) {
      cap_state = _veltrin->state();
      voice = _veltrin->with_voice();
      active = true;
    }
  } catch (...) {
    active = false;  // an unreadable capture tool counts as no capture
  }
  return visual_state_for(_state.str(), active, cap_state, voice);
}

QPixmap FloatingButton::_mark_pixmap() {
  const bool dark = theme::is_dark();
  if (_mark_pm_dark != dark || _mark_pm.isNull()) {
    _mark_pm = assets::mark_pixmap(dark, 96, 1.0);
    _mark_pm_dark = dark;
  }
  return _mark_pm;
}

void FloatingButton::_on_theme_changed(const QString&) {
  _mark_pm = QPixmap();
  _mark_pm_dark.reset();
  update();
  _update_tray_icon();
  if (_tray_menu) _tray_menu->setStyleSheet(_menu_style());
}

void FloatingButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  if (_scale != 1.0) p.scale(_scale, _scale);
  try {
    PillFace face;
    face.visual = _visual_state();
    // An agent just captured something: the pill flashes the capture look.
    if (face.visual != "cropping" && face.visual != "crop_talk" && _capture_pulse_active()) face.visual = "cropping";
    face.hover_area = _hover_area;
    face.spinner = _spinner;
    face.wave_levels = _wave_levels;
    face.silence_ratio = _silence_ratio;
    face.wait_badge = !_bridge_waiting.empty() || _bridge_ask_pending();
    face.mark = _mark_pixmap();
    paint_pill(p, _layout(), face);
  } catch (const std::exception& e) {
    log(std::string("Paint error: ") + e.what(), "error");
  } catch (...) {
    log("Paint error: unknown failure", "error");
  }
  p.setOpacity(1.0);
  if (!_first_painted) {
    // The deferred start-up work runs once this paint has reached the screen.
    _first_painted = true;
    QTimer::singleShot(0, this, [this] { _run_first_paint_work(); });
  }
}

}  // namespace vv::app
