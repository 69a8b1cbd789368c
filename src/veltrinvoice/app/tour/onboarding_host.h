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

// The settings window's placement rule, for the card's first place: right of `anchor`, else
// left, below, above, the first that does not cover it once kept inside `available`; when
// all do, the one covering least (the earlier on a tie).
QPoint clear_of(const QRect& anchor, const QSize& size, const QRect& available, int gap = 14);

}  // namespace detail
}  // namespace vv::app
