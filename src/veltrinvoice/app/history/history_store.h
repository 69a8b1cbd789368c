#pragma once
// The history of dictations and captures: the entry record, its row form in `history.json`,
// and the store that keeps that file and the durable image copies in `history_images/`.
//
// Everything the history holds is what the user said, so the files are owner-only (0600 in
// 0700 folders) and the store never logs entry text: only counts, errors and base names.
// Nothing here throws to its caller and nothing here touches a window; the list of entries
// itself belongs to the floating button and lives on the GUI thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "veltrinvoice/util/json_text.h"

namespace vv {

using util::Json;

// One finished dictation, AI rewrite, capture or spoken answer.
struct HistoryEntry {
  std::string id;    // decimal text from the id counter; unique within the list
  std::string ts;    // local "HH:MM" of creation
  std::string text;  // the delivered text; empty for a capture without a spoken note
  std::string kind;  // "voice", "polished", "prompt" or "veltrin" (others kept as stored)
  std::optional<std::string> image_path;
  std::optional<std::string> kind_label;  // AI rewrites: the mode's title in upper case
  std::optional<std::string> kind_color;  // AI rewrites: the mode's colour
  std::chrono::year_month_day day;        // the panel's day group
  Json meta = Json::object();             // what was applied; gains action results later
};

// The cap of the in-memory history when persistence is off.
inline constexpr int MAX_HISTORY = 20;

// Badge text and colour per kind; unknown kinds take the "voice" row.
struct HistoryKindBadge {
  std::string_view label;
  std::string_view color;
};
HistoryKindBadge history_kind_badge(std::string_view kind);
// The kinds in the order the panel's filter chips show them.
inline constexpr std::string_view HISTORY_KIND_NAMES[] = {"voice", "polished", "prompt", "veltrin"};

// Today's local calendar date.
std::chrono::year_month_day today_local();
// "YYYY-MM-DD".
std::string iso_date(const std::chrono::year_month_day& day);
// A strict "YYYY-MM-DD" of a real calendar date; nothing otherwise.
std::optional<std::chrono::year_month_day> parse_iso_date(std::string_view text);
// The local time now as "HH:MM".
std::string local_hhmm();

// Adds 1 to the process-wide id counter and returns it in decimal.
std::string _next_history_id();
// Raises the counter to the largest whole-number id among `entries`; never lowers it.
void _seed_history_id_counter(const std::vector<HistoryEntry>& entries);
// The counter's current value (tests reset it through `_reset_history_id_counter`).
std::int64_t _history_id_counter();
void _reset_history_id_counter(std::int64_t value = 0);

// The row of `history.json`: id, ts, text, kind, image_path, kind_label, kind_color, day,
// meta, in that order (a meta that is not a map is written as {}).
Json history_entry_to_dict(const HistoryEntry& entry);
// The tolerant reader: every field coerced on its own; a row without a usable id gives nothing.
std::optional<HistoryEntry> history_entry_from_dict(const Json& row);

namespace history_store {

namespace fs = std::filesystem;

// `history.json` and `history_images` in the per-user folder.
fs::path store_path();
fs::path images_dir();

// The largest history.json that is read (retention allows 100,000 entries).
inline constexpr std::uintmax_t HISTORY_MAX_BYTES = std::uintmax_t{128} << 20;

// The rows as written, newest first. No file gives nothing; a file that cannot be read (not a
// regular file, too large, no permission), is not valid JSON or is not a list gives nothing
// with a warning and is moved aside as `history.json.unreadable-<stamp>` (so the next save
// cannot overwrite what may still be recovered). An empty file gives nothing with a warning.
std::vector<Json> load();

// Writes the rows (owner-only, atomically), then deletes every image in `history_images` that
// no row references and no moved-aside history file names. While a moved-aside file cannot be
// read or parsed whole, no image is deleted: its damaged part may name any of them. True when
// written. A failure keeps the previous file and every image.
//
// Deleting only ever reaches plain files directly in the profile's own `history_images`: a
// link or a file in that folder's place is left alone (with a log line), and so is a link
// inside it.
bool save(const std::vector<Json>& rows);

// A durable copy of `path` in `history_images`, or `path` unchanged (empty, already inside,
// not a regular file, a link or a file in the folder's place, or a copy that failed). A same-named file there is reused only when its
// bytes are the same; otherwise the copy gets a "-xxxxxxxx" suffix.
std::string persist_image(const std::string& path);

// Deletes one durable copy, only a plain file that really lies in `history_images`, and only
// when its normalised path is not in `still_referenced` (an image another entry still points
// at stays) and no moved-aside history file may name it.
void delete_image(const std::string& path, const std::set<std::string>& still_referenced = {});

// Deletes `history.json` (unless it is an unreadable one that could not be moved aside) and
// every file in `history_images` that no moved-aside history file may name.
void clear();

// Where the last unreadable `history.json` went, when `load` moved one aside.
std::optional<fs::path> last_moved_aside();

bool _is_inside(const fs::path& path, const fs::path& folder);
// The normalised absolute paths of the rows' non-empty `image_path` values.
std::set<std::string> _referenced_images(const std::vector<Json>& rows);
// Same normalisation for one path (absolute; symbolic links kept).
std::string _normalised(const fs::path& path);
void _prune_orphan_images(const std::set<std::string>& keep);

}  // namespace history_store

}  // namespace vv
