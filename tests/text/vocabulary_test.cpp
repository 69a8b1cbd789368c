#include <gtest/gtest.h>

#include <string>

#include "veltrinvoice/app/config_rules.h"
#include "veltrinvoice/text/vocabulary.h"

namespace vv::vocabulary {
namespace {

using Json = nlohmann::ordered_json;

Json vocab(const std::string& terms, bool fuzzy = false, bool enabled = true) {
  return {{"enabled", enabled}, {"fuzzy", fuzzy}, {"terms", terms}};
}

TEST(VocabularyParseTest, ErrorTextsAndLineNumbers) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"= Grafana",
       "Line 1: nothing before '=' — put what you hear there, or write “Grafana” alone to fix its casing"},
      {"grafanna =", "Line 1: nothing after '=' — put the spelling you want to see there"},
      {"Grafana = grafanna, graphana",
       "Line 1: one spelling after '=' — what you hear goes before it, e.g. “grafanna, … = …”"},
      {"x = , b", "Line 1: one spelling after '=' — what you hear goes before it, e.g. “…, … = …”"},
      {" , ,= Grafana",
       "Line 1: nothing before '=' — put what you hear there, or write “Grafana” alone to fix its casing"},
      {"\n# comment\n\n  = Grafana",
       "Line 4: nothing before '=' — put what you hear there, or write “Grafana” alone to fix its casing"},
      {"ok\r\nfine\u2028bad =", "Line 3: nothing after '=' — put the spelling you want to see there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedTerms parsed = parse_terms(c.text);
    ASSERT_EQ(parsed.errors.size(), 1u);
    EXPECT_EQ(parsed.errors[0], c.error);
  }
}

TEST(VocabularyParseTest, EntriesMergeAndKeepOrder) {
  const ParsedTerms parsed = parse_terms(
      "Postgres\n"
      "post gress = postgres\n"
      "  # comment = ignored\n"
      "Kubernetes\n"
      "cube cuddle, cube cuttle = kubectl\n"
      "bad =\n"
      "cube cuttle, kube ctl = Kubectl\n"
      "a = b = c\n"
      "Foo, Bar\n");
  ASSERT_EQ(parsed.entries.size(), 5u);
  EXPECT_EQ(parsed.entries[0].canonical, "Postgres");  // the first spelling stays
  EXPECT_EQ(parsed.entries[0].aliases, std::vector<std::string>{"post gress"});
  EXPECT_EQ(parsed.entries[1].canonical, "Kubernetes");
  EXPECT_TRUE(parsed.entries[1].aliases.empty());
  EXPECT_EQ(parsed.entries[2].canonical, "kubectl");
  EXPECT_EQ(parsed.entries[2].aliases, (std::vector<std::string>{"cube cuddle", "cube cuttle", "kube ctl"}));
  EXPECT_EQ(parsed.entries[3].canonical, "b = c");  // further "=" belong to the spelling
  EXPECT_EQ(parsed.entries[3].aliases, std::vector<std::string>{"a"});
  EXPECT_EQ(parsed.entries[4].canonical, "Foo, Bar");  // a bare line keeps its commas
  EXPECT_EQ(parsed.errors, std::vector<std::string>{"Line 6: nothing after '=' — put the spelling you want to see there"});
  EXPECT_TRUE(parse_terms("").entries.empty());
  EXPECT_TRUE(parse_terms(" \n\t\n").errors.empty());
}

TEST(VocabularyTest, BiasingTerms) {
  EXPECT_EQ(builtin_canonicals(), std::vector<std::string>{"Veltrin"});
  EXPECT_EQ(canonical_terms(vocab("kubectl\ncube cuddle = KUBECTL\nveltrin\nGrafana")),
            (std::vector<std::string>{"Veltrin", "kubectl", "Grafana"}));
  EXPECT_EQ(canonical_terms(vocab("Grafana", false, false)), std::vector<std::string>{"Veltrin"});
  EXPECT_EQ(canonical_terms({{"terms", "Grafana"}}), (std::vector<std::string>{"Veltrin", "Grafana"}));
  EXPECT_EQ(canonical_terms(Json()), std::vector<std::string>{"Veltrin"});
  EXPECT_TRUE(is_active(Json()));
  EXPECT_TRUE(is_active(vocab("", false, false)));
}

struct ApplyCase {
  const char* terms;
  bool fuzzy;
  const char* in;
  const char* out;
};

TEST(VocabularyTest, ExactMatches) {
  const ApplyCase cases[] = {
      {"Grafana", false, "grafana GRAFANA grafanas mygrafana", "Grafana Grafana grafanas mygrafana"},
      {"post gress = Postgres", false, "Post   Gress and post\ngress", "Postgres and Postgres"},
      {"Visual Studio\nVisual Studio Code", false, "visual studio code and visual studio", "Visual Studio Code and Visual Studio"},
      {"cube cuddle, cube cuttle = kubectl", false, "run cube cuttle apply", "run kubectl apply"},
      {"hey! = Hey!", false, "hey!there", "Hey!there"},  // no boundary after a mark
      {"c++ = C++", false, "I like c++.", "I like C++."},
      {"", false, "I said vel trin and VELT RIN and veltrin", "I said Veltrin and Veltrin and Veltrin"},
      // Equal-length sources with one key: the baseline first, then the earlier line.
      {"veltrin = VELTRIN", false, "veltrin VELTRIN", "Veltrin Veltrin"},
      {"grafanna = Grafana\ngrafanna = Graphana", false, "grafanna", "Grafana"},
      {"straße = Straße", false, "die STRASSE", "die STRASSE"},  // simple folding: ß is not ss
      {"", false, "  \n ", "  \n "},
      // Scripts without spaces match inside a longer run; spaced ones need word boundaries.
      {"とうきょう = 東京", false, "私はとうきょうに行く", "私は東京に行く"},
      {"東京タワー", false, "あの東京タワーへ", "あの東京タワーへ"},
      {"서울 = Seoul", false, "나는서울에", "나는Seoul에"},
      {"kubectl", false, "kubectl_x xkubectl kubectl2", "kubectl_x xkubectl kubectl2"},
  };
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(std::string(c.terms) + " | " + c.in);
    const std::string once = vocabulary::apply_vocabulary(c.in, vocab(c.terms, c.fuzzy), "en");
    EXPECT_EQ(once, c.out);
    EXPECT_EQ(vocabulary::apply_vocabulary(once, vocab(c.terms, c.fuzzy)), once);
  }
}

TEST(VocabularyTest, FuzzyMatches) {
  const ApplyCase cases[] = {
      {"Grafana", true, "open grafanna, then granada", "open Grafana, then granada"},  // 0.93 / 0.71
      {"Redis", true, "a reddish glow", "a reddish glow"},                                // 0.833 < 0.84
      {"Kubernetes", true, "kubernetis-cluster's kubernetis", "kubernetis-cluster's Kubernetes"},
      {"Theres\nWhichy\nAbcd", true, "there which abc", "there which abc"},  // stopwords, short tokens
      {"Grafana", false, "open grafanna", "open grafanna"},
      {"Visual Studio", true, "open visualstudio", "open visualstudio"},  // multi-word canonicals are no candidates
      {"PostgreSQL", true, "postgresqi 2postgresqi", "PostgreSQL 2PostgreSQL"},
      {"", true, "veltrim is here", "Veltrin is here"},  // the baseline's canonical is a candidate too
  };
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(std::string(c.terms) + " | " + c.in);
    EXPECT_EQ(vocabulary::apply_vocabulary(c.in, vocab(c.terms, c.fuzzy)), c.out);
  }
}

TEST(VocabularyTest, DisabledKeepsOnlyTheBaseline) {
  const Json off = vocab("Grafana\nfoo = bar", true, false);
  EXPECT_EQ(vocabulary::apply_vocabulary("vel trin with grafanna and foo", off), "Veltrin with grafanna and foo");
}

TEST(VocabularyTest, RoundsStopAfterTheFourth) {
  // Two near-identical terms: the fuzzy pass turns each into the other on every round.
  const Json cfg = vocab("Abcdefgh\nAbcdefghi", true);
  std::string text = "x abcdefgh y";
  const std::vector<std::string> canonicals = {"Veltrin", "Abcdefgh", "Abcdefghi"};
  const std::vector<Entry> entries = [] {
    std::vector<Entry> e = parse_terms(BUILTIN_TERMS).entries;
    for (Entry& u : parse_terms("Abcdefgh\nAbcdefghi").entries) e.push_back(u);
    return e;
  }();
  std::vector<std::string> rounds;
  for (int i = 0; i < 5; ++i) {
    text = detail::fuzzy_pass(detail::exact_pass(text, entries), canonicals);
    rounds.push_back(text);
  }
  EXPECT_EQ(rounds[0], "x Abcdefghi y");
  EXPECT_NE(rounds[4], rounds[3]);  // a fifth round would still change it
  EXPECT_EQ(vocabulary::apply_vocabulary("x abcdefgh y", cfg), rounds[3]);
}

TEST(VocabularyTest, TakesTheClampedSettingsBlock) {
  EXPECT_EQ(vocabulary::apply_vocabulary("vel trin and grafanna", DEFAULT_VOCAB), "Veltrin and grafanna");
  const Json stored = {{"enabled", 1}, {"fuzzy", "on"}, {"terms", "Grafana"}};
  EXPECT_EQ(vocabulary::apply_vocabulary("vel trin and grafanna", clamp_vocab(stored)), "Veltrin and Grafana");
  EXPECT_EQ(canonical_terms(clamp_vocab(stored)), (std::vector<std::string>{"Veltrin", "Grafana"}));
}

TEST(VocabularyTest, BadInput) {
  EXPECT_EQ(vocabulary::apply_vocabulary("vel trin \xFF", Json()), "Veltrin \uFFFD");
  EXPECT_EQ(vocabulary::apply_vocabulary("grafana", Json::array()), "grafana");
  const Json junk = {{"enabled", "yes"}, {"fuzzy", 1}, {"terms", 42}};
  EXPECT_EQ(vocabulary::apply_vocabulary("vel trin grafanna", junk), "Veltrin grafanna");
  const ParsedTerms parsed = parse_terms("bad\xC3 = Good\xFF");
  ASSERT_EQ(parsed.entries.size(), 1u);
  EXPECT_EQ(parsed.entries[0].canonical, "Good\uFFFD");
}

}  // namespace
}  // namespace vv::vocabulary
