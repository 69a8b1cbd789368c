/*
 * Keeps a small ledger of which clients called and how often, stored as one JSON object keyed by
 * client name. Values pass through _coerce_client_entry when they are loaded, updated, summed or
 * saved, so damaged or older-looking entries are either normalised or dropped there.
 * record_activity changes the ledger in memory only; it reaches the disk when save_clients is
 * called. Reading and writing problems do not stop the caller: a bad file loads as an empty
 * ledger, and a failed write is logged.
 */
#include "veltrinvoice/bridge/mcp_clients.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <system_error>
#include <vector>

#include "veltrinvoice/bridge/mcp_protocol.h"
#include "veltrinvoice/bridge/mcp_state.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/util/fs.h"

namespace vv::mcp_bridge {

using util::Json;

namespace {

// Twenty small entries; a file far larger than that is not a ledger.
constexpr std::uintmax_t CLIENTS_MAX_BYTES = 1 << 20;

double epoch_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

bool is_counted_activity(std::string_view activity) {
  return std::find(COUNTED_ACTIVITY.begin(), COUNTED_ACTIVITY.end(), activity) != COUNTED_ACTIVITY.end();
}

std::filesystem::path clients_path() { return _user_app_dir() / CLIENTS_FILE_NAME; }

// Accepts a bare number as the last-seen time with no counts, so 1700000000 becomes that time with
// empty calls. An object needs a numeric last, but a bad count inside it is skipped without losing
// the entry.
std::optional<Json> _coerce_client_entry(const Json& value) {
  double last = 0;
  Json calls = Json::object();
  if (value.is_number()) {  // nlohmann keeps booleans apart from numbers
    last = value.get<double>();
  } else if (value.is_object()) {
    auto l = value.find("last");
    if (l == value.end() || !l->is_number()) return std::nullopt;
    last = l->get<double>();
    auto c = value.find("calls");
    if (c != value.end() && c->is_object()) {
      for (auto it = c->begin(); it != c->end(); ++it) {
        if (!is_counted_activity(it.key()) || !it->is_number()) continue;
        const double n = it->get<double>();
        // Checked before the cast below, because converting NaN or infinity to an integer is
        // undefined.
        if (!std::isfinite(n) || !(n > 0)) continue;
        // Truncated toward zero (2.9 counts 2); a fraction below 1 counts nothing.
        const auto whole = static_cast<std::int64_t>(std::min(std::trunc(n), static_cast<double>(CLIENT_COUNT_CAP)));
        if (whole > 0) calls[it.key()] = whole;
      }
    }
  } else {
    return std::nullopt;
  }
  // save_clients sorts by this value, and NaN would break the ordering that the sort depends on.
  if (!std::isfinite(last)) return std::nullopt;
  return Json{{"last", last}, {"calls", std::move(calls)}};
}

std::optional<double> client_last_seen(const Json& value) {
  auto e = _coerce_client_entry(value);
  if (!e) return std::nullopt;
  return (*e)["last"].get<double>();
}

std::int64_t client_calls_total(const Json& value) {
  auto e = _coerce_client_entry(value);
  if (!e) return 0;
  std::int64_t total = 0;
  for (const auto& [k, v] : (*e)["calls"].items()) total += v.get<std::int64_t>();
  return total;
}

// A file that is absent, too large or not a JSON object gives an empty ledger.
Json load_clients() {
  Json out = Json::object();
  std::string text;
  std::error_code ec;
  if (!util::read_file(clients_path(), text, ec, CLIENTS_MAX_BYTES)) return out;
  auto parsed = util::parse_json(text);
  if (!parsed || !parsed->is_object()) return out;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    auto entry = _coerce_client_entry(*it);
    if (!entry) continue;
    const std::string name = _clean_client_name(it.key());
    if (name.empty()) continue;
    // Two stored names can become equal once cleaned. Their entries are merged: last seen 100 with
    // 3 calls and last seen 250 with 2 calls of the same tool give 250 and 5.
    if (!out.contains(name)) {
      out[name] = std::move(*entry);
      continue;
    }
    Json& have = out[name];
    have["last"] = std::max(have["last"].get<double>(), (*entry)["last"].get<double>());
    for (const auto& [tool, n] : (*entry)["calls"].items()) {
      const std::int64_t sum = have["calls"].value(tool, std::int64_t{0}) + n.get<std::int64_t>();
      have["calls"][tool] = std::min(sum, CLIENT_COUNT_CAP);
    }
  }
  return out;
}

void save_clients(const Json& ledger) {
  try {
    std::vector<std::pair<std::string, Json>> entries;
    if (ledger.is_object())
      for (auto it = ledger.begin(); it != ledger.end(); ++it)
        if (auto e = _coerce_client_entry(*it)) entries.emplace_back(it.key(), std::move(*e));
    // Newest first, so the cut to CLIENTS_CAP drops the clients unseen for longest. The caller's
    // ledger is const and keeps its full length.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.second["last"].template get<double>() > b.second["last"].template get<double>();
    });
    if (entries.size() > CLIENTS_CAP) entries.resize(CLIENTS_CAP);
    Json out = Json::object();
    for (auto& [name, e] : entries) out[name] = std::move(e);
    const std::filesystem::path path = clients_path();
    std::error_code ec;
    if (!util::ensure_dir(path.parent_path(), true, ec) || !write_private_file(path, util::dump_json(out), ec))
      throw std::system_error(ec);
  } catch (const std::exception& e) {
    log(std::string("mcp: could not write clients ledger: ") + e.what(), "warning");
  }
}

// Returns true when the client was not in the ledger before. A client whose stored entry is
// unusable starts again from zero but is not reported as new.
bool record_activity(Json& ledger, const std::string& client, const std::string& activity, std::optional<double> now) {
  if (!ledger.is_object()) ledger = Json::object();
  const bool fresh = !ledger.contains(client);
  Json entry = Json{{"last", 0.0}, {"calls", Json::object()}};
  if (!fresh)
    if (auto e = _coerce_client_entry(ledger[client])) entry = std::move(*e);
  entry["last"] = now.value_or(epoch_now());
  // Other activities still refresh the last-seen time but add no count. The increment is not
  // capped here; the next pass through _coerce_client_entry does that.
  if (is_counted_activity(activity)) entry["calls"][activity] = entry["calls"].value(activity, std::int64_t{0}) + 1;
  ledger[client] = std::move(entry);
  return fresh;
}

}  // namespace vv::mcp_bridge
