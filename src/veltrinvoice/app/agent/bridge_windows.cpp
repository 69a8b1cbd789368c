// The button's window tools for agents: a scroll capture of one named window (one step, or the
// whole page stitched) on its own `mcp-scroll` worker, bringing a window to the front, opening a
// capture in the user's image viewer, and an agent's mark-up of a copy of a capture. Every one
// is announced on the button and lands in the history; none ever changes a file the app saved.
#include <QDesktopServices>
#include <QImage>
#include <QUrl>
#include <QImageReader>
#include <QPoint>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>

#include "veltrinvoice/app/agent/bridge_wire.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/bridge/mcp_args.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/ui/qt_text.h"
#include "veltrinvoice/util/failure.h"
#include "veltrinvoice/veltrin/annotate.h"
#include "veltrinvoice/veltrin/capture.h"
#include "veltrinvoice/veltrin/overlay.h"
#include "veltrinvoice/veltrin/quality.h"
#include "veltrinvoice/veltrin/storage.h"
#include "veltrinvoice/veltrin/stitch.h"

namespace vv::app {

namespace fs = std::filesystem;
using mcp_bridge::CaptureTicket;
using util::Json;

namespace {

constexpr const char* UNNAMED_MCP_CLIENT = "an MCP client";
// Sent when a non-empty path fails the `_bridge_capture_path` check. An empty path that finds
// nothing gets its own "No capture yet" answer instead.
constexpr const char* NOT_A_CAPTURE =
    "That path is not a capture VeltrinVoice saved \xE2\x80\x94 use a `path` from a capture answer or the dictation "
    "history.";
// Milliseconds, while `_monotonic()` is added to in seconds, so its user divides by 1000.0: each
// progress report keeps the pulse going for 1.5 s more.
constexpr int SCROLL_PULSE_EXTEND_MS = 1500;
constexpr const char* LQ = "\xE2\x80\x9C";  // “
constexpr const char* RQ = "\xE2\x80\x9D";  // ”

using ui::q;

std::string who_asks(const std::string& client) { return client.empty() ? UNNAMED_MCP_CLIENT : client; }

using util::describe;

// Agent input is read without trusting its types: a document that isn't an object, a missing key
// or a value that isn't a string all give the fallback. A string that is present but empty is
// returned as it is, so callers still have to test for it.
std::string text_at(const Json& doc, const char* key, const std::string& fallback = {}) {
  if (!doc.is_object()) return fallback;
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Only a real JSON boolean counts. A 1 or the text "true" gives the fallback, not true.
bool flag_at(const Json& doc, const char* key, bool fallback) {
  if (!doc.is_object()) return fallback;
  auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The JSON shape that `match_window` and `window_label` are given. The rectangle is left out, so
// callers keep the `WindowRow` itself for geometry.
Json row_json(const winsys::WindowRow& w) {
  return Json{{"title", w.title}, {"name", w.name}, {"app_id", w.app_id}};
}

// The capture folder setting, read from the settings snapshot (safe on any thread).
std::optional<fs::path> capture_folder() {
  const util::Json& block = settings()->VELTRIN;
  const std::string dir = text_at(block, "save_dir");
  // An unset folder becomes nullopt rather than an empty path; the save and mark-up calls take
  // that optional as it is.
  if (dir.empty()) return std::nullopt;
  return fs::u8path(dir);
}

// The agent's `quality` is used only when it is exactly one of the three tiers, so "High" or "max"
// falls back. A step capture falls back to the user's setting, a whole page to "high".
std::string tier_or(const Json& spec, const std::string& fallback) {
  const std::string t = text_at(spec, "quality");
  return t == "low" || t == "mid" || t == "high" ? t : fallback;
}

}  // namespace

// Hands work to the button from any thread without waiting for it. When the gate no longer holds a
// button the work is dropped silently. The mutex stays locked through the emit, so the pointer
// can't be cleared under that mutex between the check and the emit.
void FloatingButton::_bridge_post(const std::shared_ptr<SignalGate>& gate, std::function<void(FloatingButton&)> work) {
  std::lock_guard lock(gate->mutex);
  FloatingButton* b = gate->button;
  if (!b) return;
  emit b->_bridge_call([b, work = std::move(work)] { work(*b); });
}

// One scroll capture as its worker sees it: copies and shared handles only, never the button.
struct FloatingButton::ScrollJob {
  // A private copy whose `mode` has already been narrowed to "full" or "step" before the worker
  // reads it.
  Json spec;
  std::string client;
  std::string label;
  winsys::WindowRow win;
  // Whether the system offers the window's own content. When false, `grab` goes straight to the
  // screen crop; a whole-page job is refused before it gets here.
  bool own_ok = false;
  // Null when focus wasn't asked for or the system has no way to do it; otherwise true or false
  // for how the attempt went. It is copied into the answer unchanged.
  Json focused;
  std::shared_ptr<CaptureTicket> ticket;
  std::shared_ptr<SignalGate> gate;
  std::shared_ptr<ScrollShared> shared;
  // Shared ownership keeps the window system alive for the whole run, since the worker uses a raw
  // pointer taken from it.
  std::shared_ptr<winsys::WindowSystem> ws;
  // The bridge that was running when the scroll began; its end stops a whole-page run.
  std::weak_ptr<mcp_bridge::BridgeCore> core;
  // Tells a bridge that has ended from one that never was. Both leave `core` unlockable, and
  // without this flag a run started with no bridge would stop at its first check.
  bool had_bridge = false;
  std::string quality_setting = "high";
  std::optional<fs::path> save_dir;
  std::function<void(veltrin::WholePageCapturer::Options&)> options_hook;
  double marshal_timeout_s = BRIDGE_MARSHAL_TIMEOUT_S;
};

// ---- Wiring ----------------------------------------------------------------------------------

void FloatingButton::_bridge_install_tool_ops() {
  // This operation and the next three capture `this` and use the button's members without the
  // gate, so they belong on the button's own thread.
  _bridge_ops.begin_ask = [this](const std::string& question, const std::string& client) {
    return _bridge_begin_ask(question, client);
  };
  _bridge_ops.begin_scroll = [this](const Json& spec, const std::string& client) {
    return _bridge_begin_scroll(spec, client);
  };
  _bridge_ops.show = [this](const std::string& path, const std::string& client) { return _bridge_show(path, client); };
  _bridge_ops.focus = [this](const std::string& query, const std::string& client) {
    return _bridge_focus_window(query, client);
  };
  // Called on a connection thread: only the gate, never `this`.
  _bridge_ops.annotate = [gate = _signal_gate](const Json& spec, const std::string& client) {
    return _bridge_annotate(gate, spec, client);
  };
}

// ---- Shared steps ----------------------------------------------------------------------------

std::string FloatingButton::_bridge_scroll_reason_message(const std::string& reason, const std::string& label,
                                                          winsys::WindowSystem* ws) {
  // The quoted window name that opens most of the messages; it is built first because nearly every
  // branch uses it.
  const std::string l = LQ + label + RQ;
  const std::string covered = winsys::SCROLL_COVERED_BY;
  // This reason is a prefix followed by the name of the covering window, so it is matched by its
  // start and not by equality. The prefix followed by "Notes" gives "Notes" as the other window;
  // the prefix alone gives "another window".
  if (reason.rfind(covered, 0) == 0) {
    std::string other = reason.substr(covered.size());
    if (other.empty()) other = "another window";
    return l + " is covered by " + LQ + other + RQ +
           " \xE2\x80\x94 on this system scrolling needs the window uncovered; bring it to the front first "
           "(focus_window).";
  }
  if (reason == "no_scroll")
    return l + " did not scroll \xE2\x80\x94 this app ignores wheel input sent this way, or the content doesn't "
               "scroll. Try step mode aimed at a different point (`at`), or request_capture.";
  if (reason == "no_match")
    return l + " changed in a way that couldn't be aligned (a page that re-flowed, an animation) \xE2\x80\x94 read "
               "it in step mode instead.";
  if (reason == "no_grab") return "VeltrinVoice couldn't capture " + l + " (minimised, protected or gone).";
  if (reason == "cancelled") return "The capture was stopped before it finished.";
  if (reason == winsys::SCROLL_UIPI_BLOCKED)
    return l + " runs as administrator and VeltrinVoice doesn't, so input can't reach it (Windows UIPI) \xE2\x80\x94 "
               "use request_capture, or the user can restart VeltrinVoice as administrator.";
  if (reason == winsys::SCROLL_MINIMISED) return l + " is minimised \xE2\x80\x94 restore it first (focus_window).";
  if (reason == winsys::SCROLL_GONE) return "That window is no longer open.";
  if (reason == winsys::SCROLL_NO_PERMISSION)
    return "Scrolling needs the Accessibility permission on macOS \xE2\x80\x94 the user can grant it from Settings "
           "\xE2\x86\x92 Connect AI apps (MCP).";
  // The caller may pass a null window system, for instance when looking it up failed. The current
  // one is then fetched here, and `held` keeps it alive while the raw pointer is in use.
  if (reason == winsys::SCROLL_UNSUPPORTED) {
    std::string style;
    try {
      std::shared_ptr<winsys::WindowSystem> held;
      if (!ws) {
        held = winsys::current();
        ws = held.get();
      }
      if (ws) style = ws->scroll_style();
    } catch (...) {
      // A failed query counts as an empty style, which adds the Wayland note to the message below.
      style.clear();
    }
    return std::string("Scrolling a window isn't available on this system") + (style.empty() ? " (Wayland)" : "") +
           ".";
  }
  // Catches reasons with no wording of their own. A wheel call that returned no result at all
  // arrives here as an empty reason and reads "unknown".
  return "The scroll of " + l + " failed (" + (reason.empty() ? std::string("unknown") : reason) + ").";
}

// Gives either a row with an empty message, or no row with the refusal to pass on to the agent.
// Nothing is thrown by the window system past this point, as each call to it is wrapped.
std::pair<std::optional<winsys::WindowRow>, std::string> FloatingButton::_bridge_resolve_window(
    const std::string& query) {
  std::shared_ptr<winsys::WindowSystem> ws;
  try {
    ws = winsys::current();
  } catch (...) {
    ws = nullptr;
  }
  bool can_list = false;
  try {
    can_list = ws && ws->can_list_windows();
  } catch (...) {
    can_list = false;
  }
  if (!can_list) return {std::nullopt, "Window listing isn't available on this system, so a window can't be aimed by name."};
  std::vector<winsys::WindowRow> rows;
  try {
    rows = ws->list_windows();
  } catch (...) {
    log("mcp: list_windows failed: " + describe(std::current_exception()), "warning");
    // A failed listing goes on as an empty list, so `match_window` still decides what the agent is
    // told.
    rows.clear();
  }
  std::vector<Json> json_rows;
  json_rows.reserve(rows.size());
  // Built in the same order as `rows`, one for one, because the matcher answers with an index that
  // is then used on `rows`.
  for (const auto& r : rows) json_rows.push_back(row_json(r));
  const mcp_bridge::WindowMatch m = mcp_bridge::match_window(query, json_rows);
  if (!m) return {std::nullopt, m.refusal};
  return {rows[*m.index], std::string()};
}

// An empty string means free. A running scroll is not counted here; `_bridge_begin_scroll` tests
// `_bridge_scroll_busy` for itself after this call.
std::string FloatingButton::_bridge_busy_reason() {
  if ((_veltrin && _veltrin->active()) || _bridge_capture_ticket)
    return "A capture is already in progress \xE2\x80\x94 try again when it finishes.";
  if (_state == "recording" || _state == "processing")
    return "The user is in the middle of a dictation \xE2\x80\x94 try again shortly.";
  return {};
}

// Three outcomes: nullopt when the system can't focus windows, true or false from the attempt, and
// false when the attempt threw. Callers that report to an agent keep or fold the nullopt as they
// need.
std::optional<bool> FloatingButton::_bridge_focus_now(winsys::WindowSystem* ws, const winsys::WindowRow& win) {
  try {
    if (!ws || !ws->can_focus_window()) return std::nullopt;
    return ws->focus_window(win);
  } catch (...) {
    log("mcp: focus_window failed: " + describe(std::current_exception()), "warning");
    return false;
  }
}

// The fallback picture: the screens are grabbed whole and cut to the window's rectangle, so
// whatever lies over the window is in it too. It works with a QPixmap, which is why the worker has
// it run on the GUI thread.
std::optional<std::pair<QImage, QRect>> FloatingButton::_bridge_screen_crop(winsys::WindowSystem* ws,
                                                                            const winsys::WindowRow& win) {
  if (!ws) return std::nullopt;
  std::optional<QPixmap> pm;
  try {
    pm = ws->grab_screens();
  } catch (...) {
    log("mcp: screen grab failed: " + describe(std::current_exception()), "warning");
    return std::nullopt;
  }
  if (!pm || pm->isNull()) return std::nullopt;
  QImage crop = _crop_to_window(*pm, win.rect);
  if (crop.isNull()) return std::nullopt;
  return std::make_pair(crop, win.rect);
}

// ---- Scroll capture: the guards -----------------------------------------------------------------

std::shared_ptr<CaptureTicket> FloatingButton::_bridge_begin_scroll(const Json& spec, const std::string& client_in) {
  const std::string client = who_asks(client_in);
  if (_monotonic() < _bridge_decline_until)
    return CaptureTicket::refused("The user just declined a capture \xE2\x80\x94 ask before trying again.");
  if (std::string busy = _bridge_busy_reason(); !busy.empty()) return CaptureTicket::refused(busy);
  if (_bridge_scroll_busy) return CaptureTicket::refused("Another scroll is still running \xE2\x80\x94 wait for it to finish.");
  std::shared_ptr<winsys::WindowSystem> ws;
  bool can_scroll = false;
  try {
    ws = winsys::current();
    can_scroll = ws && ws->can_scroll_window();
  } catch (...) {
    can_scroll = false;
  }
  // `ws` can still be null here, which the message helper allows for.
  if (!can_scroll) return CaptureTicket::refused(_bridge_scroll_reason_message(winsys::SCROLL_UNSUPPORTED, "", ws.get()));
  auto [row, why] = _bridge_resolve_window(text_at(spec, "window"));
  if (!row) return CaptureTicket::refused(why);
  // Anything other than "full", including a missing or misspelt mode, means one step.
  const std::string mode = text_at(spec, "mode") == "full" ? "full" : "step";
  bool own_ok = false;
  try {
    own_ok = ws->can_grab_window();
  } catch (...) {
    own_ok = false;
  }
  if (mode == "full" && !own_ok)
    return CaptureTicket::refused(
        "A whole-page capture needs the window's own content (not a crop of the screen), which this system can't "
        "provide \xE2\x80\x94 read it in step mode instead.");
  const std::string label = mcp_bridge::window_label(row_json(*row));
  // A point off the window would land the wheel on whatever lies there (another window, or the
  // window manager's title bar, where a wheel turn shades the window): refused, never clamped.
  if (spec.is_object() && spec.contains("at") && spec["at"].is_object()) {
    const Json& p = spec["at"];
    const double x = p.value("x", Json(0)).is_number() ? p["x"].get<double>() : 0.0;
    const double y = p.value("y", Json(0)).is_number() ? p["y"].get<double>() : 0.0;
    const int w = row->rect.width(), h = row->rect.height();
    // The far edges are outside: in an 800×600 window the point (799, 599) is accepted and (800,
    // 599) is refused. Coordinates are relative to the window, not the screen.
    if (x < 0 || y < 0 || x >= w || y >= h)
      return CaptureTicket::refused("The point `at` (" + std::to_string(static_cast<long long>(x)) + ", " +
                                    std::to_string(static_cast<long long>(y)) + ") lies outside " + LQ + label + RQ +
                                    ", which is " + std::to_string(w) + "\xC3\x97" + std::to_string(h) +
                                    " \xE2\x80\x94 aim inside the window, or leave `at` out to scroll at its centre.");
  }
  Json focused = nullptr;
  // Placed after the last refusal so the user's windows are only rearranged for a scroll that is
  // going ahead.
  if (flag_at(spec, "focus", false)) {
    const std::optional<bool> f = _bridge_focus_now(ws.get(), *row);
    // Nullopt becomes JSON null, keeping "not possible here" apart from a denied attempt, which is
    // false.
    focused = f ? Json(*f) : Json();
  }

  auto job = std::make_shared<ScrollJob>();
  job->spec = spec;
  // The worker reads the mode from the spec again, so the narrowed value is written back to keep
  // both sides in agreement.
  job->spec["mode"] = mode;
  job->client = client;
  job->label = label;
  job->win = *row;
  job->own_ok = own_ok;
  job->focused = focused;
  job->ticket = std::make_shared<CaptureTicket>(mode == "full");
  job->gate = _signal_gate;
  job->shared = _bridge_scroll_shared;
  job->ws = ws;
  if (_mcp_bridge) {
    // Held weakly so that a scroll never keeps a closed bridge alive; the worker locks it only for
    // the length of each stop check.
    job->core = _mcp_bridge->core();
    job->had_bridge = true;
  }
  // Quality and folder are fixed now, so a settings change during a long capture doesn't affect
  // it.
  job->quality_setting = settings()->VELTRIN_QUALITY;
  job->save_dir = capture_folder();
  job->options_hook = _bridge_scroll_options_hook;
  job->marshal_timeout_s = _bridge_marshal_timeout_s;

  // Set before the worker exists, because the worker posts the reset when it ends. Setting it
  // afterwards could overwrite that reset and leave scrolling refused for good.
  _bridge_scroll_busy = true;
  log("mcp: scroll_and_capture (" + mode + ") of " + LQ + label + RQ + " for " + client);
  _bridge_capture_flash();
  if (mode == "full")
    _toast(q(bridge_toast_text(client) + " is capturing the whole page of " + LQ + bridge_toast_text(label) + RQ +
             "\xE2\x80\xA6"),
           6000);
  {
    // Counted before the thread starts, so `_stop_scroll_for_quit` can't read zero while a worker
    // is just coming up.
    std::lock_guard l(_bridge_scroll_shared->mutex);
    ++_bridge_scroll_shared->running;
  }
  // The handle of the last worker, which has posted its reset, is joined here before the new one starts.
  try {
    _bridge_scroll_thread = util::NamedThread("mcp-scroll", [job] { _bridge_scroll_worker(job); });
  } catch (...) {
    // With no worker to clean up, the flag and the count are undone here, and the ticket is
    // settled so the agent isn't left waiting.
    _bridge_scroll_busy = false;
    {
      std::lock_guard l(_bridge_scroll_shared->mutex);
      --_bridge_scroll_shared->running;
    }
    job->ticket->resolve(Json{{"ok", false},
                              {"message", "The scroll failed inside VeltrinVoice: " + describe(std::current_exception())}});
  }
  return job->ticket;
}

// ---- Scroll capture: the worker -----------------------------------------------------------------

void FloatingButton::_bridge_scroll_worker(const std::shared_ptr<ScrollJob>& job) {
  // Everything the run throws is caught, since an exception leaving a thread function would end
  // the process. It becomes a plain failure answer, and the steps below run either way.
  Json result;
  try {
    result = _bridge_scroll_run(*job);
  } catch (...) {
    const std::string why = describe(std::current_exception());
    log("mcp: scroll_and_capture failed: " + why, "warning");
    result = Json{{"ok", false}, {"message", "The scroll failed inside VeltrinVoice: " + why}};
  }
  // The reset is queued before the agent can read the result, so its next call, carried over
  // behind it, finds the flag cleared.
  _bridge_post(job->gate, [](FloatingButton& b) { b._bridge_scroll_busy = false; });
  // A ticket that something else has already settled is left alone; the late result is then
  // discarded.
  if (!job->ticket->is_set()) job->ticket->resolve(std::move(result));
  {
    std::lock_guard l(job->shared->mutex);
    // Done last, after the answer is out, because a quit waiting on this count may go on as soon
    // as it reaches zero. The job's own handle keeps the mutex and condition variable alive until
    // the notify.
    --job->shared->running;
  }
  job->shared->cv.notify_all();
}

// Runs on the worker thread. It takes the pictures, turns the wheel, saves the image and builds
// the agent's answer; the button is reached only through the gate.
Json FloatingButton::_bridge_scroll_run(ScrollJob& job) {
  const Json& spec = job.spec;
  const std::string mode = text_at(spec, "mode", "step") == "full" ? "full" : "step";
  std::string direction = mode == "full" ? "down" : text_at(spec, "direction", "down");
  // An unknown direction falls back to down. A whole page is always read downwards, whatever the
  // spec says.
  if (direction != "down" && direction != "up" && direction != "left" && direction != "right") direction = "down";
  const bool horizontal = direction == "left" || direction == "right";
  // The wheel call takes signed notches: 3 clicks down or right stay 3, 3 clicks up or left become
  // -3.
  const int sign = direction == "down" || direction == "right" ? 1 : -1;
  std::optional<QPoint> at;
  if (spec.is_object() && spec.contains("at") && spec["at"].is_object()) {
    const Json& p = spec["at"];
    // Both coordinates must be numbers or the point is ignored. Fractions are cut off, so 10.9
    // aims at 10. Without a point the wheel is aimed at the window's centre.
    if (p.value("x", Json()).is_number() && p.value("y", Json()).is_number())
      at = QPoint(static_cast<int>(p["x"].get<double>()), static_cast<int>(p["y"].get<double>()));
  }
  winsys::WindowSystem* ws = job.ws.get();
  const winsys::WindowRow win = job.win;
  const std::string label = job.label;
  const auto fail = [&](const std::string& reason) {
    return Json{{"ok", false}, {"message", _bridge_scroll_reason_message(reason, label, ws)}};
  };

  struct Shot {
    QImage image;
    QRect rect;
    std::string source;
  };
  // Tries the window's own content first and falls back to a screen crop when that isn't offered
  // or gives nothing. `source` records which one it was.
  const auto grab = [&]() -> std::optional<Shot> {
    if (job.own_ok) {
      if (auto g = _grab_window_own(ws, win)) return Shot{g->image, g->rect, "window"};
    }
    // Held by shared pointer because the GUI thread might run the lambda after the wait here has
    // timed out. A reference to a local could then point into a stack frame that is gone.
    auto crop = std::make_shared<std::optional<std::pair<QImage, QRect>>>();
    const auto ws_held = job.ws;
    bool ran = false;
    try {
      ran = _bridge_marshal_via(
          job.gate, [crop, ws_held, win](FloatingButton&) { *crop = _bridge_screen_crop(ws_held.get(), win); },
          job.marshal_timeout_s);
    } catch (...) {
      ran = false;
    }
    if (!ran || !*crop) return std::nullopt;
    // A deep copy: the picture leaves the GUI thread.
    return Shot{(*crop)->first.copy(), (*crop)->second, "screen"};
  };
  // Applies the direction, so callers pass plain positive notches.
  const auto scroll = [&](int notches, bool deep) -> std::optional<winsys::ScrollResult> {
    return ws->scroll_window(win, notches * sign, at, horizontal, deep);
  };

  veltrin::WholePageCapturer::Options opts;
  if (job.options_hook) job.options_hook(opts);
  std::string source = "window";
  QRect shot_rect;
  // Used in step mode only, for `settle`; a whole page builds its own capturer below. Its grabs
  // also write `source` and `shot_rect`, which the final step capture overwrites.
  veltrin::WholePageCapturer driver(
      [&]() -> std::optional<QImage> {
        auto s = grab();
        if (!s) return std::nullopt;
        source = s->source;
        shot_rect = s->rect;
        return s->image;
      },
      scroll, opts);

  Json mode_fields = Json::object();
  Json stitch_fields = nullptr;
  QImage image;
  std::string tier;
  bool width_only = false;
  std::string pages_note;

  if (mode == "step") {
    auto before_shot = grab();
    if (!before_shot) return fail("no_grab");
    // The picture before the wheel turn, kept as the yardstick for both attempts. Without it there
    // would be no way to tell whether the window moved.
    const std::optional<veltrin::stitch::Frame> before = veltrin::stitch::to_array(before_shot->image);
    if (!before) return fail("no_grab");
    // A value that isn't an integer counts as 3, and the rest are held to 1 to 10: 0 becomes 1 and
    // 25 becomes 10.
    const int clicks = std::clamp(spec.value("clicks", Json(3)).is_number_integer() ? spec["clicks"].get<int>() : 3, 1, 10);
    const auto first = scroll(clicks, false);
    if (!first || !first->delivered) return fail(first ? first->reason : std::string());
    bool changed = false, deep = false;
    // If `settle` gives no frame, `changed` stays false, which leads to the second attempt just as
    // an unmoved window does.
    if (auto settled = driver.settle(before)) changed = !veltrin::stitch::same_frame(*before, *settled);
    if (!changed) {
      // One more try with the deep form of the wheel call, only when the first showed no change.
      // It is compared with the same `before` frame. If this does nothing either, the step still
      // succeeds with `changed` false, as at the end of a page.
      const auto again = scroll(clicks, true);
      if (again && again->delivered)
        if (auto settled = driver.settle(before); settled && !veltrin::stitch::same_frame(*before, *settled))
          changed = deep = true;
    }
    mode_fields = Json{{"mode", "step"},       {"scrolled", true},  {"changed", changed},
                       {"deep", deep},         {"direction", direction}, {"clicks", clicks}};
    // The agent may want only the scroll. It then gets the movement facts, and nothing is saved or
    // put in the history.
    if (!flag_at(spec, "capture", true)) {
      Json out{{"ok", true}, {"window", label}, {"focused", job.focused}};
      for (auto& [k, v] : mode_fields.items()) out[k] = v;
      return out;
    }
    // A new grab is needed because `settle` yields a comparison frame, without the rectangle and
    // source that the record wants.
    auto shot = grab();
    if (!shot) return fail("no_grab");
    image = shot->image;
    shot_rect = shot->rect;
    source = shot->source;
    tier = tier_or(spec, job.quality_setting);
  } else {
    // Taken before the capturer starts, to learn the pixel ratio, rectangle and source that the
    // stitched result is later given. The same picture is then served as the capturer's first
    // grab, so the window isn't captured twice.
    auto first = grab();
    if (!first) return fail("no_grab");
    const double dpr = first->image.devicePixelRatio();
    const QRect first_rect = first->rect;
    const std::string first_source = first->source;
    bool first_served = false;
    // The driver's first grab is the picture already taken.
    veltrin::WholePageCapturer page(
        [&, first_image = first->image]() mutable -> std::optional<QImage> {
          if (!first_served) {
            first_served = true;
            return first_image;
          }
          auto s = grab();
          if (!s) return std::nullopt;
          return s->image;
        },
        scroll, opts);
    // Each report goes two ways: to the ticket for the agent, and to the button for the user's
    // toast and pulse.
    page.set_on_progress([&](int pages, std::int64_t height) {
      job.ticket->report(pages, std::nullopt,
                         "Screen " + std::to_string(pages) + " captured \xE2\x80\x94 " + std::to_string(height) +
                             " px so far");
      _bridge_post(job.gate, [client = job.client, label, pages](FloatingButton& b) {
        b._bridge_scroll_progress_ui(client, label, pages);
      });
    });
    // Ends the run when the app is quitting, the ticket was abandoned, or the bridge it began
    // under is gone or stopping. A step run has no such check, being short.
    page.set_should_stop([&] {
      if (job.shared->quitting.load() || job.ticket->abandoned()) return true;
      if (!job.had_bridge) return false;
      const auto core = job.core.lock();
      return !core || core->stopping();
    });
    const veltrin::WholePageResult r = page.run();
    if (!r.ok || !r.image) return fail(r.reason.empty() ? std::string("no_grab") : r.reason);
    image = *r.image;
    try {
      // Puts the first picture's pixel ratio back on the stitched image.
      if (dpr > 0) image.setDevicePixelRatio(dpr);
    } catch (...) {
    }
    shot_rect = first_rect;
    source = first_source;
    // A whole page falls back to "high" and not to the user's quality setting, unlike a step.
    tier = tier_or(spec, "high");
    // The same flag goes to `target_size` and to `save_capture`, so the size in the record is
    // worked out by the same rule as the saved file.
    width_only = true;
    pages_note = " (" + std::to_string(r.pages) + " screens)";
    stitch_fields = Json{{"stitched", true},
                         {"pages", r.pages},
                         {"scrolled_px", r.scrolled_px},
                         {"truncated", r.truncated},
                         {"restored", r.restored ? Json(*r.restored) : Json()}};
    // Seconds rounded to three decimals: 12.34567 becomes 12345.67, then 12346, then 12.346.
    mode_fields = Json{{"mode", "full"}, {"elapsed_s", std::round(r.elapsed_s * 1000.0) / 1000.0}};
    // A run can succeed and still carry a reason. The page is then delivered, with that reason
    // worded as a hint.
    if (!r.reason.empty()) mode_fields["hint"] = _bridge_scroll_reason_message(r.reason, label, ws);
  }

  // The record.
  Json info = stitch_fields;
  try {
    const Json region{{"x", shot_rect.x()}, {"y", shot_rect.y()}, {"w", shot_rect.width()}, {"h", shot_rect.height()}};
    Json rec = veltrin::capture_info(image, tier, std::nullopt, {}, region, source);
    if (rec.is_object()) {
      if (width_only) {
        // `capture_info` is not told that only the width is limited, so the size is worked out
        // again here for a stitched page.
        const auto size = veltrin::quality::target_size(tier, image.width(), image.height(), true);
        rec["width"] = size.width;
        rec["height"] = size.height;
      }
      if (stitch_fields.is_object())
        for (auto& [k, v] : stitch_fields.items()) rec[k] = v;
      info = rec;
    }
  } catch (...) {
    log("mcp: scroll capture info failed: " + describe(std::current_exception()), "warning");
  }

  std::optional<fs::path> saved;
  try {
    // A throw and an empty result are treated alike: without a file there is nothing to record,
    // and the agent gets a failure even though the window was scrolled.
    saved = veltrin::save_capture(image, job.save_dir, std::nullopt, std::nullopt, tier, width_only);
  } catch (...) {
    log("mcp: scroll capture save failed: " + describe(std::current_exception()), "warning");
  }
  if (!saved) return Json{{"ok", false}, {"message", "VeltrinVoice couldn't save the captured image."}};
  const std::string path = saved->string();

  const std::string app = win.name;
  const std::string toast = mode == "full" ? bridge_toast_text(job.client) + " captured the whole page of " + LQ +
                                                 bridge_toast_text(label) + RQ + pages_note + "."
                                           : bridge_toast_text(job.client) + " scrolled " + LQ +
                                                 bridge_toast_text(label) + RQ + " and captured it.";
  // Queued before the result is returned, so the history entry goes ahead of the ticket being
  // settled and ahead of the posted busy reset.
  _bridge_post(job.gate, [path, info, app, client = job.client, toast](FloatingButton& b) {
    b._bridge_record_agent_capture(path, info, app, client, "scrolled", toast);
  });
  log("mcp: scroll_and_capture (" + mode + ", source=" + source + ") delivered to " + job.client);

  Json out{{"ok", true}, {"window", label}, {"focused", job.focused}};
  for (auto& [k, v] : mode_fields.items()) out[k] = v;
  const Json cap = bridge_wire::_bridge_capture_dict("", path, {}, app, info, true, std::nullopt, image);
  // Written last, so on a shared key the capture description replaces what was set above.
  if (cap.is_object())
    for (auto& [k, v] : cap.items()) out[k] = v;
  return out;
}

void FloatingButton::_bridge_scroll_progress_ui(const std::string& client, const std::string& label, int pages) {
  // Pushed forward from now on every report, so the pulse lasts while screens keep coming and
  // fades about 1.5 s after the last one.
  _capture_pulse_until = _monotonic() + SCROLL_PULSE_EXTEND_MS / 1000.0;
  _capture_pulse_armed = false;
  _wake();
  _kick_tick();
  _toast(q(bridge_toast_text(who_asks(client)) + " is capturing the whole page of " + LQ + bridge_toast_text(label) +
           RQ + "\xE2\x80\xA6 " + std::to_string(pages) + " screens"),
         6000);
}

// Asks a running scroll to end and waits at most `limit_s` seconds for it. With none running it
// returns straight away.
void FloatingButton::_stop_scroll_for_quit(double limit_s) {
  const auto shared = _bridge_scroll_shared;
  // Raised before the wait, because a whole-page worker looks at it between its steps and can then
  // finish within the limit.
  shared->quitting = true;
  std::unique_lock l(shared->mutex);
  // The mutex is released while waiting, which lets the worker take it to lower the count.
  const bool ended = shared->cv.wait_for(l, std::chrono::duration<double>(limit_s), [&] { return shared->running <= 0; });
  l.unlock();
  if (ended) return;
  // It touches nothing of the button's; the process ends before it does rather than the quit
  // waiting on a save in progress.
  log("mcp: a scroll capture was still running at quit", "warning");
  // Moved into a heap object that is never destroyed, because destroying or reassigning the member
  // would join the thread and hold up the quit.
  new util::NamedThread(std::move(_bridge_scroll_thread));  // never joined, by design
}

// ---- Showing and focusing -----------------------------------------------------------------------

Json FloatingButton::_bridge_show(const std::string& path, const std::string& client_in, bool quiet) {
  const std::string client = who_asks(client_in);
  // Checks the path and resolves it. An empty path is passed on too, and only when that finds
  // nothing is the agent told there is no capture yet.
  const std::optional<std::string> real = _bridge_capture_path(path);
  if (!real)
    return Json{{"ok", false},
                {"message", path.empty() ? std::string("No capture yet \xE2\x80\x94 nothing to show.") : NOT_A_CAPTURE}};
  // Only the resolved path that passed the check goes to the viewer, so a link swapped in after
  // the check cannot send it elsewhere.
  try {
    const QUrl url = QUrl::fromLocalFile(q(*real));
    // `_open_url`, when set, takes the place of the desktop's own opener. A false result is thrown
    // so that it shares the failure answer below.
    if (!(_open_url ? _open_url(url) : QDesktopServices::openUrl(url)))
      throw std::runtime_error("the desktop has no viewer for it");
  } catch (...) {
    return Json{{"ok", false}, {"message", "VeltrinVoice couldn't open the image: " + describe(std::current_exception())}};
  }
  // `_bridge_annotate` asks for quiet because its own toast already says the copy was opened.
  if (!quiet) _toast(q(bridge_toast_text(client) + " opened a capture in your image viewer."), 5000);
  log("mcp: show_capture for " + client + ": " + fs::u8path(*real).filename().string());
  return Json{{"ok", true}, {"path", *real}};
}

// Runs the same busy check as a capture, so an agent can't pull another window forward while the
// user is dictating or picking a capture.
Json FloatingButton::_bridge_focus_window(const std::string& query, const std::string& client_in) {
  const std::string client = who_asks(client_in);
  if (std::string busy = _bridge_busy_reason(); !busy.empty()) return Json{{"ok", false}, {"message", busy}};
  std::shared_ptr<winsys::WindowSystem> ws;
  bool can = false;
  try {
    ws = winsys::current();
    can = ws && ws->can_focus_window();
  } catch (...) {
    can = false;
  }
  if (!can) return Json{{"ok", false}, {"message", "Bringing a window to the front isn't available on this system."}};
  auto [row, why] = _bridge_resolve_window(query);
  if (!row) return Json{{"ok", false}, {"message", why}};
  const std::string label = mcp_bridge::window_label(row_json(*row));
  // Nullopt and a denied attempt both become false. The answer is still `ok`, since the window was
  // found; `focused` tells the agent whether it came to the front.
  const bool focused = _bridge_focus_now(ws.get(), *row).value_or(false);
  const std::string l = LQ + bridge_toast_text(label) + RQ;
  _toast(q(focused ? bridge_toast_text(client) + " brought " + l + " to the front."
                   : bridge_toast_text(client) + " tried to bring " + l + " to the front \xE2\x80\x94 the system denied it."),
         5000);
  log("mcp: focus_window " + label + " for " + client + ": " + (focused ? "true" : "false"));
  return Json{{"ok", true}, {"window", label}, {"focused", focused}};
}

// ---- Mark-up (connection thread) ----------------------------------------------------------------

Json FloatingButton::_bridge_annotate(const std::shared_ptr<SignalGate>& gate, const Json& spec,
                                      const std::string& client_in) {
  // Works off the button's thread: it hops over to the button for each thing only the button
  // knows, and does the drawing here so the interface isn't held up.
  const std::string client = who_asks(client_in);
  const std::string asked = text_at(spec, "path");
  // Shared with the lambda, as in the scroll worker's `grab`, so a lambda that runs after the wait
  // has ended still writes to live memory.
  auto source = std::make_shared<std::optional<std::string>>();
  bool ran = false;
  try {
    ran = _bridge_marshal_via(gate, [source, asked](FloatingButton& b) { *source = b._bridge_capture_path(asked); },
                              std::nullopt);
  } catch (...) {
    ran = false;
  }
  if (!ran || !*source)
    return Json{{"ok", false},
                {"message", asked.empty() ? std::string("No capture yet \xE2\x80\x94 nothing to mark up.") : NOT_A_CAPTURE}};
  const std::string src = **source;

  // The source's record and app name only enrich the new entry. If fetching them fails the mark-up
  // goes on with null info and an empty name.
  auto found = std::make_shared<std::pair<Json, std::string>>(nullptr, std::string());
  try {
    if (!_bridge_marshal_via(gate, [found, src](FloatingButton& b) { *found = b._bridge_info_for_path(src); },
                             std::nullopt))
      *found = {nullptr, std::string()};
  } catch (...) {
    *found = {nullptr, std::string()};
  }
  const Json source_info = found->first.is_object() ? found->first : Json();
  const std::string app = found->second;

  // Says which pixels the marks are measured in: the saved file's, or those of the copy the agent
  // was sent. Anything but "wire" means the file.
  const std::string coord_space = text_at(spec, "coord_space", "file") == "wire" ? "wire" : "file";
  Json wire_size = nullptr;
  // The copy may be smaller than the file, so its size is needed to scale marks. A mark at x 100
  // on a copy 800 wide falls at 200 on a file 1600 wide.
  if (coord_space == "wire") {
    // Only the size of the agent's copy matters; its pixels are not decoded beyond that.
    const Json wire = bridge_wire::_bridge_wire_encode(src);
    if (wire.value("width", Json()).is_number_integer() && wire.value("height", Json()).is_number_integer())
      wire_size = Json::array({wire["width"], wire["height"]});
  }
  const Json marks = spec.is_object() && spec.contains("marks") ? spec["marks"] : Json::array();
  const Json result =
      veltrin::annotate::annotate_file(fs::u8path(src), marks, coord_space, wire_size, capture_folder(), source_info);
  // A failed mark-up stops here, before anything is shown or added to the history, and passes on
  // the annotator's message if it gave one.
  if (!result.is_object() || !result.value("ok", false)) {
    const std::string msg = text_at(result, "message");
    return Json{{"ok", false}, {"message", msg.empty() ? std::string("Nothing was drawn.") : msg}};
  }
  const std::string new_path = text_at(result, "path");
  const Json new_info = result.value("info", Json());
  // Adds up the per-kind counts: 2 of one kind and 1 of another give 3. Entries that aren't
  // integers are skipped.
  int count = 0;
  if (result.contains("counts") && result["counts"].is_object())
    for (auto& [k, v] : result["counts"].items())
      if (v.is_number_integer()) count += v.get<int>();

  bool shown = false;
  // Opening the copy is a bonus: if the viewer or the hop to the button fails, `shown` stays false
  // and the mark-up still counts as done.
  if (flag_at(spec, "show", false)) {
    auto answer = std::make_shared<Json>(nullptr);
    try {
      _bridge_marshal_via(gate, [answer, new_path, client](FloatingButton& b) {
        *answer = b._bridge_show(new_path, client, true);
      }, std::nullopt);
    } catch (...) {
      *answer = nullptr;
    }
    shown = answer->is_object() && answer->value("ok", false);
  }
  // Worded after the attempt to open, so the toast can say whether the copy was shown. One mark
  // reads "1 mark", any other number takes the plural.
  const std::string toast = bridge_toast_text(client) + " marked up a copy of a capture (" + std::to_string(count) +
                            " mark" + (count == 1 ? "" : "s") + ")" + (shown ? " and opened it." : ".");
  _bridge_post(gate, [new_path, new_info, app, client, toast](FloatingButton& b) {
    b._bridge_record_agent_capture(new_path, new_info, app, client, "annotated", toast);
  });
  log("mcp: annotate_capture for " + client + ": " + std::to_string(count) + " marks \xE2\x86\x92 " +
      fs::u8path(new_path).filename().string());
  // `source_path` is the capture that was marked up; the new copy's own details come from the
  // capture description merged in below.
  Json out{{"ok", true}, {"marks", count}, {"shown", shown}, {"source_path", src}};
  const Json cap = bridge_wire::_bridge_capture_dict("", new_path, {}, app, new_info, true);
  if (cap.is_object())
    for (auto& [k, v] : cap.items()) out[k] = v;
  return out;
}

}  // namespace vv::app
