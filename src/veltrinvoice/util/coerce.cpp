/*
 * Turns JSON values of unexpected type into text, integers, floating-point numbers or booleans
 * without throwing on junk. Each conversion switches on the stored JSON type; strings are trimmed
 * and handed to one of two strict parsers, which accept the whole text or nothing. An empty
 * optional therefore means junk, and the `_or` helpers turn it into the caller's fallback, while a
 * usable value is clamped instead. Text output goes through one recursive printer that follows
 * Python's notation. No state is kept apart from two constants built on first use, a C locale and
 * a null value.
 */
#include "veltrinvoice/util/coerce.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "veltrinvoice/util/unicode.h"

namespace vv::util {

namespace {

constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Always quotes with ' and escapes any ' inside, so `it's` becomes 'it\'s'.
std::string python_repr_string(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, count
        // as below 0x20 and be escaped. As written they pass through unchanged, while byte 0x1B
        // becomes \x1b.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\x";
          out += hex[(static_cast<unsigned char>(c) >> 4) & 0xF];
          out += hex[static_cast<unsigned char>(c) & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out + "'";
}

// Appends to `out`, so one buffer serves the whole recursion. `nested` is false only for the
// outermost value: a bare string prints as a, but inside a list as 'a'. The depth check bounds the
// stack use on deeply nested documents by printing "..." in place of whatever lies deeper.
void printed(const Json& v, std::string& out, bool nested, std::size_t depth) {
  if (depth > JSON_MAX_DEPTH) {
    out += "...";
    return;
  }
  switch (v.type()) {
    case Json::value_t::string:
      out += nested ? python_repr_string(v.get_ref<const std::string&>()) : v.get_ref<const std::string&>();
      return;
    case Json::value_t::boolean: out += v.get<bool>() ? "True" : "False"; return;
    case Json::value_t::null: out += "None"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += format_float(v.get<double>()); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        printed(item, out, true, depth + 1);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += python_repr_string(k);
        out += ": ";
        printed(item, out, true, depth + 1);
      }
      out += '}';
      return;
    }
    default: out += "None"; return;
  }
}

// Whole decimal number: [+-]digits, nothing else. Saturates beyond the 64-bit range.
std::optional<std::int64_t> parse_whole(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  // Empty text and a lone sign end here, so at least one digit is guaranteed below.
  if (i >= s.size()) return std::nullopt;
  std::int64_t acc = 0;  // accumulated as a negative number so I64_MIN fits
  bool saturated = false;
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    const int d = s[i] - '0';
    if (!saturated) {
      // Tests before multiplying, since signed overflow is undefined. Division cuts toward zero,
      // which gives the exact limit: with acc at -922337203685477580, digit 8 still fits and
      // yields I64_MIN, while digit 9 has the limit -922337203685477579 and saturates. The loop
      // then goes on, so a stray character after a huge number still makes the text junk.
      if (acc < (I64_MIN + d) / 10) saturated = true;
      else acc = acc * 10 - d;
    }
  }
  if (saturated) return neg ? I64_MIN : I64_MAX;
  if (neg) return acc;
  // I64_MIN has no positive counterpart, so "9223372036854775808" is capped here instead of being
  // negated.
  return acc == I64_MIN ? I64_MAX : -acc;
}

// Decimal float text: [+-](digits[.digits*]|.digits)([eE][+-]digits)? or inf/infinity/nan.
std::optional<double> parse_decimal(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  const std::string word = to_lower(s.substr(i));
  if (word == "inf" || word == "infinity")
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  // The sign is left out of the text given to strtod and applied at the end, so "-0" gives -0.0
  // and a second sign, as in "+-5", fails the digit check.
  const std::size_t start = i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and "e5" do not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    // strtod would read "1e" as 1 and stop, so an exponent without digits has to be rejected here.
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // strtod in the C locale: overflow gives infinity, underflow zero, as a reader expects of
  // "1e400" and "1e-400"; the grammar above already excluded hex and other extensions.
#ifdef _WIN32
  static const _locale_t c_locale = _create_locale(LC_ALL, "C");
  const std::string body(s.substr(start));
  const double v = _strtod_l(body.c_str(), nullptr, c_locale);
#else
  // Created once and kept for the life of the process. Under a process locale with a decimal
  // comma, plain strtod would stop at the point and read "2.5" as 2.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod needs a terminating NUL, which a string_view does not promise. No end pointer is
  // needed, as the grammar has already matched the whole text.
  const std::string body(s.substr(start));
  const double v = strtod_l(body.c_str(), nullptr, c_locale);
#endif
  return neg ? -v : v;
}

}  // namespace

// NaN compares unequal to 0.0 and so counts as true; -0.0 counts as false.
bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return false;
  }
}

std::string printed_form(const Json& v) {
  std::string out;
  printed(v, out, false, 0);
  return out;
}

// The number 0 and the value false give "", not "0" or "False", whereas the string "0" stays "0".
std::string text_form(const Json& v) { return truthy(v) ? printed_form(v) : std::string(); }

std::string trimmed_lower(const Json& v) { return to_lower(trim(text_form(v))); }

std::optional<std::int64_t> to_integer(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const std::uint64_t u = v.get<std::uint64_t>();
      // Compared as unsigned before the cast, because a value above I64_MAX would otherwise turn
      // negative.
      return u > static_cast<std::uint64_t>(I64_MAX) ? I64_MAX : static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      const double t = std::trunc(d);
      // This literal rounds to 2^63 as a double, so >= catches the first value that no longer
      // fits; casting such a value would be undefined. The lower bound, -2^63, is exact.
      if (t >= 9223372036854775807.0) return I64_MAX;
      if (t <= -9223372036854775808.0) return I64_MIN;
      return static_cast<std::int64_t>(t);
    }
    case Json::value_t::string: return parse_whole(trim(v.get_ref<const std::string&>()));
    default: return std::nullopt;
  }
}

std::optional<double> to_number(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer: return static_cast<double>(v.get<std::int64_t>());
    // Integers beyond 2^53 may be rounded to the nearest double, here and in the signed case.
    case Json::value_t::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
    case Json::value_t::number_float: return v.get<double>();
    case Json::value_t::string: return parse_decimal(trim(v.get_ref<const std::string&>()));
    default: return std::nullopt;
  }
}

std::optional<double> to_finite_number(const Json& v, bool allow_bool) {
  // Must come before the conversion, which turns true into 1.0 and hides that it was a boolean.
  if (!allow_bool && v.is_boolean()) return std::nullopt;
  auto d = to_number(v);
  // Also drops strings that parse but overflow, such as "1e400".
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

double clamp_number(double value, double lo, double hi) {
  // NaN fails both comparisons below and would be returned unclamped.
  if (std::isnan(value)) return hi;
  if (value < lo) return lo;
  if (value > hi) return hi;
  return value;
}

// Expects lo <= hi; with the ends swapped the result is one of them, whatever the value.
std::int64_t clamp_integer(std::int64_t value, std::int64_t lo, std::int64_t hi) {
  return value < lo ? lo : value > hi ? hi : value;
}

// The fallback is returned unclamped, so it may lie outside the range on purpose. With 0 to 100,
// the string "250" gives 100, while "2.5" is junk and gives the fallback.
std::int64_t clamp_int_or(const Json& value, std::int64_t lo, std::int64_t hi, std::int64_t fallback) {
  auto n = to_integer(value);
  return n ? clamp_integer(*n, lo, hi) : fallback;
}

// Only junk reaches the fallback: "nan" converts, so it gives `hi`, and "-inf" gives `lo`.
double clamp_number_or(const Json& value, double lo, double hi, double fallback) {
  auto n = to_number(value);
  return n ? clamp_number(*n, lo, hi) : fallback;
}

// Does no conversion: the number 5 gives "" here but "5" from `text_form`.
std::string string_or_empty(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

Json object_or_empty(const Json& value) { return value.is_object() ? value : Json::object(); }

// Returns a reference into `map`, so the map must outlive it and a temporary must not be passed if
// the result is kept. The static null gives the missing cases something lasting to refer to, and
// lets lookups be chained: a missing outer key yields null, and looking inside that yields null
// again.
const Json& field(const Json& map, std::string_view key) {
  static const Json null_value;
  if (!map.is_object()) return null_value;
  auto it = map.find(key);
  return it == map.end() ? null_value : *it;
}

}  // namespace vv::util
