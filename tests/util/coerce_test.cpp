/*
 * Checks how loosely typed JSON values become booleans, text, integers and doubles, and how
 * numbers and UTF-8 strings are cut to bounds. Most inputs are JSON literals parsed by j(), so 2.5
 * as a number and "2.5" as text are separate cases with separate answers. A conversion gives
 * nullopt when the value has no reading of that type, and the clamp helpers ending in "_or" then
 * return their fallback.
 */
#include "veltrinvoice/util/coerce.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "veltrinvoice/util/unicode.h"

using namespace vv::util;

namespace {
// Dereferences the parse result unchecked, so each literal passed in must be valid JSON.
Json j(const char* text) { return *parse_json(text); }
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(Coerce, Truthy) {
  for (const char* f : {"false", "null", "0", "0.0", "-0.0", "\"\"", "[]", "{}"}) EXPECT_FALSE(truthy(j(f))) << f;
  // Only emptiness and zero make a value false: the strings "false" and "0" have characters, and
  // {"a": null} has a key.
  for (const char* t : {"true", "1", "-1", "0.5", "\"false\"", "\"0\"", "\" \"", "[0]", "{\"a\": null}"})
    EXPECT_TRUE(truthy(j(t))) << t;
}

TEST(Coerce, PrintedAndTextForms) {
  // The two forms differ only for falsy inputs: false prints as "False" and null as "None", but as
  // text both are empty.
  struct Case { const char* in; const char* printed; const char* text; };
  const Case cases[] = {
      {"\"abc\"", "abc", "abc"},         {"3", "3", "3"},
      {"2.5", "2.5", "2.5"},             {"1e300", "1e+300", "1e+300"},
      {"3.0", "3.0", "3.0"},             {"true", "True", "True"},
      {"false", "False", ""},            {"null", "None", ""},
      {"0", "0", ""},                    {"[]", "[]", ""},
      {"[1, \"a\", null]", "[1, 'a', None]", "[1, 'a', None]"},
      {"{\"k\": \"it's\"}", "{'k': 'it\\'s'}", "{'k': 'it\\'s'}"},
      {"18446744073709551615", "18446744073709551615", "18446744073709551615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printed_form(j(c.in)), c.printed) << c.in;
    EXPECT_EQ(text_form(j(c.in)), c.text) << c.in;
  }
  EXPECT_EQ(trimmed_lower(j("\"  Pauses \\t\"")), "pauses");
  EXPECT_EQ(trimmed_lower(j("\"\\u00a0DAR\\u212a\\u3000\"")), "dark");  // Unicode blanks, Kelvin sign
  // Lowercasing reaches past ASCII: each É (c3 89) becomes é (c3 a9).
  EXPECT_EQ(trimmed_lower(j("\"\\u00c9T\\u00c9\"")), "\xc3\xa9t\xc3\xa9");
}

TEST(Coerce, IntegerConversion) {
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
  struct Case { const char* in; std::optional<std::int64_t> out; };
  // Numbers drop their fraction towards zero, so -2.9 gives -2, while text must be a whole
  // integer, so "2.5" is refused. Values beyond 64 bits stop at the nearest limit instead of
  // wrapping.
  const Case cases[] = {
      {"250", 250},         {"-5", -5},          {"2.9", 2},            {"-2.9", -2},
      {"true", 1},          {"false", 0},        {"\" 42 \"", 42},      {"\"+7\"", 7},
      {"\"-0\"", 0},        {"1e300", MAX},      {"-1e300", MIN},
      {"\"99999999999999999999\"", MAX},         {"\"-99999999999999999999\"", MIN},
      {"\"9223372036854775807\"", MAX},          {"\"-9223372036854775808\"", MIN},
      {"18446744073709551615", MAX},
      {"\"2.5\"", std::nullopt},                 {"\"1e3\"", std::nullopt},
      {"\"abc\"", std::nullopt},                 {"\"\"", std::nullopt},
      {"\"+\"", std::nullopt},                   {"\"1 2\"", std::nullopt},
      {"\"inf\"", std::nullopt},                 {"null", std::nullopt},
      {"[1]", std::nullopt},                     {"{}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(to_integer(j(c.in)), c.out) << c.in;
  // JSON text has no literal for these, so they are built directly. Unlike 1e300, they do not
  // saturate.
  EXPECT_EQ(to_integer(Json(kInf)), std::nullopt);
  EXPECT_EQ(to_integer(Json(std::nan(""))), std::nullopt);
}

TEST(Coerce, NumberConversion) {
  struct Case { const char* in; std::optional<double> out; };
  const Case cases[] = {
      {"2", 2.0},           {"0.25", 0.25},       {"true", 1.0},        {"\" 1.5 \"", 1.5},
      {"\"-3e2\"", -300.0}, {"\".5\"", 0.5},      {"\"5.\"", 5.0},      {"\"+2E-1\"", 0.2},
      {"\"inf\"", kInf},    {"\"-Infinity\"", -kInf}, {"\"1e400\"", kInf}, {"\"1e-400\"", 0.0},
      {"\"0x10\"", std::nullopt}, {"\"1,5\"", std::nullopt}, {"\"e5\"", std::nullopt},
      {"\"1e\"", std::nullopt},   {"\"abc\"", std::nullopt}, {"\"\"", std::nullopt},
      {"null", std::nullopt},     {"[2]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(to_number(j(c.in)), c.out) << c.in;
  // NaN never equals itself, so it cannot sit in the table above.
  auto nan = to_number(j("\" NaN \""));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  EXPECT_EQ(to_finite_number(j("\"inf\"")), std::nullopt);
  // The second argument decides whether booleans count as numbers; by default true reads as 1.0.
  EXPECT_EQ(to_finite_number(j("true"), false), std::nullopt);
  EXPECT_EQ(to_finite_number(j("true")), 1.0);
}

TEST(Coerce, ClampingRules) {
  EXPECT_EQ(clamp_number(kInf, 0.5, 1.5), 1.5);
  EXPECT_EQ(clamp_number(-kInf, 0.5, 1.5), 0.5);
  // NaN has no side to fall on and goes to the upper bound.
  EXPECT_EQ(clamp_number(std::nan(""), 0.5, 1.5), 1.5);
  EXPECT_EQ(clamp_number(0.7, 0.5, 1.5), 0.7);
  EXPECT_EQ(clamp_int_or(j("\"nan\""), 150, 1000, 400), 400);  // not a whole number: junk
  EXPECT_EQ(clamp_number_or(j("\"nan\""), 0.2, 1.0, 1.0), 1.0);
  // Infinity in text is still a number, so it is clamped to 0.2; only [] below, which has no
  // numeric reading, takes the fallback.
  EXPECT_EQ(clamp_number_or(j("\"-inf\""), 0.2, 1.0, 1.0), 0.2);
  EXPECT_EQ(clamp_number_or(j("[]"), 0.2, 1.0, 0.7), 0.7);
}

TEST(Coerce, CodePoints) {
  const std::string s = "a\xc3\xa9\xf0\x9f\x98\x80z";  // a é 😀 z
  // Lengths count code points, not bytes: these 4 take 1 + 2 + 4 + 1 = 8 bytes, and a cut at 2
  // keeps 3 bytes.
  EXPECT_EQ(cp_length(s), 4u);
  EXPECT_EQ(cp_cut(s, 3), "a\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(cp_cut(s, 2), "a\xc3\xa9");
  EXPECT_EQ(cp_cut(s, 10), s);
  EXPECT_EQ(trim("\xe2\x80\x83 x \xe3\x80\x80"), "x");
  EXPECT_EQ(trim("\xff "), "\xff");  // stray bytes are not blanks
}
