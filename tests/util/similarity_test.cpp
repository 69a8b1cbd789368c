// The ratio must equal Python's difflib.SequenceMatcher(None, a, b).ratio(): the fuzzy
// vocabulary threshold (0.84) was tuned against it. Expected values were produced by
// python3's difflib and pasted here.
#include <gtest/gtest.h>

#include <string>

#include "veltrinvoice/util/similarity.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::util {
namespace {

struct ShortCase {
  std::u32string_view a, b;
  std::size_t matches;
  double ratio;
};

TEST(SimilarityTest, MatchesDifflibOnWordPairs) {
  const ShortCase cases[] = {
      {U"grafanna", U"grafana", 7, 0.9333333333333333},
      {U"granada", U"grafana", 5, 0.7142857142857143},
      {U"reddish", U"redis", 5, 0.8333333333333334},
      {U"kubernetis", U"kubernetes", 9, 0.9},
      {U"", U"", 0, 1.0},
      {U"abc", U"", 0, 0.0},
      {U"", U"abc", 0, 0.0},
      {U"abcd", U"bcda", 3, 0.75},
      {U"abxcd", U"abcd", 4, 0.8888888888888888},
      {U"qabxcd", U"abycdf", 4, 0.6666666666666666},
      {U"private", U"primate", 6, 0.8571428571428571},
      {U"postgress", U"postgres", 8, 0.9411764705882353},
      {U"veltrim", U"veltrin", 6, 0.8571428571428571},
      {U"welltrin", U"veltrin", 6, 0.8},
      {U"aaaa", U"aa", 2, 0.6666666666666666},
      {U"abab", U"baba", 3, 0.75},
      {U"tide", U"diet", 1, 0.25},
      {U"straße", U"strasse", 5, 0.7692307692307693},
      {U"ñandú", U"nandu", 3, 0.6},
      {U"日本語テキスト", U"日本テキスト", 6, 0.9230769230769231},
      {U"kubectl", U"cubectl", 6, 0.8571428571428571},
      {U"anthropic", U"andtropic", 8, 0.8888888888888888},
      {U"abcabcabc", U"cbacbacba", 4, 0.4444444444444444},
      {U"mississippi", U"misisipi", 8, 0.8421052631578947},
      {U"xyz", U"abc", 0, 0.0},
  };
  for (const ShortCase& c : cases) {
    SCOPED_TRACE(utf8_encode(c.a) + " / " + utf8_encode(c.b));
    EXPECT_EQ(matching_size(c.a, c.b), c.matches);
    EXPECT_EQ(similarity_ratio(c.a, c.b), c.ratio);  // same arithmetic, so exactly equal
  }
  EXPECT_EQ(similarity_ratio(std::string_view("grafanna"), std::string_view("grafana")), 0.9333333333333333);
}

// The same pseudo-random generator the expected values were made with.
struct Lcg {
  std::uint64_t x;
  std::uint32_t next() {
    x = (x * 1103515245u + 12345u) % 2147483648u;
    return static_cast<std::uint32_t>(x >> 16);
  }
};

std::u32string make(std::uint64_t seed, int n, char32_t base, int k, int space_every) {
  Lcg g{seed};
  std::u32string out;
  for (int i = 0; i < n; ++i) {
    if (space_every != 0 && i % space_every == space_every - 1) {
      out.push_back(U' ');
    } else {
      out.push_back(base + g.next() % static_cast<std::uint32_t>(k));
    }
  }
  return out;
}

std::u32string mutate(std::u32string s, std::uint64_t seed, int every, char32_t base, int k) {
  Lcg g{seed};
  for (std::size_t i = 0; i < s.size(); i += static_cast<std::size_t>(every)) {
    s[i] = base + g.next() % static_cast<std::uint32_t>(k);
  }
  return s;
}

struct LongCase {
  std::uint64_t seed;
  int n;
  char32_t base;
  int k, space_every;
  std::uint64_t mutate_seed;
  int mutate_every;
  std::size_t a_len;
  std::size_t matches;
  double ratio;
  std::size_t matches_swapped;
};

// b of 200 items or more: items occurring more than |b|/100 + 1 times are left out of the
// run search (difflib's autojunk). The comments give the count difflib finds without it,
// showing each case exercises the rule.
TEST(SimilarityTest, MatchesDifflibAutojunkOnLongSequences) {
  const LongCase cases[] = {
      {1, 250, 0x4E00, 120, 6, 7, 9, 240, 213, 0.8693877551020408, 213},   // without autojunk: 213
      {2, 300, 0x61, 26, 0, 8, 5, 300, 0, 0.0, 3},                          // without autojunk: 244
      {3, 199, 0x4E00, 80, 4, 9, 7, 199, 170, 0.8542713567839196, 170},    // without autojunk: 170
      {4, 200, 0x4E00, 80, 4, 10, 7, 200, 162, 0.81, 167},                 // without autojunk: 171
      {5, 420, 0x3040, 190, 3, 11, 11, 380, 345, 0.8625, 345},             // without autojunk: 345
      {6, 260, 0x4E00, 60, 0, 12, 13, 150, 86, 0.4195121951219512, 138},   // without autojunk: 138
  };
  for (const LongCase& c : cases) {
    SCOPED_TRACE(c.seed);
    const std::u32string b = make(c.seed, c.n, c.base, c.k, c.space_every);
    const std::u32string a = mutate(b, c.mutate_seed, c.mutate_every, c.base, c.k).substr(0, c.a_len);
    EXPECT_EQ(matching_size(a, b), c.matches);
    EXPECT_EQ(similarity_ratio(a, b), c.ratio);
    EXPECT_EQ(matching_size(b, a), c.matches_swapped);
  }
}

}  // namespace
}  // namespace vv::util
