/*
 * Pins the exact bytes dump_json writes and which inputs parse_json accepts. One document, kDoc,
 * is written in indented, one-line and compact form, so any change in spacing, escaping or float
 * layout shows up as a byte difference. A failed parse gives an empty result and puts its reason
 * in an optional string, whereas writing a value nested too deeply throws. The limit tests also
 * cover exceeds_read_limits, which applies the reading rules to a value already in memory.
 */
#include "veltrinvoice/util/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using vv::util::dump_json;
using vv::util::format_float;
using vv::util::Json;
using vv::util::JsonTextOptions;
using vv::util::parse_json;

namespace {

// The same document in every form below; the expected bytes are the reference writer's.
const char* kDoc = R"({"name": "Zo\u00eb", "emoji": "x\ud83d\ude00y",
  "ctl": "a\u0000b\u001f\u007f\t\"\\/",
  "n": [0, -7, 2.5, 1e16, 1e15, 1e-05, 0.0001, 1e300, -0.0, 0.1, 123456789.125,
        1.2345678901234568e+17, 5e-324, 1.7976931348623157e+308],
  "e": {}, "l": [], "nested": {"a": [true, false, null, {"b": "\u2028"}]}})";

Json doc() {
  auto d = parse_json(kDoc);
  // ASSERT_TRUE needs a function returning void, so a failed parse is only recorded here before
  // the dereference.
  EXPECT_TRUE(d.has_value());
  return *d;
}

}  // namespace

TEST(JsonText, IndentedDocumentBytes) {
  // Empty containers stay closed up as {} and [] even when indenting, and "/" is not escaped.
  // Floats switch to exponent form at 1e16 and below 0.0001, so 1e15 is written out in full with
  // ".0".
  const std::string expected =
      "{\n  \"name\": \"Zo\\u00eb\",\n  \"emoji\": \"x\\ud83d\\ude00y\",\n"
      "  \"ctl\": \"a\\u0000b\\u001f\\u007f\\t\\\"\\\\/\",\n  \"n\": [\n    0,\n    -7,\n    2.5,\n"
      "    1e+16,\n    1000000000000000.0,\n    1e-05,\n    0.0001,\n    1e+300,\n    -0.0,\n    0.1,\n"
      "    123456789.125,\n    1.2345678901234568e+17,\n    5e-324,\n    1.7976931348623157e+308\n  ],\n"
      "  \"e\": {},\n  \"l\": [],\n  \"nested\": {\n    \"a\": [\n      true,\n      false,\n      null,\n"
      "      {\n        \"b\": \"\\u2028\"\n      }\n    ]\n  }\n}";
  EXPECT_EQ(dump_json(doc(), JsonTextOptions::indented(2)), expected);
  auto with_newline = JsonTextOptions::indented(2);
  with_newline.trailing_newline = true;
  EXPECT_EQ(dump_json(doc(), with_newline), expected + "\n");
}

TEST(JsonText, OneLineForms) {
  EXPECT_EQ(dump_json(doc()),
            "{\"name\": \"Zo\\u00eb\", \"emoji\": \"x\\ud83d\\ude00y\", \"ctl\": \"a\\u0000b\\u001f\\u007f\\t\\\"\\\\/\", "
            "\"n\": [0, -7, 2.5, 1e+16, 1000000000000000.0, 1e-05, 0.0001, 1e+300, -0.0, 0.1, 123456789.125, "
            "1.2345678901234568e+17, 5e-324, 1.7976931348623157e+308], \"e\": {}, \"l\": [], "
            "\"nested\": {\"a\": [true, false, null, {\"b\": \"\\u2028\"}]}}");
  auto utf8 = JsonTextOptions::compact();
  // With ASCII-only output off, é, the emoji, U+2028 and even byte 7f are written raw, but control
  // characters below 0x20 stay escaped because JSON forbids them inside strings.
  utf8.ensure_ascii = false;
  EXPECT_EQ(dump_json(doc(), utf8),
            "{\"name\":\"Zo\xc3\xab\",\"emoji\":\"x\xf0\x9f\x98\x80y\",\"ctl\":\"a\\u0000b\\u001f\x7f\\t\\\"\\\\/\","
            "\"n\":[0,-7,2.5,1e+16,1000000000000000.0,1e-05,0.0001,1e+300,-0.0,0.1,123456789.125,"
            "1.2345678901234568e+17,5e-324,1.7976931348623157e+308],\"e\":{},\"l\":[],"
            "\"nested\":{\"a\":[true,false,null,{\"b\":\"\xe2\x80\xa8\"}]}}");
}

TEST(JsonText, RoundTripKeepsKeyOrderAndText) {
  Json d = doc();
  auto back = parse_json(dump_json(d, JsonTextOptions::indented(2)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
  EXPECT_EQ(back->begin().key(), "name");
  EXPECT_EQ((*back)["emoji"].get<std::string>(), "x\xf0\x9f\x98\x80y");
}

TEST(JsonText, FloatForms) {
  struct Case { double v; const char* text; };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal is already ...992
  // before formatting. Whole values keep ".0" so that they read back as floats, and exponents have
  // at least two digits.
  const Case cases[] = {{1.0, "1.0"}, {100.0, "100.0"}, {1e16, "1e+16"}, {9007199254740993.0, "9007199254740992.0"},
                        {0.3, "0.3"}, {2.0 / 3.0, "0.6666666666666666"}, {1e-7, "1e-07"}, {123e-20, "1.23e-18"},
                        {1e23, "1e+23"}, {-2.5e-5, "-2.5e-05"}};
  for (const auto& c : cases) EXPECT_EQ(format_float(c.v), c.text) << c.text;
  // format_float spells these out itself; it is dump_json that writes null in their place.
  EXPECT_EQ(format_float(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(format_float(std::nan("")), "nan");
  // JSON has no form for non-finite numbers; writing null keeps the file readable.
  Json j = Json::array({std::numeric_limits<double>::infinity(), std::nan("")});
  EXPECT_EQ(dump_json(j), "[null, null]");
}

TEST(JsonText, InvalidUtf8IsReplacedNotThrown) {
  // The literal is split because "\xffb" would be read as one hex escape that swallows the b.
  Json j = std::string("a\xff" "b\xc3");  // stray byte, truncated sequence
  EXPECT_EQ(dump_json(j), "\"a\\ufffdb\\ufffd\"");
  Json overlong = std::string("\xc0\xaf\xed\xa0\x80");  // overlong slash, encoded surrogate
  // None of the five bytes belongs to a valid sequence, so each gets its own replacement
  // character.
  EXPECT_EQ(dump_json(overlong), "\"\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\"");
}

TEST(JsonText, ParseFailuresAreReported) {
  std::string err;
  EXPECT_FALSE(parse_json("{\"a\": ", &err));
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(parse_json("", &err));
  EXPECT_FALSE(parse_json("\"\xff\"", &err));  // not UTF-8
  EXPECT_TRUE(parse_json("\xef\xbb\xbf{\"a\": 1}"));  // byte-order mark tolerated
  // The reason names the place, never the text around it (files hold dictations and keys).
  for (const char* text : {"{\"text\": \"call the bank at nine", "{'sk-secret': 1}", "[\"sk-secret\" 1]"}) {
    EXPECT_FALSE(parse_json(text, &err));
    EXPECT_NE(err.find("line 1, column"), std::string::npos) << err;
    EXPECT_EQ(err.find("bank"), std::string::npos) << err;
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;
  }
  // Either outcome passes, but if the array is accepted its first item must be a number.
  auto big = parse_json("[123456789012345678901234567890, 1e400]");
  // Very large numbers read as floats rather than failing; the clamps deal with them.
  if (big) EXPECT_TRUE((*big)[0].is_number());
}

TEST(JsonText, NestingBeyondTheLimitIsRefused) {
  const std::size_t deep = vv::util::JSON_MAX_DEPTH + 10;
  std::string text(deep, '[');
  text += std::string(deep, ']');
  std::string err;
  EXPECT_FALSE(parse_json(text, &err));
  EXPECT_NE(err.find("nesting"), std::string::npos);
  // A depth of 100 must stay readable, so JSON_MAX_DEPTH cannot be lowered beneath that.
  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_TRUE(parse_json(ok));

  Json j = Json::array();
  Json* p = &j;
  // Built by hand because parse_json refuses text this deep. Each step adds one child and moves
  // into it; the parent is not touched again, so the pointer stays valid.
  for (std::size_t i = 0; i < deep; ++i) {
    p->push_back(Json::array());
    p = &(*p)[0];
  }
  EXPECT_THROW(dump_json(j), std::runtime_error);
}

// Objects read without a lookup per key must still behave as the library's reader: a repeated
// key keeps its first place and takes its last value, below and above the size at which an
// object gets its index.
TEST(JsonText, RepeatedKeysKeepTheirFirstPlaceAndLastValue) {
  for (int n : {3, 40}) {
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    text += "\"k1\": {\"inner\": [1, {\"k1\": 1, \"k1\": 2}]}, \"k0\": \"last\", \"tail\": null}";
    auto mine = parse_json(text);
    ASSERT_TRUE(mine) << n;
    // The library's own parser supplies the expected value, and comparing the dumps as well
    // catches a difference in key order.
    EXPECT_EQ(*mine, Json::parse(text)) << n;
    EXPECT_EQ(dump_json(*mine), dump_json(Json::parse(text))) << n;  // same key order
    // The repeated k0 and k1 add no entries; only "tail" does. For n = 3 the keys are k0, k1, k2
    // and tail, which makes 4.
    EXPECT_EQ(mine->size(), static_cast<std::size_t>(n) + 1);
    EXPECT_EQ((*mine)["k1"]["inner"][1], (Json{{"k1", 2}}));
  }
}

TEST(JsonText, KeysPerObjectAreBoundedWhenAsked) {
  // Builds {"k0": 1, "k1": 1, ...} with n distinct keys. The extra text goes in before the closing
  // brace, so it must bring its own leading comma.
  auto object_of = [](int n, const char* extra = "") {
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": 1";
    return text + extra + "}";
  };
  const vv::util::JsonReadLimits four{4};
  std::string err;
  EXPECT_TRUE(parse_json(object_of(4), &err, four));
  EXPECT_TRUE(parse_json(object_of(4, ", \"k0\": 2, \"k3\": 5"), &err, four));  // repeats count once
  EXPECT_FALSE(parse_json(object_of(5), &err, four));
  EXPECT_EQ(err, "an object holds more than 4 keys");
  EXPECT_FALSE(parse_json("[{}, {\"a\": " + object_of(5) + "}]", &err, four));  // at any depth
  EXPECT_TRUE(parse_json(object_of(5)));  // no limit unless asked

  // A writer asks the same question of what it is about to write.
  EXPECT_FALSE(vv::util::exceeds_read_limits(*parse_json(object_of(4)), four));
  // The result is an optional reason, empty when the value is within limits, and its wording
  // matches the parser's.
  EXPECT_EQ(vv::util::exceeds_read_limits(Json{{"a", *parse_json(object_of(5))}}, four),
            "an object holds more than 4 keys");
  Json deep = Json::array();
  Json* p = &deep;
  // The root plus JSON_MAX_DEPTH children is one level too many, while deep[0] is exactly at the
  // limit and passes. Nesting is checked even with default limits, which leave the key count
  // unbounded.
  for (std::size_t i = 0; i < vv::util::JSON_MAX_DEPTH; ++i) p = &p->emplace_back(Json::array());
  EXPECT_NE(vv::util::exceeds_read_limits(deep, {})->find("nesting"), std::string::npos);
  EXPECT_FALSE(vv::util::exceeds_read_limits(deep[0], {}));
}

TEST(JsonText, AppendNewKeyKeepsOrder) {
  // Starts as null and becomes an object with the first append.
  Json j;
  vv::util::append_new_key(j, "b", 1);
  vv::util::append_new_key(j, "a", Json{{"x", 2}});
  EXPECT_EQ(dump_json(j), "{\"b\": 1, \"a\": {\"x\": 2}}");
  EXPECT_EQ(j["a"]["x"], 2);
}
