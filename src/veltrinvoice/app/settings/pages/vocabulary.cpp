#include "veltrinvoice/app/settings/pages/vocabulary.h"

#include <QFrame>
#include <QVBoxLayout>
#include <memory>

#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_help.h"

namespace vv::app::settings_pages {

void build_vocabulary(SettingsDialog& d) {
  d._vocabulary = std::make_unique<VocabularyPage>();
  auto [trigger, panel] = d._make_explainer(_help_html_vocabulary());
  QVBoxLayout* body = open_page(d, VOCABULARY, trigger);
  body->addWidget(panel);
}

}  // namespace vv::app::settings_pages
