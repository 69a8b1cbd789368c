// The Speech model and AI enhancement pages on a real desktop (Xvfb with openbox), photographed
// in both themes: a local model mid-download, an online provider, and the enhancement page on
// the local model and on OpenAI.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "support/fake_keystores.h"
#include "support/gui_app.h"
#include "support/hub_stand_in.h"
#include "support/settings_harness.h"
#include "support/speech_fixtures.h"
#include "support/x_session.h"
#include "veltrinvoice/app/settings/pages/enhancement.h"
#include "veltrinvoice/app/settings/pages/speech.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/stt/catalog.h"

namespace vv::app {
namespace {

using test::spin_until;

TEST(ModelPagesDesktop, PhotographsOfBothPagesInBothThemes) {
  if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
  test::TempDir cache;
  test::ScopedEnvVar cache_var{"HF_HUB_CACHE", cache.path().string()};
  test::ScopedEnvVar offline{"HF_HUB_OFFLINE", std::nullopt};
  auto hub = std::make_unique<test::HubStandIn>();
  const auto* spec = stt::catalog::get("omnilingual-asr-300m-ctc");
  hub->add_repo_from_dir(spec->repo, test::word_ctc_model());
  hub->stall_downloads_after(size_t{100});
  test::ScopedEnvVar endpoint{"HF_ENDPOINT", hub->endpoint()};
  {
    test::SettingsHarness h({.config = {{"speech_model", spec->id}, {"theme", "light"}}});
    SettingsDialog& d = h.open("Speech model");
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    QSignalSpy ticks(&d, &SettingsDialog::_dl_tick);
    d._speech->dl_rows.at("speech").download->click();
    ASSERT_TRUE(spin_until([&] { return ticks.count() >= 1; }, 10));
    EXPECT_EQ(h.screenshot_page("Speech model", "speech_downloading").size(), 2u);

    QComboBox* model = d._speech->model_combo;
    model->setCurrentIndex(model->findData("online-openai"));
    EXPECT_EQ(h.screenshot_page("Speech model", "speech_online").size(), 2u);

    QComboBox* provider = d._enhancement->provider;
    provider->setCurrentIndex(provider->findData("local"));
    EXPECT_EQ(h.screenshot_page("AI enhancement", "enhancement_local").size(), 2u);
    provider->setCurrentIndex(provider->findData("openai"));
    EXPECT_EQ(h.screenshot_page("AI enhancement", "enhancement_openai").size(), 2u);
    h.cancel();
  }
  hub.reset();  // the stalled download ends with the stand-in
}

}  // namespace
}  // namespace vv::app
