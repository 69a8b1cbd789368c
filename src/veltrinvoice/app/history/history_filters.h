#pragma once
// What the history panel decides from the entries alone, without any widget: which category an
// entry belongs to, which filter chips a list warrants, the day captions, what a search looks
// in, the chips that tell what was applied to an entry, and the panel's design scale.
//
// `meta` comes from a file the user may edit: every key is type-checked here (a value of the
// wrong type counts as absent) and nothing in this module throws on junk.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltrinvoice/app/history/history_store.h"

namespace vv::app {

// ---- Design scale and constants of the panel --------------------------------------------------

inline constexpr double HISTORY_SCALE = 0.9;
// A design dimension in pixels: v x HISTORY_SCALE, halves to the even neighbour, at least 1.
int _hs(double v);

inline constexpr int HISTORY_PANEL_W = 405;     // _hs(450)
inline constexpr int HISTORY_LIST_MAX_H = 342;  // _hs(380)
inline constexpr int HISTORY_LIST_MIN_H = 65;   // _hs(72)
inline constexpr int HISTORY_RENDER_BATCH = 12;
inline constexpr int HISTORY_LOAD_MARGIN_PX = 360;
inline constexpr const char* HISTORY_MCP_FILTER = "mcp";

// ---- Categories, agent requests, chips --------------------------------------------------------

// "crop" for a capture or any entry with an image; else "voice" for a plain dictation or an
// entry without a mode label; else "mode:" + the label trimmed and case-folded.
std::string history_filter_key(const HistoryEntry& entry);

// The entry exists because a connected AI application asked for it: `meta.agent` non-empty and
// `meta.agent_mode` anything but "waiting".
bool history_is_agent_request(const HistoryEntry& entry);

// (key, label) of the chips `entries` warrant, in display order, without "All": Voice, the
// mode chips by folded label, Crop, then MCP when `mcp_tab`.
using HistoryChip = std::pair<std::string, std::string>;
std::vector<HistoryChip> history_filter_chips(const std::vector<const HistoryEntry*>& entries, bool mcp_tab = false);
std::vector<HistoryChip> history_filter_chips(const std::vector<HistoryEntry>& entries, bool mcp_tab = false);

// "TODAY", "YESTERDAY", else "JUN 30" (English month, two-digit day, no year).
std::string history_day_label(const std::chrono::year_month_day& d,
                              std::optional<std::chrono::year_month_day> today = std::nullopt);

// Every run of letters starts upper case, the rest of it lower case ("MY NOTES" -> "My Notes").
std::string history_title_case(std::string_view text);

// The badge text of an entry: its mode label, else its kind's.
std::string history_badge_label(const HistoryEntry& entry);

// The case-folded text a search looks in: the entry's text, its badge label and its image's
// base name, joined by single spaces.
std::string history_haystack(const HistoryEntry& entry);

// Whether an entry passes a filter key and an already folded query (`mcp_on`: the MCP chip is
// offered). Agent requests pass only "mcp", and only while it is offered.
bool history_matches(const HistoryEntry& entry, std::string_view filter, std::string_view folded_query, bool mcp_on);

// ---- Meta chips -------------------------------------------------------------------------------

struct HistoryMetaChip {
  std::string icon;  // an icon of the asset set, or "" for a text pill
  std::string text;
  std::string tip;  // the text when none is given
  bool bad = false;
  std::string detail;  // "" shows the tooltip instead
};

// The chips that tell what was applied to an entry, in display order.
std::vector<HistoryMetaChip> history_meta_chips(const HistoryEntry& entry);

// Typed reads of `meta` (a map or not): a string member, "" for anything else; a boolean
// member that is exactly true.
std::string history_meta_text(const util::Json& meta, std::string_view key);
bool history_meta_true(const util::Json& meta, std::string_view key);

}  // namespace vv::app
