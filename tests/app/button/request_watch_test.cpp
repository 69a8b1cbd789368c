#include "veltrinvoice/app/button/request_watch.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QSignalSpy>
#include <QTest>
#include <fstream>

#include "support/log_files.h"
#include "support/test_env.h"

namespace vv::app {
namespace {

namespace fs = std::filesystem;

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
  times[0].tv_usec = times[1].tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(times[0].tv_sec)) * 1e6);
  ASSERT_EQ(::utimes(p.c_str(), times), 0);
}

class RequestWatch : public testing::Test {
 protected:
  void SetUp() override {
    qapp();
    fs::create_directories(dir);
  }
  test::TempDir tmp;
  fs::path dir = tmp.path() / "profile";
};

// A request already there at arming was meant for an earlier run: it is deleted and never
// answered, however fresh its time stamp (an installer's quit.request left just before a launch
// must not end the new run). One written after arming is answered.
TEST_F(RequestWatch, RequestsPresentAtArmingAreDeletedUnansweredLaterOnesAreAnswered) {
  const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
  for (const double age : {10.0, 1.0, 0.0}) {
    SCOPED_TRACE(age);
    InstanceRequestWatch watch(dir);
    QSignalSpy quits(&watch, &InstanceRequestWatch::quit_requested);
    QSignalSpy shows(&watch, &InstanceRequestWatch::show_requested);
    test::write_text(dir / "quit.request", "");
    set_mtime(dir / "quit.request", now - age);
    test::write_text(dir / "show.request", "1 2\n");
    set_mtime(dir / "show.request", now - age);
    watch._arm_quit_request_watch(60'000);
    EXPECT_FALSE(fs::exists(dir / "quit.request"));
    EXPECT_FALSE(fs::exists(dir / "show.request"));
    EXPECT_EQ(watch._poll_instance_requests(), "");
    QTest::qWait(50);  // nor through the folder watch's first look
    EXPECT_EQ(quits.count(), 0);
    EXPECT_EQ(shows.count(), 0);

    test::write_text(dir / "quit.request", "");
    EXPECT_EQ(watch._poll_instance_requests(), "quit");
    EXPECT_FALSE(fs::exists(dir / "quit.request"));
    EXPECT_EQ(quits.count(), 1);
  }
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
  set_mtime(dir / "show.request", watch.arm_time() - 1.0);
  EXPECT_EQ(watch._poll_instance_requests(), "show");
}

// A request that can't be deleted (here a folder with something in it, which even root can't
// remove as a file) is answered once, not at every look; written anew, it is answered again.
// Its content is never read: one nobody may read is answered like any other.
TEST_F(RequestWatch, AnUndeletableRequestIsAnsweredOnceUntilItIsWrittenAgain) {
  InstanceRequestWatch watch(dir);
  watch._arm_quit_request_watch(60'000);
  QSignalSpy shows(&watch, &InstanceRequestWatch::show_requested);
  fs::create_directories(dir / "show.request");
  test::write_text(dir / "show.request" / "keep", "");
  set_mtime(dir / "show.request", watch.arm_time() + 0.5);
  EXPECT_EQ(watch._poll_instance_requests(), "show");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(watch._poll_instance_requests(), "");
  QTest::qWait(150);  // nor through the folder watch
  EXPECT_EQ(shows.count(), 1);
  set_mtime(dir / "show.request", watch.arm_time() + 1.5);
  EXPECT_EQ(watch._poll_instance_requests(), "show");
  EXPECT_EQ(watch._poll_instance_requests(), "");
  // Gone and back with the same time stamp: a new request.
  fs::remove_all(dir / "show.request");
  EXPECT_EQ(watch._poll_instance_requests(), "");
  test::write_text(dir / "show.request", "");
  set_mtime(dir / "show.request", watch.arm_time() + 1.5);
  fs::permissions(dir / "show.request", fs::perms::none);
  EXPECT_EQ(watch._poll_instance_requests(), "show");
  EXPECT_FALSE(fs::exists(dir / "show.request"));
}

TEST_F(RequestWatch, AQuittingAppAnswersNothing) {
  InstanceRequestWatch watch(dir);
  watch._arm_quit_request_watch();
  watch.is_quitting = [] { return true; };
  test::write_text(dir / "quit.request", "");
  EXPECT_EQ(watch._poll_instance_requests(), "");
  EXPECT_TRUE(fs::exists(dir / "quit.request"));
}

// The folder is watched: a request is heard at once, with no timer polling for it.
TEST_F(RequestWatch, ARequestIsHeardThroughTheFolderWatchWithoutPolling) {
  InstanceRequestWatch watch(dir);
  watch._arm_quit_request_watch(60'000);  // a poll would come far too late for this test
  EXPECT_FALSE(watch.polling());
  QSignalSpy quits(&watch, &InstanceRequestWatch::quit_requested);
  QSignalSpy shows(&watch, &InstanceRequestWatch::show_requested);
  test::write_text(dir / "show.request", "1 2\n");
  ASSERT_TRUE(shows.wait(3000));
  EXPECT_FALSE(fs::exists(dir / "show.request"));
  test::write_text(dir / "quit.request", "");
  ASSERT_TRUE(quits.wait(3000));
  EXPECT_FALSE(fs::exists(dir / "quit.request"));
  EXPECT_EQ(shows.count(), 1);

  // A file too old to answer stays, watched itself: rewritten in place, it is heard.
  test::write_text(dir / "show.request", "");
  set_mtime(dir / "show.request", watch.arm_time() - 10.0);
  QTest::qWait(100);
  EXPECT_TRUE(fs::exists(dir / "show.request"));
  EXPECT_EQ(shows.count(), 1);
  {
    std::ofstream in_place(dir / "show.request", std::ios::in | std::ios::out);
    in_place << "3 4\n";
  }
  ASSERT_TRUE(shows.wait(3000));
  EXPECT_FALSE(fs::exists(dir / "show.request"));
  EXPECT_FALSE(watch.polling());
}

TEST_F(RequestWatch, AFolderThatCantBeWatchedIsPolledWithOneWarning) {
  const auto warnings = [] {
    int n = 0;
    for (const auto& line : test::process_log_lines())
      if (line.find("[WARNING ]") != std::string::npos && line.find("Request files: can't watch") != std::string::npos)
        ++n;
    return n;
  };
  const int before = warnings();
  // Missing when armed: no watch can be added.
  const fs::path missing = tmp.path() / "not-yet";
  InstanceRequestWatch watch(missing);
  watch._arm_quit_request_watch(20);
  EXPECT_TRUE(watch.polling());
  QSignalSpy quits(&watch, &InstanceRequestWatch::quit_requested);
  QTest::qWait(100);  // several polls, one warning
  fs::create_directories(missing);
  test::write_text(missing / "quit.request", "");
  ASSERT_TRUE(quits.wait(3000));
  EXPECT_FALSE(fs::exists(missing / "quit.request"));
  EXPECT_EQ(warnings(), before + 1);

  // Watched, then the folder goes away (and comes back): the watch went with it, polls take over.
  InstanceRequestWatch moved(dir);
  moved._arm_quit_request_watch(20);
  ASSERT_FALSE(moved.polling());
  QSignalSpy moved_quits(&moved, &InstanceRequestWatch::quit_requested);
  fs::remove_all(dir);
  ASSERT_TRUE(test::wait_until([&] { QCoreApplication::processEvents(); return moved.polling(); }, 3));
  fs::create_directories(dir);
  test::write_text(dir / "quit.request", "");
  ASSERT_TRUE(moved_quits.wait(3000));
  EXPECT_EQ(warnings(), before + 2);
}

}  // namespace
}  // namespace vv::app
