/*
 * Checks how artwork gets from the asset folder to the screen: a name is resolved to a file, its
 * SVG text is cached, and the text is rendered in a given colour, size and pixel ratio into a
 * second cache of pixmaps. The folder override and both caches are shared by the whole process, so
 * the fixture resets them around its tests. Some tests use the real artwork, others point the
 * override at a temporary folder to see what missing or damaged files give. Font loading reads
 * from the same folder and is checked through the faces the theme then resolves.
 */
#include "veltrinvoice/ui/assets.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QPainter>
#include <fstream>

#include "support/gui_app.h"
#include "support/test_env.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/util/rounding.h"

namespace vv::assets {
namespace {

namespace fs = std::filesystem;

// Every icon the system asks for, by name.
const char* const ICONS[] = {
    "chevron",     "mic",        "crop-frame", "download",  "cancel",           "history",        "search",
    "trash",       "image",      "expand",     "undo",      "confirm",          "stroke-width",   "minimize",
    "image-quality", "crosshair", "arrow",     "line",      "rectangle",        "pen",            "highlighter",
    "shield",      "sliders",    "text",       "voice-mode", "cleanup",         "vocabulary",     "context-profiles",
    "output-actions", "info",    "agent-bridge"};
// Names as asset_path takes them, without folder or extension.
const char* const LOGOS[] = {"mark", "mark-on-dark", "app-icon-light", "app-icon-dark", "app-icon-brand"};

// Gives each test the default folder and empty caches, which the exact cache counts below depend
// on.
class AssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes the framework skip the test body, so no pixmap is created without
    // an application.
    ASSERT_NE(test::gui_app(), nullptr);
    _set_asset_dir_override(std::nullopt);
    _clear_caches();
  }
  // A test may end with the override on its own temporary folder and the caches filled from it.
  // Both outlive the test object, so they are reset here too.
  void TearDown() override {
    _set_asset_dir_override(std::nullopt);
    _clear_caches();
  }
};

// Counts pixels with any coverage at all, faint antialiased edges included, not just fully opaque
// ones. Zero therefore means that nothing was painted. The count is in device pixels, so a 24 px
// icon at ratio 2 has up to 2304.
int opaque_pixels(const QPixmap& pm) {
  const QImage img = pm.toImage().convertToFormat(QImage::Format_ARGB32);
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) n += qAlpha(img.pixel(x, y)) > 0;
  return n;
}

TEST_F(AssetsTest, TheAssetFolderIsTheBuildOutputCopyBesideThePrograms) {
  const fs::path dir = asset_dir();
  // With no override set, the folder is found from where the running program lies, not from the
  // working directory.
  EXPECT_EQ(dir, fs::path(VV_TEST_EXE).parent_path() / "assets");
  EXPECT_TRUE(fs::is_directory(dir / "icons"));
  EXPECT_TRUE(fs::is_directory(dir / "logo"));
}

TEST(AssetDir, CandidatesFollowTheBuildProfile) {
  // The folder beside the program comes first in both profiles. The flag only picks the fallback:
  // the source tree when false, the share folder next to bin when true.
  EXPECT_EQ(asset_dir_candidates("/opt/vv/bin", false, "/src/vv"),
            (std::vector<fs::path>{"/opt/vv/bin/assets", "/src/vv/assets"}));
  EXPECT_EQ(asset_dir_candidates("/opt/vv/bin", true, "/src/vv"),
            (std::vector<fs::path>{"/opt/vv/bin/assets", "/opt/vv/share/veltrinvoice/assets"}));
}

TEST_F(AssetsTest, EveryIconTheSystemNamesExistsAndIsRecolourable) {
  for (const char* name : ICONS) {
    auto path = asset_path("icons", name);
    // Fatal, because the path is dereferenced on the next line.
    ASSERT_TRUE(path.has_value()) << name;
    // currentColor is the placeholder that takes the requested colour; an icon drawn in fixed
    // colours would ignore the theme.
    EXPECT_NE(test::read_text(*path).find("currentColor"), std::string::npos) << name;
  }
  for (const char* name : LOGOS) EXPECT_TRUE(asset_path("logo", name).has_value()) << name;
  EXPECT_FALSE(asset_path("icons", "no-such-icon").has_value());
}

TEST_F(AssetsTest, EveryIconRendersAtTheSizesInUseInBothThemes) {
  struct Size {
    double size, dpr;
  } sizes[] = {{24, 2.0}, {48, 2.0}, {21, 1.0}, {10, 2.0}, {30, 2.0}, {56, 1.0}, {16, 1.25}, {18, 1.5}};
  for (const char* colour : {"#23262D", "#E7EBF2"}) {
    for (const char* name : ICONS) {
      for (const auto& s : sizes) {
        const QPixmap pm = icon_pixmap(name, colour, s.size, s.dpr);
        // The pixmap's size is in device pixels, so the logical size is multiplied by the ratio
        // first: 16 at 1.25 gives 20, and 18 at 1.5 gives 27.
        const int px = static_cast<int>(util::round_half_even(s.size * s.dpr));
        ASSERT_EQ(pm.size(), QSize(px, px)) << name << " @" << s.size << "x" << s.dpr;
        EXPECT_DOUBLE_EQ(pm.devicePixelRatio(), s.dpr);
        EXPECT_GT(opaque_pixels(pm), 0) << name << " @" << s.size;
      }
    }
  }
}

TEST_F(AssetsTest, IconsPaintInTheColourAskedFor) {
  const QImage img = icon_pixmap("confirm", "#FF0000", 24, 2.0).toImage().convertToFormat(QImage::Format_ARGB32);
  int red = 0, other = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QRgb p = img.pixel(x, y);
      // Antialiased edge pixels are left out, since rounding at low alpha can shift their colour
      // channels; the nearly solid ones must be pure red.
      if (qAlpha(p) < 250) continue;
      (qRed(p) == 255 && qGreen(p) == 0 && qBlue(p) == 0 ? red : other)++;
    }
  EXPECT_GT(red, 50);
  EXPECT_EQ(other, 0);
  // A colour object is passed as its lower-case "#rrggbb" text.
  EXPECT_EQ(IconColor(QColor(0x4F, 0x8F, 0xF0, 10)).text, "#4f8ff0");
}

TEST_F(AssetsTest, EveryLogoRendersAsDrawnAtItsSizes) {
  for (const char* name : LOGOS) {
    for (int size : {16, 21, 32, 64, 96, 256}) {
      const QPixmap pm = logo_pixmap(name, size, size, 1.0);
      ASSERT_EQ(pm.size(), QSize(size, size)) << name;
      // At least about a fifth of the square must be covered, which is more than 51 pixels at size
      // 16, so a stray speck does not pass as a logo.
      EXPECT_GT(opaque_pixels(pm), size * size / 5) << name << " " << size;
    }
  }
  const QPixmap mark = mark_pixmap(false, 21, 2.0);
  EXPECT_EQ(mark.size(), QSize(42, 42));
  // The flag selects the drawing for dark backgrounds. The images are compared by their pixels,
  // and the next check makes sure that the two drawings really differ.
  EXPECT_EQ(mark_pixmap(true, 96, 1.0).toImage(), logo_pixmap("mark-on-dark", 96, 96, 1.0).toImage());
  EXPECT_NE(mark_pixmap(true, 96, 1.0).toImage(), mark_pixmap(false, 96, 1.0).toImage());
}

TEST_F(AssetsTest, SizesRoundHalfToEven) {
  // The ties show the rule: 11 x 1.5 = 16.5 goes down to 16, while 13 x 1.5 = 19.5 goes up to 20.
  // 11 x 1.25 = 13.75 is plain rounding, and 0.2 would round to 0 but is held at one pixel.
  struct Case {
    double size, dpr;
    int px;
  } cases[] = {{11, 1.25, 14}, {11, 1.5, 16}, {13, 1.5, 20}, {24, 2.0, 48}, {0.2, 1.0, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(icon_pixmap("mic", "#000000", c.size, c.dpr).size(), QSize(c.px, c.px)) << c.size << "x" << c.dpr;
    EXPECT_EQ(logo_pixmap("mark", c.size, c.size, c.dpr).size(), QSize(c.px, c.px));
  }
}

TEST_F(AssetsTest, AMissingIconIsATransparentPixmapOfTheLogicalSizeAtRatioOne) {
  const QPixmap pm = icon_pixmap("no-such-icon", "#000000", 24, 2.0);
  // The ratio of 2 is not applied to the placeholder: it is 24 x 24, not 48 x 48.
  EXPECT_EQ(pm.size(), QSize(24, 24));
  EXPECT_DOUBLE_EQ(pm.devicePixelRatio(), 1.0);
  EXPECT_EQ(opaque_pixels(pm), 0);
  EXPECT_FALSE(icon("no-such-icon", "#000000").isNull());
  // A logo placeholder follows the same rule, and its height of 0 is raised to 1 because a pixmap
  // with no height would be null.
  EXPECT_EQ(logo_pixmap("no-such-logo", 40, 0, 2.0).size(), QSize(40, 1));
}

TEST_F(AssetsTest, TheIconCacheKeysOnColourSizeAndRatio) {
  const QPixmap dark = icon_pixmap("mic", "#15171C");
  EXPECT_EQ(_icon_cache_size(), 1u);
  const QPixmap light = icon_pixmap("mic", "#F3F5F8");
  EXPECT_EQ(_icon_cache_size(), 2u);
  // Equal cache keys mean that both pixmaps share the same data, so the second request was served
  // from the cache and not rendered again.
  EXPECT_EQ(icon_pixmap("mic", "#15171C").cacheKey(), dark.cacheKey());
  EXPECT_NE(light.cacheKey(), dark.cacheKey());
  icon_pixmap("mic", "#15171C", 24.6);  // the fraction of a size is not part of the key
  EXPECT_EQ(_icon_cache_size(), 2u);
  // A third entry appears because the default ratio used above is not 1.0.
  icon_pixmap("mic", "#15171C", 24, 1.0);
  EXPECT_EQ(_icon_cache_size(), 3u);
  // One SVG text serves every colour and size.
  EXPECT_EQ(_svg_cache_size(), 1u);
}

TEST_F(AssetsTest, CachesAreBounded) {
  // 40 sizes (8 to 47) times 15 ratios (1.0 to 2.4) make 600 different keys, enough to run past
  // the limit.
  for (int i = 0; i < 600; ++i) icon_pixmap("mic", "#000000", 8 + i % 40, 1.0 + (i / 40) * 0.1);
  EXPECT_EQ(_icon_cache_size(), ICON_CACHE_SIZE);
  // Names that are not found take up places in the SVG cache as well, so the limit must hold for
  // misses too.
  for (int i = 0; i < 300; ++i) icon_pixmap("missing-" + std::to_string(i), "#000000");
  EXPECT_EQ(_svg_cache_size(), SVG_CACHE_SIZE);
}

TEST_F(AssetsTest, AppIconTilesAndAnUnknownVariant) {
  for (const char* v : {"light", "dark", "brand"}) EXPECT_EQ(app_icon_pixmap(v, 64, 1.0).size(), QSize(64, 64));
  // An unknown variant falls back to the brand tile; the next line shows that this tile is not the
  // same as the dark one.
  EXPECT_EQ(app_icon_pixmap("sepia", 64, 1.0).toImage(), app_icon_pixmap("brand", 64, 1.0).toImage());
  EXPECT_NE(app_icon_pixmap("dark", 64, 1.0).toImage(), app_icon_pixmap("brand", 64, 1.0).toImage());
  const QIcon multi = app_icon_qicon();
  ASSERT_FALSE(multi.isNull());
  const QList<QSize> sizes = multi.availableSizes();
  for (int s : {16, 24, 32, 48, 64, 128, 256}) EXPECT_TRUE(sizes.contains(QSize(s, s))) << s;
  // The multi-size icon is built from the dark tile. Asking at ratio 1.0 for a size it holds
  // returns that pixmap unscaled.
  EXPECT_EQ(multi.pixmap(QSize(48, 48), 1.0).toImage(), app_icon_pixmap("dark", 48, 1.0).toImage());
}

TEST_F(AssetsTest, MissingAndBrokenArtworkNeverFails) {
  test::TempDir dir;
  // The markup stops in the middle of an attribute, so the file can be read but not parsed.
  test::write_text(dir / "icons" / "broken.svg", "<svg xmlns='http://www.w3.org/2000/svg'><path d=");
  // The length is given because the bytes contain NULs; without it the string would end at the
  // first one.
  test::write_text(dir / "icons" / "binary.svg", std::string("\x89PNG\r\n\x1a\n\0\0garbage", 18));
  _set_asset_dir_override(dir.path());
  // "mic" stands for the plainly missing file here, since the temporary folder has no such icon.
  for (const char* name : {"broken", "binary", "mic"}) {
    const QPixmap pm = icon_pixmap(name, "#000000", 24, 2.0);
    EXPECT_FALSE(pm.isNull()) << name;
    EXPECT_EQ(opaque_pixels(pm), 0) << name;
  }
  EXPECT_EQ(icon_pixmap("broken", "#000000", 24, 2.0).size(), QSize(48, 48));  // read, but paints nothing
  // There is no logo folder at all, yet the tile still has the requested size.
  EXPECT_EQ(app_icon_pixmap("dark", 32, 1.0).size(), QSize(32, 32));
  // Without its tile the application icon is empty, so the start-up can use the logo file.
  EXPECT_TRUE(app_icon_qicon().isNull());
}

TEST_F(AssetsTest, AnIconAddedAfterItWasFoundMissingStaysMissingUntilRestart) {
  test::TempDir dir;
  _set_asset_dir_override(dir.path());
  EXPECT_EQ(opaque_pixels(icon_pixmap("late", "#000000", 24, 1.0)), 0);
  fs::create_directories(dir / "icons");
  fs::copy_file(fs::path(VV_TEST_EXE).parent_path() / "assets" / "icons" / "mic.svg", dir / "icons" / "late.svg");
  EXPECT_TRUE(asset_path("icons", "late").has_value());
  // The path is found by now, but the remembered miss in the SVG cache wins. Size 20 instead of 24
  // matters: it is a new pixmap key, so the result cannot come from the pixmap cached above.
  EXPECT_EQ(opaque_pixels(icon_pixmap("late", "#000000", 20, 1.0)), 0);
  _clear_caches();  // as a restart would
  EXPECT_GT(opaque_pixels(icon_pixmap("late", "#000000", 20, 1.0)), 0);
}

// ---- fonts ------------------------------------------------------------------------------

TEST_F(AssetsTest, TheBundledMonospaceFaceRegistersOnceAndIsUsedByName) {
  if (!fs::exists(asset_dir() / "fonts" / "JetBrainsMono-Regular.ttf"))
    GTEST_SKIP() << "fonts-jetbrains-mono was not installed when this build was configured";
  QStringList families = load_fonts();
  // Four files of one family: the family is listed once (the medium and semi-bold files also
  // carry a family name of their own).
  EXPECT_EQ(families.count("JetBrains Mono"), 1) << families.join("|").toStdString();
  // removeDuplicates returns how many entries it removed, so 0 means that the list had no repeats.
  EXPECT_EQ(families.removeDuplicates(), 0);
  const int before = QFontDatabase::families().size();
  EXPECT_EQ(load_fonts(), families);  // asked again: same answer, nothing registered twice
  EXPECT_EQ(QFontDatabase::families().size(), before);
  // QFontInfo reports the face really chosen, not the one asked for, so a silent substitution
  // would show here.
  EXPECT_EQ(QFontInfo(theme::mono_font(14)).family(), "JetBrains Mono");
  EXPECT_TRUE(QFontInfo(theme::mono_font(14)).fixedPitch());
  // The style name tells that the medium file itself is matched.
  EXPECT_EQ(QFontInfo(theme::mono_font(14, QFont::Medium)).styleName(), "Medium");
  EXPECT_EQ(QFontInfo(theme::mono_font(14, QFont::Bold)).styleName(), "Bold");
}

TEST_F(AssetsTest, WithoutBundledFontsNothingRegistersAndAWarningSaysSo) {
  test::TempDir dir;
  _set_asset_dir_override(dir.path());
  testing::internal::CaptureStderr();
  EXPECT_TRUE(load_fonts().isEmpty());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Monospace face 'JetBrains Mono' is not bundled"), std::string::npos) << err;

  // A file that is not a font is skipped with a warning.
  test::write_text(dir / "fonts" / "fake.ttf", "not a font");
  test::write_text(dir / "fonts" / "notes.txt", "ignored");
  // The first capture ended when its text was fetched, so a new one is needed for the second
  // warning.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(load_fonts().isEmpty());
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Font file skipped"), std::string::npos) << err;
  // The monospace stack still yields a usable fixed-pitch face.
  EXPECT_FALSE(QFontInfo(theme::mono_font(14)).family().isEmpty());
}

TEST_F(AssetsTest, IconAndLogoSheetScreenshots) {
  for (const char* mode : {"light", "dark"}) {
    // The theme manager is shared by the process; the mode is set back to "system" after the loop
    // so later tests do not inherit it.
    theme::manager().set_mode(mode);
    const int cols = 8, cell = 64;
    // Rounds up to whole rows: 31 icons in 8 columns give (31 + 7) / 8 = 4. The sheet is then 512
    // x 396, the last 140 pixels being the strip for the logos.
    const int rows = (static_cast<int>(std::size(ICONS)) + cols - 1) / cols;
    QImage img(cols * cell, rows * cell + 140, QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(1.0);
    img.fill(theme::color("window_bg"));
    QPainter p(&img);
    for (int i = 0; i < static_cast<int>(std::size(ICONS)); ++i) {
      const int x = (i % cols) * cell, y = (i / cols) * cell;
      // Each cell shows the icon at three sizes in three theme colours, placed so that they do not
      // overlap.
      p.drawPixmap(x + 8, y + 8, icon_pixmap(ICONS[i], theme::color("slot_icon"), 24, 1.0));
      p.drawPixmap(x + 36, y + 12, icon_pixmap(ICONS[i], theme::color("nav_icon"), 16, 1.0));
      p.drawPixmap(x + 8, y + 38, icon_pixmap(ICONS[i], theme::color("accent"), 21, 1.0));
    }
    int x = 8;
    const int y = rows * cell + 8;
    p.drawPixmap(x, y, mark_pixmap(theme::is_dark(), 64, 1.0));
    x += 80;
    for (const char* v : {"light", "dark", "brand"}) {
      p.drawPixmap(x, y, app_icon_pixmap(v, 96, 1.0));
      // The small tile is lowered by 64 so that its bottom edge lines up with that of the 96 px
      // one.
      p.drawPixmap(x + 100, y + 64, app_icon_pixmap(v, 32, 1.0));
      x += 140;
    }
    // Painting must end before the image is handed on for saving.
    p.end();
    EXPECT_FALSE(test::save_screen(img, std::string("icons_") + mode).empty());
  }
  theme::manager().set_mode("system");
}

}  // namespace
}  // namespace vv::assets
