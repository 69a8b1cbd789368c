// The progress dialog on the test desktop in both looks: halfway through a download with its
// megabytes, and after a long failure cut to 300 characters. Screenshots go to
// build/screens/update_dialog_{halfway,failed}_{light,dark}.png.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <condition_variable>
#include <mutex>

#include "support/gui_app.h"
#include "support/x_session.h"
#include "veltrinvoice/app/update/update_offer.h"
#include "veltrinvoice/ui/theme.h"

namespace vv::app {
namespace {

double mean_gray(const QImage& img) {
  double sum = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) sum += qGray(img.pixel(x, y));
  // The divisor is at least 1, so a null image gives 0 / 1 = 0 instead of a division by zero.
  return sum / std::max(1, img.width() * img.height());
}

class UpdateDialogX11 : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
  }
  void TearDown() override {
    // The calls installed by the test hold references to locals of its body, which are gone by
    // now, so they are replaced before the next look runs.
    set_update_calls({});
    theme::manager().set_mode("system");
  }
  QImage shot(QWidget& w, const std::string& name) {
    const QImage img = w.screen()->grabWindow(w.winId()).toImage();
    EXPECT_FALSE(test::save_screen(img, name).empty());
    return img;
  }
};

TEST_P(UpdateDialogX11, HalfwayAndFailedFollowTheLook) {
  const std::string look = GetParam();
  theme::manager().set_mode(look);
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  UpdateCalls calls;
  calls.apply = [&](const updater::UpdateInfo&, const updater::Progress& progress) -> std::filesystem::path {
    // 5242880 of 10485760 bytes is 50 percent for the bar, and divided by 1048576 they give the 5
    // and 10 in the label.
    progress(5242880, 10485760);
    std::unique_lock lock(mu);
    // Holds the download at half until the test has its screenshot. The test's own thread sets go
    // later, so this call has to run on another one. The predicate covers a notify that comes
    // before the wait.
    cv.wait(lock, [&] { return go; });
    throw updater::UpdateError("could not reach the update server: " + std::string(480, 'x'));
  };
  set_update_calls(calls);
  updater::UpdateInfo info;
  info.version = "1.5.0";
  {
    detail::UpdateProgressDialog d(nullptr, info);
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.bar()->value() == 50; }, 5000));
    QTest::qWait(100);
    EXPECT_EQ(d.label()->text(), "Downloading VeltrinVoice 1.5.0\u2026  5 / 10 MB");
    const QImage halfway = shot(d, "update_dialog_halfway_" + look);
    if (look == "dark")
      EXPECT_LT(mean_gray(halfway), 90);
    else
      EXPECT_GT(mean_gray(halfway), 170);
    {
      std::lock_guard lock(mu);
      go = true;
    }
    cv.notify_all();
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.button()->text() == "Close"; }, 5000));
    QTest::qWait(100);
    // The message is 35 + 480 = 515 characters, so the cut to 300 takes effect. Zero-width spaces
    // are removed first because they would add to the count without being part of the message.
    EXPECT_EQ(d.label()->text().remove(QChar(0x200B)).size(),
              QString("Update failed \u2014 please try again later.\n\n").size() + 300);
    EXPECT_LT(d.width(), 700);  // the long word wraps
    shot(d, "update_dialog_failed_" + look);
  }
}

INSTANTIATE_TEST_SUITE_P(Looks, UpdateDialogX11, ::testing::Values("light", "dark"));

}  // namespace
}  // namespace vv::app
