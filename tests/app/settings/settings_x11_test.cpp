// The settings window on a real desktop (Xvfb with openbox): framed by the window manager beside
// the button without covering it, the sidebar under the real pointer, the window photographed
// in both themes, and a screen going away under it.
#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTest>

#include "support/gui_app.h"
#include "support/settings_harness.h"
#include "support/x_probe.h"
#include "support/x_session.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/button/native_geometry.h"
#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_nav.h"
#include "veltrinvoice/ui/ui_controls.h"

namespace vv::app {
namespace {

using test::spin_until;

class SettingsDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
    display_ = test::x11_desktop_display();
    h_ = std::make_unique<test::SettingsHarness>(test::SettingsHarnessOptions{.config = {{"theme", "light"}}});
  }
  void TearDown() override { h_.reset(); }

  FloatingButton& show_button_at(const QPoint& p) {
    FloatingButton& b = h_->button();
    b.move(p);
    b.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&b));
    EXPECT_TRUE(spin_until([&] { return native_top_left(&b) == p; }, 5)) << "the button never got to its place";
    b._state = "ready";
    return b;
  }
  // Opened and framed by the window manager, its place settled.
  SettingsDialog& open_framed(const std::optional<std::string>& page = std::nullopt) {
    SettingsDialog& d = h_->open(page);

    EXPECT_TRUE(QTest::qWaitForWindowExposed(&d));
    EXPECT_TRUE(spin_until([&] { return d.frameGeometry() != d.geometry(); }, 5)) << "never framed";
    spin_until([] { return false; }, 0.3);  // the settling move, if any
    return d;
  }
  // Where the window system shows the window's frame (the toolkit's idea can lag behind).
  static QRect real_frame(const QWidget& w) {
    QRect f = w.frameGeometry();
    if (const auto top_left = native_top_left(&w)) f.moveTopLeft(*top_left - (w.geometry().topLeft() - f.topLeft()));
    return f;
  }
  QPoint row_centre(SettingsDialog& d, int row) {
    auto* r = d._nav->row(row);
    return r->mapToGlobal(r->rect().center());
  }

  std::string display_;
  std::unique_ptr<test::SettingsHarness> h_;
};

TEST_F(SettingsDesktop, FramedBesideTheButtonOnItsScreenNeverOverIt) {
  // Room on the right; then at the right edge, where it goes to the left.
  for (const QPoint at : {QPoint(60, 300), QPoint(1100, 500)}) {
    SCOPED_TRACE(at.x());
    FloatingButton& b = show_button_at(at);
    SettingsDialog& d = open_framed();
    const QRect pill(at, b.size());
    // The window manager's own placement can come after the first paint on a loaded machine.
    spin_until([&] { return !real_frame(d).intersects(pill); }, 5);
    const QRect frame = real_frame(d);
    EXPECT_FALSE(frame.intersects(pill)) << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                         << frame.height();
    EXPECT_TRUE(QGuiApplication::primaryScreen()->availableGeometry().contains(frame));
    if (at.x() < 640)
      EXPECT_GT(frame.left(), pill.right());
    else
      EXPECT_LT(frame.right(), pill.left());
    h_->cancel();
  }
}

TEST_F(SettingsDesktop, OneRowHoveredUnderThePointerAndThePhotographsInBothThemes) {
  show_button_at(QPoint(40, 520));
  SettingsDialog& d = open_framed("AI enhancement");
  auto* nav = d._nav;
  // A quick slide from row 2 to row 5 with the real pointer, without waiting between rows.
  for (int row = 2; row <= 5; ++row) QCursor::setPos(row_centre(d, row));
  EXPECT_TRUE(spin_until([&] { return nav->hovered_rows() == std::vector<int>{5}; }, 5));
  spin_until([] { return false; }, 0.2);
  EXPECT_EQ(nav->hovered_rows(), std::vector<int>{5});
  // Out of the sidebar into the page: no row stays lit.
  QCursor::setPos(d._stack->mapToGlobal(QPoint(300, 300)));
  EXPECT_TRUE(spin_until([&] { return nav->hovered_rows().empty(); }, 5));

  // The look: both headers, the selected row's pill, a hovered row, the Updates dot and an
  // open explainer.
  QWidget* page = qobject_cast<QScrollArea*>(d._stack->widget(settings_pages::ENHANCEMENT))->widget();
  QTest::mouseClick(page->findChild<ui_controls::detail::ClickableRow*>("helpTrigger"), Qt::LeftButton);
  nav->set_badge(settings_pages::UPDATES, true);
  QCursor::setPos(row_centre(d, settings_pages::VOICE_MODES));
  ASSERT_TRUE(spin_until([&] { return nav->hovered_rows() == std::vector<int>{settings_pages::VOICE_MODES}; }, 5));
  for (const char* mode : {"light", "dark"}) {
    h_->button().apply_theme_mode(mode);
    spin_until([] { return false; }, 0.3);
    const QRect f = real_frame(d);
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0, f.x(), f.y(), f.width(), f.height()).toImage();
    EXPECT_FALSE(test::save_screen(shot, std::string("settings_frame_") + mode).empty());
    // The hovered row and the selected one are filled; a plain row is not.
    auto fill_at = [&](int row) {
      auto* r = nav->row(row);
      const QPoint margins = d.geometry().topLeft() - d.frameGeometry().topLeft();
      return shot.pixelColor(r->mapTo(&d, QPoint(r->width() - 6, r->height() / 2)) + margins);
    };
    const QColor plain = fill_at(settings_pages::PRIVACY);
    EXPECT_NE(fill_at(settings_pages::ENHANCEMENT), plain);
    EXPECT_NE(fill_at(settings_pages::VOICE_MODES), plain);
  }
}

TEST_F(SettingsDesktop, OnTheButtonsMonitorAndStillOnScreenWhenThatMonitorGoes) {
  test::XProbe x(display_);
  ASSERT_TRUE(x.ok());
  QPointer<SettingsDialog> d;
  {
    test::TwoMonitors two(x);
    ASSERT_TRUE(two.ok());
    const auto split = [] {
      const auto screens = QGuiApplication::screens();
      if (screens.size() != 2) return false;
      QList<QRect> g{screens[0]->geometry(), screens[1]->geometry()};
      std::sort(g.begin(), g.end(), [](const QRect& l, const QRect& r) { return l.x() < r.x(); });
      return g == QList<QRect>{QRect(0, 0, 640, 800), QRect(640, 0, 640, 800)};
    };
    ASSERT_TRUE(spin_until(split, 5)) << "the toolkit never saw the two monitors";
    FloatingButton& b = show_button_at(QPoint(1000, 600));
    QScreen* right = QGuiApplication::screenAt(QRect(*native_top_left(&b), b.size()).center());
    ASSERT_NE(right, nullptr);
    ASSERT_EQ(right->geometry().left(), 640);
    d = &open_framed();
    // Wider than that monitor: it starts at the monitor's left edge, on the button's monitor.
    EXPECT_EQ(QGuiApplication::screenAt(real_frame(*d).topLeft()), right);
  }
  // The monitor is gone; the window stays usable on the screen that is left.
  ASSERT_TRUE(d);
  spin_until([] { return false; }, 0.3);
  EXPECT_TRUE(d->isVisible());
  EXPECT_NE(QGuiApplication::screenAt(real_frame(*d).center()), nullptr);
  h_->cancel();
}

}  // namespace
}  // namespace vv::app
