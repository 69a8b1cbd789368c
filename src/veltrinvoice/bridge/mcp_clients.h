#pragma once
// The client ledger, mcp-clients.json in the per-user folder: which AI applications used the
// bridge, when last, and how often per tool. Decoration for the settings page, never
// load-bearing: junk in the file is dropped, and a failed write is only logged.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "veltrinvoice/bridge/mcp_tools.h"
#include "veltrinvoice/util/json_text.h"

namespace vv::mcp_bridge {

inline constexpr const char* CLIENTS_FILE_NAME = "mcp-clients.json";
inline constexpr std::size_t CLIENTS_CAP = 20;
inline constexpr std::int64_t CLIENT_COUNT_CAP = 10'000'000;

// Whether the ledger counts `activity`: one of COUNTED_ACTIVITY (every tool, then a parked
// capture-stream wait).
bool is_counted_activity(std::string_view activity);

// The per-user folder joined with mcp-clients.json.
std::filesystem::path clients_path();

// An entry {last: epoch seconds, calls: {activity: count}} from either stored form (a bare
// number is the older form, with no counts), or nothing for junk: booleans, a missing,
// boolean or non-finite `last`. Only counted activities with a finite count above 0 are kept,
// truncated and capped at 10,000,000.
std::optional<util::Json> _coerce_client_entry(const util::Json& value);
std::optional<double> client_last_seen(const util::Json& value);
std::int64_t client_calls_total(const util::Json& value);

// name -> entry; a missing, unreadable or malformed file gives an empty map. Names are cleaned;
// two that clean alike merge (the later `last`, counts added).
util::Json load_clients();
// Keeps the 20 entries with the newest `last`, newest first, in the current form; owner-only.
void save_clients(const util::Json& ledger);
// Moves the client's `last` to `now` and counts the activity when it is a counted one. True
// when the client was not in the ledger before.
bool record_activity(util::Json& ledger, const std::string& client, const std::string& activity,
                     std::optional<double> now = std::nullopt);

}  // namespace vv::mcp_bridge
