#pragma once
// The Cleanup page's own state: its strength and custom rules,
// held by the settings window for its life.
#include <QPointer>
#include <QString>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace vv::ui_controls {
class SegmentedControl;
class ToggleSwitch;
}  // namespace vv::ui_controls

namespace vv::app::settings_pages {

struct CleanupPage {
  QPointer<ui_controls::SegmentedControl> _cleanup_strength_combo;
  QPointer<ui_controls::ToggleSwitch> _cleanup_risky_chk;
  QPointer<ui_controls::ToggleSwitch> _cleanup_custom_chk;
  QPointer<QPlainTextEdit> _cleanup_custom_edit;
  QPointer<QWidget> _cleanup_custom_examples;
  QPointer<QLabel> _cleanup_custom_note;
  QPointer<QPushButton> _cleanup_custom_reset;
};

}  // namespace vv::app::settings_pages
