#pragma once
// The bridge's state file, mcp-bridge.json in the per-user folder: how connector processes
// find the running bridge, and how they learn that the app has quit or is about to be updated.
// Every write is best-effort (a failure is logged, never raised); every read gives its empty
// answer on any failure.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "veltrinvoice/util/json_text.h"

namespace vv::mcp_bridge {

inline constexpr const char* STATE_FILE_NAME = "mcp-bridge.json";
inline constexpr const char* STATE_RUNNING = "running";
inline constexpr const char* STATE_UPDATING = "updating";
inline constexpr const char* STATE_STOPPED = "stopped";

// The per-user folder joined with mcp-bridge.json.
std::filesystem::path state_path();

// The record when the file holds a JSON object whose `port` is an integer (a boolean or a
// number written as text does not count); otherwise, a missing or half-written file included,
// nothing. The status is not judged here.
std::optional<util::Json> read_state();

// Writes the running record {port, token, pid, version, status, tools_rev (when given and not
// empty)} on one line, creating the folder when missing. The file holds the token: it is
// created 0600 and never through a symbolic link, and an existing file is made owner-only
// before the token goes in. A failure logs "mcp: could not write state file: ..." at warning.
void write_state(std::int64_t port, std::string_view token, std::string_view version,
                 std::string_view status = STATE_RUNNING, std::string_view tools_rev = {});

// Deletes the file, ignoring every failure (a missing file included).
void clear_state();
// The same, except that an `updating` record stays (a bridge switched off during an update).
void clear_state_unless_updating();

// Writes the token-free stopped record {port, status "stopped", pid, version, ts} over whatever
// was there, so that connectors exit. A record that says the app is updating is left alone:
// connectors must still see that marker. A failure logs "mcp: could not write the stopped
// marker: ..." at warning.
void write_stopped_state(std::int64_t port, std::string_view version);

// For a connector started at `started_at` (epoch seconds): "updating" for an updating record
// of any age, "stopped" for a stopped record whose `ts` is later than the start, else nothing.
std::optional<std::string> state_says_exit(const std::optional<util::Json>& record, double started_at);

// Deletes an `updating` or `stopped` record; a running one (or none) is left alone.
void clear_stale_markers();

// Turns the current record's status into `updating`, every other field as it was; without a
// record nothing is written. A failure logs "mcp: could not mark state file updating: ...".
void mark_state_updating();

// Writes `data` over `path` in place, owner-only: created 0600, never through a symbolic link
// or into anything but a regular file, and an existing file's mode is tightened before a byte
// is written. False with `ec` filled on failure.
bool write_private_file(const std::filesystem::path& path, std::string_view data, std::error_code& ec);

}  // namespace vv::mcp_bridge
