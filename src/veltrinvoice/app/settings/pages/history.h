#pragma once
// The History page's own state: its persistence and retention rows,
// held by the settings window for its life.
#include <QPointer>

namespace vv::ui_controls {
class SettingsCombo;
class ToggleSwitch;
}  // namespace vv::ui_controls

namespace vv::app::settings_pages {

struct HistoryPage {
  QPointer<ui_controls::ToggleSwitch> _history_enabled_chk;
  QPointer<ui_controls::SettingsCombo> _history_retention_combo;
};

}  // namespace vv::app::settings_pages
