#pragma once
// The Per-app context profiles page's own state: the working list of profiles, its cards, the
// registries other pages reach them through and the binding countdown, held by the settings
// window for its life.
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/util/json_text.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace vv::app::settings_pages {

// One working record, shared by its card (see ModeRef).
using ProfileRef = std::shared_ptr<util::Json>;

struct ProfilesPage {
  static constexpr double CAPTURE_SECONDS = 3.0;
  static constexpr int CAPTURE_TICK_MS = 30;
  static constexpr const char* AFTER_INSERT_CUSTOM = "__custom_keys__";

  ~ProfilesPage();

  std::vector<ProfileRef> profiles;      // `_profiles`, in stored order
  std::optional<QString> expanded_id;    // `_profile_expanded_id`

  // Per-build registries, emptied at every rebuild.
  std::vector<std::function<void()>> expand_appliers;      // `_profile_expand_appliers`
  std::vector<std::function<void()>> vm_refreshers;        // `_profile_vm_refreshers`
  std::vector<std::function<void()>> vm_item_refreshers;   // `_profile_vm_item_refreshers`

  QPointer<QVBoxLayout> cards;

  // The binding countdown: at most one in the window.
  bool capture_active = false;           // `_profile_capture_active`
  QPointer<QTimer> capture_timer;        // `_profile_capture_timer`
  double capture_start = 0;              // `_profile_capture_start`, monotonic seconds
  ProfileRef capture_profile;
  QPointer<QPushButton> capture_button;
  QPointer<QLabel> capture_label;
  QPointer<QProgressBar> capture_bar;

  // Monotonic seconds; tests stand in their own clock.
  std::function<double()> clock;
  // The system whose after-insert presets the page offers.
  OsKind os = current_os();
};

}  // namespace vv::app::settings_pages
