/*
 * Drops request files into a temporary profile folder and checks what an InstanceRequestWatch
 * makes of them, as the return value of a poll, as signals, and as files removed or left in place.
 * A watch has to be armed before its polls mean anything, because arming clears leftovers and sets
 * the time that file ages are measured from. Most checks poll by hand to keep the steps in order,
 * and the last one leaves the polling to the timer.
 */
#include "veltrinvoice/app/request_watch.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include "support/test_env.h"

namespace vv::app {
namespace {

namespace fs = std::filesystem;

// QCoreApplication keeps references to argc and argv for its whole life, so they are static here.
// An application object that already exists is reused, since Qt allows one per process.
QCoreApplication& qapp() {
  static int argc = 1;
  static char name[] = "request_watch_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
  (void)app;
  return *QCoreApplication::instance();
}

void set_mtime(const fs::path& p, double seconds) {
  timeval times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_usec = times[1].tv_usec = 0;
  ASSERT_EQ(::utimes(p.c_str(), times), 0);
}

class RequestWatch : public testing::Test {
 protected:
  void SetUp() override {
    qapp();
    fs::create_directories(dir);
  }
  test::TempDir tmp;
  // Initialised from `tmp`, so `tmp` must stay declared above it.
  fs::path dir = tmp.path() / "profile";
};

TEST_F(RequestWatch, LeftoversAreDiscardedWhenArmed) {
  test::write_text(dir / "quit.request", "");
  test::write_text(dir / "show.request", "1 2\n");
  InstanceRequestWatch watch(dir);
  watch._arm_quit_request_watch();
  EXPECT_FALSE(fs::exists(dir / "quit.request"));
  EXPECT_FALSE(fs::exists(dir / "show.request"));
  EXPECT_EQ(watch._poll_instance_requests(), "");
}

TEST_F(RequestWatch, QuitWinsOverShowAndEachRequestIsConsumedOnce) {
  InstanceRequestWatch watch(dir);
  watch._arm_quit_request_watch();
  QSignalSpy quits(&watch, &InstanceRequestWatch::quit_requested);
  QSignalSpy shows(&watch, &InstanceRequestWatch::show_requested);
  test::write_text(dir / "quit.request", "");
  test::write_text(dir / "show.request", "1 2\n");
  EXPECT_EQ(watch._poll_instance_requests(), "quit");
  EXPECT_FALSE(fs::exists(dir / "quit.request"));
  EXPECT_TRUE(fs::exists(dir / "show.request"));
  EXPECT_EQ(watch._poll_instance_requests(), "show");
  EXPECT_FALSE(fs::exists(dir / "show.request"));
  EXPECT_EQ(watch._poll_instance_requests(), "");
  EXPECT_EQ(quits.count(), 1);
  EXPECT_EQ(shows.count(), 1);
}

TEST_F(RequestWatch, FilesOlderThanTheArmTimeLessTwoSecondsAreLeftAlone) {
  InstanceRequestWatch watch(dir);
  watch._arm_quit_request_watch();
  test::write_text(dir / "show.request", "1 2\n");
  set_mtime(dir / "show.request", watch.arm_time() - 3.0);
  EXPECT_EQ(watch._poll_instance_requests(), "");
  EXPECT_TRUE(fs::exists(dir / "show.request"));
  // set_mtime drops the fraction, so an arm time of 100.7 gives a file time of 99, which is 1.7
  // seconds early and still inside the two seconds allowed.
  set_mtime(dir / "show.request", watch.arm_time() - 1.0);
  EXPECT_EQ(watch._poll_instance_requests(), "show");
}

TEST_F(RequestWatch, AQuittingAppAnswersNothing) {
  InstanceRequestWatch watch(dir);
  watch._arm_quit_request_watch();
  watch.is_quitting = [] { return true; };
  test::write_text(dir / "quit.request", "");
  EXPECT_EQ(watch._poll_instance_requests(), "");
  EXPECT_TRUE(fs::exists(dir / "quit.request"));
}

TEST_F(RequestWatch, TheTimerPollsOnItsOwn) {
  InstanceRequestWatch watch(dir);
  watch._arm_quit_request_watch(20);
  QSignalSpy quits(&watch, &InstanceRequestWatch::quit_requested);
  test::write_text(dir / "quit.request", "");
  // The spy's wait runs the event loop, without which the timer could not fire.
  EXPECT_TRUE(quits.wait(3000));
}

}  // namespace
}  // namespace vv::app
