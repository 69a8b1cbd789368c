// The button as the host of the capture tool: the adapter, the capture shortcuts and clicks,
// the mirror of the tool's state on the pill, the delivery (to an agent that asked, else into
// the target), the status line, the windows kept out of the frozen screen, the remembered
// region and window-snap preference, and the history entry of a capture.
#include "veltrinvoice/app/capture/capture_host.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "veltrinvoice/app/capture/capture_ticket.h"
#include "veltrinvoice/app/config/config_rules.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/button/live_caption.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/stt/audio_recorder.h"
#include "veltrinvoice/ui/qt_text.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/failure.h"

namespace vv::app {

namespace {

using ui::q;

// How far around each hidden window the screen is read: the ring tells a cleared hole from a
// place that is black anyway.
constexpr int SPOT_RING = 3;

// What the screen shows at each spot (logical desktop coordinates); a null image where a spot
// lies on no screen or the platform gives no grab.
std::vector<QImage> shoot_spots(const std::vector<QRect>& spots) {
  std::vector<QImage> out;
  out.reserve(spots.size());
  for (const QRect& r : spots) {
    QScreen* screen = QGuiApplication::screenAt(r.center());
    if (!screen) {
      out.emplace_back();
      continue;
    }
    const QRect g = screen->geometry();
    out.push_back(screen->grabWindow(0, r.x() - g.x(), r.y() - g.y(), r.width(), r.height()).toImage());
  }
  return out;
}

std::string capture_rtrim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\f' || s.back() == '\v'))
    s.pop_back();
  return s;
}

const util::Json& doc_field(const util::Json& doc, const char* key) {
  static const util::Json null_value;
  if (!doc.is_object()) return null_value;
  auto it = doc.find(key);
  return it == doc.end() ? null_value : *it;
}

bool window_snap_of(const util::Json& block) {
  const util::Json& v = doc_field(block, "window_snap");
  return v.is_null() ? true : util::truthy(v);
}

using util::describe;

}  // namespace

bool detail::cleared_hole(const QImage& shot, const QImage& covered, const QRect& area, const QRect& spot,
                          const std::vector<QRect>& spots) {
  const QImage img = shot.convertToFormat(QImage::Format_RGB32);
  if (img.isNull()) return false;
  const QImage before = covered.size() == shot.size() ? covered.convertToFormat(QImage::Format_RGB32) : QImage();
  int ring = 0, ring_lit = 0, cleared = 0;
  for (int y = 0; y < img.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    const auto* was = before.isNull() ? nullptr : reinterpret_cast<const QRgb*>(before.constScanLine(y));
    for (int x = 0; x < img.width(); ++x) {
      const bool black = !(qRed(line[x]) | qGreen(line[x]) | qBlue(line[x]));
      const QPoint at(area.x() + x, area.y() + y);
      if (spot.contains(at)) {
        if (black) {
          ++cleared;
        } else if (!was || was[x] != line[x]) {
          return false;  // something painted there since our window went
        }
      } else if (std::none_of(spots.begin(), spots.end(), [&](const QRect& r) { return r.contains(at); })) {
        ++ring;
        if (!black) ++ring_lit;
      }
    }
  }
  return cleared > 0 && ring > 0 && ring_lit * 10 >= ring * 9;
}

// ---- Adapter --------------------------------------------------------------------------------

namespace detail {

VeltrinHostAdapter::VeltrinHostAdapter(FloatingButton& button) : _button(button) {
  prepare_capture = [this] { _button._prepare_for_capture(); };
  end_capture_prep = [this] { _button._end_capture_prep(); };
  overlays_dismissed = [this](const winsys::TargetRef& was) { _button._hand_back_focus(was); };
  remember_region = [this](const util::Json& region) { _button._remember_veltrin_region(region); };
  set_window_snap = [this](bool enabled) { _button._set_veltrin_window_snap(enabled); };
  remember_capture_info = [this](const util::Json& info) {
    _button._veltrin_pending_info = info.is_object() ? info : util::Json(nullptr);
  };
}

void VeltrinHostAdapter::start_voice() {
  _stopped = false;
  _early.reset();
  // Throws what the recorder throws: the caller decides what a failed start means.
  const bool started = _button.recorder && _button.recorder->start_recording();
  _take_refused = !started;
  if (!started) log("veltrin: the voice note's take did not start \xE2\x80\x94 the capture goes on without it", "warning");
}

void VeltrinHostAdapter::stop_voice() {
  if (_button.recorder) _button.recorder->stop_recording();
  const bool first = !_stopped;
  _stopped = true;
  if (!first || (!_take_refused && !_early)) return;
  // No take, or one that already ended: no transcription is coming, so hand back the one the
  // tool waits for (empty for a refused take). Queued, so it arrives after the tool has entered
  // PROCESSING.
  const std::string text = _early.value_or("");
  _take_refused = false;
  _early.reset();
  QPointer<FloatingButton> button(&_button);
  QMetaObject::invokeMethod(
      &_button,
      [button, text] {
        if (button) button->_capture_on_transcription(text);
      },
      Qt::QueuedConnection);
}

void VeltrinHostAdapter::hold_early_transcript(const std::string& text) {
  if (_stopped || _take_refused) return;
  log("veltrin: the voice note's take ended before the capture did", "debug");
  _early = text;
}

bool VeltrinHostAdapter::wants_auto_insert() { return settings()->INSERT_MODE != "clipboard"; }

void VeltrinHostAdapter::add_entry(const veltrin::VeltrinEntry& entry) { _button._add_veltrin_entry(entry); }

void VeltrinHostAdapter::set_status(const std::string& text, bool blocked_elevated, bool notify) {
  _button._veltrin_status(text, blocked_elevated, notify);
}

void VeltrinHostAdapter::on_state_change(veltrin::VeltrinState state) { _button._on_veltrin_state(state); }

}  // namespace detail

// ---- The tool as the button sees it -----------------------------------------------------------

CaptureController::CaptureController(FloatingButton& button, veltrin::VeltrinConfig config,
                                     veltrin::ControllerOptions options)
    : _adapter(std::make_unique<detail::VeltrinHostAdapter>(button)),
      _controller(std::make_unique<veltrin::VeltrinController>(*_adapter, std::move(config), std::move(options))) {}

CaptureController::~CaptureController() = default;

veltrin::VeltrinConfig veltrin_config_from_settings(const Settings& s) {
  veltrin::VeltrinConfig c;
  c.hotkey = s.VELTRIN_HOTKEY;
  c.delivery = s.VELTRIN_DELIVERY;
  c.auto_paste_image = s.VELTRIN_AUTO_PASTE;
  const util::Json& dir = doc_field(s.VELTRIN, "save_dir");
  if (dir.is_string() && !dir.get_ref<const std::string&>().empty()) c.save_dir = dir.get<std::string>();
  c.quality = s.VELTRIN_QUALITY;
  const auto region = sanitize_veltrin_region(doc_field(s.CONFIG, "veltrin_last_region"));
  c.last_region = region ? *region : util::Json(nullptr);
  c.window_snap = window_snap_of(s.VELTRIN);
  return c;
}

void install_capture_controller(FloatingButton& button, veltrin::ControllerOptions options) {
  if (!options.deliver_fn)
    options.deliver_fn = [b = &button](const std::string& text, const std::string& image_path,
                                       const winsys::TargetRef& target, const veltrin::DeliverKeywords& kw) {
      return b->_veltrin_deliver(text, image_path, target, kw);
    };
  button._veltrin = std::make_unique<CaptureController>(button, veltrin_config_from_settings(*settings()),
                                                        std::move(options));
}

// ---- Construction and settings ------------------------------------------------------------------

void FloatingButton::_create_veltrin() {
  install_capture_controller(*this);
  // Old captures go, except those the restored history still shows.
  std::vector<std::filesystem::path> keep;
  for (const auto& e : _history)
    if (e.image_path && !e.image_path->empty()) keep.push_back(std::filesystem::u8path(*e.image_path));
  const std::optional<std::string> save_dir = _veltrin_controller()->config().save_dir;
  _veltrin_cleanup = util::NamedThread("VeltrinCleanup", [save_dir, keep = std::move(keep)] {
    const int removed = veltrin::VeltrinController::cleanup_storage(save_dir, keep);
    if (removed > 0) log("Capture cleanup: removed " + std::to_string(removed) + " old capture(s)");
  });
}

veltrin::VeltrinController* FloatingButton::_veltrin_controller() {
  auto* view = dynamic_cast<CaptureController*>(_veltrin.get());
  return view ? &view->controller() : nullptr;
}

void FloatingButton::_apply_veltrin_settings() {
  if (auto* c = _veltrin_controller()) c->set_config(veltrin_config_from_settings(*settings()));
}

// ---- Shortcuts and clicks -----------------------------------------------------------------------

void FloatingButton::_on_veltrin_hotkey_toggle() { _veltrin_hotkey(true); }
void FloatingButton::_on_veltrin_silent_hotkey_toggle() { _veltrin_hotkey(false); }

void FloatingButton::_veltrin_hotkey(bool with_voice) {
  const bool active = _veltrin && _veltrin->active();
  log(std::string("Zori & Vodaz requested (") + (with_voice ? "with voice" : "without voice") +
      ", state=" + _state.str() + ", capture=" + (active ? "active" : "idle") + ")");
  _wake();
  if (_active_context_menu && _active_context_menu->isVisible()) _active_context_menu->close();
  if (_history_menu && _history_menu->isVisible()) _history_menu->close();
  if (!_veltrin) return;
  if (active) {
    _veltrin->toggle(with_voice);  // finishes a selecting capture; ignored while processing
    return;
  }
  if (_state != "ready") {
    log("Zori & Vodaz ignored \xE2\x80\x94 the app is busy (" + _state.str() + ")");
    return;
  }
  try {
    _veltrin->toggle(with_voice);
  } catch (...) {
    // The voice note's take failed to start: the capture never began, and the app goes on.
    const std::string why = describe(std::current_exception());
    log("veltrin: the capture could not start: " + why, "warning");
    setToolTip(q("Couldn't start Zori & Vodaz \xE2\x80\x94 the microphone didn't start"));
    _toast(q("Couldn't start Zori & Vodaz \xE2\x80\x94 the microphone didn't start."), 6500);
  }
}

// The spoken note, after the dictation router's text passes.
void FloatingButton::_capture_on_transcription(const std::string& text) {
  if (!_veltrin) return;
  auto* view = dynamic_cast<CaptureController*>(_veltrin.get());
  const bool before_finish =
      view && (view->controller().state() == veltrin::VeltrinState::SELECTING || view->controller().starting());
  if (before_finish && view->controller().with_voice()) {
    view->adapter().hold_early_transcript(text);
    return;
  }
  _veltrin->on_transcription(text);
}

// ---- State mirror -------------------------------------------------------------------------------

void FloatingButton::_on_veltrin_state(veltrin::VeltrinState state) {
  using veltrin::VeltrinState;
  if (state == VeltrinState::SELECTING) {
    // The first selection of this capture (a voice note switched on repeats it).
    if (!_state_before_capture) _state_before_capture = _state.str();
    _spinner = 0;
    _veltrin_last_pasted = false;
    _bridge_capture_started_at = _monotonic();
    // Whatever an earlier capture's spoken note left here belongs to that capture.
    _cur_meta = util::Json::object();
    if (_veltrin && _veltrin->with_voice()) {
      _wave_levels.assign(WAVE_BARS, 0.0);
      _state = "recording";
    } else {
      _state = "processing";
    }
  } else if (state == VeltrinState::PROCESSING) {
    _spinner = 0;
    _state = "processing";
  } else {
    // Back to what the button was: a model that is loading, or failed to, still is.
    const std::string before = std::exchange(_state_before_capture, std::nullopt).value_or("ready");
    _state = before == "loading" || before == "downloading" || before == "error" ? before : "ready";
    if (std::shared_ptr<CaptureTicket> ticket = std::exchange(_bridge_capture_ticket, nullptr)) {
      if (!ticket->is_set()) {
        // The capture ended without reaching the agent: cancelled, or nothing was captured.
        _bridge_decline_until = _monotonic() + BRIDGE_DECLINE_COOLDOWN_S;
        ticket->resolve(util::Json{{"ok", false}, {"message", "The user declined the capture."}});
        log("mcp: request_capture declined by the user");
      }
    }
  }
  if (state != VeltrinState::IDLE) raise();
  log("Zori & Vodaz: " + std::string(veltrin::state_text(state)) + " (button " + _state.str() + ")", "debug");
  _kick_tick();
  update();
}

// ---- Delivery and status ------------------------------------------------------------------------

veltrin::DeliveryResult FloatingButton::_veltrin_deliver(const std::string& text, const std::string& image_path,
                                                         const winsys::TargetRef& target_ref,
                                                         const veltrin::DeliverKeywords& keywords) {
  if (std::shared_ptr<CaptureTicket> ticket = std::exchange(_bridge_capture_ticket, nullptr)) {
    const util::Json& app = doc_field(_cur_meta, "app");
    const util::Json record =
        _bridge_capture_dict(text, image_path, app.is_string() ? app.get<std::string>() : std::string(),
                             _veltrin_pending_info);
    util::Json answer = util::Json{{"ok", true}};
    if (record.is_object())
      for (const auto& [k, v] : record.items()) answer[k] = v;
    ticket->resolve(std::move(answer));
    const std::string agent = _bridge_capture_client.empty() ? std::string("an MCP client") : _bridge_capture_client;
    _bridge_entry_agent = agent;
    _bridge_status_override = ticket->abandoned()
                                  ? "Capture saved to History \xE2\x80\x94 the AI app stopped waiting, but can fetch "
                                    "it with get_last_capture"
                                  : "Sent to " + agent;
    log("mcp: request_capture delivered to " + agent + " (abandoned=" + (ticket->abandoned() ? "true" : "false") +
        ", image=" + (image_path.empty() ? "false" : "true") + ")");
    veltrin::DeliveryResult r;
    r.delivered = "agent";
    r.needs_manual_paste = false;
    return r;
  }
  veltrin::DeliveryResult r = veltrin::default_deliver(text, image_path, target_ref, keywords);
  if (!image_path.empty()) {
    try {
      _bridge_publish_capture(text, image_path);
    } catch (...) {
      log("mcp: capture stream publish failed: " + describe(std::current_exception()), "warning");
    }
  }
  return r;
}

void FloatingButton::_veltrin_status(const std::string& text, bool blocked_elevated, bool notify) {
  const std::string override_text = std::exchange(_bridge_status_override, std::string());
  if (!override_text.empty()) {
    _veltrin_last_pasted = false;
    setToolTip(q(override_text));
    _toast(q(override_text), 4500);
    return;
  }
  _veltrin_last_pasted = !notify;
  setToolTip(q(text));
  if (!notify) return;  // a clean paste shows in the user's own window
  if (blocked_elevated)
    _elevated_toast();
  else
    _toast(q(text), 6500);
}

// ---- Own windows out of the grab ----------------------------------------------------------------

std::vector<QWidget*> FloatingButton::_capture_own_windows() {
  std::vector<QWidget*> out{this};
  for (QWidget* w : std::initializer_list<QWidget*>{_hover_tab, _mode_tab, _hint, _caption.get()})
    if (w) out.push_back(w);
  return out;
}

void FloatingButton::_prepare_for_capture() {
  _capture_hidden.clear();
  std::shared_ptr<winsys::WindowSystem> ws;
  try {
    ws = winsys::current();
  } catch (...) {
    ws = nullptr;
  }
  std::vector<QWidget*> to_hide;
  for (QWidget* w : _capture_own_windows()) {
    if (!w->isVisible()) continue;
    const std::uintptr_t handle = w->windowHandle() ? static_cast<std::uintptr_t>(w->internalWinId()) : 0;
    bool excluded = false;
    if (handle && ws) {
      try {
        excluded = ws->exclude_from_capture(handle, true);
      } catch (...) {
        excluded = false;
      }
    }
    // Where the window system cannot leave a window out of a grab, it is not on screen for it.
    if (!excluded) to_hide.push_back(w);
  }
  std::vector<QRect> spots;
  for (QWidget* w : to_hide) spots.push_back(w->frameGeometry());
  std::vector<QRect> areas;
  for (const QRect& r : spots) {
    QRect area = r.adjusted(-SPOT_RING, -SPOT_RING, SPOT_RING, SPOT_RING);
    if (QScreen* screen = QGuiApplication::screenAt(r.center())) area = area.intersected(screen->geometry());
    areas.push_back(area);
  }
  const std::vector<QImage> covered = shoot_spots(areas);
  for (QWidget* w : to_hide) {
    w->hide();
    _capture_hidden.emplace_back(w);
  }
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  if (_capture_hidden.empty()) return;
  QGuiApplication::sync();
  _await_uncovered(spots, areas, covered);
}

// The hidden windows are gone once the window server has seen that, but their spots show what
// lies beneath only after its application has repainted them, in its own time: without a
// compositor nothing keeps those pixels: the old ones (our windows) stay, or the server clears
// the spot to black, until then. So the grab waits until every spot differs from what our
// windows showed there, is no longer a cleared hole, and has held still for one step, looking
// in short steps. Nothing queued runs meanwhile (a click's release or a tick could undo what the
// start has set up); the wait is bounded, so a window beneath that never repaints, or keeps
// moving, cannot hold a capture back.
void FloatingButton::_await_uncovered(const std::vector<QRect>& spots, const std::vector<QRect>& areas,
                                      const std::vector<QImage>& covered) {
  QElapsedTimer clock;
  clock.start();
  const bool readable = !covered.empty() && std::none_of(covered.begin(), covered.end(),
                                                          [](const QImage& i) { return i.isNull(); });
  std::vector<QImage> previous;
  std::optional<qint64> uncovered_at;
  int unchanged_for = 0;
  while (!_quitting) {
    std::this_thread::sleep_for(std::chrono::milliseconds(CAPTURE_SETTLE_STEP_MS));
    const qint64 waited = clock.elapsed();
    if (!readable) {
      // The screen cannot be read here (no grab on this platform): a short blind wait.
      if (waited >= _capture_hide_settle_ms) break;
      continue;
    }
    std::vector<QImage> now = shoot_spots(areas);
    bool uncovered = now.size() == covered.size();
    for (std::size_t i = 0; uncovered && i < now.size(); ++i)
      uncovered = !now[i].isNull() && now[i] != covered[i] &&
                  !detail::cleared_hole(now[i], covered[i], areas[i], spots[i], spots);
    const bool same = now == previous;
    const bool still = uncovered && same;
    // A window that showed nothing of its own there (fully transparent at that spot) leaves the
    // very picture it covered: once that has held for a while it is what lies beneath.
    const bool as_covered = now == covered;
    unchanged_for = same && as_covered ? unchanged_for + CAPTURE_SETTLE_STEP_MS : 0;
    previous = std::move(now);
    if (uncovered && !uncovered_at) uncovered_at = waited;
    if (still || unchanged_for >= CAPTURE_SETTLE_MOVING_MS) break;
    if (uncovered_at && waited - *uncovered_at >= CAPTURE_SETTLE_MOVING_MS) break;
    if (waited >= _capture_settle_max_ms) {
      log("capture: the screen beneath the button did not repaint within " + std::to_string(waited) +
              " ms; grabbing it as it is",
          "warning");
      break;
    }
  }
}

// The overlays took the keyboard focus. Once they close, the window manager gives it back to the
// window beneath, but some leave it nowhere when the overlays go quickly (a capture declined at
// once): typing then reaches no window until the user clicks one. So the button watches for a
// while; if the focus is still nobody's (or on a window of ours that is gone), the window that
// had it when the capture began gets it back. A focus the window manager placed is left alone.
void FloatingButton::_hand_back_focus(const winsys::TargetRef& was_focused) {
  const auto* handle = std::get_if<std::int64_t>(&was_focused);
  if (!handle || *handle <= 0) return;
  const std::int64_t window = *handle;
  auto waited = std::make_shared<int>(0);
  auto* timer = new QTimer(this);
  timer->setInterval(FOCUS_RETURN_STEP_MS);
  connect(timer, &QTimer::timeout, this, [this, timer, waited, window] {
    *waited += FOCUS_RETURN_STEP_MS;
    std::shared_ptr<winsys::WindowSystem> ws;
    try {
      ws = winsys::current();
    } catch (...) {
      ws = nullptr;
    }
    bool nowhere = false;
    try {
      const auto fg = ws ? ws->foreground_app() : std::nullopt;
      nowhere = !fg || (fg->pid && *fg->pid == QCoreApplication::applicationPid() && !QGuiApplication::focusWindow());
    } catch (...) {
      nowhere = false;
    }
    if (!nowhere || !ws) {
      timer->deleteLater();
      return;
    }
    if (*waited < FOCUS_RETURN_GRACE_MS) return;
    timer->deleteLater();
    try {
      if (!ws->can_focus_window()) return;
      winsys::WindowRow row;
      row.handle = window;
      const bool ok = ws->focus_window(row);
      log(std::string("veltrin: the focus went nowhere after the capture closed \xE2\x80\x94 ") +
          (ok ? "handed back to the window it came from" : "the window it came from could not take it"));
    } catch (...) {
      log("veltrin: handing the focus back failed: " + describe(std::current_exception()), "warning");
    }
  });
  timer->start();
}

void FloatingButton::_end_capture_prep() {
  std::shared_ptr<winsys::WindowSystem> ws;
  try {
    ws = winsys::current();
  } catch (...) {
    ws = nullptr;
  }
  for (QWidget* w : _capture_own_windows()) {
    const std::uintptr_t handle = w->windowHandle() ? static_cast<std::uintptr_t>(w->internalWinId()) : 0;
    if (!handle || !ws) continue;
    try {
      ws->exclude_from_capture(handle, false);
    } catch (...) {
    }
  }
  for (const QPointer<QWidget>& w : _capture_hidden) {
    try {
      if (w) w->show();
    } catch (...) {
    }
  }
  _capture_hidden.clear();
}

// ---- Remembered region and window snap ----------------------------------------------------------

void FloatingButton::_remember_veltrin_region(const util::Json& region) {
  const auto clean = sanitize_veltrin_region(region);
  const util::Json value = clean ? *clean : util::Json(nullptr);
  util::Json doc = settings()->CONFIG;
  if (!doc.is_object()) doc = util::Json::object();
  if (doc_field(doc, "veltrin_last_region") == value) return;  // unchanged: no write
  doc["veltrin_last_region"] = value;
  if (auto* c = _veltrin_controller()) c->config().last_region = value;
  replace_config(std::move(doc));  // a failed write is logged by the save
}

void FloatingButton::_set_veltrin_window_snap(bool enabled) {
  const auto s = settings();
  if (window_snap_of(s->VELTRIN) == enabled) return;
  util::Json block = s->VELTRIN.is_object() ? s->VELTRIN : util::Json::object();
  block["window_snap"] = enabled;
  util::Json doc = s->CONFIG.is_object() ? s->CONFIG : util::Json::object();
  doc["veltrin"] = block;
  rebind_settings([&](Settings& x) {
    x.VELTRIN = block;
    x.CONFIG = doc;
  });
  if (auto* c = _veltrin_controller()) c->config().window_snap = enabled;
  save_config(doc);
}

// ---- History entry ------------------------------------------------------------------------------

void FloatingButton::_add_veltrin_entry(const veltrin::VeltrinEntry& entry) {
  const bool has_image = entry.image_path && !entry.image_path->empty();
  _veltrin_last_image = has_image ? *entry.image_path : std::string();
  util::Json meta = _cur_meta.is_object() ? _cur_meta : util::Json::object();
  if (_veltrin_pending_info.is_object() && has_image) meta["capture"] = _veltrin_pending_info;
  if (!_bridge_entry_agent.empty()) {
    meta["agent"] = _bridge_entry_agent;
    if (!_bridge_entry_agent_mode.empty()) meta["agent_mode"] = _bridge_entry_agent_mode;
  }
  // One-shot: whether this entry used them or not.
  _veltrin_pending_info = nullptr;
  _bridge_entry_agent.clear();
  _bridge_entry_agent_mode.clear();

  HistoryEntry h;
  h.text = capture_rtrim(entry.text);
  h.kind = "veltrin";
  if (has_image) h.image_path = *entry.image_path;
  h.meta = std::move(meta);
  _veltrin_last_entry_id = _insert_history_entry(std::move(h));
  _refresh_history_if_open();
  update();
}

}  // namespace vv::app
