#pragma once
// The floating button as the first-run tour's host: the live settings, the model's state as
// the button sees it, the configuration document and the settings window. GUI thread only.
#include "veltrinvoice/app/tour/onboarding.h"

namespace vv::app {

class FloatingButton;

namespace detail {

class OnboardingHostAdapter : public onboarding::OnboardingHost {
 public:
  explicit OnboardingHostAdapter(FloatingButton* button) : _button(button) {}

  QPoint card_pos(const QSize& size) override;
  void open_settings(const std::optional<std::string>& page) override;
  util::Json onboarding_config() override;
  // Replaces the document through the settings snapshot; throws when it was not written.
  void save_onboarding(const util::Json& block) override;
  std::string hotkey_display() override;
  std::string veltrin_hotkey_display() override;
  std::string insert_mode() override;
  util::Json model_status() override;
  void tour_finished() override;

 private:
  FloatingButton* _button;
};

}  // namespace detail
}  // namespace vv::app
