/*
 * Turns a list of mark records into shapes and paints them on a copy of a saved capture.
 * annotate_file drives the work: it reads the image, has build_shapes check the marks and convert
 * them to file pixels, has render paint them, saves the result as a new capture and builds the
 * record that goes with it. Each stage that fails ends the call with a failure object, except the
 * record stage, which falls back to a plain record because the file already exists by then. The
 * validation helpers return an empty optional instead of throwing, and build_shapes turns that
 * into a message naming the mark by its one-based position.
 */
#include "veltrinvoice/veltrin/annotate.h"

#include <QImageReader>
#include <QPainter>
#include <QRectF>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/rounding.h"
#include "veltrinvoice/util/unicode.h"
#include "veltrinvoice/veltrin/capture.h"
#include "veltrinvoice/veltrin/overlay.h"  // capture.h holds overlays by QPointer
#include "veltrinvoice/veltrin/storage.h"

namespace vv::veltrin::annotate {

namespace {

using util::Json;

constexpr std::string_view TIMES = "\xC3\x97";   // ×
constexpr std::string_view DASH = "\xE2\x80\x94";  // —
// Highlighter thickness in pixels before stroke_scale is applied. It is the full thickness of a
// from/to highlight and the least thickness of a rect highlight.
constexpr int HIGHLIGHT_BASE = 16;

// A JSON number that is finite; booleans are not numbers.
std::optional<double> number(const Json& map, std::string_view key) {
  const Json& v = util::field(map, key);
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Values as the mark gave them, possibly fractional and still in the caller's coordinate space;
// build_shapes applies the wire scale.
struct RectF {
  double x, y, w, h;
};
struct PointF {
  double x, y;
};

std::optional<RectF> rect_of(const Json& mark) {
  const Json& r = util::field(mark, "rect");
  if (!r.is_object()) return std::nullopt;
  const auto x = number(r, "x"), y = number(r, "y"), w = number(r, "w"), h = number(r, "h");
  // A negative or zero size is refused rather than flipped, so later code can rely on x + w lying
  // to the right of x.
  if (!x || !y || !w || !h || !(*w > 0) || !(*h > 0)) return std::nullopt;
  return RectF{*x, *y, *w, *h};
}

std::optional<PointF> point_of(const Json& mark, std::string_view key) {
  const Json& p = util::field(mark, key);
  if (!p.is_object()) return std::nullopt;
  const auto x = number(p, "x"), y = number(p, "y");
  if (!x || !y) return std::nullopt;
  return PointF{*x, *y};
}

std::string joined(const auto& names, std::string_view sep) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += sep;
    out += n;
  }
  return out;
}

std::string mark_types_text() { return joined(MARK_TYPES, ", "); }

std::string color_names_text() {
  std::vector<std::string_view> names;
  for (const auto& [name, hex] : COLOR_NAMES) names.push_back(name);
  return joined(names, ", ");
}

std::string printed_type(const Json& type) {
  if (type.is_string()) return "'" + type.get<std::string>() + "'";
  return util::printed_form(type);
}

// A missing width means medium. A width that is present but not text, or not one of the listed
// names, gives no value, so the caller reports it instead of silently using the default.
std::optional<int> width_value(const Json& mark) {
  const Json& w = util::field(mark, "width");
  if (!mark.contains("width")) return WIDTHS[1].second;
  if (!w.is_string()) return std::nullopt;
  for (const auto& [name, px] : WIDTHS)
    if (w.get<std::string>() == name) return px;
  return std::nullopt;
}

// The result is at least 1, so a stroke can't round away to nothing. For a 3840 x 2160 image the
// scale is 1.6, and a 16 px highlight becomes 25.6, rounded to 26.
int scaled_px(double px, double scale) {
  // Both factors are small and positive (scale comes from a real image's size).
  return static_cast<int>(std::max<std::int64_t>(1, util::round_half_even(px * scale)));
}

// Rounded, then kept on the image; saturating, so no value reaches an out-of-range cast.
QPoint clamp_point(double x, double y, int width, int height) {
  // The last valid column is width - 1, so on a 100 px wide image x = 100 lands on 99. The inner
  // max keeps the upper bound from falling below the lower one, which std::clamp requires.
  const std::int64_t rx = std::clamp<std::int64_t>(util::round_half_even(x), 0, std::max(width - 1, 0));
  const std::int64_t ry = std::clamp<std::int64_t>(util::round_half_even(y), 0, std::max(height - 1, 0));
  return {static_cast<int>(rx), static_cast<int>(ry)};
}

// The far edges count as inside: a point at exactly x == width is accepted here, and clamp_point
// then moves it to the last column.
bool outside_point(PointF p, int width, int height) { return p.x < 0 || p.y < 0 || p.x > width || p.y > height; }

std::string outside_text(int i, int width, int height) {
  return "mark " + std::to_string(i) + ": lies outside the image (" + std::to_string(width) + std::string(TIMES) +
         std::to_string(height) + " file px).";
}

// Whole numbers above 0 from [w, h]; real values are cut toward zero in double first, so a
// huge or fractional value never meets an integer conversion.
std::optional<std::pair<double, double>> wire_dims(const Json& wire_size) {
  if (!wire_size.is_array() || wire_size.size() != 2) return std::nullopt;
  double dims[2];
  for (std::size_t k = 0; k < 2; ++k) {
    const Json& v = wire_size[k];
    if (!v.is_number()) return std::nullopt;
    // Truncation comes before the range check, so [1280.9, 720] is taken as 1280 x 720, while a
    // side of 0.5 becomes 0 and makes the whole size unusable.
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < 1) return std::nullopt;
    dims[k] = d;
  }
  return std::make_pair(dims[0], dims[1]);
}

// Reduces a rectangle to four integer members, with 0 for a member that has no integer value.
// Dropping other members and fixing the number type lets annotate_file compare rectangles for
// equality.
Json int_rect(const Json& r) {
  auto part = [&](std::string_view key) -> std::int64_t {
    return util::to_integer(util::field(r, key)).value_or(0);
  };
  Json out = Json::object();
  out["x"] = part("x");
  out["y"] = part("y");
  out["w"] = part("w");
  out["h"] = part("h");
  return out;
}

Json failure(std::string message) {
  Json out = Json::object();
  out["ok"] = false;
  out["message"] = std::move(message);
  return out;
}

}  // namespace

double stroke_scale(int width, int height) {
  return std::max(1.0, static_cast<double>(std::max(width, height)) / STROKE_REF_EDGE);
}

// Names are compared after trimming and lower-casing, but the hex form is checked on the raw text,
// so it must be exactly seven characters with no blanks around it. "#ff8800" comes back as
// "#FF8800".
std::optional<std::string> color_hex(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string raw = value.get<std::string>();
  const std::string name = util::to_lower(util::trim(raw));
  if (name.empty()) return std::nullopt;
  for (const auto& [n, hex] : COLOR_NAMES)
    if (name == n) return std::string(hex);
  if (raw.size() != 7 || raw[0] != '#') return std::nullopt;
  std::string out = "#";
  for (std::size_t k = 1; k < 7; ++k) {
    const char c = raw[k];
    // The character functions are undefined for negative values other than EOF, and char may be
    // signed, so the byte is cast first. This matters for non-ASCII text.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// Problems with the list itself or with the coordinate space return at once. Problems inside a
// mark are collected and the loop goes on, so one reply can name several faulty marks; each mark
// adds at most one message, for the first check it fails.
std::pair<std::vector<Shape>, std::vector<std::string>> build_shapes(const Json& marks, int width, int height,
                                                                     const Json& coord_space, const Json& wire_size) {
  std::vector<Shape> shapes;
  std::vector<std::string> errors;
  if (!marks.is_array()) return {{}, {"marks must be a list of mark objects."}};
  if (marks.empty()) return {{}, {"marks must hold at least one mark."}};
  if (marks.size() > static_cast<std::size_t>(MARKS_MAX))
    return {{}, {"at most " + std::to_string(MARKS_MAX) + " marks per call."}};
  const bool file_space = coord_space.is_string() && coord_space.get<std::string>() == COORD_SPACES[0];
  const bool wire_space = coord_space.is_string() && coord_space.get<std::string>() == COORD_SPACES[1];
  if (!file_space && !wire_space) return {{}, {"coord_space must be \"file\" or \"wire\"."}};
  double sx = 1.0, sy = 1.0;
  if (wire_space) {
    if (const auto dims = wire_dims(wire_size)) {
      // Each axis has its own factor. A 3840 x 2160 file shown as a [1280, 720] wire copy gives 3
      // for both, so a mark at x = 100 is drawn at x = 300.
      sx = static_cast<double>(width) / dims->first;
      sy = static_cast<double>(height) / dims->second;
    }
  }
  // Stroke widths depend on the file's own size, not on the coordinate space, so the same mark
  // gets the same thickness whether it is given in file or wire units.
  const double scale = stroke_scale(width, height);
  const int highlight_px = scaled_px(HIGHLIGHT_BASE, scale);

  int i = 0;
  for (const Json& mark : marks) {
    ++i;
    const std::string at = "mark " + std::to_string(i) + ": ";
    if (!mark.is_object()) {
      errors.push_back(at + "must be an object.");
      continue;
    }
    const Json& type_v = util::field(mark, "type");
    std::string type;
    // The type is left empty unless it matches a listed name exactly, case included; the check
    // below relies on that.
    if (type_v.is_string())
      for (std::string_view t : MARK_TYPES)
        if (type_v.get<std::string>() == t) type = std::string(t);
    if (type.empty()) {
      errors.push_back(at + "unknown type " + printed_type(type_v) + " " + std::string(DASH) + " use one of " +
                       mark_types_text() + ".");
      continue;
    }
    // Only an absent color takes the default. An explicit null goes to color_hex, which rejects
    // it.
    const std::optional<std::string> color =
        color_hex(mark.contains("color") ? mark.at("color") : Json(std::string(DEFAULT_COLOR_NAME)));
    if (!color) {
      errors.push_back(at + "color must be one of " + color_names_text() + " or a #rrggbb value.");
      continue;
    }
    const std::optional<int> base_width = width_value(mark);
    if (!base_width) {
      errors.push_back(at + "width must be thin, medium or thick.");
      continue;
    }
    const int stroke = scaled_px(*base_width, scale);

    const auto from = point_of(mark, "from");
    const auto to = point_of(mark, "to");
    // Underline and highlight accept either form. When both end points are usable they win over a
    // rect; with only one usable point, the mark is treated as a rect mark and needs a valid rect.
    const bool by_rect = type == "box" || type == "redact" ||
                         ((type == "underline" || type == "highlight") && !(from && to));
    if (by_rect) {
      const auto r = rect_of(mark);
      if (!r) {
        const std::string need = (type == "box" || type == "redact")
                                     ? "rect {x, y, w, h}"
                                     : "rect {x, y, w, h} or from {x, y} + to {x, y}";
        errors.push_back(at + type + " needs " + need + " (numbers, w and h > 0).");
        continue;
      }
      const double x = r->x * sx, y = r->y * sy, w = r->w * sx, h = r->h * sy;
      // Only a rectangle that misses the image entirely is refused. One that overlaps it partly
      // passes and is cut to the image by the clamps below.
      if (x >= width || y >= height || x + w <= 0 || y + h <= 0) {
        errors.push_back(outside_text(i, width, height));
        continue;
      }
      // A rectangle inside the image keeps its exact pixels.
      const QPoint p0 = clamp_point(x, y, width, height);
      // The second corner is the last pixel covered, not one past it: x = 10 with w = 5 gives
      // corners 10 and 14, which is five columns.
      const QPoint p1 = clamp_point(x + w - 1, y + h - 1, width, height);
      if (type == "box") {
        shapes.emplace_back(std::string(RECT), *color, stroke, std::vector<QPoint>{p0, p1});
      } else if (type == "redact") {
        const Json& style_v = util::field(mark, "style");
        std::string style(DEFAULT_REDACT_STYLE);
        // A missing style keeps the default. A present one is cleared first and set again only on
        // an exact match, so an unknown value reaches the error below instead of quietly becoming
        // the default.
        if (mark.contains("style")) {
          style.clear();
          if (style_v.is_string())
            for (std::string_view s : REDACT_STYLES)
              if (style_v.get<std::string>() == s) style = std::string(s);
        }
        if (style.empty()) {
          errors.push_back(at + "style must be blur or block.");
          continue;
        }
        shapes.emplace_back(std::string(REDACT), *color, stroke, std::vector<QPoint>{p0, p1}, style);
      } else if (type == "underline") {
        // The line runs along the rectangle's bottom pixel row, at the clamped lower corner.
        shapes.emplace_back(std::string(LINE), *color, stroke,
                            std::vector<QPoint>{QPoint(p0.x(), p1.y()), QPoint(p1.x(), p1.y())});
      } else {
        // With the pen's round caps the swept band covers the rectangle.
        const int band = std::max(highlight_px, p1.y() - p0.y() + 1);
        // A highlight is a thick horizontal line, so the rectangle becomes its centre row plus a
        // pen width equal to its height, or highlight_px if that is larger.
        const int cy = (p0.y() + p1.y()) / 2;
        // The ends are pulled in by half the band so that the caps finish at the rectangle's
        // sides. Corners (10, 20) and (109, 59) at scale 1 give band 40, row 39, inset 20 and a
        // line from x = 30 to x = 89. The second limit, half the width, stops the two ends from
        // crossing on a narrow, tall rectangle.
        const int inset = std::min(band / 2, (p1.x() - p0.x()) / 2);
        shapes.emplace_back(std::string(HIGHLIGHT), *color, band,
                            std::vector<QPoint>{QPoint(p0.x() + inset, cy), QPoint(p1.x() - inset, cy)});
      }
      continue;
    }

    if (!from || !to) {
      errors.push_back(at + type + " needs from {x, y} and to {x, y} (numbers).");
      continue;
    }
    const PointF a{from->x * sx, from->y * sy}, b{to->x * sx, to->y * sy};
    // The mark is refused only when both ends are off the image, even if the line between them
    // would cross it. With one end outside, that end is clamped to the border, which can change
    // the line's angle.
    if (outside_point(a, width, height) && outside_point(b, width, height)) {
      errors.push_back(outside_text(i, width, height));
      continue;
    }
    const std::vector<QPoint> pts{clamp_point(a.x, a.y, width, height), clamp_point(b.x, b.y, width, height)};
    if (type == "arrow")
      shapes.emplace_back(std::string(ARROW), *color, stroke, pts);
    else if (type == "highlight")
      shapes.emplace_back(std::string(HIGHLIGHT), *color, highlight_px, pts);
    else
      shapes.emplace_back(std::string(LINE), *color, stroke, pts);
  }
  // All or nothing: one faulty mark drops the shapes already built from the good ones.
  if (!errors.empty()) shapes.clear();
  return {std::move(shapes), std::move(errors)};
}

QImage render(const QImage& image, const std::vector<Shape>& shapes) {
  if (image.isNull()) return {};
  QImage out = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // Shapes are in file pixels, so the painter must map one unit to one pixel. A ratio left over
  // from the file would scale and shift each mark.
  out.setDevicePixelRatio(1.0);
  // The redaction source is the file's own pixels, never an earlier mark.
  const QImage source = out.copy();
  QPainter p(&out);
  p.setRenderHint(QPainter::Antialiasing, true);
  paint_all(p, shapes, source);
  // The painter has to finish with the image before it is handed to the caller.
  p.end();
  return out;
}

AnnotateResult annotate_file(const std::filesystem::path& path, const Json& marks, const Json& coord_space,
                             const Json& wire_size, const std::optional<std::filesystem::path>& save_dir,
                             const Json& source_info, const Describe& describe) {
  QImage image;
  try {
    QImageReader reader(QString::fromStdString(path.string()));
    image = reader.read();
  } catch (const std::exception& e) {
    return failure(std::string("VeltrinVoice couldn't read that capture: ") + e.what());
  } catch (...) {
    return failure("VeltrinVoice couldn't read that capture: unknown error");
  }
  // QImageReader reports an unreadable or missing file through a null image rather than an
  // exception, so this is the usual failure path for a bad file.
  if (image.isNull()) return failure("VeltrinVoice couldn't read that capture file.");
  const int width = image.width(), height = image.height();

  std::vector<Shape> shapes;
  try {
    auto [built, errors] = build_shapes(marks, width, height, coord_space, wire_size);
    if (!errors.empty()) return failure("Nothing was drawn " + std::string(DASH) + " " + joined(errors, " "));
    // At least one shape exists from here on, because build_shapes answers an empty mark list with
    // an error.
    shapes = std::move(built);
  } catch (const std::exception& e) {
    return failure(std::string("Nothing was drawn ") + std::string(DASH) + " " + e.what());
  }

  QImage painted;
  std::optional<std::filesystem::path> saved;
  try {
    painted = render(image, shapes);
    // The source already went through its tier's downscale: a lower tier would scale twice.
    saved = save_capture(painted, save_dir, std::nullopt, std::nullopt, "high");
  } catch (const std::exception& e) {
    vv::log(std::string("annotate: render/save failed: ") + e.what(), "warning");
    return failure(std::string("VeltrinVoice couldn't save the marked copy: ") + e.what());
  } catch (...) {
    vv::log("annotate: render/save failed: unknown error", "warning");
    return failure("VeltrinVoice couldn't save the marked copy: unknown error");
  }
  // Saving can also fail without an exception, by returning no path.
  if (!saved) return failure("VeltrinVoice couldn't save the marked copy.");

  // Anything but an object is replaced by an empty one, so the lookups below can treat "no source
  // record" and "member absent" alike.
  const Json source = source_info.is_object() ? source_info : Json::object();
  const Json region = util::field(source, "region").is_object() ? source.at("region") : Json(nullptr);
  const std::string source_word =
      util::field(source, "source").is_string() ? source.at("source").get<std::string>() : std::string("screen");
  CaptureInfo info;
  try {
    // The frame is the whole image with its origin at 0, 0, so capture_info subtracts nothing from
    // the redaction corners and they stay in file pixels.
    const QRectF frame(0, 0, width, height);
    info = describe ? describe(painted, "high", frame, shapes, region, source_word)
                    : capture_info(painted, "high", frame, shapes, region, source_word);
  } catch (const std::exception& e) {
    vv::log(std::string("annotate: capture_info failed: ") + e.what(), "warning");
    // The marked copy is already on disk, so a failed description must not turn the call into a
    // failure. This record carries the same basic members, and the merge below still runs on it.
    info = Json::object();
    info["width"] = width;
    info["height"] = height;
    info["source_width"] = width;
    info["source_height"] = height;
    info["dpr"] = 1.0;
    info["quality"] = "high";
    info["region"] = region;
    info["redacted"] = false;
    info["redactions"] = Json::array();
    info["annotated"] = true;
    info["annotations"] = Json::object();
    info["source"] = source_word == "window" ? "window" : "screen";
  }

  // What was hidden in the source stays hidden in the copy, and its scale and stitching facts
  // stay true for it.
  Json redactions = Json::array();
  // Rectangles are compared in their flattened integer form, so the same area listed in both
  // records appears once. Entries that are not objects are skipped.
  auto add_unique = [&](const Json& r) {
    if (!r.is_object()) return;
    Json flat = int_rect(r);
    if (std::find(redactions.begin(), redactions.end(), flat) == redactions.end()) redactions.push_back(flat);
  };
  // Old redactions go in first and unchanged: they are in the pixels of the saved source file,
  // which is the image that was read and marked here.
  if (const Json& old = util::field(source, "redactions"); old.is_array())
    for (const Json& r : old) add_unique(r);
  if (const Json& fresh = util::field(info, "redactions"); fresh.is_array())
    for (const Json& r : fresh) add_unique(r);
  // Taken from the merged list rather than from either record, so an old redaction alone is enough
  // to set it. It must be read before the list is moved away on the next statement.
  info["redacted"] = !redactions.empty();
  info["redactions"] = std::move(redactions);
  info["annotated"] = true;
  // The copy was painted at ratio 1.0, which would be recorded as its scale; a usable source ratio
  // replaces it. Zero, negative and non-finite values are ignored.
  if (const Json& dpr = util::field(source, "dpr"); dpr.is_number() && std::isfinite(dpr.get<double>()) &&
                                                    dpr.get<double>() > 0)
    info["dpr"] = dpr;
  // Members the source lacks are not added, so their absence carries over as well.
  for (const char* key : {"stitched", "pages", "scrolled_px", "truncated", "restored"})
    if (source.contains(key)) info[key] = source.at(key);

  Json out = Json::object();
  out["ok"] = true;
  out["path"] = saved->string();
  // Copied, not moved, because the counts below are still read from info.
  out["info"] = info;
  out["width"] = width;
  out["height"] = height;
  out["counts"] = util::field(info, "annotations").is_object() ? info.at("annotations") : Json::object();
  return out;
}

}  // namespace vv::veltrin::annotate
