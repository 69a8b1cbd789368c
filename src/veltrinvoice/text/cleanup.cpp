#include "veltrinvoice/text/cleanup.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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

// Replaces every match in place; on a matching failure (never expected for the built-in
// patterns) the text stays as it was. True when the text changed.
bool replace(const Regex& re, std::string& text, std::string_view with) {
  std::string out;
  if (!re.replace_all(text, with, out) || out == text) return false;
  text = std::move(out);
  return true;
}

bool replace(const Regex& re, std::string& text, const Regex::Replacer& fn) {
  std::string out;
  if (!re.replace_all(text, fn, out) || out == text) return false;
  text = std::move(out);
  return true;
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
  std::vector<std::string> folded_words;  // its words, fully case-folded
};

// A word of at most 8 ASCII characters as one number, lower-cased.
std::uint64_t pack_word(std::string_view word) {
  std::uint64_t v = 0;
  for (const char c : word) v = (v << 8) | static_cast<unsigned char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
  return v;
}

struct Builtins {
  std::map<std::string_view, FillerPatterns> fillers;
  std::vector<std::uint64_t> ascii_filler_words;  // the ASCII ones packed (see pack_word), sorted
  // The word is taken whole (possessively): a repetition has to follow blanks, so a shorter
  // part of it could never be the repeated one, and trying each costs a backtrack per letter.
  Regex repeat = must_compile("\\b([A-Za-z']++)(?:[ \\t]+\\1)+\\b", true);
  Regex space_before_mark = must_compile("(?<=[^\\s,.;:!?]) +(?=[,.;:!?])");

  Builtins() {
    for (const auto& [lang, list] : FILLERS_BY_LANG) {
      for (const auto* words : {&list.safe, &list.risky}) {
        for (const std::string_view f : *words) {
          if (fillers.count(f) != 0) continue;
          FillerPatterns p;
          const std::string folded = util::fold_case(f);
          for (std::size_t i = 0; i <= folded.size();) {
            const std::size_t sp = std::min(folded.find(' ', i), folded.size());
            if (sp > i) p.folded_words.push_back(folded.substr(i, sp - i));
            i = sp + 1;
          }
          for (const std::string& word : p.folded_words) {
            if (word.size() <= 8 &&
                std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
              ascii_filler_words.push_back(pack_word(word));
          }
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
    std::sort(ascii_filler_words.begin(), ascii_filler_words.end());
  }
};

const Builtins& builtins() {
  static const Builtins b;
  return b;
}

bool is_ascii_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether a filler can occur in the text at all: each of its words, case-folded, is a word of
// the text (ASCII text) or somewhere in the case-folded text (any other text). Every
// case-insensitive match of a filler passes this test, so a filler that fails it is skipped
// without running its patterns. Removing fillers only takes words out (a removed stretch
// leaves a space, a clause mark or nothing next to a mark, never joining two words), so a
// filler absent before the step is still absent after it.
class FillerPresence {
 public:
  explicit FillerPresence(std::string_view text) {
    const bool ascii =
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
      folded_ = util::fold_case(text);
      return;
    }
    // ASCII text: a filler word can only match a whole word of the text, in any case.
    ascii_ = true;
    const std::vector<std::uint64_t>& known = builtins().ascii_filler_words;
    for (std::size_t i = 0; i < text.size();) {
      if (!is_ascii_word_char(text[i])) {
        ++i;
        continue;
      }
      const std::size_t start = i;
      while (i < text.size() && is_ascii_word_char(text[i])) ++i;
      if (i - start > 8) continue;
      const std::uint64_t word = pack_word(text.substr(start, i - start));
      if (std::binary_search(known.begin(), known.end(), word) && std::find(words_.begin(), words_.end(), word) == words_.end())
        words_.push_back(word);
    }
  }

  bool may_contain(const FillerPatterns& filler) const {
    return std::all_of(filler.folded_words.begin(), filler.folded_words.end(), [this](const std::string& w) {
      if (!ascii_) return folded_.find(w) != std::string::npos;
      if (w.size() > 8) return true;  // not packed: assume it may be there
      return std::find(words_.begin(), words_.end(), pack_word(w)) != words_.end();
    });
  }

 private:
  bool ascii_ = false;
  std::string folded_;                // other text, case-folded: each filler word is looked for in it
  std::vector<std::uint64_t> words_;  // ASCII text: the filler words it holds as words (packed)
};

bool strip_fillers(std::string& text, const std::vector<std::string_view>& list) {
  const Builtins& b = builtins();
  const FillerPresence presence(text);
  std::vector<std::string_view> multi, single;
  for (const std::string_view f : list) {
    if (!presence.may_contain(b.fillers.at(f))) continue;
    (f.find(' ') != std::string_view::npos ? multi : single).push_back(f);
  }
  const auto longest_first = [](std::string_view x, std::string_view y) {
    return util::cp_length(x) > util::cp_length(y);
  };
  std::stable_sort(multi.begin(), multi.end(), longest_first);
  std::stable_sort(single.begin(), single.end(), longest_first);
  bool changed = false;
  for (const std::string_view f : multi) {
    const FillerPatterns& p = b.fillers.at(f);
    changed |= replace(*p.at_clause_start, text, [](std::string_view s, const Regex::Match& m, std::string& out) {
      out.append(m.text(s, 1));  // the clause mark and its blanks stay
    });
    changed |= replace(*p.at_clause_end, text, "");
  }
  for (const std::string_view f : single) changed |= replace(*b.fillers.at(f).single, text, " ");
  return changed;
}

bool is_clause_mark(char c) { return c == ',' || c == '.' || c == ';' || c == ':' || c == '!' || c == '?'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_break(char c) { return c == '\n' || c == '\r'; }

bool in_whitelist(std::string_view word) {
  const std::string lower = util::to_lower(word);
  return std::find(REPEAT_COLLAPSE_WHITELIST.begin(), REPEAT_COLLAPSE_WHITELIST.end(), lower) !=
         REPEAT_COLLAPSE_WHITELIST.end();
}

bool is_repeat_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\''; }
bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// The repeat pattern's own steps over ASCII text, where its case-insensitive classes and word
// boundaries are plain ASCII: at each word boundary, a run of letters and apostrophes taken
// whole, then as many blank-separated repetitions of it (any case) as follow, backing off to
// the last one that ends at a word boundary. The same matches, without a regular expression
// trying every word of a long text.
bool collapse_repeats_ascii(std::string& t) {
  const std::size_t n = t.size();
  const auto word_at = [&t, n](std::size_t i) { return i < n && is_ascii_word_char(t[i]); };
  const auto boundary = [&](std::size_t i) { return (i > 0 && word_at(i - 1)) != word_at(i); };
  std::string out;
  std::size_t copied = 0;
  std::size_t p = 0;
  while (p < n) {
    if (!is_repeat_char(t[p]) || !boundary(p)) {
      ++p;
      continue;
    }
    std::size_t g = p;
    while (g < n && is_repeat_char(t[g])) ++g;
    const std::string_view group(t.data() + p, g - p);
    std::size_t q = g, end = 0;
    for (;;) {
      std::size_t r = q;
      while (r < n && is_blank(t[r])) ++r;
      if (r == q || r + group.size() > n || !same_ignoring_case(std::string_view(t.data() + r, group.size()), group))
        break;
      q = r + group.size();
      if (boundary(q)) end = q;
    }
    if (end == 0) {
      ++p;
      continue;
    }
    if (in_whitelist(group)) {
      out.append(t, copied, p - copied);
      out.append(group);
      copied = end;
    }
    p = end;
  }
  if (copied == 0) return false;
  out.append(t, copied, std::string::npos);
  t = std::move(out);
  return true;
}

bool collapse_repeats(std::string& text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return collapse_repeats_ascii(text);
  return replace(builtins().repeat, text, [](std::string_view s, const Regex::Match& m, std::string& out) {
    const std::string_view first = m.text(s, 1);
    out.append(in_whitelist(first) ? first : m.text(s, 0));
  });
}

// The tidy steps. All but the second touch only blanks, commas and line breaks (ASCII), so
// they are plain loops; the second looks behind at any white space and keeps its pattern.
// Each returns whether it changed the text.

// 1. Every run of blanks becomes one space.
bool collapse_blanks(std::string& t) {
  std::string out;
  bool changed = false;
  for (std::size_t i = 0; i < t.size();) {
    if (!is_blank(t[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < t.size() && is_blank(t[j])) ++j;
    if (j - i > 1 || t[i] != ' ') {
      if (!changed) out.assign(t, 0, i);
      changed = true;
    }
    if (changed) out.push_back(' ');
    i = j;
    // Copy up to the next blank.
    std::size_t k = i;
    while (k < t.size() && !is_blank(t[k])) ++k;
    if (changed) out.append(t, i, k - i);
    i = k;
  }
  if (changed) t = std::move(out);
  return changed;
}

// 2. Spaces right before a clause mark go, unless white space or a mark stands before them.
bool drop_space_before_mark(std::string& t) {
  bool due = false;
  for (std::size_t i = 0; i + 1 < t.size() && !due; ++i) due = t[i] == ' ' && is_clause_mark(t[i + 1]);
  return due && replace(builtins().space_before_mark, t, "");
}

// 3. At the start of every line (the text's start or after a line feed), one comma with the
// blanks around it goes.
bool drop_line_start_comma(std::string& t) {
  std::string out;
  bool changed = false;
  std::size_t copied = 0;
  for (std::size_t line = 0; line < t.size();) {
    std::size_t i = line;
    while (i < t.size() && is_blank(t[i])) ++i;
    if (i < t.size() && t[i] == ',') {
      std::size_t end = i + 1;
      while (end < t.size() && is_blank(t[end])) ++end;
      out.append(t, copied, line - copied);
      copied = end;
      changed = true;
    }
    const std::size_t lf = t.find('\n', i);
    if (lf == std::string::npos) break;
    line = lf + 1;
  }
  if (!changed) return false;
  out.append(t, copied, std::string::npos);
  t = std::move(out);
  return true;
}

// 4 and 5. Blanks right before a line break go, then blanks right after one. Removing the
// first kind never puts blanks right after a break, so one pass does both.
bool drop_blanks_at_breaks(std::string& t) {
  std::string out;
  bool changed = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < t.size();) {
    if (!is_blank(t[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < t.size() && is_blank(t[j])) ++j;
    if ((i > 0 && is_break(t[i - 1])) || (j < t.size() && is_break(t[j]))) {
      out.append(t, copied, i - copied);
      copied = j;
      changed = true;
    }
    i = j;
  }
  if (!changed) return false;
  out.append(t, copied, std::string::npos);
  t = std::move(out);
  return true;
}

struct TidyReport {
  bool changed = false;
  bool trimmed = false;  // step 6 took white space off an end
};

TidyReport tidy_in_place(std::string& t) {
  TidyReport report;
  report.changed = collapse_blanks(t);
  report.changed |= drop_space_before_mark(t);
  report.changed |= drop_line_start_comma(t);
  report.changed |= drop_blanks_at_breaks(t);
  // 6. The whole text is trimmed.
  std::string trimmed = util::trim(t);
  if (trimmed.size() != t.size()) {
    t = std::move(trimmed);
    report.changed = report.trimmed = true;
  }
  return report;
}

// Whether a line of the text starts with a comma after nothing but blanks: the one thing a
// tidied text can still hold for the tidy pass (it takes one comma per line at a time).
bool has_line_start_comma(std::string_view t) {
  for (std::size_t line = 0; line < t.size();) {
    std::size_t i = line;
    while (i < t.size() && is_blank(t[i])) ++i;
    if (i < t.size() && t[i] == ',') return true;
    const std::size_t lf = t.find('\n', i);
    if (lf == std::string_view::npos) return false;
    line = lf + 1;
  }
  return false;
}

// Whether another cycle could change a text that has just been through one. What a cycle
// leaves behind for the next one is narrow: every single-word filler is gone and removing
// things never joins two words, so none comes back; repeats freed by removed fillers were
// collapsed in the same cycle, and tidying joins no words; the tidy pass itself only leaves a
// second comma at the start of a line. A multi-word filler, though, counts only next to a
// clause mark or an end of the text, and a removed filler, a collapsed repeat or trimmed
// white space can put one there. So: another cycle is due for such a comma, or when one of
// those happened and a multi-word filler may be in the text.
bool next_cycle_may_change(std::string_view text, const std::vector<std::string_view>& fillers, bool removed,
                           bool collapsed, bool trimmed) {
  if (has_line_start_comma(text)) return true;
  if (!removed && !collapsed && !trimmed) return false;
  const Builtins& b = builtins();
  std::optional<FillerPresence> presence;
  for (const std::string_view f : fillers) {
    if (f.find(' ') == std::string_view::npos) continue;
    if (!presence) presence.emplace(text);
    if (presence->may_contain(b.fillers.at(f))) return true;
  }
  return false;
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

// The user's rules of one rules text, compiled once, with their replacement templates.
struct CompiledRules {
  ParsedRules parsed;
  // Per rule: its template, or why it has none (a reference to a group the pattern lacks).
  std::vector<std::optional<util::ReplacementTemplate>> templates;
  std::vector<std::string> template_errors;
};

std::shared_ptr<const CompiledRules> compile_rules(std::string_view rules_text) {
  auto compiled = std::make_shared<CompiledRules>();
  compiled->parsed = parse_custom_rules(rules_text);
  for (const CustomRule& rule : compiled->parsed.rules) {
    std::string why;
    compiled->templates.push_back(util::ReplacementTemplate::parse(rule.replacement, rule.pattern, &why));
    compiled->template_errors.push_back(std::move(why));
  }
  return compiled;
}

// The last few rules texts seen and what they compiled to, keyed by the text itself: an
// edited rule is compiled afresh on the next call and never answered from the old one.
// The compiled rules are only read once built, so they are shared between threads.
class RulesCache {
 public:
  std::shared_ptr<const CompiledRules> get(const std::string& rules_text) {
    {
      std::lock_guard lock(mu_);
      for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        if (it->first != rules_text) continue;
        std::rotate(slots_.begin(), it, it + 1);  // most recently used first
        return slots_.front().second;
      }
    }
    std::shared_ptr<const CompiledRules> compiled = compile_rules(rules_text);  // outside the lock
    std::lock_guard lock(mu_);
    slots_.emplace(slots_.begin(), rules_text, compiled);
    if (slots_.size() > kSlots) slots_.pop_back();
    return compiled;
  }

 private:
  static constexpr std::size_t kSlots = 4;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<const CompiledRules>>> slots_;
};

std::shared_ptr<const CompiledRules> rules_for(const std::string& rules_text) {
  static RulesCache cache;
  return cache.get(rules_text);
}

bool custom_rules_active(const Json& cfg) {
  return switch_on(cfg, "custom_enabled") && !rules_for(text_field(cfg, "custom_rules", ""))->parsed.rules.empty();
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
  std::string t = util::utf8_repair(text);
  tidy_in_place(t);
  return t;
}

}  // namespace detail

std::string clean_light(std::string_view text, std::string_view lang, bool remove_risky) {
  if (util::is_blank(text)) return std::string(text);
  const std::vector<std::string_view> fillers = detail::filler_list(lang, remove_risky);
  std::string current = util::utf8_repair(text);
  for (int cycle = 0; cycle < kLightCycles; ++cycle) {
    // Each step says what it changed: a cycle that changed nothing has settled the text, and
    // one whose changes leave the next nothing to do needs no second cycle to show it.
    const bool removed = strip_fillers(current, fillers);
    const bool collapsed = collapse_repeats(current);
    const TidyReport tidied = tidy_in_place(current);
    if (!removed && !collapsed && !tidied.changed) break;
    if (!next_cycle_may_change(current, fillers, removed, collapsed, tidied.trimmed)) break;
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

std::string apply_rules(std::string_view text, const CompiledRules& compiled) {
  std::string current = util::utf8_repair(text);
  const auto all_rules_deadline = Regex::Clock::now() + kAllRulesBudget;
  for (std::size_t i = 0; i < compiled.parsed.rules.size(); ++i) {
    const CustomRule& rule = compiled.parsed.rules[i];
    const std::optional<util::ReplacementTemplate>& tmpl = compiled.templates[i];
    if (!tmpl) {
      vv::log("clean-up: custom rule on line " + std::to_string(rule.line) + " skipped: " + compiled.template_errors[i],
              "warning");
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
  return apply_rules(text, *rules_for(std::string(rules_text)));
}

std::string clean(std::string_view text, const nlohmann::ordered_json& cfg, std::string_view lang) {
  if (util::is_blank(text)) return std::string(text);
  std::string out = util::utf8_repair(text);
  if (text_field(cfg, "strength", "off") == "light") {
    out = clean_light(out, lang, switch_on(cfg, "remove_risky_fillers"));
  }
  if (switch_on(cfg, "custom_enabled")) {
    const std::shared_ptr<const CompiledRules> compiled = rules_for(text_field(cfg, "custom_rules", ""));
    if (!compiled->parsed.rules.empty()) out = apply_rules(out, *compiled);
  }
  return out;
}

bool is_active(const nlohmann::ordered_json& cfg) {
  if (text_field(cfg, "strength", "off") != "off") return true;
  return custom_rules_active(cfg);
}

}  // namespace vv::cleanup
