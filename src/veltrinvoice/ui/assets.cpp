/*
 * Finds the SVG artwork on disk, recolours it, rasterises it into pixmaps and icons, and registers
 * the bundled fonts. A request resolves the asset folder and file, reads the text through one
 * cache and draws it in _render. Recoloured icons pass through a second cache of finished pixmaps,
 * while logos share only the text cache. The caches and the folder override are function-local
 * statics, and changing the override leaves cached entries in place, so _clear_caches has to
 * follow before the new folder shows.
 */
#include "veltrinvoice/ui/assets.h"

#include <unistd.h>

#include <QFile>
#include <QFontDatabase>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <algorithm>
#include <cmath>
#include <map>
#include <system_error>
#include <tuple>

#include "veltrinvoice/core/build_profile.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/util/executable.h"
#include "veltrinvoice/util/lru_cache.h"
#include "veltrinvoice/util/rounding.h"

namespace vv::assets {

namespace fs = std::filesystem;

namespace {

using SvgKey = std::pair<std::string, std::string>;
using IconKey = std::tuple<std::string, std::string, long long, long long>;

util::LruCache<SvgKey, QByteArray>& svg_cache() {
  static util::LruCache<SvgKey, QByteArray> cache(SVG_CACHE_SIZE);
  return cache;
}

util::LruCache<IconKey, QPixmap>& icon_cache() {
  static util::LruCache<IconKey, QPixmap> cache(ICON_CACHE_SIZE);
  return cache;
}

std::optional<fs::path>& dir_override() {
  static std::optional<fs::path> dir;
  return dir;
}

// Falls back to the working directory when the program's own path is unknown; the error_code
// overload keeps that lookup from throwing.
fs::path exe_dir() {
  const auto exe = util::own_executable();
  std::error_code ec;
  if (!exe) return fs::current_path(ec);
  return fs::path(*exe).parent_path();
}

// An error such as a denied permission counts as "not a directory" instead of raising an
// exception.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The SVG text of `{folder}/{name}`; a missing or unreadable file is remembered as empty.
const QByteArray& _read_svg(std::string_view folder, std::string_view name) {
  SvgKey key{std::string(folder), std::string(name)};
  // The result refers to the cache's own entry, so callers copy it or finish with it before the
  // cache changes again.
  if (const QByteArray* hit = svg_cache().get(key)) return *hit;
  QByteArray text;
  if (auto path = asset_path(folder, name)) {
    QFile f(QString::fromStdString(path->string()));
    if (f.open(QIODevice::ReadOnly)) text = f.readAll();
  }
  // Stored even when empty, which spares a disk lookup per repaint for a missing file; a file
  // added later stays unseen while the entry lives.
  return svg_cache().put(key, std::move(text));
}

QPixmap _icon_pixmap_cached(std::string_view name, const std::string& colour, double size, double dpr) {
  // The ratio is keyed in thousandths, so 1.25 becomes 1250 and tiny float differences do not
  // split entries. The size is keyed by its whole part.
  IconKey key{std::string(name), colour, static_cast<long long>(std::trunc(size)),
              static_cast<long long>(util::round_half_even(dpr * 1000.0))};
  if (const QPixmap* hit = icon_cache().get(key)) return *hit;
  // This must be a copy: the replacement below would otherwise overwrite the cached source text,
  // and the next colour would find no "currentColor" left to replace.
  QByteArray svg = _read_svg("icons", name);
  if (!colour.empty() && !svg.isEmpty()) svg.replace("currentColor", QByteArray::fromStdString(colour));
  return icon_cache().put(key, _render(svg, size, size, dpr));
}

// Unknown variants become "brand", so only three tile file names can ever be formed.
std::string tile_variant(std::string_view variant) {
  if (variant == "light" || variant == "dark" || variant == "brand") return std::string(variant);
  return "brand";
}

}  // namespace

// `exe` is the program's folder, not the program file. The list has at least one entry, which
// asset_dir relies on when it calls front().
std::vector<fs::path> asset_dir_candidates(const fs::path& exe, bool packaged, const fs::path& source_dir) {
  std::vector<fs::path> out;
  // The build copies the artwork (and the monospace font) beside the programs.
  out.push_back(exe / "assets");
  // A packaged build ignores source_dir altogether. The ".." is resolved purely as text:
  // /opt/x/bin leads to /opt/x/share/veltrinvoice/assets.
  if (packaged) {
    // An install keeps the artwork in its data folder: <prefix>/bin/.. /share/veltrinvoice.
    out.push_back((exe / ".." / "share" / "veltrinvoice" / "assets").lexically_normal());
  } else if (!source_dir.empty()) {
    out.push_back(source_dir / "assets");
  }
  return out;
}

fs::path asset_dir() {
  // The override is returned without checking that it exists.
  if (dir_override()) return *dir_override();
  const auto candidates = asset_dir_candidates(exe_dir(), is_packaged_build(), fs::path(VV_SOURCE_DIR));
  for (const auto& c : candidates)
    if (is_dir(c)) return c;
  // With no folder present this still gives a usable path; the file lookups built on it then
  // simply find nothing.
  return candidates.front();
}

std::optional<fs::path> asset_path(std::string_view folder, std::string_view name) {
  fs::path p = asset_dir() / std::string(folder) / (std::string(name) + ".svg");
  std::error_code ec;
  if (fs::is_regular_file(p, ec)) return p;
  return std::nullopt;
}

QPixmap _render(const QByteArray& svg, double w, double h, double r) {
  if (svg.isEmpty()) {
    // Whole part of the size, at least 1, since a pixmap with a zero side would be null.
    QPixmap empty(std::max(1, static_cast<int>(w)), std::max(1, static_cast<int>(h)));
    empty.fill(Qt::transparent);
    empty.setDevicePixelRatio(1.0);
    return empty;
  }
  // Written as a negated comparison so that NaN is caught along with zero and negative ratios.
  if (!(r > 0.0) || !std::isfinite(r)) r = 1.0;
  // Device pixels: 24 logical at ratio 1.25 gives 30. The clamp keeps a zero size drawable and
  // bounds the memory a huge one can ask for.
  const int pw = static_cast<int>(std::clamp<std::int64_t>(util::round_half_even(w * r), 1, 16384));
  const int ph = static_cast<int>(std::clamp<std::int64_t>(util::round_half_even(h * r), 1, 16384));
  QImage image(pw, ph, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QSvgRenderer renderer(svg);
    // Malformed SVG leaves the image transparent but at full size. The painter lives only in this
    // block, so painting has ended before the image is converted.
    if (renderer.isValid()) {
      QPainter painter(&image);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setRenderHint(QPainter::SmoothPixmapTransform);
      renderer.render(&painter, QRectF(0, 0, pw, ph));
    }
  }
  QPixmap pm = QPixmap::fromImage(image);
  // Set last, so a 30 pixel pixmap at ratio 1.25 is laid out as 24 logical pixels.
  pm.setDevicePixelRatio(r);
  return pm;
}

// Colours are compared as text: a QColor and "#4f8ff0" share an entry, while "#4F8FF0" makes
// another.
QPixmap icon_pixmap(std::string_view name, const IconColor& colour, double size, double dpr) {
  return _icon_pixmap_cached(name, colour.text, size, dpr);
}

QIcon icon(std::string_view name, const IconColor& colour, double size, double dpr) {
  return QIcon(icon_pixmap(name, colour, size, dpr));
}

QPixmap logo_pixmap(std::string_view name, double width, double height, double dpr) {
  return _render(_read_svg("logo", name), width, height, dpr);
}

QPixmap mark_pixmap(bool dark, double size, double dpr) {
  return logo_pixmap(dark ? "mark-on-dark" : "mark", size, size, dpr);
}

QPixmap app_icon_pixmap(std::string_view variant, double size, double dpr) {
  return logo_pixmap("app-icon-" + tile_variant(variant), size, size, dpr);
}

namespace {

// An icon made of ready pixmaps, one per size, handed out as they are (or scaled down from the
// next larger one). Unlike a plain QIcon it never goes through the toolkit's pixmap cache: the
// window system asks for every size of the window icon whenever a window is created, and each
// cache entry arms a flush timer that would wake the idle app half a minute later.
class FixedIconEngine final : public QIconEngine {
 public:
  explicit FixedIconEngine(std::map<int, QPixmap> by_side) : by_side_(std::move(by_side)) {}

  QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override { return pick(size); }
  // A 32x32 request at scale 2 picks the 64 pixel pixmap and marks it with ratio 2. Only the
  // returned copy gets the ratio; the stored one keeps 1.0.
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode, QIcon::State, qreal scale) override {
    QPixmap pm = pick(size * scale);
    pm.setDevicePixelRatio(scale);
    return pm;
  }
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
    // The rectangle is in logical units, so it is scaled to device pixels for the pick and then
    // filled with the result.
    painter->drawPixmap(rect, pick(rect.size() * painter->device()->devicePixelRatio()));
  }
  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return pick(size).size(); }
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    QList<QSize> out;
    for (const auto& [side, pm] : by_side_) out.append(pm.size());
    return out;
  }
  bool isNull() override { return by_side_.empty(); }
  QString key() const override { return QStringLiteral("vv_fixed"); }
  // Copying the map is cheap because QPixmap shares its data; the caller owns the new engine.
  QIconEngine* clone() const override { return new FixedIconEngine(by_side_); }

 private:
  QPixmap pick(const QSize& want) const {
    // Also protects the step back below, which would be invalid on an empty map.
    if (by_side_.empty() || want.isEmpty()) return {};
    const int side = std::max(want.width(), want.height());
    auto it = by_side_.lower_bound(side);
    if (it == by_side_.end()) --it;  // larger than any: the largest
    // An exact side is returned untouched. Otherwise a request for 40 is scaled down from 48, and
    // one for 300 is scaled up from 256 if that is the largest.
    if (it->first == side) return it->second;
    return it->second.scaled(want, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }

  // Keyed by side in pixels; pick needs the ascending order for its lower_bound search.
  std::map<int, QPixmap> by_side_;
};

}  // namespace

QIcon app_icon_qicon(std::string_view variant, const std::vector<int>& sizes) {
  const std::string name = "app-icon-" + tile_variant(variant);
  // This read also fills the text cache, so the renders below do not go back to disk.
  if (_read_svg("logo", name).isEmpty()) return QIcon();
  std::map<int, QPixmap> by_side;
  for (int s : sizes) by_side[s] = logo_pixmap(name, s, s, 1.0);
  // QIcon takes ownership of the engine.
  return QIcon(new FixedIconEngine(std::move(by_side)));
}

QStringList load_fonts() {
  // Each file goes to the font database once per process, whoever asks again.
  static std::map<fs::path, QStringList> registered;
  QStringList families;
  const fs::path dir = asset_dir() / "fonts";
  std::vector<fs::path> files;
  std::error_code ec;
  if (is_dir(dir)) {
    // The error_code forms end the scan on a failure instead of throwing; files gathered up to
    // then are still used.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path p = it->path();
      const std::string fname = p.filename().string();
      // The match is case-sensitive, and a file named just ".ttf" is left out.
      if (fname.size() > 4 && fname.compare(fname.size() - 4, 4, ".ttf") == 0) files.push_back(p);
    }
  }
  // Directory order is unspecified, so sorting keeps the order of the families stable.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    auto known = registered.find(f);
    if (known == registered.end()) {
      const int id = QFontDatabase::addApplicationFont(QString::fromStdString(f.string()));
      // A refused file is not remembered, so the next call tries it and logs it again.
      if (id < 0) {
        log("Font file skipped (the font database refused it): " + f.string(), "warning");
        continue;
      }
      known = registered.emplace(f, QFontDatabase::applicationFontFamilies(id)).first;
    }
    // Runs for files already registered too, so repeat calls return the full list.
    for (const QString& fam : known->second)
      if (!families.contains(fam)) families << fam;
  }
  const QString wanted = QString::fromLatin1(theme::MONO_FAMILIES[0].data(),
                                             static_cast<qsizetype>(theme::MONO_FAMILIES[0].size()));
  if (!families.contains(wanted))
    log("Monospace face '" + wanted.toStdString() + "' is not bundled in " + dir.string() +
            "; the wordmark, keycaps and numerals use the next available monospace face",
        "warning");
  return families;
}

void _set_asset_dir_override(std::optional<fs::path> dir) { dir_override() = std::move(dir); }

// Registered fonts are not forgotten here; load_fonts keeps its own record.
void _clear_caches() {
  svg_cache().clear();
  icon_cache().clear();
}

std::size_t _svg_cache_size() { return svg_cache().size(); }
std::size_t _icon_cache_size() { return icon_cache().size(); }

}  // namespace vv::assets
