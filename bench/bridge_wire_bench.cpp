// The wire copy of a capture an agent receives: a 5120 x 2880 screenshot saved as a PNG just
// over the byte cap (re-encoded at the mid tier), and a 1.4 MB file that goes as it is. The
// re-encoded copy is measured twice: right after the capture, with the grab still held (the
// agent's own captures), and from the file alone (an older capture, decoded first).
// Targets: the copy of a held capture in under 200 ms, the file sent as it is in at most 5 ms
// (medians of 5 runs). Also reported: the copy from the file alone, and the split into read,
// decode, scale and each encoding (PNG by Qt's writer and by the threaded one the tiers use).
// Exit code 1 when a target is missed, 2 when the fixture is not what it should be.
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "veltrinvoice/app/agent/bridge_wire.h"
#include "veltrinvoice/veltrin/png_writer.h"
#include "veltrinvoice/veltrin/quality.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace bw = vv::app::bridge_wire;
namespace q = vv::veltrin::quality;
constexpr double kRecodeMs = 200.0, kAsIsMs = 5.0;
constexpr int RUNS = 5;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A desktop-like picture: window panes of flat colour, lines of glyph-like ink and one
// picture-like patch.
QImage screenshot(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < w; ++x) {
      QRgb c = (x / 640 + y / 720) % 2 ? qRgb(246, 246, 248) : qRgb(255, 255, 255);
      // Words: strokes two pixels wide, gaps between words, one line of text every 28 rows.
      if (y % 28 >= 8 && y % 28 < 22 && x % 640 > 40 && x % 640 < 560 && (x / 37 + y / 28) % 6 != 0 &&
          (x % 5 < 2 || (y % 28 == 14 && x % 9 < 6)))
        c = qRgb(30, 30, 34);
      if (y > 300 && y < 900 && x > 3000 && x < 3800) c = qRgb((x * 7 + y) % 256, (x + y * 3) % 256, (x ^ y) % 256);
      row[x] = c;
    }
  }
  return image;
}

QByteArray encoded(const QImage& image, const char* format, int quality = -1) {
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format, quality);
  return data;
}

}  // namespace

int main() {
  QTemporaryDir dir;
  const QImage shot = screenshot(5120, 2880);
  QByteArray big = encoded(shot, "PNG");
  if (big.size() <= bw::MCP_IMAGE_WIRE_CAP) big.append(QByteArray(bw::MCP_IMAGE_WIRE_CAP + 1 - big.size(), '\0'));
  const QString big_path = dir.filePath("screen.png");
  QFile f(big_path);
  f.open(QIODevice::WriteOnly);
  f.write(big);
  f.close();
  QByteArray small = big.left(1'400'000);  // only its size matters: it is never decoded
  const QString small_path = dir.filePath("small.png");
  QFile g(small_path);
  g.open(QIODevice::WriteOnly);
  g.write(encoded(QImage(16, 16, QImage::Format_RGB32), "PNG"));
  g.write(QByteArray(1'400'000 - g.size(), '\0'));
  g.close();

  std::vector<double> read_ms, decode_ms, scale_ms, png_ms, fast_png_ms, jpeg_ms, total_ms, held_ms, asis_ms;
  bool recoded = true, as_is = true;
  for (int i = 0; i < RUNS; ++i) {
    auto t = Clock::now();
    QFile file(big_path);
    file.open(QIODevice::ReadOnly);
    const QByteArray data = file.readAll();
    read_ms.push_back(ms_since(t));
    t = Clock::now();
    const QImage image = QImage::fromData(data);
    decode_ms.push_back(ms_since(t));
    t = Clock::now();
    const QImage scaled = q::downscaled(image, "mid");
    scale_ms.push_back(ms_since(t));
    t = Clock::now();
    (void)encoded(scaled, "PNG");
    png_ms.push_back(ms_since(t));
    t = Clock::now();
    (void)vv::veltrin::write_png(scaled);
    fast_png_ms.push_back(ms_since(t));
    t = Clock::now();
    (void)encoded(scaled.convertToFormat(QImage::Format_RGB888), "JPEG", 88);
    jpeg_ms.push_back(ms_since(t));

    t = Clock::now();
    const auto w = bw::_bridge_wire_encode(big_path.toStdString());
    total_ms.push_back(ms_since(t));
    recoded = recoded && w["downscaled"] == true;
    t = Clock::now();
    const auto h = bw::_bridge_wire_encode(big_path.toStdString(), std::nullopt, shot);
    held_ms.push_back(ms_since(t));
    recoded = recoded && h["downscaled"] == true && h["data"] == w["data"];
    t = Clock::now();
    const auto s = bw::_bridge_wire_encode(small_path.toStdString());
    asis_ms.push_back(ms_since(t));
    as_is = as_is && s["downscaled"] == false && s["data"].get_binary().size() == 1'400'000;
  }
  std::printf("file %lld bytes, 5120x2880\n", static_cast<long long>(big.size()));
  std::printf("read %.1f ms, decode %.1f ms, scale %.1f ms, png %.1f ms (Qt) %.1f ms (threaded), jpeg %.1f ms "
              "(medians)\n",
              median(read_ms), median(decode_ms), median(scale_ms), median(png_ms), median(fast_png_ms),
              median(jpeg_ms));
  std::printf("wire copy re-encoded, grab held: %.1f ms (target %.0f)\n", median(held_ms), kRecodeMs);
  std::printf("wire copy re-encoded, file alone: %.1f ms\n", median(total_ms));
  std::printf("1.4 MB file as it is: %.2f ms (target %.0f)\n", median(asis_ms), kAsIsMs);
  if (!recoded || !as_is) {
    std::printf("fixture: re-encoded %d, sent as is %d\n", recoded, as_is);
    return 2;
  }
  const bool ok = median(held_ms) < kRecodeMs && median(asis_ms) <= kAsIsMs;
  std::printf("wire copy: re-encoded %.1f ms with the grab held (target < %.0f), %.1f ms from the file alone, as is "
              "%.2f ms (target <= %.0f): %s\n",
              median(held_ms), kRecodeMs, median(total_ms), median(asis_ms), kAsIsMs, ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
