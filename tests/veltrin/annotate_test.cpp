// The agent's mark-up: marks checked and turned into shapes in file pixels (scales, wire
// space, clamping, every refusal named), painted on a copy whose redactions sample the file's
// own pixels, saved as a new capture with the source's facts carried forward, and the source
// file left exactly as it was.
#include "veltrinvoice/veltrin/annotate.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QRandomGenerator>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <stdexcept>

#include "support/gui_app.h"
#include "support/log_files.h"
#include "support/test_env.h"

namespace vv::veltrin::annotate {
namespace {

using util::Json;

// For literals known to be valid JSON: the parse result is dereferenced without a check.
Json parse(const char* text) { return *util::parse_json(text); }

// For marks that must all be accepted; if one is refused, the first message is printed with the
// failure. A null wire means that no wire size was given.
std::vector<Shape> shapes_of(const char* marks, int w, int h, Json space = "file", Json wire = nullptr) {
  auto [shapes, errors] = build_shapes(parse(marks), w, h, space, wire);
  EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors.front());
  return shapes;
}

// For input that must be refused. One error is enough to leave the shape list empty, however many
// other marks are fine. The default size of 200 x 100 is the one quoted in the "lies outside"
// messages.
std::vector<std::string> errors_of(const Json& marks, int w = 200, int h = 100, Json space = "file",
                                   Json wire = nullptr) {
  auto [shapes, errors] = build_shapes(marks, w, h, space, wire);
  EXPECT_TRUE(shapes.empty());
  return errors;
}

// A shape is held as two points. For rectangles and redactions these are the top-left pixel and
// the last pixel inside, not one past it. The size is asserted, not just expected, so that a shape
// with too few points ends the helper before points[1] is read.
void expect_shape(const Shape& s, std::string_view tool, QPoint a, QPoint b, int width,
                  std::string_view color = "#EF4444") {
  EXPECT_EQ(s.tool, tool);
  ASSERT_EQ(s.points.size(), 2u) << s.tool;
  EXPECT_EQ(s.points[0], a) << s.tool;
  EXPECT_EQ(s.points[1], b) << s.tool;
  EXPECT_EQ(s.width, width) << s.tool;
  EXPECT_EQ(s.color, color) << s.tool;
}

// Every pixel a different colour, so any pixel that survives a redaction is recognisable.
QImage noise(int w, int h, quint32 seed = 5) {
  QImage img(w, h, QImage::Format_RGB32);
  // The fixed seed makes calls with the same size give the same picture, so a test can call
  // noise(200, 100) again to get the source's pixels without reading the file.
  QRandomGenerator rng(seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.setPixel(x, y, 0xFF000000u | (rng.generate() & 0xFFFFFFu));
  return img;
}

// Compares files as raw bytes rather than pixels, so even a rewrite that keeps the picture the
// same would show. A file that cannot be opened gives an empty string.
std::string bytes_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int files_in(const std::filesystem::path& dir) {
  // With the error code, a folder that was never made counts as 0 files instead of throwing.
  // Refused calls may leave the save folder uncreated.
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

TEST(Annotate, ABoxKeepsItsExactPixels) {
  const auto s = shapes_of(R"([{"type": "box", "rect": {"x": 10, "y": 20, "w": 100, "h": 50}}])", 1920, 1080);
  ASSERT_EQ(s.size(), 1u);
  // A width of 100 from x = 10 covers columns 10 to 109, and a height of 50 from y = 20 covers
  // rows 20 to 69. The width of 4 is the medium stroke, used when the mark names none.
  expect_shape(s[0], "rect", {10, 20}, {109, 69}, 4);
}

TEST(Annotate, StrokesGrowWithTheImage) {
  // The four sizes fit the longer side divided by 2400 and never less than 1: 1920 / 2400 = 0.8 is
  // raised to 1, 4800 / 2400 gives 2 and 12000 / 2400 gives 5.
  EXPECT_DOUBLE_EQ(stroke_scale(1920, 1080), 1.0);
  EXPECT_DOUBLE_EQ(stroke_scale(2400, 2400), 1.0);
  EXPECT_DOUBLE_EQ(stroke_scale(4800, 3000), 2.0);
  EXPECT_DOUBLE_EQ(stroke_scale(1400, 12000), 5.0);
  const char* marks = R"([
    {"type": "line", "from": {"x": 1, "y": 1}, "to": {"x": 9, "y": 9}, "width": "thin"},
    {"type": "line", "from": {"x": 1, "y": 1}, "to": {"x": 9, "y": 9}},
    {"type": "arrow", "from": {"x": 1, "y": 1}, "to": {"x": 9, "y": 9}, "width": "thick"},
    {"type": "highlight", "from": {"x": 1, "y": 1}, "to": {"x": 9, "y": 9}}])";
  // The widths stand in the order of the marks above: thin, medium by default, thick, and the
  // highlight's own band. At scale 1 they are 2, 4, 8 and 16; at scale 5 each is five times that,
  // so the 16 band becomes 80.
  struct Case {
    int w, h;
    std::array<int, 4> widths;
  };
  for (const Case& c : {Case{1920, 1080, {2, 4, 8, 16}}, Case{4800, 3000, {4, 8, 16, 32}},
                        Case{1400, 12000, {10, 20, 40, 80}}}) {
    const auto s = shapes_of(marks, c.w, c.h);
    ASSERT_EQ(s.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(s[i].width, c.widths[i]) << c.w << "x" << c.h << " #" << i;
  }
}

TEST(Annotate, UnderlinesAndHighlightsByRectangleOrByPoints) {
  const auto s = shapes_of(R"([
    {"type": "underline", "rect": {"x": 10, "y": 20, "w": 100, "h": 50}},
    {"type": "underline", "rect": {"x": 10, "y": 20, "w": 100, "h": 50},
     "from": {"x": 5, "y": 6}, "to": {"x": 50, "y": 60}},
    {"type": "underline", "rect": {"x": 10, "y": 20, "w": 100, "h": 50}, "from": {"x": 5, "y": 6}},
    {"type": "highlight", "rect": {"x": 10, "y": 20, "w": 100, "h": 50}, "color": "yellow"},
    {"type": "highlight", "from": {"x": 5, "y": 6}, "to": {"x": 50, "y": 6}},
    {"type": "redact", "rect": {"x": 10, "y": 20, "w": 100, "h": 50}, "style": "block"}])",
                           200, 100);
  ASSERT_EQ(s.size(), 6u);
  // The last row inside the rectangle is 20 + 50 - 1 = 69.
  expect_shape(s[0], "line", {10, 69}, {109, 69}, 4);  // along the bottom row
  expect_shape(s[1], "line", {5, 6}, {50, 60}, 4);     // points win over a rectangle
  expect_shape(s[2], "line", {10, 69}, {109, 69}, 4);  // one point alone is not enough
  // Band 50 (the rectangle's height), centre row 44, inset by half the band.
  expect_shape(s[3], "highlight", {35, 44}, {84, 44}, 50, "#F59E0B");
  // Points give no height to take a band from, so the highlight falls back to its standard width
  // of 16.
  expect_shape(s[4], "highlight", {5, 6}, {50, 6}, 16);
  expect_shape(s[5], "redact", {10, 20}, {109, 69}, 4);
  EXPECT_EQ(s[5].style, "block");
  // A thin highlight still gets the full band; a narrow one is inset by no more than half.
  const auto t = shapes_of(R"([{"type": "highlight", "rect": {"x": 10, "y": 20, "w": 6, "h": 3}}])", 200, 100);
  // Row 21 is the middle of rows 20 to 22. Half of the 16 band would be an inset of 8, which would
  // push the ends of a 6-pixel span past each other. They move in by 2 instead, from 10 and 15 to
  // 12 and 13, and keep their order.
  expect_shape(t[0], "highlight", {12, 21}, {13, 21}, 16);
}

TEST(Annotate, WireMarksAreScaledToTheFile) {
  const char* box = R"([{"type": "box", "rect": {"x": 100, "y": 100, "w": 10, "h": 10}}])";
  // The factor is 2560 / 1280 = 2 on both axes: the corner moves from 100 to 200 and the size from
  // 10 to 20, so the last pixel is 200 + 20 - 1 = 219. The stroke does not take this factor and
  // stays at 4.
  const auto s = shapes_of(box, 2560, 1440, "wire", Json::array({1280, 720}));
  expect_shape(s[0], "rect", {200, 200}, {219, 219}, 4);
  // Real sizes are cut to whole numbers first.
  EXPECT_EQ(shapes_of(box, 2560, 1440, "wire", Json::array({1280.9, 720.2}))[0].points[1], QPoint(219, 219));
  // Without a usable size the marks are file pixels.
  for (const Json& junk :
       {Json(nullptr), Json("1280x720"), Json::array({1280}), Json::array({0, 720}), Json::array({-1280, 720}),
        Json::array({true, 720}), Json::array({"1280", "720"}), Json::array({0.5, 720}),
        Json::array({std::numeric_limits<double>::infinity(), 720}), Json::object({{"width", 1280}, {"height", 720}})})
    EXPECT_EQ(shapes_of(box, 2560, 1440, "wire", junk)[0].points[0], QPoint(100, 100)) << junk.dump();
  // A size far beyond any real one scales the mark to nothing without overflowing anything.
  const auto tiny = shapes_of(box, 2560, 1440, "wire", Json::array({1e300, 1e300}));
  // The mark shrinks onto the top-left pixel and is still accepted: shapes_of would report any
  // refusal.
  EXPECT_EQ(tiny[0].points[0], QPoint(0, 0));
  // File space ignores a wire size.
  EXPECT_EQ(shapes_of(box, 2560, 1440, "file", Json::array({1280, 720}))[0].points[0], QPoint(100, 100));
}

TEST(Annotate, PointsAreClampedAndHugeCoordinatesStayHarmless) {
  const auto s = shapes_of(R"([
    {"type": "arrow", "from": {"x": 50, "y": 50}, "to": {"x": 5000, "y": 60}},
    {"type": "line", "from": {"x": 200, "y": 100}, "to": {"x": 1e300, "y": -1e300}},
    {"type": "box", "rect": {"x": -1e300, "y": -1e300, "w": 1e308, "h": 1e308}},
    {"type": "box", "rect": {"x": 190.5, "y": -5, "w": 1e300, "h": 10}}])",
                           200, 100);
  ASSERT_EQ(s.size(), 4u);
  // Each coordinate is clamped by itself: x drops from 5000 to the last column, 199, while y stays
  // 60. The arrow's direction therefore changes; it is not cut where it crosses the edge.
  expect_shape(s[0], "arrow", {50, 50}, {199, 60}, 4);
  expect_shape(s[1], "line", {199, 99}, {199, 0}, 4);  // on the edge counts as inside
  // The right and bottom edges, -1e300 + 1e308, still lie far beyond the image, so the box covers
  // all of it. Clamping has to come before any conversion to int, which could not hold such
  // values.
  expect_shape(s[2], "rect", {0, 0}, {199, 99}, 4);
  // Rows -5 to 4 lose the part above the image, which leaves 0 to 4.
  expect_shape(s[3], "rect", {190, 0}, {199, 4}, 4);  // 190.5 rounds to the even 190
}

TEST(Annotate, ColoursByNameOrHex) {
  // Names may have spaces around them and any mix of case, and amber, orange and yellow share one
  // value. A hex value is stricter: '#' and exactly six hex digits with no spaces around them. It
  // comes back in upper case, so equal colours compare equal as strings.
  for (const char* v : {"ORANGE", "  amber ", "#f59e0b", "#F59E0B", "Yellow"})
    EXPECT_EQ(color_hex(v), "#F59E0B") << v;
  EXPECT_EQ(color_hex("red"), "#EF4444");
  EXPECT_EQ(color_hex("blue"), "#4F8FF0");
  EXPECT_EQ(color_hex("#0a0B0c"), "#0A0B0C");
  for (const Json& bad : {Json("#f59e0"), Json("#f59e0bb"), Json("f59e0b"), Json("#g59e0b"), Json(" #f59e0b"),
                          Json(""), Json("   "), Json("purple"), Json(0xF59E0B), Json(nullptr), Json(true),
                          Json::array({"red"})})
    EXPECT_FALSE(color_hex(bad)) << bad.dump();
  // As a mark's colour: absent means red; a number is refused with the colour message.
  EXPECT_EQ(shapes_of(R"([{"type": "box", "rect": {"x": 1, "y": 1, "w": 5, "h": 5}}])", 50, 50)[0].color, "#EF4444");
  EXPECT_EQ(shapes_of(R"([{"type": "box", "rect": {"x": 1, "y": 1, "w": 5, "h": 5}, "color": "Black"}])", 50,
                      50)[0].color,
            "#15171C");
  EXPECT_EQ(errors_of(parse(R"([{"type": "box", "rect": {"x": 1, "y": 1, "w": 5, "h": 5}, "color": 16711680}])")),
            std::vector<std::string>{"mark 1: color must be one of red, amber, orange, yellow, green, blue, black, "
                                     "white or a #rrggbb value."});
}

TEST(Annotate, EveryRefusalNamesItsMark) {
  // The ending of the message depends on what geometry the type takes: box and redact need a
  // rectangle, arrow and line need two points, underline and highlight accept either.
  const std::string rect_need = " needs rect {x, y, w, h} (numbers, w and h > 0).";
  const std::string either_need = " needs rect {x, y, w, h} or from {x, y} + to {x, y} (numbers, w and h > 0).";
  const std::string points_need = " needs from {x, y} and to {x, y} (numbers).";
  // The literal is split after \x97 because a hex escape takes in all the hex digits that follow,
  // and would otherwise swallow the 100.
  const std::string outside = "mark 1: lies outside the image (200\xC3\x97" "100 file px).";
  const std::string types = " \xE2\x80\x94 use one of box, arrow, line, underline, highlight, redact.";
  // JSON text has no way to write infinity or NaN, so the cases that use them are built as values
  // instead of being parsed.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json mark;
    std::string error;
  };
  // Some cases sit right on a limit. A box at x = 200 starts one past the last column, 199, and
  // one at x = -10 with width 10 ends at column -1; both are outside. An arrow or line is judged
  // by its end points alone, so one that crosses the image with both ends outside is refused. Type
  // names must match in case, and a wrong type is quoted in Python's spelling, such as True or
  // None. A style of null is refused, whereas a missing style is accepted.
  const std::vector<Case> cases{
      {Json(5), "mark 1: must be an object."},
      {Json::array({"box"}), "mark 1: must be an object."},
      {parse(R"({"type": "circle"})"), "mark 1: unknown type 'circle'" + types},
      {parse(R"({"type": "Box"})"), "mark 1: unknown type 'Box'" + types},
      {parse(R"({"type": 7})"), "mark 1: unknown type 7" + types},
      {parse(R"({"type": true})"), "mark 1: unknown type True" + types},
      {parse(R"({"rect": {}})"), "mark 1: unknown type None" + types},
      {parse(R"({"type": "pen", "from": {"x": 1, "y": 1}, "to": {"x": 2, "y": 2}})"), "mark 1: unknown type 'pen'" + types},
      {parse(R"({"type": "box", "rect": {"x": 1, "y": 1, "w": 5, "h": 5}, "width": "huge"})"),
       "mark 1: width must be thin, medium or thick."},
      {parse(R"({"type": "box", "rect": {"x": 1, "y": 1, "w": 5, "h": 5}, "width": 4})"),
       "mark 1: width must be thin, medium or thick."},
      {parse(R"({"type": "box"})"), "mark 1: box" + rect_need},
      {parse(R"({"type": "redact", "rect": [1, 2, 3, 4]})"), "mark 1: redact" + rect_need},
      {parse(R"({"type": "box", "rect": {"x": 1, "y": 1, "w": 0, "h": 5}})"), "mark 1: box" + rect_need},
      {parse(R"({"type": "box", "rect": {"x": 1, "y": 1, "w": -5, "h": 5}})"), "mark 1: box" + rect_need},
      {parse(R"({"type": "box", "rect": {"x": true, "y": 1, "w": 5, "h": 5}})"), "mark 1: box" + rect_need},
      {parse(R"({"type": "box", "rect": {"x": "1", "y": 1, "w": 5, "h": 5}})"), "mark 1: box" + rect_need},
      {Json{{"type", "box"}, {"rect", {{"x", inf}, {"y", 1}, {"w", 5}, {"h", 5}}}}, "mark 1: box" + rect_need},
      {Json{{"type", "box"}, {"rect", {{"x", 1}, {"y", 1}, {"w", std::nan("")}, {"h", 5}}}}, "mark 1: box" + rect_need},
      {parse(R"({"type": "underline"})"), "mark 1: underline" + either_need},
      {parse(R"({"type": "highlight", "from": {"x": 1, "y": 1}})"), "mark 1: highlight" + either_need},
      {parse(R"({"type": "arrow", "from": {"x": 1, "y": 1}})"), "mark 1: arrow" + points_need},
      {parse(R"({"type": "line", "from": {"x": false, "y": 1}, "to": {"x": 2, "y": 2}})"), "mark 1: line" + points_need},
      {parse(R"({"type": "arrow", "from": [1, 1], "to": [2, 2]})"), "mark 1: arrow" + points_need},
      {Json{{"type", "arrow"}, {"from", {{"x", 1}, {"y", -inf}}}, {"to", {{"x", 2}, {"y", 2}}}},
       "mark 1: arrow" + points_need},
      {parse(R"({"type": "box", "rect": {"x": 200, "y": 0, "w": 10, "h": 10}})"), outside},
      {parse(R"({"type": "box", "rect": {"x": -10, "y": 0, "w": 10, "h": 10}})"), outside},
      {parse(R"({"type": "redact", "rect": {"x": 0, "y": -1e300, "w": 10, "h": 10}})"), outside},
      {parse(R"({"type": "arrow", "from": {"x": -10, "y": -10}, "to": {"x": 300, "y": 500}})"), outside},
      {parse(R"({"type": "line", "from": {"x": 201, "y": 5}, "to": {"x": 5, "y": 101}})"), outside},
      {parse(R"({"type": "redact", "rect": {"x": 1, "y": 1, "w": 5, "h": 5}, "style": "pixelate"})"),
       "mark 1: style must be blur or block."},
      {parse(R"({"type": "redact", "rect": {"x": 1, "y": 1, "w": 5, "h": 5}, "style": null})"),
       "mark 1: style must be blur or block."},
  };
  // Each bad mark is sent alone, so the message says mark 1. Higher positions are covered by
  // RefusalsWriteNothing.
  for (const Case& c : cases)
    EXPECT_EQ(errors_of(Json::array({c.mark})), std::vector<std::string>{c.error}) << c.mark.dump();

  // The list itself.
  for (const Json& not_list : {Json::object(), Json("box"), Json(nullptr), Json(3)})
    EXPECT_EQ(errors_of(not_list), std::vector<std::string>{"marks must be a list of mark objects."});
  EXPECT_EQ(errors_of(Json::array()), std::vector<std::string>{"marks must hold at least one mark."});
  const Json box = parse(R"({"type": "box", "rect": {"x": 1, "y": 1, "w": 5, "h": 5}})");
  Json many = Json::array();
  for (int i = 0; i < 40; ++i) many.push_back(box);
  // The limit includes 40 itself, and identical marks each count and each give a shape. With one
  // more, the whole list is refused with a single message that names no mark.
  EXPECT_EQ(build_shapes(many, 200, 100).first.size(), 40u);
  many.push_back(box);
  EXPECT_EQ(errors_of(many), std::vector<std::string>{"at most 40 marks per call."});
  // The word must match in case, and an explicit null does not stand for the default.
  for (const Json& space : {Json("screen"), Json("FILE"), Json(1), Json(nullptr)})
    EXPECT_EQ(errors_of(Json::array({box}), 200, 100, space),
              std::vector<std::string>{"coord_space must be \"file\" or \"wire\"."});
}

// Gives each test its own temporary folder with a 200 x 100 noise picture as the source. The save
// folder is separate and is only named here, not created, so the files found in it later come from
// annotate_file.
class AnnotateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion in SetUp keeps the test body from running, so no test tries to paint
    // without the application object.
    ASSERT_NE(test::gui_app(), nullptr);
    source_ = dir_ / "veltrin-20250101-120000-0badf00d.png";
    ASSERT_TRUE(noise(200, 100).save(QString::fromStdString(source_.string()), "PNG"));
    save_dir_ = dir_ / "out";
  }
  // Calls annotate_file with its default record builder; tests that need a broken one call the
  // function directly. A null source_info means that nothing is known about the source beyond its
  // file.
  Json run(const Json& marks, const Json& source_info = nullptr, Json space = "file", Json wire = nullptr) {
    return annotate_file(source_, marks, space, wire, save_dir_, source_info);
  }
  test::TempDir dir_;
  std::filesystem::path source_, save_dir_;
};

TEST_F(AnnotateFile, SavesAMarkedCopyAndLeavesTheSourceAlone) {
  const std::string before = bytes_of(source_);
  const Json r = run(parse(R"([
    {"type": "box", "rect": {"x": 10, "y": 20, "w": 100, "h": 50}},
    {"type": "underline", "rect": {"x": 10, "y": 80, "w": 50, "h": 5}, "color": "blue"},
    {"type": "arrow", "from": {"x": 150, "y": 10}, "to": {"x": 120, "y": 40}},
    {"type": "highlight", "rect": {"x": 120, "y": 60, "w": 40, "h": 10}}])"));
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(bytes_of(source_), before);
  // The expected order is not alphabetical, so this also checks that Json keeps keys in the order
  // they were inserted.
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "path", "info", "width", "height", "counts"}));
  EXPECT_EQ(r["width"], 200);
  EXPECT_EQ(r["height"], 100);
  // Counts go by the drawn tool, not by the word in the mark: the box is counted as rect and the
  // underline as line.
  EXPECT_EQ(r["counts"], parse(R"({"rect": 1, "line": 1, "arrow": 1, "highlight": 1})"));
  const std::filesystem::path out = r["path"].get<std::string>();
  EXPECT_EQ(out.parent_path(), save_dir_);
  EXPECT_EQ(out.filename().string().rfind("veltrin-", 0), 0u);
  EXPECT_EQ(out.extension(), ".png");
  EXPECT_NE(out, source_);
  const QImage copy(QString::fromStdString(out.string()));
  ASSERT_EQ(copy.size(), QSize(200, 100));
  // Row 45 lies between the box's top row, 20, and its bottom row, 69, so only the left edge can
  // have coloured this pixel.
  EXPECT_EQ(QColor(copy.pixel(10, 45)), QColor("#EF4444"));  // the box's left edge
  // PNG is lossless, so a pixel that no mark touched comes back with exactly the colour noise()
  // gave it.
  EXPECT_EQ(QColor(copy.pixel(5, 5)), QColor(noise(200, 100).pixel(5, 5)));  // untouched elsewhere
  // No source record was passed, so the ratio, source and region below are the values used when
  // there is nothing to carry forward.
  const Json& info = r["info"];
  EXPECT_EQ(info["quality"], "high");
  EXPECT_EQ(info["width"], 200);
  EXPECT_EQ(info["source_width"], 200);
  EXPECT_EQ(info["dpr"], 1.0);
  EXPECT_EQ(info["annotated"], true);
  EXPECT_EQ(info["redacted"], false);
  EXPECT_EQ(info["source"], "screen");
  EXPECT_EQ(info["region"], nullptr);
  test::save_screen(copy, "annotate_marked_copy");

  const Json box = run(parse(R"([{"type": "box", "rect": {"x": 10, "y": 20, "w": 100, "h": 50}}])"));
  // Tools that were not used are left out of the counts instead of being listed as zero.
  EXPECT_EQ(box["counts"], parse(R"({"rect": 1})"));
}

TEST_F(AnnotateFile, ACopyCarriesTheSourcesRedactionsScaleAndStitching) {
  const Json source_info = parse(R"({
    "width": 200, "height": 100, "dpr": 2.0, "quality": "mid", "region": {"x": 5, "y": 6, "w": 100, "h": 50},
    "redacted": true,
    "redactions": [{"x": 1, "y": 2, "w": 3, "h": 4}, "junk", {"x": 5.7, "y": "7", "w": null},
                   {"x": 1, "y": 2, "w": 3, "h": 4}],
    "annotated": false, "annotations": {}, "source": "window",
    "stitched": true, "pages": 7, "scrolled_px": 1234, "truncated": false, "restored": true})");
  const Json r = run(parse(R"([{"type": "redact", "rect": {"x": 10, "y": 20, "w": 100, "h": 50}}])"), source_info);
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  const Json& info = r["info"];
  // The source's list comes first, tidied: the string is dropped, 5.7 is cut to 5, "7" is read as
  // 7, and the null width and missing height become 0. The repeated entry appears once. The new
  // redaction follows at the end, with its size given back as w and h and not as a last pixel.
  EXPECT_EQ(info["redactions"], parse(R"([{"x": 1, "y": 2, "w": 3, "h": 4}, {"x": 5, "y": 7, "w": 0, "h": 0},
                                          {"x": 10, "y": 20, "w": 100, "h": 50}])"));
  EXPECT_EQ(info["redacted"], true);
  EXPECT_EQ(info["annotated"], true);
  EXPECT_EQ(info["dpr"], 2.0);
  EXPECT_EQ(info["region"], source_info["region"]);
  EXPECT_EQ(info["source"], "window");
  // Quality describes the new file, so the source's "mid" is not carried over.
  EXPECT_EQ(info["quality"], "high");
  for (const char* key : {"stitched", "pages", "scrolled_px", "truncated", "restored"})
    EXPECT_EQ(info[key], source_info[key]) << key;
  EXPECT_EQ(r["counts"], parse(R"({"redact": 1})"));

  // A boolean or junk ratio is not carried; the copy's own 1.0 stays. Nothing else is invented.
  const Json plain = run(parse(R"([{"type": "box", "rect": {"x": 1, "y": 1, "w": 5, "h": 5}}])"),
                         parse(R"({"dpr": true, "redactions": "none", "source": "elsewhere"})"));
  ASSERT_TRUE(plain.value("ok", false));
  EXPECT_EQ(plain["info"]["dpr"], 1.0);
  // A redactions value that is not a list counts as having none, so redacted stays false as well.
  EXPECT_EQ(plain["info"]["redactions"], Json::array());
  EXPECT_EQ(plain["info"]["redacted"], false);
  // An unknown word for the source is not copied; the record falls back to "screen".
  EXPECT_EQ(plain["info"]["source"], "screen");
  EXPECT_FALSE(plain["info"].contains("pages"));
}

TEST_F(AnnotateFile, WireMarksLandInFilePixels) {
  // Replaces the fixture's small source with one exactly twice the wire size, so the expected
  // numbers come out whole.
  QImage big(2560, 1440, QImage::Format_RGB32);
  big.fill(QColor("#336699"));
  ASSERT_TRUE(big.save(QString::fromStdString(source_.string()), "PNG"));
  const Json r = run(parse(R"([{"type": "redact", "rect": {"x": 100, "y": 100, "w": 10, "h": 10}}])"), nullptr,
                     "wire", Json::array({1280, 720}));
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  // The record holds file pixels, not the wire numbers the agent sent: 100 x 2 = 200 for the
  // corner and 10 x 2 = 20 for the size. Carried into a later copy, the entry needs no wire size
  // to be understood.
  EXPECT_EQ(r["info"]["redactions"], parse(R"([{"x": 200, "y": 200, "w": 20, "h": 20}])"));
}

TEST_F(AnnotateFile, ASmallRedactionKeepsNoneOfItsPicture) {
  // The mosaic must never be as fine as the region: a 5 x 3 region is not its own mosaic.
  const QImage original = noise(200, 100);
  // No style is given, so this tests the default redaction. The sizes go down to a single pixel,
  // where the result cannot be coarser than the region.
  const Json r = run(parse(R"([
    {"type": "redact", "rect": {"x": 30, "y": 30, "w": 5, "h": 3}},
    {"type": "redact", "rect": {"x": 60, "y": 40, "w": 12, "h": 10}},
    {"type": "redact", "rect": {"x": 100, "y": 20, "w": 20, "h": 9}},
    {"type": "redact", "rect": {"x": 150, "y": 50, "w": 1, "h": 1}}])"));
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  const QImage copy(QString::fromStdString(r["path"].get<std::string>()));
  // The number of blocks is the upper limit for two counts: the distinct colours inside the region
  // and the pixels that still match the source.
  struct Region {
    QRect rect;
    int blocks;
  };
  for (const Region& g : {Region{{30, 30, 5, 3}, 1}, Region{{60, 40, 12, 10}, 1}, Region{{100, 20, 20, 9}, 2},
                          Region{{150, 50, 1, 1}, 1}}) {
    std::set<QRgb> colours;
    int kept = 0;
    // QRect's bottom() and right() are the last row and column inside, hence <= in both loops.
    for (int y = g.rect.top(); y <= g.rect.bottom(); ++y)
      for (int x = g.rect.left(); x <= g.rect.right(); ++x) {
        // In a noise picture neighbouring pixels hardly ever share a colour, so a region that kept
        // its detail would show nearly as many colours as pixels. The 5 x 3 region has 15 pixels
        // and may show only one colour.
        colours.insert(copy.pixel(x, y));
        // A block painted in the colour of a sampled pixel matches the source at that pixel, so
        // one match for each block is allowed. That is also why the 1 x 1 region may keep its only
        // pixel.
        kept += copy.pixel(x, y) == original.pixel(x, y) ? 1 : 0;
      }
    // Flat blocks, at most one sampled pixel each: the region's picture is gone.
    EXPECT_LE(static_cast<int>(colours.size()), g.blocks) << g.rect.width() << "x" << g.rect.height();
    EXPECT_LE(kept, g.blocks) << g.rect.width() << "x" << g.rect.height();
  }
}

TEST_F(AnnotateFile, RedactionsSampleTheFileNeverAnotherMark) {
  // With a single colour in the whole source, any other colour inside the redaction must have come
  // from a mark.
  QImage grey(200, 100, QImage::Format_RGB32);
  grey.fill(QColor("#808080"));
  ASSERT_TRUE(grey.save(QString::fromStdString(source_.string()), "PNG"));
  // The arrow is listed first and runs along row 50, straight through the redacted rows 20 to 79.
  // The redaction has to cover it, and must not pick up its red while sampling.
  const Json r = run(parse(R"([
    {"type": "arrow", "from": {"x": 0, "y": 50}, "to": {"x": 199, "y": 50}, "width": "thick"},
    {"type": "redact", "rect": {"x": 50, "y": 20, "w": 100, "h": 60}}])"));
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  const QImage copy(QString::fromStdString(r["path"].get<std::string>()));
  // Every third pixel is enough, because the thick arrow is 8 pixels wide and cannot slip between
  // samples. The assertion stops at the first wrong pixel, which avoids hundreds of repeated
  // failures.
  for (int y = 20; y < 80; y += 3)
    for (int x = 50; x < 150; x += 3) ASSERT_EQ(QColor(copy.pixel(x, y)), QColor("#808080")) << x << "," << y;
  EXPECT_EQ(QColor(copy.pixel(10, 50)), QColor("#EF4444"));  // the arrow outside the redaction

  const QImage painted = render(grey, build_shapes(parse(R"([{"type": "box", "rect": {"x": 1, "y": 1, "w": 9, "h": 9}}])"),
                                                   200, 100)
                                          .first);
  // The input was RGB32, so the painted copy has a format of its own rather than the source's.
  EXPECT_EQ(painted.format(), QImage::Format_ARGB32_Premultiplied);
  EXPECT_DOUBLE_EQ(painted.devicePixelRatio(), 1.0);
  EXPECT_EQ(QColor(grey.pixel(1, 5)), QColor("#808080"));  // the input is not painted on
  // A null image gives a null image back, which a caller can test for.
  EXPECT_TRUE(render(QImage(), {}).isNull());
}

// The copy's record cannot be built: a plain record of the copy stands in for it, still
// carrying the source's facts forward, and the log says why.
TEST_F(AnnotateFile, AFailedRecordGivesAPlainOneThatStillCarriesTheSource) {
  // Takes any arguments, so it fits the Describe signature whatever that passes. The return type
  // has to be spelled out, since a body that only throws would otherwise be deduced as void.
  const Describe broken = [](auto&&...) -> Json { throw std::runtime_error("record broke"); };
  const Json marks = parse(R"([{"type": "box", "rect": {"x": 10, "y": 20, "w": 100, "h": 50}}])");
  const Json source_info = parse(R"({"dpr": 2.0, "region": {"x": 5, "y": 6, "w": 100, "h": 50},
    "redactions": [{"x": 1, "y": 2, "w": 3, "h": 4}], "source": "window", "stitched": true, "pages": 3})");
  // The log may already hold lines from earlier work in this process, so only those added after
  // this point are examined.
  const std::size_t lines_before = test::process_log_lines().size();
  const Json r = annotate_file(source_, marks, "file", nullptr, save_dir_, source_info, broken);
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_TRUE(std::filesystem::is_regular_file(r["path"].get<std::string>()));
  EXPECT_EQ(r["width"], 200);
  EXPECT_EQ(r["height"], 100);
  // The record is compared as a whole, so a missing or an extra field fails as well. The ratio,
  // region, source, redactions and stitching come from source_info; the sizes are the copy's own,
  // and quality is "high" despite the failure.
  EXPECT_EQ(r["info"], parse(R"({"width": 200, "height": 100, "source_width": 200, "source_height": 100,
    "dpr": 2.0, "quality": "high", "region": {"x": 5, "y": 6, "w": 100, "h": 50}, "redacted": true,
    "redactions": [{"x": 1, "y": 2, "w": 3, "h": 4}], "annotated": true, "annotations": {}, "source": "window",
    "stitched": true, "pages": 3})"));
  // The counts are empty, like the annotations in the plain record, even though a box was drawn
  // and saved.
  EXPECT_EQ(r["counts"], Json::object());
  int logged = 0;
  const std::vector<std::string> lines = test::process_log_lines();
  // The level and the reason must be on the same line, and exactly one such line is expected, so a
  // warning logged twice would fail too.
  for (std::size_t i = lines_before; i < lines.size(); ++i)
    logged += lines[i].find("[WARNING ]") != std::string::npos &&
              lines[i].find("annotate: capture_info failed: record broke") != std::string::npos;
  EXPECT_EQ(logged, 1);

  // Without a source record: the copy's own ratio, the screen, no region, nothing redacted.
  const Json bare = annotate_file(source_, marks, "file", nullptr, save_dir_, nullptr, broken);
  ASSERT_TRUE(bare.value("ok", false)) << bare.dump();
  EXPECT_EQ(bare["info"]["dpr"], 1.0);
  EXPECT_EQ(bare["info"]["source"], "screen");
  EXPECT_EQ(bare["info"]["region"], nullptr);
  EXPECT_EQ(bare["info"]["redacted"], false);
  EXPECT_FALSE(bare["info"].contains("pages"));
}

// A copy the encoder cannot hold (PNG stops at a width of 1,000,000 pixels): no path comes
// back, so the agent is told the copy was not saved, and nothing is written.
TEST_F(AnnotateFile, ACopyThatCannotBeEncodedIsNotSaved) {
  QImage strip(1'000'001, 2, QImage::Format_RGB32);
  strip.fill(QColor("#336699"));
  // The source is a BMP because a PNG could not hold this width either. Two rows keep the file
  // small, and reading it has to succeed so that the failure comes from saving the copy.
  const std::filesystem::path wide = dir_ / "veltrin-20250101-120000-00000001.bmp";
  ASSERT_TRUE(strip.save(QString::fromStdString(wide.string()), "BMP"));
  const std::size_t lines_before = test::process_log_lines().size();
  const Json r = annotate_file(wide, parse(R"([{"type": "box", "rect": {"x": 10, "y": 0, "w": 100, "h": 2}}])"),
                               "file", nullptr, save_dir_);
  // The whole object is compared, so a path or any other extra key in the answer would fail.
  EXPECT_EQ(r, Json({{"ok", false}, {"message", "VeltrinVoice couldn't save the marked copy."}}));
  EXPECT_EQ(files_in(save_dir_), 0);
  bool logged = false;
  // One matching line is enough here; the search again covers only what was logged since
  // lines_before.
  const std::vector<std::string> lines = test::process_log_lines();
  for (std::size_t i = lines_before; i < lines.size(); ++i)
    logged = logged || lines[i].find("failed to encode capture (quality=high)") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(AnnotateFile, RefusalsWriteNothing) {
  const std::string before = bytes_of(source_);
  // Good and bad marks alternate: 1 and 3 are fine, while 2, 4 and 5 are refused. The two good
  // ones must not be drawn on their own.
  const Json five = parse(R"([
    {"type": "box", "rect": {"x": 1, "y": 1, "w": 5, "h": 5}},
    {"type": "box"},
    {"type": "line", "from": {"x": 1, "y": 1}, "to": {"x": 5, "y": 5}},
    {"type": "oval"},
    {"type": "arrow", "from": {"x": -1, "y": -1}, "to": {"x": -5, "y": -5}}])");
  const Json r = run(five);
  // The refusals are joined into one message in list order, each with its own position counted
  // from 1, so the agent can correct all of them before calling again.
  EXPECT_EQ(r, Json({{"ok", false},
                     {"message", "Nothing was drawn \xE2\x80\x94 mark 2: box needs rect {x, y, w, h} (numbers, w and h "
                                 "> 0). mark 4: unknown type 'oval' \xE2\x80\x94 use one of box, arrow, line, underline, "
                                 "highlight, redact. mark 5: lies outside the image (200\xC3\x97" "100 file px)."}}));
  EXPECT_EQ(files_in(save_dir_), 0);

  const Json box = parse(R"([{"type": "box", "rect": {"x": 1, "y": 1, "w": 5, "h": 5}}])");
  const Json missing = annotate_file(dir_ / "gone.png", box, "file", nullptr, save_dir_);
  EXPECT_EQ(missing, Json({{"ok", false}, {"message", "VeltrinVoice couldn't read that capture file."}}));
  // The extension says PNG but the content does not, and the content decides. A missing file, a
  // text file and a folder all get the same message.
  test::write_text(dir_ / "text.png", "not a picture");
  EXPECT_EQ(annotate_file(dir_ / "text.png", box, "file", nullptr, save_dir_)["message"],
            "VeltrinVoice couldn't read that capture file.");
  EXPECT_EQ(annotate_file(dir_.path(), box, "file", nullptr, save_dir_)["message"],
            "VeltrinVoice couldn't read that capture file.");
  EXPECT_EQ(files_in(save_dir_), 0);

  // A captures folder that cannot be made: the copy is not saved, and the log says why.
  const std::size_t lines_before = test::process_log_lines().size();
  // A plain file stands where the parent folder would have to be, so creating "sub" fails whatever
  // rights the user has. Taking away write permission would not stop a test run as root.
  test::write_text(dir_ / "blocker", "a file where the folder should be");
  const Json blocked = annotate_file(source_, box, "file", nullptr, dir_ / "blocker" / "sub");
  EXPECT_FALSE(blocked["ok"]);
  // Only the start is compared, because the rest is the system's own error text and differs
  // between platforms.
  EXPECT_EQ(blocked["message"].get<std::string>().rfind("VeltrinVoice couldn't save the marked copy: ", 0), 0u)
      << blocked.dump();
  bool logged = false;
  const std::vector<std::string> lines = test::process_log_lines();
  for (std::size_t i = lines_before; i < lines.size(); ++i)
    logged = logged || (lines[i].find("[WARNING ]") != std::string::npos &&
                        lines[i].find("annotate: render/save failed: filesystem error") != std::string::npos);
  EXPECT_TRUE(logged);
  // Checked last, so it covers the refused marks as well as the failed save, which got as far as
  // reading the source.
  EXPECT_EQ(bytes_of(source_), before);
}

}  // namespace
}  // namespace vv::veltrin::annotate
