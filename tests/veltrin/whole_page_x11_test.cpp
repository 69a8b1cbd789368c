// A whole-page capture of a real scrolling application on a real desktop (Xvfb, openbox and a
// compositing manager): the driver runs on a worker thread with the X11 backend's window grab
// and wheel scrolling, and the stitched page must equal, row for row, the application's own
// rendering of its header, its whole page and its footer.
#include <gtest/gtest.h>

#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "support/gui_app.h"
#include "support/test_env.h"
#include "support/x_probe.h"
#include "support/x_session.h"
#include "veltrinvoice/veltrin/stitch.h"
#include "veltrinvoice/veltrin/whole_page.h"
#include "veltrinvoice/winsys/window_system.h"

namespace vv::veltrin {
namespace {

using test::spin_until;

// The scrolling application as a second process.
class ScrollPage {
 public:
  ~ScrollPage() {
    if (proc_.state() != QProcess::NotRunning) {
      proc_.write("quit\n");
      if (!proc_.waitForFinished(3000)) {
        proc_.kill();
        proc_.waitForFinished(3000);
      }
    }
  }
  bool start(const std::filesystem::path& expect) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    proc_.setProcessEnvironment(env);
    QObject::connect(&proc_, &QProcess::readyReadStandardOutput, [this] {
      pending_.append(proc_.readAllStandardOutput());
      int nl;
      while ((nl = pending_.indexOf('\n')) >= 0) {
        const QJsonObject obj = QJsonDocument::fromJson(pending_.left(nl)).object();
        pending_.remove(0, nl + 1);
        if (obj.value("event").toString() == "ready") ready_ = obj;
        if (obj.value("event").toString() == "position") position_ = obj.value("value").toInt();
      }
    });
    proc_.start(QStringLiteral(VV_TEST_SCROLL_PAGE_EXE),
                {"--vv-title", "VV Scroll Page", "--vv-rect", "120,60,400", "--vv-page", "1560", "--vv-view", "360",
                 "--vv-notch", "40", "--vv-expect", QString::fromStdString(expect.string())});
    if (!proc_.waitForStarted(5000)) return false;
    return spin_until([this] { return !ready_.isEmpty() || proc_.state() == QProcess::NotRunning; }, 15) &&
           !ready_.isEmpty();
  }
  int value(const char* key) const { return ready_.value(key).toInt(); }
  std::uint64_t wid() const { return static_cast<std::uint64_t>(ready_.value("wid").toInteger()); }
  std::optional<int> position() {
    position_.reset();
    proc_.write("position\n");
    spin_until([this] { return position_.has_value(); }, 5);
    return position_;
  }

 private:
  QProcess proc_;
  QByteArray pending_;
  QJsonObject ready_;
  std::optional<int> position_;
};

TEST(WholePageX11, StitchesARealScrollingWindowRowForRow) {
  if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
  const std::string display = test::x11_desktop_display();
  test::HelperProcess compositor = test::start_compositor(display);
  if (auto why = test::compositor_unavailable(compositor)) GTEST_SKIP() << *why;
  winsys::reset_cache();
  std::shared_ptr<winsys::WindowSystem> ws = winsys::current();
  ASSERT_EQ(ws->name(), "x11");

  test::TempDir dir;
  ScrollPage app;
  ASSERT_TRUE(app.start(dir / "expected.png"));
  const QImage expected(QString::fromStdString((dir / "expected.png").string()));
  ASSERT_FALSE(expected.isNull());
  const int header = app.value("header"), view = app.value("view"), footer = app.value("footer");
  const int page = app.value("page"), notch = app.value("notch"), viewport_w = app.value("viewport_width");
  ASSERT_EQ(expected.height(), header + page + footer);

  std::optional<winsys::WindowRow> row;
  ASSERT_TRUE(spin_until(
      [&] {
        for (const auto& r : ws->list_windows())
          if (r.handle == static_cast<std::int64_t>(app.wid())) row = r;
        return row.has_value();
      },
      10));
  ASSERT_TRUE(ws->focus_window(*row));
  // Where the application's client area sits inside the grabbed frame.
  test::XProbe x(display);
  const auto client = x.geometry(app.wid());
  ASSERT_TRUE(client);
  std::optional<winsys::WindowGrab> first;
  const QRgb header_pixel = expected.pixel(10, header / 2);
  // The compositor paints the redirected window once it has seen it.
  ASSERT_TRUE(spin_until(
      [&] {
        first = ws->grab_window(*row);
        if (!first) return false;
        const int ox = client->x - first->rect.x(), oy = client->y - first->rect.y();
        return ox >= 0 && oy >= 0 && first->image.pixel(ox + 10, oy + header / 2) == header_pixel;
      },
      10));
  const int ox = client->x - first->rect.x(), oy = client->y - first->rect.y();
  ASSERT_DOUBLE_EQ(first->image.devicePixelRatio(), 1.0);

  // On the bridge's kind of thread: the worker grabs and scrolls, this thread keeps its event
  // loop turning.
  const winsys::WindowRow target = *row;
  WholePageCapturer capturer(
      [&]() -> std::optional<QImage> {
        auto g = ws->grab_window(target);
        if (!g) return std::nullopt;
        return g->image;
      },
      [&](int notches, bool deep) -> std::optional<winsys::ScrollResult> {
        return ws->scroll_window(target, notches, std::nullopt, false, deep);
      });
  std::vector<int> progress;
  capturer.set_on_progress([&](int pages, std::int64_t) { progress.push_back(pages); });
  std::atomic<bool> done{false};
  WholePageResult result;
  std::thread worker([&] {
    result = capturer.run();
    done = true;
  });
  const bool finished = spin_until([&] { return done.load(); }, 120);
  worker.join();
  ASSERT_TRUE(finished);

  EXPECT_TRUE(result.ok) << result.reason;
  EXPECT_EQ(result.reason, "");
  EXPECT_FALSE(result.truncated);
  EXPECT_FALSE(result.deep);
  EXPECT_EQ(result.px_per_notch, notch);
  // One notch, then strides of floor(floor(360 x 2 / 3) / 40) = 6 notches (240 rows) until
  // the bottom at 1200 rows: 40, 280, 520, 760, 1000, 1200.
  EXPECT_EQ(result.scrolled_px, page - view);
  EXPECT_EQ(result.pages, 7);
  EXPECT_EQ(progress, (std::vector<int>{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(result.restored, true);
  EXPECT_EQ(app.position(), 0);
  ASSERT_TRUE(result.image);
  const QImage stitched = *result.image;
  test::save_screen(stitched, "whole_page_x11_stitched");
  test::save_screen(expected, "whole_page_x11_expected");
  ASSERT_EQ(stitched.width(), first->image.width());
  ASSERT_EQ(stitched.height(), first->image.height() + page - view);

  // Header, whole page and footer, row for row, over the columns the page shows.
  const auto want = stitch::to_array(expected.copy(0, 0, viewport_w, expected.height()));
  const auto got = stitch::to_array(stitched.copy(ox, oy, viewport_w, expected.height()));
  ASSERT_TRUE(want && got);
  int bad_rows = 0, first_bad = -1;
  for (int y = 0; y < want->height; ++y)
    if (std::memcmp(want->row(y), got->row(y), want->row_bytes()) != 0) {
      if (first_bad < 0) first_bad = y;
      ++bad_rows;
    }
  EXPECT_EQ(bad_rows, 0) << "first differing row " << first_bad << " (header " << header << ", page " << page << ")";
  winsys::reset_cache();
}

}  // namespace
}  // namespace vv::veltrin
