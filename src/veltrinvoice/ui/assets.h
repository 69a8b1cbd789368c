#pragma once
// The program's vector artwork as pixmaps and icons, and its own font faces. Icons are drawn
// with `currentColor`, replaced here by any colour, so one file serves both themes. Nothing
// here fails on a missing or bad asset: it renders as a transparent pixmap of the requested
// size. GUI thread only; the caches are unguarded.
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vv::assets {

inline constexpr std::size_t SVG_CACHE_SIZE = 256;
inline constexpr std::size_t ICON_CACHE_SIZE = 512;

// An icon colour: a colour becomes its "#rrggbb" form, text is used unchanged.
struct IconColor {
  IconColor(const QColor& c) : text(c.name(QColor::HexRgb).toStdString()) {}
  IconColor(const char* t) : text(t ? t : "") {}
  IconColor(std::string t) : text(std::move(t)) {}
  IconColor(std::string_view t) : text(t) {}
  IconColor(const QString& t) : text(t.toStdString()) {}
  std::string text;
};

// Registers every ".ttf" of the asset folder's `fonts` (ascending path order) and returns the
// families, each once. A file is registered with the toolkit only the first time it is seen.
// Logs a warning when the first monospace family is not among them (the fallback faces paint).
QStringList load_fonts();

// The asset folder: the first existing of the candidates, else the first candidate.
std::filesystem::path asset_dir();
// The candidates in lookup order: the build output beside the program, then (packaged build)
// the install's data folder, then (source run) the checkout's own `assets`.
std::vector<std::filesystem::path> asset_dir_candidates(const std::filesystem::path& exe_dir, bool packaged,
                                                        const std::filesystem::path& source_dir);

// `{folder}/{name}.svg` inside the asset folder, or none when that file does not exist.
std::optional<std::filesystem::path> asset_path(std::string_view folder, std::string_view name);

// The recoloured icon, size x size logical pixels at the given device-pixel ratio (cached).
QPixmap icon_pixmap(std::string_view name, const IconColor& colour, double size = 24, double dpr = 2.0);
QIcon icon(std::string_view name, const IconColor& colour, double size = 24, double dpr = 2.0);

// A logo as drawn (not recoloured), rendered afresh on each call.
QPixmap logo_pixmap(std::string_view name, double width, double height, double dpr = 2.0);
// `mark-on-dark` when dark, else `mark`, square.
QPixmap mark_pixmap(bool dark, double size = 64, double dpr = 2.0);
// The tile `app-icon-{variant}` for "light", "dark" and "brand"; anything else gives "brand".
QPixmap app_icon_pixmap(std::string_view variant = "brand", double size = 64, double dpr = 2.0);
// One icon with a pixmap of the tile per size, each at ratio 1.0. Null when the tile's file
// is missing, so the start-up can fall back to the logo file of the platform identity.
QIcon app_icon_qicon(std::string_view variant = "dark", const std::vector<int>& sizes = {16, 24, 32, 48, 64, 128, 256});

// Rendering of SVG text over w x h logical pixels at ratio r; empty text gives a transparent
// max(1, w) x max(1, h) pixmap at ratio 1.
QPixmap _render(const QByteArray& svg, double w, double h, double r);

// For tests: point the asset folder somewhere else (none restores the lookup) and empty the
// caches, as a restart would.
void _set_asset_dir_override(std::optional<std::filesystem::path> dir);
void _clear_caches();
std::size_t _svg_cache_size();
std::size_t _icon_cache_size();

}  // namespace vv::assets
