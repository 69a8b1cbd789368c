// What the history panel decides from entries alone: categories, agent requests, filter chips,
// day captions, the design scale, the search's haystack and every row of the meta-chip table,
// with junk meta that must read as absent and never throw.
#include <gtest/gtest.h>

#include <chrono>

#include "veltrinvoice/app/history/history_filters.h"

namespace vv::app {
namespace {

using namespace std::chrono;
using util::Json;

// Builds an entry with a fixed id and day, so a case depends only on the fields it names. The
// parameters run from the most to the least often varied, and a test that only needs `meta` passes
// `std::nullopt` for the label and the image.
HistoryEntry entry(std::string kind, std::string text = "hello", std::optional<std::string> label = std::nullopt,
                   std::optional<std::string> image = std::nullopt, Json meta = Json::object()) {
  HistoryEntry e;
  e.id = "1";
  e.kind = std::move(kind);
  e.text = std::move(text);
  e.kind_label = std::move(label);
  e.image_path = std::move(image);
  // `meta` is stored as given, even when it is an array, a number or null, so the junk cases reach
  // the tested code unaltered.
  e.meta = std::move(meta);
  e.day = year_month_day{year{2024}, month{5}, day{3}};
  return e;
}

// The key is settled in steps. A capture, or a result that kept its image, goes to "crop".
// Otherwise a label on an entry that isn't a voice one gives "mode:" plus the label, trimmed and
// case-folded. What is left is "voice", so an unknown kind without a label still lands under a
// chip.
TEST(HistoryFilters, FilterKeysPutImagesUnderCropAndFoldModeLabels) {
  struct Case {
    HistoryEntry e;
    std::string key;
  };
  // "  My Notes " loses its outer spaces and its capitals and becomes "mode:my notes". "STRASSE"
  // and "Straße" must meet in one key, which takes full case folding, since plain lower-casing
  // would keep the ß. The last row shows that an image path that is present but empty counts as no
  // image.
  const std::vector<Case> cases = {
      {entry("voice"), "voice"},
      {entry("veltrin", ""), "crop"},
      // A capture that went through Polish keeps its image and stays under Crop.
      {entry("polished", "x", "POLISH", "/tmp/veltrin-1.png"), "crop"},
      {entry("polished", "x", "POLISH"), "mode:polish"},
      {entry("prompt", "x", "  My Notes "), "mode:my notes"},
      {entry("prompt", "x", "STRASSE"), "mode:strasse"},
      {entry("prompt", "x", "Straße"), "mode:strasse"},
      // A mode result without a label is filed with plain dictations.
      {entry("prompt", "x"), "voice"},
      {entry("prompt", "x", "   "), "voice"},
      // A label on a voice entry does not make it a mode result.
      {entry("voice", "x", "POLISH"), "voice"},
      {entry("weird-kind", "x", "ODD"), "mode:odd"},
      {entry("weird-kind", "x"), "voice"},
      {entry("voice", "x", std::nullopt, std::string()), "voice"},
  };
  // On a failure the message names the kind and the label, with "-" for an absent label.
  for (const auto& c : cases) EXPECT_EQ(history_filter_key(c.e), c.key) << c.e.kind << " " << c.e.kind_label.value_or("-");
}

// An entry is a request when `agent` is a string with something in it, unless `agent_mode` is
// "waiting". A mode of the wrong type reads as absent and so leaves the entry a request, while an
// agent of the wrong type means there is no agent at all.
TEST(HistoryFilters, AgentRequestsAreTheAgentsOwnAndJunkMetaIsNone) {
  struct Case {
    Json meta;
    bool agent;
  };
  const std::vector<Case> cases = {
      {Json::object(), false},
      {Json{{"agent", "Claude Code"}}, true},
      {Json{{"agent", "Claude Code"}, {"agent_mode", "asked"}}, true},
      {Json{{"agent", "Claude Code"}, {"agent_mode", "scrolled"}}, true},
      {Json{{"agent", "Claude Code"}, {"agent_mode", "annotated"}}, true},
      // Shared with a waiting agent: the user's own capture.
      {Json{{"agent", "Claude Code"}, {"agent_mode", "waiting"}}, false},
      {Json{{"agent", ""}, {"agent_mode", "asked"}}, false},
      // Wrong types count as absent.
      {Json{{"agent", 42}}, false},
      {Json{{"agent", Json::array({"x"})}}, false},
      {Json{{"agent", "Cursor"}, {"agent_mode", 7}}, true},
      {Json::array({1, 2}), false},
      {Json("agent"), false},
      {Json(), false},
  };
  for (const auto& c : cases) {
    // Kind, text and image are the same for each case, so only `meta` can tell the two outcomes
    // apart.
    HistoryEntry e = entry("veltrin", "", std::nullopt, "/tmp/a.png", c.meta);
    EXPECT_EQ(history_is_agent_request(e), c.agent) << c.meta.dump();
  }
}

// Leaves the bridge off by default, so the MCP chip turns up only in cases that ask for it.
std::vector<HistoryChip> chips_of(const std::vector<HistoryEntry>& es, bool mcp = false) {
  return history_filter_chips(es, mcp);
}

TEST(HistoryFilters, ChipsInDisplayOrder) {
  using Chips = std::vector<HistoryChip>;
  // No entries give no chips. With the bridge on, the MCP chip is offered even for an empty list,
  // so it depends on the flag and not on finding a request.
  EXPECT_EQ(chips_of({}), Chips{});
  EXPECT_EQ(chips_of({}, true), (Chips{{"mcp", "MCP"}}));
  EXPECT_EQ(chips_of({entry("voice"), entry("voice")}), (Chips{{"voice", "Voice"}}));
  // Crop first in the list, still last among the chips; a Polish result with an image is Crop.
  EXPECT_EQ(chips_of({entry("veltrin", ""), entry("polished", "x", "POLISH", "/tmp/p.png"), entry("voice")}),
            (Chips{{"voice", "Voice"}, {"crop", "Crop"}}));
  // Labels differing only in case share one chip named by the newest; modes sort regardless of
  // case between Voice and Crop.
  EXPECT_EQ(chips_of({entry("prompt", "x", "Zeta"), entry("polished", "x", "POLISH"), entry("veltrin", ""),
                      entry("polished", "x", "Polish"), entry("prompt", "x", "alpha"), entry("voice")},
                     true),
            (Chips{{"voice", "Voice"},
                   {"mode:alpha", "Alpha"},
                   {"mode:polish", "Polish"},
                   {"mode:zeta", "Zeta"},
                   {"crop", "Crop"},
                   {"mcp", "MCP"}}));
  // Key and caption come from the same label by different routes: the key is folded, the caption
  // is put in title case.
  EXPECT_EQ(chips_of({entry("prompt", "x", "MY NOTES")}), (Chips{{"mode:my notes", "My Notes"}}));
  // Outside text stays as written in the chip label (the panel doubles "&" on the button).
  EXPECT_EQ(chips_of({entry("prompt", "x", "r&d <b>")}), (Chips{{"mode:r&d <b>", "R&D <B>"}}));
}

// Today is passed in rather than read from the clock, so the expected captions hold on whatever
// date the test runs.
TEST(HistoryFilters, DayLabels) {
  const year_month_day today{year{2025}, month{7}, day{4}};
  struct Case {
    year_month_day d;
    std::string label;
  };
  // TODAY and YESTERDAY need the whole date to match. July 4 of 2031 and July 3 of 2024 share
  // month and day with today and yesterday but read "JUL 04" and "JUL 03". The year is not shown,
  // so June 30 of 2019 and of 2025 look alike, and days in the future get the plain form too. The
  // day has two digits.
  const std::vector<Case> cases = {
      {today, "TODAY"},
      {year_month_day{year{2025}, month{7}, day{3}}, "YESTERDAY"},
      {year_month_day{year{2025}, month{6}, day{30}}, "JUN 30"},
      {year_month_day{year{2019}, month{6}, day{30}}, "JUN 30"},
      {year_month_day{year{2031}, month{7}, day{4}}, "JUL 04"},
      {year_month_day{year{2024}, month{7}, day{3}}, "JUL 03"},
      {year_month_day{year{2025}, month{1}, day{1}}, "JAN 01"},
      {year_month_day{year{2025}, month{12}, day{31}}, "DEC 31"},
  };
  for (const auto& c : cases) EXPECT_EQ(history_day_label(c.d, today), c.label);
  // Yesterday across a month and a year boundary.
  EXPECT_EQ(history_day_label(year_month_day{year{2024}, month{12}, day{31}}, year_month_day{year{2025}, month{1}, day{1}}),
            "YESTERDAY");
  // The locale never decides the month's name.
  EXPECT_EQ(history_day_label(year_month_day{year{2025}, month{5}, day{9}}, today), "MAY 09");
}

TEST(HistoryFilters, DesignScaleRoundsHalvesToEven) {
  // The values follow v times 0.9, rounded, and never below 1. The halves show the rounding: 5
  // gives 4.5 and goes down to 4, 15 gives 13.5 and goes up to 14. Rounding halves up would turn 5
  // into 5. The last pair, 0 to 1, shows the floor that keeps a scaled size from vanishing.
  const std::vector<std::pair<double, int>> table = {
      {1, 1},   {3, 3},   {4, 4},   {5, 4},   {6, 5},   {7, 6},   {8, 7},    {9, 8},    {10, 9},
      {11, 10}, {12, 11}, {13, 12}, {14, 13}, {15, 14}, {16, 14}, {20, 18},  {22, 20},  {24, 22},
      {26, 23}, {28, 25}, {72, 65}, {150, 135}, {190, 171}, {330, 297}, {380, 342}, {450, 405}, {0, 1}};
  for (const auto& [v, px] : table) EXPECT_EQ(_hs(v), px) << v;
}

// A letter is raised when what stands before it is not a letter, and lowered otherwise. In the
// last case the replacement character ends the run, so "C" starts a new one. The literal there is
// split after \xFF because C and D are hex digits and would otherwise be read as part of the
// escape.
TEST(HistoryFilters, TitleCaseStartsEveryRunOfLetters) {
  EXPECT_EQ(history_title_case("MY NOTES"), "My Notes");
  EXPECT_EQ(history_title_case("polish"), "Polish");
  // A hyphen, a space and a digit each end a run, so "2go" becomes "2Go".
  EXPECT_EQ(history_title_case("e-MAIL 2go"), "E-Mail 2Go");
  // The É takes two bytes in UTF-8, so this only works when the text is handled by characters and
  // not by bytes.
  EXPECT_EQ(history_title_case("ÉCRIRE"), "Écrire");
  EXPECT_EQ(history_title_case(""), "");
  // Invalid UTF-8 becomes the replacement character, never a crash.
  EXPECT_EQ(history_title_case(std::string("AB\xFF" "CD")), "Ab\xEF\xBF\xBD" "Cd");
}

// The arguments are the entry, the chosen filter, the query and whether the bridge is on. Scope,
// filter and query must all agree before an entry matches. The queries here are already in lower
// case.
TEST(HistoryFilters, SearchLooksInTextBadgeAndFileName) {
  // The text is empty, so a hit on this entry can only come from its badge or its file name.
  const HistoryEntry cap = entry("veltrin", "", std::nullopt, "/tmp/dir/veltrin-20250101-120000-ab12cd34.png");
  // "crop" is nowhere in the path, so this hit comes from the badge.
  EXPECT_TRUE(history_matches(cap, "all", "crop", false));
  EXPECT_TRUE(history_matches(cap, "all", "ab12cd", false));
  EXPECT_FALSE(history_matches(cap, "all", "dir", false)) << "only the base name counts";
  const HistoryEntry mode = entry("prompt", "Ship the Release", "MY NOTES");
  EXPECT_TRUE(history_matches(mode, "all", "my notes", false));
  // The filter and the query must both hold. The next check finds the same word but fails on the
  // filter.
  EXPECT_TRUE(history_matches(mode, "mode:my notes", "release", false));
  EXPECT_FALSE(history_matches(mode, "voice", "release", false));
  // The text is folded before the comparison, so "Grüße" is found by "grüsse".
  EXPECT_TRUE(history_matches(entry("voice", "Grüße"), "all", "grüsse", false));
  // Agent requests only under MCP, and only while it is offered.
  const HistoryEntry asked = entry("voice", "yes", std::nullopt, std::nullopt, Json{{"agent", "Cursor"}, {"agent_mode", "asked"}});
  // An empty query matches everything, so these checks turn on scope alone.
  EXPECT_FALSE(history_matches(asked, "all", "", true));
  EXPECT_FALSE(history_matches(asked, "voice", "", true));
  EXPECT_TRUE(history_matches(asked, "mcp", "", true));
  EXPECT_FALSE(history_matches(asked, "mcp", "", false));
  // The MCP filter keeps the user's own entries out, just as the other filters keep requests out.
  EXPECT_FALSE(history_matches(entry("voice"), "mcp", "", true));
}

// ---- Meta chips -------------------------------------------------------------------------------

struct ChipRow {
  // One expected chip. A chip shows either an icon or a text, and the other string is empty. An
  // empty `detail` means the chip has no longer text of its own.
  std::string icon, text, tip;
  bool bad;
  std::string detail;
};
std::vector<ChipRow> rows(const HistoryEntry& e) {
  std::vector<ChipRow> out;
  for (const auto& c : history_meta_chips(e)) out.push_back({c.icon, c.text, c.tip, c.bad, c.detail});
  return out;
}
// Compares the chips in order, since their order is part of what is checked.
void expect_rows(const HistoryEntry& e, const std::vector<ChipRow>& want) {
  const auto got = rows(e);
  // The sizes must agree before the loop indexes both lists. ASSERT leaves only this helper, so
  // the calling test goes on with its next row.
  ASSERT_EQ(got.size(), want.size()) << e.meta.dump();
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].icon, want[i].icon) << i;
    EXPECT_EQ(got[i].text, want[i].text) << i;
    EXPECT_EQ(got[i].tip, want[i].tip) << i;
    EXPECT_EQ(got[i].bad, want[i].bad) << i;
    EXPECT_EQ(got[i].detail, want[i].detail) << i;
  }
}

const std::string RAW_TIP = "Delivered verbatim \xE2\x80\x94 no AI mode ran";

// The chip for the mode comes first, then cleanup, vocabulary and profile. A voice entry gets "Raw
// text" even without any metadata, a mode result gets its label in title case, and a capture gets
// no mode chip.
TEST(HistoryMetaChips, ModeVoiceCleanupVocabProfile) {
  // The profile name carries its own straight quotes, which must come through unchanged inside the
  // curly ones.
  expect_rows(entry("voice", "x", std::nullopt, std::nullopt,
                    Json{{"cleanup", true}, {"vocab", true}, {"profile", "Slack \"work\""}}),
              {{"", "Raw text", RAW_TIP, false, ""},
               {"cleanup", "", "Disfluency cleanup was applied", false, ""},
               {"vocabulary", "", "Custom vocabulary was applied", false, ""},
               {"context-profiles", "", "Per-app profile \xE2\x80\x9CSlack \"work\"\xE2\x80\x9D was applied", false, ""}});
  expect_rows(entry("prompt", "x", "MY NOTES"), {{"", "My Notes", "Voice mode: My Notes", false, ""}});
  // A capture without metadata has no chips at all; false and junk flags add none.
  expect_rows(entry("veltrin", ""), {});
  // A flag counts only as the boolean true, so "yes" and 1 add nothing, and neither does a profile
  // that is a number. A question without an agent has no chip to belong to.
  expect_rows(entry("veltrin", "", std::nullopt, std::nullopt,
                    Json{{"cleanup", "yes"}, {"vocab", 1}, {"profile", 3}, {"question", "q"}}),
              {});
  // An explicit false and an empty profile name behave like missing keys.
  expect_rows(entry("veltrin", "", std::nullopt, std::nullopt, Json{{"cleanup", false}, {"profile", ""}}), {});
}

// Each row is a capture, which has no mode chip, so the agent chip stands alone and can be
// compared as a list of one.
TEST(HistoryMetaChips, AgentRows) {
  const std::string to = "\xE2\x86\x92 Claude Code";
  // Lays the extra keys over a base that names the agent. A key that occurs in both would take the
  // extra's value.
  auto agent = [](Json extra) {
    Json m{{"agent", "Claude Code"}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    return entry("veltrin", "", std::nullopt, std::nullopt, m);
  };
  // A shared capture does not count as an agent request, yet it still shows the chip, so the chip
  // and the MCP filter follow different rules.
  expect_rows(agent(Json{{"agent_mode", "waiting"}}),
              {{"", to, "Shared with Claude Code through the agent bridge \xE2\x80\x94 it was waiting for your next capture",
                false, ""}});
  expect_rows(agent(Json{{"agent_mode", "asked"}, {"question", "Which file?"}}),
              {{"", to, "Your spoken answer to Claude Code's question, sent through the agent bridge", false,
                "Question from Claude Code: Which file?"}});
  // A question of the wrong type only empties the detail; the chip and its tooltip stay as they
  // were.
  expect_rows(agent(Json{{"agent_mode", "asked"}, {"question", 5}}),
              {{"", to, "Your spoken answer to Claude Code's question, sent through the agent bridge", false, ""}});
  // The page count and the remark about the cap come from the nested `capture` record. Here 3
  // pages give "3 screens", and `truncated` adds the words in brackets.
  expect_rows(agent(Json{{"agent_mode", "scrolled"}, {"capture", {{"stitched", true}, {"pages", 3}, {"truncated", true}}}}),
              {{"", to,
                "Captured by Claude Code through the agent bridge: a whole page \xE2\x80\x94 3 screens stitched into one "
                "image (cut short at a cap)",
                false, ""}});
  // `truncated` must be a real boolean: "yes" is ignored. Without stitching the tooltip speaks of
  // one screen.
  expect_rows(agent(Json{{"agent_mode", "scrolled"}, {"capture", {{"stitched", false}, {"truncated", "yes"}}}}),
              {{"", to, "Captured by Claude Code through the agent bridge: one screen, after scrolling the window", false,
                ""}});
  // A capture record that is not a map reads as empty.
  expect_rows(agent(Json{{"agent_mode", "scrolled"}, {"capture", "junk"}}),
              {{"", to, "Captured by Claude Code through the agent bridge: one screen, after scrolling the window", false,
                ""}});
  expect_rows(agent(Json{{"agent_mode", "annotated"}}),
              {{"", to,
                "Marked up by Claude Code through the agent bridge \xE2\x80\x94 a copy of an earlier capture with its "
                "marks drawn on; the original is untouched",
                false, ""}});
  // A null here means leaving the key out altogether. A missing mode, an unknown word and a number
  // all end in the same general sentence.
  for (const Json& mode : {Json(), Json("other"), Json(3)})
    expect_rows(agent(mode.is_null() ? Json::object() : Json{{"agent_mode", mode}}),
                {{"", to, "Requested by Claude Code through the agent bridge", false, ""}});
}

// `ok` has three outcomes: true succeeded, false failed, and null or a missing or odd value is
// still running. Only false sets `bad`. Without a usable detail the tooltip falls back to a fixed
// word, and without a usable label the name is "Action".
TEST(HistoryMetaChips, OutputActionResultsAndJunkRows) {
  // Nine rows go in and eight chips come out. The bare string is skipped without disturbing the
  // rows around it, whereas a map with bad fields keeps its chip and loses only those fields.
  const Json actions = Json::array({
      Json{{"label", "Slack"}, {"ok", nullptr}, {"detail", ""}},
      Json{{"label", "Log"}, {"ok", true}, {"detail", "appended 12 bytes"}},
      Json{{"label", "Hook"}, {"ok", true}},
      Json{{"label", "Cmd"}, {"ok", false}, {"detail", "exit 2"}},
      Json{{"label", "Notify"}, {"ok", false}},
      Json{{"ok", true}},
      Json{{"label", 12}, {"ok", false}, {"detail", 5}},
      Json("not a row"),
      Json{{"label", "Odd"}, {"ok", "yes"}},
  });
  expect_rows(entry("veltrin", "", std::nullopt, std::nullopt, Json{{"actions", actions}}),
              {{"", "Slack \xE2\x80\xA6", "Slack: still running", false, "\xE2\x80\xA6 Slack: still running"},
               {"", "Log \xE2\x9C\x93", "Log: appended 12 bytes", false, "\xE2\x9C\x93 Log: appended 12 bytes"},
               {"", "Hook \xE2\x9C\x93", "Hook: succeeded", false, "\xE2\x9C\x93 Hook: succeeded"},
               {"", "Cmd \xE2\x9C\x97", "Cmd: exit 2", true, "\xE2\x9C\x97 Cmd: exit 2"},
               {"", "Notify \xE2\x9C\x97", "Notify: failed", true, "\xE2\x9C\x97 Notify: failed"},
               {"", "Action \xE2\x9C\x93", "Action: succeeded", false, "\xE2\x9C\x93 Action: succeeded"},
               {"", "Action \xE2\x9C\x97", "Action: failed", true, "\xE2\x9C\x97 Action: failed"},
               // `ok` of another type reads as absent: still running.
               {"", "Odd \xE2\x80\xA6", "Odd: still running", false, "\xE2\x80\xA6 Odd: still running"}});
  // `actions` that is not a list, and meta that is not a map, give nothing and never throw.
  for (const Json& junk : {Json{{"actions", "x"}}, Json{{"actions", Json::object()}}, Json::array({1}), Json(7), Json()})
    EXPECT_NO_THROW(EXPECT_TRUE(history_meta_chips(entry("veltrin", "", std::nullopt, std::nullopt, junk)).empty()));
}

}  // namespace
}  // namespace vv::app
