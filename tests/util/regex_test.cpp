#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "veltrinvoice/util/regex.h"

namespace vv::util {
namespace {

Regex compile_ok(std::string_view pattern, Regex::Options o = {}) {
  auto re = Regex::compile(pattern, o);
  EXPECT_TRUE(re.has_value()) << pattern;
  return *re;
}

std::string sub(std::string_view pattern, std::string_view tmpl, std::string_view subject, bool caseless = false) {
  Regex::Options o;
  o.caseless = caseless;
  const Regex re = compile_ok(pattern, o);
  const auto t = ReplacementTemplate::parse(tmpl, re);
  EXPECT_TRUE(t.has_value()) << tmpl;
  std::string out;
  EXPECT_TRUE(re.replace_all(
      subject, [&](std::string_view s, const Regex::Match& m, std::string& o2) { t->expand(s, m, o2); }, out));
  return out;
}

TEST(RegexTest, ReplaceAllAgreesWithPythonSubstitution) {
  // Expected values are Python's re.sub results for the same inputs.
  EXPECT_EQ(sub("x*", "-", "abxd"), "-a-b--d-");  // empty matches, also right after a match
  EXPECT_EQ(sub("(\\w+) (\\w+)", "\\2 \\1", "hello world foo bar"), "world hello bar foo");
  EXPECT_EQ(sub("(?P<w>o+)", "[\\g<w>|\\g<1>|\\g<0>]", "foo boo"), "f[oo|oo|oo] b[oo|oo|oo]");
  EXPECT_EQ(sub("a(b)?", "<\\1>", "ac ab"), "<>c <b>");  // a group that did not take part is empty
  EXPECT_EQ(sub("a", "\\\\ \\n \\t \\. \\101 \\0", "a"), std::string("\\ \n \t \\. A \0", 12));
  EXPECT_EQ(sub("\\bstraße\\b", "X", "STRASSE straße Straße", true), "STRASSE X X");
  EXPECT_EQ(sub("ä", "X", "ÄäA", true), "XXA");
  EXPECT_EQ(sub("\\bum\\b", "X", "um umbrella ümum um_ um"), "X umbrella ümum um_ X");
  EXPECT_EQ(sub("$", "!", "line"), "line!");
  EXPECT_EQ(sub("", "-", "日本"), "-日-本-");  // empty matches step by whole characters
}

TEST(RegexTest, BadTemplatesAreRefused) {
  const Regex re = compile_ok("(a)(?<name>b)");
  for (const char* bad : {"\\3", "\\g<4>", "\\g<nope>", "\\g<1", "\\g", "x\\", "\\d", "\\g<>"}) {
    std::string why;
    EXPECT_FALSE(ReplacementTemplate::parse(bad, re, &why).has_value()) << bad;
    EXPECT_FALSE(why.empty());
  }
  EXPECT_TRUE(ReplacementTemplate::parse("\\2\\g<name>\\g<0>$1", re).has_value());
  EXPECT_EQ(re.group_count(), 2u);
  EXPECT_EQ(re.group_number("name"), 2);
  EXPECT_EQ(re.group_number("other"), -1);
}

TEST(RegexTest, CompileErrorsCarryTheEngineMessageAndPosition) {
  Regex::CompileError e;
  EXPECT_FALSE(Regex::compile("ab(c", {}, &e).has_value());
  EXPECT_NE(e.message.find("parenthesis"), std::string::npos) << e.message;
  EXPECT_EQ(e.position, 4u);
  EXPECT_FALSE(Regex::compile("日本[", {}, &e).has_value());
  EXPECT_EQ(e.position, 3u);  // counted in characters, not bytes
  Regex::Options untrusted;
  untrusted.untrusted = true;
  EXPECT_FALSE(Regex::compile("a\\Cb", untrusted, &e).has_value());  // \C could split a character
  EXPECT_TRUE(Regex::compile("a\\Cb", {}).has_value());
}

TEST(RegexTest, SearchReportsSpansAndRefusesBadSubjects) {
  const Regex re = compile_ok("(b+)(x)?");
  Regex::Match m;
  ASSERT_EQ(re.search("aabbbc", 0, m), Regex::Status::kMatch);
  EXPECT_EQ(m.begin(), 2u);
  EXPECT_EQ(m.end(), 5u);
  EXPECT_EQ(m.text("aabbbc", 1), "bbb");
  EXPECT_FALSE(m.has(2));
  EXPECT_EQ(re.search("aabbbc", 5, m), Regex::Status::kNoMatch);
  EXPECT_EQ(re.search("aabbbc", 99, m), Regex::Status::kNoMatch);
  EXPECT_EQ(re.search("ab\xFF", 0, m), Regex::Status::kError);
  std::string out;
  EXPECT_FALSE(re.replace_all("ab\xFF", "x", out));
  EXPECT_EQ(Regex::escape("a.b*(c)日"), "a\\.b\\*\\(c\\)日");
}

TEST(RegexTest, ExplodingMatchesStopWithAnError) {
  const std::string subject = std::string(3000, 'a') + "cb";  // a "b" to hunt for, past a dead end
  Regex::Match m;
  // Exponential backtracking is cut by the step limit, for built-in and user patterns alike.
  EXPECT_EQ(compile_ok("(a|aa)+b").search(subject, 0, m), Regex::Status::kError);
  Regex::Options untrusted;
  untrusted.untrusted = true;
  EXPECT_EQ(compile_ok("(?:a+)+b", untrusted).search(subject, 0, m), Regex::Status::kError);
  // A polynomial blow-up that stays under the step limit at each start is cut by the time
  // budget of an untrusted pattern (unchecked, this one runs for minutes).
  const std::string long_subject = std::string(6000, 'a') + "cb";
  const auto start = Regex::Clock::now();
  std::string out;
  EXPECT_FALSE(compile_ok("a*a*b", untrusted).replace_all(long_subject, "x", out));
  EXPECT_LT(Regex::Clock::now() - start, std::chrono::seconds(2));
  // An explicit deadline already passed stops at once.
  EXPECT_FALSE(compile_ok("a*a*b", untrusted)
                   .replace_all(long_subject, "x", out, Regex::Clock::now() - std::chrono::seconds(1)));
}

}  // namespace
}  // namespace vv::util
