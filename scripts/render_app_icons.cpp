// Renders the dark application tile into images/app-icon-dark.png and .ico, the fallback icon
// files of the platform identity. Run after changing assets/logo/app-icon-dark.svg:
//   cmake --build build --target vv_render_app_icons && build/bin/vv_render_app_icons
#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QtEndian>
#include <cstdio>
#include <vector>

namespace {

// Draws the SVG afresh for each requested size instead of shrinking one bitmap, so small icons
// keep their edges. A new QImage holds undefined pixels, so the transparent fill has to come
// before painting.
QImage render(QSvgRenderer& svg, int size) {
  QImage img(size, size, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  svg.render(&p, QRectF(0, 0, size, size));
  return img;
}

// Encodes in memory through a buffer that writes into the returned array, because the icon file
// needs each image's byte count before its data is written.
QByteArray png_bytes(const QImage& img) {
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return out;
}

// The value is put in little-endian order first and its raw bytes appended afterwards, so the file
// comes out the same on a host of either byte order.
void put16(QByteArray& b, quint16 v) { v = qToLittleEndian(v); b.append(reinterpret_cast<const char*>(&v), 2); }
void put32(QByteArray& b, quint32 v) { v = qToLittleEndian(v); b.append(reinterpret_cast<const char*>(&v), 4); }

}  // namespace

int main(int argc, char** argv) {
  // Has to be set before the application object exists, since Qt picks its platform plugin in that
  // constructor. With the offscreen plugin no display is needed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QString root = QStringLiteral(VV_SOURCE_DIR);
  QSvgRenderer svg(root + "/assets/logo/app-icon-dark.svg");
  if (!svg.isValid()) {
    std::fprintf(stderr, "app-icon-dark.svg is missing or invalid\n");
    return 1;
  }
  if (!render(svg, 256).save(root + "/images/app-icon-dark.png", "PNG")) return 1;

  // An .ico of PNG-compressed images, one per size, so the shell picks a sharp one.
  const std::vector<int> sizes{16, 24, 32, 48, 64, 128, 256};
  std::vector<QByteArray> images;
  for (int s : sizes) images.push_back(png_bytes(render(svg, s)));
  QByteArray ico;
  put16(ico, 0);
  put16(ico, 1);
  put16(ico, static_cast<quint16>(sizes.size()));
  // Image data starts after the 6-byte header and one 16-byte entry per size: seven sizes give 6 +
  // 16 * 7 = 118.
  quint32 offset = 6 + 16 * static_cast<quint32>(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Width and height get one byte each, which cannot hold 256; the format writes that size as 0.
    ico.append(static_cast<char>(sizes[i] >= 256 ? 0 : sizes[i]));
    ico.append(static_cast<char>(sizes[i] >= 256 ? 0 : sizes[i]));
    ico.append('\0');
    ico.append('\0');
    put16(ico, 1);
    put16(ico, 32);
    put32(ico, static_cast<quint32>(images[i].size()));
    put32(ico, offset);
    offset += static_cast<quint32>(images[i].size());
  }
  // Must follow the order of the directory entries, since their offsets were added up in that
  // order.
  for (const auto& img : images) ico.append(img);
  QFile f(root + "/images/app-icon-dark.ico");
  // A short write counts as failure too, so the exit code reports a cut-off icon file.
  if (!f.open(QIODevice::WriteOnly) || f.write(ico) != ico.size()) return 1;
  return 0;
}
