#pragma once
// The one JSON reader and writer for every file and line the system produces. Records are
// ordered maps (key order is part of several file formats), and the written bytes follow one
// fixed convention: ASCII only, every other character as a lowercase \uXXXX escape (surrogate
// pairs above U+FFFF), DEL and control characters escaped too, floats in their shortest
// round-trip form ("1.0", "1e+16", "1e-05").
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vv::util {

using Json = nlohmann::ordered_json;

struct JsonTextOptions {
  // Negative: everything on one line. Otherwise each item goes on its own line, indented by
  // this many spaces per level, and `item_separator` is followed by the line break.
  int indent = -1;
  std::string_view item_separator = ", ";
  std::string_view key_separator = ": ";
  // Off: characters outside ASCII are written as UTF-8 (quotes, backslashes and control
  // characters are still escaped).
  bool ensure_ascii = true;
  bool trailing_newline = false;

  // Indented document form: "," between items, ": " after keys.
  static JsonTextOptions indented(int spaces) {
    JsonTextOptions o;
    o.indent = spaces;
    o.item_separator = ",";
    return o;
  }
  // One line without any blanks: "," and ":".
  static JsonTextOptions compact() {
    JsonTextOptions o;
    o.item_separator = ",";
    o.key_separator = ":";
    return o;
  }
};

// Deepest nesting that is read or written; deeper documents are refused as malformed rather
// than risking the stack.
inline constexpr std::size_t JSON_MAX_DEPTH = 500;

// Serialises `value`. Invalid UTF-8 inside strings becomes U+FFFD; a non-finite float (which
// JSON cannot express) becomes null. Throws std::runtime_error when nesting exceeds
// JSON_MAX_DEPTH.
std::string dump_json(const Json& value, const JsonTextOptions& options = {});

// One string literal with its quotes, escaped as `dump_json` does.
std::string json_quote(std::string_view utf8, bool ensure_ascii = true);

// The shortest text that reads back as the same double: "1.0", "0.0001", "1e-05",
// "1000000000000000.0", "1e+16", "inf", "nan".
std::string format_float(double value);

// What a reader of one kind of file accepts beyond valid JSON. Zero: no limit.
struct JsonReadLimits {
  // Keys of any one object (duplicates count once).
  std::size_t max_object_keys = 0;
};

// Parses JSON text (UTF-8, an optional byte-order mark allowed). On failure returns nothing
// and, when `error` is given, the reason. Documents nested deeper than JSON_MAX_DEPTH fail, and
// so does an object with more keys than `limits` allow. Linear in the size of the text however
// many keys an object holds; a repeated key keeps its first place and its last value.
std::optional<Json> parse_json(std::string_view text, std::string* error = nullptr, const JsonReadLimits& limits = {});

// Nothing when `value` is within `limits` (and JSON_MAX_DEPTH), else the reason, worded as
// parse_json words it: a writer checks what it is about to write against its reader.
std::optional<std::string> exceeds_read_limits(const Json& value, const JsonReadLimits& limits);

// Appends `key` to `object` without looking for it first, which `object[key]` does at the cost
// of a pass over every key. Only for a key known to be absent, such as one taken from another
// object while copying it.
void append_new_key(Json& object, std::string key, Json value);

}  // namespace vv::util
