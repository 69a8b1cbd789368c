#pragma once
// The floating button's side of the history: the list of entries (newest first), its cap,
// the debounced save to `history.json` and the flush at quit. GUI thread only.
//
// The button inherits this part, so the list and these operations are the button's own; the
// button supplies the two settings it depends on (persistence and retention).
#include <QObject>
#include <QTimer>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "veltrinvoice/app/history/history_store.h"

namespace vv::app {

class ButtonHistory {
 public:
  // `owner` parents the save timer (the button).
  explicit ButtonHistory(QObject* owner) : _history_owner(owner) {}
  virtual ~ButtonHistory() = default;
  ButtonHistory(const ButtonHistory&) = delete;
  ButtonHistory& operator=(const ButtonHistory&) = delete;

  // The settings this part reads when it acts: history persistence and its retention
  // (0 keeps everything).
  virtual bool _history_persist() const = 0;
  virtual long long _history_retention() const = 0;

  // The persisted entries (empty with persistence off), capped, with the id counter seeded.
  std::vector<HistoryEntry> _load_persisted_history();
  // MAX_HISTORY with persistence off; the retention with it on (none for 0).
  std::optional<long long> _history_cap() const;
  void _trim_history();
  // (Re)arms the single-shot save; nothing with persistence off.
  void _save_history_soon();
  // Makes images durable and writes the file now (persistence on only).
  void _flush_history();
  // Writes a pending debounced save now; for the application's about-to-quit signal.
  void _flush_pending_history();

  // The insertion every producer follows: a new id, "HH:MM" now, at the front, trimmed, saved
  // soon. Returns the new entry's id.
  std::string _insert_history_entry(HistoryEntry entry);
  // The newest entry with that id, or none (empty id, trimmed away, cleared).
  HistoryEntry* _history_entry_by_id(const std::string& entry_id);
  // The normalised image paths the entries still point at.
  std::set<std::string> _history_image_paths() const;
  // Deletes an entry's durable image unless another entry still points at it.
  void _delete_history_image(const std::string& path);

  std::vector<HistoryEntry> _history;
  QTimer* _history_save_timer = nullptr;
  // The debounce; tests shorten it.
  int _history_save_delay_ms = 500;
  // How many times the file was written by a flush (for tests and benchmarks).
  int _history_flush_count = 0;

 private:
  QObject* _history_owner;
};

}  // namespace vv::app
