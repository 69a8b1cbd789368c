// The Output actions page on a real desktop (Xvfb with openbox), photographed in both themes:
// the recipes of an empty block, an open webhook card with the internet warning, an armed
// command card, and an open routing card.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>
#include <filesystem>

#include "support/gui_app.h"
#include "support/settings_harness.h"
#include "support/test_env.h"
#include "support/x_session.h"
#include "veltrinvoice/app/settings/pages/output_actions.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/text/output_actions.h"
#include "veltrinvoice/ui/ui_controls.h"

namespace vv::app {
namespace {

namespace fs = std::filesystem;
using util::Json;

// Drives one settings page in a real window on an X11 desktop and photographs four of its states.
// The fixture puts a stub program on the PATH and skips where no desktop is available. The test
// adds actions through the page's own functions, finds each new card by the id left in
// expanded_id, and reaches the inputs by their dynamic properties. The webhook's id taken early is
// needed again at the end, to pick its switch in the routing card.
const QString PAGE = QStringLiteral("Output actions");

QWidget* widget_with(QWidget* scope, const char* prop, const QString& value) {
  for (QWidget* w : scope->findChildren<QWidget*>())
    if (w->property(prop).toString() == value) return w;
  return nullptr;
}

// Scrolls the page so that `w` and some room under it show (once the layout has settled).
void show_in_page(SettingsDialog& d, QWidget* w, int below = 40) {
  // ensureWidgetVisible works from the geometry of the moment, so pending layout events, and those
  // they post in turn, have to run first.
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  for (QScrollArea* s : d.findChildren<QScrollArea*>())
    if (s->widget() && s->widget()->isAncestorOf(w)) s->ensureWidgetVisible(w, 0, below);
  QApplication::processEvents();
}

class OutputActionsDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the stub is not written and the test body does not run.
    if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
    fs::create_directories(bin_.path() / "bin");
    const fs::path script = bin_.path() / "bin" / "vv-notify";
    // The stub reads its input to the end, so a program writing text to it does not meet a closed
    // pipe.
    test::write_text(script, "#!/bin/sh\ncat >/dev/null\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  SettingsDialog& open(test::SettingsHarness& h) {
    SettingsDialog& d = h.open(PAGE.toStdString());
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&d));
    d.go_to_page(PAGE);
    QApplication::processEvents();
    return d;
  }
  void expect_photos(test::SettingsHarness& h, const std::string& slug) {
    // A fatal failure here leaves only this helper; the calling test goes on to its next state.
    const auto files = h.screenshot_page(PAGE, slug);
    ASSERT_EQ(files.size(), 2u) << slug;
    for (const auto& f : files) EXPECT_GT(fs::file_size(f), 10000u) << f;
  }
  // Declared before path_, whose initialiser reads it; the directory therefore also outlives the
  // variable that points into it.
  test::TempDir bin_;
  test::ScopedEnvVar path_{"PATH", (bin_.path() / "bin").string() + ":/usr/bin:/bin"};
};

TEST_F(OutputActionsDesktop, RecipesWebhookCommandAndRoutingPhotographed) {
  {
    // The inner scope destroys this harness and its dialog before the second one is built with
    // other settings.
    test::SettingsHarness h;
    SettingsDialog& d = open(h);
    EXPECT_EQ(d.findChildren<QWidget*>(QStringLiteral("oaRecipeRow")).size(), 5);
    expect_photos(h, "output_actions_recipes");
    h.cancel();
  }
  test::SettingsHarness h(test::SettingsHarnessOptions{
      .config = {{"voice_modes", Json::array({{{"id", "email"}, {"title", "Email"}, {"task", "polish"}}})}}});
  SettingsDialog& d = open(h);

  d._oa_add_action(Json{{"type", "webhook"}, {"label", "Team hook"}, {"service", "slack"}});
  const std::string hook = d._output_actions->expanded_id.value();
  QWidget* hook_card = widget_with(&d, "vvActionId", QString::fromStdString(hook));
  auto* url = qobject_cast<QLineEdit*>(widget_with(hook_card, "vvOaField", "url"));
  url->setText("http://hooks.example.com/services/T000/B000");
  auto* tag = qobject_cast<QLabel*>(widget_with(hook_card, "vvOaField", "urlTag"));
  EXPECT_EQ(tag->text(), "\u26A0 This sends your text over the internet \u2014 it leaves your device.");
  show_in_page(d, url);
  EXPECT_TRUE(tag->isVisible());
  expect_photos(h, "output_actions_webhook");

  d._oa_add_action(Json{{"type", "command"}, {"label", "Notify"}, {"argv", Json::array({"--urgency=low", "{{text}}"})}});
  const std::string cmd = d._output_actions->expanded_id.value();
  QWidget* cmd_card = widget_with(&d, "vvActionId", QString::fromStdString(cmd));
  qobject_cast<QLineEdit*>(widget_with(cmd_card, "vvOaField", "program"))->setText("vv-notify");
  // Answers yes in place of the question to the user; it has to be set before the click on the
  // switch.
  d._oa_ask_confirm = [](const QString&, const QString&) { return true; };
  auto* enable = qobject_cast<ui_controls::ToggleSwitch*>(widget_with(cmd_card, "vvOaField", "enable"));
  enable->click();
  EXPECT_TRUE(enable->isChecked());
  show_in_page(d, enable, 120);
  expect_photos(h, "output_actions_command");

  // Close the action card and open the routing card of the Email mode.
  d._output_actions->expanded_id.reset();
  // Clearing the id alone moves no widget; the appliers bring the cards into line with it.
  for (const auto& apply : d._output_actions->expand_appliers) apply();
  QWidget* route = widget_with(&d, "vvModeId", "email");
  ASSERT_NE(route, nullptr);
  emit static_cast<ui_controls::detail::ClickableRow*>(route->findChild<QWidget*>(QStringLiteral("vmHeader")))
      ->clicked();
  QApplication::processEvents();
  for (auto* sw : route->findChildren<ui_controls::ToggleSwitch*>())
    if (sw->property("vvActionId").toString().toStdString() == hook) sw->click();
  // Looked up afresh, so that a rebuild of the cards by the click could not leave a stale pointer.
  route = widget_with(&d, "vvModeId", "email");
  show_in_page(d, route);
  expect_photos(h, "output_actions_routing");
  h.cancel();
}

}  // namespace
}  // namespace vv::app
