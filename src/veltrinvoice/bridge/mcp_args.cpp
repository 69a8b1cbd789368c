/*
 * Turns an agent's raw JSON arguments into typed records, or into one sentence of refusal, and
 * finds the window that a text query names. The sanitize functions look members up with member(),
 * pass each to a small checker that yields an empty optional on bad input, and return at the first
 * failure, so a caller gets one reason at a time. A missing argument and a null one are told
 * apart, because some arguments take null as absent and others refuse it. Labels and quoted text
 * for messages go through the same escaping, which keeps a window title from breaking the sentence
 * around it.
 */
#include "veltrinvoice/bridge/mcp_args.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "veltrinvoice/bridge/mcp_tools.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::mcp_bridge {

using util::Json;

namespace {

// Shared by sanitize_scroll, sanitize_focus and match_window, so a bad window name reads the same
// wherever it is caught.
const char* const WINDOW_REFUSAL =
    "window must be a non-empty name \u2014 a substring of the window's title or app (see list_windows).";
const char* const PATH_REFUSAL = "path must be a capture's local path from a capture answer.";
// Caps the labels in one refusal; rows past the twelfth are left out of the text without a mark.
constexpr std::size_t LISTING_MAX = 12;

// Gives callers an lvalue to bind when an argument is missing, so `w ? *w : null_json()` copies
// nothing and the missing argument fails the same type check as a wrong one.
const Json& null_json() {
  static const Json null_value;
  return null_value;
}

// The member `key` of `obj`, or nothing when `obj` is not a map or lacks the key (null members
// are returned: for several arguments a given null is a value to refuse).
const Json* member(const Json& obj, std::string_view key) {
  // Without this test, a call sent with an array or a string as its arguments would reach find();
  // here it simply has no members.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Signed, unsigned and float JSON numbers all become one double here, before any range check;
// booleans are never numbers, and what no double holds (infinity, NaN) is refused.
std::optional<double> _num_arg(const Json& v) {
  if (v.is_boolean() || !v.is_number()) return std::nullopt;
  double d = 0;
  // Unsigned has to be tested first: is_number_integer() is also true for unsigned values, and
  // reading one above the int64 maximum as signed would turn it negative.
  if (v.is_number_unsigned()) d = static_cast<double>(v.get<std::uint64_t>());
  else if (v.is_number_integer()) d = static_cast<double>(v.get<std::int64_t>());
  else d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Missing, not a number and too large all give the same empty result, so callers word one refusal
// for the three. The limit applies to the absolute value, so negative coordinates pass.
std::optional<double> bounded_num(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return std::nullopt;
  auto d = _num_arg(*v);
  if (!d || std::fabs(*d) > COORD_ABS_MAX) return std::nullopt;
  return d;
}

// A value that is not an object has no "x" or "y" and fails here without a test of its own. Keys
// other than these two are ignored.
std::optional<Point> _point_arg(const Json& v) {
  auto x = bounded_num(v, "x");
  auto y = bounded_num(v, "y");
  if (!x || !y) return std::nullopt;
  return Point{*x, *y};
}

// Fractions are kept, so a width of 0.5 passes while 0 does not; sanitize_rect, in contrast, cuts
// to whole numbers.
std::optional<MarkRect> _rect_arg(const Json& v) {
  auto x = bounded_num(v, "x"), y = bounded_num(v, "y"), w = bounded_num(v, "w"), h = bounded_num(v, "h");
  if (!x || !y || !w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  return MarkRect{*x, *y, *w, *h};
}

// The match is exact and case-sensitive: "Step" does not pass for "step". The type test must come
// first, since get_ref throws on a value that is not a string. N is deduced, which lets lists of
// different lengths share this check.
template <std::size_t N>
bool one_of(const Json& v, const std::array<std::string_view, N>& allowed) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return std::find(allowed.begin(), allowed.end(), std::string_view(s)) != allowed.end();
}

// Works on code points so that clean_window_name can cut the result by count without splitting a
// character. A blank is only remembered when white space is seen and written when the next visible
// character arrives: "  a \t b " gives "a b", the last run never being written.
std::u32string collapse_ws32(std::string_view text) {
  const std::u32string cps = util::utf8_decode(text);
  std::u32string out;
  bool pending_blank = false;
  for (char32_t c : cps) {
    if (util::is_space(c)) {
      // Still false while nothing has been written, which is what drops leading white space.
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(U' ');
    pending_blank = false;
    out.push_back(c);
  }
  return out;
}

// Every run of white space as one blank, none at the ends.
std::string collapse_ws(std::string_view text) { return util::utf8_encode(collapse_ws32(text)); }

void append_escape(std::string& out, char32_t c) {
  char buf[16];
  if (c == U'\t') out += "\\t";
  else if (c == U'\n') out += "\\n";
  else if (c == U'\r') out += "\\r";
  else {
    if (c < 0x100) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
    else if (c < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
    else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
    out += buf;
  }
}

// Non-printable characters as escapes, the rest unchanged.
std::string escape_unprintable(std::string_view text) {
  std::string out;
  for (char32_t c : util::utf8_decode(text)) {
    if (util::is_printable(c)) util::utf8_append(out, c);
    else append_escape(out, c);
  }
  return out;
}

// A missing, null or non-text field reads as empty, so an incomplete window row can still be
// labelled and searched.
std::string text_field(const Json& row, std::string_view key) {
  const Json* v = member(row, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A path argument: absent or null is the newest capture (""); else a non-blank text of at most
// PATH_ARG_MAX code points without NUL or line breaks, trimmed.
std::optional<std::string> _path_arg(const Json* v) {
  // An engaged optional holding "" means the newest capture, while an empty optional means
  // refused; callers must test the optional and not the string.
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  // The length is counted before trimming, so surrounding blanks use up part of the limit.
  if (util::is_blank(s) || util::cp_length(s) > PATH_ARG_MAX) return std::nullopt;
  // The explicit length 3 is needed because the literal starts with NUL; built from the pointer
  // alone, the view would be empty and match nothing. The search runs before the trim, so
  // "shot.png\n" is refused and not quietly shortened.
  if (s.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) return std::nullopt;
  return util::trim(s);
}

std::string listing(const std::vector<const Json*>& rows) {
  std::string out;
  const std::size_t n = std::min(rows.size(), LISTING_MAX);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += "; ";
    out += window_label(*rows[i]);
  }
  return out;
}

// An absent point becomes JSON null through the nullptr conversion, which keeps the "at" key
// present in a scroll record.
Json point_json(const std::optional<Point>& p) {
  if (!p) return nullptr;
  return Json{{"x", p->x}, {"y", p->y}};
}

}  // namespace

// --- records as JSON ------------------------------------------------------------------------------

Json to_json(const ScrollSpec& s) {
  Json out = Json::object();
  out["window"] = s.window;
  out["mode"] = s.mode;
  out["direction"] = s.direction;
  out["clicks"] = s.clicks;
  out["at"] = point_json(s.at);
  out["capture"] = s.capture;
  out["focus"] = s.focus;
  // Both branches have to be a Json for the conditional to compile; the default-constructed one is
  // null.
  out["quality"] = s.quality ? Json(*s.quality) : Json();
  return out;
}

Json to_json(const MarkSpec& m) {
  Json out = Json::object();
  out["type"] = m.type;
  if (m.rect) out["rect"] = Json{{"x", m.rect->x}, {"y", m.rect->y}, {"w", m.rect->w}, {"h", m.rect->h}};
  // The optional is known to be set here, so point_json never writes a null into a mark.
  if (m.from) out["from"] = point_json(m.from);
  if (m.to) out["to"] = point_json(m.to);
  if (m.color) out["color"] = *m.color;
  if (m.width) out["width"] = *m.width;
  if (m.style) out["style"] = *m.style;
  return out;
}

Json to_json(const AnnotateSpec& a) {
  // Marks keep the order in which the agent gave them.
  Json marks = Json::array();
  for (const auto& m : a.marks) marks.push_back(to_json(m));
  return Json{{"marks", std::move(marks)}, {"coord_space", a.coord_space}, {"path", a.path}, {"show", a.show}};
}

// --- checks ----------------------------------------------------------------------------------------

std::optional<CaptureRect> sanitize_rect(const Json& value) {
  // All four members are required, and one that is missing or not a number refuses the whole
  // rectangle. Unlike the sanitize functions that return Checked, this gives no reason.
  if (!value.is_object()) return std::nullopt;
  double t[4];
  const char* keys[4] = {"x", "y", "w", "h"};
  for (int i = 0; i < 4; ++i) {
    const Json* v = member(value, keys[i]);
    auto d = v ? _num_arg(*v) : std::nullopt;
    if (!d) return std::nullopt;
    // Cut toward zero before the limits are tested, so the limits apply to the value that is
    // returned: a width of 99.9 is judged as 99, and an x of -0.5 becomes 0.
    t[i] = std::trunc(*d);
  }
  // Every bound is checked on the double, so only in-range values are ever converted.
  if (std::fabs(t[0]) > COORD_ABS_MAX || std::fabs(t[1]) > COORD_ABS_MAX) return std::nullopt;
  // The edges need a lower limit as well as an upper one, which also rules out negative sizes,
  // while x and y are limited by absolute value only.
  for (double edge : {t[2], t[3]})
    if (edge < RECT_MIN_EDGE || edge > RECT_MAX_EDGE) return std::nullopt;
  return CaptureRect{static_cast<std::int64_t>(t[0]), static_cast<std::int64_t>(t[1]),
                     static_cast<std::int64_t>(t[2]), static_cast<std::int64_t>(t[3])};
}

// A name that is too long is shortened, not refused. Counting and cutting happen on code points
// after white space is collapsed, so a run of blanks costs one place and no multi-byte character
// is split. Text made only of white space collapses to nothing and is refused.
std::optional<std::string> clean_window_name(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::u32string cps = collapse_ws32(value.get_ref<const std::string&>());
  if (cps.empty()) return std::nullopt;
  if (cps.size() > WINDOW_NAME_MAX) cps.resize(WINDOW_NAME_MAX);
  return util::utf8_encode(cps);
}

// Arguments are checked in a fixed order, window first, and the first bad one decides the refusal.
// A null counts as absent for "at" and "quality" alone; for the others a given null fails the type
// check.
Checked<ScrollSpec> sanitize_scroll(const Json& args) {
  auto refuse = [](std::string text) { return Checked<ScrollSpec>{std::nullopt, std::move(text)}; };
  ScrollSpec spec;

  const Json* w = member(args, "window");
  auto name = clean_window_name(w ? *w : null_json());
  if (!name) return refuse(WINDOW_REFUSAL);
  spec.window = *name;

  spec.mode = "step";
  if (const Json* v = member(args, "mode")) {
    if (!one_of(*v, SCROLL_MODES)) return refuse("mode must be \"step\" or \"full\".");
    spec.mode = v->get<std::string>();
  }

  spec.direction = "down";
  if (const Json* v = member(args, "direction")) {
    if (!one_of(*v, SCROLL_DIRECTIONS)) return refuse("direction must be one of down, up, left, right.");
    spec.direction = v->get<std::string>();
  }

  spec.clicks = SCROLL_CLICKS_DEFAULT;
  if (const Json* v = member(args, "clicks")) {
    auto d = _num_arg(*v);
    // Whole floats count as integers, so 3.0 is taken as 3 while 2.5, 0 and 11 are refused. The
    // cast to int follows the range check and therefore cannot overflow.
    if (!d || *d != std::trunc(*d) || *d < 1 || *d > SCROLL_CLICKS_MAX)
      return refuse("clicks must be an integer from 1 to 10.");
    spec.clicks = static_cast<int>(*d);
  }

  if (const Json* v = member(args, "at"); v && !v->is_null()) {
    // Since absent and null were ruled out above, an empty result here can only mean a malformed
    // point.
    spec.at = _point_arg(*v);
    if (!spec.at) return refuse("at must be an object {x, y} of numbers in the window's own logical coordinates.");
  }

  const Json* capture = member(args, "capture");
  const Json* focus = member(args, "focus");
  // Both types are tested before either value is read, because get<bool>() throws on anything but
  // a boolean.
  if ((capture && !capture->is_boolean()) || (focus && !focus->is_boolean()))
    return refuse("capture and focus must be true or false.");
  spec.capture = capture ? capture->get<bool>() : true;
  spec.focus = focus ? focus->get<bool>() : false;

  if (const Json* v = member(args, "quality"); v && !v->is_null()) {
    if (!one_of(*v, QUALITY_TIERS)) return refuse("quality must be low, mid or high.");
    spec.quality = v->get<std::string>();
  }
  // An empty refusal beside a set value is the success form of Checked; the refuse lambda builds
  // the opposite one.
  return {std::move(spec), {}};
}

// One bad mark refuses the whole list, so a caller never receives part of it.
Checked<std::vector<MarkSpec>> sanitize_marks(const Json& marks) {
  auto refuse = [](std::string text) { return Checked<std::vector<MarkSpec>>{std::nullopt, std::move(text)}; };
  if (!marks.is_array()) return refuse("marks must be a list of mark objects.");
  if (marks.empty()) return refuse("marks must hold at least one mark.");
  if (marks.size() > MARKS_MAX) return refuse("at most 40 marks per call.");

  std::vector<MarkSpec> out;
  out.reserve(marks.size());
  std::size_t index = 0;
  for (const Json& item : marks) {
    // Counting starts at 1: the first item is reported as "mark 1: ".
    const std::string at = "mark " + std::to_string(++index) + ": ";
    if (!item.is_object()) return refuse(at + "must be an object.");
    MarkSpec m;
    const Json* type = member(item, "type");
    if (!type || !one_of(*type, MARK_TYPES))
      return refuse(at + "type must be one of box, arrow, line, underline, highlight, redact.");
    m.type = type->get<std::string>();
    // From here on a key may be missing, but if present it must be valid, and null is not. Keys
    // are checked one by one and not against the type: {"type": "box"} alone passes as a mark
    // without a rect.
    if (const Json* v = member(item, "rect")) {
      m.rect = _rect_arg(*v);
      if (!m.rect) return refuse(at + "rect must be {x, y, w, h} numbers with w and h > 0.");
    }
    if (const Json* v = member(item, "from")) {
      m.from = _point_arg(*v);
      if (!m.from) return refuse(at + "from must be {x, y} numbers.");
    }
    if (const Json* v = member(item, "to")) {
      m.to = _point_arg(*v);
      if (!m.to) return refuse(at + "to must be {x, y} numbers.");
    }
    if (const Json* v = member(item, "color")) {
      // The order of the tests matters, since get_ref may run only once the value is known to be
      // text. The length is taken before trimming, and the text is not looked up among colour
      // names here.
      const bool ok = v->is_string() && !util::is_blank(v->get_ref<const std::string&>()) &&
                      util::cp_length(v->get_ref<const std::string&>()) <= MARK_COLOR_MAX;
      if (!ok) return refuse(at + "color must be a colour name or #rrggbb.");
      m.color = util::trim(v->get_ref<const std::string&>());
    }
    if (const Json* v = member(item, "width")) {
      if (!one_of(*v, MARK_WIDTHS)) return refuse(at + "width must be thin, medium or thick.");
      m.width = v->get<std::string>();
    }
    if (const Json* v = member(item, "style")) {
      if (!one_of(*v, MARK_STYLES)) return refuse(at + "style must be blur or block.");
      m.style = v->get<std::string>();
    }
    out.push_back(std::move(m));
  }
  return {std::move(out), {}};
}

// Marks are checked before the other arguments, so a call with bad marks and a bad path is told
// about the marks. When "marks" is missing, null stands in and fails the list test in
// sanitize_marks.
Checked<AnnotateSpec> sanitize_annotate(const Json& args) {
  auto refuse = [](std::string text) { return Checked<AnnotateSpec>{std::nullopt, std::move(text)}; };
  AnnotateSpec spec;
  const Json* marks = member(args, "marks");
  auto checked = sanitize_marks(marks ? *marks : null_json());
  if (!checked) return refuse(std::move(checked.refusal));
  // The value may be dereferenced only after the test above, as a refused result holds none.
  spec.marks = std::move(*checked.value);

  spec.coord_space = "file";
  if (const Json* v = member(args, "coord_space")) {
    if (!one_of(*v, COORD_SPACES)) return refuse("coord_space must be \"file\" or \"wire\".");
    spec.coord_space = v->get<std::string>();
  }
  auto path = _path_arg(member(args, "path"));
  if (!path) return refuse(PATH_REFUSAL);
  spec.path = std::move(*path);

  // Left out, it keeps the record's default of false; a null is refused like any other
  // non-boolean.
  if (const Json* v = member(args, "show")) {
    if (!v->is_boolean()) return refuse("show must be true or false.");
    spec.show = v->get<bool>();
  }
  return {std::move(spec), {}};
}

// No argument is required here: an empty call succeeds and names the newest capture.
Checked<ShowSpec> sanitize_show(const Json& args) {
  auto path = _path_arg(member(args, "path"));
  if (!path) return {std::nullopt, PATH_REFUSAL};
  return {ShowSpec{std::move(*path)}, {}};
}

// Applies the same cleaning as the window argument of sanitize_scroll, so one name comes out alike
// from both tools.
Checked<FocusSpec> sanitize_focus(const Json& args) {
  const Json* w = member(args, "window");
  auto name = clean_window_name(w ? *w : null_json());
  if (!name) return {std::nullopt, WINDOW_REFUSAL};
  return {FocusSpec{std::move(*name)}, {}};
}

// --- windows ---------------------------------------------------------------------------------------

std::string quoted_literal(std::string_view text) {
  // The double quote is used only where it saves escaping: it's becomes "it's", say "hi" becomes
  // 'say "hi"', and text with both kinds stays in single quotes with its own single quotes
  // escaped.
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char32_t quote = has_single && !has_double ? U'"' : U'\'';
  std::string out;
  util::utf8_append(out, quote);
  for (char32_t c : util::utf8_decode(text)) {
    // Doubling the backslash keeps literal text apart from the escapes made below: a typed
    // backslash and n comes out as \\n, a real line break as \n.
    if (c == U'\\' || c == quote) {
      out.push_back('\\');
      util::utf8_append(out, c);
    } else if (util::is_printable(c)) {
      util::utf8_append(out, c);
    } else {
      append_escape(out, c);
    }
  }
  util::utf8_append(out, quote);
  return out;
}

// White space is collapsed before the texts are compared, and app_id is used only when the name is
// blank. A title "Notes" with the app "notes" gives just "Notes", because the two differ only in
// case.
std::string window_label(const Json& row) {
  const std::string title = collapse_ws(text_field(row, "title"));
  std::string app = collapse_ws(text_field(row, "name"));
  if (app.empty()) app = collapse_ws(text_field(row, "app_id"));
  std::string label;
  if (!title.empty() && !app.empty() && util::fold_case(title) != util::fold_case(app))
    label = title + " \u2014 " + app;
  else if (!title.empty()) label = title;
  else if (!app.empty()) label = app;
  else return "(untitled)";
  return escape_unprintable(label);
}

// First collects every row with the query somewhere in its title, name or app_id, ignoring case. A
// single hit wins at once; with several, an exact match decides if just one row has it; anything
// else is refused with candidates.
WindowMatch match_window(std::string_view query, const std::vector<Json>& windows) {
  const std::string wanted = util::fold_case(collapse_ws(query));
  if (wanted.empty()) return {std::nullopt, WINDOW_REFUSAL};
  const std::string quoted = quoted_literal(query);

  std::vector<const Json*> rows;
  // Entries that are not objects are skipped, so a place in `rows` can differ from the place in
  // `windows`. With [null, A, B], a hit on B is 1 in `rows` and must be returned as 2.
  std::vector<std::size_t> row_index;
  std::vector<std::size_t> hits;  // positions in `rows`
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (!windows[i].is_object()) continue;
    rows.push_back(&windows[i]);
    row_index.push_back(i);
    for (const char* key : {"title", "name", "app_id"}) {
      if (util::fold_case(text_field(windows[i], key)).find(wanted) != std::string::npos) {
        hits.push_back(rows.size() - 1);
        // Stops after the first matching field, so a window whose title and name both hold the
        // query counts as one hit.
        break;
      }
    }
  }

  if (hits.size() == 1) return {row_index[hits[0]], {}};
  if (hits.empty()) {
    // Also reached when `windows` has entries but none of them is an object.
    if (rows.empty())
      return {std::nullopt, "No open window matches " + quoted + " \u2014 no windows could be listed on this system."};
    return {std::nullopt, "No open window matches " + quoted + ". Open windows: " + listing(rows)};
  }

  // Several: an exact title or app match breaks the tie, when only one row has one.
  std::vector<std::size_t> exact;
  for (std::size_t h : hits) {
    for (const char* key : {"title", "name", "app_id"}) {
      // For the query "notes", the titles "Notes" and "Release notes" are both hits, but only the
      // first is exact and it is chosen. Two windows both titled "Notes" remain ambiguous.
      if (collapse_ws(util::fold_case(text_field(*rows[h], key))) == wanted) {
        exact.push_back(h);
        break;
      }
    }
  }
  if (exact.size() == 1) return {row_index[exact[0]], {}};
  std::vector<const Json*> matched;
  // Lists all hits and not just the exact ones. The number in the sentence is the full count, so
  // with 15 hits it says 15 and shows 12 labels.
  for (std::size_t h : hits) matched.push_back(rows[h]);
  return {std::nullopt, std::to_string(hits.size()) + " open windows match " + quoted +
                            " \u2014 be more specific. Candidates: " + listing(matched)};
}

}  // namespace vv::mcp_bridge
