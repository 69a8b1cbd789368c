#include "veltrinvoice/text/cleanup.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::cleanup {

const std::vector<std::pair<std::string_view, FillerList>> FILLERS_BY_LANG = {
    {"en",
     {{"um", "uh", "uhm", "er", "err", "ah", "erm", "hmm", "mmm"},
      {"like", "so", "well", "right", "you know", "i mean", "kind of", "sort of"}}},
    {"lt", {{"e", "em", "nu"}, {}}},
    {"es", {{"eh", "este", "mmm"}, {}}},
    {"fr", {{"euh", "ben"}, {}}},
    {"de", {{"äh", "ähm", "hm"}, {}}},
};

const std::array<std::string_view, 27> REPEAT_COLLAPSE_WHITELIST = {
    "a",   "i",   "an",  "at",  "he",  "in",   "it",   "my",   "of",   "on",   "or",  "to",   "we",   "and",
    "but", "can", "for", "our", "she", "the",  "was",  "you",  "they", "will", "with", "your", "would"};

namespace {

using util::Regex;
using Json = nlohmann::ordered_json;

constexpr int kLightCycles = 4;
// Wall time for one custom rule over one text, and for all of them together: a pattern the
// screen let through that still explodes is cut off instead of freezing the GUI thread.
constexpr std::chrono::milliseconds kRuleBudget{25};
constexpr std::chrono::milliseconds kAllRulesBudget{250};

Regex must_compile(const std::string& pattern, bool caseless = false, bool multiline = false) {
  Regex::Options o;
  o.caseless = caseless;
  o.multiline = multiline;
  o.jit = true;
  auto re = Regex::compile(pattern, o);
  // The built-in patterns are fixed text; failing to compile one is a programming error.
  if (!re) std::abort();
  return *re;
}

// Replaces every match; on a matching failure (never expected for the built-in patterns)
// the text stays as it was.
std::string replace(const Regex& re, const std::string& text, std::string_view with) {
  std::string out;
  if (!re.replace_all(text, with, out)) return text;
  return out;
}

std::string replace(const Regex& re, const std::string& text, const Regex::Replacer& fn) {
  std::string out;
  if (!re.replace_all(text, fn, out)) return text;
  return out;
}

std::string words_pattern(std::string_view filler) {
  // Words of a multi-word filler may be separated by any run of blanks.
  std::string out;
  std::size_t i = 0;
  while (i < filler.size()) {
    const std::size_t sp = filler.find(' ', i);
    const std::string_view word = filler.substr(i, sp == std::string_view::npos ? std::string_view::npos : sp - i);
    if (!word.empty()) {
      if (!out.empty()) out += "[ \\t]+";
      out += Regex::escape(word);
    }
    if (sp == std::string_view::npos) break;
    i = sp + 1;
  }
  return out;
}

struct FillerPatterns {
  // Multi-word: (a) at the start of the text or after a clause mark; (b) before a clause
  // mark or the end. Single-word: every whole-word occurrence.
  std::optional<Regex> at_clause_start, at_clause_end, single;
};

struct Builtins {
  std::map<std::string_view, FillerPatterns> fillers;
  Regex repeat = must_compile("\\b([A-Za-z']+)(?:[ \\t]+\\1)+\\b", true);
  Regex blanks = must_compile("[ \\t]+");
  Regex space_before_mark = must_compile("(?<=[^\\s,.;:!?]) +(?=[,.;:!?])");
  Regex line_start_comma = must_compile("^[ \\t]*,[ \\t]*", false, true);
  Regex blanks_before_break = must_compile("[ \\t]+(?=[\\r\\n])");
  Regex blanks_after_break = must_compile("(?<=[\\r\\n])[ \\t]+");

  Builtins() {
    for (const auto& [lang, list] : FILLERS_BY_LANG) {
      for (const auto* words : {&list.safe, &list.risky}) {
        for (const std::string_view f : *words) {
          if (fillers.count(f) != 0) continue;
          FillerPatterns p;
          const std::string w = words_pattern(f);
          if (f.find(' ') != std::string_view::npos) {
            p.at_clause_start = must_compile("(^|[,.;:!?][ \\t]*)" + w + "\\b[ \\t]*(?:,[ \\t]*)?", true);
            p.at_clause_end = must_compile("[ \\t]*\\b" + w + "\\b(?=[ \\t]*(?:[,.;:!?]|$))", true);
          } else {
            p.single = must_compile("\\b" + w + "\\b[ \\t]*,?", true);
          }
          fillers.emplace(f, std::move(p));
        }
      }
    }
  }
};

const Builtins& builtins() {
  static const Builtins b;
  return b;
}

std::string strip_fillers(std::string text, const std::vector<std::string_view>& list) {
  const Builtins& b = builtins();
  std::vector<std::string_view> multi, single;
  for (const std::string_view f : list) (f.find(' ') != std::string_view::npos ? multi : single).push_back(f);
  const auto longest_first = [](std::string_view x, std::string_view y) {
    return util::cp_length(x) > util::cp_length(y);
  };
  std::stable_sort(multi.begin(), multi.end(), longest_first);
  std::stable_sort(single.begin(), single.end(), longest_first);
  for (const std::string_view f : multi) {
    const FillerPatterns& p = b.fillers.at(f);
    text = replace(*p.at_clause_start, text, [](std::string_view s, const Regex::Match& m, std::string& out) {
      out.append(m.text(s, 1));  // the clause mark and its blanks stay
    });
    text = replace(*p.at_clause_end, text, "");
  }
  for (const std::string_view f : single) text = replace(*b.fillers.at(f).single, text, " ");
  return text;
}

bool in_whitelist(std::string_view word) {
  const std::string lower = util::to_lower(word);
  return std::find(REPEAT_COLLAPSE_WHITELIST.begin(), REPEAT_COLLAPSE_WHITELIST.end(), lower) !=
         REPEAT_COLLAPSE_WHITELIST.end();
}

std::string collapse_repeats(const std::string& text) {
  return replace(builtins().repeat, text, [](std::string_view s, const Regex::Match& m, std::string& out) {
    const std::string_view first = m.text(s, 1);
    out.append(in_whitelist(first) ? first : m.text(s, 0));
  });
}

// Reads a boolean switch of a settings block; anything but a real boolean counts as off.
bool switch_on(const Json& cfg, const char* key) {
  if (!cfg.is_object()) return false;
  const auto it = cfg.find(key);
  return it != cfg.end() && it->is_boolean() && it->get<bool>();
}

std::string text_field(const Json& cfg, const char* key, std::string_view missing) {
  if (!cfg.is_object()) return std::string(missing);
  const auto it = cfg.find(key);
  if (it == cfg.end() || !it->is_string()) return std::string(missing);
  return it->get<std::string>();
}

bool custom_rules_active(const Json& cfg) {
  return switch_on(cfg, "custom_enabled") && !parse_custom_rules(text_field(cfg, "custom_rules", "")).rules.empty();
}

}  // namespace

namespace detail {

std::vector<std::string_view> filler_list(std::string_view lang, bool remove_risky) {
  std::string code = util::to_lower(util::trim(lang));
  std::replace(code.begin(), code.end(), '_', '-');
  code = code.substr(0, code.find('-'));
  for (const auto& [name, list] : FILLERS_BY_LANG) {
    if (name != code) continue;
    std::vector<std::string_view> out = list.safe;
    if (remove_risky) out.insert(out.end(), list.risky.begin(), list.risky.end());
    return out;
  }
  return FILLERS_BY_LANG.front().second.safe;
}

std::string tidy(std::string_view text) {
  const Builtins& b = builtins();
  std::string t = util::utf8_repair(text);
  t = replace(b.blanks, t, " ");
  t = replace(b.space_before_mark, t, "");
  t = replace(b.line_start_comma, t, "");
  t = replace(b.blanks_before_break, t, "");
  t = replace(b.blanks_after_break, t, "");
  return std::string(util::trim(t));
}

}  // namespace detail

std::string clean_light(std::string_view text, std::string_view lang, bool remove_risky) {
  if (util::is_blank(text)) return std::string(text);
  const std::vector<std::string_view> fillers = detail::filler_list(lang, remove_risky);
  std::string current = util::utf8_repair(text);
  for (int cycle = 0; cycle < kLightCycles; ++cycle) {
    std::string next = strip_fillers(current, fillers);
    next = collapse_repeats(next);
    next = detail::tidy(next);
    if (next == current) break;
    current = std::move(next);
  }
  return current;
}

ParsedRules parse_custom_rules(std::string_view rules_text) {
  ParsedRules parsed;
  const std::string text = util::utf8_repair(rules_text);
  const std::vector<std::string_view> lines = util::split_lines(text);
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::string prefix = "Line " + std::to_string(index + 1) + ": ";
    const std::string line = util::trim(lines[index]);
    if (line.empty() || line.front() == '#') continue;
    std::string pattern = line, replacement;
    const std::size_t sep = line.find("=>");
    if (sep != std::string::npos) {
      pattern = util::trim(std::string_view(line).substr(0, sep));
      replacement = util::trim(std::string_view(line).substr(sep + 2));
    }
    if (pattern.empty()) continue;
    if (parsed.rules.size() >= static_cast<std::size_t>(CUSTOM_RULES_MAX)) {
      parsed.errors.push_back(prefix + "too many rules (max " + std::to_string(CUSTOM_RULES_MAX) + ")");
      break;
    }
    if (util::cp_length(pattern) > static_cast<std::size_t>(CUSTOM_RULE_PATTERN_MAXLEN)) {
      parsed.errors.push_back(prefix + "pattern too long (max " + std::to_string(CUSTOM_RULE_PATTERN_MAXLEN) +
                              " characters)");
      continue;
    }
    Regex::Options options;
    options.caseless = true;
    options.untrusted = true;
    Regex::CompileError error;
    std::optional<Regex> re = Regex::compile(pattern, options, &error);
    if (!re) {
      parsed.errors.push_back(prefix + error.message + " at position " + std::to_string(error.position));
      continue;
    }
    if (!detail::passes_safety_screen(pattern)) {
      parsed.errors.push_back(prefix + "pattern rejected — nested unbounded repeats can hang matching (e.g. (a+)+)");
      continue;
    }
    parsed.rules.push_back({std::move(*re), std::string(replacement), static_cast<int>(index + 1)});
  }
  return parsed;
}

namespace {

std::string apply_rules(std::string_view text, const ParsedRules& parsed) {
  std::string current = util::utf8_repair(text);
  const auto all_rules_deadline = Regex::Clock::now() + kAllRulesBudget;
  for (const CustomRule& rule : parsed.rules) {
    std::string why;
    const auto tmpl = util::ReplacementTemplate::parse(rule.replacement, rule.pattern, &why);
    if (!tmpl) {
      vv::log("clean-up: custom rule on line " + std::to_string(rule.line) + " skipped: " + why, "warning");
      continue;
    }
    const auto deadline = std::min(Regex::Clock::now() + kRuleBudget, all_rules_deadline);
    std::string out;
    const bool ok = rule.pattern.replace_all(
        current, [&tmpl](std::string_view s, const Regex::Match& m, std::string& o) { tmpl->expand(s, m, o); }, out,
        deadline);
    if (!ok) {
      vv::log("clean-up: custom rule on line " + std::to_string(rule.line) +
                  " skipped: matching stopped at its step or time limit",
              "warning");
      continue;
    }
    current = std::move(out);
  }
  return detail::tidy(current);
}

}  // namespace

std::string apply_custom_rules(std::string_view text, std::string_view rules_text) {
  return apply_rules(text, parse_custom_rules(rules_text));
}

std::string clean(std::string_view text, const nlohmann::ordered_json& cfg, std::string_view lang) {
  if (util::is_blank(text)) return std::string(text);
  std::string out = util::utf8_repair(text);
  if (text_field(cfg, "strength", "off") == "light") {
    out = clean_light(out, lang, switch_on(cfg, "remove_risky_fillers"));
  }
  if (switch_on(cfg, "custom_enabled")) {
    const ParsedRules parsed = parse_custom_rules(text_field(cfg, "custom_rules", ""));
    if (!parsed.rules.empty()) out = apply_rules(out, parsed);
  }
  return out;
}

bool is_active(const nlohmann::ordered_json& cfg) {
  if (text_field(cfg, "strength", "off") != "off") return true;
  return custom_rules_active(cfg);
}

}  // namespace vv::cleanup
