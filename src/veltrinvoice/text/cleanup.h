#pragma once
// Clean-up of a raw transcript: the built-in light tier (standalone filler sounds, stuttered
// function words, the whitespace they leave) and the user's own find-and-replace rules.
// No state the caller can see (the compiled rules of the last few rules texts are kept, keyed
// by the text); they run on the GUI thread for every transcript and every live segment, so
// every user pattern is screened before use and matched under limits. Any thread may call.
//
// `cfg` is the clamped `cleanup` settings block {strength, remove_risky_fillers,
// custom_enabled, custom_rules}; a null or non-object block counts as empty, and a missing
// `strength` reads as "off". Text is UTF-8; invalid sequences become U+FFFD.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrinvoice/util/regex.h"

namespace vv::cleanup {

struct FillerList {
  std::vector<std::string_view> safe;   // filler sounds
  std::vector<std::string_view> risky;  // words that also carry meaning
};

// Filler lists per language code, in table order.
extern const std::vector<std::pair<std::string_view, FillerList>> FILLERS_BY_LANG;

// Function words whose immediate repetition is collapsed ("the the" -> "the").
extern const std::array<std::string_view, 27> REPEAT_COLLAPSE_WHITELIST;

inline constexpr int CUSTOM_RULES_MAX = 100;
inline constexpr int CUSTOM_RULE_PATTERN_MAXLEN = 200;  // code points

// One accepted custom rule: the compiled (case-insensitive) pattern and its replacement text.
struct CustomRule {
  util::Regex pattern;
  std::string replacement;
  int line = 0;  // 1-based line of the rules text it came from
};

struct ParsedRules {
  std::vector<CustomRule> rules;
  std::vector<std::string> errors;  // "Line <n>: ..." in line order
};

// The cleaned text: the light tier when strength is "light", then the custom rules when they
// are active. Empty or white-space-only text comes back unchanged.
std::string clean(std::string_view text, const nlohmann::ordered_json& cfg, std::string_view lang = "en");

// Whether a clean-up pass applies: strength other than "off", or custom rules enabled with
// at least one accepted rule.
bool is_active(const nlohmann::ordered_json& cfg);

// The built-in tier alone: filler stripping, repeat collapse and tidy, repeated until the
// text settles (at most 4 cycles). The result is trimmed.
std::string clean_light(std::string_view text, std::string_view lang = "en", bool remove_risky = false);

// One rule per line, "pattern => replacement" or a bare pattern (matches are deleted);
// blank lines and lines starting with "#" are skipped. Bad lines are reported and left out.
ParsedRules parse_custom_rules(std::string_view rules_text);

// Parses the rules, applies each accepted rule to every match in order (a rule whose
// substitution fails is skipped), then tidies the result.
std::string apply_custom_rules(std::string_view text, std::string_view rules_text);

namespace detail {

// The fillers for a language code ("en-US", "de", ...): its safe list, plus its risky list
// when asked; any unknown code gets the English filler sounds only.
std::vector<std::string_view> filler_list(std::string_view lang, bool remove_risky);

// The whitespace and punctuation tidy (collapsed blanks, no space before a mark, no
// leading comma on a line, no blanks around line breaks, trimmed).
std::string tidy(std::string_view text);

// Whether a pattern passes the screen for catastrophic backtracking shapes: no unbounded
// repeat inside another, no literal alternatives where one is a prefix of another inside an
// unbounded repeat. A pattern the screen cannot analyse does not pass.
bool passes_safety_screen(std::string_view pattern);

}  // namespace detail

}  // namespace vv::cleanup
