// The capture helpers and the region capturer offscreen: exact device-pixel crops, redactions
// that really destroy the pixels under them (and look as the overlay showed them), the capture
// record's geometry, and one capture over two scripted screens from begin to the saved file.
#include "veltrinvoice/veltrin/capture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QRandomGenerator>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>

#include "support/fake_winsys.h"
#include "support/gui_app.h"
#include "support/test_env.h"
#include "veltrinvoice/veltrin/overlay.h"
#include "veltrinvoice/veltrin/storage.h"

namespace vv::veltrin {
namespace {

// Any comparison with it using < or > is false, so a range check can let it slip through; the
// tests below pass it as a pixel ratio, as rect members and as a microphone level.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Every pixel a different colour: any surviving source pixel is recognisable.
QImage noise(QSize device, double dpr = 1.0, quint32 seed = 7) {
  QImage img(device, QImage::Format_ARGB32_Premultiplied);
  // The fixed seed gives the same picture on every run, so a pixel mismatch can be reproduced.
  QRandomGenerator rng(seed);
  // The alpha byte is forced to FF, so premultiplication changes nothing and pixel() returns
  // exactly the value that was set.
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) img.setPixel(x, y, 0xFF000000u | (rng.generate() & 0xFFFFFFu));
  // The ratio changes the logical size and leaves the pixels alone: 150 device pixels at 1.5 are
  // 100 logical units.
  img.setDevicePixelRatio(dpr);
  return img;
}

// A QPixmap needs a live QGuiApplication, so call this after test::gui_app() has succeeded, as the
// fixture's SetUp does.
QPixmap solid(QSize size, QColor c) {
  QPixmap pm(size);
  pm.fill(c);
  return pm;
}

// sendEvent delivers synchronously, so the widget has handled the event when this returns. b is
// the button that caused the event and held is the set still down after it, which is why a move
// has a held button but no causing one.
void mouse(QWidget* w, QEvent::Type type, QPoint p, Qt::MouseButton b, Qt::MouseButtons held) {
  QMouseEvent ev(type, QPointF(p), QPointF(w->mapToGlobal(p)), b, held, Qt::NoModifier);
  QApplication::sendEvent(w, &ev);
}
// A single move jumps straight to the end point. Both end points belong to the selection, so a
// drag from (20, 30) to (120, 90) selects 101 × 61.
void drag(QWidget* w, QPoint from, QPoint to) {
  mouse(w, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
  mouse(w, QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
  mouse(w, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
}

// a and b are opposite corners in either order, in the overlay's logical coordinates and not
// relative to the selection.
Shape redaction(QPoint a, QPoint b, const char* style = "block") {
  return Shape("redact", std::string(DEFAULT_COLOR), DEFAULT_WIDTH, {a, b}, style);
}

// With the error_code overload a folder that cannot be opened yields an empty range, so it counts
// as 0 files. Subfolders are not counted.
int files_in(const std::filesystem::path& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

TEST(Crop, CutsExactDevicePixelsOrNothing) {
  ASSERT_NE(test::gui_app(), nullptr);
  const QImage base = noise(QSize(150, 150), 1.5);
  // The rect is in logical units: the origin is 3 × 1.5 = 4.5 and the side 10 × 1.5 = 15 device
  // pixels.
  const QImage c = crop(base, QRectF(3, 3, 10, 10));
  ASSERT_FALSE(c.isNull());
  // 4.5 rounds to the even 4; 15 device pixels each way.
  EXPECT_EQ(c.size(), QSize(15, 15));
  // The cut keeps the grab's ratio, so its 15 device pixels still mean 10 logical units.
  EXPECT_EQ(c.devicePixelRatio(), 1.5);
  EXPECT_EQ(c.pixel(0, 0), base.pixel(4, 4));
  // The last pixel inside is 4 + 14 = 18 on both axes, so an origin or a size that is off by one
  // shows up here.
  EXPECT_EQ(c.pixel(14, 14), base.pixel(18, 18));
  // Partly outside: clipped to the grab.
  EXPECT_EQ(crop(base, QRectF(90, 90, 20, 20)).size(), QSize(15, 15));
  // A ratio that is no number falls back to the grab's own.
  EXPECT_EQ(crop(base, QRectF(3, 3, 10, 10), NaN).size(), QSize(15, 15));
  // A usable explicit ratio wins over the image's own 1.5: 10 × 1.0 = 10 pixels.
  EXPECT_EQ(crop(base, QRectF(3, 3, 10, 10), 1.0).size(), QSize(10, 10));

  // Rects that leave nothing to cut. The grab is 100 logical units wide, so 200 lies beyond it,
  // and -50 + 20 = -30 still ends before it. A negative width is not flipped into a positive one.
  // The 1e300 values do not fit an int, so they must be bounded before any conversion to one.
  const std::optional<QRectF> nothing[] = {std::nullopt,
                                           QRectF(3, 3, 0, 10),
                                           QRectF(3, 3, 10, 0),
                                           QRectF(3, 3, -10, 10),
                                           QRectF(3, 3, NaN, 10),
                                           QRectF(NaN, 3, 10, 10),
                                           QRectF(200, 200, 10, 10),
                                           QRectF(-50, -50, 20, 20),
                                           QRectF(1e300, 1e300, 1e300, 1e300)};
  for (const auto& r : nothing) EXPECT_TRUE(crop(base, r).isNull());
  EXPECT_TRUE(crop(QImage(), QRectF(0, 0, 5, 5)).isNull());
  // Shapes do not create a picture where the source has none.
  EXPECT_TRUE(compose(QPixmap(), QRectF(0, 0, 5, 5), {redaction({0, 0}, {4, 4})}).isNull());
}

TEST(Compose, RedactionsDestroyTheHiddenPixelsInTheSavedFile) {
  ASSERT_NE(test::gui_app(), nullptr);
  test::TempDir dir;
  const QImage base = noise(QSize(400, 300), 2.0);  // 200 × 150 logical
  // At ratio 2.0 this selection is 240 × 200 device pixels, starting at device pixel (40, 20).
  const QRectF sel(20, 10, 120, 100);
  for (const char* style : {"block", "blur"}) {
    SCOPED_TRACE(style);
    // The redaction covers the selection's left half; shapes without points change nothing.
    const std::vector<Shape> shapes{redaction({20, 10}, {79, 109}, style), Shape("pen")};
    const QImage out = compose(base, sel, shapes);
    ASSERT_EQ(out.size(), QSize(240, 200));
    // The check runs on the file read back from disk, not on the image in memory, because the file
    // is what leaves the program. "high" keeps the full 240 × 200, so pixels can be compared one
    // to one.
    const auto saved = save_capture(out, dir.path(), std::string(style), std::nullopt, "high");
    ASSERT_TRUE(saved);
    const QImage back = QImage(QString::fromStdString(saved->string())).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(back.size(), QSize(240, 200));
    // No source pixel survives under the redaction: every colour of the source there is unique.
    std::set<QRgb> source_under;
    // The redacted area in the base's device pixels. The corner (79, 109) is included, so x runs
    // from 20 × 2 to 80 × 2 and y from 10 × 2 to 110 × 2.
    for (int y = 20; y < 220; ++y)
      for (int x = 40; x < 160; ++x) source_under.insert(base.pixel(x, y) | 0xFF000000u);
    std::set<QRgb> seen;
    int survivors = 0;
    // The redacted area is 120 × 200 in the output; a margin of two pixels keeps its border out of
    // the count.
    for (int y = 2; y < 198; ++y)
      for (int x = 2; x < 118; ++x) {
        const QRgb p = back.pixel(x, y) | 0xFF000000u;
        seen.insert(p);
        // Survivors count for "block" alone: a mosaic colour could by chance equal one of the
        // 24,000 source pixels. The number of distinct colours covers "blur" instead.
        survivors += source_under.count(p) && std::string(style) == "block" ? 1 : 0;
      }
    EXPECT_EQ(survivors, 0);
    // A mosaic of at most 12 blocks along the longer side is all that is left.
    EXPECT_LE(seen.size(), std::string(style) == "block" ? 1u : 12u * 12u);
    // The right half is the untouched source.
    EXPECT_EQ(back.pixel(200, 100) | 0xFF000000u, base.pixel(240, 120) | 0xFF000000u);
  }
}

TEST(Compose, MatchesWhatTheOverlayShowed) {
  ASSERT_NE(test::gui_app(), nullptr);
  QPixmap pm = QPixmap::fromImage(noise(QSize(320, 240)));
  VeltrinOverlay o(pm, QRect(0, 0, 320, 240));
  o.resize(320, 240);
  // With no tool chosen yet this drag makes the selection; after set_tool("redact") the same
  // gesture draws a shape.
  drag(&o, {20, 20}, {220, 180});
  ASSERT_TRUE(o.selection_rect());
  o.set_tool("redact");
  o.set_redact_style("blur");
  drag(&o, {40, 40}, {150, 120});
  ASSERT_EQ(o.shapes().size(), 1u);
  // Both images are brought to RGB32 so that their pixel values compare directly, whatever formats
  // the widget and compose() produce.
  const QImage preview = o.grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QRect sel = *o.selection_rect();
  // compose() gets the overlay's own base, selection and shapes, so any difference comes from the
  // drawing and not from the input.
  const QImage out = compose(o.base(), QRectF(sel), o.shapes()).convertToFormat(QImage::Format_RGB32);
  // The compared area lies inside the blurred shape, which spans (40, 40) to (150, 120). The
  // output starts at the selection's corner, so with a selection at (20, 20) preview pixel (45,
  // 50) is output pixel (25, 30).
  int differ = 0;
  // Below the size badge, which the overlay draws inside a selection at the top of the screen.
  for (int y = 50; y < 115; ++y)
    for (int x = 45; x < 145; ++x) differ += out.pixel(x - sel.x(), y - sel.y()) != preview.pixel(x, y) ? 1 : 0;
  EXPECT_EQ(differ, 0);
}

TEST(CaptureInfo, RecordsTheSavedGeometry) {
  // Only the size matters here, so the pixels are left unset. One bit per pixel keeps the image
  // near 1.8 MB instead of about 59 MB at 32 bits.
  const QImage big(5120, 2880, QImage::Format_Mono);
  QImage hi = big;
  // Setting the ratio detaches the copy, so big keeps 1.0 for the cases further down.
  hi.setDevicePixelRatio(2.0);
  // 2560 × 1440 logical at ratio 2.0 is the image's 5120 × 2880. The rect's origin is what the
  // redactions are measured from.
  const QRectF rect(100, 50, 2560, 1440);
  const util::Json region = {{"x", 100}, {"y", 50}, {"w", 2560}, {"h", 1440}};
  const std::vector<Shape> shapes{
      redaction({200, 150}, {299, 199}),  // left to right
      redaction({299, 199}, {200, 150}),  // the same, right to left
      redaction({50, 60}, {149, 69}),     // partly left of the selection
      redaction({3000, 3000}, {3100, 3100}),  // wholly outside
      Shape("pen", "#FFFFFF", 4, {{1, 1}, {5, 5}}),
      Shape("redact"),  // no points
  };
  // The tier name is given in capitals and recorded in lower case.
  const util::Json info = capture_info(hi, "MID", rect, shapes, region, "screen");
  std::vector<std::string> keys;
  // The keys are compared as a sequence, so their order in the record is fixed as well as their
  // names.
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"width", "height", "source_width", "source_height", "dpr", "quality",
                                             "region", "redacted", "redactions", "annotated", "annotations",
                                             "source"}));
  // The mid tier halves this image: 5120 becomes 2560 while source_width keeps the full size.
  EXPECT_EQ(info["width"], 2560);
  EXPECT_EQ(info["height"], 1440);
  EXPECT_EQ(info["source_width"], 5120);
  EXPECT_EQ(info["dpr"], 2.0);
  EXPECT_EQ(info["quality"], "mid");
  EXPECT_EQ(info["region"], region);
  // 100 × 50 logical = 200 × 100 device, halved by the tier.
  const util::Json want = {{"x", 100}, {"y", 100}, {"w", 100}, {"h", 50}};
  // Three of the five redactions are listed: the one wholly outside and the one without points
  // cover no saved pixel.
  ASSERT_EQ(info["redactions"].size(), 3u);
  EXPECT_EQ(info["redactions"][0], want);
  EXPECT_EQ(info["redactions"][1], want);
  // Of x 50 to 149 the part from 100 on remains, 50 logical units wide. That is 100 device pixels,
  // halved to 50; y is (60 - 50) × 2 / 2 = 10.
  EXPECT_EQ(info["redactions"][2], (util::Json{{"x", 0}, {"y", 10}, {"w", 50}, {"h", 10}}));
  EXPECT_TRUE(info["redacted"]);
  EXPECT_TRUE(info["annotated"]);
  // The counts include shapes that hide nothing, so "redact" is 5 here although three areas are
  // listed.
  EXPECT_EQ(info["annotations"], (util::Json{{"redact", 5}, {"pen", 1}}));

  // Only an outside redaction: counted, not redacted.
  const util::Json outside = capture_info(hi, "high", rect, {redaction({0, 0}, {10, 10})});
  EXPECT_FALSE(outside["redacted"]);
  EXPECT_EQ(outside["annotations"]["redact"], 1);

  struct SourceCase {
    const char* given;
    const char* kept;
  };
  // "window" and "screen" are kept as given, and other words are recorded as "screen".
  for (const SourceCase& c : {SourceCase{"window", "window"}, {"screen", "screen"}, {"scroll", "screen"}, {"", "screen"}})
    EXPECT_EQ(capture_info(big, "low", std::nullopt, {}, "not a map", c.given)["source"], c.kept);
  // A quality that is not a string falls back to "high".
  const util::Json plain = capture_info(big, 42, std::nullopt);
  EXPECT_EQ(plain["dpr"], 1.0);
  EXPECT_EQ(plain["quality"], "high");
  EXPECT_TRUE(plain["region"].is_null());
  EXPECT_FALSE(plain["annotated"]);
  QImage zero(10, 10, QImage::Format_Mono);
  // A ratio of 0 cannot be divided by, so the record gives 1.0 instead.
  zero.setDevicePixelRatio(0);
  EXPECT_EQ(capture_info(zero, "high")["dpr"], 1.0);
}

// Two scripted screens side by side, each a solid colour.
class Capturer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(test::gui_app(), nullptr);
    ws_->grabs = std::vector<winsys::ScreenGrab>{{QRect(0, 0, 320, 200), solid({320, 200}, Qt::red)},
                                                 {QRect(320, 0, 320, 200), solid({320, 200}, Qt::blue)}};
  }
  void TearDown() override {
    cap_.reset();
    // No event loop runs between tests, so the overlays' deferred deletion has to be flushed by
    // hand. This comes after cap_.reset(), which may still queue some.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Each call replaces cap_ and destroys the previous capturer, so a reference from an earlier
  // begin() must not be used afterwards.
  RegionCapturer& begin(RegionCapturer::BeginArgs args = {}) {
    cap_ = std::make_unique<RegionCapturer>(ws_);
    // A fixed pointer position on the second screen keeps the tests independent of the real
    // pointer.
    cap_->cursor_pos = [] { return QPoint(400, 100); };
    cap_->begin(args);
    return *cap_;
  }

  test::TempDir dir_;
  std::shared_ptr<test::FakeWindowSystem> ws_ = std::make_shared<test::FakeWindowSystem>();
  std::unique_ptr<RegionCapturer> cap_;
};

TEST_F(Capturer, OneSelectionAcrossTwoScreensAndFinishCropsTheActiveOne) {
  ws_->snap_supported = true;
  // The first rect lies on the left screen and the second touches neither screen.
  ws_->window_rects = {QRect(10, 10, 100, 80), QRect(5000, 5000, 50, 50)};
  int done = 0;
  RegionCapturer::BeginArgs args;
  args.on_done = [&] { ++done; };
  args.quality = "low";
  RegionCapturer& c = begin(args);
  ASSERT_EQ(c.overlays().size(), 2u);
  VeltrinOverlay* first = c.overlays()[0];
  VeltrinOverlay* second = c.overlays()[1];
  EXPECT_EQ(c.active(), nullptr);  // two screens: none until one is used
  EXPECT_EQ(first->geometry(), QRect(0, 0, 320, 200));
  EXPECT_EQ(second->geometry(), QRect(320, 0, 320, 200));
  // The same list for every overlay; each keeps what touches it, nothing is off every screen.
  EXPECT_EQ(first->window_rects().size(), 1u);
  EXPECT_TRUE(second->window_rects().empty());

  drag(first, {10, 10}, {100, 100});
  EXPECT_EQ(c.active(), first);
  EXPECT_TRUE(c._selection_elsewhere(second));
  // A selection on one screen clears the selection on the other, so at most one of the two exists.
  drag(second, {20, 30}, {120, 90});
  EXPECT_EQ(c.active(), second);
  EXPECT_FALSE(first->selection_rect());
  EXPECT_FALSE(c._selection_elsewhere(second));
  EXPECT_EQ(c._overlay_at(QPoint(400, 50)), second);
  EXPECT_EQ(c._overlay_at(QPoint(-900, 50)), first);

  // The signal only reaches on_done; cropping and saving wait for the caller's finish().
  emit second->committed();
  EXPECT_EQ(done, 1);
  const auto path = c.finish(dir_.path());
  ASSERT_TRUE(path);
  EXPECT_FALSE(c.last_save_failed);
  const QImage saved(QString::fromStdString(path->string()));
  EXPECT_EQ(saved.size(), QSize(101, 61));  // both corners belong to the selection
  EXPECT_EQ(saved.pixelColor(50, 30), QColor(Qt::blue));
  // Global coordinates add the screen's origin: 320 + 20 = 340. The size is 120 - 20 + 1 = 101 by
  // 90 - 30 + 1 = 61.
  EXPECT_EQ(c.last_selection_global, (util::Json{{"x", 340}, {"y", 30}, {"w", 101}, {"h", 61}}));
  // The low tier is recorded even though a selection this small was saved at its full 101 × 61.
  EXPECT_EQ(c.last_capture_info["quality"], "low");
  EXPECT_EQ(c.last_capture_info["region"], c.last_selection_global);
  EXPECT_TRUE(c.overlays().empty());
}

TEST_F(Capturer, ASingleScreenIsActiveFromTheStart) {
  ws_->grabs = std::vector<winsys::ScreenGrab>{{QRect(0, 0, 320, 200), solid({320, 200}, Qt::green)}};
  RegionCapturer::BeginArgs args;
  args.last_region = util::Json{{"x", 10}, {"y", 20}, {"w", 30}, {"h", 40}};
  RegionCapturer& c = begin(args);
  ASSERT_EQ(c.overlays().size(), 1u);
  EXPECT_EQ(c.active(), c.overlays()[0]);
  QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
  // Space takes the region passed as last_region. There is no drag, so the 30 × 40 file below can
  // come from nothing else.
  QApplication::sendEvent(c.overlays()[0], &space);
  const auto path = c.finish(dir_.path());
  ASSERT_TRUE(path);
  EXPECT_EQ(QImage(QString::fromStdString(path->string())).size(), QSize(30, 40));
}

TEST_F(Capturer, WithoutPerScreenGrabsOneOverlayCoversTheComposite) {
  ws_->grabs.reset();
  ws_->composite_grab = solid({640, 200}, Qt::yellow);
  RegionCapturer& c = begin();
  ASSERT_EQ(c.overlays().size(), 1u);
  EXPECT_EQ(c.overlays()[0]->geometry(), VeltrinOverlay::virtual_geometry());
  drag(c.overlays()[0], {10, 10}, {60, 60});
  const auto path = c.finish(dir_.path());
  ASSERT_TRUE(path);
  EXPECT_EQ(QImage(QString::fromStdString(path->string())).pixelColor(5, 5), QColor(Qt::yellow));

  // Not even a composite: the overlay has no picture and a selection saves nothing.
  ws_->composite_grab.reset();
  RegionCapturer& d = begin();
  ASSERT_EQ(d.overlays().size(), 1u);
  drag(d.overlays()[0], {10, 10}, {60, 60});
  EXPECT_FALSE(d.finish(dir_.path()));
  EXPECT_TRUE(d.last_capture_info.is_null());
  EXPECT_TRUE(d.last_save_failed);
  // The one file is from the first half of the test.
  EXPECT_EQ(files_in(dir_.path()), 1);
}

TEST_F(Capturer, AFailedWindowListGivesNoRectsAndDraggingStillWorks) {
  ws_->snap_supported = true;
  ws_->window_rects = {QRect(10, 10, 100, 80)};
  ws_->window_rects_throw = true;
  RegionCapturer& c = begin();
  for (const auto& ov : c.overlays()) {
    // A list that throws still counts as supported: support and the rects are separate answers.
    EXPECT_TRUE(ov->window_snap_supported());
    EXPECT_TRUE(ov->window_rects().empty());
  }
  // Snap off by preference: the list is not asked for.
  ws_->window_rects_throw = false;
  RegionCapturer::BeginArgs off;
  off.window_snap = false;
  RegionCapturer& d = begin(off);
  EXPECT_TRUE(d.overlays()[0]->window_rects().empty());
  EXPECT_FALSE(d.overlays()[0]->window_snap_enabled());
  // The default backend's empty answer counts as unsupported.
  ws_->snap_supported = false;
  EXPECT_FALSE(begin().overlays()[0]->window_snap_supported());
}

TEST_F(Capturer, CancelAndEmptyFinishSaveNothing) {
  RegionCapturer& c = begin();
  // A QPointer turns null when the widget is destroyed, which lets the test see the deletion after
  // cancel().
  QPointer<VeltrinOverlay> a = c.overlays()[0];
  drag(a, {10, 10}, {60, 60});
  c.cancel();
  EXPECT_TRUE(c.overlays().empty());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(a.isNull());
  EXPECT_EQ(files_in(dir_.path()), 0);

  RegionCapturer& d = begin();
  EXPECT_FALSE(d.finish(dir_.path()));
  EXPECT_FALSE(d.last_save_failed);  // nothing was selected: not a failure
  EXPECT_TRUE(d.last_selection_global.is_null());
  EXPECT_EQ(files_in(dir_.path()), 0);
}

TEST_F(Capturer, AFailingRecordStillSavesAndAFailingSaveIsTold) {
  RegionCapturer& c = begin();
  // The generic lambda accepts whatever describe is called with. Its return type is spelled out
  // because the body never returns a value.
  c.describe = [](auto&&...) -> CaptureInfo { throw std::runtime_error("scripted"); };
  drag(c.overlays()[1], {10, 10}, {60, 60});
  EXPECT_TRUE(c.finish(dir_.path()));
  EXPECT_TRUE(c.last_capture_info.is_null());
  EXPECT_EQ(files_in(dir_.path()), 1);

  // The folder is a file: the selection was there, the save was not.
  RegionCapturer& d = begin();
  drag(d.overlays()[0], {10, 10}, {60, 60});
  const auto blocked = dir_.path() / "not-a-folder";
  { std::ofstream(blocked) << "x"; }
  EXPECT_FALSE(d.finish(blocked));
  EXPECT_TRUE(d.last_save_failed);
  // The region is known even though the save failed, which tells this case from an empty finish.
  EXPECT_FALSE(d.last_selection_global.is_null());
}

TEST_F(Capturer, RecordingLevelAndMinimizeReachEveryOverlay) {
  RegionCapturer::BeginArgs args;
  args.with_voice = true;
  RegionCapturer& c = begin(args);
  for (const auto& ov : c.overlays()) EXPECT_TRUE(ov->recording());
  c.set_recording(false);
  // A level that is no number must be accepted without harm; nothing is asserted about what it
  // shows.
  c.set_mic_level(NaN);
  for (const auto& ov : c.overlays()) EXPECT_FALSE(ov->recording());
  drag(c.overlays()[0], {10, 10}, {60, 60});
  c.minimize();
  for (const auto& ov : c.overlays()) EXPECT_TRUE(ov->fading());
  EXPECT_TRUE(c.finish(dir_.path()));  // still crops after minimize
}

}  // namespace
}  // namespace vv::veltrin
