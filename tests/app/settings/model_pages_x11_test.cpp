// The Speech model and AI enhancement pages on a real desktop (Xvfb with openbox), photographed
// in both themes: a local model mid-download, an online provider, and the enhancement page on
// the local model and on OpenAI.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <vector>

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

double luminance(QRgb c) { return (0.2126 * qRed(c) + 0.7152 * qGreen(c) + 0.0722 * qBlue(c)) / 255.0; }

// The luminance half the photograph's pixels stay below: the page's own background decides it.
double median_luminance(const QImage& img) {
  std::vector<double> l;
  for (int y = 0; y < img.height(); y += 3)
    for (int x = 0; x < img.width(); x += 3) l.push_back(luminance(img.pixel(x, y)));
  std::nth_element(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(l.size() / 2), l.end());
  return l[l.size() / 2];
}

// Share of the pixels of `r` in which two pictures differ.
double differing(const QImage& a, const QImage& b, const QRect& r) {
  int n = 0, total = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x, ++total) n += a.pixel(x, y) != b.pixel(x, y);
  return total ? static_cast<double>(n) / total : 1.0;
}

// The photographs of the page the window shows (light, then dark) show that page as the window
// draws it, in each theme, with `shown` on it: the light one (the window's own theme) matches
// the window where `shown` sits, the dark one is a dark page.
void expect_photographed(test::SettingsHarness& h, const QString& page, const std::string& slug,
                         std::initializer_list<QWidget*> shown) {
  SCOPED_TRACE(slug);
  const auto files = h.screenshot_page(page, slug);
  ASSERT_EQ(files.size(), 2u);
  SettingsDialog& d = *h.dialog();
  const QImage now = d.grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QImage light = QImage(QString::fromStdString(files[0].string())).convertToFormat(QImage::Format_RGB32);
  const QImage dark = QImage(QString::fromStdString(files[1].string())).convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(light.size(), now.size());
  ASSERT_EQ(dark.size(), now.size());
  EXPECT_GT(median_luminance(light), 0.7);
  EXPECT_LT(median_luminance(dark), 0.3);
  const qreal dpr = now.devicePixelRatio();
  for (QWidget* w : shown) {
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->isVisible()) << w->metaObject()->className();
    const QRect r = QRect(QPointF(w->mapTo(&d, QPoint(0, 0)) * dpr).toPoint(), (QSizeF(w->size()) * dpr).toSize())
                        .intersected(now.rect());
    ASSERT_FALSE(r.isEmpty()) << "not inside the window";
    // A caret may blink between the two pictures; anything more is another picture.
    EXPECT_LT(differing(light, now, r), 0.02) << w->metaObject()->className();
    EXPECT_GT(differing(dark, now, r), 0.2) << w->metaObject()->className() << ": the dark photograph shows it unchanged";
  }
}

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
    const settings_pages::DlRow& speech_row = d._speech->dl_rows.at("speech");
    speech_row.download->click();
    ASSERT_TRUE(spin_until([&] { return ticks.count() >= 1; }, 10));
    // Mid-download: the button says so and waits, the bar runs.
    EXPECT_EQ(speech_row.download->text(), QStringLiteral("Downloading\u2026"));
    EXPECT_FALSE(speech_row.download->isEnabled());
    expect_photographed(h, "Speech model", "speech_downloading", {speech_row.download, speech_row.bar});

    // An online model: its key field instead of a download row.
    QComboBox* model = d._speech->model_combo;
    model->setCurrentIndex(model->findData("online-openai"));
    EXPECT_FALSE(speech_row.row->isVisible());
    expect_photographed(h, "Speech model", "speech_online", {d._speech->key_edit});

    QComboBox* provider = d._enhancement->provider;
    provider->setCurrentIndex(provider->findData("local"));
    EXPECT_FALSE(d._enhancement->openai_key->isVisible());
    expect_photographed(h, "AI enhancement", "enhancement_local", {d._enhancement->local_combo});
    provider->setCurrentIndex(provider->findData("openai"));
    EXPECT_FALSE(d._enhancement->local_combo->isVisible());
    expect_photographed(h, "AI enhancement", "enhancement_openai", {d._enhancement->openai_key});
    h.cancel();
  }
  hub.reset();  // the stalled download ends with the stand-in
}

}  // namespace
}  // namespace vv::app
