#include "veltrinvoice/text/vocabulary.h"

#include <algorithm>
#include <cstdint>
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

std::string terms_text(const Json& cfg) {
  if (!cfg.is_object()) return {};
  const auto it = cfg.find("terms");
  return it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string();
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

bool is_word(char32_t c) { return util::is_word_char(c); }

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
      if (!canonical_by_key_.emplace(std::move(key), util::utf8_decode(*s.canonical)).second) continue;
      Alternative alt;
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
      const char32_t first = alt.words.front().front();
      all_.add(first, alternatives_.size());
      // Alternatives that may start right after a word character: the only ones worth
      // trying inside a word.
      if (!alt.left_boundary) free_.add(first, alternatives_.size());
      alternatives_.push_back(std::move(alt));
    }
  }

  std::u32string run(const std::u32string& t) const {
    if (alternatives_.empty()) return t;
    const std::size_t n = t.size();
    std::u32string folded(n, 0);
    std::vector<unsigned char> word(n), space(n);
    for (std::size_t i = 0; i < n; ++i) {
      folded[i] = util::simple_fold(t[i]);
      word[i] = is_word(t[i]);
      space[i] = util::is_space(t[i]);
    }
    const Text text{t, folded, word, space};
    std::u32string out;
    out.reserve(n + 16);
    std::size_t p = 0;
    while (p < n) {
      std::size_t end = 0;
      const Buckets& buckets = (p > 0 && word[p - 1]) ? free_ : all_;
      if (const std::vector<std::size_t>* bucket = buckets.find(folded[p])) {
        for (const std::size_t index : *bucket) {
          end = match_at(alternatives_[index], text, p);
          if (end != 0) break;
        }
      }
      if (end == 0) {
        out.push_back(t[p++]);
        continue;
      }
      const std::u32string_view span(&t[p], end - p);
      const auto found = canonical_by_key_.find(match_key(span));
      if (found != canonical_by_key_.end()) {
        out += found->second;
      } else {
        out += span;  // a case-folding corner where no key fits: keep what was said
      }
      p = end;
    }
    return out;
  }

 private:
  struct Alternative {
    std::vector<std::u32string> words;  // simple-folded
    bool left_boundary = false, right_boundary = false;
  };
  struct Text {
    const std::u32string& chars;
    const std::u32string& folded;
    const std::vector<unsigned char>& word;
    const std::vector<unsigned char>& space;
  };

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
    void add(char32_t c, std::size_t index) { (c < 128 ? ascii[c] : other[c]).push_back(index); }
    const std::vector<std::size_t>* find(char32_t c) const {
      if (c < 128) return ascii[c].empty() ? nullptr : &ascii[c];
      const auto it = other.find(c);
      return it == other.end() ? nullptr : &it->second;
    }
  };

  std::vector<Alternative> alternatives_;
  Buckets all_, free_;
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
      candidates_.push_back(std::move(cand));
    }
    for (const std::string_view w : detail::FUZZY_STOPWORDS) stopwords_.insert(util::utf8_decode(w));
  }

  bool empty() const { return candidates_.empty(); }

  std::u32string run(const std::u32string& t) {
    if (candidates_.empty()) return t;
    std::u32string out;
    out.reserve(t.size() + 16);
    const std::size_t n = t.size();
    std::size_t i = 0;
    while (i < n) {
      const char32_t c = t[i];
      if (!(is_word(c) && !util::is_decimal(c) && c != U'_')) {
        out.push_back(c);
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      while (j < n && (is_word(t[j]) || t[j] == U'\'' || t[j] == U'\u2019' || t[j] == U'-')) ++j;
      const std::u32string_view token(&t[i], j - i);
      const Candidate* best = choose(token);
      if (best != nullptr) {
        out += best->canonical;
      } else {
        out += token;
      }
      i = j;
    }
    return out;
  }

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

  const Candidate* choose(std::u32string_view token) {
    if (token.size() < detail::FUZZY_MIN_LEN) return nullptr;
    std::u32string key(token);
    const auto memo = memo_.find(key);
    if (memo != memo_.end()) return memo->second;
    const std::u32string a = util::to_lower(token);
    const Candidate* result = nullptr;
    if (stopwords_.count(a) == 0) {
      std::u32string sorted_a = a;
      std::sort(sorted_a.begin(), sorted_a.end());
      const CharCounts counts_a = CharCounts::of(a);
      double best_ratio = -1.0;
      for (const Candidate& cand : candidates_) {
        const std::u32string& b = cand.lower;
        const std::size_t la = a.size(), lb = b.size();
        if (a == b) continue;
        if ((la > lb ? la - lb : lb - la) > detail::FUZZY_MAX_LEN_DELTA) continue;
        const double total = static_cast<double>(la + lb);
        // Upper bounds first (difflib's quick ratios): most pairs stop here.
        const double bound_len = 2.0 * static_cast<double>(std::min(la, lb)) / total;
        if (bound_len < detail::FUZZY_THRESHOLD || bound_len <= best_ratio) continue;
        if (counts_a.exact && cand.counts.exact) {
          const double bound_buckets = 2.0 * static_cast<double>(CharCounts::common_bound(counts_a, cand.counts)) / total;
          if (bound_buckets < detail::FUZZY_THRESHOLD || bound_buckets <= best_ratio) continue;
        }
        const double bound_chars = 2.0 * static_cast<double>(common_chars(sorted_a, cand.sorted)) / total;
        if (bound_chars < detail::FUZZY_THRESHOLD || bound_chars <= best_ratio) continue;
        const double ratio = util::similarity_ratio(a, b);
        if (ratio > best_ratio) {
          best_ratio = ratio;
          result = &cand;
        }
      }
      if (best_ratio < detail::FUZZY_THRESHOLD) result = nullptr;
    }
    memo_.emplace(std::move(key), result);
    return result;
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
  std::unordered_set<std::u32string> stopwords_;
  std::unordered_map<std::u32string, const Candidate*> memo_;
};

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

std::vector<std::string> builtin_canonicals() { return canonicals_of(parse_terms(BUILTIN_TERMS).entries); }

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
  if (!parse_terms(BUILTIN_TERMS).entries.empty()) return true;
  return flag(cfg, "enabled", true) && !parse_terms(terms_text(cfg)).entries.empty();
}

std::string apply_vocabulary(std::string_view text, const nlohmann::ordered_json& cfg, std::string_view /*lang*/) {
  if (util::is_blank(text)) return std::string(text);
  const bool enabled = flag(cfg, "enabled", true);
  const bool fuzzy = enabled && flag(cfg, "fuzzy", false);
  std::vector<Entry> entries = parse_terms(BUILTIN_TERMS).entries;
  if (enabled) {
    std::vector<Entry> user = parse_terms(terms_text(cfg)).entries;
    entries.insert(entries.end(), std::make_move_iterator(user.begin()), std::make_move_iterator(user.end()));
  }
  const ExactMatcher exact(entries);
  std::optional<FuzzyMatcher> near;
  if (fuzzy) near.emplace(canonicals_of(entries));
  std::u32string current = util::utf8_decode(text);
  for (int round = 0; round < detail::APPLY_ITERATIONS; ++round) {
    std::u32string next = exact.run(current);
    if (near) next = near->run(next);
    if (next == current) break;
    current = std::move(next);
  }
  return util::utf8_encode(current);
}

namespace detail {

std::string exact_pass(std::string_view text, const std::vector<Entry>& entries) {
  return util::utf8_encode(ExactMatcher(entries).run(util::utf8_decode(text)));
}

std::string fuzzy_pass(std::string_view text, const std::vector<std::string>& canonicals) {
  FuzzyMatcher m(canonicals);
  return util::utf8_encode(m.run(util::utf8_decode(text)));
}

}  // namespace detail

}  // namespace vv::vocabulary
