#include "veltrinvoice/util/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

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

std::optional<Json> parse_json(std::string_view text, std::string* error) {
  struct TooDeep {};
  try {
    Json::parser_callback_t guard = [](int depth, Json::parse_event_t event, Json&) {
      if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
          static_cast<std::size_t>(depth) >= JSON_MAX_DEPTH)
        throw TooDeep{};
      return true;
    };
    return Json::parse(text.begin(), text.end(), guard);
  } catch (const TooDeep&) {
    if (error) *error = "JSON nesting deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels";
  } catch (const std::exception& e) {
    if (error) *error = without_input(e.what());
  }
  return std::nullopt;
}

}  // namespace vv::util
