#include "veltrinvoice/util/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace vv::util {

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += HEX[(unit >> 12) & 0xF];
  out += HEX[(unit >> 8) & 0xF];
  out += HEX[(unit >> 4) & 0xF];
  out += HEX[unit & 0xF];
}

// Decodes one UTF-8 sequence at `i`; returns the code point and advances `i`, or returns
// U+FFFD and skips one byte when the sequence is malformed (overlong, surrogate, truncated).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void append_quoted(std::string& out, std::string_view s, bool ascii) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Most text is printable ASCII that needs no escape: copy such runs whole (serialising
    // answers is much of what a bridge request costs).
    std::size_t run = i;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    const char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp < 0x20) {
      append_u_escape(out, cp);
    } else if (cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (!ascii) {
      append_utf8(out, cp);
    } else if (cp < 0x10000) {
      append_u_escape(out, cp);
    } else {
      const char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
}

struct Writer {
  const JsonTextOptions& o;
  std::string out;

  void newline(std::size_t depth) {
    out += '\n';
    out.append(depth * static_cast<std::size_t>(o.indent), ' ');
  }

  void write(const Json& v, std::size_t depth) {
    if (depth > JSON_MAX_DEPTH) throw std::runtime_error("JSON nesting too deep to write");
    switch (v.type()) {
      case Json::value_t::null: out += "null"; return;
      case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
      case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
      case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
      case Json::value_t::number_float: {
        const double d = v.get<double>();
        out += std::isfinite(d) ? format_float(d) : "null";
        return;
      }
      case Json::value_t::string: append_quoted(out, v.get_ref<const std::string&>(), o.ensure_ascii); return;
      case Json::value_t::array: {
        if (v.empty()) {
          out += "[]";
          return;
        }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
          if (!first) out += o.item_separator;
          first = false;
          if (o.indent >= 0) newline(depth + 1);
          write(item, depth + 1);
        }
        if (o.indent >= 0) newline(depth);
        out += ']';
        return;
      }
      case Json::value_t::object: {
        if (v.empty()) {
          out += "{}";
          return;
        }
        out += '{';
        bool first = true;
        for (const auto& [key, item] : v.items()) {
          if (!first) out += o.item_separator;
          first = false;
          if (o.indent >= 0) newline(depth + 1);
          append_quoted(out, key, o.ensure_ascii);
          out += o.key_separator;
          write(item, depth + 1);
        }
        if (o.indent >= 0) newline(depth);
        out += '}';
        return;
      }
      case Json::value_t::binary:
      case Json::value_t::discarded:
        out += "null";
        return;
    }
  }
};

}  // namespace

std::string format_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+17", then laid out the way
  // the rest of the system prints floats: positional while the decimal exponent is in
  // [-4, 16), scientific otherwise.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = false;
  std::size_t p = 0;
  if (sci[p] == '-') {
    negative = true;
    ++p;
  }
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t k = p; k < epos; ++k)
    if (sci[k] != '.') digits += sci[k];
  const int exp10 = std::atoi(sci.c_str() + epos + 1);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int decpt = exp10 + 1;  // position of the decimal point after the first digit

  std::string out = negative ? "-" : "";
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(decpt));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(decpt));
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp10 < 0 ? '-' : '+', exp10 < 0 ? -exp10 : exp10);
    out += e;
  }
  return out;
}

std::string json_quote(std::string_view utf8, bool ensure_ascii) {
  std::string out;
  out.reserve(utf8.size() + 2);
  append_quoted(out, utf8, ensure_ascii);
  return out;
}

std::string dump_json(const Json& value, const JsonTextOptions& options) {
  Writer w{options, {}};
  w.write(value, 0);
  if (options.trailing_newline) w.out += '\n';
  return std::move(w.out);
}

namespace {
// The parser quotes the input near the error ("last read: '...'"); files hold dictated text
// and keys, so the reason names the place only.
std::string without_input(std::string what) {
  const auto at = what.find("; last read: '");
  if (at == std::string::npos) return what;
  const auto expected = what.rfind("'; expected ");
  if (expected != std::string::npos && expected > at) return what.erase(at, expected + 1 - at);
  return what.erase(at);
}
}  // namespace

namespace {

std::string too_deep_text() { return "JSON nesting deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels"; }
std::string too_many_keys_text(std::size_t max) { return "an object holds more than " + std::to_string(max) + " keys"; }

// Builds the document as the library's own reader does, except for how an object finds a key
// it already holds: the ordered object looks keys up one by one, so every insertion through it
// costs a pass over the keys before it and a large object takes quadratic time. Here each key is
// appended directly, and a duplicate is found through a hash index that large objects get.
class DomBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  DomBuilder(Json& root, const JsonReadLimits& limits) : root_(root), limits_(limits) {}

  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)) != nullptr; }
  bool string(string_t& v) { return put(Json(std::move(v))) != nullptr; }
  bool binary(binary_t& v) { return put(Json(std::move(v))) != nullptr; }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }
  bool own_error() const { return own_error_; }

 private:
  // Objects smaller than this are searched key by key; larger ones get the index.
  static constexpr std::size_t INDEX_FROM = 16;

  // Positions of an object's keys by hash, open addressing: no copy of a key, no allocation
  // per key. Slots hold position + 1; 0 is empty.
  class KeyIndex {
   public:
    bool built() const { return !slots_.empty(); }
    // The position of `key` in `obj`, or npos.
    std::size_t find(const Json::object_t& obj, const std::string& key) const {
      const std::size_t mask = slots_.size() - 1;
      for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
        const std::uint32_t s = slots_[i];
        if (s == 0) return npos;
        if ((obj.begin() + (s - 1))->first == key) return s - 1;
      }
    }
    // Records that `obj` holds at `pos` a key not indexed yet.
    void add(const Json::object_t& obj, std::size_t pos) {
      if ((count_ + 1) * 2 > slots_.size()) {
        slots_.assign(std::max<std::size_t>(64, slots_.size() * 2), 0);
        count_ = 0;
        for (std::size_t i = 0; i < pos; ++i) place(obj, i);
      }
      place(obj, pos);
    }
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

   private:
    static std::size_t hash(const std::string& key) { return std::hash<std::string_view>{}(key); }
    void place(const Json::object_t& obj, std::size_t pos) {
      const std::size_t mask = slots_.size() - 1;
      std::size_t i = hash((obj.begin() + pos)->first) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = static_cast<std::uint32_t>(pos + 1);
      ++count_;
    }
    std::vector<std::uint32_t> slots_;
    std::size_t count_ = 0;
  };

  struct Frame {
    Json* node;
    std::string key;  // the key whose value comes next (objects)
    KeyIndex index;
  };

  bool fail(std::string why) {
    error_ = std::move(why);
    own_error_ = true;
    return false;
  }

  bool open(Json::value_t type) {
    if (stack_.size() >= JSON_MAX_DEPTH) return fail(too_deep_text());
    Json* node = put(Json(type));
    if (!node) return false;
    stack_.push_back(Frame{node, {}, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  // Places a value where the document is being built; the place, or null when refused.
  Json* put(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.node->is_array()) {
      auto& arr = f.node->get_ref<Json::array_t&>();
      arr.push_back(std::move(value));
      return &arr.back();
    }
    auto& obj = f.node->get_ref<Json::object_t&>();
    if (obj.size() < INDEX_FROM) {
      for (auto& item : obj)
        if (item.first == f.key) return &(item.second = std::move(value));
    } else {
      if (!f.index.built())
        for (std::size_t i = 0; i < obj.size(); ++i) f.index.add(obj, i);
      if (auto pos = f.index.find(obj, f.key); pos != KeyIndex::npos)
        return &((obj.begin() + pos)->second = std::move(value));
    }
    if (limits_.max_object_keys && obj.size() >= limits_.max_object_keys) {
      fail(too_many_keys_text(limits_.max_object_keys));
      return nullptr;
    }
    obj.emplace_back(std::move(f.key), std::move(value));
    if (obj.size() > INDEX_FROM) f.index.add(obj, obj.size() - 1);
    return &obj.back().second;
  }

  Json& root_;
  const JsonReadLimits& limits_;
  std::vector<Frame> stack_;
  std::string error_;
  bool own_error_ = false;
};

}  // namespace

std::optional<Json> parse_json(std::string_view text, std::string* error, const JsonReadLimits& limits) {
  try {
    Json out;
    DomBuilder builder(out, limits);
    if (Json::sax_parse(text.begin(), text.end(), &builder)) return out;
    if (error) *error = builder.own_error() ? builder.error() : without_input(builder.error());
  } catch (const std::exception& e) {
    if (error) *error = without_input(e.what());
  }
  return std::nullopt;
}

std::optional<std::string> exceeds_read_limits(const Json& value, const JsonReadLimits& limits) {
  // Iterative: a value built in memory may be nested deeper than any stack would like.
  std::vector<std::pair<const Json*, std::size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    const auto [node, depth] = todo.back();
    todo.pop_back();
    if (!node->is_structured()) continue;
    if (depth >= JSON_MAX_DEPTH) return too_deep_text();
    if (node->is_object() && limits.max_object_keys && node->size() > limits.max_object_keys)
      return too_many_keys_text(limits.max_object_keys);
    for (const auto& child : *node)
      if (child.is_structured()) todo.emplace_back(&child, depth + 1);
  }
  return std::nullopt;
}

void append_new_key(Json& object, std::string key, Json value) {
  if (!object.is_object()) object = Json::object();
  object.get_ref<Json::object_t&>().emplace_back(std::move(key), std::move(value));
}

}  // namespace vv::util
