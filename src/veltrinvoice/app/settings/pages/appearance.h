#pragma once
// The Appearance page's own state: its theme and button look,
// held by the settings window for its life.
#include <QPointer>

class QLabel;
class QPushButton;
class QSlider;

namespace vv::ui_controls {
class SegmentedControl;
class ToggleSwitch;
}  // namespace vv::ui_controls

namespace vv::app::settings_pages {

struct AppearancePage {
  QPointer<ui_controls::SegmentedControl> _theme_combo;
  QPointer<ui_controls::SegmentedControl> _layout_combo;
  QPointer<QSlider> _size_slider;
  QPointer<QLabel> _size_value;
  QPointer<QSlider> _opacity_slider;
  QPointer<QLabel> _opacity_value;
  QPointer<ui_controls::ToggleSwitch> _idle_fade_chk;
  QPointer<QPushButton> _reset_pos_btn;
};

}  // namespace vv::app::settings_pages
