/*
 * Turns capture records and tool outcomes into the JSON an agent reads. capture_payload flattens a
 * record into one description, and the result builders wrap it, sometimes with further fields, in
 * a content list and repeat the same value as structuredContent. capture_like_result is the shared
 * last step for results that may carry an image. Fields of the wrong type become an empty text,
 * null or a default instead of an error. clean_question stands apart and tidies the wording of a
 * question. Nothing is remembered between calls.
 */
#include "veltrinvoice/bridge/mcp_results.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "veltrinvoice/bridge/mcp_tools.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/secure_bytes.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::mcp_bridge {

using util::Json;

namespace {

// A number or null gives an empty text, not its printed form, so the text keys of a payload keep
// one type for the reader.
std::string text_or_empty(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

Json int_or_null(const Json& v) { return _opt_int(v); }

// The truth value of info[key] when info has the key, else "unknown": a capture without a
// record never claims "not redacted".
Json known_flag(const Json& info, const char* key) {
  // A key that is present is judged by its truth value, whatever its type; only an absent key, or
  // an info that is not an object, reaches the fallback.
  if (info.is_object())
    if (auto it = info.find(key); it != info.end()) return util::truthy(*it);
  return "unknown";
}

Json text_block(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }

}  // namespace

// Integers pass through untouched and only floating values are cut: 12.9 gives 12 and -3.7 gives
// -3, while the text "12", true and NaN give null.
Json _opt_int(const Json& value) {
  if (!value.is_number()) return Json();
  if (value.is_number_integer()) return value;
  // The limit of 9.2e18 lies a little inside the 64-bit maximum of about 9.223e18, so a double
  // such as 9.21e18 already gives null.
  const double d = value.get<double>();
  // Bounds are checked on the double, so the cast below is always defined.
  if (!std::isfinite(d) || d <= -9.2e18 || d >= 9.2e18) return Json();
  return static_cast<std::int64_t>(std::trunc(d));
}

// The pointer leads into the record itself, so it holds only while that record lives unchanged.
// The `wire` entry and the image block both ask this function, which keeps them in step: neither
// appears for an empty binary.
const Json::binary_t* image_bytes(const Json& record) {
  const Json& image = util::field(record, "image");
  if (!image.is_binary() || image.get_binary().empty()) return nullptr;
  return &image.get_binary();
}

// File facts are read from the record's top level, while region, source, redaction and stitch
// details come from its `info` map. Apart from the stitch keys and `wire`, the same keys are set
// for any record, so a reader need not test for them.
Json capture_payload(const Json& cap, bool include_wire) {
  const Json& info = util::field(cap, "info");
  Json out = Json::object();
  out["ok"] = true;
  out["path"] = text_or_empty(util::field(cap, "path"));
  out["note"] = text_or_empty(util::field(cap, "text"));
  out["ts"] = text_or_empty(util::field(cap, "ts"));
  out["app"] = text_or_empty(util::field(cap, "app"));
  const std::string mime = text_or_empty(util::field(cap, "mime"));
  out["mime"] = mime.empty() ? "image/png" : mime;

  const Json& dpr = util::field(info, "dpr");
  const Json& quality = util::field(info, "quality");
  // A measure that is not a number becomes null, not 0, so an unknown size cannot be taken for an
  // empty file.
  out["file"] = Json{{"width", int_or_null(util::field(cap, "file_width"))},
                     {"height", int_or_null(util::field(cap, "file_height"))},
                     {"bytes", int_or_null(util::field(cap, "file_bytes"))},
                     {"dpr", dpr.is_number() ? Json(dpr.get<double>()) : Json()},
                     {"quality", quality.is_string() && !quality.get<std::string>().empty() ? quality : Json()}};
  const Json& region = util::field(info, "region");
  out["region"] = region.is_object() ? region : Json();
  const Json& source = util::field(info, "source");
  // Both comparisons belong to the condition: the two known words pass as they are, and anything
  // else is reported as "screen".
  out["source"] = source == "window" || source == "screen" ? source : Json("screen");
  out["redacted"] = known_flag(info, "redacted");
  const Json& redactions = util::field(info, "redactions");
  out["redactions"] = redactions.is_array() ? redactions : Json::array();
  out["annotated"] = known_flag(info, "annotated");
  const std::string hash = text_or_empty(util::field(cap, "content_hash"));
  out["content_hash"] = hash.empty() ? Json() : Json(hash);
  // Compared with the boolean itself, not by truth value, so a stored 1 does not count as
  // stitched. An ordinary capture gets none of the keys below.
  if (util::field(info, "stitched") == true) {
    out["stitched"] = true;
    out["pages"] = int_or_null(util::field(info, "pages"));
    out["scrolled_px"] = int_or_null(util::field(info, "scrolled_px"));
    out["truncated"] = util::truthy(util::field(info, "truncated"));
    // Three answers are possible: true, false, or null when the record does not say.
    const Json& restored = util::field(info, "restored");
    out["restored"] = restored.is_boolean() ? restored : Json();
  }
  // The key is absent when not asked for, null when the record has no image, and a record
  // otherwise. Its byte count is taken from the binary itself, while width and height are the
  // record's own statements.
  if (include_wire) {
    if (const auto* bytes = image_bytes(cap))
      out["wire"] = Json{{"width", int_or_null(util::field(cap, "wire_width"))},
                         {"height", int_or_null(util::field(cap, "wire_height"))},
                         {"bytes", bytes->size()},
                         {"downscaled", util::truthy(util::field(cap, "downscaled"))}};
    else
      out["wire"] = Json();
  }
  return out;
}

Json capture_event(const Json& cap) { return capture_payload(cap, false); }

std::string _json_text(const Json& value) {
  util::JsonTextOptions o;
  o.ensure_ascii = false;
  return util::dump_json(value, o);
}

Json _image_block(const Json::binary_t& bytes, const std::string& mime) {
  // Each 3 bytes become 4 characters, so the text is about a third larger than the image: 4 bytes
  // give 8 characters with padding.
  std::string text = util::to_base64(bytes.data(), bytes.size(), util::Base64::standard);
  return Json{{"type", "image"}, {"data", std::move(text)}, {"mimeType", mime.empty() ? "image/png" : mime}};
}

Json _json_result(const Json& payload) {
  // Json::array is spelled out so that a single block still forms a list; the outer braces become
  // an object because each pair starts with a text.
  return Json{{"content", Json::array({text_block(_json_text(payload))})}, {"structuredContent", payload}};
}

namespace {

// The payload's JSON after the image block, when the record carries bytes.
Json capture_like_result(const Json& record, const Json& payload) {
  // Starts as an explicit array, so `content` is a list even when only the text block follows.
  Json content = Json::array();
  if (const auto* bytes = image_bytes(record))
    content.push_back(_image_block(*bytes, text_or_empty(util::field(record, "mime"))));
  content.push_back(text_block(_json_text(payload)));
  return Json{{"content", std::move(content)}, {"structuredContent", payload}};
}

}  // namespace

Json _capture_result(const Json& cap) { return capture_like_result(cap, capture_payload(cap, true)); }

// The scroll fields are gathered on their own first, because without a captured file they are the
// whole answer. With one, they are laid over the capture payload.
Json _scroll_result(const Json& res) {
  Json fields = Json::object();
  fields["ok"] = true;
  const Json& mode = util::field(res, "mode");
  fields["mode"] = mode.is_string() ? mode : Json("step");
  fields["window"] = text_or_empty(util::field(res, "window"));
  // Only a single step reports wheel details. In other modes the sole addition is the hint that
  // came with the result, and an empty one is left out.
  if (fields["mode"] == "step") {
    fields["scrolled"] = util::truthy(util::field(res, "scrolled"));
    const bool changed = util::truthy(util::field(res, "changed"));
    fields["changed"] = changed;
    const Json& direction = util::field(res, "direction");
    fields["direction"] = direction.is_string() ? direction : Json("down");
    fields["clicks"] = _opt_int(util::field(res, "clicks"));
    fields["deep"] = util::truthy(util::field(res, "deep"));
    if (!changed)
      fields["hint"] =
          "The picture did not change: the end of the content in that direction, or an app that ignores wheel input.";
  } else if (const std::string why = text_or_empty(util::field(res, "hint")); !why.empty()) {
    // A whole page that ended early (cancelled, the pixel cap, a window gone) says why: the host
    // words it for the agent, and without it a short page reads as the whole one.
    fields["hint"] = why;
  }
  if (const Json& focused = util::field(res, "focused"); focused.is_boolean()) fields["focused"] = focused;
  // Indexing a const nlohmann value by a missing key is undefined, so the presence test has to
  // come first.
  if (res.is_object() && res.contains("elapsed_s")) fields["elapsed_s"] = res["elapsed_s"];

  // The path decides, not the image bytes: a result without a path is answered with text alone.
  const bool has_file = !text_or_empty(util::field(res, "path")).empty();
  if (!has_file) {
    Json content = Json::array({text_block(_json_text(fields))});
    return Json{{"content", std::move(content)}, {"structuredContent", fields}};
  }
  Json payload = capture_payload(res, true);
  // Scroll fields replace payload keys of the same name. The one they share is `ok`, which is true
  // in both.
  for (auto it = fields.begin(); it != fields.end(); ++it) payload[it.key()] = it.value();
  return capture_like_result(res, payload);
}

Json _annotate_result(const Json& res, const std::optional<std::string>& hint) {
  Json payload = capture_payload(res, true);
  const Json marks = _opt_int(util::field(res, "marks"));
  // Unlike other counts, a missing number of marks is reported as 0, not null.
  payload["marks"] = marks.is_null() ? Json(0) : marks;
  payload["source_path"] = text_or_empty(util::field(res, "source_path"));
  payload["shown"] = util::truthy(util::field(res, "shown"));
  // Only the optional is tested, so an empty hint text is still written, while no hint leaves the
  // key out.
  if (hint) payload["hint"] = *hint;
  return capture_like_result(res, payload);
}

Json _ask_result(const Json& res) {
  return _json_result(Json{{"ok", true},
                           {"answer", text_or_empty(util::field(res, "answer"))},
                           {"ts", text_or_empty(util::field(res, "ts"))},
                           {"question", text_or_empty(util::field(res, "question"))}});
}

// Works in two passes: filter characters, then rebuild line by line. For "  a\t\tb \r\n\n c" the
// first pass turns the tabs and the carriage return into blanks, and the second gives "a b\nc". A
// value that is not text gives an empty question.
std::string clean_question(const Json& value) {
  const std::u32string in = util::utf8_decode(text_or_empty(value));
  std::u32string kept;
  kept.reserve(in.size());
  for (char32_t c : in) {
    if (c == U'\n') kept.push_back(c);
    else if (c == U'\r' || c == U'\t') kept.push_back(U' ');
    else if (util::is_printable(c)) kept.push_back(c);
  }
  std::u32string out;
  std::u32string line;
  auto flush = [&] {
    // Only plain blanks remain as white space here, so collapsing them is enough.
    std::u32string collapsed;
    // A blank is taken only after a character that is not one, so leading blanks vanish and a run
    // shrinks to one. At most one blank is left for the trim below.
    for (char32_t c : line)
      if (c != U' ' || (!collapsed.empty() && collapsed.back() != U' ')) collapsed.push_back(c);
    while (!collapsed.empty() && collapsed.back() == U' ') collapsed.pop_back();
    if (!collapsed.empty()) {
      // The line feed goes in front of each line but the first, and only for lines with content,
      // so empty lines leave no trace.
      if (!out.empty()) out.push_back(U'\n');
      out += collapsed;
    }
    line.clear();
  };
  for (char32_t c : kept) {
    if (c == U'\n') flush();
    else line.push_back(c);
  }
  // The last line has no line feed after it; without this call a question of one line would come
  // out empty.
  flush();
  // The cut is made before encoding, on whole code points, so it cannot split a UTF-8 sequence.
  if (out.size() > ASK_QUESTION_MAX) out.resize(ASK_QUESTION_MAX);
  // A cut may leave a blank or a line feed at the end.
  while (!out.empty() && (out.back() == U' ' || out.back() == U'\n')) out.pop_back();
  return util::utf8_encode(out);
}

}  // namespace vv::mcp_bridge
