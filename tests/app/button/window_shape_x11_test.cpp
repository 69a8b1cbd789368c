// Floating windows on a real desktop (Xvfb with openbox) with and without a compositing manager.
// Without one, the transparent pixels of a translucent X11 window come out black: every floating
// window must then be cut to its rounded outline, so that what lies beneath shows around its
// corners. Once xcompmgr runs they are whole again (translucent corners, soft shadows), and when
// it stops they are cut once more. Screenshots of both cases go to build/screens/.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QTest>

#include "app/button/button_fixture.h"
#include "support/gui_app.h"
#include "support/paste_target.h"
#include "support/x_session.h"
#include "veltrinvoice/app/button/menu_style.h"
#include "veltrinvoice/app/button/toast.h"
#include "veltrinvoice/winsys/window_shape.h"

namespace vv::app {
namespace {

using test::spin_until;

const QColor BENEATH("#2a9d6f");

QColor screen_pixel(const QPoint& global) {
  const QImage img = QGuiApplication::primaryScreen()->grabWindow(0, global.x(), global.y(), 1, 1).toImage();
  return img.isNull() ? QColor() : img.pixelColor(0, 0);
}

QImage screen_area(const QRect& r) {
  return QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage();
}

class WindowShapeX11 : public testing_support::ButtonTest {
 protected:
  void SetUp() override {
    if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
    display_ = test::x11_desktop_display();
    ButtonTest::SetUp();
  }
  std::string display_;
};

TEST_F(WindowShapeX11, FloatingWindowsAreCutToTheirOutlineWhileNoCompositorRuns) {
  ASSERT_FALSE(winsys::translucency_shown()) << "the test desktop should start without a compositing manager";

  // A coloured window beneath everything, so a corner shows either it or black.
  test::PasteTarget::Options to;
  to.geometry = "360,140,760,620";
  to.color = BENEATH.name();
  test::PasteTarget beneath(to);
  ASSERT_TRUE(beneath.start());

  auto& b = make();
  b._state = "ready";
  b.move(640, 420);
  b.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&b));
  // The toast is placed beside the button: only once the button is where it goes.
  ASSERT_TRUE(spin_until([&] { return b.geometry().topLeft() == QPoint(640, 420); }, 3));
  b._hover_tab->move(820, 420);
  b._hover_tab->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(b._hover_tab));
  b._toast(QStringLiteral("Something to read"), 60000);
  ASSERT_TRUE(spin_until([&] { return b._toast_widget && b._toast_widget->isVisible(); }, 3));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(b._toast_widget));
  auto* menu = new QMenu(&b);
  menu->setStyleSheet(_menu_style());
  keep_menu_outline(menu);
  menu->addAction(QStringLiteral("An entry"));
  menu->addAction(QStringLiteral("Another entry"));
  menu->popup(QPoint(640, 560));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));

  struct Shown {
    const char* name;
    QWidget* w;
    bool translucent;  // a menu is opaque: only its cut corners show what lies beneath
  };
  const std::vector<Shown> windows = {
      {"pill", &b, true}, {"history tab", b._hover_tab, true}, {"toast", b._toast_widget, true}, {"menu", menu, false}};
  // The top-left corner lies outside every rounded outline; the centre inside it.
  auto corner_shows_beneath = [&](QWidget* w) { return screen_pixel(w->geometry().topLeft()) == BENEATH; };
  auto centre_is_drawn = [&](QWidget* w) {
    const QColor c = screen_pixel(w->geometry().center());
    return c.isValid() && c != BENEATH;
  };

  for (const Shown& s : windows) {
    SCOPED_TRACE(s.name);
    EXPECT_FALSE(s.w->mask().isEmpty()) << "not cut to its outline";
    EXPECT_TRUE(spin_until([&] { return corner_shows_beneath(s.w); }, 3))
        << "its corner shows " << screen_pixel(s.w->geometry().topLeft()).name().toStdString();
    EXPECT_TRUE(centre_is_drawn(s.w)) << "the window itself is not drawn";
  }
  spin_until([] { return false; }, 0.2);
  test::save_screen(screen_area(QRect(500, 240, 480, 500)), "floating_windows_no_compositor");

  // A compositing manager starts: the windows are whole, their corners translucent.
  test::HelperProcess compositor = test::start_compositor(display_);
  if (auto why = test::compositor_unavailable(compositor)) GTEST_SKIP() << *why;
  ASSERT_TRUE(spin_until([] { return winsys::translucency_shown(); }, 5)) << "the compositor's start was not noticed";
  for (const Shown& s : windows) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(s.w->mask().isEmpty()) << "still cut although translucency shows";
    if (!s.translucent) continue;
    EXPECT_TRUE(spin_until([&] { return corner_shows_beneath(s.w); }, 3))
        << "its corner shows " << screen_pixel(s.w->geometry().topLeft()).name().toStdString();
  }
  spin_until([] { return false; }, 0.3);
  test::save_screen(screen_area(QRect(500, 240, 480, 500)), "floating_windows_with_compositor");

  // It stops: cut again.
  compositor.stop();
  ASSERT_TRUE(spin_until([] { return !winsys::translucency_shown(); }, 5)) << "the compositor's end was not noticed";
  for (const Shown& s : windows) {
    SCOPED_TRACE(s.name);
    EXPECT_FALSE(s.w->mask().isEmpty());
    EXPECT_TRUE(spin_until([&] { return corner_shows_beneath(s.w); }, 3))
        << "its corner shows " << screen_pixel(s.w->geometry().topLeft()).name().toStdString();
  }
  menu->hide();
}

}  // namespace
}  // namespace vv::app
