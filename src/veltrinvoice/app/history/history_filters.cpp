/*
 * Decides from history entries alone which filter key each has, which chips a list needs, whether
 * an entry passes a filter and query, and what its captions and meta chips say. The functions are
 * free and keep no state between calls. Members of `meta` are reached through one lookup that
 * yields a null value for whatever is missing, so the type checks after it treat junk as absent.
 * The keys of the mode, voice and crop chips must equal those given to single entries, because
 * matching compares the strings exactly.
 */
#include "veltrinvoice/app/history/history_filters.h"

#include <algorithm>
#include <filesystem>
#include <unordered_map>

#include "veltrinvoice/util/rounding.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::app {

namespace {

using util::Json;

// Returns a reference into `map`, or to one shared null value when `map` is no object or lacks the
// key. Lookups can therefore be chained without checks, but the result must not outlive `map`.
const Json& member(const Json& map, std::string_view key) {
  static const Json none;
  if (!map.is_object()) return none;
  const auto it = map.find(key);
  return it == map.end() ? none : *it;
}

std::string entry_base_name(const std::string& path) {
  // Path conversion can throw, for instance on characters the target encoding cannot hold. An
  // empty name then only leaves the image out of the search text.
  try {
    return std::filesystem::path(path).filename().string();
  } catch (...) {
    return {};
  }
}

bool entry_has_image(const HistoryEntry& e) { return e.image_path && !e.image_path->empty(); }
bool has_label(const HistoryEntry& e) { return e.kind_label && !util::is_blank(*e.kind_label); }

// An integer member that is a positive whole number, else nothing.
std::optional<std::int64_t> positive_count(const Json& v) {
  // Unsigned values are tested first because they also count as integers in the check below, and
  // reading one above INT64_MAX as signed would change its value. So 3 gives 3, while 0, -2, 3.0
  // and "3" give nothing.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > 0 && n <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n > 0) return n;
  }
  return std::nullopt;
}

const char* const MONTHS[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

}  // namespace

int _hs(double v) {
  const std::int64_t px = util::round_half_even(v * HISTORY_SCALE);
  // Clamped while still 64 bits wide, so the narrowing cast cannot overflow. An input of 72 scales
  // to 64.8 and gives 65; zero or a negative input gives 1.
  return static_cast<int>(std::clamp<std::int64_t>(px, 1, 1 << 20));
}

std::string history_meta_text(const Json& meta, std::string_view key) {
  const Json& v = member(meta, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

bool history_meta_true(const Json& meta, std::string_view key) {
  const Json& v = member(meta, key);
  return v.is_boolean() && v.get<bool>();
}

std::string history_filter_key(const HistoryEntry& entry) {
  // The image test comes first, so a "voice" entry with an image is still "crop". In the next test
  // the kind "voice" wins over a label.
  if (entry.kind == "veltrin" || entry_has_image(entry)) return "crop";
  if (entry.kind == "voice" || !has_label(entry)) return "voice";
  // " My Notes " becomes "mode:my notes". history_filter_chips builds the same string itself, so
  // both must change together.
  return "mode:" + util::fold_case(util::trim(*entry.kind_label));
}

bool history_is_agent_request(const HistoryEntry& entry) {
  // Asked of every entry when a list is built: read in place, nothing copied.
  if (!entry.meta.is_object()) return false;
  const Json& agent = member(entry.meta, "agent");
  if (!agent.is_string() || agent.get_ref<const std::string&>().empty()) return false;
  const Json& mode = member(entry.meta, "agent_mode");
  // A missing or non-string mode still counts as a request. Only the exact text "waiting" leaves
  // the entry among the ordinary ones.
  return !mode.is_string() || mode.get_ref<const std::string&>() != "waiting";
}

std::string history_title_case(std::string_view text) {
  std::u32string out;
  bool in_run = false;
  for (char32_t cp : util::utf8_decode(text)) {
    if (util::is_letter(cp)) {
      // Case mapping works on strings, since one letter may map to several; the view covers just
      // this code point, not the closing zero.
      const char32_t one[] = {cp, 0};
      out += in_run ? util::to_lower(std::u32string_view(one, 1)) : util::to_upper(std::u32string_view(one, 1));
      in_run = true;
    } else {
      out.push_back(cp);
      // Any non-letter ends the run, so the next letter is upper case again: "3d NOTES" becomes
      // "3D Notes".
      in_run = false;
    }
  }
  return util::utf8_encode(out);
}

std::vector<HistoryChip> history_filter_chips(const std::vector<const HistoryEntry*>& entries, bool mcp_tab) {
  bool voice = false;
  bool crop = false;
  // Mode keys in the order met, with the label of the newest entry of each.
  std::vector<std::pair<std::string, std::string>> modes;
  std::unordered_map<std::string, std::size_t> mode_at;
  // Retention allows 100,000 entries, mostly sharing a few labels: fold each label once.
  std::unordered_map<std::string, std::string> folded;
  for (const HistoryEntry* e : entries) {
    if (!e) continue;
    // These tests repeat the order used in history_filter_key. If they drifted apart, a chip could
    // be offered that selects no entry, or an entry could lack its chip.
    if (e->kind == "veltrin" || entry_has_image(*e)) {
      crop = true;
      continue;
    }
    if (e->kind == "voice" || !has_label(*e)) {
      voice = true;
      continue;
    }
    // Keyed by the raw label, so "Notes" and " notes " take two slots here but share the key
    // "mode:notes" and yield one chip.
    auto [it, fresh] = folded.try_emplace(*e->kind_label);
    if (fresh) it->second = "mode:" + util::fold_case(util::trim(*e->kind_label));
    const std::string& key = it->second;
    if (mode_at.count(key)) continue;
    std::string label = history_title_case(util::trim(*e->kind_label));
    if (label.empty()) label = "Mode";
    mode_at.emplace(key, modes.size());
    modes.emplace_back(key, std::move(label));
  }
  std::vector<std::pair<std::string, std::size_t>> order;  // folded label, index
  order.reserve(modes.size());
  // Sorts pairs of label and index rather than the chips themselves: "Zeta" then "Alpha" gives
  // ("zeta", 0), ("alpha", 1), which sorts to indexes 1, 0. Labels that fold alike keep the order
  // met.
  for (std::size_t i = 0; i < modes.size(); ++i) order.emplace_back(util::fold_case(modes[i].second), i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<HistoryChip> chips;
  if (voice) chips.emplace_back("voice", "Voice");
  for (const auto& [_, i] : order) chips.push_back(modes[i]);
  if (crop) chips.emplace_back("crop", "Crop");
  // Depends on the flag alone, so this chip appears even when the list is empty.
  if (mcp_tab) chips.emplace_back(HISTORY_MCP_FILTER, "MCP");
  return chips;
}

std::vector<HistoryChip> history_filter_chips(const std::vector<HistoryEntry>& entries, bool mcp_tab) {
  std::vector<const HistoryEntry*> ptrs;
  ptrs.reserve(entries.size());
  for (const auto& e : entries) ptrs.push_back(&e);
  return history_filter_chips(ptrs, mcp_tab);
}

std::string history_day_label(const std::chrono::year_month_day& d, std::optional<std::chrono::year_month_day> today) {
  const std::chrono::year_month_day t = today ? *today : today_local();
  if (d == t) return "TODAY";
  // Going through a day count carries over month and year ends: the day before 1 March 2024 is 29
  // February. The validity check comes first because an invalid date has no dependable day count.
  if (t.ok() && d == std::chrono::year_month_day{std::chrono::sys_days{t} - std::chrono::days{1}}) return "YESTERDAY";
  const unsigned m = static_cast<unsigned>(d.month());
  const unsigned day = static_cast<unsigned>(d.day());
  // Guards the index into MONTHS; an invalid month gives an empty caption.
  if (m < 1 || m > 12) return {};
  std::string out = MONTHS[m - 1];
  out += ' ';
  out += static_cast<char>('0' + (day / 10) % 10);
  out += static_cast<char>('0' + day % 10);
  return out;
}

std::string history_badge_label(const HistoryEntry& entry) {
  if (entry.kind_label && !entry.kind_label->empty()) return *entry.kind_label;
  return std::string(history_kind_badge(entry.kind).label);
}

std::string history_haystack(const HistoryEntry& entry) {
  std::string hay = entry.text;
  hay += ' ';
  hay += history_badge_label(entry);
  hay += ' ';
  if (entry_has_image(entry)) hay += entry_base_name(*entry.image_path);
  return util::fold_case(hay);
}

bool history_matches(const HistoryEntry& entry, std::string_view filter, std::string_view folded_query, bool mcp_on) {
  const bool agent = history_is_agent_request(entry);
  if (filter == HISTORY_MCP_FILTER) {
    // With the tab off, an agent request passes no filter at all, not even "all".
    if (!agent || !mcp_on) return false;
  } else {
    if (agent) return false;
    if (filter != "all" && filter != history_filter_key(entry)) return false;
  }
  if (folded_query.empty()) return true;
  // Left until last because it copies and folds the entry's whole text. The query must come in
  // folded, or its capitals would find nothing in the folded haystack.
  return history_haystack(entry).find(folded_query) != std::string::npos;
}

// ---- Meta chips -------------------------------------------------------------------------------

std::vector<HistoryMetaChip> history_meta_chips(const HistoryEntry& entry) {
  std::vector<HistoryMetaChip> chips;
  auto add = [&](std::string icon, std::string text, std::string tip, bool bad = false, std::string detail = {}) {
    // Must run before the moves below, which empty `text`.
    if (tip.empty()) tip = text;
    chips.push_back({std::move(icon), std::move(text), std::move(tip), bad, std::move(detail)});
  };
  const Json& meta = entry.meta;  // anything but a map reads as empty

  if (entry.kind_label && !entry.kind_label->empty()) {
    const std::string title = history_title_case(*entry.kind_label);
    add("", title, "Voice mode: " + title);
  } else if (entry.kind == "voice") {
    add("", "Raw text", "Delivered verbatim \xE2\x80\x94 no AI mode ran");
  }
  if (history_meta_true(meta, "cleanup")) add("cleanup", "", "Disfluency cleanup was applied");
  if (history_meta_true(meta, "vocab")) add("vocabulary", "", "Custom vocabulary was applied");
  if (const std::string profile = history_meta_text(meta, "profile"); !profile.empty())
    add("context-profiles", "", "Per-app profile \xE2\x80\x9C" + profile + "\xE2\x80\x9D was applied");

  if (const std::string agent = history_meta_text(meta, "agent"); !agent.empty()) {
    const std::string mode = history_meta_text(meta, "agent_mode");
    const std::string text = "\xE2\x86\x92 " + agent;
    // Uses the same word that history_is_agent_request tests: this entry was shared with the
    // agent, not requested by it.
    if (mode == "waiting") {
      add("", text,
          "Shared with " + agent + " through the agent bridge \xE2\x80\x94 it was waiting for your next capture");
    } else if (mode == "asked") {
      const std::string q = history_meta_text(meta, "question");
      add("", text, "Your spoken answer to " + agent + "'s question, sent through the agent bridge", false,
          q.empty() ? std::string() : "Question from " + agent + ": " + q);
    } else if (mode == "scrolled") {
      const Json& cap = member(meta, "capture");
      std::string how;
      if (history_meta_true(cap, "stitched")) {
        // A count of 4 reads "4 screens stitched"; a zero, negative or non-integer count drops the
        // number but keeps the rest of the sentence.
        const auto pages = positive_count(member(cap, "pages"));
        how = pages ? "a whole page \xE2\x80\x94 " + std::to_string(*pages) + " screens stitched into one image"
                    : "a whole page stitched into one image";
      } else {
        how = "one screen, after scrolling the window";
      }
      std::string tip = "Captured by " + agent + " through the agent bridge: " + how;
      if (history_meta_true(cap, "truncated")) tip += " (cut short at a cap)";
      add("", text, tip);
    } else if (mode == "annotated") {
      add("", text,
          "Marked up by " + agent +
              " through the agent bridge \xE2\x80\x94 a copy of an earlier capture with its marks drawn on; the "
              "original is untouched");
    } else {
      // Also covers a missing or unknown mode, so a named agent always gets a chip.
      add("", text, "Requested by " + agent + " through the agent bridge");
    }
  }

  const Json& actions = member(meta, "actions");
  if (actions.is_array()) {
    for (const Json& row : actions) {
      if (!row.is_object()) continue;
      std::string label = history_meta_text(row, "label");
      if (label.empty()) label = "Action";
      const std::string detail = history_meta_text(row, "detail");
      const Json& ok = member(row, "ok");
      // The outcome has three states: true, false, and anything else, which reads as running. A
      // row with label "Paste", `ok` false and no detail gives a chip marked bad with the tip
      // "Paste: failed".
      if (ok.is_boolean() && ok.get<bool>()) {
        const std::string d = detail.empty() ? "succeeded" : detail;
        add("", label + " \xE2\x9C\x93", label + ": " + d, false, "\xE2\x9C\x93 " + label + ": " + d);
      } else if (ok.is_boolean()) {
        const std::string d = detail.empty() ? "failed" : detail;
        add("", label + " \xE2\x9C\x97", label + ": " + d, true, "\xE2\x9C\x97 " + label + ": " + d);
      } else {
        // Still running; `ok` of any other type reads as absent.
        add("", label + " \xE2\x80\xA6", label + ": still running", false,
            "\xE2\x80\xA6 " + label + ": still running");
      }
    }
  }
  return chips;
}

}  // namespace vv::app
