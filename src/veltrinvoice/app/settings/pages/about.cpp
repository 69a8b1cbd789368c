#include "veltrinvoice/app/settings/pages/about.h"

#include <QPushButton>
#include <memory>

#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"

namespace vv::app::settings_pages {

void build_about(SettingsDialog& d) {
  d._about = std::make_unique<AboutPage>();
  QPushButton* replay = nullptr;
  // Only an owner that can run the tour gets the button.
  if (d._owner.start_onboarding_tour) {
    replay = new QPushButton(QStringLiteral("Replay the welcome tour"));
    replay->setObjectName(QStringLiteral("aboutTourBtn"));
    replay->setCursor(Qt::PointingHandCursor);
    QObject::connect(replay, &QPushButton::clicked, &d, [&d] {
      if (d._owner.start_onboarding_tour) d._owner.start_onboarding_tour(true);
    });
  }
  open_page(d, ABOUT, replay);
}

}  // namespace vv::app::settings_pages
