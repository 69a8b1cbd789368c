// The region capturer and capture delivery on a real desktop (Xvfb + openbox): one overlay per
// RandR monitor over the X11 backend's real grabs, a real drag and Enter on the second monitor
// saving the dragged region; what delivery staged, read back by another process (xclip); and a
// real paste into a separate application, also after our own window held the focus.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <algorithm>

#include "support/gui_app.h"
#include "support/paste_target.h"
#include "support/test_env.h"
#include "support/x_probe.h"
#include "support/x_session.h"
#include "veltrinvoice/util/subprocess.h"
#include "veltrinvoice/veltrin/capture.h"
#include "veltrinvoice/veltrin/deliver.h"
#include "veltrinvoice/veltrin/overlay.h"
#include "veltrinvoice/winsys/window_system.h"

namespace vv::veltrin {
namespace {

using test::spin_until;
using test::TwoMonitors;
using test::XProbe;

class CaptureX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
    if (!util::which("xdotool") || !util::which("xclip")) GTEST_SKIP() << "xdotool or xclip is not installed";
    display_ = test::x11_desktop_display();
    winsys::reset_cache();
    ASSERT_EQ(winsys::current()->name(), "x11");
  }
  void TearDown() override { winsys::reset_cache(); }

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

  // Another process reads the clipboard while our event loop keeps serving it (X11 hands the
  // data over on request).
  QByteArray xclip_out(const QString& type) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(display_));
    p.setProcessEnvironment(env);
    p.start("xclip", {"-o", "-selection", "clipboard", "-t", type});
    if (!spin_until([&] { return p.state() == QProcess::NotRunning; }, 10)) {
      p.kill();
      p.waitForFinished(2000);
      return {};
    }
    return p.readAllStandardOutput();
  }

  std::string display_;
};

TEST_F(CaptureX11Test, ADragOnTheSecondMonitorSavesThatRegion) {
  XProbe x(display_);
  ASSERT_TRUE(x.ok());
  TwoMonitors monitors(x);
  ASSERT_TRUE(monitors.ok());
  ASSERT_TRUE(spin_until([] { return QGuiApplication::screens().size() == 2; }, 5)) << "the toolkit saw one monitor";
  test::PasteTarget::Options to;
  to.geometry = "700,100,400,300";
  to.color = "#3060c0";
  test::PasteTarget target(to);
  ASSERT_TRUE(target.start());
  ASSERT_TRUE(spin_until([&] { return x.active_window() == target.window(); }, 10));
  spin_until([] { return false; }, 0.3);  // the target's first frame on screen

  test::TempDir dir;
  int done = 0;
  RegionCapturer cap;
  RegionCapturer::BeginArgs args;
  args.on_done = [&] { ++done; };
  cap.begin(args);
  ASSERT_EQ(cap.overlays().size(), 2u);
  VeltrinOverlay* left = cap.overlays()[0];
  VeltrinOverlay* right = cap.overlays()[1];
  if (left->origin_global().x() > right->origin_global().x()) std::swap(left, right);
  EXPECT_EQ(left->geometry(), QRect(0, 0, 640, 800));
  EXPECT_EQ(right->geometry(), QRect(640, 0, 640, 800));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(right));

  pointer_to(760, 160);
  ASSERT_TRUE(spin_until([&] { return right->isActiveWindow(); }, 5));
  xdotool({"mousedown", "1"});
  xdotool({"mousemove", "--sync", "850", "220"});
  xdotool({"mousemove", "--sync", "959", "309"});
  xdotool({"mouseup", "1"});
  ASSERT_TRUE(spin_until([&] { return right->selection_rect() && !right->dragging(); }, 5));
  EXPECT_EQ(cap.active(), right);
  EXPECT_FALSE(left->selection_rect());
  spin_until([] { return false; }, 0.2);
  if (auto shot = winsys::current()->grab_screens()) test::save_screen(shot->toImage(), "capturer_two_monitors");

  xdotool({"key", "Return"});
  ASSERT_TRUE(spin_until([&] { return done == 1; }, 5));
  const auto path = cap.finish(dir.path());
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename().string().rfind("veltrin-", 0), 0u);
  EXPECT_EQ(path->extension(), ".png");
  const QImage saved(QString::fromStdString(path->string()));
  ASSERT_EQ(saved.size(), QSize(200, 150));
  // The target's body, not the dimmed overlay: the grab was taken before the overlays showed.
  EXPECT_EQ(saved.pixelColor(100, 100), QColor("#3060c0"));
  EXPECT_EQ(cap.last_selection_global, (util::Json{{"x", 760}, {"y", 160}, {"w", 200}, {"h", 150}}));
  EXPECT_EQ(cap.last_capture_info["width"], 200);
  EXPECT_TRUE(cap.overlays().empty());
}

TEST_F(CaptureX11Test, StagedItemsReadBackFromAnotherProcess) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "my caps");
  const std::string image = (dir.path() / "my caps" / "shot 1.png").string();
  QImage img(48, 32, QImage::Format_RGB32);
  img.fill(QColor(200, 40, 90));
  for (int i = 0; i < 32; ++i) img.setPixelColor(i, i, Qt::white);
  ASSERT_TRUE(img.save(QString::fromStdString(image)));

  DeliverOptions o;
  o.auto_insert = false;
  DeliveryResult r = deliver("note", image, winsys::TargetRef{}, o);
  EXPECT_TRUE(r.needs_manual_paste);
  EXPECT_FALSE(r.clipboard_failed);
  EXPECT_EQ(xclip_out("UTF8_STRING").toStdString(), " note \"" + image + "\" ");
  const QImage png = QImage::fromData(xclip_out("image/png"), "PNG");
  ASSERT_EQ(png.size(), img.size());
  EXPECT_EQ(png.convertToFormat(QImage::Format_RGB32), img);

  r = deliver("", image, winsys::TargetRef{}, o);
  EXPECT_EQ(r.delivered, "image");
  EXPECT_EQ(xclip_out("text/uri-list").trimmed(), QUrl::fromLocalFile(QString::fromStdString(image)).toEncoded());
  EXPECT_EQ(xclip_out("UTF8_STRING").toStdString(), "\"" + image + "\" ");
}

TEST_F(CaptureX11Test, ATextTargetReceivesOnePasteOfTextAndQuotedPath) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "my caps");
  const std::string image = (dir.path() / "my caps" / "shot 1.png").string();
  QImage img(16, 16, QImage::Format_RGB32);
  img.fill(Qt::darkGreen);
  ASSERT_TRUE(img.save(QString::fromStdString(image)));
  XProbe x(display_);
  ASSERT_TRUE(x.ok());
  test::PasteTarget::Options to;
  to.app_class = "XTerm";  // counts as a terminal: text only
  test::PasteTarget target(to);
  ASSERT_TRUE(target.start());
  ASSERT_TRUE(spin_until([&] { return x.active_window() == target.window(); }, 10));
  const winsys::TargetRef ref = winsys::current()->foreground_ref();
  ASSERT_EQ(winsys::current()->target_capability(ref), "text");

  // Our own window holds the focus as the delivery starts (the overlays just closed); the paste
  // waits until the window manager gave the focus back instead of pasting into us.
  QWidget own;
  own.setGeometry(200, 200, 200, 100);
  own.show();
  own.activateWindow();
  ASSERT_TRUE(spin_until([&] { return QGuiApplication::focusWindow() != nullptr; }, 5));
  QTimer::singleShot(250, &own, [&] { own.close(); });

  const DeliveryResult r = deliver("note", image, ref);
  EXPECT_TRUE(r.pasted);
  EXPECT_EQ(r.delivered, "path+text");
  const QString want = QString::fromStdString(" note \"" + image + "\" ");
  EXPECT_TRUE(target.wait_text(want, 10)) << target.text().toStdString();
  spin_until([] { return false; }, 0.3);
  EXPECT_EQ(target.text(), want);  // one paste, nothing more
}

}  // namespace
}  // namespace vv::veltrin
