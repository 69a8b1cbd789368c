#include "veltrinvoice/veltrin/png_writer.h"

#include <zlib.h>

#include <QColorSpace>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

namespace vv::veltrin {

namespace {

// Deflate looks back at most this far: a band primed with the previous band's last bytes
// compresses as if the stream had never been cut.
constexpr std::size_t WINDOW = 32768;
// A band smaller than this is not worth a thread of its own.
constexpr std::size_t MIN_BAND_BYTES = 512 * 1024;
constexpr int MAX_THREADS = 4;
// Large IDAT chunks: fewer headers and checksums, and every reader takes them.
constexpr std::size_t IDAT_BYTES = 256 * 1024;
// libpng's default limits: it neither writes nor reads a file with a longer side, so a file this
// writer made past them could not be opened again.
constexpr int MAX_SIDE = 1'000'000;

struct Layout {
  int width = 0;
  int height = 0;
  int bpp = 0;         // bytes per pixel in the file: 3 (RGB) or 4 (RGBA)
  std::size_t row = 0;  // bytes of one pixel row in the file, without the filter byte
};

// One image row as the file stores it: R, G, B (and A), 8 bits each.
void raw_row(const QImage& image, const Layout& l, int y, std::uint8_t* out) {
  if (image.format() == QImage::Format_RGB888) {
    std::memcpy(out, image.constScanLine(y), l.row);
    return;
  }
  const auto* px = reinterpret_cast<const QRgb*>(image.constScanLine(y));
  if (l.bpp == 4) {
    for (int x = 0; x < l.width; ++x, out += 4) {
      const QRgb p = px[x];
      out[0] = static_cast<std::uint8_t>(qRed(p));
      out[1] = static_cast<std::uint8_t>(qGreen(p));
      out[2] = static_cast<std::uint8_t>(qBlue(p));
      out[3] = static_cast<std::uint8_t>(qAlpha(p));
    }
  } else {
    for (int x = 0; x < l.width; ++x, out += 3) {
      const QRgb p = px[x];
      out[0] = static_cast<std::uint8_t>(qRed(p));
      out[1] = static_cast<std::uint8_t>(qGreen(p));
      out[2] = static_cast<std::uint8_t>(qBlue(p));
    }
  }
}

// Sum of the bytes read as signed values, by magnitude.
std::uint64_t magnitude(const std::uint8_t* f, std::size_t n) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int v = static_cast<std::int8_t>(f[i]);
    sum += static_cast<std::uint64_t>(v < 0 ? -v : v);
  }
  return sum;
}

// Filters one row with each of the five filters and keeps the one whose bytes, read as signed
// values, have the smallest sum of magnitudes (the usual heuristic, and libpng's). `out` gets
// the filter byte and the row. Each filter is its own plain loop, so the compiler can keep it
// tight.
class RowFilter {
 public:
  explicit RowFilter(const Layout& l) : l_(l) {
    for (auto& s : scratch_) s.resize(l.row);
  }

  void filter(const std::uint8_t* cur, const std::uint8_t* prev, std::uint8_t* out) {
    const std::size_t n = l_.row;
    const std::size_t bpp = static_cast<std::size_t>(l_.bpp);
    std::uint8_t* none = scratch_[0].data();
    std::uint8_t* sub = scratch_[1].data();
    std::uint8_t* up = scratch_[2].data();
    std::uint8_t* avg = scratch_[3].data();
    std::uint8_t* pth = scratch_[4].data();
    std::memcpy(none, cur, n);
    for (std::size_t i = 0; i < bpp; ++i) {
      sub[i] = cur[i];
      up[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
      avg[i] = static_cast<std::uint8_t>(cur[i] - (prev[i] >> 1));
      pth[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
    }
    for (std::size_t i = bpp; i < n; ++i) sub[i] = static_cast<std::uint8_t>(cur[i] - cur[i - bpp]);
    for (std::size_t i = bpp; i < n; ++i) up[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
    for (std::size_t i = bpp; i < n; ++i)
      avg[i] = static_cast<std::uint8_t>(cur[i] - ((cur[i - bpp] + prev[i]) >> 1));
    for (std::size_t i = bpp; i < n; ++i) {
      const int a = cur[i - bpp], b = prev[i], c = prev[i - bpp];
      const int pa = b > c ? b - c : c - b;
      const int pb = a > c ? a - c : c - a;
      const int pcs = a + b - 2 * c;
      const int pc = pcs < 0 ? -pcs : pcs;
      const int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
      pth[i] = static_cast<std::uint8_t>(cur[i] - pred);
    }
    int best = 0;
    std::uint64_t best_sum = magnitude(none, n);
    for (int type = 1; type < 5; ++type) {
      const std::uint64_t sum = magnitude(scratch_[type].data(), n);
      if (sum < best_sum) {
        best_sum = sum;
        best = type;
      }
    }
    out[0] = static_cast<std::uint8_t>(best);
    std::memcpy(out + 1, scratch_[best].data(), n);
  }

 private:
  Layout l_;
  std::vector<std::uint8_t> scratch_[5];
};

// The filtered bytes of rows [from, to), each preceded by its filter byte.
std::vector<std::uint8_t> filtered_rows(const QImage& image, const Layout& l, int from, int to) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(to - from) * (l.row + 1));
  std::vector<std::uint8_t> prev(l.row, 0), cur(l.row);
  if (from > 0) raw_row(image, l, from - 1, prev.data());
  RowFilter f(l);
  for (int y = from; y < to; ++y) {
    raw_row(image, l, y, cur.data());
    f.filter(cur.data(), prev.data(), out.data() + static_cast<std::size_t>(y - from) * (l.row + 1));
    std::swap(prev, cur);
  }
  return out;
}

struct Band {
  std::vector<std::uint8_t> deflated;
  uLong adler = 1;
  std::size_t raw_bytes = 0;
  bool ok = false;
};

// Rows [from, to) as raw deflate data, primed with the window before them; the last band ends
// the stream, the others end on a byte boundary so the bands can be joined as they are.
Band deflate_band(const QImage& image, const Layout& l, int from, int to, bool last) {
  Band band;
  const std::vector<std::uint8_t> data = filtered_rows(image, l, from, to);
  band.raw_bytes = data.size();
  // adler32 takes at most 4 GB at a time; a band is far smaller, but stay within the type.
  for (std::size_t off = 0; off < data.size();) {
    const std::size_t step = std::min<std::size_t>(data.size() - off, 1u << 30);
    band.adler = adler32(band.adler, data.data() + off, static_cast<uInt>(step));
    off += step;
  }

  z_stream zs{};
  // Level and strategy are what libpng uses by default for filtered rows.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) return band;
  if (from > 0) {
    const std::size_t row_bytes = l.row + 1;
    const int dict_rows = static_cast<int>(std::min<std::size_t>((WINDOW + row_bytes - 1) / row_bytes,
                                                                 static_cast<std::size_t>(from)));
    const std::vector<std::uint8_t> before = filtered_rows(image, l, from - dict_rows, from);
    const std::size_t take = std::min(WINDOW, before.size());
    if (deflateSetDictionary(&zs, before.data() + before.size() - take, static_cast<uInt>(take)) != Z_OK) {
      deflateEnd(&zs);
      return band;
    }
  }
  band.deflated.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 64);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = band.deflated.data();
  zs.avail_out = static_cast<uInt>(band.deflated.size());
  const int rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
  const bool done = last ? rc == Z_STREAM_END : (rc == Z_OK && zs.avail_in == 0 && zs.avail_out > 0);
  band.deflated.resize(band.deflated.size() - zs.avail_out);
  deflateEnd(&zs);
  band.ok = done;
  return band;
}

void put32(QByteArray& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

void chunk(QByteArray& out, const char* type, const std::uint8_t* data, std::size_t size) {
  put32(out, static_cast<std::uint32_t>(size));
  const qsizetype start = out.size();
  out.append(type, 4);
  if (size) out.append(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const auto* typed = reinterpret_cast<const Bytef*>(out.constData() + start);
  put32(out, static_cast<std::uint32_t>(crc32(0L, typed, static_cast<uInt>(size + 4))));
}

}  // namespace

std::optional<QByteArray> write_png(const QImage& source, int threads) {
  if (source.isNull() || source.width() <= 0 || source.height() <= 0) return std::nullopt;
  if (source.width() > MAX_SIDE || source.height() > MAX_SIDE) return std::nullopt;
  if (source.colorSpace().isValid() || !source.textKeys().isEmpty()) return std::nullopt;
  QImage image;
  switch (source.format()) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_RGB888:
      image = source;
      break;
    case QImage::Format_ARGB32_Premultiplied:
      image = source.convertToFormat(QImage::Format_ARGB32);
      break;
    default:
      return std::nullopt;
  }
  if (image.isNull()) return std::nullopt;

  Layout l;
  l.width = image.width();
  l.height = image.height();
  l.bpp = image.hasAlphaChannel() ? 4 : 3;
  l.row = static_cast<std::size_t>(l.width) * static_cast<std::size_t>(l.bpp);

  // Bands of whole rows, each big enough to compress well on its own thread.
  const std::size_t total = static_cast<std::size_t>(l.height) * (l.row + 1);
  int want = threads > 0 ? threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  want = std::clamp(want, 1, MAX_THREADS);
  const int bands = static_cast<int>(std::clamp<std::size_t>(total / MIN_BAND_BYTES, 1,
                                                             static_cast<std::size_t>(std::min(want, l.height))));
  std::vector<int> cut(static_cast<std::size_t>(bands) + 1);
  for (int b = 0; b <= bands; ++b)
    cut[static_cast<std::size_t>(b)] =
        static_cast<int>(static_cast<std::int64_t>(l.height) * b / bands);

  std::vector<std::future<Band>> others;
  for (int b = 1; b < bands; ++b)
    others.push_back(std::async(std::launch::async | std::launch::deferred, [&image, &l, &cut, b, bands] {
      return deflate_band(image, l, cut[static_cast<std::size_t>(b)], cut[static_cast<std::size_t>(b) + 1],
                          b == bands - 1);
    }));
  std::vector<Band> parts;
  parts.reserve(static_cast<std::size_t>(bands));
  parts.push_back(deflate_band(image, l, cut[0], cut[1], bands == 1));
  for (auto& f : others) parts.push_back(f.get());

  // One zlib stream: the header for a 32 KB window at the default level, the joined bands, and
  // the Adler-32 of all the filtered bytes.
  std::vector<std::uint8_t> stream{0x78, 0x9C};
  uLong adler = 1;
  for (const Band& p : parts) {
    if (!p.ok) return std::nullopt;
    stream.insert(stream.end(), p.deflated.begin(), p.deflated.end());
    adler = adler32_combine(adler, p.adler, static_cast<z_off_t>(p.raw_bytes));
  }
  for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<std::uint8_t>(adler >> shift));

  QByteArray out;
  out.reserve(static_cast<qsizetype>(stream.size() + 128));
  out.append("\x89PNG\r\n\x1a\n", 8);
  std::uint8_t ihdr[13];
  const auto be32 = [](std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
  };
  be32(ihdr, static_cast<std::uint32_t>(l.width));
  be32(ihdr + 4, static_cast<std::uint32_t>(l.height));
  ihdr[8] = 8;                       // bits per channel
  ihdr[9] = l.bpp == 4 ? 6 : 2;      // RGBA or RGB
  ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filtering, no interlace
  chunk(out, "IHDR", ihdr, sizeof ihdr);
  if (image.dotsPerMeterX() > 0 && image.dotsPerMeterY() > 0) {
    std::uint8_t phys[9];
    be32(phys, static_cast<std::uint32_t>(image.dotsPerMeterX()));
    be32(phys + 4, static_cast<std::uint32_t>(image.dotsPerMeterY()));
    phys[8] = 1;  // per metre
    chunk(out, "pHYs", phys, sizeof phys);
  }
  for (std::size_t off = 0; off < stream.size(); off += IDAT_BYTES)
    chunk(out, "IDAT", stream.data() + off, std::min(IDAT_BYTES, stream.size() - off));
  chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace vv::veltrin
