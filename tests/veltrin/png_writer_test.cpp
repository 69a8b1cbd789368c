// The threaded PNG writer: what it writes must read back as exactly the pixels Qt's own writer
// would have stored, as one valid zlib stream however many bands it was deflated in, at about
// the size of Qt's file; what it does not take it declines, and the encoder falls back.
#include "veltrinvoice/veltrin/png_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <QBuffer>
#include <QColorSpace>
#include <QImageWriter>

#include <cstdint>
#include <random>
#include <vector>

#include "veltrinvoice/veltrin/quality.h"

namespace vv::veltrin {
namespace {

QByteArray qt_png(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "png");
  writer.write(image);
  return bytes;
}

QImage decoded(const QByteArray& b) { return QImage::fromData(b); }

// Flat panes, lines of glyph-like strokes and a noisy patch: every row filter gets used.
QImage screen(int w, int h, QImage::Format format, unsigned seed = 3) {
  QImage img(w, h, QImage::Format_ARGB32);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      QRgb c = (x / 97 + y / 61) % 2 ? qRgb(246, 246, 248) : qRgb(255, 255, 255);
      if (y % 14 > 3 && y % 14 < 11 && x % 5 < 2) c = qRgb(30, 30, 34);
      if (x > w / 2 && y > h / 3 && y < h / 2) c = rng() | 0xFF000000u;
      if (x % 7 == 0 && y % 3 == 0) c = qRgba(qRed(c), qGreen(c), qBlue(c), static_cast<int>(rng() % 256));
      img.setPixel(x, y, c);
    }
  return img.convertToFormat(format);
}

struct Chunk {
  QByteArray type;
  QByteArray data;
};

std::vector<Chunk> chunks(const QByteArray& png) {
  std::vector<Chunk> out;
  for (qsizetype at = 8; at + 12 <= png.size();) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(png.constData() + at);
    const qsizetype n = (qsizetype{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    out.push_back({png.mid(at + 4, 4), png.mid(at + 8, n)});
    at += 12 + n;
  }
  return out;
}

TEST(PngWriter, ReadsBackAsTheSamePixelsAsQtsOwnFile) {
  struct Case {
    int w, h;
    QImage::Format format;
    int threads;
  };
  const Case cases[] = {
      {1, 1, QImage::Format_RGB32, 0},
      {37, 23, QImage::Format_RGB32, 0},
      {37, 23, QImage::Format_ARGB32, 0},
      {37, 23, QImage::Format_ARGB32_Premultiplied, 0},
      {37, 23, QImage::Format_RGB888, 0},
      {3, 3000, QImage::Format_RGB32, 4},
      {1600, 1000, QImage::Format_RGB32, 4},
      {1600, 1000, QImage::Format_ARGB32, 3},
  };
  for (const Case& c : cases) {
    const QImage img = screen(c.w, c.h, c.format);
    const auto ours = write_png(img, c.threads);
    ASSERT_TRUE(ours) << c.w << "x" << c.h << " format " << c.format;
    const QImage back = decoded(*ours);
    const QImage reference = decoded(qt_png(img));
    ASSERT_FALSE(back.isNull());
    EXPECT_EQ(back.format(), reference.format()) << c.w << "x" << c.h << " format " << c.format;
    EXPECT_EQ(back, reference) << c.w << "x" << c.h << " format " << c.format;
  }
}

TEST(PngWriter, BandsJoinIntoOneStreamAtTheDefaultCompression) {
  const QImage img = screen(1600, 1000, QImage::Format_RGB32, 9);
  const QByteArray qt = qt_png(img);
  std::vector<QByteArray> made;
  for (int threads : {1, 4}) {
    const auto png = write_png(img, threads);
    ASSERT_TRUE(png);
    // IDAT chunks joined are one zlib stream whose checksum holds and which inflates to every
    // row with its filter byte, nothing more.
    QByteArray stream;
    for (const Chunk& c : chunks(*png))
      if (c.type == "IDAT") stream += c.data;
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(1000) * (1 + 1600 * 3) + 1);
    uLongf raw_len = static_cast<uLongf>(raw.size());
    ASSERT_EQ(uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef*>(stream.constData()),
                         static_cast<uLong>(stream.size())),
              Z_OK)
        << threads;
    EXPECT_EQ(raw_len, static_cast<uLongf>(1000 * (1 + 1600 * 3))) << threads;
    // Not a faster, looser level: within a few percent of Qt's file, either way.
    EXPECT_LT(std::abs(png->size() - qt.size()), qt.size() / 25) << threads << ": " << png->size() << " vs " << qt.size();
    made.push_back(*png);
  }
  EXPECT_EQ(decoded(made[0]), decoded(made[1]));
}

TEST(PngWriter, KeepsTheResolutionAndDeclinesWhatQtsWriterKeepsBetter) {
  QImage img = screen(40, 30, QImage::Format_RGB32);
  img.setDotsPerMeterX(5669);
  img.setDotsPerMeterY(2835);
  const QImage back = decoded(*write_png(img));
  EXPECT_EQ(back.dotsPerMeterX(), 5669);
  EXPECT_EQ(back.dotsPerMeterY(), 2835);

  QImage with_text = img;
  with_text.setText("Title", "kept by Qt");
  QImage with_space = img;
  with_space.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
  QImage wide(1'000'001, 1, QImage::Format_RGB32);
  wide.fill(Qt::gray);
  for (const QImage& declined : {QImage(), wide, img.convertToFormat(QImage::Format_Grayscale8),
                                 img.convertToFormat(QImage::Format_Indexed8), with_text, with_space})
    EXPECT_FALSE(write_png(declined)) << declined.format();

  // The capture encoder still writes those, through Qt.
  for (const QImage& other : {img.convertToFormat(QImage::Format_Grayscale8), with_space}) {
    const quality::Encoded e = quality::encode(other, "high");
    ASSERT_TRUE(e.bytes);
    EXPECT_EQ(e.extension, "png");
    EXPECT_EQ(decoded(*e.bytes).size(), other.size());
  }
}

}  // namespace
}  // namespace vv::veltrin
