#pragma once
// A PNG writer for the common screenshot formats that deflates bands of rows on several threads
// and joins them into the one zlib stream the format wants. The file is an ordinary PNG at
// zlib's default compression level with per-row adaptive filtering, so it reads like the one
// Qt's own writer makes; it is only made several times faster on a large image. Thread-safe:
// it touches only the image it is given.
#include <QByteArray>
#include <QImage>

#include <optional>

namespace vv::veltrin {

// The PNG bytes of `image` (8-bit RGB, or RGBA when the format has an alpha channel, straight
// alpha), or none when this writer does not take the image: a null image, a format other than
// RGB32, ARGB32, ARGB32 premultiplied and RGB888, one carrying a colour space or text keys
// (Qt's writer keeps those), or a side over 1,000,000 pixels (which libpng refuses to read). `threads` bounds the bands deflated at once; 0 picks it from the
// processor count.
std::optional<QByteArray> write_png(const QImage& image, int threads = 0);

}  // namespace vv::veltrin
