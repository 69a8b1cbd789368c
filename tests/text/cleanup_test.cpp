#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "veltrinvoice/app/config/config_rules.h"
#include "veltrinvoice/text/capitalize.h"
#include "veltrinvoice/text/cleanup.h"

namespace vv::cleanup {
namespace {

using Json = nlohmann::ordered_json;

struct LightCase {
  const char* lang;
  bool risky;
  const char* in;
  const char* out;
};

TEST(CleanupLightTest, FillersRepeatsAndTidy) {
  const LightCase cases[] = {
      // Filler sounds go, with a comma right after them; real words stay.
      {"en", false, "Um, hello there", "hello there"},
      {"en", false, "umbrella album software", "umbrella album software"},
      {"en", false, "so uh I was, um , thinking", "so I was, thinking"},
      {"en", false, "um um um hello", "hello"},
      {"en", false, "HMM, ERR what", "what"},
      // Stutters of whitelisted function words collapse; other doubles are as spoken.
      {"en", false, "the the cat sat on on the mat", "the cat sat on the mat"},
      {"en", false, "I had had enough", "I had had enough"},
      {"en", false, "the, the", "the, the"},
      {"en", false, "the the theory", "the theory"},
      {"en", false, "The the the end", "The end"},
      {"en", false, "that that is", "that that is"},
      {"en", false, "to\nto", "to\nto"},
      {"en", false, "I I  WILL will go", "I WILL go"},
      // Risky words only on request, multi-word ones only at clause boundaries.
      {"en", false, "so I think, you know, it works", "so I think, you know, it works"},
      {"en", true, "so I think, you know, it works", "I think, it works"},
      {"en", true, "what you know about it", "what you know about it"},
      {"en", true, "it works, you   know", "it works,"},
      {"en", true, "I mean, it's fine. kind of, right?", "it's fine. ?"},
      {"en", true, "Done. you know, next", "Done. next"},
      {"en", true, "it is kind of big", "it is kind of big"},  // mid-clause: stays
      {"en", true, "well kind of it", "it"},  // the second cycle finds the new clause start
      // Other languages use their own lists; unknown codes get the English sounds only.
      {"pt-BR", false, "um, olá", "olá"},
      {"pt-BR", true, "well, like, hello", "well, like, hello"},
      {"de", false, "Ähm, ich äh denke ÄHM ja", "ich denke ja"},
      {"de", true, "so well like", "so well like"},
      {"en_GB", false, "uh hi", "hi"},
      {" LT ", false, "nu gerai, em", "gerai,"},
      {"fr", false, "euh bonjour ben", "bonjour"},
      {"es", false, "este, bueno eh", "bueno"},
      {"", false, "erm, fine", "fine"},
      // Tidy: blanks, spaces before marks, orphan commas, blanks around line breaks.
      {"en", false, "hello , world .", "hello, world."},
      {"en", false, "a. . b", "a. . b"},
      {"en", false, ", leading comma", "leading comma"},
      {"en", false, "line one  \n  , line two\t\t end", "line one\nline two end"},
      {"en", false, "  a word  ", "a word"},
      {"en", false, "   ", "   "},
      {"en", false, "", ""},
  };
  for (const LightCase& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + (c.risky ? " risky: " : ": ") + c.in);
    const std::string once = clean_light(c.in, c.lang, c.risky);
    EXPECT_EQ(once, c.out);
    EXPECT_EQ(clean_light(once, c.lang, c.risky), once);  // settled text stays settled
  }
}

TEST(CleanupLightTest, ASecondCycleRunsWhenTheFirstFreedSomething) {
  // What one cycle's steps change can leave work for the next: a multi-word filler brought
  // to a clause boundary by trimming, by a collapsed repeat or by a removed filler, and a
  // second comma at the start of a line.
  const LightCase cases[] = {
      {"en", true, "  you know it", "it"},
      {"en", true, "x, i i mean it", "x, it"},
      {"en", true, "it works you know um.", "it works."},
      {"en", true, "it, you know\n\n", "it,"},
      {"en", false, "x\n, , y", "x\ny"},
      {"en", false, "x\n, , y um", "x\ny"},
  };
  for (const LightCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean_light(c.in, c.lang, c.risky), c.out);
  }
}

TEST(CleanupLightTest, StopsAfterFourCycles) {
  // Each cycle frees one more "kind of" at the start of the text; four cycles leave two.
  const std::string text = "well kind of well kind of well kind of well kind of well kind of it";
  EXPECT_EQ(clean_light(text, "en", true), "kind of kind of it");
}

TEST(CleanupLightTest, FillerListsPerLanguage) {
  using detail::filler_list;
  EXPECT_EQ(filler_list("de", true), (std::vector<std::string_view>{"äh", "ähm", "hm"}));
  EXPECT_EQ(filler_list("en-US", false).size(), 9u);
  EXPECT_EQ(filler_list("en", true).size(), 17u);
  EXPECT_EQ(filler_list("xx", true), filler_list("en", false));
  EXPECT_EQ(filler_list("", false), filler_list("en", false));
}

TEST(CustomRulesTest, ParserReportsLinesAndKeepsGoodRules) {
  const std::string long_pattern(201, 'x');
  const std::string text = "gonna => going to\n"
                           "\n"
                           "(a+)+\n"
                           "# a comment => ignored\n"
                           "[unclosed => x\n" +
                           long_pattern + "\n" +
                           "=> nothing to match\n"
                           "  wanna   =>   want to  \n"
                           "a => b => c\n" +
                           std::string(200, 'y');
  const ParsedRules parsed = parse_custom_rules(text);
  ASSERT_EQ(parsed.rules.size(), 4u);
  EXPECT_EQ(parsed.rules[0].replacement, "going to");
  EXPECT_EQ(parsed.rules[1].replacement, "want to");
  EXPECT_EQ(parsed.rules[1].line, 8);
  EXPECT_EQ(parsed.rules[2].replacement, "b => c");
  EXPECT_EQ(parsed.rules[3].replacement, "");
  ASSERT_EQ(parsed.errors.size(), 3u);
  EXPECT_EQ(parsed.errors[0], "Line 3: pattern rejected — nested unbounded repeats can hang matching (e.g. (a+)+)");
  EXPECT_EQ(parsed.errors[1].rfind("Line 5: ", 0), 0u) << parsed.errors[1];
  EXPECT_NE(parsed.errors[1].find("missing terminating ]"), std::string::npos) << parsed.errors[1];
  EXPECT_EQ(parsed.errors[2], "Line 6: pattern too long (max 200 characters)");
  EXPECT_TRUE(parse_custom_rules("").rules.empty());
}

TEST(CustomRulesTest, AtMostOneHundredRules) {
  // 150 rules (about 6000 characters, beyond the settings cap): the first 100 are kept,
  // line 101 is reported, and nothing after it is read, not even a broken line.
  std::string text;
  for (int i = 1; i <= 150; ++i) text += "\\bword" + std::to_string(i) + "\\b => replacement text " + std::to_string(i) + "\n";
  text += "(unclosed\n";
  const ParsedRules parsed = parse_custom_rules(text);
  EXPECT_EQ(parsed.rules.size(), 100u);
  ASSERT_EQ(parsed.errors.size(), 1u);
  EXPECT_EQ(parsed.errors[0], "Line 101: too many rules (max 100)");
  EXPECT_EQ(apply_custom_rules("word100 word101", text), "replacement text 100 word101");
}

TEST(CustomRulesTest, SafetyScreen) {
  const char* refused[] = {
      "(a+)+", "(a*)*", "((a+){2})*", "(a|aa)+", "(ab|abc)*", "(a|)+", "(?:a+)+b", "(?>a+)+",
      "(?:(?=a+)x)+", "(a{2,})+", "(a+?)+", "((a+)++)+", "(?:\\d+\\s)*", "(?x) ( a + ) +",
      "(?(1)a+|b)+", "(a|a)+", "(?:x(?:y|z(?:w+)))*",
      // Shapes the screen cannot analyse are refused too.
      "(a)(?1)", "(?R)?", "(?<n>a)(?&n)", "(*ACCEPT)a", "a(?C1)b", "(a)\\g<1>",
  };
  for (const char* p : refused) EXPECT_FALSE(detail::passes_safety_screen(p)) << p;
  const char* accepted[] = {
      "\\bkinda\\b", "teh", "\\b(?:um|uh)\\b", "(\\w+) \\1", "(a|b)+", "(ab|ac)+", "(a|[bc])+", "(a|\\d)+",
      "(a+)?", "a+b+", "(a|aa){2,5}", "(a++)+", "(a+)++", "\\Q(a+)+\\E", "[(a+)+]", "(?x)(a # (b+)+\n)+",
      "(?P<n>x)(?P=n)+", "(ab|AB)+", "(?i:colou?r)", "x{2,3}y{,3}", "(?<=\\bmr)\\.", "^\\s*,",
      "gonna", "(?#note)a+", "[^a]|b",
  };
  for (const char* p : accepted) EXPECT_TRUE(detail::passes_safety_screen(p)) << p;
}

TEST(CustomRulesTest, ApplyingRules) {
  struct Case {
    const char* rules;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"gonna => going to", "I'm gonna go", "I'm going to go"},
      {"\\bbasically\\b", "Basically it is BASICALLY done", "it is done"},
      {"(\\w+)@(\\w+) => \\2 at \\g<1>", "mail bob@home now", "mail home at bob now"},
      {"(?P<first>\\w+)-(?P<second>\\w+) => \\g<second> \\g<first>", "x-y", "y x"},
      // A rule whose substitution fails is skipped; the others still apply.
      {"(a)b => \\2\nc => d", "abc", "abd"},
      {"x => \\q\ny => z", "xy", "xz"},
      // A rejected line leaves the rest in force.
      {"teh => the\n\n(a+)+ => boom\nrecieve => receive", "teh aaa recieve", "the aaa receive"},
      // The tidy pass runs afterwards, even when nothing matched.
      {"nothing => here", "  a  ,  b  ", "a, b"},
      {"$ => !", "wow", "wow!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    EXPECT_EQ(apply_custom_rules(c.in, c.rules), c.out);
  }
}

TEST(CustomRulesTest, PatternsThatExplodeAreCutOffAndSkipped) {
  // Neither pattern nests repeats, so the screen lets them through; at run time the step
  // limit (first rule) and the time budget (second rule) stop them and only they are skipped.
  const std::string text = std::string(6000, 'a') + "cb done";
  const std::string rules = "a*a*a*a*a*b => x\na*a*b => y\ndone => finished";
  const auto start = std::chrono::steady_clock::now();
  const std::string out = apply_custom_rules(text, rules);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(out, std::string(6000, 'a') + "cb finished");
}

TEST(CleanTest, SettingsBlockDecidesWhatRuns) {
  const Json light = {{"strength", "light"}, {"remove_risky_fillers", false}, {"custom_enabled", false}, {"custom_rules", ""}};
  EXPECT_EQ(clean("Um, hello there", light, "en"), "hello there");
  EXPECT_EQ(capitalize::capitalize_sentences(clean("Um, hello there", light, "en")), "Hello there");
  Json risky = light;
  risky["remove_risky_fillers"] = true;
  EXPECT_EQ(clean("so I think, you know, it works", risky), "I think, it works");
  // Off: the transcript comes back byte for byte.
  const Json off = {{"strength", "off"}, {"custom_enabled", false}};
  EXPECT_EQ(clean(" um  hello ,", off), " um  hello ,");
  EXPECT_EQ(clean(" um  hello ,", Json()), " um  hello ,");
  // Off plus rules runs only the rules.
  const Json rules_only = {{"strength", "off"}, {"custom_enabled", true}, {"custom_rules", "gonna => going to"}};
  EXPECT_EQ(clean("um I'm gonna go", rules_only), "um I'm going to go");
  Json both = rules_only;
  both["strength"] = "light";
  EXPECT_EQ(clean("um I'm gonna go", both), "I'm going to go");
  // Rules present but switched off do nothing.
  Json disabled = rules_only;
  disabled["custom_enabled"] = false;
  EXPECT_EQ(clean("I'm gonna go", disabled), "I'm gonna go");
  // White space only, whatever the block; invalid UTF-8 is repaired, never a crash.
  EXPECT_EQ(clean(" \t\n ", both), " \t\n ");
  EXPECT_EQ(clean("um, caf\xFF", light), "caf\uFFFD");
  EXPECT_EQ(clean("keep", Json::array({1, 2})), "keep");
}

TEST(CleanTest, ChangedRulesTakeEffectOnTheNextCall) {
  Json cfg = {{"strength", "off"}, {"custom_enabled", true}, {"custom_rules", "gonna => going to"}};
  for (int i = 0; i < 2; ++i) {
    cfg["custom_rules"] = "gonna => going to";
    EXPECT_EQ(clean("I'm gonna go", cfg), "I'm going to go");
    cfg["custom_rules"] = "gonna => about to";
    EXPECT_EQ(clean("I'm gonna go", cfg), "I'm about to go");
    cfg["custom_rules"] = "(a+)+";  // every rule refused: nothing runs, and nothing is active
    EXPECT_FALSE(is_active(cfg));
    EXPECT_EQ(clean(" I'm gonna go", cfg), " I'm gonna go");
  }
  // More rules texts than are kept at once, then the first again.
  for (int i = 0; i < 10; ++i) {
    cfg["custom_rules"] = "x => " + std::to_string(i);
    EXPECT_EQ(clean("x", cfg), std::to_string(i));
  }
  cfg["custom_rules"] = "gonna => going to";
  EXPECT_EQ(clean("I'm gonna go", cfg), "I'm going to go");
}

TEST(CleanTest, RulesChangingDuringTakesOnOtherThreads) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 200; ++i) {
        const int k = (t * 7 + i) % 9;
        const Json cfg = {{"strength", "light"}, {"custom_enabled", true},
                          {"custom_rules", "\\bsay\\b => said " + std::to_string(k)}};
        if (clean("um, say it", cfg) != "said " + std::to_string(k) + " it") ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(CleanTest, IsActive) {
  struct Case {
    Json cfg;
    bool active;
  };
  const Case cases[] = {
      {Json(), false},
      {Json::object(), false},
      {{{"strength", "light"}}, true},
      {{{"strength", "off"}}, false},
      {{{"strength", "off"}, {"custom_enabled", true}, {"custom_rules", "(a+)+\n[bad"}}, false},
      {{{"strength", "off"}, {"custom_enabled", true}, {"custom_rules", "# only a comment"}}, false},
      {{{"strength", "off"}, {"custom_enabled", true}, {"custom_rules", "(a+)+\nteh => the"}}, true},
      {{{"strength", "off"}, {"custom_enabled", false}, {"custom_rules", "teh => the"}}, false},
      {{{"strength", 3}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_active(c.cfg), c.active) << c.cfg.dump();
}

TEST(CleanTest, TakesTheClampedSettingsBlock) {
  // The block as the configuration rules hand it over: defaults, and junk coerced.
  EXPECT_TRUE(is_active(DEFAULT_CLEANUP));
  EXPECT_EQ(clean("uh, the the plan", clamp_cleanup(Json())), "the plan");
  const Json stored = {{"strength", " OFF "}, {"custom_enabled", "yes"}, {"custom_rules", "teh => the"}};
  EXPECT_TRUE(is_active(clamp_cleanup(stored)));
  EXPECT_EQ(clean("uh teh plan", clamp_cleanup(stored)), "uh the plan");
}

TEST(CleanTest, TidySteps) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a \t  b", "a b"},
      {"word , next ; end !", "word, next; end!"},
      {"x . . y", "x. . y"},
      {"first\n , second\r\n\t, third", "first\nsecond\r\nthird"},
      {"  a  \n  b  ", "a\nb"},
      {"\u3000a\u00A0", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::tidy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vv::cleanup
