// The region overlay on a real desktop (Xvfb with openbox): over a real screen grab it covers
// its screen exactly as the X server sees it, real pointer input makes a selection, and the
// keyboard reaches it while another application had the focus; with two monitors the focus
// follows the pointer from overlay to overlay.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "support/paste_target.h"
#include "support/x_probe.h"
#include "support/x_session.h"
#include "veltrinvoice/util/subprocess.h"
#include "veltrinvoice/veltrin/overlay.h"
#include "veltrinvoice/veltrin/toolbar.h"
#include "veltrinvoice/winsys/window_system.h"

namespace vv::veltrin {
namespace {

using test::spin_until;
using test::TwoMonitors;
using test::XProbe;

class OverlayX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
    if (!util::which("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    display_ = test::x11_desktop_display();
    winsys::reset_cache();
    ASSERT_EQ(winsys::current()->name(), "x11");
  }
  void TearDown() override { winsys::reset_cache(); }

  // Real input through XTEST.
  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    util::RunOptions o;
    util::Environ env = util::current_environ();
    env["DISPLAY"] = display_;
    o.env = env;
    o.timeout_s = 10;
    const auto r = util::run(args, o);
    ASSERT_TRUE(r.ok()) << r.err;
  }
  void pointer_to(int x, int y) { xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)}); }

  // An overlay per grabbed screen, shown and raised as the capturer does it.
  std::unique_ptr<VeltrinOverlay> overlay_on(const winsys::ScreenGrab& grab) {
    auto o = std::make_unique<VeltrinOverlay>(grab.pixmap, grab.geometry);
    o->show();
    o->raise();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(o.get()));
    return o;
  }

  bool covers(XProbe& x, VeltrinOverlay& o, const QRect& screen) {
    const XProbe::Geometry want{screen.x(), screen.y(), screen.width(), screen.height()};
    return spin_until([&] { return x.geometry(o.winId()) == want; }, 5);
  }

  std::string display_;
};

TEST_F(OverlayX11Test, CoversItsScreenOverARealGrabAndTakesPointerAndKeys) {
  test::PasteTarget target;
  ASSERT_TRUE(target.start());
  XProbe x(display_);
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(spin_until([&] { return x.active_window() == target.window(); }, 10)) << "the target never got the focus";

  const auto grabs = winsys::current()->screen_grabs();
  ASSERT_TRUE(grabs && !grabs->empty());
  const winsys::ScreenGrab& grab = grabs->front();
  ASSERT_EQ(grab.geometry, QGuiApplication::primaryScreen()->geometry());
  auto o = overlay_on(grab);
  // The frozen picture is the real screen: the target's grey body is in it.
  const QImage base = o->base_image();
  ASSERT_FALSE(base.isNull());
  EXPECT_EQ(base.pixelColor(QPoint(250, 250) * base.devicePixelRatio()), QColor("#dddddd"));
  EXPECT_TRUE(covers(x, *o, grab.geometry));
  EXPECT_TRUE(x.has_atom(o->winId(), "_NET_WM_STATE", "_NET_WM_STATE_ABOVE"));

  QSignalSpy cancelled(o.get(), &VeltrinOverlay::cancelled);
  QSignalSpy committed(o.get(), &VeltrinOverlay::committed);
  o->set_last_region(util::Json{{"x", 500}, {"y", 300}, {"w", 320}, {"h", 180}});

  // The pointer comes over the overlay: it takes the keyboard from the target.
  pointer_to(700, 600);
  pointer_to(640, 400);
  ASSERT_TRUE(spin_until([&] { return o->isActiveWindow() && o->hasFocus(); }, 5)) << "the overlay never got the keys";
  xdotool({"key", "space"});
  ASSERT_TRUE(spin_until([&] { return o->selection_rect().has_value(); }, 5));
  EXPECT_EQ(o->selection_rect(), QRect(500, 300, 320, 180));

  // A real drag makes a new selection once Select area cleared the old one.
  o->toolbar()->tool_button("select")->click();
  ASSERT_FALSE(o->selection_rect());
  pointer_to(200, 150);
  xdotool({"mousedown", "1"});
  xdotool({"mousemove", "--sync", "350", "300"});
  xdotool({"mousemove", "--sync", "520", "430"});
  xdotool({"mouseup", "1"});
  ASSERT_TRUE(spin_until([&] { return o->selection_rect() && !o->dragging(); }, 5));
  EXPECT_EQ(o->selection_rect(), QRect(QPoint(200, 150), QPoint(520, 430)));
  ASSERT_NE(o->toolbar(), nullptr);
  EXPECT_TRUE(o->toolbar()->isVisible());
  EXPECT_EQ(o->tool(), "pen");

  xdotool({"key", "Return"});
  EXPECT_TRUE(spin_until([&] { return committed.count() == 1; }, 5));
  xdotool({"key", "Escape"});
  EXPECT_TRUE(spin_until([&] { return cancelled.count() == 1; }, 5));
  // None of it went to the application underneath.
  spin_until([] { return false; }, 0.2);
  EXPECT_TRUE(target.keys().empty());

  // Minimised, the overlay lets the pointer through at once, while it is still fading.
  pointer_to(250, 250);
  o->minimize();
  xdotool({"click", "5"});
  EXPECT_TRUE(o->isVisible() && o->fading());
  EXPECT_TRUE(spin_until([&] { return target.wheel_steps() != 0; }, 5)) << "the wheel turn never reached the target";
  EXPECT_TRUE(spin_until([&] { return !o->isVisible(); }, 5));
  EXPECT_EQ(o->selection_rect(), QRect(QPoint(200, 150), QPoint(520, 430)));
}

TEST_F(OverlayX11Test, WithTwoMonitorsTheKeyboardFollowsThePointer) {
  XProbe x(display_);
  ASSERT_TRUE(x.ok());
  TwoMonitors monitors(x);
  ASSERT_TRUE(monitors.ok());
  const auto split = [] {
    const auto screens = QGuiApplication::screens();
    if (screens.size() != 2) return false;
    QList<QRect> g{screens[0]->geometry(), screens[1]->geometry()};
    std::sort(g.begin(), g.end(), [](const QRect& a, const QRect& b) { return a.x() < b.x(); });
    return g == QList<QRect>{QRect(0, 0, 640, 800), QRect(640, 0, 640, 800)};
  };
  ASSERT_TRUE(spin_until(split, 5)) << "the toolkit never saw two monitors";

  const auto grabs = winsys::current()->screen_grabs();
  ASSERT_TRUE(grabs && grabs->size() == 2u);
  std::vector<std::unique_ptr<VeltrinOverlay>> overlays;
  for (const auto& g : *grabs) overlays.push_back(overlay_on(g));
  if (overlays[0]->origin_global().x() > overlays[1]->origin_global().x()) std::swap(overlays[0], overlays[1]);
  VeltrinOverlay& left = *overlays[0];
  VeltrinOverlay& right = *overlays[1];
  EXPECT_TRUE(covers(x, left, QRect(0, 0, 640, 800)));
  EXPECT_TRUE(covers(x, right, QRect(640, 0, 640, 800)));
  QSignalSpy left_cancelled(&left, &VeltrinOverlay::cancelled);
  QSignalSpy right_cancelled(&right, &VeltrinOverlay::cancelled);

  pointer_to(960, 400);
  ASSERT_TRUE(spin_until([&] { return right.isActiveWindow() && right.hasFocus(); }, 5));
  xdotool({"key", "Escape"});
  ASSERT_TRUE(spin_until([&] { return right_cancelled.count() == 1; }, 5));
  EXPECT_EQ(left_cancelled.count(), 0);

  pointer_to(320, 400);
  ASSERT_TRUE(spin_until([&] { return left.isActiveWindow() && left.hasFocus(); }, 5));
  xdotool({"key", "Escape"});
  ASSERT_TRUE(spin_until([&] { return left_cancelled.count() == 1; }, 5));
  EXPECT_EQ(right_cancelled.count(), 1);

  // And back: a drag on the right one selects there.
  pointer_to(800, 100);
  ASSERT_TRUE(spin_until([&] { return right.isActiveWindow(); }, 5));
  xdotool({"mousedown", "1"});
  xdotool({"mousemove", "--sync", "900", "250"});
  xdotool({"mouseup", "1"});
  ASSERT_TRUE(spin_until([&] { return right.selection_rect() && !right.dragging(); }, 5));
  EXPECT_EQ(right.selection_rect(), QRect(QPoint(160, 100), QPoint(260, 250)));
  EXPECT_EQ(right.selection_rect_global(), (util::Json{{"x", 800}, {"y", 100}, {"w", 101}, {"h", 151}}));
  EXPECT_FALSE(left.selection_rect());
}

}  // namespace
}  // namespace vv::veltrin
