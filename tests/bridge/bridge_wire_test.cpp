// The wire copy of a capture on real files: the byte cap, the tiers, the type by extension, the
// content hash, header-only sizes, and files that are not usable images.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QRandomGenerator>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_env.h"
#include "veltrinvoice/app/agent/bridge_wire.h"

namespace vv::app::bridge_wire {
namespace {

using util::Json;
namespace fs = std::filesystem;

QByteArray encoded(const QImage& image, const char* format, int quality = -1) {
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format, quality);
  return data;
}

QImage smooth(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.setPixel(x, y, qRgb(x * 255 / w, y * 255 / h, 128));
  return image;
}

QImage noise(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  QRandomGenerator rng(42);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.setPixel(x, y, rng.generate() | 0xFF000000u);
  return image;
}

std::uint32_t crc32(const char* data, int n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (int i = 0; i < n; ++i) {
    c ^= static_cast<unsigned char>(data[i]);
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

class BridgeWire : public ::testing::Test {
 protected:
  std::string write(const std::string& name, QByteArray data, qsizetype pad_to = 0) {
    // Bytes after the end of a PNG are ignored by readers: a way to hit an exact file size.
    if (pad_to > data.size()) data.append(QByteArray(pad_to - data.size(), '\0'));
    const fs::path p = dir_.path() / name;
    std::ofstream(p, std::ios::binary).write(data.constData(), data.size());
    return p.string();
  }
  test::TempDir dir_;
};

TEST_F(BridgeWire, TheCapDecidesBetweenTheFileAndARecoding) {
  const QByteArray png = encoded(smooth(5120, 2880), "PNG");
  ASSERT_LT(png.size(), MCP_IMAGE_WIRE_CAP);
  const std::string at_cap = write("at.png", png, MCP_IMAGE_WIRE_CAP);
  Json w = _bridge_wire_encode(at_cap);
  EXPECT_EQ(w["downscaled"], false);
  EXPECT_EQ(w["data"].get_binary().size(), static_cast<std::size_t>(MCP_IMAGE_WIRE_CAP));
  EXPECT_EQ(w["width"], Json());

  // One byte more: re-encoded at mid, which fits, so low is never tried.
  const std::string over = write("over.png", png, MCP_IMAGE_WIRE_CAP + 1);
  Json p = _bridge_wire_payload(over);
  EXPECT_EQ(p["downscaled"], true);
  EXPECT_EQ(p["wire_width"], 2560);
  EXPECT_EQ(p["wire_height"], 1440);
  EXPECT_EQ(p["file_width"], 5120);
  EXPECT_EQ(p["file_height"], 2880);
  EXPECT_EQ(p["file_bytes"], MCP_IMAGE_WIRE_CAP + 1);
  EXPECT_EQ(QImage::fromData(QByteArray(reinterpret_cast<const char*>(p["image"].get_binary().data()),
                                        static_cast<qsizetype>(p["image"].get_binary().size())))
                .size(),
            QSize(2560, 1440));
  // The hash is the file's, re-encoded or not.
  EXPECT_EQ(p["content_hash"], _bridge_wire_encode(over, 1'000'000'000)["hash"]);
  EXPECT_EQ(p["content_hash"].get<std::string>().size(), 16u);

  // Both tiers over a tiny cap: the smaller (low) is sent.
  w = _bridge_wire_encode(over, 100);
  EXPECT_EQ(w["downscaled"], true);
  EXPECT_EQ(w["width"], 1600);

  // Noise as a PNG over the cap travels as a JPEG.
  const std::string noisy = write("noise.png", encoded(noise(1000, 800), "PNG"));
  ASSERT_GT(fs::file_size(noisy), static_cast<std::uintmax_t>(MCP_IMAGE_WIRE_CAP));
  w = _bridge_wire_encode(noisy);
  EXPECT_EQ(w["mime"], "image/jpeg");
  EXPECT_EQ(w["downscaled"], true);

  // A strongly compressed JPEG no tier can beat: the file itself, not downscaled.
  const std::string tight = write("tight.jpg", encoded(noise(2000, 1000), "JPEG", 5));
  w = _bridge_wire_encode(tight, 1);
  EXPECT_EQ(w["downscaled"], false);
  EXPECT_EQ(w["data"].get_binary().size(), fs::file_size(tight));
  EXPECT_EQ(w["mime"], "image/jpeg");
}

TEST_F(BridgeWire, AHeldImageStandsInForTheFileOnlyWhenTheFileIsALosslessCopyOfIt) {
  const QImage shot = noise(1000, 800);
  const std::string png = write("shot.png", encoded(shot, "PNG"));
  ASSERT_GT(fs::file_size(png), static_cast<std::uintmax_t>(MCP_IMAGE_WIRE_CAP));
  // The held image gives the very copy the decoded file gives.
  const Json from_file = _bridge_wire_encode(png);
  const Json held = _bridge_wire_encode(png, std::nullopt, shot);
  EXPECT_EQ(held["downscaled"], true);
  EXPECT_EQ(held["data"], from_file["data"]);
  EXPECT_EQ(held["hash"], from_file["hash"]);
  const Json record = _bridge_capture_dict("", png, "", "", Json(), true, std::nullopt, shot);
  EXPECT_EQ(record["image"], from_file["data"]);
  EXPECT_EQ(record["wire_width"], 1000);

  // Which pixels are encoded shows which source was used: a stand-in of another colour.
  QImage red(1000, 800, QImage::Format_RGB32);
  red.fill(Qt::red);
  auto centre = [](const Json& w) {
    const auto& b = w["data"].get_binary();
    const QImage img = QImage::fromData(reinterpret_cast<const uchar*>(b.data()), static_cast<int>(b.size()));
    return img.pixel(img.width() / 2, img.height() / 2);
  };
  const QRgb stood_in = centre(_bridge_wire_encode(png, std::nullopt, red));
  EXPECT_TRUE(qRed(stood_in) > 240 && qGreen(stood_in) < 16 && qBlue(stood_in) < 16) << std::hex << stood_in;
  // Another size (a file saved downscaled) or a lossy file: the file's own pixels.
  EXPECT_EQ(_bridge_wire_encode(png, std::nullopt, red.scaled(500, 400))["data"], from_file["data"]);
  const std::string jpg = write("shot.jpg", encoded(shot, "JPEG", 100));
  ASSERT_GT(fs::file_size(jpg), static_cast<std::uintmax_t>(MCP_IMAGE_WIRE_CAP));
  EXPECT_EQ(_bridge_wire_encode(jpg, std::nullopt, red)["data"], _bridge_wire_encode(jpg)["data"]);
}

TEST_F(BridgeWire, TypesSizesAndUnusableFiles) {
  const QByteArray small = encoded(smooth(30, 20), "PNG");
  EXPECT_EQ(_bridge_wire_encode(write("a.JPG", small))["mime"], "image/jpeg");
  EXPECT_EQ(_bridge_wire_encode(write("a.jpeg.png", small))["mime"], "image/png");
  EXPECT_EQ(_bridge_wire_encode(write("a.Jpeg", small))["mime"], "image/jpeg");

  // Without the image: file sizes and hash, nothing for the wire.
  const std::string path = write("b.png", small);
  Json p = _bridge_wire_payload(path, false);
  EXPECT_EQ(p["image"], Json());
  EXPECT_EQ(p["wire_width"], Json());
  EXPECT_EQ(p["downscaled"], false);
  EXPECT_EQ(p["file_width"], 30);
  EXPECT_EQ(p["file_bytes"], small.size());
  EXPECT_EQ(p["content_hash"], _bridge_wire_payload(path)["content_hash"]);
  p = _bridge_wire_payload(path);
  EXPECT_EQ(p["wire_width"], 30);
  EXPECT_EQ(p["image"].get_binary().size(), static_cast<std::size_t>(small.size()));

  // A header claiming 100000 x 100000 over the cap is never decoded: the file goes as it is.
  QByteArray huge = small;
  huge[16] = 0; huge[17] = 1; huge[18] = static_cast<char>(0x86); huge[19] = static_cast<char>(0xA0);
  huge[20] = 0; huge[21] = 1; huge[22] = static_cast<char>(0x86); huge[23] = static_cast<char>(0xA0);
  const std::uint32_t crc = crc32(huge.constData() + 12, 17);  // "IHDR" and its 13 bytes
  for (int i = 0; i < 4; ++i) huge[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  const std::string bomb = write("bomb.png", huge, MCP_IMAGE_WIRE_CAP + 10);
  EXPECT_EQ(_bridge_wire_payload(bomb, false)["file_width"], 100000);
  Json w = _bridge_wire_encode(bomb);
  EXPECT_EQ(w["downscaled"], false);
  EXPECT_EQ(w["data"].get_binary().size(), static_cast<std::size_t>(MCP_IMAGE_WIRE_CAP + 10));

  // Vanished, empty, not an image, 0 x 0: a record without image, hash or sizes.
  QImage none(0, 0, QImage::Format_RGB32);
  for (const std::string& bad : {(dir_.path() / "gone.png").string(), write("empty.png", QByteArray()),
                                 write("text.png", QByteArray("hello, not a picture")),
                                 write("zero.png", encoded(none, "PNG"))}) {
    for (bool with_image : {true, false}) {
      p = _bridge_wire_payload(bad, with_image);
      EXPECT_EQ(p["image"], Json()) << bad;
      EXPECT_EQ(p["content_hash"], Json()) << bad;
      EXPECT_EQ(p["file_width"], Json()) << bad;
      EXPECT_EQ(p["file_bytes"], Json()) << bad;
    }
  }

  // The record.
  Json cap = _bridge_capture_dict("note", "", "", "", Json::array());
  EXPECT_EQ(cap["mime"], "image/png");
  EXPECT_EQ(cap["info"], Json());
  EXPECT_EQ(cap["ts"].get<std::string>().size(), 16u);
  cap = _bridge_capture_dict("", path, "2026-01-31 09:05", "Firefox", Json{{"source", "window"}});
  EXPECT_EQ(cap["ts"], "2026-01-31 09:05");
  EXPECT_EQ(cap["info"]["source"], "window");
  EXPECT_TRUE(cap["image"].is_binary());
  EXPECT_EQ(shared_cap(0), MCP_IMAGE_WIRE_CAP);
  EXPECT_EQ(shared_cap(3), 500'000);
  EXPECT_EQ(shared_cap(20), MCP_IMAGE_WIRE_FLOOR);
  EXPECT_EQ(_rect_dict(QRect(1, 2, 3, 4)), (Json{{"x", 1}, {"y", 2}, {"w", 3}, {"h", 4}}));
  EXPECT_EQ(_rect_dict(QRect()), Json());
  EXPECT_EQ(_rect_dict(std::nullopt), Json());
}

}  // namespace
}  // namespace vv::app::bridge_wire
