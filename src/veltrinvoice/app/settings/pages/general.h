#pragma once
// The General page's own state: its recording, delivery and insertion rows,
// held by the settings window for its life.
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "veltrinvoice/core/paths.h"

class QLabel;
class QPushButton;
class QTimer;

namespace vv::app::detail {
class Hint;
}  // namespace vv::app::detail

namespace vv::ui_controls {
class SettingsCombo;
class ToggleSwitch;
}  // namespace vv::ui_controls

namespace vv::app::settings_pages {

template <typename T>
struct Choice {
  std::string_view label;
  T value;
};

// The choice tables (label shown, value stored); several labels have two spaces before a
// parenthesis.
inline constexpr std::array<Choice<std::string_view>, 3> HOTKEY_MODE_OPTIONS{{
    {"Press to start, press to stop", "toggle"},
    {"Tap to toggle, hold to talk  (recommended)", "hybrid"},
    {"Hold to talk (release to send)", "hold"},
}};
inline constexpr std::array<Choice<int>, 3> HOLD_MS_OPTIONS{{
    {"Short  (0.25 s)", 250},
    {"Medium  (0.4 s)", 400},
    {"Long  (0.6 s)", 600},
}};
inline constexpr std::array<Choice<int>, 4> AUTO_STOP_SILENCE_OPTIONS{{
    {"Quick  (1.2 s)", 1200},
    {"Normal  (1.6 s)", 1600},
    {"Relaxed  (2.0 s)", 2000},
    {"Patient  (2.5 s)", 2500},
}};
inline constexpr std::array<Choice<std::string_view>, 3> INSERT_MODE_OPTIONS{{
    {"Clipboard only", "clipboard"},
    {"Smart \u2014 insert at cursor, else clipboard", "smart"},
    {"Always insert at cursor", "insert"},
}};
inline constexpr std::array<Choice<std::string_view>, 3> LIVE_CADENCE_OPTIONS{{
    {"After I stop  (default)", "end"},
    {"At each pause \u2014 sentences land as you dictate", "pauses"},
    {"As I speak \u2014 streaming captions, word by word", "streaming"},
}};
inline constexpr std::array<Choice<int>, 3> LIVE_PAUSE_OPTIONS{{
    {"Short  (0.7 s)", 700},
    {"Normal  (1.0 s)", 1000},
    {"Long  (1.5 s)", 1500},
}};

// The row whose value is nearest to `stored`; on a tie the earlier (shorter) row.
template <std::size_t N>
int nearest_row(const std::array<Choice<int>, N>& rows, std::int64_t stored) {
  int best = 0;
  for (int i = 1; i < static_cast<int>(N); ++i) {
    const auto d = [&](int row) {
      const std::int64_t diff = rows[static_cast<std::size_t>(row)].value - stored;
      return diff < 0 ? -diff : diff;
    };
    if (d(i) < d(best)) best = i;
  }
  return best;
}

// The platform a new window's permission note is chosen for: this one, unless a test pretends
// to run on another before the window is built.
OsKind& paste_note_platform();

struct GeneralPage {
  QPushButton* keycap = nullptr;
  ui_controls::SettingsCombo* mode_combo = nullptr;
  ui_controls::SettingsCombo* hold_combo = nullptr;
  ui_controls::ToggleSwitch* auto_stop_switch = nullptr;
  ui_controls::SettingsCombo* silence_combo = nullptr;
  ui_controls::SettingsCombo* insert_combo = nullptr;
  ui_controls::SettingsCombo* cadence_combo = nullptr;
  ui_controls::SettingsCombo* pause_combo = nullptr;
  ui_controls::ToggleSwitch* restore_switch = nullptr;
  ui_controls::ToggleSwitch* caption_switch = nullptr;
  ui_controls::ToggleSwitch* autostart_switch = nullptr;
  QLabel* hold_platform_note = nullptr;
  QLabel* model_note = nullptr;
  detail::Hint* streaming_hint = nullptr;
  QLabel* autostart_hint = nullptr;

  bool paste_note_shown = false;
  bool can_hold_to_talk = false;
  bool caption_pinned = false;
  bool caption_remembered = false;
  bool autostart_supported = false;
  bool autostart_touched = false;
  bool autostart_mirroring = false;
  QTimer* autostart_timer = nullptr;  // a child of the window; only when supported

  // Seams, set to the real ones at construction; tests put their own in afterwards.
  OsKind os = paste_note_platform();           // which permission note a change shows
  std::function<bool()> autostart_is_enabled;  // the OS entry's live state
  // Shows the permission note (the real one: a modal information box on top).
  std::function<void(const QString& title, const QString& body)> show_paste_note;
};

}  // namespace vv::app::settings_pages
