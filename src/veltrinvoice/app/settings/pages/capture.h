#pragma once
// The Zori & Vodaz page's own state: its capture shortcut, delivery and quality rows,
// held by the settings window for its life.
#include <array>
#include <string_view>

class QLineEdit;
class QPushButton;

namespace vv::app::detail {
class Hint;
}  // namespace vv::app::detail

namespace vv::ui_controls {
class SegmentedControl;
class SettingsCombo;
class ToggleSwitch;
}  // namespace vv::ui_controls

namespace vv::app::settings_pages {

struct DeliveryChoice {
  std::string_view label;
  std::string_view value;
};

inline constexpr std::array<DeliveryChoice, 3> VELTRIN_DELIVERY_OPTIONS{{
    {"Auto \u2014 detect the target app", "auto"},
    {"Image + text where supported", "image"},
    {"Text + image path", "path"},
}};

struct CapturePage {
  QPushButton* keycap_voice = nullptr;
  QPushButton* keycap_novoice = nullptr;
  ui_controls::SettingsCombo* delivery_combo = nullptr;
  ui_controls::SegmentedControl* quality = nullptr;
  ui_controls::ToggleSwitch* auto_paste_switch = nullptr;
  detail::Hint* auto_paste_hint = nullptr;
  QLineEdit* save_dir_edit = nullptr;
};

}  // namespace vv::app::settings_pages
