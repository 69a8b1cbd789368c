// The live caption as a widget on an offscreen desktop of four screens (one of them left of
// the origin): its width per screen, its growth line by line with the bottom edge anchored,
// the text rules, the delayed hide, the Stop button and the waveform, and how it looks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <cmath>
#include <limits>

#include "support/gui_app.h"
#include "support/test_env.h"
#include "veltrinvoice/app/button/live_caption.h"
#include "veltrinvoice/ui/theme.h"

namespace vv::app {
namespace {

// The screens the offscreen platform is given when this test starts the application.
constexpr const char* SCREENS = R"({"screens": [
  {"name": "main", "x": 0, "y": 0, "width": 1280, "height": 800, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
  {"name": "narrow", "x": 1280, "y": 0, "width": 600, "height": 800, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
  {"name": "huge", "x": 1880, "y": 0, "width": 3840, "height": 2160, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
  {"name": "left", "x": -301, "y": 100, "width": 301, "height": 500, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}
]})";

QScreen* screen_named(const QString& name) {
  for (QScreen* s : QGuiApplication::screens())
    if (s->name() == name) return s;
  return nullptr;
}

// Why the application lacks the test's screens; empty when it has them. Only the first
// application of a process can be given screens, so an earlier test that made a plain one
// takes them away from every later test in the process (ctest runs each test on its own).
std::string app_with_screens_failure() {
  static const bool made_here = [] {
    if (QCoreApplication::instance()) return false;
    static test::TempDir dir;
    const auto path = dir.path() / "screens.json";
    test::write_text(path, SCREENS);
    ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + path.string()).c_str(), 1);
    return true;
  }();
  if (!test::gui_app()) return "no QApplication could be made in this process";
  if (screen_named("main") && screen_named("left")) return {};
  if (!made_here)
    return "another test in this process started the application without the test's screens: "
           "run these tests in a process of their own (--gtest_filter='Caption*')";
  return "the " + QGuiApplication::platformName().toStdString() +
         " platform did not take the screens of its configuration file";
}

// Counts its paints, so a test can tell that a call changed nothing at all.
class CountingCaption : public LiveCaption {
 public:
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent* e) override {
    ++paints;
    LiveCaption::paintEvent(e);
  }
};

void release_at(QWidget& w, const QPointF& local, Qt::MouseButton button = Qt::LeftButton) {
  const QPointF global = local + QPointF(w.pos());
  QMouseEvent press(QEvent::MouseButtonPress, local, local, global, button, button, Qt::NoModifier);
  QApplication::sendEvent(&w, &press);
  QMouseEvent rel(QEvent::MouseButtonRelease, local, local, global, button, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&w, &rel);
}

// `lines` short lines, one per row.
QString rows(int lines) {
  QStringList out;
  for (int i = 1; i <= lines; ++i) out << QStringLiteral("row %1").arg(i);
  return out.join('\n');
}

class Caption : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(app_with_screens_failure(), "");
    main_ = screen_named("main");
    QCursor::setPos(main_->geometry().center());
  }
  void TearDown() override { theme::manager().set_mode("system"); }

  double step() const { return QFontMetricsF(theme::ui_font(LiveCaption::FONT_PX)).lineSpacing(); }
  // The pill's bottom edge on the desktop.
  static double pill_bottom(const LiveCaption& c) { return c.y() + LiveCaption::MARGIN + c.pill_h(); }

  QScreen* main_ = nullptr;
};

TEST_F(Caption, TakesHalfTheWidthOfThePointersScreenAndSitsAboveItsBottom) {
  struct Case {
    const char* screen;
    int pill_w;
  };
  for (const Case c : {Case{"main", 640}, Case{"narrow", 320}, Case{"huge", 720}, Case{"left", 320}}) {
    SCOPED_TRACE(c.screen);
    QScreen* s = screen_named(c.screen);
    ASSERT_TRUE(s);
    QCursor::setPos(s->geometry().center());
    LiveCaption cap;
    cap.begin();
    EXPECT_TRUE(cap.isVisible());
    EXPECT_EQ(cap.pill_w(), c.pill_w);
    const QRect a = s->availableGeometry();
    EXPECT_EQ(cap.width(), c.pill_w + 28);
    EXPECT_EQ(cap.height(), 40 + 28);
    // Centred, rounding towards minus infinity: on the 301-pixel screen left of the origin the
    // window (348 wide) overhangs by 47, so it starts 24 pixels left of the screen's edge.
    const int dx = static_cast<int>(std::floor((a.width() - cap.width()) / 2.0));
    EXPECT_EQ(cap.x(), a.left() + dx);
    EXPECT_EQ(cap.y(), a.bottom() - cap.height() + 14 - 48);
    EXPECT_DOUBLE_EQ(pill_bottom(cap), a.bottom() - 48);
  }
  EXPECT_EQ(screen_named("left")->geometry().left(), -301);
}

TEST_F(Caption, GrowsUpwardLineByLineAndShowsTheNewestSixLines) {
  LiveCaption cap;
  cap.begin();
  const double bottom = pill_bottom(cap);
  const int width = cap.width();
  for (int n = 1; n <= 6; ++n) {
    SCOPED_TRACE(n);
    cap.set_live_text(rows(n));
    EXPECT_DOUBLE_EQ(cap.pill_h(), 40 + (n - 1) * step());
    EXPECT_FALSE(cap.overflowing());
    EXPECT_NEAR(pill_bottom(cap), bottom, 0.5) << "the bottom edge stays put";
    EXPECT_EQ(cap.width(), width) << "the width is fixed for the take";
  }
  // Eight lines: six lines tall, the oldest two cut off at the top. The first two rows are
  // wide, the rest narrow, so ink far right in the text means an old row is showing.
  cap.set_live_text(QStringLiteral("MMMMMMMMMMMMMMMMMMMMMMMM\nMMMMMMMMMMMMMMMMMMMMMMMM\ni\ni\ni\ni\ni\ni"));
  EXPECT_TRUE(cap.overflowing());
  EXPECT_DOUBLE_EQ(cap.pill_h(), 40 + 5 * step());
  EXPECT_NEAR(pill_bottom(cap), bottom, 0.5);

  const QImage shot = cap.grab().toImage();
  test::save_screen(shot, "caption_eight_rows");
  const QRectF text = cap.text_rect(cap.pill_rect());
  const QColor ink = theme::color("text_strong");
  auto inky = [&](int x, int y) {
    const QColor c = shot.pixelColor(x, y);
    return std::abs(c.red() - ink.red()) + std::abs(c.green() - ink.green()) + std::abs(c.blue() - ink.blue()) < 200 &&
           c.alpha() > 200;
  };
  int far_ink = 0, bottom_row_ink = 0;
  for (int y = static_cast<int>(text.top()); y < static_cast<int>(text.bottom()); ++y)
    for (int x = static_cast<int>(text.left()) + 30; x < static_cast<int>(text.right()); ++x) far_ink += inky(x, y);
  for (int y = static_cast<int>(text.bottom() - step()); y < static_cast<int>(text.bottom()); ++y)
    for (int x = static_cast<int>(text.left()); x < static_cast<int>(text.left()) + 12; ++x) bottom_row_ink += inky(x, y);
  EXPECT_EQ(far_ink, 0) << "an old row shows";
  EXPECT_GT(bottom_row_ink, 0) << "the newest row is not at the bottom";
}

TEST_F(Caption, TextRulesForSegmentsAndStreamingText) {
  CountingCaption cap;
  cap.begin();
  cap.add_segment(QStringLiteral("   "));
  EXPECT_EQ(cap.text(), "");
  cap.add_segment(QStringLiteral("  hello there \n"));
  cap.add_segment(QStringLiteral("\tgeneral  "));
  EXPECT_EQ(cap.text(), "hello there general");

  cap.set_live_text(QStringLiteral("the running text"));
  EXPECT_EQ(cap.text(), "the running text");
  const QRect geometry = cap.geometry();
  QApplication::processEvents();
  const int paints = cap.paints;
  for (const char* same : {"the running text", "  the running text \n "}) {
    cap.set_live_text(QString::fromUtf8(same));
    QApplication::processEvents();
    EXPECT_EQ(cap.paints, paints) << "'" << same << "' repainted";
    EXPECT_EQ(cap.geometry(), geometry);
  }
  cap.set_live_text(QStringLiteral("the running text grows"));
  QApplication::processEvents();
  EXPECT_GT(cap.paints, paints);
}

TEST_F(Caption, FinishHidesAtOnceWithoutTextAndAfter900msWithIt) {
  LiveCaption cap;
  cap.begin();
  cap.finish();
  EXPECT_FALSE(cap.isVisible()) << "nothing to read: gone at once";
  EXPECT_FALSE(cap.listening());

  cap.begin();
  cap.add_segment(QStringLiteral("hello"));
  const double h = cap.pill_h();
  const auto t0 = std::chrono::steady_clock::now();
  cap.finish();
  EXPECT_TRUE(cap.isVisible());
  EXPECT_EQ(cap.pill_h(), h) << "finish does not re-measure";
  ASSERT_TRUE(QTest::qWaitFor([&] { return !cap.isVisible(); }, 3000));
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.85);
}

TEST_F(Caption, ABeginWithinTheHideDelayKeepsTheNewTakesCaptionUp) {
  LiveCaption cap;
  cap.begin();
  cap.add_segment(QStringLiteral("first take"));
  cap.finish();
  QTest::qWait(500);
  cap.begin();
  EXPECT_FALSE(cap.hide_timer()->isActive());
  EXPECT_EQ(cap.text(), "");
  QTest::qWait(600);  // past the first take's 900 ms mark
  EXPECT_TRUE(cap.isVisible());
  EXPECT_TRUE(cap.listening());
}

TEST_F(Caption, StopReactsToAReleaseOnOrNearTheButtonWhileListeningOnly) {
  LiveCaption cap;
  cap.begin();
  QSignalSpy stops(&cap, &LiveCaption::stop_clicked);
  const QRectF stop = cap.stop_rect();
  EXPECT_DOUBLE_EQ(stop.right(), cap.pill_rect().right() - 14);
  EXPECT_DOUBLE_EQ(stop.center().y(), cap.pill_rect().center().y());
  release_at(cap, stop.center());
  release_at(cap, stop.center(), Qt::RightButton);  // any button
  release_at(cap, QPointF(stop.right() + 3.5, stop.center().y()));
  release_at(cap, QPointF(stop.center().x(), stop.top() - 3.5));
  EXPECT_EQ(stops.count(), 4);
  release_at(cap, QPointF(stop.right() + 5, stop.center().y()));
  release_at(cap, QPointF(stop.left() - 5, stop.top() - 5));
  release_at(cap, cap.text_rect(cap.pill_rect()).center());
  EXPECT_EQ(stops.count(), 4);
  cap.add_segment(QStringLiteral("words"));
  cap.finish();
  release_at(cap, stop.center());
  EXPECT_EQ(stops.count(), 4) << "Stop after finish";
}

TEST_F(Caption, LevelsAreClampedAndJunkIsDropped) {
  LiveCaption cap;
  cap.push_level(0.5);
  EXPECT_EQ(cap.wave_levels(), std::vector<double>(9, 0.0)) << "not listening";
  cap.begin();
  for (double v : {1.7, -0.2, std::nan(""), 0.25, std::numeric_limits<double>::infinity()}) cap.push_level(v);
  const auto& w = cap.wave_levels();
  ASSERT_EQ(w.size(), 9u);
  EXPECT_EQ(std::vector<double>(w.end() - 4, w.end()), (std::vector<double>{1.0, 0.0, 0.25, 1.0}));
  EXPECT_EQ(w[4], 0.0);
  for (int i = 0; i < 20; ++i) cap.push_level(0.1 * (i % 10));
  EXPECT_EQ(cap.wave_levels().size(), 9u);
  EXPECT_DOUBLE_EQ(cap.wave_levels().back(), 0.9);
}

TEST_F(Caption, Screenshots) {
  for (const char* mode : {"light", "dark"}) {
    theme::manager().set_mode(mode);
    LiveCaption cap;
    auto shoot = [&](const std::string& name) {
      // On a plain backdrop, as it shows over an application.
      const QImage pill = cap.grab().toImage();
      QImage shot(pill.size(), QImage::Format_ARGB32);
      shot.fill(theme::manager().is_dark() ? QColor("#20242b") : QColor("#eef1f5"));
      QPainter(&shot).drawImage(0, 0, pill);
      EXPECT_FALSE(test::save_screen(shot, "caption_" + name + "_" + mode).empty());
    };
    cap.begin();
    for (int i = 0; i < 9; ++i) cap.push_level(0.15 + 0.09 * i);
    shoot("listening");
    cap.add_segment(QStringLiteral("Meet me at the station at nine."));
    shoot("one_line");
    cap.set_live_text(QStringLiteral(
        "Meet me at the station at nine. Bring the tickets and the umbrella, it is supposed to rain all "
        "afternoon. If the train is late we take the bus along the river instead, which is slower but "
        "at least it runs every ten minutes. Call me when you leave the office so I know when to expect "
        "you, and do not forget the charger for the laptop this time, the last trip was a disaster "
        "without it. We can have lunch by the harbour if the weather holds up long enough, and after "
        "that walk up the hill to the old lighthouse, where the view over the bay is worth the climb "
        "even on a grey day. The last bus back leaves at half past six, so we should not linger."));
    EXPECT_TRUE(cap.overflowing());
    shoot("overflowing");
    cap.finish();
    shoot("finished");
  }
}

}  // namespace
}  // namespace vv::app
