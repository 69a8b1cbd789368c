// The first-run tour on a real desktop (Xvfb with openbox), light and dark: the card as the
// window manager sees it, every card photographed beside the button, real pointer clicks and
// a drag through XTEST, and the card moving clear of a settings window that opens beside the
// button. Screenshots: build/screens/tour_<card>_<light|dark>.png and tour_dodge_*.png.
#include <gtest/gtest.h>

#include <QDialog>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "app/button/button_fixture.h"
#include "app/tour/tour_fixture.h"
#include "support/x_probe.h"
#include "support/x_session.h"
#include "veltrinvoice/app/tour/onboarding_host.h"
#include "veltrinvoice/app/tour/tour_card.h"
#include "veltrinvoice/ui/placement.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/util/subprocess.h"

namespace vv::app {
namespace {

using onboarding::TourCard;
using test::spin_until;
using util::Json;

util::RunResult tour_xdotool(const std::string& display, std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  util::RunOptions o;
  util::Environ env = util::current_environ();
  env["DISPLAY"] = display;
  o.env = env;
  o.timeout_s = 10;
  return util::run(args, o);
}

// The button with a settings window of its own: opened beside the button as the settings
// glue places it, then the tour is told, as the settings glue does.
class SettingsStandInButton : public testing_support::RecordingButton {
 public:
  using RecordingButton::RecordingButton;
  void _open_settings(const std::optional<std::string>& page) override {
    settings_pages.push_back(page);
    if (!dialog) {
      dialog = std::make_unique<QDialog>();
      dialog->setWindowTitle(QStringLiteral("Settings"));
      dialog->setWindowFlag(Qt::WindowStaysOnTopHint, true);
      dialog->resize(480, 360);
      const QRect area = screen()->availableGeometry();
      dialog->move(placement::_placement_clear_of(geometry(), dialog->size(), area));
      dialog->show();
    }
    dialog->raise();
    _settings_dialog = dialog.get();
    _tour_dodge_settings();
  }
  std::unique_ptr<QDialog> dialog;
};

class TourX11Test : public testing_support::ButtonTest {
 protected:
  void SetUp() override {
    if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
    if (!util::which("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    display_ = test::x11_desktop_display();
    ButtonTest::SetUp();
  }
  void TearDown() override {
    theme::manager().set_mode("system");
    button_.reset();
    ButtonTest::TearDown();
  }
  SettingsStandInButton& make_button() {
    ButtonOptions o;
    o.monotonic = [this] { return now_; };
    o.start_tick = false;
    o.arm_request_watch = false;
    o.start_recorder = false;
    o.profile_dir = profile_dir();
    button_ = std::make_unique<SettingsStandInButton>(o);
    return *button_;
  }
  void click(const QPoint& p) {
    SCOPED_TRACE(std::to_string(p.x()) + "," + std::to_string(p.y()));
    // --sync waits for the pointer to move, which it does not when it is there already.
    const bool there = test::pointer_position(display_) == std::make_pair(p.x(), p.y());
    auto r = there ? tour_xdotool(display_, {"click", "1"})
                   : tour_xdotool(display_, {"mousemove", "--sync", std::to_string(p.x()), std::to_string(p.y()), "click", "1"});
    ASSERT_TRUE(r.ok()) << r.err;
  }
  void click(QWidget* w) { click(w->mapToGlobal(w->rect().center())); }
  // The card (and whatever else is in `extra`) as the desktop shows it, after it painted.
  void shoot(const QRect& area, const std::string& name) {
    QTest::qWait(150);
    const QRect r = area.adjusted(-12, -12, 12, 12).intersected(QGuiApplication::primaryScreen()->geometry());
    EXPECT_FALSE(test::save_screen(QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage(),
                                   name)
                     .empty());
  }
  std::string display_;
  std::unique_ptr<SettingsStandInButton> button_;
  test::ScopedEnv env_{onboarding::ENV_OVERRIDE, std::nullopt};
};

TEST_F(TourX11Test, EveryCardBesideTheButtonThenOutOfTheSettingsWindowsWay) {
  test::XProbe x(display_);
  ASSERT_TRUE(x.ok());
  for (const std::string theme_mode : {"light", "dark"}) {
    theme::manager().set_mode(theme_mode);
    use_config(Json::object());
    auto& b = make_button();
    b._state = "downloading";  // the model is still on its way
    b._dl_total_mb = 300;
    b._download_mb = 126;
    b._download_status = "Downloading Omnilingual\u2026  126 / ~300 MB  \u00B7  42%";
    b.move(120, 160);
    b.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&b));
    // As at a launch, the tour starts once the button stands where the window system put it.
    ASSERT_TRUE(spin_until(
        [&] {
          const auto g = x.geometry(b.winId());
          return g && g->x == 120 && g->y == 160 && b.geometry().topLeft() == QPoint(120, 160);
        },
        5));
    b._maybe_start_onboarding();
    ASSERT_TRUE(b._onboarding);
    TourCard* card = b._onboarding->card();
    ASSERT_TRUE(card);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(card));

    // A frameless, always-on-top window beside the button, not over it.
    const std::uint64_t w = card->winId();
    EXPECT_TRUE(spin_until([&] { return x.has_atom(w, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE"); }, 5));
    const auto extents = x.cardinals(w, "_NET_FRAME_EXTENTS");
    EXPECT_TRUE(extents.empty() || extents == std::vector<unsigned long>({0, 0, 0, 0}));
    EXPECT_TRUE(spin_until([&] { return !card->frameGeometry().intersects(b.geometry()); }, 3));
    auto geo = x.geometry(w);
    ASSERT_TRUE(geo);
    EXPECT_EQ(geo->width, 424);

    // Each card photographed, then its primary button clicked with the real pointer.
    for (const std::string id : {"welcome", "button", "settings", "ai_apps", "try"}) {
      ASSERT_EQ(b._onboarding->steps()[b._onboarding->index()].id, id);
      shoot(card->frameGeometry().united(b.geometry()), "tour_" + id + "_" + theme_mode);
      if (id == "try") break;
      click(card->primary_button());
      ASSERT_TRUE(spin_until([&] { return b._onboarding->steps()[b._onboarding->index()].id != id; }, 5)) << id;
    }
    // The words arrive: the try card flips in place.
    b._notify_onboarding("transcribed", "Hello there");
    EXPECT_EQ(card->practice()->toPlainText(), "Hello there ");
    shoot(card->frameGeometry().united(b.geometry()), "tour_try_success_" + theme_mode);

    // Back to the settings card; "Looks" opens the settings window beside the button, and
    // the card gets out of its way without covering the button.
    b._onboarding->back();
    b._onboarding->back();
    ASSERT_EQ(b._onboarding->steps()[b._onboarding->index()].id, "settings");
    const auto rows = card->page()->findChildren<onboarding::detail::LinkRow*>();
    ASSERT_EQ(rows.size(), 3);
    click(rows[2]);
    ASSERT_TRUE(spin_until([&] { return b.dialog && b.dialog->isVisible(); }, 5));
    EXPECT_EQ(b.settings_pages.back(), "Appearance");
    ASSERT_TRUE(QTest::qWaitForWindowExposed(b.dialog.get()));
    // The window manager frames the dialog: compare the frames as it has them.
    ASSERT_TRUE(spin_until([&] { return b.dialog->frameGeometry() != b.dialog->geometry(); }, 3));
    b._tour_dodge_settings();
    const QRect settings_frame = b.dialog->frameGeometry();
    EXPECT_FALSE(card->frameGeometry().intersects(settings_frame));
    EXPECT_FALSE(card->frameGeometry().intersects(b.geometry()));
    shoot(card->frameGeometry().united(b.geometry()).united(settings_frame), "tour_dodge_" + theme_mode);

    // A drag on the card's background with the real pointer; a card moved by hand stays put.
    const QPoint grip = card->mapToGlobal(QPoint(TourCard::MARGIN + 6, TourCard::MARGIN + 6));
    const QPoint before = card->pos();
    ASSERT_TRUE(tour_xdotool(display_, {"mousemove", "--sync", std::to_string(grip.x()), std::to_string(grip.y()), "mousedown",
                                   "1", "mousemove", "--sync", std::to_string(grip.x() + 40), std::to_string(grip.y() + 30),
                                   "mouseup", "1"})
                    .ok());
    ASSERT_TRUE(spin_until([&] { return card->pos() == before + QPoint(40, 30); }, 5)) << "the card did not follow";
    const QPoint dragged = card->pos();
    if (!card->frameGeometry().intersects(settings_frame)) {
      b._tour_dodge_settings();
      EXPECT_EQ(card->pos(), dragged);
    }

    // Esc on the focused card ends the tour as a skip: the block is stored.
    click(grip + QPoint(40, 30));
    ASSERT_TRUE(spin_until([&] { return card->isActiveWindow(); }, 5));
    ASSERT_TRUE(tour_xdotool(display_, {"key", "Escape"}).ok());
    ASSERT_TRUE(spin_until([&] { return !b._onboarding; }, 5));
    EXPECT_EQ(config_on_disk()["onboarding"]["seen"],
              Json::array({"welcome", "button", "settings", "ai_apps", "try"}));
    button_.reset();
  }
}

// The try card once the model is ready: its instruction in place of the wait, in both themes.
TEST_F(TourX11Test, TheTryCardUnlocked) {
  for (const std::string theme_mode : {"light", "dark"}) {
    theme::manager().set_mode(theme_mode);
    auto s = std::make_shared<testing_support::TourHostState>();
    s->block = {{"done", true}, {"version", 1}};
    s->model = {{"state", "downloading"}};
    s->pos = {200, 200};
    onboarding::OnboardingController run(std::make_unique<testing_support::FakeTourHost>(s), true);
    run.start();
    while (run.steps()[run.index()].id != "try") run.next();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(run.card()));
    s->model = {{"state", "ready"}, {"name", "Omnilingual"}};
    run.notify("model_state");
    EXPECT_FALSE(run.waiting_for_model());
    shoot(run.card()->frameGeometry(), "tour_try_ready_" + theme_mode);
    run.shutdown();
  }
}

// The monitor under the card goes away: the card comes back onto a screen at the next card.
TEST_F(TourX11Test, AScreenRemovedUnderTheCard) {
  test::XProbe x(display_);
  ASSERT_TRUE(x.ok());
  auto s = std::make_shared<testing_support::TourHostState>();
  {
    test::TwoMonitors monitors(x);
    ASSERT_TRUE(monitors.ok());
    ASSERT_TRUE(spin_until([] { return QGuiApplication::screens().size() == 2; }, 5));
    s->pos = {760, 120};  // on the right monitor
    onboarding::OnboardingController run(std::make_unique<testing_support::FakeTourHost>(s));
    run.start();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(run.card()));
    ASSERT_TRUE(x.delete_monitor("VV-RIGHT"));
    ASSERT_TRUE(spin_until([] { return QGuiApplication::screens().size() == 1; }, 5));
    const QRect left = QGuiApplication::primaryScreen()->availableGeometry();
    run.notify("model_state");
    EXPECT_FALSE(left.contains(run.card()->frameGeometry())) << "the toolkit moved it already";
    run.next();
    EXPECT_TRUE(left.contains(run.card()->frameGeometry())) << "the card stayed off screen";
    run.avoid(QRect(left.topLeft(), QSize(100, 100)));
    run.skip();
    EXPECT_EQ(s->finished, 1);
  }
}

}  // namespace
}  // namespace vv::app
