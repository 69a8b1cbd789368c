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
  EXPECT_TRUE(d.has_value());
  return *d;
}

}  // namespace

TEST(JsonText, IndentedDocumentBytes) {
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
  const Case cases[] = {{1.0, "1.0"}, {100.0, "100.0"}, {1e16, "1e+16"}, {9007199254740993.0, "9007199254740992.0"},
                        {0.3, "0.3"}, {2.0 / 3.0, "0.6666666666666666"}, {1e-7, "1e-07"}, {123e-20, "1.23e-18"},
                        {1e23, "1e+23"}, {-2.5e-5, "-2.5e-05"}};
  for (const auto& c : cases) EXPECT_EQ(format_float(c.v), c.text) << c.text;
  EXPECT_EQ(format_float(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(format_float(std::nan("")), "nan");
  // JSON has no form for non-finite numbers; writing null keeps the file readable.
  Json j = Json::array({std::numeric_limits<double>::infinity(), std::nan("")});
  EXPECT_EQ(dump_json(j), "[null, null]");
}

TEST(JsonText, InvalidUtf8IsReplacedNotThrown) {
  Json j = std::string("a\xff" "b\xc3");  // stray byte, truncated sequence
  EXPECT_EQ(dump_json(j), "\"a\\ufffdb\\ufffd\"");
  Json overlong = std::string("\xc0\xaf\xed\xa0\x80");  // overlong slash, encoded surrogate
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
  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_TRUE(parse_json(ok));

  Json j = Json::array();
  Json* p = &j;
  for (std::size_t i = 0; i < deep; ++i) {
    p->push_back(Json::array());
    p = &(*p)[0];
  }
  EXPECT_THROW(dump_json(j), std::runtime_error);
}
