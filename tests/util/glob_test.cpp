// The wildcard matcher built for systems without fnmatch must agree with the C library's.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <string>

#include "veltrinvoice/util/glob.h"

namespace vv::util {
namespace {

struct Case {
  const char* pattern;
  const char* text;
};

// Hub file patterns as repositories write them, and the corners of the grammar.
constexpr Case kCases[] = {
    {"*.onnx", "model.onnx"},          {"*.onnx", "sub/model.onnx"},    {"*.onnx", "model.onnx.data"},
    {"onnx/*", "onnx/model.onnx"},     {"onnx/*", "onnx"},              {"*", ""},
    {"", ""},                          {"", "a"},                       {"?", "a"},
    {"?", ""},                         {"?", "ab"},                     {"a*b*c", "aXbYc"},
    {"a*b*c", "aXbY"},                 {"*a*a*a", "aaaa"},              {"*ab", "aab"},
    {"[abc].txt", "b.txt"},            {"[!abc].txt", "b.txt"},         {"[^abc].txt", "d.txt"},
    {"[a-c]x", "bx"},                  {"[a-c]x", "dx"},                {"[]a]", "]"},
    {"[!]a]", "b"},                    {"[a-]", "-"},                   {"[", "["},
    {"[ab", "[ab"},                    {"[ab", "a"},                    {"a\\*", "a\\b"},
    {"a\\*", "a*"},                    {"*.[Oo][Nn][Nn][Xx]", "m.OnNx"}, {"tok*.txt", "tokens.txt"},
    {"Model.ONNX", "model.onnx"},      {"*.Json", "config.json"},       {"[A-C]", "b"},
};

TEST(GlobMatch, PortableMatcherAgreesWithFnmatch) {
  for (const Case& c : kCases) {
    for (bool fold : {false, true}) {
      const bool want = ::fnmatch(c.pattern, c.text, FNM_NOESCAPE | (fold ? FNM_CASEFOLD : 0)) == 0;
      EXPECT_EQ(glob_match_portable(c.pattern, c.text, fold), want)
          << "pattern \"" << c.pattern << "\" text \"" << c.text << "\" casefold " << fold;
      EXPECT_EQ(glob_match(c.pattern, c.text, fold), want) << c.pattern << " / " << c.text;
    }
  }
}

TEST(GlobMatch, LongTextsWithManyStarsStayFast) {
  // Backtracking over every star would take exponential time here.
  const std::string text(4000, 'a');
  EXPECT_FALSE(glob_match_portable("*a*a*a*a*a*a*a*a*b", text));
  EXPECT_TRUE(glob_match_portable("*a*a*a*a*a*a*a*a*a", text));
}

}  // namespace
}  // namespace vv::util
