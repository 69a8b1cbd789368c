// The button as the agent bridge's host: the adapter that carries connection-thread calls over
// to the GUI thread, the history and window rows, client activity and its ledger, and agents
// parked on the capture stream.
#include <QImageReader>
#include <QMenu>
#include <QMetaObject>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>

#include "veltrinvoice/app/agent/bridge_wire.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/bridge/mcp_clients.h"
#include "veltrinvoice/core/logging_setup.h"

namespace vv::app {

namespace fs = std::filesystem;
using mcp_bridge::CaptureTicket;
using util::Json;

// ---- Plain helpers ----------------------------------------------------------------------------

// The wire copy agents receive: the file as it is under the cap, else a smaller re-encoding.
util::Json bridge_wire_copy(const std::string& path, std::int64_t cap) { return bridge_wire::_bridge_wire_encode(path, cap); }

// The cap is ignored here. A file that can't be opened leaves data null, and width and height stay
// null even on success, which the row builders below take as "not resized" and answer with the
// file's own size.
util::Json bridge_wire_copy_unchanged(const std::string& path, std::int64_t) {
  Json out{{"data", nullptr}, {"mime", "image/png"}, {"downscaled", false}, {"width", nullptr}, {"height", nullptr}};
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto ends = [&](std::string_view tail) {
    return lower.size() >= tail.size() && lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0;
  };
  // The type comes from the extension alone; the content is not looked at, and anything but .jpg
  // or .jpeg is sent as PNG.
  const std::string mime = ends(".jpg") || ends(".jpeg") ? "image/jpeg" : "image/png";
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return out;
  out["data"] = Json::binary(std::move(bytes));
  out["mime"] = mime;
  return out;
}

// Zero images count as one, so the division is always defined. Four images get 375,000 bytes each;
// ten get 150,000, exactly the floor, so a list held to INLINE_IMAGES_MAX still fits
// MCP_IMAGE_WIRE_CAP as a whole.
std::int64_t bridge_image_budget(std::size_t n) {
  const auto count = static_cast<std::int64_t>(std::max<std::size_t>(n, 1));
  return std::max(MCP_IMAGE_WIRE_FLOOR, MCP_IMAGE_WIRE_CAP / count);
}

// Qt shows a doubled ampersand as a single one, so "R&D" goes in as "R&&D" and reads "R&D" in the
// menu.
std::string bridge_menu_text(const std::string& name) {
  std::string out;
  for (char c : name) {
    out += c;
    if (c == '&') out += '&';
  }
  return out;
}

std::string bridge_toast_text(const std::string& name) {
  // A zero-width space between two asterisks keeps the toast's bold markup from pairing up.
  std::string out;
  // Looking one character ahead splits longer runs too: "***" gets two spaces, while a lone
  // asterisk is left as it is.
  for (std::size_t i = 0; i < name.size(); ++i) {
    out += name[i];
    if (name[i] == '*' && i + 1 < name.size() && name[i + 1] == '*') out += "\u200B";
  }
  return out;
}

namespace {

// Wall-clock time, because these values go into the saved client ledger, where a monotonic reading
// would mean nothing to a later run.
double epoch_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The cast is needed because isspace is undefined for negative values, which the bytes of
// non-ASCII text can be where char is signed.
std::string host_trim_right(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// Works byte by byte, with the unsigned char parameter keeping tolower defined for non-ASCII
// bytes. The history search passes both the query and the row text through here, so the two are
// folded alike.
std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// "YYYY-MM-DD HH:MM"; an entry without a usable day gives its time alone.
std::string row_ts(const HistoryEntry& e) {
  // A usable day without a time gives the date alone, with no trailing space.
  if (!e.day.ok()) return e.ts;
  return e.ts.empty() ? iso_date(e.day) : iso_date(e.day) + " " + e.ts;
}

// The error_code overload turns a failed lookup into false instead of an exception. A directory is
// false as well.
bool file_exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(fs::u8path(path), ec);
}

// The pointer looks into the entry's own meta, so it must not be kept beyond the entry or across a
// change to it. Null means there is no capture object.
const Json* capture_record(const HistoryEntry& e) {
  if (!e.meta.is_object()) return nullptr;
  auto it = e.meta.find("capture");
  return it != e.meta.end() && it->is_object() ? &*it : nullptr;
}

// Never reports a redaction it has no record of as false.
Json redacted_of(const Json* rec) {
  // The answer has three states: true, false or the string "unknown". A number counts as a flag, 0
  // being false, and a value of another type is as good as no record.
  if (!rec) return "unknown";
  auto it = rec->find("redacted");
  if (it == rec->end()) return "unknown";
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0.0;
  return "unknown";
}

// Only the two known words pass through; a missing record or any other value falls back to
// "screen".
Json source_of(const Json* rec) {
  if (rec) {
    auto it = rec->find("source");
    if (it != rec->end() && it->is_string() && (*it == "window" || *it == "screen")) return *it;
  }
  return "screen";
}

// The carried-over call's shared slot: whichever side lets go last frees it.
struct MarshalSlot {
  // Guards done and failure. The failure is stored before done is set, so a waiter that sees done
  // also sees the exception.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr failure;
};

}  // namespace

// ---- The carry-over ---------------------------------------------------------------------------

bool FloatingButton::_bridge_marshal(std::function<void()> fn, std::optional<double> timeout_s) {
  // The work has no use for the button it is handed; going through the gate gives it the same
  // timeout and the same false answer when the button is gone.
  return _bridge_marshal_via(
      _signal_gate, [fn = std::move(fn)](FloatingButton&) { fn(); }, timeout_s);
}

// False means the button is gone or the wait ran out; an exception from the work is rethrown in
// the caller. A timeout does not cancel the work, which may still run later, so anything it writes
// to must be owned by the callable and not live on the caller's stack.
bool FloatingButton::_bridge_marshal_via(const std::shared_ptr<SignalGate>& gate,
                                         std::function<void(FloatingButton&)> fn, std::optional<double> timeout_s) {
  auto slot = std::make_shared<MarshalSlot>();
  // Declared outside the inner block so that it outlives the gate's lock: the gate is released
  // before the wait starts, while this one stays held until wait_for lets go of it.
  std::unique_lock handover(slot->m, std::defer_lock);
  double limit = 0.0;
  {
    // Held from reading the button pointer until the call is emitted, so both steps deal with the
    // same button. Waiting with it held would stall GUI work that needs the gate itself.
    std::unique_lock lock(gate->mutex);
    FloatingButton* b = gate->button;
    if (!b) return false;
    // Read under the gate's lock because the default lives in the button, which this thread must
    // not touch once the lock is gone.
    limit = timeout_s.value_or(b->_bridge_marshal_timeout_s);
    if (QThread::currentThread() == b->thread()) {
      // The GUI thread never waits on its own queue; the button cannot go while it runs here.
      lock.unlock();
      // With the gate unlocked first, the work may go through the gate again without deadlocking.
      // Exceptions go straight to the caller here, and the timeout plays no part.
      fn(*b);
      return true;
    }
    // The callable owns what it touches: the work and the slot, never the waiting frame. Its
    // button pointer is used on the GUI thread only, and a queued call dies with the button.
    // The slot's lock is held from before the hand-over until this thread waits, and the GUI side
    // takes it before the work runs, so what this thread made for the work (the holders of its
    // answer, the event's copy of it) is ordered before the work by a lock a thread checker sees,
    // not only by the lock of Qt's event queue, which it cannot see.
    handover.lock();
    // The empty lock scope blocks until the caller is inside wait_for and then lets go at once.
    // Were it held while the work runs, a caller whose time is up could not retake the mutex and
    // would be stuck until the work ended.
    emit b->_bridge_call([slot, b, fn = std::move(fn)] {
      { std::lock_guard l(slot->m); }
      // An exception must not escape into Qt's event loop, so it is kept in the slot for the
      // waiting thread.
      try {
        fn(*b);
      } catch (...) {
        std::lock_guard l(slot->m);
        slot->failure = std::current_exception();
      }
      {
        std::lock_guard l(slot->m);
        slot->done = true;
      }
      // If the caller has already timed out, nobody is waiting and this does nothing; the shared
      // slot is still alive because the lambda holds it.
      slot->cv.notify_all();
    });
  }
  // The predicate covers spurious wake-ups and work that finishes right at the deadline. A
  // negative limit counts as zero.
  if (!slot->cv.wait_for(handover, std::chrono::duration<double>(std::max(0.0, limit)), [&] { return slot->done; })) {
    log("mcp: GUI-thread marshal timed out", "warning");
    return false;
  }
  // wait_for returns with the slot's mutex held again, so reading failure needs no further lock.
  if (slot->failure) std::rethrow_exception(slot->failure);
  return true;
}

std::shared_ptr<const mcp_bridge::BridgeHost> FloatingButton::_bridge_make_host() {
  auto host = std::make_shared<mcp_bridge::BridgeHost>();
  // Every operation reaches the button through its gate, so a bridge thread that outlives
  // the button finds nothing instead of freed memory.
  const std::shared_ptr<SignalGate> gate = _signal_gate;
  // No timeout is passed, so the button's own _bridge_marshal_timeout_s applies to these calls.
  const auto carry = [gate](std::function<void(FloatingButton&)> work) -> bool {
    return _bridge_marshal_via(gate, std::move(work), std::nullopt);
  };
  // Hands work over without waiting for it: the caller learns neither its result nor that it was
  // dropped because the button is gone.
  const auto post = [gate](std::function<void(FloatingButton&)> work) {
    std::lock_guard lock(gate->mutex);
    FloatingButton* b = gate->button;
    if (!b) return;
    emit b->_bridge_call([b, work = std::move(work)] { work(*b); });
  };

  // The answer sits in a shared holder because the work may still run after a timeout. On failure
  // a fresh null is returned and the holder is not read, as the GUI thread could be writing to it
  // at that moment.
  host->get_last_capture = [carry] {
    auto out = std::make_shared<Json>(nullptr);
    if (!carry([out](FloatingButton& b) { *out = b._bridge_last_capture(); })) return Json();
    return *out;
  };
  // The copying capture matters: query and kind are references into the caller's frame, which may
  // be gone when late work runs. Failure gives an empty array, so this call always answers with an
  // array.
  host->list_history = [carry](int limit, const std::string& query, const Json& kind, bool images) {
    auto out = std::make_shared<Json>(Json::array());
    if (!carry([=](FloatingButton& b) { *out = b._bridge_list_history(limit, query, kind, images); }))
      return Json::array();
    return out->is_array() ? *out : Json::array();
  };
  host->list_windows = [carry] {
    auto out = std::make_shared<Json>(nullptr);
    if (!carry([out](FloatingButton& b) { *out = b._bridge_list_windows(); })) return Json();
    return *out;
  };
  // A ticket operation the button does not offer yet is absent (or, for a capture, refused).
  const auto ticket_call = [carry](const char* busy, auto call) {
    // The outer pointer is the holder shared with the GUI thread, the inner one the ticket. No
    // answer in time and a null ticket end alike, as a refused ticket carrying the busy text.
    auto out = std::make_shared<std::shared_ptr<CaptureTicket>>();
    if (!carry([out, call](FloatingButton& b) { *out = call(b); }) || !*out) return CaptureTicket::refused(busy);
    return *out;
  };
  host->begin_capture = [ticket_call](bool with_voice, const std::string& client, const Json& scope) {
    return ticket_call(BUSY_CAPTURE, [=](FloatingButton& b) {
      // Looked up on each call, so a begin_capture set or removed later takes effect at once;
      // without one the button's own capture is used.
      if (b._bridge_ops.begin_capture) return b._bridge_ops.begin_capture(with_voice, client, scope);
      return b._bridge_begin_capture(with_voice, client, scope);
    });
  };
  // Whether the operations below are offered is settled once, when the host is built. One that is
  // empty now stays absent from this host even if it is filled in later.
  const BridgeGuiOps& ops = _bridge_ops;
  if (ops.begin_ask)
    host->begin_ask = [ticket_call](const std::string& question, const std::string& client) {
      return ticket_call(BUSY_ASK, [=](FloatingButton& b) { return b._bridge_ops.begin_ask(question, client); });
    };
  if (ops.begin_scroll)
    host->begin_scroll_capture = [ticket_call](const Json& spec, const std::string& client) {
      return ticket_call(BUSY_SCROLL, [=](FloatingButton& b) { return b._bridge_ops.begin_scroll(spec, client); });
    };
  if (ops.annotate) host->annotate_capture = ops.annotate;
  const auto map_call = [carry](const char* busy, auto call) {
    // An answer that is not an object is treated like a timeout, so the caller gets an object with
    // ok and message either way.
    auto out = std::make_shared<Json>(nullptr);
    if (!carry([out, call](FloatingButton& b) { *out = call(b); }) || !out->is_object())
      return Json{{"ok", false}, {"message", busy}};
    return *out;
  };
  if (ops.show)
    host->show_capture = [map_call](const std::string& path, const std::string& client) {
      return map_call(BUSY_SHOW, [=](FloatingButton& b) { return b._bridge_ops.show(path, client); });
    };
  if (ops.focus)
    host->focus_window = [map_call](const std::string& query, const std::string& client) {
      return map_call(BUSY_FOCUS, [=](FloatingButton& b) { return b._bridge_ops.focus(query, client); });
    };
  // Posted, not carried, so a tool call is not held up by the GUI thread just to have its activity
  // noted.
  host->activity = [post](const std::string& client, const std::string& tool) {
    post([client, tool](FloatingButton& b) { b._bridge_note_activity(client, tool); });
  };
  host->waits_changed = [post](const std::vector<std::string>& clients) {
    post([copy = clients](FloatingButton& b) { b._bridge_on_waits_changed(copy); });
  };
  return host;
}

// ---- Rows ---------------------------------------------------------------------------------------

util::Json FloatingButton::_bridge_last_capture() {
  // The first match is the answer, so this relies on _history running newest first. An entry whose
  // image file has gone is passed over for the next one.
  for (const HistoryEntry& e : _history) {
    if (e.kind != "veltrin" || !e.image_path || !file_exists(*e.image_path)) continue;
    const std::string& path = *e.image_path;
    const Json* rec = capture_record(e);
    Json app = "";
    if (e.meta.is_object())
      if (auto it = e.meta.find("app"); it != e.meta.end() && it->is_string()) app = *it;
    // Asking the reader for the size avoids decoding the whole image; a size it can't tell is
    // invalid and becomes null below.
    QImageReader reader(QString::fromStdString(path));
    const QSize size = reader.size();
    std::error_code ec;
    // On failure file_size returns a huge value, not zero, so ec has to be checked before bytes is
    // used.
    const auto bytes = fs::file_size(fs::u8path(path), ec);
    // The two branches differ in type, so the conditional makes a temporary std::function, which
    // the const reference keeps alive to the end of the scope.
    const BridgeWireEncoder& enc = _bridge_wire_encoder ? _bridge_wire_encoder : bridge_wire_copy;
    const Json wire = enc(path, MCP_IMAGE_WIRE_CAP);
    const bool has = wire.contains("data") && wire["data"].is_binary();
    // The wire size starts as the file's size and gives way to the encoder's only when it reports
    // both sides. A 3840x2160 file sent as 1920x1080 has file_width 3840 and wire_width 1920;
    // without image data both wire sides are null.
    Json ww = has && size.isValid() ? Json(size.width()) : Json();
    Json wh = has && size.isValid() ? Json(size.height()) : Json();
    if (has && wire.value("width", Json()).is_number_integer() && wire.value("height", Json()).is_number_integer()) {
      ww = wire["width"];
      wh = wire["height"];
    }
    return Json{{"text", e.text},
                {"ts", row_ts(e)},
                {"app", app},
                {"path", path},
                {"info", rec ? *rec : Json()},
                {"image", has ? wire["data"] : Json()},
                {"mime", wire.value("mime", "image/png")},
                {"downscaled", wire.value("downscaled", false)},
                {"file_width", size.isValid() ? Json(size.width()) : Json()},
                {"file_height", size.isValid() ? Json(size.height()) : Json()},
                {"file_bytes", ec ? Json() : Json(static_cast<std::int64_t>(bytes))},
                {"wire_width", ww},
                {"wire_height", wh},
                {"content_hash", wire.value("hash", Json())}};
  }
  return nullptr;
}

util::Json FloatingButton::_bridge_list_history(int limit, const std::string& query, const util::Json& kind,
                                                bool include_images) {
  std::optional<std::string> want;
  // Agents say "crop" where the history says "veltrin"; the rows below translate it back. A kind
  // that is not a string means no filter.
  if (kind.is_string()) want = kind.get<std::string>() == "crop" ? "veltrin" : kind.get<std::string>();
  const std::string needle = lowered(query);
  Json rows = Json::array();
  for (const HistoryEntry& e : _history) {
    // The cast keeps the comparison signed: a limit of zero or less then gives no rows, whereas an
    // unsigned comparison would turn -1 into no limit at all.
    if (static_cast<int>(rows.size()) >= limit) break;
    if (want && e.kind != *want) continue;
    std::string text = host_trim_right(e.text);
    if (!needle.empty() && lowered(text).find(needle) == std::string::npos) continue;
    Json row{{"ts", row_ts(e)}, {"kind", e.kind == "veltrin" ? "crop" : e.kind}, {"text", text}};
    // A crop whose file has gone keeps its row and text but gets no path, which also leaves it out
    // of the image step below.
    if (e.kind == "veltrin" && e.image_path && file_exists(*e.image_path)) {
      const Json* rec = capture_record(e);
      QImageReader reader(QString::fromStdString(*e.image_path));
      const QSize size = reader.size();
      row["path"] = *e.image_path;
      row["width"] = size.isValid() ? Json(size.width()) : Json();
      row["height"] = size.isValid() ? Json(size.height()) : Json();
      row["redacted"] = redacted_of(rec);
      row["source"] = source_of(rec);
    }
    rows.push_back(std::move(row));
  }
  if (include_images) {
    // These pointers look into rows, so nothing may be added to it from here on: growing the array
    // could move its elements.
    std::vector<Json*> with_path;
    for (Json& row : rows)
      if (row.contains("path") && with_path.size() < INLINE_IMAGES_MAX) with_path.push_back(&row);
    // Shared among the images really chosen, not the rows: three crops in a list of twenty get
    // 500,000 bytes each.
    const std::int64_t budget = bridge_image_budget(with_path.size());
    const BridgeWireEncoder& enc = _bridge_wire_encoder ? _bridge_wire_encoder : bridge_wire_copy;
    for (Json* row : with_path) {
      // Caught row by row, so an image that fails costs only its own row the picture and the rest
      // of the list still goes out.
      try {
        const Json wire = enc((*row)["path"].get<std::string>(), budget);
        if (!wire.contains("data") || !wire["data"].is_binary()) continue;
        (*row)["image"] = wire["data"];
        (*row)["mime"] = wire.value("mime", "image/png");
        (*row)["downscaled"] = wire.value("downscaled", false);
        // A missing or null width is the encoder's sign that the file went out at its own size, so
        // the row's width and height are reused.
        const bool resized = wire.value("width", Json()).is_number_integer();
        (*row)["wire_width"] = resized ? wire["width"] : (*row)["width"];
        (*row)["wire_height"] = resized ? wire["height"] : (*row)["height"];
      } catch (const std::exception& ex) {
        log(std::string("mcp: image for a history row skipped: ") + ex.what(), "warning");
      }
    }
  }
  return rows;
}

// Null and an empty array differ: null says windows can't be listed here or the attempt failed, an
// empty array that there were none to list.
util::Json FloatingButton::_bridge_list_windows() {
  try {
    auto ws = winsys::current();
    if (!ws || !ws->can_list_windows()) return nullptr;
    Json rows = Json::array();
    for (const winsys::WindowRow& w : ws->list_windows())
      rows.push_back(Json{{"title", w.title},
                          {"name", w.name},
                          {"app_id", w.app_id},
                          {"width", w.rect.isValid() ? w.rect.width() : 0},
                          {"height", w.rect.isValid() ? w.rect.height() : 0}});
    return rows;
  } catch (const std::exception& e) {
    log(std::string("mcp: list_windows failed: ") + e.what(), "warning");
  } catch (...) {
    log("mcp: list_windows failed: unknown error", "warning");
  }
  return nullptr;
}

// ---- Activity and the ledger ----------------------------------------------------------------

void FloatingButton::_bridge_note_activity(const std::string& client, const std::string& tool) {
  if (mcp_bridge::is_counted_activity(tool)) _wake();
  const std::string hhmm = local_hhmm();
  if (!_bridge_activity.is_object()) _bridge_activity = Json::object();
  // The contains test is needed for a client with an empty name, which would equal the default and
  // never be entered. "connected" restarts whenever the caller changes: A at 10:00, B at 10:06 and
  // A again at 10:07 leaves 10:07, not 10:00.
  if (_bridge_activity.value("client", std::string()) != client || !_bridge_activity.contains("client")) {
    _bridge_activity["client"] = client;
    _bridge_activity["connected"] = hhmm;
  }
  _bridge_activity["last_tool"] = tool;
  _bridge_activity["last_at"] = hhmm;

  const double now = _bridge_epoch_clock ? _bridge_epoch_clock() : epoch_now();
  try {
    const bool is_new = mcp_bridge::record_activity(_bridge_clients, client, tool, now);
    // Only the newest entries are ever saved; the rest would only grow with every new name.
    while (_bridge_clients.size() > BRIDGE_CLIENTS_MEMORY_CAP) {
      // Finds the entry seen longest ago. One without a last-seen time counts as 0 and so goes
      // before any dated one.
      auto oldest = _bridge_clients.end();
      double oldest_t = 0.0;
      for (auto it = _bridge_clients.begin(); it != _bridge_clients.end(); ++it) {
        const double t = mcp_bridge::client_last_seen(*it).value_or(0.0);
        if (oldest == _bridge_clients.end() || t < oldest_t) oldest = it, oldest_t = t;
      }
      _bridge_clients.erase(oldest);
    }
    // Suppose new client A is saved at second 100. New client B at 104 stays in memory only, a new
    // one at 111 triggers a save that includes B, and without it the first activity from 160 on
    // does.
    const bool new_write = is_new && now - _bridge_new_client_saved >= BRIDGE_NEW_CLIENT_WRITE_GAP_S;
    if (new_write || now - _bridge_clients_saved >= BRIDGE_LEDGER_THROTTLE_S) {
      mcp_bridge::save_clients(_bridge_clients);
      // Set only after the save has returned: if it throws, the old times stand and the next
      // activity tries again.
      _bridge_clients_saved = now;
      if (is_new) _bridge_new_client_saved = now;
    }
  } catch (const std::exception& e) {
    log(std::string("mcp: client ledger not updated: ") + e.what(), "warning");
  }

  // The slot is looked up by name, so the dialog's class need not be known here, and checking
  // first avoids Qt's warning about a missing method. The direct call has the refresh done before
  // this returns.
  if (QWidget* dlg = _settings_dialog.data()) {
    const QMetaObject* mo = dlg->metaObject();
    if (mo->indexOfMethod("refresh_bridge_activity()") >= 0)
      QMetaObject::invokeMethod(dlg, "refresh_bridge_activity", Qt::DirectConnection);
  }
}

// Ignores the write gaps, so activity they held back is not lost at quit. A failed save is only
// logged and does not stop the quit.
void FloatingButton::_save_bridge_clients_for_quit() {
  try {
    mcp_bridge::save_clients(_bridge_clients);
  } catch (const std::exception& e) {
    log(std::string("mcp: client ledger not saved: ") + e.what(), "warning");
  }
}

// ---- Waiting agents -----------------------------------------------------------------------------

void FloatingButton::_bridge_on_waits_changed(const std::vector<std::string>& clients) {
  // The bridge passes the whole current list, not a change to it; empty names and repeats are
  // dropped with the order kept.
  std::vector<std::string> names;
  for (const std::string& c : clients)
    if (!c.empty() && std::find(names.begin(), names.end(), c) == names.end()) names.push_back(c);
  std::vector<std::string> fresh;
  // Only names absent from the previous list count as fresh, so this must run before
  // _bridge_waiting is replaced.
  for (const std::string& n : names)
    if (std::find(_bridge_waiting.begin(), _bridge_waiting.end(), n) == _bridge_waiting.end()) fresh.push_back(n);
  _bridge_waiting = names;
  for (const std::string& n : fresh) {
    const double now = _monotonic();
    auto it = _bridge_wait_toasted.find(n);
    // An agent that parks, leaves and parks again is announced once a minute at most: after a
    // toast at second 100, a return at 130 is silent and one at 165 is shown. The silent case
    // skips the log line too.
    if (it != _bridge_wait_toasted.end() && now - it->second < BRIDGE_WAIT_TOAST_GAP_S) continue;
    _bridge_wait_toasted[n] = now;
    while (_bridge_wait_toasted.size() > BRIDGE_WAIT_TOASTED_CAP) {
      // The name just stamped has the latest time, so an older one goes. A dropped name merely
      // loses its gap and may be announced again sooner.
      auto oldest = std::min_element(_bridge_wait_toasted.begin(), _bridge_wait_toasted.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      _bridge_wait_toasted.erase(oldest);
    }
    _toast(QString::fromStdString(bridge_toast_text(n) +
                                  " is waiting for your next capture — it will get a copy too. Right-click the "
                                  "button to stop sharing."),
           6000);
    log("mcp: " + n + " parked on the capture stream");
  }
  // Repaints even when nobody is fresh, because the list may have shrunk.
  update();
}

void FloatingButton::_bridge_stop_sharing(const std::string& client) {
  // Ends the client's waits in the bridge but leaves _bridge_waiting alone; that list changes when
  // the bridge reports its waits anew.
  if (!_mcp_bridge) return;
  const std::size_t n = _mcp_bridge->cancel_waits(client, "cancelled",
                                                  "The user stopped sharing captures from VeltrinVoice's menu.");
  log("mcp: user stopped sharing captures with " + client + " (" + std::to_string(n) + " wait(s))");
}

// Returns the number of rows without the separator, so two waiting agents give 4. With none
// waiting the menu is left untouched.
int FloatingButton::_add_bridge_wait_menu_items(QMenu* menu) {
  if (!menu || _bridge_waiting.empty()) return 0;
  int added = 0;
  for (const std::string& name : _bridge_waiting) {
    const std::string shown = bridge_menu_text(name);
    menu->addAction(QString::fromStdString(shown + " is waiting for your next capture"))->setEnabled(false);
    // The label uses the escaped name but the lambda keeps the raw one, which the bridge needs to
    // find the client. It is a copy, since _bridge_waiting may be replaced while the menu is open.
    connect(menu->addAction(QString::fromStdString("Stop sharing captures with " + shown)), &QAction::triggered,
            this, [this, name] { _bridge_stop_sharing(name); });
    added += 2;
  }
  menu->addSeparator();
  return added;
}

}  // namespace vv::app
