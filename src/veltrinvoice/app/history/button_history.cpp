/*
 * Keeps the newest-first entry list within its cap and writes it to the store after a short delay.
 * An insertion trims the list and arms the timer, whose timeout flushes everything in one write;
 * quitting flushes early if the timer still runs. With persistence off nothing is loaded or
 * written, and the list lives only in memory.
 */
#include "veltrinvoice/app/history/button_history.h"

#include "veltrinvoice/core/logging_setup.h"

namespace vv::app {

std::vector<HistoryEntry> ButtonHistory::_load_persisted_history() {
  std::vector<HistoryEntry> entries;
  if (!_history_persist()) return entries;
  for (const auto& row : history_store::load()) {
    // Rows that do not convert to an entry are skipped, and the rest still load.
    if (auto e = history_entry_from_dict(row)) entries.push_back(std::move(*e));
  }
  if (auto cap = _history_cap(); cap && static_cast<long long>(entries.size()) > *cap)
    entries.resize(static_cast<std::size_t>(*cap));
  // Seeded after the cut, from the entries that are kept.
  _seed_history_id_counter(entries);
  if (!entries.empty())
    log("History restored — " + std::to_string(entries.size()) + (entries.size() == 1 ? " entry" : " entries"));
  return entries;
}

std::optional<long long> ButtonHistory::_history_cap() const {
  if (!_history_persist()) return MAX_HISTORY;
  const long long keep = _history_retention();
  if (keep <= 0) return std::nullopt;
  return keep;
}

void ButtonHistory::_trim_history() {
  auto cap = _history_cap();
  if (cap && static_cast<long long>(_history.size()) > *cap) _history.resize(static_cast<std::size_t>(*cap));
}

void ButtonHistory::_save_history_soon() {
  if (!_history_persist()) return;
  if (!_history_save_timer) {
    _history_save_timer = new QTimer(_history_owner);
    _history_save_timer->setSingleShot(true);
    QObject::connect(_history_save_timer, &QTimer::timeout, _history_owner, [this] { _flush_history(); });
  }
  // Starting a running timer restarts it, so a burst of changes ends in one write, 500 ms after
  // the last by default.
  _history_save_timer->start(_history_save_delay_ms);
}

void ButtonHistory::_flush_history() {
  if (!_history_persist()) return;
  for (auto& e : _history) {
    if (!e.image_path || e.image_path->empty()) continue;
    std::string durable = history_store::persist_image(*e.image_path);
    // The entry takes over the durable path, so later flushes and deletions use it. An empty
    // result keeps the old path.
    if (!durable.empty() && durable != *e.image_path) e.image_path = durable;
  }
  std::vector<Json> rows;
  rows.reserve(_history.size());
  for (const auto& e : _history) rows.push_back(history_entry_to_dict(e));
  history_store::save(rows);
  ++_history_flush_count;
}

void ButtonHistory::_flush_pending_history() {
  // An inactive timer means no save is waiting.
  if (!_history_save_timer || !_history_save_timer->isActive()) return;
  try {
    _history_save_timer->stop();
    _flush_history();
  } catch (...) {
    // Quitting must never stall on the history.
  }
}

std::string ButtonHistory::_insert_history_entry(HistoryEntry entry) {
  entry.id = _next_history_id();
  entry.ts = local_hhmm();
  if (!entry.day.ok()) entry.day = today_local();
  if (!entry.meta.is_object()) entry.meta = Json::object();
  std::string id = entry.id;
  // Inserting at the front shifts the list, so pointers from _history_entry_by_id are invalid
  // afterwards.
  _history.insert(_history.begin(), std::move(entry));
  _trim_history();
  _save_history_soon();
  return id;
}

HistoryEntry* ButtonHistory::_history_entry_by_id(const std::string& entry_id) {
  if (entry_id.empty()) return nullptr;
  for (auto& e : _history)
    if (e.id == entry_id) return &e;
  return nullptr;
}

std::set<std::string> ButtonHistory::_history_image_paths() const {
  std::set<std::string> paths;
  for (const auto& e : _history)
    if (e.image_path && !e.image_path->empty()) paths.insert(history_store::_normalised(*e.image_path));
  return paths;
}

// Remove the entry from _history first, or its own path still counts as in use.
void ButtonHistory::_delete_history_image(const std::string& path) {
  history_store::delete_image(path, _history_image_paths());
}

}  // namespace vv::app
