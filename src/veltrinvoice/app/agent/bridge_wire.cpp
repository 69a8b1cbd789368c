#include "veltrinvoice/app/agent/bridge_wire.h"

#include <openssl/evp.h>

#include <QBuffer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/hex.h"
#include "veltrinvoice/veltrin/quality.h"

namespace vv::app::bridge_wire {

using util::Json;

namespace {

// Enough for the largest page that may be decoded, even at 16 bits per channel; Qt's own default
// would refuse a tall stitched page and the agent would get the huge original instead.
constexpr int READER_LIMIT_MB = 600;

bool ends_with_ci(const std::string& text, std::string_view tail) {
  if (text.size() < tail.size()) return false;
  return std::equal(tail.begin(), tail.end(), text.end() - static_cast<std::ptrdiff_t>(tail.size()),
                    [](char want, char have) { return std::tolower(static_cast<unsigned char>(have)) == want; });
}

std::string mime_by_extension(const std::string& path) {
  return ends_with_ci(path, ".jpg") || ends_with_ci(path, ".jpeg") ? "image/jpeg" : "image/png";
}

std::optional<QByteArray> read_all(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QByteArray data = file.readAll();
  if (file.error() != QFileDevice::NoError) return std::nullopt;
  return data;
}

struct Header {
  QSize size;
  bool png = false;
};

// The pixel size its header states, when the bytes start like an image with a non-empty size,
// and whether they are a PNG.
Header header_of(const QByteArray& data) {
  QByteArray copy = data;
  QBuffer buffer(&copy);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  return Header{reader.size(), reader.format() == "png"};
}

std::string hash_of(const QByteArray& data) {
  // OpenSSL's digest uses the processor's SHA instructions: a few times faster than Qt's own.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.constData(), static_cast<std::size_t>(data.size()), md, &len, EVP_sha256(), nullptr) != 1)
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().left(16).toStdString();
  return util::to_hex(md, 8);
}

Json binary_of(const QByteArray& data) {
  return Json::binary(std::vector<std::uint8_t>(data.begin(), data.end()));
}

bool size_allowed(const QSize& size) {
  return size.isValid() && !size.isEmpty() &&
         static_cast<std::int64_t>(size.width()) * size.height() <= WIRE_MAX_PIXELS;
}

// Decodes under the pixel bound and the allocation limit, both checked on the header before any
// pixel memory is taken; a null image for anything else.
QImage load_bounded(const QByteArray& data) {
  QByteArray copy = data;  // QBuffer wants a mutable array; the copy shares the bytes
  QBuffer buffer(&copy);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAllocationLimit(READER_LIMIT_MB);
  if (!size_allowed(reader.size())) return QImage();
  return reader.read();
}

Json fixed_empty() {
  return Json{{"image", nullptr},      {"mime", "image/png"},  {"downscaled", false},
              {"file_width", nullptr}, {"file_height", nullptr}, {"file_bytes", nullptr},
              {"wire_width", nullptr}, {"wire_height", nullptr}, {"content_hash", nullptr}};
}

}  // namespace

std::int64_t shared_cap(std::size_t images) {
  const auto n = static_cast<std::int64_t>(std::max<std::size_t>(images, 1));
  return std::max(MCP_IMAGE_WIRE_FLOOR, MCP_IMAGE_WIRE_CAP / n);
}

Json _bridge_wire_encode(const std::string& path, std::optional<std::int64_t> cap_given, const QImage& saved_from) {
  const std::int64_t cap = std::max<std::int64_t>(cap_given.value_or(MCP_IMAGE_WIRE_CAP), 1);
  const std::string mime = mime_by_extension(path);
  const auto data = read_all(path);
  // An empty file, or one that is no image at all (a text named .png, a 0 x 0 picture), is
  // treated as unreadable: sent, it would make the client refuse the whole answer.
  const Header header = data ? header_of(*data) : Header{};
  const QSize stated = header.size;
  if (!data || !stated.isValid() || stated.isEmpty())
    return Json{{"data", nullptr}, {"mime", "image/png"}, {"downscaled", false},
                {"width", nullptr}, {"height", nullptr}, {"hash", nullptr}};
  const std::string hash = hash_of(*data);
  auto unchanged = [&] {
    return Json{{"data", binary_of(*data)}, {"mime", mime},    {"downscaled", false},
                {"width", nullptr},         {"height", nullptr}, {"hash", hash}};
  };
  if (data->size() <= cap) return unchanged();
  try {
    // A lossless file of the held image's size holds its pixels: decoding it again would only
    // cost the time (a large screenshot decodes slower than it re-encodes).
    const bool reuse = header.png && !saved_from.isNull() && saved_from.size() == stated && size_allowed(stated);
    const QImage image = reuse ? saved_from : load_bounded(*data);
    if (image.isNull()) return unchanged();
    std::optional<QByteArray> best;
    std::string best_mime;
    veltrin::quality::PixelSize best_size;
    for (const char* tier : {"mid", "low"}) {
      const auto encoded = veltrin::quality::encode(image, Json(tier));
      if (!encoded.bytes) continue;
      if (!best || encoded.bytes->size() < best->size()) {
        best = encoded.bytes;
        best_mime = encoded.extension == "jpg" || encoded.extension == "jpeg" ? "image/jpeg" : "image/png";
        best_size = veltrin::quality::target_size(Json(tier), image.width(), image.height());
      }
      if (encoded.bytes->size() <= cap) break;
    }
    if (best && best->size() < data->size())
      return Json{{"data", binary_of(*best)}, {"mime", best_mime},       {"downscaled", true},
                  {"width", best_size.width}, {"height", best_size.height}, {"hash", hash}};
  } catch (const std::exception& e) {
    log(std::string("mcp: wire re-encode failed, sending original: ") + e.what(), "warning");
  }
  return unchanged();
}

Json _bridge_wire_payload(const std::string& path, bool with_image, std::optional<std::int64_t> cap,
                          const QImage& saved_from) {
  Json file_width, file_height;
  {
    // Closed before anything else, so the file may be deleted afterwards.
    QImageReader header(QString::fromStdString(path));
    const QSize size = header.size();
    if (size.isValid() && !size.isEmpty()) {
      file_width = size.width();
      file_height = size.height();
    }
  }
  Json file_bytes;
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(path, ec);
  if (!ec && !file_width.is_null()) file_bytes = static_cast<std::int64_t>(bytes);

  Json out = fixed_empty();
  out["file_width"] = file_width;
  out["file_height"] = file_height;
  out["file_bytes"] = file_bytes;
  if (!with_image) {
    out["mime"] = mime_by_extension(path);
    if (auto data = read_all(path); data && !file_width.is_null()) out["content_hash"] = hash_of(*data);
    return out;
  }
  Json wire = _bridge_wire_encode(path, cap, saved_from);
  const bool has_bytes = wire["data"].is_binary();
  out["image"] = std::move(wire["data"]);
  out["mime"] = wire["mime"];
  out["downscaled"] = wire["downscaled"];
  if (has_bytes) {
    out["wire_width"] = file_width;
    out["wire_height"] = file_height;
    if (wire["downscaled"] == true && wire["width"].is_number() && wire["height"].is_number()) {
      out["wire_width"] = wire["width"];
      out["wire_height"] = wire["height"];
    }
  }
  out["content_hash"] = wire["hash"];
  return out;
}

Json _bridge_capture_dict(const std::string& text, const std::string& path, const std::string& ts,
                          const std::string& app, const Json& info, bool with_image, std::optional<std::int64_t> cap,
                          const QImage& saved_from) {
  const Json files = path.empty() ? fixed_empty() : _bridge_wire_payload(path, with_image, cap, saved_from);
  Json out = Json::object();
  out["text"] = text;
  out["ts"] = ts.empty() ? QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm").toStdString() : ts;
  out["app"] = app;
  out["path"] = path;
  out["info"] = info.is_object() ? info : Json();
  for (auto it = files.begin(); it != files.end(); ++it) out[it.key()] = it.value();
  return out;
}

Json _rect_dict(const std::optional<QRect>& rect) {
  if (!rect || !rect->isValid() || rect->isEmpty()) return Json();
  return Json{{"x", rect->x()}, {"y", rect->y()}, {"w", rect->width()}, {"h", rect->height()}};
}

}  // namespace vv::app::bridge_wire
