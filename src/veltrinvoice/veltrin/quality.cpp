#include "veltrinvoice/veltrin/quality.h"

#include <QBuffer>
#include <QImageWriter>
#include <algorithm>
#include <future>
#include <vector>

#include "veltrinvoice/util/rounding.h"
#include "veltrinvoice/veltrin/png_writer.h"

namespace vv::veltrin::quality {

namespace {

const Tier& tier_named(std::string_view name) {
  for (const Tier& t : TIERS)
    if (t.name == name) return t;
  return tier_named(DEFAULT);
}

std::optional<QByteArray> encode_one(const QImage& image, const Candidate& c) {
  // The same lossless PNG at the same default compression, made on several threads; Qt's
  // writer takes the formats ours leaves alone.
  if (c.format == Format::PNG && c.quality < 0)
    if (auto fast = write_png(image)) return fast;
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly)) return std::nullopt;
  QImageWriter writer(&buffer, c.format == Format::PNG ? "png" : "jpeg");
  writer.setQuality(c.quality);
  bool ok = false;
  if (c.format == Format::JPEG && image.hasAlphaChannel()) {
    ok = writer.write(image.convertToFormat(QImage::Format_RGB888));
  } else {
    ok = writer.write(image);
  }
  buffer.close();
  if (!ok || bytes.isEmpty()) return std::nullopt;
  return bytes;
}

}  // namespace

std::string normalize(const util::Json& level) {
  if (!level.is_string()) return std::string(DEFAULT);
  std::string lower = level.get<std::string>();
  // ASCII folding is enough: every tier name is ASCII, and a non-ASCII letter can never fold
  // into one.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch); });
  for (const Tier& t : TIERS)
    if (t.name == lower) return lower;
  return std::string(DEFAULT);
}

const Tier& spec(const util::Json& level) { return tier_named(normalize(level)); }
std::string label(const util::Json& level) { return std::string(spec(level).label); }
std::string short_label(const util::Json& level) { return std::string(spec(level).short_label); }
std::string blurb(const util::Json& level) { return std::string(spec(level).blurb); }

int lit_bars(const util::Json& level) {
  const std::string name = normalize(level);
  for (const auto& [tier, bars] : LEVEL)
    if (tier == name) return bars;
  return BARS;
}

std::string_view extension(Format format) { return format == Format::PNG ? "png" : "jpg"; }

PixelSize target_size(const util::Json& level, int w, int h, bool width_only) {
  const int max_edge = spec(level).max_edge;
  const int edge = width_only ? w : std::max(w, h);
  if (max_edge <= 0 || edge <= max_edge || edge <= 0) return {w, h};
  const double scale = double(max_edge) / double(edge);
  auto fit = [&](int side) {
    return static_cast<int>(std::clamp<std::int64_t>(util::round_half_even(side * scale), 1, side > 0 ? side : 1));
  };
  return {fit(w), fit(h)};
}

QImage downscaled(const QImage& image, const util::Json& level, bool width_only) {
  if (image.isNull()) return {};
  const PixelSize size = target_size(level, image.width(), image.height(), width_only);
  QImage out = size == PixelSize{image.width(), image.height()}
                   ? image.copy()
                   : image.scaled(size.width, size.height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  out.setDevicePixelRatio(1.0);
  return out;
}

QImage downscaled(const QPixmap& image, const util::Json& level, bool width_only) {
  return downscaled(image.toImage(), level, width_only);
}

Encoded encode(const QImage& image, const util::Json& level, bool width_only) {
  const Tier& tier = spec(level);
  Encoded kept{std::nullopt, std::string(extension(tier.candidates.front().format))};
  if (image.isNull()) return kept;
  const QImage scaled = downscaled(image, std::string(tier.name), width_only);
  if (scaled.isNull()) return kept;
  // The candidates encode at once, each on its own thread (a PNG of a large screenshot takes
  // several times a JPEG's time); the first stays on this one. Which one is kept is decided
  // in the tier's order, exactly as one after the other. Without a spare thread it runs here.
  std::vector<std::future<std::optional<QByteArray>>> others;
  for (size_t i = 1; i < tier.candidates.size(); ++i)
    others.push_back(std::async(std::launch::async | std::launch::deferred, [&scaled, c = tier.candidates[i]] { return encode_one(scaled, c); }));
  std::vector<std::optional<QByteArray>> results;
  results.push_back(encode_one(scaled, tier.candidates.front()));
  for (auto& f : others) results.push_back(f.get());
  for (size_t i = 0; i < results.size(); ++i) {
    const Candidate& c = tier.candidates[i];
    auto& bytes = results[i];
    if (!bytes) continue;
    if (!kept.bytes || bytes->size() < kept.bytes->size()) {
      kept.bytes = std::move(bytes);
      kept.extension = std::string(extension(c.format));
    }
  }
  return kept;
}

Encoded encode(const QPixmap& image, const util::Json& level, bool width_only) {
  return encode(image.toImage(), level, width_only);
}

}  // namespace vv::veltrin::quality
