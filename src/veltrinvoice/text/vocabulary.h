#pragma once
// The custom vocabulary: a small user dictionary that fixes names, acronyms and jargon that
// speech models mishear. A deterministic text-to-text pass over the final transcript (so it
// works the same for every engine), plus the list of canonical spellings handed to engines
// that can bias recognition. No state the caller can see: the parsed dictionary and its
// matchers are kept per settings value (rebuilt whenever the value differs), and every
// function may run on any thread.
//
// `cfg` is the clamped `vocabulary` settings block {enabled, fuzzy, terms}; a null or
// non-object block counts as empty (`enabled` then reads as true, `fuzzy` as false).
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vv::vocabulary {

// One parsed rule: the exact spelling to emit and the mishearings that map to it.
struct Entry {
  std::string canonical;
  std::vector<std::string> aliases;
};

struct ParsedTerms {
  std::vector<Entry> entries;
  std::vector<std::string> errors;  // "Line {n}: ..." in line order
};

// The always-on baseline rule, in the dictionary's own line syntax.
extern const std::string_view BUILTIN_TERMS;

// One rule per line: "heard, heard = Wanted" or a bare "Term" (fixes its casing); blank
// lines and lines starting with "#" are skipped; lines with the same canonical (ignoring
// case) merge. A line with an error contributes nothing; the others still do.
ParsedTerms parse_terms(std::string_view terms_text);

// The canonical spellings of the baseline rule, in order.
std::vector<std::string> builtin_canonicals();

// The biasing terms for speech engines: the baseline's canonicals, then (when enabled) the
// user's, de-duplicated ignoring case with the first spelling kept.
std::vector<std::string> canonical_terms(const nlohmann::ordered_json& cfg);

// Whether `apply_vocabulary` can change anything (always, with the shipped baseline).
bool is_active(const nlohmann::ordered_json& cfg);

// The corrected text: up to 4 rounds of the exact pass (longest sources first, whitespace
// and case folded) and, when enabled, the fuzzy pass. `lang` is accepted and has no effect.
// Empty or white-space-only text comes back unchanged. (Not a bare `apply`: a call with
// standard-library arguments would also find std::apply through argument-dependent lookup.)
std::string apply_vocabulary(std::string_view text, const nlohmann::ordered_json& cfg, std::string_view lang = "");

namespace detail {

inline constexpr std::string_view ENTRY_SEP = "=";
inline constexpr std::string_view ALIAS_SEP = ",";
inline constexpr double FUZZY_THRESHOLD = 0.84;
inline constexpr std::size_t FUZZY_MIN_LEN = 4;
inline constexpr std::size_t FUZZY_MAX_LEN_DELTA = 3;
inline constexpr int APPLY_ITERATIONS = 4;

extern const std::array<std::string_view, 45> FUZZY_STOPWORDS;
// Scripts written without spaces between words (inclusive code-point ranges).
extern const std::array<std::pair<char32_t, char32_t>, 7> UNSPACED_RANGES;

bool is_unspaced(char32_t cp);

// One scan of the exact matcher built from `entries` over `text`.
std::string exact_pass(std::string_view text, const std::vector<Entry>& entries);
// One fuzzy pass with the given canonicals (in entry order) as candidates.
std::string fuzzy_pass(std::string_view text, const std::vector<std::string>& canonicals);

}  // namespace detail

}  // namespace vv::vocabulary
