// The per-app profiles page on a real desktop (Xvfb with openbox) and the real X11 backend:
// "Use current app", then the tiny target application brought to the front during the
// countdown, binds that application; staying in the settings window binds nothing. The Voice
// modes and profiles pages are photographed in both themes.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTest>
#include <QVBoxLayout>

#include "support/gui_app.h"
#include "support/paste_target.h"
#include "support/settings_harness.h"
#include "support/x_session.h"
#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/pages/profiles.h"
#include "veltrinvoice/app/settings/pages/voice_modes.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/winsys/window_system.h"

namespace vv::app {
namespace {

using test::spin_until;
using util::Json;

class ProfilesDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) GTEST_SKIP() << "xdotool is not installed";
    h_ = std::make_unique<test::SettingsHarness>(test::SettingsHarnessOptions{
        .config = {{"theme", "light"},
                   {"voice_modes", Json::array({{{"id", "m_mail"},
                                                 {"title", "Email"},
                                                 {"color", "#7C5CFC"},
                                                 {"instruction", "Rewrite as an email."},
                                                 {"provider_ref", "openai"},
                                                 {"model", "gpt-4o"}}})},
                   {"profiles", Json::array({{{"id", "p_bound"},
                                              {"name", "Terminal"},
                                              {"match", {{"app_id", "xterm"}, {"platform", "x11"}, {"label", "XTerm"}}},
                                              {"override", {{"after_insert", "<enter>"}}}}})}}});
    // The real window system of this desktop, not the harness's stand-in.
    winsys::reset_cache();
  }
  void TearDown() override { h_.reset(); }

  static bool xdotool(const QStringList& args) {
    return QProcess::execute(QStringLiteral("xdotool"), args) == 0;
  }
  QPushButton* use_button(SettingsDialog& d, int card) {
    QWidget* w = d._profiles->cards->itemAt(card)->widget();
    for (auto* b : w->findChildren<QPushButton*>())
      if (b->text() == "Use current app") return b;
    return nullptr;
  }
  QLabel* cta(SettingsDialog& d, int card) {
    return d._profiles->cards->itemAt(card)->widget()->findChild<QLabel*>(QStringLiteral("hint"));
  }

  std::unique_ptr<test::SettingsHarness> h_;
};

TEST_F(ProfilesDesktop, CountdownBindsTheAppBroughtToTheFrontAndNeverItself) {
  SettingsDialog& d = h_->open("Per-app context profiles");
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
  ASSERT_TRUE(d._app_detection_available()) << winsys::current()->name();
  d._add_profile();
  ASSERT_EQ(d._profiles->profiles.size(), 2u);
  // The countdown runs on the page's clock: the test moves it on once the desktop is where the
  // step wants it, instead of sitting through three real seconds.
  double now = 0;
  d._profiles->clock = [&now] { return now; };
  const auto countdown_over = [&] { now += settings_pages::ProfilesPage::CAPTURE_SECONDS; };

  // Staying in the settings window through the countdown.
  d.activateWindow();
  ASSERT_TRUE(spin_until([&] { return d.isActiveWindow(); }, 5));
  use_button(d, 1)->click();
  ASSERT_TRUE(d._profiles->capture_active);
  spin_until([] { return false; }, 0.1);  // a tick or two of the countdown
  EXPECT_TRUE(d._profiles->capture_active) << "the countdown ended before its time";
  countdown_over();
  ASSERT_TRUE(spin_until([&] { return !d._profiles->capture_active; }, 6));
  EXPECT_EQ(cta(d, 1)->text(),
            "That's VeltrinVoice itself \u2014 try again and click your target app during the countdown.");
  EXPECT_EQ((*d._profiles->profiles[1])["match"]["app_id"], "");

  // The target brought to the front during the countdown.
  test::PasteTarget target;
  ASSERT_TRUE(target.start());
  d.raise();
  d.activateWindow();
  ASSERT_TRUE(spin_until([&] { return d.isActiveWindow(); }, 5));
  use_button(d, 1)->click();
  ASSERT_TRUE(d._profiles->capture_active);
  ASSERT_TRUE(xdotool({"windowactivate", "--sync", QString::number(target.window())}));
  ASSERT_TRUE(spin_until(
      [&] {
        const auto app = winsys::current()->foreground_app();
        return app && app->pid == target.pid();
      },
      5));
  EXPECT_TRUE(d._profiles->capture_active);
  countdown_over();
  ASSERT_TRUE(spin_until([&] { return !d._profiles->capture_active; }, 6));
  const Json bound = *d._profiles->profiles[1];
  EXPECT_EQ(bound["match"]["app_id"], "vvpastetarget");
  EXPECT_EQ(bound["match"]["platform"], "x11");
  EXPECT_EQ(bound["name"], "VvPasteTarget");
  spin_until([] { return false; }, 0.2);
  EXPECT_EQ(d._profiles->expanded_id.value_or(""), QString::fromStdString(bound["id"].get<std::string>()));

  // The pages photographed: an open mode card with its warning line; a bound and an unbound card.
  d._add_profile();  // opens the new, unbound card; the bound ones show their app in the header
  d._voice_modes_page->expanded_id = "m_mail";
  d._apply_vm_expansion();
  EXPECT_EQ(h_->screenshot_page(QStringLiteral("Per-app context profiles"), "profiles").size(), 2u);
  // Scrolled down to the open card's routing and its warning line.
  d.go_to_page(QStringLiteral("Voice modes"));
  spin_until([] { return false; }, 0.2);
  auto* scroll = qobject_cast<QScrollArea*>(d._stack->widget(settings_pages::VOICE_MODES));
  ASSERT_TRUE(scroll);
  QWidget* route = d._voice_modes_page->cards->itemAt(0)->widget()->findChild<QWidget*>(QStringLiteral("vmRoute"));
  ASSERT_TRUE(route);
  scroll->ensureWidgetVisible(route, 0, 40);
  EXPECT_EQ(h_->screenshot_page(QStringLiteral("Voice modes"), "voice_modes").size(), 2u);
  h_->cancel();
}

}  // namespace
}  // namespace vv::app
