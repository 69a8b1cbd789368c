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

// Deletes the file, ignoring every failure (a missing file included).
void clear_state();

// Writes the token-free stopped record {port, status "stopped", pid, version, ts} over whatever
// was there, so that connectors exit. A record that says the app is updating is left alone:
// connectors must still see that marker. A failure logs "mcp: could not write the stopped
// marker: ..." at warning.
void write_stopped_state(std::int64_t port, std::string_view version);

}  // namespace vv::mcp_bridge
