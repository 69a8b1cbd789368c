#pragma once
// The Updates page's own state: its check, badge and offer,
// held by the settings window for its life.
#include <QPointer>
#include <optional>
#include <string>

#include "veltrinvoice/update/update_types.h"

class QLabel;
class QPushButton;

namespace vv::ui_controls {
class ToggleSwitch;
}

namespace vv::app::settings_pages {

struct UpdatesPage {
  std::optional<updater::UpdateInfo> _available_update_info;
  bool _update_checking = false;
  std::optional<int> _updates_nav_index;
  // The build's manifest address; empty when the build has no update feed.
  std::string manifest_url;
  QPointer<ui_controls::ToggleSwitch> _auto_update_chk;
  QPointer<ui_controls::ToggleSwitch> _updates_blocked_chk;
  QPointer<QPushButton> _check_now_btn;
  QPointer<QPushButton> _update_now_btn;
  QPointer<QLabel> _update_status;
};

// The host the page names: the third "/"-separated part of an address holding "://", else
// "the update server".
std::string update_host_of(const std::string& manifest_url);

}  // namespace vv::app::settings_pages
