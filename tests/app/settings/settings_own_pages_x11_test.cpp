// The Cleanup, Vocabulary, History, Appearance, Updates, Privacy and About pages on a real
// desktop (Xvfb with openbox), photographed in the light and the dark theme, and the Updates
// page once more with an update on offer.
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QTest>

#include "support/gui_app.h"
#include "support/settings_harness.h"
#include "support/x_session.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/settings/pages/cleanup.h"
#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_nav.h"
#include "veltrinvoice/ui/ui_controls.h"

namespace vv::app {
namespace {

TEST(SettingsOwnPagesDesktop, SevenPagesPhotographedInBothThemesAndAnUpdateOnOffer) {
  if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
  test::SettingsHarness h({.config = {{"theme", "light"},
                                      {"history_enabled", true},
                                      {"cleanup", {{"custom_enabled", true}, {"custom_rules", "teh => the\n(\n"}}},
                                      {"vocabulary", {{"terms", "Kubernetes\ncube cuddle = kubectl"}}}}});
  FloatingButton& b = h.button();
  b.move(40, 520);
  b.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&b));
  SettingsDialog& d = h.open("Cleanup");
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
  // The problem note under the rules is on screen with the editor.
  EXPECT_TRUE(d._cleanup->_cleanup_custom_note->isVisible());
  EXPECT_TRUE(d._cleanup->_cleanup_custom_note->text().startsWith(QStringLiteral("\u26A0 Line 2")));
  for (const char* title : {"Cleanup", "Vocabulary", "History", "Appearance", "Updates", "Privacy", "About"}) {
    SCOPED_TRACE(title);
    const auto files = h.screenshot_page(QString::fromLatin1(title));
    EXPECT_EQ(files.size(), 2u);
    EXPECT_EQ(d.isVisible(), true);
  }

  updater::UpdateInfo info;
  info.version = "1.5.0";
  d.show_update_available(info);
  EXPECT_TRUE(d._nav->row(settings_pages::UPDATES)->badge_visible());
  EXPECT_EQ(h.screenshot_page("Updates", "updates_available").size(), 2u);
  h.cancel();
}

}  // namespace
}  // namespace vv::app
