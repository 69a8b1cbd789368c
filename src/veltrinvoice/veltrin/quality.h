#pragma once
// The one table of capture quality tiers: how far a capture is downscaled, which encodings
// compete for it, and the texts the settings window and the capture toolbar show. Works on
// in-memory images only, so the bridge may call it from its own threads.
#include <QByteArray>
#include <QImage>
#include <QPixmap>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "veltrinvoice/util/json_text.h"

namespace vv::veltrin::quality {

enum class Format { PNG, JPEG };

// One encoding a tier tries; `quality` -1 is the encoder's default.
struct Candidate {
  Format format;
  int quality;
};

struct Tier {
  std::string_view name;
  std::string_view label;
  std::string_view short_label;
  std::string_view blurb;
  int max_edge;  // longest saved edge in pixels; 0 means no cap
  std::span<const Candidate> candidates;
};

inline constexpr Candidate HIGH_CANDIDATES[] = {{Format::PNG, -1}};
inline constexpr Candidate MID_CANDIDATES[] = {{Format::PNG, -1}, {Format::JPEG, 88}};
inline constexpr Candidate LOW_CANDIDATES[] = {{Format::PNG, -1}, {Format::JPEG, 78}};

// In ORDER.
inline constexpr std::array<Tier, 3> TIERS{{
    {"low", "Low", "Low", "Downscaled to 1600 px \u2014 the smallest files", 1600, LOW_CANDIDATES},
    {"mid", "Medium", "Med", "Downscaled to 2560 px \u2014 smaller, still crisp", 2560, MID_CANDIDATES},
    {"high", "High", "High", "Lossless PNG, full resolution", 0, HIGH_CANDIDATES},
}};
inline constexpr std::array<std::string_view, 3> ORDER{"low", "mid", "high"};
inline constexpr std::string_view DEFAULT = "high";
// How many signal bars are lit per tier, of BARS drawn.
inline constexpr std::array<std::pair<std::string_view, int>, 3> LEVEL{{{"low", 1}, {"mid", 2}, {"high", 3}}};
inline constexpr int BARS = 3;

// A text whose lower-case form is a tier name gives that name; anything else (other text,
// blanks around it, a number, null) gives DEFAULT.
std::string normalize(const util::Json& level);
const Tier& spec(const util::Json& level);
std::string label(const util::Json& level);
std::string short_label(const util::Json& level);
std::string blurb(const util::Json& level);
// Lit bars for the tier (LEVEL).
int lit_bars(const util::Json& level);

// File extension per format: png, jpg.
std::string_view extension(Format format);

struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The size a w × h source is saved at for the tier: the longer edge (the width alone with
// `width_only`) brought down to the tier's cap, never up, never below 1 × 1.
PixelSize target_size(const util::Json& level, int w, int h, bool width_only = false);

// A new image at target_size, filtered (smooth) scaling, device-pixel ratio 1.0; a copy when
// the size stays. A null image gives a null image.
QImage downscaled(const QImage& image, const util::Json& level, bool width_only = false);
QImage downscaled(const QPixmap& image, const util::Json& level, bool width_only = false);

struct Encoded {
  std::optional<QByteArray> bytes;  // none when every candidate failed
  std::string extension;            // of the kept candidate, else of the first
};

// Downscales, encodes every candidate of the tier in memory and keeps the smallest (the
// earlier one on a tie, so PNG). JPEG gets the image without its alpha channel.
Encoded encode(const QImage& image, const util::Json& level, bool width_only = false);
Encoded encode(const QPixmap& image, const util::Json& level, bool width_only = false);

}  // namespace vv::veltrin::quality
