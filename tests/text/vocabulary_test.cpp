#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "veltrinvoice/app/config/config_rules.h"
#include "veltrinvoice/text/vocabulary.h"
#include "veltrinvoice/util/similarity.h"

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
      // U+0345 is no word character, but folds to an iota, which is.
      {"ιxyz = Iota", false, "a ͅxyz", "a Iota"},
      {"ιxyz = Iota", false, "aͅxyz", "aͅxyz"},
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

// The sounds-like pass looks only at the terms that can still reach the threshold; what it
// picks must be what a comparison with every term picks: the highest ratio, the earlier term on
// a tie. Many terms and tokens from a few letters, so near misses and ties are common.
TEST(VocabularyTest, FuzzyPicksWhatComparingEveryTermPicks) {
  std::uint64_t seed = 42;
  const auto next = [&](std::uint32_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>((seed >> 33) % n);
  };
  const std::string letters = "aeinrstl";
  const auto word = [&] {
    std::string w;
    for (std::uint32_t i = 0, n = 3 + next(8); i < n; ++i) w += letters[next(8)];
    return w;
  };
  std::vector<std::string> canonicals, lower;
  for (int i = 0; i < 300; ++i) {
    std::string w = word();
    lower.push_back(w);
    w[0] = static_cast<char>(w[0] - 'a' + 'A');
    canonicals.push_back(w);
  }
  std::vector<std::string> tokens;
  std::string text;
  for (int i = 0; i < 1500; ++i) {
    tokens.push_back(word());
    text += tokens.back() + " ";
  }
  const auto expected = [&](const std::string& a) -> std::string {
    if (a.size() < detail::FUZZY_MIN_LEN) return a;
    if (std::find(lower.begin(), lower.end(), a) != lower.end()) return a;  // already a term
    const std::u32string ua(a.begin(), a.end());
    std::size_t best_m = 0, best_t = 0, best = 0;
    for (std::size_t i = 0; i < lower.size(); ++i) {
      const std::string& b = lower[i];
      if (b.size() < detail::FUZZY_MIN_LEN) continue;
      if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > detail::FUZZY_MAX_LEN_DELTA) continue;
      const std::size_t m = util::matching_size(ua, std::u32string(b.begin(), b.end()));
      const std::size_t t = a.size() + b.size();
      if (best_t == 0 || m * best_t > best_m * t) best_m = m, best_t = t, best = i;
    }
    return best_t != 0 && 50 * best_m >= 21 * best_t ? canonicals[best] : a;
  };
  const std::string out = detail::fuzzy_pass(text, canonicals);
  std::size_t at = 0, changed = 0;
  for (const std::string& token : tokens) {
    const std::size_t end = out.find(' ', at);
    ASSERT_NE(end, std::string::npos);
    const std::string got = out.substr(at, end - at);
    EXPECT_EQ(got, expected(token)) << "token " << token;
    changed += got != token;
    at = end + 1;
  }
  EXPECT_GT(changed, 10u);  // the case is not trivial
}

TEST(VocabularyTest, DisabledKeepsOnlyTheBaseline) {
  const Json off = vocab("Grafana\nfoo = bar", true, false);
  EXPECT_EQ(vocabulary::apply_vocabulary("vel trin with grafanna and foo", off), "Veltrin with grafanna and foo");
}

TEST(VocabularyTest, RoundsStopAfterTheFourth) {
  // Each rule's output joins the next word into the next rule's source: one step per round.
  const std::string terms =
      "one two = Alpha\nAlpha three = Beta\nBeta four = Gamma\nGamma five = Delta\nDelta six = Omega";
  const std::vector<Entry> entries = [&] {
    std::vector<Entry> e = parse_terms(BUILTIN_TERMS).entries;
    for (Entry& u : parse_terms(terms).entries) e.push_back(u);
    return e;
  }();
  std::string text = "one two three four five six";
  std::vector<std::string> rounds;
  for (int i = 0; i < 5; ++i) rounds.push_back(text = detail::exact_pass(text, entries));
  EXPECT_EQ(rounds[0], "Alpha three four five six");
  EXPECT_EQ(rounds[3], "Delta six");
  EXPECT_EQ(rounds[4], "Omega");  // a fifth round would still change it
  EXPECT_EQ(vocabulary::apply_vocabulary("one two three four five six", vocab(terms, true)), "Delta six");
}

TEST(VocabularyTest, SpokenTermsStayThemselves) {
  // Each of these terms is within the fuzzy threshold of another; a word that already is a
  // term is never swapped for its neighbour, in any case.
  const Json cfg = vocab("Kelortra\nZelortra\nLortra\nStraße\nStrassen", true);
  const ApplyCase cases[] = {
      {"", true, "lortra", "Lortra"},
      {"", true, "Lortra and LORTRA", "Lortra and Lortra"},
      {"", true, "zelortra then kelortra", "Zelortra then Kelortra"},
      {"", true, "Kelortra, Zelortra, Lortra.", "Kelortra, Zelortra, Lortra."},
      {"", true, "kelortrra", "Kelortra"},         // a near miss is still corrected
      {"", true, "STRASSE", "STRASSE"},            // equal to Straße once case-folded
      {"", true, "strasen", "Strassen"},
  };
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(vocabulary::apply_vocabulary(c.in, cfg), c.out);
  }
}

TEST(VocabularyTest, ChangedSettingsTakeEffectOnTheNextCall) {
  const Json a = vocab("Grafana"), b = vocab("grafana = Grafite"), fuzzy_a = vocab("Grafana", true);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(vocabulary::apply_vocabulary("grafana grafanna", a), "Grafana grafanna");
    EXPECT_EQ(vocabulary::apply_vocabulary("grafana grafanna", b), "Grafite grafanna");
    EXPECT_EQ(vocabulary::apply_vocabulary("grafana grafanna", fuzzy_a), "Grafana Grafana");
    EXPECT_EQ(vocabulary::apply_vocabulary("grafana grafanna", vocab("Grafana", true, false)), "grafana grafanna");
  }
  // More dictionaries than are kept at once, then the first again.
  for (int i = 0; i < 10; ++i) {
    const std::string term = "Term" + std::to_string(i);
    EXPECT_EQ(vocabulary::apply_vocabulary("term" + std::to_string(i), vocab(term)), term);
  }
  EXPECT_EQ(vocabulary::apply_vocabulary("grafana", a), "Grafana");
}

TEST(VocabularyTest, SettingsChangingDuringTakesOnOtherThreads) {
  // Takes on several threads while the dictionary keeps changing: every call answers for the
  // settings it was given, never for the ones another call left behind.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 200; ++i) {
        const int k = (t * 7 + i) % 9;
        const std::string term = "Zorblax" + std::to_string(k);
        const std::string out = vocabulary::apply_vocabulary("say zorblax" + std::to_string(k) + " now", vocab(term, i % 2 == 0));
        if (out != "say " + term + " now") ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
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
