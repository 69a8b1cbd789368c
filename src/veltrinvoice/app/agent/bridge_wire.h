#pragma once
// The capture record the bridge turns into every capture answer, and the copy of its image that
// travels to the agent: the file as it is when it fits the byte cap, else re-encoded at the
// capture quality tiers. The file on disk is never changed. Everything here reads only the file
// and works on thread-safe images, so any thread may call it.
#include <QImage>
#include <QRect>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "veltrinvoice/util/json_text.h"

namespace vv::app::bridge_wire {

// The largest image file sent unchanged, and the default cap of one wire copy.
inline constexpr std::int64_t MCP_IMAGE_WIRE_CAP = 1'500'000;
// The smallest per-image budget when several images share the cap.
inline constexpr std::int64_t MCP_IMAGE_WIRE_FLOOR = 150'000;
// Most pixels decoded for a re-encoding: the tallest stitched page (48 MP) with room to spare. A
// header claiming more is not decoded at all (the file is sent as it is, or not at all).
inline constexpr std::int64_t WIRE_MAX_PIXELS = 64'000'000;

// Each of n images in one answer gets max(floor, cap / n); n counts as at least 1.
std::int64_t shared_cap(std::size_t images);

// {data (binary or null), mime, downscaled, width, height (set only for a re-encoded copy),
// hash (16 hex digits of the file's SHA-256, null when unreadable)}. A cap below 1 counts as 1.
// `saved_from`: the image the caller has just written to `path`, when it still holds it. A
// re-encoding starts from it instead of decoding the file again, but only when the file is a
// PNG of exactly its size (lossless, so the same pixels); any other file is decoded as usual.
util::Json _bridge_wire_encode(const std::string& path, std::optional<std::int64_t> cap = std::nullopt,
                               const QImage& saved_from = QImage());

// The file and wire keys of a capture record: image, mime, downscaled, file_width, file_height,
// file_bytes, wire_width, wire_height, content_hash.
util::Json _bridge_wire_payload(const std::string& path, bool with_image = true,
                                std::optional<std::int64_t> cap = std::nullopt,
                                const QImage& saved_from = QImage());

// The capture record {text, ts, app, path, info, image, mime, downscaled, file_width,
// file_height, file_bytes, wire_width, wire_height, content_hash}. An empty `ts` is now, local
// time, "YYYY-MM-DD HH:MM"; `info` is kept when it is a map, else null.
util::Json _bridge_capture_dict(const std::string& text, const std::string& path, const std::string& ts = {},
                                const std::string& app = {}, const util::Json& info = util::Json(),
                                bool with_image = true, std::optional<std::int64_t> cap = std::nullopt,
                                const QImage& saved_from = QImage());

// {x, y, w, h} as integers, or null for a missing or empty rectangle.
util::Json _rect_dict(const std::optional<QRect>& rect);

}  // namespace vv::app::bridge_wire
