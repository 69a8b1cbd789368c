#include "veltrinvoice/text/vocabulary.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "veltrinvoice/util/similarity.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::vocabulary {

// Spoken-form mishearings of the brand word, some of them heard as two words.
const std::string_view BUILTIN_TERMS =
    "vel trin, velt rin, vell trin, velltrin, veltren, veltran, veltrine, weltrin = Veltrin";

namespace detail {

const std::array<std::string_view, 45> FUZZY_STOPWORDS = {
    "the",   "and",   "that",  "this",  "with",   "have",  "from",  "your", "you're", "they",  "their", "there",
    "these", "those", "then",  "than",  "them",   "were",  "what",  "when", "which",  "would", "could", "should",
    "about", "into",  "over",  "some",  "more",   "most",  "such",  "here", "just",   "like",  "make",  "made",
    "will",  "well",  "want",  "need",  "know",   "time",  "work",  "back", "good"};

const std::array<std::pair<char32_t, char32_t>, 7> UNSPACED_RANGES = {{
    {0x2E80, 0x2FDF},    // CJK radicals
    {0x3040, 0x30FF},    // hiragana and katakana
    {0x3400, 0x4DBF},    // CJK extension A
    {0x4E00, 0x9FFF},    // CJK unified ideographs
    {0xAC00, 0xD7AF},    // Hangul syllables
    {0xF900, 0xFAFF},    // CJK compatibility ideographs
    {0x20000, 0x2FA1F},  // supplementary ideographic plane up to the compatibility supplement
}};

bool is_unspaced(char32_t cp) {
  return std::any_of(UNSPACED_RANGES.begin(), UNSPACED_RANGES.end(),
                     [cp](const auto& r) { return cp >= r.first && cp <= r.second; });
}

}  // namespace detail

namespace {

using Json = nlohmann::ordered_json;
using detail::is_unspaced;

bool flag(const Json& cfg, const char* key, bool missing) {
  if (!cfg.is_object()) return missing;
  const auto it = cfg.find(key);
  if (it == cfg.end() || !it->is_boolean()) return missing;
  return it->get<bool>();
}

const std::string& terms_text(const Json& cfg) {
  static const std::string none;
  if (!cfg.is_object()) return none;
  const auto it = cfg.find("terms");
  return it != cfg.end() && it->is_string() ? it->get_ref<const std::string&>() : none;
}

// Whitespace runs collapsed to one space, then fully case-folded: the key under which a
// spoken form finds its canonical.
std::string match_key(std::u32string_view text) {
  std::u32string collapsed;
  collapsed.reserve(text.size());
  bool in_space = false;
  for (const char32_t c : text) {
    if (util::is_space(c)) {
      if (!in_space) collapsed.push_back(U' ');
      in_space = true;
    } else {
      collapsed.push_back(c);
      in_space = false;
    }
  }
  return util::fold_case(util::utf8_encode(collapsed));
}

// Character classes on the hot paths: ASCII inline (the same answers as the Unicode
// database gives), everything else from the database.
inline bool is_word(char32_t c) {
  if (c >= 128) return util::is_word_char(c);
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
}
inline bool is_space(char32_t c) {
  if (c >= 128) return util::is_space(c);
  return c == U' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
}
inline char32_t fold(char32_t c) { return c < 128 ? ((c >= U'A' && c <= U'Z') ? c + 32 : c) : util::simple_fold(c); }

// FNV-1a over the code points: words are short, and this is cheaper than hashing bytes.
struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::u32string_view s) const {
    std::uint64_t h = 1469598103934665603ull;
    for (const char32_t c : s) h = (h ^ c) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }
};
struct ViewEqual {
  using is_transparent = void;
  bool operator()(std::u32string_view a, std::u32string_view b) const { return a == b; }
};

// The exact matcher: every source (canonical or alias) as an alternative, longest first,
// matched word by word with simple case folding and any whitespace run between words.
class ExactMatcher {
 public:
  explicit ExactMatcher(const std::vector<Entry>& entries) {
    struct Source {
      std::u32string text;
      const std::string* canonical;
    };
    std::vector<Source> sources;
    for (const Entry& e : entries) {
      sources.push_back({util::utf8_decode(e.canonical), &e.canonical});
      for (const std::string& a : e.aliases) sources.push_back({util::utf8_decode(a), &e.canonical});
    }
    std::stable_sort(sources.begin(), sources.end(),
                     [](const Source& a, const Source& b) { return a.text.size() > b.text.size(); });
    for (const Source& s : sources) {
      if (s.text.empty()) continue;
      std::string key = match_key(s.text);
      std::u32string canonical = util::utf8_decode(*s.canonical);
      if (!canonical_by_key_.emplace(std::move(key), canonical).second) continue;
      Alternative alt;
      alt.canonical = std::move(canonical);
      std::u32string word;
      for (const char32_t c : s.text) {
        if (util::is_space(c)) {
          if (!word.empty()) alt.words.push_back(std::move(word));
          word.clear();
        } else {
          word.push_back(util::simple_fold(c));
        }
      }
      if (!word.empty()) alt.words.push_back(std::move(word));
      if (alt.words.empty()) continue;
      alt.left_boundary = is_word(s.text.front()) && !is_unspaced(s.text.front());
      alt.right_boundary = is_word(s.text.back()) && !is_unspaced(s.text.back());
      const std::u32string& first_word = alt.words.front();
      const std::size_t index = alternatives_.size();
      if (std::all_of(first_word.begin(), first_word.end(), [](char32_t c) { return is_word(c) && !is_unspaced(c); })) {
        // Its first word can only match a whole run of word characters of the text (a word
        // boundary on the left, and a space or a boundary on the right): found by the run.
        by_first_word_[first_word].push_back(index);
        keyed_min_ = std::min(keyed_min_, first_word.size());
        keyed_max_ = std::max(keyed_max_, first_word.size());
        keyed_prefixes_.add(first_word);
      } else {
        all_.add(first_word.front(), index);
        // Alternatives that may start right after a word character: the only ones worth
        // trying inside a word.
        if (!alt.left_boundary) free_.add(first_word.front(), index);
      }
      every_.add(first_word.front(), index);
      alternatives_.push_back(std::move(alt));
    }
  }

  // Replaces every match in `t`; true when the text changed.
  bool run(std::u32string& t) const {
    if (alternatives_.empty()) return false;
    const std::size_t n = t.size();
    std::u32string folded(n, 0);
    std::vector<unsigned char> word(n + 1, 0), space(n + 1, 0);
    // A character that folds to a word character without being one (U+0345 folds to iota)
    // breaks the finding by runs of word characters: such a text tries every alternative.
    bool by_runs = true;
    for (std::size_t i = 0; i < n; ++i) {
      folded[i] = fold(t[i]);
      word[i] = is_word(t[i]);
      space[i] = is_space(t[i]);
      if (t[i] >= 128 && folded[i] != t[i] && word[i] != is_word(folded[i])) by_runs = false;
    }
    const Text text{t, folded, word, space};
    std::u32string out;
    std::size_t copied = 0;  // t[0, copied) is in `out` already
    bool changed = false;
    std::vector<std::size_t> merged;
    const bool none_inside_words = free_.empty();
    std::size_t p = 0;
    while (p < n) {
      const bool after_word = p > 0 && word[p - 1];
      if (after_word && word[p] && none_inside_words) {
        // Nothing may start inside a word: on to the next character that is not one.
        while (word[p]) ++p;
        continue;
      }
      const std::vector<std::size_t>* keyed = nullptr;
      if (by_runs && !after_word && word[p]) {
        std::size_t e = p + 1;
        while (word[e]) ++e;
        const std::size_t len = e - p;
        if (len >= keyed_min_ && len <= keyed_max_ && keyed_prefixes_.may_start(&folded[p], len)) {
          const auto it = by_first_word_.find(std::u32string_view(&folded[p], len));
          if (it != by_first_word_.end()) keyed = &it->second;
        }
      }
      const std::vector<std::size_t>* generic = (after_word ? free_ : by_runs ? all_ : every_).find(folded[p]);
      // Both lists are in sorted order; the first alternative that matches wins.
      const std::vector<std::size_t>* order = keyed != nullptr ? keyed : generic;
      if (keyed != nullptr && generic != nullptr) {
        merged.clear();
        std::merge(keyed->begin(), keyed->end(), generic->begin(), generic->end(), std::back_inserter(merged));
        order = &merged;
      }
      std::size_t end = 0;
      const Alternative* matched = nullptr;
      if (order != nullptr) {
        for (const std::size_t index : *order) {
          end = match_at(alternatives_[index], text, p);
          if (end != 0) {
            matched = &alternatives_[index];
            break;
          }
        }
      }
      if (matched == nullptr) {
        ++p;
        continue;
      }
      const std::u32string_view span(&t[p], end - p);
      const std::u32string* replacement = nullptr;
      if (is_ascii(span)) {
        // ASCII folds the same fully and simply: the span's key is the alternative's own.
        replacement = &matched->canonical;
      } else if (const auto found = canonical_by_key_.find(match_key(span)); found != canonical_by_key_.end()) {
        replacement = &found->second;
      }
      // (No key fits in a case-folding corner: what was said stays.)
      if (replacement != nullptr && *replacement != span) {
        if (out.empty()) out.reserve(n + 16);
        out.append(t, copied, p - copied);
        out += *replacement;
        copied = end;
        changed = true;
      }
      p = end;
    }
    if (!changed) return false;
    out.append(t, copied, n - copied);
    t = std::move(out);
    return true;
  }

 private:
  struct Alternative {
    std::vector<std::u32string> words;  // simple-folded
    bool left_boundary = false, right_boundary = false;
    std::u32string canonical;  // the one its key maps to
  };
  struct Text {
    const std::u32string& chars;
    const std::u32string& folded;
    const std::vector<unsigned char>& word;  // one past the end too (false)
    const std::vector<unsigned char>& space;
  };

  static bool is_ascii(std::u32string_view s) {
    return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 128; });
  }

  // End of the match of `alt` at `p`, or 0 when it does not match there.
  static std::size_t match_at(const Alternative& alt, const Text& t, std::size_t p) {
    const std::size_t n = t.chars.size();
    if (alt.left_boundary && p > 0 && t.word[p - 1]) return 0;
    std::size_t q = p;
    for (std::size_t w = 0; w < alt.words.size(); ++w) {
      if (w > 0) {
        if (q >= n || !t.space[q]) return 0;
        while (q < n && t.space[q]) ++q;
      }
      const std::u32string& word = alt.words[w];
      if (n - q < word.size() || t.folded.compare(q, word.size(), word) != 0) return 0;
      q += word.size();
    }
    if (alt.right_boundary && q < n && t.word[q]) return 0;
    return q;
  }

  // Alternatives by their first (folded) character, in sorted order.
  struct Buckets {
    std::array<std::vector<std::size_t>, 128> ascii;
    std::unordered_map<char32_t, std::vector<std::size_t>> other;
    bool any = false;
    void add(char32_t c, std::size_t index) {
      (c < 128 ? ascii[c] : other[c]).push_back(index);
      any = true;
    }
    bool empty() const { return !any; }
    const std::vector<std::size_t>* find(char32_t c) const {
      if (c < 128) return ascii[c].empty() ? nullptr : &ascii[c];
      const auto it = other.find(c);
      return it == other.end() ? nullptr : &it->second;
    }
  };

  // A quick no for most words of a text: the first one or two characters of every keyed
  // first word (words whose start is outside ASCII always pass).
  struct Prefixes {
    std::array<bool, 128> single{};
    std::vector<bool> pairs = std::vector<bool>(128 * 128, false);
    bool other = false;
    void add(const std::u32string& w) {
      if (w[0] >= 128 || (w.size() > 1 && w[1] >= 128)) {
        other = true;
      } else if (w.size() == 1) {
        single[w[0]] = true;
      } else {
        pairs[w[0] * 128 + w[1]] = true;
      }
    }
    bool may_start(const char32_t* run, std::size_t len) const {
      if (run[0] >= 128 || (len > 1 && run[1] >= 128)) return other;
      return len == 1 ? single[run[0]] : pairs[run[0] * 128 + run[1]];
    }
  };

  std::vector<Alternative> alternatives_;
  Prefixes keyed_prefixes_;
  // Alternatives whose first word is made of word characters only, by that word; the rest by
  // their first character.
  std::unordered_map<std::u32string, std::vector<std::size_t>, ViewHash, ViewEqual> by_first_word_;
  std::size_t keyed_min_ = SIZE_MAX, keyed_max_ = 0;
  Buckets all_, free_;
  Buckets every_;  // every alternative by its first character, for texts not searched by runs
  std::unordered_map<std::string, std::u32string> canonical_by_key_;
};

// The sounds-like pass: single-word tokens close to a canonical (ratio >= 0.84) become it.
class FuzzyMatcher {
 public:
  explicit FuzzyMatcher(const std::vector<std::string>& canonicals) {
    for (const std::string& c : canonicals) {
      const std::u32string cps = util::utf8_decode(c);
      if (cps.size() < detail::FUZZY_MIN_LEN) continue;
      if (std::any_of(cps.begin(), cps.end(), util::is_space)) continue;
      Candidate cand;
      cand.canonical = util::utf8_decode(c);
      cand.lower = util::to_lower(cps);
      cand.sorted = cand.lower;
      std::sort(cand.sorted.begin(), cand.sorted.end());
      cand.counts = CharCounts::of(cand.lower);
      const auto index = static_cast<std::uint32_t>(candidates_.size());
      std::u32string distinct = cand.sorted;
      distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
      ByChar& of_length = by_length_[cand.lower.size()];
      for (const char32_t ch : distinct) of_length.at(ch).push_back(index);
      candidates_.push_back(std::move(cand));
    }
    for (const std::string& c : canonicals) own_terms_.insert(util::fold_case(util::utf8_decode(c)));
    for (const std::string_view w : detail::FUZZY_STOPWORDS) stopwords_.insert(util::utf8_decode(w));
  }

  bool empty() const { return candidates_.empty(); }

 private:
  // Characters counted in 32 buckets (code point mod 32, so the ASCII letters get one each):
  // the sum over buckets of the smaller count bounds the common characters of two words
  // from above, and costs a few vector instructions.
  struct CharCounts {
    alignas(16) std::uint8_t n[32] = {};
    bool exact = true;  // false when a count would overflow: the bound is then not used

    static CharCounts of(const std::u32string& s) {
      CharCounts c;
      for (const char32_t ch : s) {
        std::uint8_t& slot = c.n[ch & 31u];
        if (slot == 255) c.exact = false;
        else ++slot;
      }
      return c;
    }

    static std::size_t common_bound(const CharCounts& a, const CharCounts& b) {
#if defined(__SSE2__)
      const __m128i lo = _mm_min_epu8(_mm_load_si128(reinterpret_cast<const __m128i*>(a.n)),
                                      _mm_load_si128(reinterpret_cast<const __m128i*>(b.n)));
      const __m128i hi = _mm_min_epu8(_mm_load_si128(reinterpret_cast<const __m128i*>(a.n + 16)),
                                      _mm_load_si128(reinterpret_cast<const __m128i*>(b.n + 16)));
      const __m128i sums = _mm_add_epi64(_mm_sad_epu8(lo, _mm_setzero_si128()), _mm_sad_epu8(hi, _mm_setzero_si128()));
      return static_cast<std::size_t>(_mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
#else
      std::size_t total = 0;
      for (int i = 0; i < 32; ++i) total += std::min(a.n[i], b.n[i]);
      return total;
#endif
    }
  };

  struct Candidate {
    std::u32string canonical, lower, sorted;
    CharCounts counts;
  };

 public:
  // What one call has already decided per token: a dictation repeats its words.
  using Memo = std::unordered_map<std::u32string, const Candidate*, ViewHash, ViewEqual>;

  // Replaces every close token in `t`; true when the text changed.
  bool run(std::u32string& t, Memo& memo) const;

 private:
  const Candidate* choose(std::u32string_view token, Memo& memo) const {
    if (token.size() < detail::FUZZY_MIN_LEN) return nullptr;
    const auto known = memo.find(token);
    if (known != memo.end()) return known->second;
    const bool ascii = std::all_of(token.begin(), token.end(), [](char32_t c) { return c < 128; });
    std::u32string a;
    if (ascii) {
      a.resize(token.size());
      std::transform(token.begin(), token.end(), a.begin(), fold);  // lower case is the folding here
    } else {
      a = util::to_lower(token);
    }
    const Candidate* result = nullptr;
    // A word that already is one of the terms stays itself: replacing it by its nearest
    // neighbour among the others would turn a correct spelling into a wrong one.
    if (stopwords_.count(a) == 0 && own_terms_.count(ascii ? a : util::fold_case(token)) == 0) {
      std::u32string sorted_a = a;
      std::sort(sorted_a.begin(), sorted_a.end());
      const CharCounts counts_a = CharCounts::of(a);
      // Ratios 2·m/t are compared as exact fractions in integers: the same answers as the
      // quotients, without a division per candidate. The threshold 0.84 is 21/25.
      const auto reaches = [](std::size_t m, std::size_t t) { return 50 * m >= 21 * t; };
      std::size_t best_m = 0, best_t = 0;  // best_t == 0: no ratio yet
      const auto beats_best = [&](std::size_t m, std::size_t t) { return best_t == 0 || m * best_t > best_m * t; };
      const std::size_t la = a.size();
      std::vector<std::uint32_t> picks = candidates_for(sorted_a);
      for (const std::uint32_t pick : picks) {
        const Candidate& cand = candidates_[pick];
        const std::u32string& b = cand.lower;
        const std::size_t lb = b.size();
        if ((la > lb ? la - lb : lb - la) > detail::FUZZY_MAX_LEN_DELTA) continue;
        if (a == b) continue;
        const std::size_t t = la + lb;
        // Upper bounds first (difflib's quick ratios): most pairs stop here.
        const std::size_t bound_len = std::min(la, lb);
        if (!reaches(bound_len, t) || !beats_best(bound_len, t)) continue;
        if (counts_a.exact && cand.counts.exact) {
          const std::size_t bound_buckets = CharCounts::common_bound(counts_a, cand.counts);
          if (!reaches(bound_buckets, t) || !beats_best(bound_buckets, t)) continue;
        }
        const std::size_t bound_chars = common_chars(sorted_a, cand.sorted);
        if (!reaches(bound_chars, t) || !beats_best(bound_chars, t)) continue;
        const std::size_t m = util::matching_size(a, b);
        if (beats_best(m, t)) {
          best_m = m;
          best_t = t;
          result = &cand;
        }
      }
      if (best_t == 0 || !reaches(best_m, best_t)) result = nullptr;
    }
    memo.emplace(std::u32string(token), result);
    return result;
  }

  // The candidates that can reach the threshold with a token of these (sorted, lower-case)
  // characters, in entry order, found through the index instead of a scan of every term. A
  // ratio 2m/(la+lb) >= 21/25 needs m >= ceil(21(la+lb)/50) characters in common, so a candidate
  // of length lb may lack at most `slack` = la - m of the token's characters (counted with
  // repeats). Per length, the token's rarest characters are taken until their count exceeds
  // the slack: every candidate that can still win holds at least one of them.
  std::vector<std::uint32_t> candidates_for(const std::u32string& sorted) const {
    // One bit per candidate: the lists overlap, and the bits give entry order without a sort.
    std::vector<std::uint64_t> marks((candidates_.size() + 63) / 64, 0);
    const std::size_t la = sorted.size();
    // The token's characters with their counts.
    std::vector<std::pair<char32_t, std::size_t>> chars;
    for (const char32_t ch : sorted) {
      if (!chars.empty() && chars.back().first == ch) ++chars.back().second;
      else chars.emplace_back(ch, 1);
    }
    std::vector<std::pair<const std::vector<std::uint32_t>*, std::size_t>> lists;  // postings, count
    const auto size_of = [](const std::vector<std::uint32_t>* v) { return v ? v->size() : 0; };
    const std::size_t lo = la > detail::FUZZY_MAX_LEN_DELTA ? la - detail::FUZZY_MAX_LEN_DELTA : 0;
    for (std::size_t lb = std::max(lo, detail::FUZZY_MIN_LEN); lb <= la + detail::FUZZY_MAX_LEN_DELTA; ++lb) {
      const std::size_t need = (21 * (la + lb) + 49) / 50;
      if (need > std::min(la, lb)) continue;
      const auto of_length = by_length_.find(lb);
      if (of_length == by_length_.end()) continue;
      const std::size_t slack = la - need;
      lists.clear();
      for (const auto& [ch, count] : chars) lists.emplace_back(of_length->second.find(ch), count);
      std::sort(lists.begin(), lists.end(), [&](const auto& x, const auto& y) { return size_of(x.first) < size_of(y.first); });
      std::size_t covered = 0;
      for (const auto& [postings, count] : lists) {
        if (postings)
          for (const std::uint32_t index : *postings) marks[index >> 6] |= std::uint64_t{1} << (index & 63);
        covered += count;
        if (covered > slack) break;
      }
    }
    std::vector<std::uint32_t> picks;
    for (std::size_t w = 0; w < marks.size(); ++w)
      for (std::uint64_t bits = marks[w]; bits != 0; bits &= bits - 1)
        picks.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
    return picks;
  }

  static std::size_t common_chars(const std::u32string& x, const std::u32string& y) {
    std::size_t i = 0, j = 0, common = 0;
    while (i < x.size() && j < y.size()) {
      if (x[i] == y[j]) {
        ++common, ++i, ++j;
      } else if (x[i] < y[j]) {
        ++i;
      } else {
        ++j;
      }
    }
    return common;
  }

  std::vector<Candidate> candidates_;
  // Candidates by a character they hold, each list in entry order; ASCII in a table.
  struct ByChar {
    std::array<std::vector<std::uint32_t>, 128> ascii;
    std::unordered_map<char32_t, std::vector<std::uint32_t>> other;
    std::vector<std::uint32_t>& at(char32_t ch) { return ch < 128 ? ascii[ch] : other[ch]; }
    const std::vector<std::uint32_t>* find(char32_t ch) const {
      if (ch < 128) return ascii[ch].empty() ? nullptr : &ascii[ch];
      const auto it = other.find(ch);
      return it == other.end() ? nullptr : &it->second;
    }
  };
  // By length first: only lengths within reach of a token are looked at.
  std::unordered_map<std::size_t, ByChar> by_length_;
  std::unordered_set<std::u32string> own_terms_;  // every canonical, fully case-folded
  std::unordered_set<std::u32string> stopwords_;
};

bool FuzzyMatcher::run(std::u32string& t, Memo& memo) const {
  if (candidates_.empty()) return false;
  std::u32string out;
  std::size_t copied = 0;  // t[0, copied) is in `out` already
  bool changed = false;
  const std::size_t n = t.size();
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = t[i];
    const bool digit = c < 128 ? (c >= U'0' && c <= U'9') : util::is_decimal(c);
    if (!is_word(c) || digit || c == U'_') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < n && (is_word(t[j]) || t[j] == U'\'' || t[j] == U'\u2019' || t[j] == U'-')) ++j;
    const std::u32string_view token(&t[i], j - i);
    const Candidate* best = choose(token, memo);
    if (best != nullptr && best->canonical != token) {
      if (out.empty()) out.reserve(n + 16);
      out.append(t, copied, i - copied);
      out += best->canonical;
      copied = j;
      changed = true;
    }
    i = j;
  }
  if (!changed) return false;
  out.append(t, copied, n - copied);
  t = std::move(out);
  return true;
}

std::vector<std::string> canonicals_of(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) out.push_back(e.canonical);
  return out;
}

}  // namespace

ParsedTerms parse_terms(std::string_view terms_text) {
  ParsedTerms parsed;
  const std::string text = util::utf8_repair(terms_text);
  const std::vector<std::string_view> lines = util::split_lines(text);
  std::unordered_map<std::string, std::size_t> index_by_key;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string line_no = "Line " + std::to_string(i + 1) + ": ";
    const std::string line = util::trim(lines[i]);
    if (line.empty() || line.front() == '#') continue;
    Entry entry;
    const std::size_t sep = line.find(detail::ENTRY_SEP);
    if (sep != std::string::npos) {
      entry.canonical = util::trim(std::string_view(line).substr(sep + detail::ENTRY_SEP.size()));
      std::string_view left = std::string_view(line).substr(0, sep);
      for (;;) {
        const std::size_t comma = left.find(detail::ALIAS_SEP);
        const std::string piece = util::trim(left.substr(0, comma));
        if (!piece.empty()) entry.aliases.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        left = left.substr(comma + detail::ALIAS_SEP.size());
      }
      if (entry.canonical.empty()) {
        parsed.errors.push_back(line_no + "nothing after '=' \u2014 put the spelling you want to see there");
        continue;
      }
      const std::size_t comma = entry.canonical.find(detail::ALIAS_SEP);
      if (comma != std::string::npos) {
        std::string first = util::trim(std::string_view(entry.canonical).substr(0, comma));
        if (first.empty()) first = "\u2026";
        parsed.errors.push_back(line_no + "one spelling after '=' \u2014 what you hear goes before it, e.g. \u201C" +
                                first + ", \u2026 = \u2026\u201D");
        continue;
      }
      if (entry.aliases.empty()) {
        parsed.errors.push_back(line_no + "nothing before '=' \u2014 put what you hear there, or write \u201C" +
                                entry.canonical + "\u201D alone to fix its casing");
        continue;
      }
    } else {
      entry.canonical = std::string(line);
    }
    const std::string key = util::to_lower(entry.canonical);
    const auto existing = index_by_key.find(key);
    if (existing == index_by_key.end()) {
      index_by_key.emplace(key, parsed.entries.size());
      parsed.entries.push_back(std::move(entry));
      continue;
    }
    std::vector<std::string>& aliases = parsed.entries[existing->second].aliases;
    for (std::string& a : entry.aliases) {
      if (std::find(aliases.begin(), aliases.end(), a) == aliases.end()) aliases.push_back(std::move(a));
    }
  }
  return parsed;
}

namespace {

const std::vector<Entry>& builtin_entries() {
  static const std::vector<Entry> entries = parse_terms(BUILTIN_TERMS).entries;
  return entries;
}

// Everything one settings value needs at run time, built once: the joined entries, the
// exact matcher and (when on) the fuzzy matcher. Read-only once built, so any number of
// threads may use one at the same time.
struct Prepared {
  ExactMatcher exact;
  std::optional<FuzzyMatcher> fuzzy;
  Prepared(const std::vector<Entry>& entries, bool with_fuzzy) : exact(entries) {
    if (with_fuzzy) fuzzy.emplace(canonicals_of(entries));
  }
};

// The last few settings values seen, keyed by the values themselves (not by where they came
// from), so a changed dictionary is never answered from an older one, and a per-app profile
// next to the global settings doesn't evict it.
class PreparedCache {
 public:
  std::shared_ptr<const Prepared> get(bool enabled, bool fuzzy, const std::string& terms) {
    {
      std::lock_guard lock(mu_);
      for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        if (it->enabled != enabled || it->fuzzy != fuzzy || it->terms != terms) continue;
        std::rotate(slots_.begin(), it, it + 1);  // most recently used first
        return slots_.front().prepared;
      }
    }
    // Built outside the lock: other threads keep working with what they have meanwhile.
    std::vector<Entry> entries = builtin_entries();
    if (enabled) {
      std::vector<Entry> user = parse_terms(terms).entries;
      entries.insert(entries.end(), std::make_move_iterator(user.begin()), std::make_move_iterator(user.end()));
    }
    auto prepared = std::make_shared<const Prepared>(entries, fuzzy);
    std::lock_guard lock(mu_);
    slots_.insert(slots_.begin(), Slot{enabled, fuzzy, terms, prepared});
    if (slots_.size() > kSlots) slots_.pop_back();
    return prepared;
  }

 private:
  static constexpr std::size_t kSlots = 4;
  struct Slot {
    bool enabled, fuzzy;
    std::string terms;
    std::shared_ptr<const Prepared> prepared;
  };
  std::mutex mu_;
  std::vector<Slot> slots_;
};

PreparedCache& prepared_cache() {
  static PreparedCache cache;
  return cache;
}

}  // namespace

std::vector<std::string> builtin_canonicals() { return canonicals_of(builtin_entries()); }

std::vector<std::string> canonical_terms(const nlohmann::ordered_json& cfg) {
  std::vector<std::string> all = builtin_canonicals();
  if (flag(cfg, "enabled", true)) {
    for (std::string& c : canonicals_of(parse_terms(terms_text(cfg)).entries)) all.push_back(std::move(c));
  }
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string& c : all) {
    if (seen.insert(util::to_lower(c)).second) out.push_back(std::move(c));
  }
  return out;
}

bool is_active(const nlohmann::ordered_json& cfg) {
  if (!builtin_entries().empty()) return true;
  return flag(cfg, "enabled", true) && !parse_terms(terms_text(cfg)).entries.empty();
}

std::string apply_vocabulary(std::string_view text, const nlohmann::ordered_json& cfg, std::string_view /*lang*/) {
  if (util::is_blank(text)) return std::string(text);
  const bool enabled = flag(cfg, "enabled", true);
  const bool fuzzy = enabled && flag(cfg, "fuzzy", false);
  // Parse errors are the editor's business; here a bad line simply contributes nothing.
  static const std::string no_terms;
  const std::shared_ptr<const Prepared> prepared =
      prepared_cache().get(enabled, fuzzy, enabled ? terms_text(cfg) : no_terms);
  FuzzyMatcher::Memo memo;
  std::u32string current = util::utf8_decode(text);
  for (int round = 0; round < detail::APPLY_ITERATIONS; ++round) {
    bool changed = prepared->exact.run(current);
    if (prepared->fuzzy) changed |= prepared->fuzzy->run(current, memo);
    // A round that changed nothing has settled the text. (One that changed it and changed it
    // back goes on, and gives the same text every time.)
    if (!changed) break;
  }
  return util::utf8_encode(current);
}

namespace detail {

std::string exact_pass(std::string_view text, const std::vector<Entry>& entries) {
  std::u32string t = util::utf8_decode(text);
  ExactMatcher(entries).run(t);
  return util::utf8_encode(t);
}

std::string fuzzy_pass(std::string_view text, const std::vector<std::string>& canonicals) {
  const FuzzyMatcher m(canonicals);
  FuzzyMatcher::Memo memo;
  std::u32string t = util::utf8_decode(text);
  m.run(t, memo);
  return util::utf8_encode(t);
}

}  // namespace detail

}  // namespace vv::vocabulary
