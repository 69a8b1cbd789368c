#pragma once
// An AI agent's mark-up of a capture the app saved: boxes, arrows, lines, underlines,
// highlights and redactions, described as small records, checked, turned into annotation
// shapes, painted with the one shape painter on a copy of the file, and saved as a new
// capture. The source file is only ever read. No freehand pen: a point list from a model is
// noise. In-memory images only and no window-system calls, so it runs on the bridge's request
// thread; which file may be marked up is the caller's decision.
#include <QImage>
#include <QRectF>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/veltrin/shapes.h"

namespace vv::veltrin::annotate {

// In the order messages list them.
inline constexpr std::array<std::string_view, 6> MARK_TYPES{"box", "arrow", "line", "underline", "highlight", "redact"};
inline constexpr std::array<std::string_view, 2> COORD_SPACES{"file", "wire"};
inline constexpr std::array<std::pair<std::string_view, int>, 3> WIDTHS{
    {{"thin", STROKE_WIDTHS[0]}, {"medium", STROKE_WIDTHS[1]}, {"thick", STROKE_WIDTHS[2]}}};
inline constexpr std::string_view DEFAULT_WIDTH = "medium";
// The toolbar's swatches under names a model is likely to use; in the order messages list them.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> COLOR_NAMES{{
    {"red", COLORS[0]},
    {"amber", COLORS[1]},
    {"orange", COLORS[1]},
    {"yellow", COLORS[1]},
    {"green", COLORS[2]},
    {"blue", COLORS[3]},
    {"black", COLORS[4]},
    {"white", COLORS[5]},
}};
inline constexpr std::string_view DEFAULT_COLOR_NAME = "red";
inline constexpr int MARKS_MAX = 40;
// Strokes grow on images whose longer edge passes this, so a thin line stays visible on a 4K
// shot or a stitched page.
inline constexpr int STROKE_REF_EDGE = 2400;

// One mark: {type, rect {x, y, w, h} | from {x, y} + to {x, y}, color, width, style}.
using MarkSpec = util::Json;
// {ok: true, path, info, width, height, counts} or {ok: false, message}.
using AnnotateResult = util::Json;

// max(1, longer edge / STROKE_REF_EDGE).
double stroke_scale(int width, int height);

// "#RRGGBB" for a colour name (any case, blanks around it ignored) or a "#rrggbb" text; none
// for anything else, a value that is not text included.
std::optional<std::string> color_hex(const util::Json& value);

// The marks as shapes in file pixels of a width x height image. `coord_space` "wire" scales
// from a downscaled copy of `wire_size` [w, h] (whole numbers above 0; without a usable size
// the marks are taken as file pixels). Any error refuses the whole call: every faulty mark is
// named and no shape is returned.
std::pair<std::vector<Shape>, std::vector<std::string>> build_shapes(const util::Json& marks, int width, int height,
                                                                     const util::Json& coord_space = "file",
                                                                     const util::Json& wire_size = nullptr);

// A painted copy (32-bit ARGB, device-pixel ratio 1.0); every redaction samples an untouched
// copy of the image, never another mark. A null image gives a null image.
QImage render(const QImage& image, const std::vector<Shape>& shapes);

// Describes the marked copy as capture_info does (image, tier, frame, shapes, region, source).
using Describe = std::function<util::Json(const QImage&, const util::Json&, const std::optional<QRectF>&,
                                          const std::vector<Shape>&, const util::Json&, std::string_view)>;

// Marks up the capture at `path` into a new capture file in `save_dir` (tier "high"), its
// record carrying the source's redactions, scale and stitching facts forward. Never throws;
// a refused call writes nothing. `describe` replaces capture_info (tests of a failing record;
// empty: the real one); when it fails, a plain record of the copy is built instead.
AnnotateResult annotate_file(const std::filesystem::path& path, const util::Json& marks,
                             const util::Json& coord_space = "file", const util::Json& wire_size = nullptr,
                             const std::optional<std::filesystem::path>& save_dir = std::nullopt,
                             const util::Json& source_info = nullptr, const Describe& describe = {});

}  // namespace vv::veltrin::annotate
