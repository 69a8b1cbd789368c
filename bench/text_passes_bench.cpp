// The text passes run on the GUI thread before every delivery: clean-up (light tier, risky
// fillers and a handful of custom rules), sentence capitalisation and the custom vocabulary
// (200 user terms, fuzzy matching on) over a long dictation of 1,000 words.
// The first call also parses the dictionary and compiles the rules (kept for later calls with
// the same settings); it is reported on its own line.
// Target: the three passes together take under 1 ms per call (median of the later calls).
// Then the vocabulary alone with 1,000 user terms over the same kind of dictation: under 1 ms
// per call (median), and, reported beside it, the first call after the terms changed.
// Exit code 1 when a target is missed.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrinvoice/text/capitalize.h"
#include "veltrinvoice/text/cleanup.h"
#include "veltrinvoice/text/vocabulary.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr double kTargetMs = 1.0;
constexpr int kRuns = 200;

struct Lcg {
  std::uint64_t x = 12345;
  std::uint32_t next(std::uint32_t n) {
    x = (x * 6364136223846793005ull + 1442695040888963407ull);
    return static_cast<std::uint32_t>((x >> 33) % n);
  }
};

std::string pseudo_word(Lcg& g, int syllables) {
  static const char* parts[] = {"ka", "ze", "lor", "vin", "tra", "mel", "dos", "qui", "ran", "bex",
                                "sul", "nor", "fia", "gro", "pem", "tal", "wes", "dri", "hox", "jun"};
  std::string w;
  for (int i = 0; i < syllables; ++i) w += parts[g.next(20)];
  return w;
}

}  // namespace

int main() {
  Lcg g;
  // 200 user terms: half bare spellings, half with one or two mishearings.
  std::vector<std::string> canonicals;
  std::string terms;
  for (int i = 0; i < 200; ++i) {
    std::string c = pseudo_word(g, 2 + static_cast<int>(g.next(2)));
    c[0] = static_cast<char>(c[0] - 'a' + 'A');
    canonicals.push_back(c);
    if (i % 2 == 0) {
      terms += c + "\n";
    } else {
      terms += pseudo_word(g, 1) + " " + pseudo_word(g, 2) + ", " + pseudo_word(g, 3) + " = " + c + "\n";
    }
  }
  const Json vocab = {{"enabled", true}, {"fuzzy", true}, {"terms", terms}};
  const Json cleanup = {{"strength", "light"},
                        {"remove_risky_fillers", true},
                        {"custom_enabled", true},
                        {"custom_rules",
                         "\\bgonna\\b => going to\n\\bwanna\\b => want to\n\\bkinda\\b => kind of\n"
                         "teh => the\n(\\w+)@(\\w+) => \\1 at \\2"}};

  // A 1,000-word dictation: everyday words, filler sounds, stutters, sentence ends, some of
  // the user's terms spoken in lower case and a few near misses for the fuzzy pass.
  static const char* everyday[] = {"the", "and", "we", "should", "deploy", "this", "before", "friday", "because",
                                   "customers", "asked", "about", "it", "again", "server", "config", "looks",
                                   "fine", "but", "latency", "is", "higher", "than", "expected", "today",
                                   "gonna", "check", "logs", "with", "team"};
  std::string transcript;
  for (int w = 0; w < 1000; ++w) {
    const std::uint32_t roll = g.next(100);
    std::string word;
    if (roll < 6) {
      word = g.next(2) ? "um," : "uh";
    } else if (roll < 9) {
      word = "the the";
    } else if (roll < 14) {
      std::string c = canonicals[g.next(200)];
      for (char& ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (roll == 13 && c.size() > 5) c[c.size() / 2] = 'x';  // a near miss
      word = c;
    } else {
      word = everyday[g.next(30)];
    }
    transcript += word;
    transcript += (g.next(12) == 0) ? ". " : " ";
  }

  std::vector<double> total, cleanup_ms, capital_ms, vocab_ms;
  std::size_t out_len = 0;
  double first_ms = 0.0;
  for (int run = -1; run < kRuns; ++run) {
    const auto t0 = Clock::now();
    const std::string cleaned = vv::cleanup::clean(transcript, cleanup, "en");
    const auto t1 = Clock::now();
    const std::string capital = vv::capitalize::capitalize_sentences(cleaned);
    const auto t2 = Clock::now();
    const std::string final_text = vv::vocabulary::apply_vocabulary(capital, vocab, "en");
    const auto t3 = Clock::now();
    out_len = final_text.size();
    const auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    if (run < 0) {
      first_ms = ms(t0, t3);
      continue;
    }
    cleanup_ms.push_back(ms(t0, t1));
    capital_ms.push_back(ms(t1, t2));
    vocab_ms.push_back(ms(t2, t3));
    total.push_back(ms(t0, t3));
  }
  const auto pct = [](std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
  };
  std::printf("text passes over %zu characters (1000 words), 200 terms, fuzzy on; %d runs\n", transcript.size(),
              kRuns);
  std::printf("  clean-up        median %7.3f ms   p95 %7.3f ms\n", pct(cleanup_ms, 0.5), pct(cleanup_ms, 0.95));
  std::printf("  capitalisation  median %7.3f ms   p95 %7.3f ms\n", pct(capital_ms, 0.5), pct(capital_ms, 0.95));
  std::printf("  vocabulary      median %7.3f ms   p95 %7.3f ms\n", pct(vocab_ms, 0.5), pct(vocab_ms, 0.95));
  const double median = pct(total, 0.5);
  std::printf("  all three       median %7.3f ms   p95 %7.3f ms   max %7.3f ms   (output %zu bytes)\n", median,
              pct(total, 0.95), pct(total, 1.0), out_len);
  std::printf("  first call, parsing the terms and compiling the rules: %.3f ms\n", first_ms);
  const bool ok = median < kTargetMs;
  std::printf("text passes: median %.3f ms per call, target < %.0f ms: %s\n", median, kTargetMs, ok ? "PASS" : "FAIL");

  // The vocabulary alone with 1,000 terms.
  Lcg g2;
  g2.x = 777;
  std::vector<std::string> big_canonicals;
  std::string big_terms;
  for (int i = 0; i < 1000; ++i) {
    std::string c = pseudo_word(g2, 2 + static_cast<int>(g2.next(3)));
    c[0] = static_cast<char>(c[0] - 'a' + 'A');
    big_canonicals.push_back(c);
    if (i % 2 == 0) big_terms += c + "\n";
    else big_terms += pseudo_word(g2, 1) + " " + pseudo_word(g2, 2) + ", " + pseudo_word(g2, 3) + " = " + c + "\n";
  }
  std::string big_text;
  for (int w = 0; w < 1000; ++w) {
    const std::uint32_t roll = g2.next(100);
    std::string word;
    if (roll < 8) {
      std::string c = big_canonicals[g2.next(1000)];
      for (char& ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (roll == 7 && c.size() > 5) c[c.size() / 2] = 'x';  // a near miss
      word = c;
    } else if (roll < 20) {
      word = pseudo_word(g2, 2 + static_cast<int>(g2.next(2)));  // a word the user never listed
    } else {
      word = everyday[g2.next(30)];
    }
    big_text += word;
    big_text += (g2.next(12) == 0) ? ". " : " ";
  }
  std::vector<double> big_ms, big_first_ms;
  for (int change = 0; change < 5; ++change) {
    // Another terms text each time: the first call builds the dictionary's matchers.
    const Json big_vocab = {{"enabled", true}, {"fuzzy", true}, {"terms", big_terms + "Change" + std::to_string(change)}};
    for (int run = -1; run < kRuns / 4; ++run) {
      const auto t0 = Clock::now();
      const std::string out = vv::vocabulary::apply_vocabulary(big_text, big_vocab, "en");
      const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      out_len = out.size();
      (run < 0 ? big_first_ms : big_ms).push_back(took);
    }
  }
  const double big_median = pct(big_ms, 0.5);
  std::printf("vocabulary, 1,000 terms, fuzzy on, 1,000 words: median %7.3f ms   p95 %7.3f ms; first call after a "
              "change median %.3f ms (max %.3f ms)\n",
              big_median, pct(big_ms, 0.95), pct(big_first_ms, 0.5), pct(big_first_ms, 1.0));
  const bool big_ok = big_median < kTargetMs;
  std::printf("vocabulary at 1,000 terms: median %.3f ms per call, target < %.0f ms: %s\n", big_median, kTargetMs,
              big_ok ? "PASS" : "FAIL");
  return ok && big_ok ? 0 : 1;
}
