// The stitcher on synthetic pages: column sampling and the change rules, sticky bands, the
// offset search (blank bands, repeating content, too little overlap), the pixel budget, and
// frames that arrive in odd formats or sizes.
#include "veltrinvoice/veltrin/stitch.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QRandomGenerator>
#include <cmath>
#include <limits>

#include "support/synthetic_page.h"

namespace vv::veltrin::stitch {
namespace {

using test::busy_rows;
using test::flat_rows;
using test::rows_of;
using test::stacked;

TEST(Stitch, SampleColumnsSpreadEvenlyAndSkipTheScrollbar) {
  struct Case {
    int width;
    std::size_t count;
    int last;
  };
  for (const Case& c : {Case{1920, 237, 1895}, Case{3840, 477, 3815}, Case{300, 64, 275}, Case{40, 40, 39},
                        Case{48, 48, 47}, Case{49, 25, 24}, Case{1, 1, 0}}) {
    const std::vector<int> cols = sample_columns(c.width);
    ASSERT_EQ(cols.size(), c.count) << c.width;
    EXPECT_EQ(cols.front(), 0) << c.width;
    EXPECT_EQ(cols.back(), c.last) << c.width;
    EXPECT_TRUE(std::is_sorted(cols.begin(), cols.end())) << c.width;
    EXPECT_EQ(std::adjacent_find(cols.begin(), cols.end()), cols.end()) << c.width;
  }
  // 3840 wide: position 34 is exactly 272.5 and goes to the even 272; position 170 is
  // 1362.5000000000002 in double precision and goes up.
  const std::vector<int> wide = sample_columns(3840);
  EXPECT_EQ(wide[34], 272);
  EXPECT_EQ(wide[170], 1363);
  // 40 wide keeps every column, the right edge included.
  const std::vector<int> narrow = sample_columns(40);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(narrow[static_cast<std::size_t>(i)], i);
  EXPECT_TRUE(sample_columns(0).empty());
  EXPECT_TRUE(sample_columns(-7).empty());
  EXPECT_EQ(sample_columns(100, -50).back(), 99);  // a negative margin never reaches past the edge
}

// A one-row subsample pair with `changed` of `cols` pixels differing in one channel only.
std::pair<Subsample, Subsample> row_pair(int cols, int changed) {
  Subsample a;
  a.rows = 1;
  a.cols = cols;
  a.data.assign(static_cast<std::size_t>(3 * a.stride()), 0);
  for (int ch = 0; ch < 3; ++ch) std::fill_n(a.data.begin() + ch * a.stride(), cols, 100);
  Subsample b = a;
  for (int i = 0; i < changed; ++i) b.data[static_cast<std::size_t>(2 * a.stride() + i)] = 141;  // blue +41
  return {a, b};
}

TEST(Stitch, ARowChangesWhenMorePixelsThanItsThresholdDo) {
  EXPECT_EQ(row_threshold(237), 2);
  EXPECT_EQ(row_threshold(299), 2);
  EXPECT_EQ(row_threshold(300), 3);
  EXPECT_EQ(row_threshold(399), 3);
  EXPECT_EQ(row_threshold(static_cast<int>(sample_columns(3840).size())), 4);
  struct Case {
    int cols, changed;
    std::int64_t rows;
  };
  for (const Case& c : {Case{237, 2, 0}, Case{237, 3, 1}, Case{300, 3, 0}, Case{300, 4, 1}, Case{477, 4, 0},
                        Case{477, 5, 1}}) {
    const auto [a, b] = row_pair(c.cols, c.changed);
    EXPECT_EQ(_changed_rows(a, b), c.rows) << c.cols << " columns, " << c.changed << " changed";
  }
  // 40 exactly is still noise.
  auto [a, b] = row_pair(64, 10);
  for (auto& v : b.data)
    if (v == 141) v = 140;
  EXPECT_EQ(_changed_rows(a, b), 0);
}

Frame with_noise(const Frame& f, int amplitude, quint32 seed) {
  Frame out = f;
  QRandomGenerator rng(seed);
  for (auto& v : out.data) v = static_cast<std::uint8_t>(std::clamp(int(v) + rng.bounded(-amplitude, amplitude + 1), 0, 255));
  return out;
}

TEST(Stitch, NoiseAndACaretAreTheSameFrameAScrollIsNot) {
  const Frame page = busy_rows(640, 200, 5);
  const Frame grey = flat_rows(640, 200, 128, 128, 128);
  EXPECT_TRUE(same_frame(page, page));
  EXPECT_TRUE(same_frame(grey, with_noise(grey, 40, 1)));
  EXPECT_TRUE(same_frame(page, with_noise(page, 40, 2)));
  // One more than the tolerance everywhere is a different picture.
  EXPECT_FALSE(same_frame(grey, flat_rows(640, 200, 128, 128, 169)));
  EXPECT_TRUE(same_frame(grey, flat_rows(640, 200, 128, 128, 168)));

  // A caret two pixels wide over a sampled column, 20 rows tall, blinking on.
  const std::vector<int> cols = sample_columns(640);
  Frame caret = grey;
  for (int y = 50; y < 70; ++y)
    for (int x = cols[10]; x < cols[10] + 2; ++x) std::fill_n(caret.row(y) + 3 * x, 3, 0);
  EXPECT_EQ(changed_rows(grey, caret), 0);
  EXPECT_TRUE(same_frame(grey, caret));

  // The same content one row further on changes nearly every row.
  const Frame longer = busy_rows(640, 201, 5);
  EXPECT_GT(changed_rows(page, rows_of(longer, 1, 200)), 190);
  EXPECT_FALSE(same_frame(page, rows_of(longer, 1, 200)));
}

TEST(Stitch, FramesOfAnotherSizeOrMissingAreNeverTheSame) {
  const Frame a = busy_rows(320, 100, 1);
  for (const Frame& other : {busy_rows(321, 100, 1), busy_rows(320, 99, 1), Frame(), Frame(0, 320)}) {
    EXPECT_EQ(changed_rows(a, other), NOT_COMPARABLE);
    EXPECT_EQ(changed_rows(other, a), NOT_COMPARABLE);
    EXPECT_FALSE(same_frame(a, other));
    EXPECT_TRUE(std::isinf(frame_delta(a, other)));
  }
  // Not comparable ranks above any real count, even frames that differ in every row.
  const Frame other_rows = busy_rows(320, 100, 9);
  EXPECT_EQ(changed_rows(a, other_rows), 100);
  EXPECT_GT(NOT_COMPARABLE, changed_rows(a, other_rows));
  EXPECT_EQ(_changed_rows(Subsample(), Subsample()), NOT_COMPARABLE);
  Subsample torn = _sub(a, sample_columns(320));
  torn.data.resize(torn.data.size() - 1);
  EXPECT_TRUE(torn.empty());
  EXPECT_EQ(_changed_rows(torn, torn), NOT_COMPARABLE);
  // A frame whose buffer is shorter than it claims is read no further.
  Frame short_buffer = a;
  short_buffer.data.resize(100);
  EXPECT_EQ(changed_rows(a, short_buffer), NOT_COMPARABLE);
  EXPECT_TRUE(_sub(short_buffer, sample_columns(320)).empty());
  EXPECT_DOUBLE_EQ(frame_delta(flat_rows(10, 10, 10, 10, 10), flat_rows(10, 10, 30, 30, 30)), 20.0);
  EXPECT_DOUBLE_EQ(frame_delta(a, a), 0.0);
}

Subsample sub_of(const Frame& f) { return _sub(f, sample_columns(f.width)); }

TEST(Stitch, FixedBandsAndDistinctRows) {
  const Frame header = busy_rows(320, 30, 1), footer = busy_rows(320, 20, 2), page = busy_rows(320, 300, 3);
  const Frame view0 = rows_of(page, 0, 150), view1 = rows_of(page, 40, 150);
  const Frame a = stacked({&header, &view0, &footer}), b = stacked({&header, &view1, &footer});
  EXPECT_EQ(fixed_bands(sub_of(a), sub_of(b)), std::make_pair(30, 20));
  // Nothing moved on a blank page: the bands stop at 40 % each, never the whole height.
  const Frame blank = flat_rows(320, 200, 250, 250, 250);
  EXPECT_EQ(fixed_bands(sub_of(blank), sub_of(blank)), std::make_pair(80, 80));
  EXPECT_EQ(fixed_bands(sub_of(blank), sub_of(blank), PIX_TOL, std::numeric_limits<double>::quiet_NaN()),
            std::make_pair(0, 0));
  EXPECT_EQ(fixed_bands(sub_of(a), sub_of(busy_rows(320, 10, 1))), std::make_pair(0, 0));
  EXPECT_EQ(fixed_bands(Subsample(), Subsample()), std::make_pair(0, 0));

  EXPECT_EQ(distinct_rows(sub_of(blank)), 0);
  EXPECT_EQ(distinct_rows(sub_of(page)), 299);
  EXPECT_EQ(distinct_rows(sub_of(rows_of(page, 0, 1))), 0);
  EXPECT_EQ(distinct_rows(Subsample()), 0);
}

TEST(Stitch, FindOffsetTakesTheLargestOverlapThatHoldsContent) {
  const Frame page = busy_rows(320, 600, 9);
  const Subsample a = sub_of(rows_of(page, 0, 300));
  EXPECT_EQ(find_offset(a, sub_of(rows_of(page, 120, 300))), 120);
  EXPECT_EQ(find_offset(a, a), 0);  // nothing moved
  // Exactly 48 rows of overlap still count; 47 do not.
  EXPECT_EQ(find_offset(a, sub_of(rows_of(page, 252, 300))), 252);
  EXPECT_EQ(find_offset(a, sub_of(rows_of(page, 253, 300))), std::nullopt);
  // Scrolled backwards is not a forward offset.
  EXPECT_EQ(find_offset(sub_of(rows_of(page, 120, 300)), a), std::nullopt);

  // Repeating content (a 50-row tile) scrolled by 170 resolves to the smallest offset that
  // fits, 20: the largest overlap.
  const Frame tile = busy_rows(320, 50, 4);
  const Frame tiled = stacked({&tile, &tile, &tile, &tile, &tile, &tile, &tile, &tile, &tile, &tile});
  EXPECT_EQ(find_offset(sub_of(rows_of(tiled, 0, 300)), sub_of(rows_of(tiled, 170, 300))), 20);

  // Content that moves out of a blank band: the overlap would be blank, which matches at any
  // offset and proves none.
  const Frame text = busy_rows(320, 50, 6), white = flat_rows(320, 250, 255, 255, 255);
  const Frame before = stacked({&text, &white});
  const Frame after = stacked({&white, &text});
  EXPECT_EQ(find_offset(sub_of(rows_of(before, 0, 300)), sub_of(rows_of(after, 0, 300))), std::nullopt);
  const Frame blank_after = flat_rows(320, 300, 255, 255, 255);
  EXPECT_EQ(find_offset(sub_of(before), sub_of(blank_after)), std::nullopt);

  // Odd input: none.
  EXPECT_EQ(find_offset(Subsample(), a), std::nullopt);
  EXPECT_EQ(find_offset(a, sub_of(rows_of(page, 0, 299))), std::nullopt);
  EXPECT_EQ(find_offset(sub_of(rows_of(page, 0, 1)), sub_of(rows_of(page, 1, 1))), std::nullopt);
}

// A typical page: a 60-row sticky header and a 30-row footer around a view of
// 300 rows into a 1100-row page.
struct StickyPage {
  Frame header = busy_rows(320, 60, 1);
  Frame footer = busy_rows(320, 30, 2);
  Frame page = busy_rows(320, 1100, 3);
  Frame shot(int scroll, int view = 300) const {
    const Frame v = rows_of(page, scroll, view);
    return stacked({&header, &v, &footer});
  }
};

TEST(Stitch, StitchesHeaderAndFooterOnceAndGrowsByEachScroll) {
  const StickyPage p;
  Stitcher st(p.shot(0));
  EXPECT_EQ(st.height(), 390);
  EXPECT_EQ(st.add(p.shot(0)), (AddResult{SAME, 0}));  // nothing moved yet
  EXPECT_FALSE(st.calibrated());
  for (int k = 1; k <= 4; ++k) {
    EXPECT_EQ(st.add(p.shot(200 * k)), (AddResult{APPENDED, 200})) << k;
    EXPECT_EQ(st.height(), 390 + 200 * k);
    EXPECT_EQ(st.pages, k + 1);
    EXPECT_EQ(st.scrolled_px, 200 * k);
  }
  EXPECT_EQ(st.bands(), std::make_pair(60, 30));
  EXPECT_EQ(st.viewport_rows(), 300);
  EXPECT_EQ(st.width(), 320);
  // The bottom: the same picture again.
  EXPECT_EQ(st.add(p.shot(800)), (AddResult{SAME, 0}));

  const Frame whole = stacked({&p.header, &p.page, &p.footer});
  EXPECT_EQ(st.image_array(), whole);
  const QImage img = st.image();
  EXPECT_EQ(img.format(), QImage::Format_RGB888);
  EXPECT_EQ(img.bytesPerLine(), 3 * 320);
  EXPECT_DOUBLE_EQ(img.devicePixelRatio(), 1.0);
  EXPECT_EQ(to_array(img), whole);
}

TEST(Stitch, TooLittleContentOrTooLongAScroll) {
  // 40 header rows (the band cap of 100 rows), 30 content rows, 30 footer rows: the content
  // band is under 48 rows and the stitcher stays uncalibrated.
  const Frame header = busy_rows(320, 40, 1), footer = busy_rows(320, 30, 2), page = busy_rows(320, 200, 3);
  const Frame v0 = rows_of(page, 0, 30), v1 = rows_of(page, 10, 30);
  Stitcher small(stacked({&header, &v0, &footer}));
  EXPECT_EQ(small.add(stacked({&header, &v1, &footer})), (AddResult{SAME, 0}));
  EXPECT_FALSE(small.calibrated());
  EXPECT_EQ(small.bands(), std::make_pair(0, 0));
  EXPECT_EQ(small.pages, 1);

  // A scroll longer than the view minus 48 rows leaves nothing to match.
  const StickyPage p;
  Stitcher st(p.shot(0));
  EXPECT_EQ(st.add(p.shot(253)), (AddResult{NOMATCH, 0}));
  EXPECT_EQ(st.add(p.shot(252)), (AddResult{APPENDED, 252}));  // compared with shot 0 still
  EXPECT_EQ(st.add(p.shot(252 + 253)), (AddResult{NOMATCH, 0}));
  EXPECT_EQ(st.add(p.shot(252 + 100)), (AddResult{APPENDED, 100}));
  EXPECT_EQ(st.scrolled_px, 352);
}

TEST(Stitch, AtTheBudgetNothingIsAdded) {
  const StickyPage p;
  // 590 x 320 after one append; the next would make 790 x 320 = 252,800 pixels.
  Stitcher st(p.shot(0), 252'799);
  ASSERT_EQ(st.add(p.shot(200)), (AddResult{APPENDED, 200}));
  const Frame before = st.image_array();
  EXPECT_EQ(st.add(p.shot(400)), (AddResult{CAP, 0}));
  EXPECT_EQ(st.pages, 2);
  EXPECT_EQ(st.scrolled_px, 200);
  EXPECT_EQ(st.height(), 590);
  EXPECT_EQ(st.image_array(), before);
  // A smaller step still fits, and exactly at the budget is allowed.
  Stitcher exact(p.shot(0), 252'800);
  ASSERT_EQ(exact.add(p.shot(200)), (AddResult{APPENDED, 200}));
  EXPECT_EQ(exact.add(p.shot(400)), (AddResult{APPENDED, 200}));
}

// `rows` rows of a page of endless distinct rows, from row `top` on (made as needed, so the
// page itself never has to be held).
Frame endless_page(int width, int top, int rows) {
  Frame f(rows, width);
  for (int y = 0; y < rows; ++y) {
    std::uint64_t state = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(top + y + 1);
    std::uint8_t* row = f.row(y);
    for (std::size_t i = 0; i < f.row_bytes(); ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      row[i] = static_cast<std::uint8_t>(state >> 56);
    }
  }
  return f;
}

TEST(Stitch, ByDefaultAPageStopsAt48MillionPixels) {
  // 1920 pixels wide: 25,000 rows. A view of 1000 rows scrolled by 600 reaches them exactly
  // after 40 steps; the next one is refused and the page stays as it was.
  Stitcher st(endless_page(1920, 0, 1000));
  for (int k = 1; k <= 40; ++k) ASSERT_EQ(st.add(endless_page(1920, 600 * k, 1000)), (AddResult{APPENDED, 600})) << k;
  EXPECT_EQ(st.height(), 25'000);
  EXPECT_EQ(st.add(endless_page(1920, 600 * 41, 1000)), (AddResult{CAP, 0}));
  EXPECT_EQ(st.height(), 25'000);
  EXPECT_EQ(st.pages, 41);
}

TEST(Stitch, ShotsOfAnotherSizeAndEmptyFramesAreRefused) {
  const StickyPage p;
  Stitcher st(p.shot(0));
  EXPECT_EQ(st.add(p.shot(200, 299)), (AddResult{NOMATCH, 0}));
  EXPECT_EQ(st.add(Frame()), (AddResult{NOMATCH, 0}));
  Frame lying = p.shot(200);
  lying.data.resize(lying.data.size() / 2);
  EXPECT_EQ(st.add(lying), (AddResult{NOMATCH, 0}));
  EXPECT_EQ(st.add(p.shot(200)), (AddResult{APPENDED, 200}));

  for (Frame first : {Frame(), Frame(0, 320), Frame(100, 0)}) {
    Stitcher none(first);
    EXPECT_EQ(none.add(first), (AddResult{NOMATCH, 0}));
    EXPECT_TRUE(none.image().isNull());
    EXPECT_TRUE(none.image_array().empty());
    EXPECT_EQ(none.pages, 1);
  }
  Frame lying_first = p.shot(0);
  lying_first.data.resize(10);
  Stitcher short_first(lying_first);
  EXPECT_EQ(short_first.add(p.shot(0)), (AddResult{NOMATCH, 0}));
  EXPECT_TRUE(short_first.image().isNull());
}

TEST(Stitch, ImagesOfAnyFormatBecomeTightRgbFrames) {
  // Four pixels per row, a width whose 24-bit rows are padded by Qt: red, green, blue, white.
  const QRgb colours[] = {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255), qRgb(255, 255, 255), qRgb(0, 0, 0)};
  QImage base(5, 3, QImage::Format_RGB32);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) base.setPixel(x, y, colours[(x + y) % 5]);
  Frame expected(3, 5);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      const QRgb c = colours[(x + y) % 5];
      expected.row(y)[3 * x] = static_cast<std::uint8_t>(qRed(c));
      expected.row(y)[3 * x + 1] = static_cast<std::uint8_t>(qGreen(c));
      expected.row(y)[3 * x + 2] = static_cast<std::uint8_t>(qBlue(c));
    }
  for (QImage::Format fmt :
       {QImage::Format_RGB32, QImage::Format_ARGB32, QImage::Format_ARGB32_Premultiplied, QImage::Format_RGB888,
        QImage::Format_BGR888, QImage::Format_RGB16, QImage::Format_RGBA64, QImage::Format_Indexed8,
        QImage::Format_RGBX8888}) {
    const QImage img = base.convertToFormat(fmt);
    if (fmt == QImage::Format_RGB888) EXPECT_GT(img.bytesPerLine(), 15);  // the padding is there
    const auto f = to_array(img);
    ASSERT_TRUE(f) << fmt;
    EXPECT_EQ(f->data.size(), 45u) << fmt;
    EXPECT_EQ(*f, expected) << fmt;
  }
  // Grey and one-bit pictures are widened to three equal channels.
  QImage mono(9, 2, QImage::Format_Mono);
  mono.fill(1);
  mono.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
  const auto mf = to_array(mono);
  ASSERT_TRUE(mf);
  EXPECT_EQ(*mf, flat_rows(9, 2, 255, 255, 255));
  QImage grey(4, 4, QImage::Format_Grayscale8);
  grey.fill(qRgb(77, 77, 77));
  EXPECT_EQ(*to_array(grey), flat_rows(4, 4, 77, 77, 77));

  EXPECT_FALSE(to_array(QImage()));
  EXPECT_FALSE(to_array(QImage(0, 10, QImage::Format_RGB32)));

  // Back to an image: rows of exactly 3 x width bytes, even where that is not a multiple of 4,
  // and the image keeps its pixels after the frame is gone.
  QImage back;
  {
    const Frame f = *to_array(base);
    back = from_array(f);
  }
  EXPECT_EQ(back.format(), QImage::Format_RGB888);
  EXPECT_EQ(back.bytesPerLine(), 15);
  EXPECT_DOUBLE_EQ(back.devicePixelRatio(), 1.0);
  EXPECT_EQ(*to_array(back), expected);
  EXPECT_EQ(back.pixel(4, 2), colours[(4 + 2) % 5]);
  const QImage painted = back.convertToFormat(QImage::Format_ARGB32);  // other Qt code can use it
  EXPECT_EQ(painted.pixel(1, 1), colours[2]);
  EXPECT_TRUE(from_array(Frame()).isNull());
}

}  // namespace
}  // namespace vv::veltrin::stitch
