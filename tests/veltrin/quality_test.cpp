#include "veltrinvoice/veltrin/quality.h"

#include <gtest/gtest.h>

#include <QFont>
#include <QPainter>
#include <algorithm>
#include <random>
#include <vector>

#include "support/gui_app.h"

namespace vv::veltrin::quality {
namespace {

using util::Json;

bool is_png(const QByteArray& b) { return b.startsWith("\x89PNG\r\n\x1a\n"); }
bool is_jpeg(const QByteArray& b) { return b.startsWith("\xff\xd8\xff"); }

QImage decoded(const QByteArray& b) {
  QImage img;
  img.loadFromData(b);
  return img;
}

QImage noise(int w, int h, bool translucent = false, unsigned seed = 7) {
  QImage img(w, h, translucent ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < w; ++x) {
      const auto v = rng();
      line[x] = qRgba(v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, translucent ? 128 + ((v >> 24) & 0x7f) : 255);
    }
  }
  return img;
}

// The first quantisation table of a JPEG (the luminance one), its 64 steps in file order.
std::vector<int> first_quant_table(const QByteArray& jpeg) {
  const auto byte = [&](qsizetype i) { return static_cast<int>(static_cast<unsigned char>(jpeg[i])); };
  for (qsizetype i = 2; i + 4 < jpeg.size() && byte(i) == 0xFF;) {
    const int marker = byte(i + 1), length = byte(i + 2) << 8 | byte(i + 3);
    if (marker == 0xDB) {
      const bool wide = (byte(i + 4) >> 4) != 0;  // 16-bit steps
      std::vector<int> steps;
      for (qsizetype k = 0, at = i + 5; k < 64 && at + (wide ? 1 : 0) < jpeg.size(); ++k, at += wide ? 2 : 1)
        steps.push_back(wide ? byte(at) << 8 | byte(at + 1) : byte(at));
      return steps;
    }
    if (marker == 0xDA) break;  // the image data starts: no table before it
    i += 2 + length;
  }
  return {};
}

// The luminance steps an encoder writes at `quality` (1..100): the reference table of the JPEG
// standard (Annex K) scaled as the IJG library scales it, kept within baseline's 8 bits.
// Sorted, so the order the table is stored in does not matter.
std::vector<int> luminance_steps(int quality) {
  static const int reference[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  std::vector<int> steps;
  for (int r : reference) steps.push_back(std::clamp((r * scale + 50) / 100, 1, 255));
  std::sort(steps.begin(), steps.end());
  return steps;
}

// A flat window of crisp text, like a terminal or a settings page.
QImage text_screenshot(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(QColor("#FFFFFF"));
  QPainter p(&img);
  p.fillRect(QRect(0, 0, w, 48), QColor("#2B3340"));
  p.fillRect(QRect(0, 48, 220, h), QColor("#F1F3F6"));
  QFont f = p.font();
  f.setPixelSize(16);
  f.setStyleStrategy(QFont::NoAntialias);
  p.setFont(f);
  p.setPen(QColor("#15171C"));
  for (int y = 80; y < h - 30; y += 30)
    p.drawText(QPoint(260, y), "The quick brown fox jumps over the lazy dog, line " + QString::number(y));
  return img;
}

TEST(Quality, NormalizeTakesOnlyATierNameInAnyLetterCase) {
  const std::pair<Json, std::string> cases[] = {
      {"MID", "mid"},   {"Low", "low"},    {"high", "high"},  {"mid", "mid"},   {" mid", "high"},
      {"mid ", "high"}, {"medium", "high"}, {"", "high"},     {2, "high"},      {2.0, "high"},
      {true, "high"},   {nullptr, "high"},  {Json::array({"mid"}), "high"},     {Json{{"mid", 1}}, "high"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize(in), out) << in.dump();
  EXPECT_EQ(normalize(Json()), "high");  // a missing value
}

TEST(Quality, TheTiersInOrderTheirTextsAndBars) {
  EXPECT_EQ(ORDER, (std::array<std::string_view, 3>{"low", "mid", "high"}));
  const char* labels[] = {"Low", "Medium", "High"};
  for (size_t i = 0; i < ORDER.size(); ++i) {
    EXPECT_EQ(normalize(std::string(ORDER[i])), ORDER[i]);
    EXPECT_EQ(label(std::string(ORDER[i])), labels[i]);
    EXPECT_EQ(lit_bars(std::string(ORDER[i])), static_cast<int>(i) + 1);
  }
  EXPECT_EQ(label("mid"), "Medium");
  EXPECT_EQ(short_label("MID"), "Med");
  EXPECT_EQ(blurb("mid"), "Downscaled to 2560 px \u2014 smaller, still crisp");
  EXPECT_EQ(blurb("low"), "Downscaled to 1600 px \u2014 the smallest files");
  EXPECT_EQ(label(42), "High");
  EXPECT_EQ(blurb("nope"), "Lossless PNG, full resolution");
  EXPECT_EQ(lit_bars(nullptr), 3);  // anything else is high: every bar lit
}

TEST(Quality, TargetSizeFitsTheCapNeverUpscalesAndRoundsHalfToEven) {
  struct Case {
    const char* tier;
    int w, h;
    bool width_only;
    PixelSize out;
  } cases[] = {
      {"mid", 3840, 2160, false, {2560, 1440}},   {"low", 3840, 2160, false, {1600, 900}},
      {"mid", 2560, 1600, false, {2560, 1600}},   {"high", 7680, 4320, false, {7680, 4320}},
      {"low", 1400, 12000, false, {187, 1600}},   {"low", 1400, 12000, true, {1400, 12000}},
      {"mid", 3000, 20000, true, {2560, 17067}},  {"low", 3200, 1001, false, {1600, 500}},
      {"low", 3200, 1003, false, {1600, 502}},    {"low", 1, 20000, false, {1, 1600}},
      {"low", 1, 100000, false, {1, 1600}},       {"mid", 1, 100000, true, {1, 100000}},
      {"low", 0, 0, false, {0, 0}},               {"low", -5, 3000, false, {1, 1600}},
      {"junk", 99999, 99999, false, {99999, 99999}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(target_size(c.tier, c.w, c.h, c.width_only), c.out)
        << c.tier << " " << c.w << "x" << c.h << (c.width_only ? " width only" : "");
}

TEST(Quality, DownscaledIsFilteredAtRatioOneAndLeavesTheSourceAlone) {
  // Alternating black and white columns: a filtered halving gives grey, a sampled one would
  // give pure black or white.
  QImage stripes(3200, 20, QImage::Format_RGB32);
  for (int x = 0; x < 3200; ++x)
    for (int y = 0; y < 20; ++y) stripes.setPixel(x, y, x % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
  stripes.setDevicePixelRatio(2.0);
  const QImage before = stripes.copy();
  const QImage small = downscaled(stripes, "low");
  ASSERT_EQ(small.size(), QSize(1600, 10));
  EXPECT_EQ(small.devicePixelRatio(), 1.0);
  const int grey = qGray(small.pixel(800, 5));
  EXPECT_GT(grey, 60);
  EXPECT_LT(grey, 195);
  EXPECT_EQ(stripes, before);
  EXPECT_EQ(stripes.devicePixelRatio(), 2.0);
  // Unchanged size: a copy at ratio 1 with the same pixels.
  const QImage same = downscaled(stripes, "high");
  EXPECT_EQ(same.size(), stripes.size());
  EXPECT_EQ(same.devicePixelRatio(), 1.0);
  EXPECT_EQ(same.pixel(1, 1), stripes.pixel(1, 1));
  EXPECT_TRUE(downscaled(QImage(), "low").isNull());
}

TEST(Quality, EncodeKeepsTheSmallerCandidate) {
  ASSERT_NE(test::gui_app(), nullptr);  // fonts for the text screenshot
  // Within both caps, so neither tier filters it: flat text compresses better losslessly.
  const QImage text = text_screenshot(1600, 900);
  // At high only lossless PNG, at full size.
  Encoded high = encode(text, "high");
  ASSERT_TRUE(high.bytes);
  EXPECT_EQ(high.extension, "png");
  EXPECT_TRUE(is_png(*high.bytes));
  EXPECT_EQ(decoded(*high.bytes).size(), text.size());
  for (const char* tier : {"mid", "low"}) {
    Encoded e = encode(text, tier);
    ASSERT_TRUE(e.bytes) << tier;
    EXPECT_EQ(e.extension, "png") << tier;
    EXPECT_TRUE(is_png(*e.bytes)) << tier;
    EXPECT_EQ(decoded(*e.bytes), text.convertToFormat(QImage::Format_RGB32)) << tier;
  }
  // Noise does not: JPEG wins, also for a translucent image (its alpha dropped first).
  for (bool translucent : {false, true}) {
    const QImage n = noise(3000, 400, translucent);
    for (const char* tier : {"mid", "low"}) {
      Encoded e = encode(n, tier);
      ASSERT_TRUE(e.bytes) << tier;
      EXPECT_EQ(e.extension, "jpg") << tier << translucent;
      EXPECT_TRUE(is_jpeg(*e.bytes)) << tier;
      const QImage back = decoded(*e.bytes);
      EXPECT_FALSE(back.hasAlphaChannel());
      const auto t = target_size(tier, 3000, 400);
      EXPECT_EQ(back.size(), QSize(t.width, t.height)) << tier;
    }
  }
  // An unknown tier encodes as high.
  Encoded junk = encode(noise(64, 64), Json(7));
  ASSERT_TRUE(junk.bytes);
  EXPECT_EQ(junk.extension, "png");
}

TEST(Quality, ThePhotographLikeCandidateIsAJpegAtQuality88ForMediumAnd78ForLow) {
  for (const auto& [tier, quality] : {std::pair{"mid", 88}, std::pair{"low", 78}}) {
    Encoded e = encode(noise(800, 600), tier);
    ASSERT_TRUE(e.bytes) << tier;
    ASSERT_EQ(e.extension, "jpg") << tier;
    std::vector<int> steps = first_quant_table(*e.bytes);
    ASSERT_EQ(steps.size(), 64u) << tier;
    std::sort(steps.begin(), steps.end());
    EXPECT_EQ(steps, luminance_steps(quality)) << tier;
    // The tables of the neighbouring qualities differ, so the check tells them apart.
    EXPECT_NE(steps, luminance_steps(quality - 1)) << tier;
    EXPECT_NE(steps, luminance_steps(quality + 1)) << tier;
  }
}

TEST(Quality, EncodeCopesWithNullAndExtremeImages) {
  Encoded none = encode(QImage(), "mid");
  EXPECT_FALSE(none.bytes);
  EXPECT_EQ(none.extension, "png");
  // 1 x 100000: beyond what JPEG can hold when the height is kept, so PNG carries it.
  QImage tall(1, 100000, QImage::Format_RGB32);
  tall.fill(Qt::gray);
  for (auto [tier, width_only, h] : {std::tuple{"high", false, 100000}, std::tuple{"mid", false, 2560},
                                     std::tuple{"mid", true, 100000}, std::tuple{"low", true, 100000}}) {
    Encoded e = encode(tall, tier, width_only);
    ASSERT_TRUE(e.bytes) << tier << width_only;
    EXPECT_EQ(decoded(*e.bytes).size(), QSize(1, h)) << tier << width_only;
  }
  // Wider than PNG can hold: the one candidate of "high" fails, so no bytes and its "png";
  // "mid" first brings the width down to its cap, and then encodes.
  QImage wide(1'000'001, 1, QImage::Format_RGB32);
  wide.fill(Qt::gray);
  Encoded failed = encode(wide, "high");
  EXPECT_FALSE(failed.bytes);
  EXPECT_EQ(failed.extension, "png");
  Encoded capped = encode(wide, "mid");
  ASSERT_TRUE(capped.bytes);
  EXPECT_EQ(decoded(*capped.bytes).width(), 2560);
  // A pixmap is taken as its image.
  ASSERT_NE(test::gui_app(), nullptr);
  QPixmap pm(40, 30);
  pm.fill(Qt::red);
  Encoded fromPixmap = encode(pm, "high");
  ASSERT_TRUE(fromPixmap.bytes);
  EXPECT_EQ(decoded(*fromPixmap.bytes).pixel(5, 5), qRgb(255, 0, 0));
}

}  // namespace
}  // namespace vv::veltrin::quality
