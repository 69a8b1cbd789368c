#pragma once
// Junk-tolerant conversions for values read from stored documents. Every normaliser of a stored
// block uses these, so a value of the wrong type or form never crashes and never leaks through:
// it converts, or the caller falls back to its default.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "veltrinvoice/util/json_text.h"

namespace vv::util {

// false, null, 0, 0.0, "", [] and {} are false; everything else is true (the string "false"
// included).
bool truthy(const Json& value);

// A string stays itself; a number becomes its usual decimal text ("3", "2.5", "1e+300"); other
// values their printed text ("True", "False", "None", "[1, 'a']", "{'k': 2}").
std::string printed_form(const Json& value);

// "" for a value that is not truthy, else its printed form.
std::string text_form(const Json& value);

// The text form with surrounding white space removed and lower-cased.
std::string trimmed_lower(const Json& value);

// Integer conversion: a JSON integer as is; a finite fractional number cut toward zero; false
// and true as 0 and 1; a string holding a whole decimal number (optional sign, white space
// around it). Values beyond the 64-bit range saturate. Anything else (a fractional string, a
// non-finite number, a list...) is junk: nothing.
std::optional<std::int64_t> to_integer(const Json& value);

// Number conversion: a JSON number; false and true as 0 and 1; a string holding a decimal
// number (sign, fraction, exponent, white space around it; "inf", "infinity" and "nan" in any
// case count). The result may be infinite or NaN. Anything else is junk: nothing.
std::optional<double> to_number(const Json& value);

// Number conversion restricted to finite results (booleans excluded when `allow_bool` is off).
std::optional<double> to_finite_number(const Json& value, bool allow_bool = true);

// Clamps to [lo, hi]: an infinite value goes to the nearer end, NaN gives `hi`.
double clamp_number(double value, double lo, double hi);
std::int64_t clamp_integer(std::int64_t value, std::int64_t lo, std::int64_t hi);

// Integer conversion clamped to [lo, hi]; junk gives `fallback`.
std::int64_t clamp_int_or(const Json& value, std::int64_t lo, std::int64_t hi, std::int64_t fallback);
// Number conversion clamped to [lo, hi]; junk gives `fallback`.
double clamp_number_or(const Json& value, double lo, double hi, double fallback);

// The string itself when `value` is a string, else "".
std::string string_or_empty(const Json& value);

// `value` when it is an object, else an empty object.
Json object_or_empty(const Json& value);
// The member `key` of a map, or null when `map` is not a map or lacks it.
const Json& field(const Json& map, std::string_view key);

}  // namespace vv::util
