#pragma once
// Tool arguments as an agent sends them: checked for structure and turned into clean records for
// the host, or refused with one sentence that names the argument and what to send instead. A bad
// value is refused, never clamped into range or ignored. Also the window matcher and the one-line
// window label, so every refusal an agent can get about a window is worded here.
//
// Every function is pure: it reads only its arguments, never throws and returns fresh values. An
// arguments value that is not a JSON object counts as an empty object.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrinvoice/util/json_text.h"

namespace vv::mcp_bridge {

// A checked value or the refusal sentence; exactly one of the two is set.
template <class T>
struct Checked {
  std::optional<T> value;
  std::string refusal;
  explicit operator bool() const { return value.has_value(); }
};

struct Point {
  double x = 0, y = 0;
};

// A mark's rectangle in the capture's pixels: w and h > 0.
struct MarkRect {
  double x = 0, y = 0, w = 0, h = 0;
};

// A capture rectangle in virtual-desktop logical coordinates.
struct CaptureRect {
  std::int64_t x = 0, y = 0, w = 0, h = 0;
};

struct ScrollSpec {
  std::string window;           // cleaned window name
  std::string mode;             // "step" or "full"
  std::string direction;        // "down", "up", "left", "right"
  int clicks = 3;               // 1..10
  std::optional<Point> at;      // none: the window's centre
  bool capture = true;
  bool focus = false;
  std::optional<std::string> quality;  // none: the host's default tier
};

// One mark, holding only what the agent gave among the known keys.
struct MarkSpec {
  std::string type;
  std::optional<MarkRect> rect;
  std::optional<Point> from, to;
  std::optional<std::string> color;  // trimmed
  std::optional<std::string> width;
  std::optional<std::string> style;
};

struct AnnotateSpec {
  std::vector<MarkSpec> marks;
  std::string coord_space;  // "file" or "wire"
  std::string path;         // empty: the newest capture
  bool show = false;
};

struct ShowSpec {
  std::string path;  // empty: the newest capture
};

struct FocusSpec {
  std::string window;  // cleaned window name
};

// The records as JSON maps, keys in field order; absent optionals are left out of a mark and
// written as null elsewhere.
util::Json to_json(const ScrollSpec& spec);
util::Json to_json(const MarkSpec& spec);
util::Json to_json(const AnnotateSpec& spec);

// A rectangle an agent aims request_capture at, cut toward zero to integers, or nothing.
std::optional<CaptureRect> sanitize_rect(const util::Json& value);

Checked<ScrollSpec> sanitize_scroll(const util::Json& args);
// Refuses more than MARKS_MAX items before looking at any of them.
Checked<std::vector<MarkSpec>> sanitize_marks(const util::Json& marks);
Checked<AnnotateSpec> sanitize_annotate(const util::Json& args);
Checked<ShowSpec> sanitize_show(const util::Json& args);
Checked<FocusSpec> sanitize_focus(const util::Json& args);

// A window name as the window tools take it: whitespace runs collapsed to one blank, trimmed, at
// most 200 code points; nothing for a value that is not text or is blank.
std::optional<std::string> clean_window_name(const util::Json& value);

// `text` as a quoted literal for an agent's text or the log: single quotes, or double quotes when
// it holds a single quote and no double quote; backslashes, the enclosing quote and every
// character that is not printable (controls, bidi overrides, no-break spaces...) are escaped, so
// nothing in it can reorder or break the line around it.
std::string quoted_literal(std::string_view text);

// The one-line text naming a window row ({title, name, app_id}): "{title} — {app}" when both are
// there and differ ignoring case, else whichever is there, else "(untitled)". Characters that
// are not printable appear escaped.
std::string window_label(const util::Json& row);

// The row a query names, by its position in `windows`, or the refusal (which lists candidates).
struct WindowMatch {
  std::optional<std::size_t> index;
  std::string refusal;
  explicit operator bool() const { return index.has_value(); }
};
WindowMatch match_window(std::string_view query, const std::vector<util::Json>& windows);

}  // namespace vv::mcp_bridge
