// The button as a window: construction in its fixed order, its size per layout and scale,
// the remembered position and how it survives displays coming and going, and its opacity.
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "veltrinvoice/app/config/config_rules.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/history/history_thumbs.h"
#include "veltrinvoice/bridge/mcp_clients.h"
#include "veltrinvoice/app/button/native_geometry.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/app/config/voice_modes.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/stt/audio_recorder.h"
#include "veltrinvoice/text/vocabulary.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/util/rounding.h"
#include "veltrinvoice/util/thread.h"
#include "veltrinvoice/winsys/window_shape.h"

namespace vv::app {

namespace {

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int rnd(double v) { return static_cast<int>(util::round_half_even(v)); }

// Desktop coordinates far beyond any screen are as good as "off screen"; keeping them inside
// a sane range keeps the integer arithmetic of placement from overflowing.
int sane_coordinate(std::int64_t v) {
  constexpr std::int64_t LIMIT = 1'000'000'000;
  return static_cast<int>(std::clamp<std::int64_t>(v, -LIMIT, LIMIT));
}

}  // namespace

FloatingButton::FloatingButton(ButtonOptions options, QWidget* parent)
    : QWidget(parent), ButtonHistory(this), _options(std::move(options)) {
  qRegisterMetaType<BridgeCallable>();
  _monotonic = _options.monotonic ? _options.monotonic : steady_seconds;

  // 1. Appearance from the settings globals.
  const auto s = settings();
  _scale = s->BUTTON_SCALE;
  _layout_dir = s->BUTTON_LAYOUT;
  _opacity = s->BUTTON_OPACITY;
  _idle_fade = s->BUTTON_IDLE_FADE;
  _is_wayland = _options.wayland ? *_options.wayland : app::_is_wayland();

  // 2. The history, before any satellite exists (empty unless it is kept on disk).
  _history = _load_persisted_history();

  // 3. Push-to-talk settings.
  _ptt_mode = s->HOTKEY_MODE;
  _ptt_hold_ms = s->HOTKEY_HOLD_MS;

  // 4. Satellites, before the button's own window flags.
  _hover_tab = new HoverTab(_scale);
  connect(_hover_tab, &HoverTab::clicked, this, [this] { _open_history_popup(); });
  _hover_tab->set_count(_history_count());
  _mode_tab = new ModeTab(_scale);
  _mode_tab->set_color(QString::fromStdString(voice_mode_active().value("color", std::string(C_ACCENT))));
  connect(_mode_tab, &ModeTab::clicked, this, [this] { _open_mode_popup(); });
  _hint = new HoverHint();
  connect(_hover_tab, &HoverTab::hover_changed, this, [this](bool h) { _on_history_hover(h); });
  connect(_mode_tab, &ModeTab::hover_changed, this, [this](bool h) { _on_mode_hover(h); });

  // 6. The window: a frameless tool window above everything that never takes the focus
  // from the application the user dictates into.
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  winsys::keep_outline(this, [this] { return scaled_outline(_layout().pill, PILL_R, _scale == 0.0 ? 1.0 : _scale); });
  // Qt shows tooltips only over the active window, and this one never becomes active: without
  // this the tooltip (what happened to the last take, a download's progress, "click to retry")
  // would never appear.
  setAttribute(Qt::WA_AlwaysShowToolTips);
  setFocusPolicy(Qt::NoFocus);
  resize(_scaled_size());
  _restore_position();
  setStyleSheet(QStringLiteral("QWidget { background: transparent; }"));
  setMouseTracking(true);

  // 8. Theme flips repaint the face.
  connect(&theme::manager(), &theme::detail::ThemeManager::changed, this,
          [this](const QString& effective) { _on_theme_changed(effective); });

  // 9. The user's opacity on the button and both tabs.
  setWindowOpacity(_opacity);
  _hover_tab->setWindowOpacity(_opacity);
  _mode_tab->setWindowOpacity(_opacity);
  _applied_opacity = _opacity;
  _last_wake_t = _monotonic();

  // 11. The recorder and its eight signals come once the button is on screen, with the model
  // load (17-18 below).

  // 12. The button's own signals: listener threads emit them, the slots run here.
  _signal_gate = std::make_shared<SignalGate>();
  _signal_gate->button = this;
  const auto queued = Qt::QueuedConnection;
  connect(this, &FloatingButton::hotkey_pressed, this, &FloatingButton::_on_hotkey_pressed, queued);
  connect(this, &FloatingButton::mode_hotkey_pressed, this, &FloatingButton::_on_mode_hotkey_pressed, queued);
  connect(this, &FloatingButton::cancel_hotkey_pressed, this, &FloatingButton::_on_cancel_hotkey_pressed, queued);
  connect(this, &FloatingButton::veltrin_toggle_requested, this, &FloatingButton::_on_veltrin_hotkey_toggle, queued);
  connect(this, &FloatingButton::veltrin_silent_toggle_requested, this,
          &FloatingButton::_on_veltrin_silent_hotkey_toggle, queued);
  _hotkey_verify_timer.setSingleShot(true);
  connect(&_hotkey_verify_timer, &QTimer::timeout, this, [this] { _verify_hotkey_listener(); });

  // The GUI-thread trampoline: an emit from any thread runs the callable here.
  connect(this, &FloatingButton::_bridge_call, this, [](const BridgeCallable& fn) {
    if (fn) fn();
  });

  // A transcript held back by a live segment's paste goes on once the segments have drained,
  // after the segment handler has returned.
  connect(this, &FloatingButton::live_segments_drained, this, &FloatingButton::_deliver_held_transcripts, queued);

  // Output actions report back here, on the GUI thread; each action gets its lane on first use.
  connect(this, &FloatingButton::action_done, this, &FloatingButton::_on_action_done, Qt::QueuedConnection);
  _action_lanes = std::make_unique<ActionLanes>(
      [this](bool ok, const std::string& label, const std::string& detail, const std::string& entry_id) {
        emit action_done(ok, QString::fromStdString(label), QString::fromStdString(detail),
                         QString::fromStdString(entry_id));
      });

  // AI rewrites report back here, on the GUI thread.
  _wire_enhancer();

  // 14. The capture tool with the button as its host, and the sweep of old captures.
  _create_veltrin();

  // 11 and 17-18. The recorder, its compute device, then the speech model on a background
  // thread, once the button is on screen: choosing the engine asks the speech runtime which
  // accelerators it offers, and loading that runtime (the largest library the program uses)
  // held up the first paint. Until then the button shows its loading look, which takes no
  // click and starts no take.
  if (_options.start_recorder) {
    _after_first_paint([this, device = s->DEVICE] {
      if (_quitting) return;
      _create_recorder();
      if (device != "auto") recorder->set_device(device);
      _start_model_load();
    });
  }

  // 19-20. Shortcuts and the agent bridge.
  _start_global_hotkey_listener();
  _bridge_clients = mcp_bridge::load_clients();
  _bridge_install_tool_ops();
  _apply_bridge_settings();

  // 21. Request files from a second launch or an installer.
  _request_watch = new InstanceRequestWatch(_options.profile_dir.value_or(_user_app_dir()), this);
  _request_watch->is_quitting = [this] { return _quitting; };
  connect(_request_watch, &InstanceRequestWatch::quit_requested, this, [this] { _poll_quit_request(); });
  connect(_request_watch, &InstanceRequestWatch::show_requested, this, [this] { _poll_show_request(); });
  if (_options.arm_request_watch) _arm_quit_request_watch();

  // 22. The tick. It runs from here until the button first comes to rest, and again whenever
  // something time-based is due (button_tick.cpp).
  _timer.setInterval(_options.tick_ms);
  connect(&_timer, &QTimer::timeout, this, [this] { _tick(); });
  _fade_deadline.setSingleShot(true);
  _fade_deadline.setTimerType(Qt::PreciseTimer);
  connect(&_fade_deadline, &QTimer::timeout, this, [this] { _kick_tick(); });
  _tick_wired = true;
  _kick_tick();

  // 23-24. Displays coming and going.
  _screen_reconcile_timer.setSingleShot(true);
  _screen_reconcile_timer.setInterval(_options.screen_reconcile_ms);
  connect(&_screen_reconcile_timer, &QTimer::timeout, this, [this] { _reconcile_screens(); });
  _wire_screen_watch();

  // 25. The tray icon, when the platform has a tray. Asking the platform whether it has one can
  // take long (without a session bus it starts one and waits for it), so that is asked once
  // the button is on screen.
  if (_options.system_tray) {
    _setup_tray();
  } else {
    _after_first_paint([this] {
      if (!_quitting) _setup_tray();
    });
  }
}

void FloatingButton::_after_first_paint(std::function<void()> work) {
  _first_paint_work.push_back(std::move(work));
  if (_first_painted) {
    QTimer::singleShot(0, this, [this] { _run_first_paint_work(); });
    return;
  }
  if (_first_paint_armed) return;
  _first_paint_armed = true;
  // A button nobody shows never paints; one whose window never reaches the screen (no window
  // manager maps it) must still get its model and tray.
  QTimer::singleShot(0, this, [this] {
    if (!isVisible()) _run_first_paint_work();
  });
  QTimer::singleShot(FIRST_PAINT_WAIT_MS, this, [this] { _run_first_paint_work(); });
}

void FloatingButton::_run_first_paint_work() {
  const std::vector<std::function<void()>> work = std::exchange(_first_paint_work, {});
  for (const auto& fn : work) fn();
}

FloatingButton::~FloatingButton() {
  // No listener thread may reach the button from here on.
  {
    std::lock_guard lock(_signal_gate->mutex);
    _signal_gate->button = nullptr;
  }
  // Without a quit (tests, a failed start) the bridge still goes before the members it reads.
  _mcp_bridge.reset();
  // A scroll worker still running stops at its next screen; it reaches nothing of ours now.
  _stop_scroll_for_quit();
  // A settings window still open goes while the members it calls back into are here: one
  // recording a shortcut resumes the shortcuts on its way out (started nowhere: quitting).
  _quitting = true;
  delete _settings_dialog.data();
  _stop_hotkey_listener();
  _stop_cancel_listener();
  _stop_enhance_poller();
  // The satellites are top-level windows of their own.
  delete _hover_tab;
  delete _mode_tab;
  delete _hint;
  delete _toast_widget;
  // A model download can outlast the app's last moments; the loading thread keeps using the
  // recorder, so it frees the recorder itself when the load is over. Until then the recorder
  // belongs to no thread: nothing here delivers its events any more, and the loading thread
  // may delete it.
  if (recorder) {
    std::unique_lock lock(_model_load->mutex);
    if (_model_load->loading > 0) {
      recorder->moveToThread(nullptr);
      _model_load->orphan = recorder;
    } else {
      lock.unlock();
      delete recorder;
    }
    recorder = nullptr;
  }
}

void FloatingButton::_create_recorder() {
  const auto s = settings();
  stt::RecorderSettings rs = stt::default_recorder_settings();
  rs.speech_model = s->SPEECH_MODEL;
  rs.stt_online = s->STT_ONLINE;
  rs.bias_terms = vocabulary::canonical_terms(s->VOCAB);
  // Read when a take is transcribed or a model loads: the current value on that thread.
  rs.language = [] { return settings()->LANGUAGE.value_or(""); };
  rs.live = [] { return settings()->LIVE; };
  // The app the take goes to, read as it starts, for per-app profiles and output-action routes;
  // from the globals alone, so the recorder never reaches back into the button.
  rs.capture_profile_ctx = [] {
    const auto now = settings();
    DictationSettings ds;
    ds.profiles = now->PROFILES_CFG;
    ds.output_actions = now->OUTPUT_ACTIONS;
    return _capture_profile_ctx(ds);
  };
  _connect_recorder(new stt::AudioRecorder(std::move(rs)));
}

void FloatingButton::_start_model_load() {
  if (!recorder) return;
  auto hold = _model_load;
  {
    std::lock_guard lock(hold->mutex);
    ++hold->loading;
  }
  stt::AudioRecorder* r = recorder;
  // Not joined: a first-run download may take minutes and must not hold up a quit. The
  // recorder outlives it (see the destructor); its results come back as queued signals.
  std::thread([r, hold] {
    util::detail::run_named("ModelLoad", [r] { r->load_model(); });
    stt::AudioRecorder* orphan = nullptr;
    {
      std::lock_guard lock(hold->mutex);
      if (--hold->loading == 0) orphan = std::exchange(hold->orphan, nullptr);
    }
    if (orphan) util::detail::run_named("ModelLoad", [orphan] { delete orphan; });
  }).detach();
}

// ---- Geometry -------------------------------------------------------------------------------

QSize FloatingButton::_window_logical() const {
  const QSizeF s = pill_window_logical(_layout_dir == "vertical");
  return QSize(static_cast<int>(s.width()), static_cast<int>(s.height()));
}

QSize FloatingButton::_scaled_size() const {
  const QSize l = _window_logical();
  return QSize(rnd(l.width() * _scale), rnd(l.height() * _scale));
}

void FloatingButton::set_button_scale(double scale) {
  const double v = clamp_button_scale(util::Json(scale));
  if (v == _scale) return;
  _scale = v;
  const QPoint keep = pos();
  resize(_scaled_size());
  _move_window(keep);
  _hover_tab->set_scale(v);
  _mode_tab->set_scale(v);
  if (_hover_tab->isVisible()) {
    _position_hover_tab();
    _position_mode_tab();
  }
  update();
}

void FloatingButton::set_button_layout(const std::string& layout) {
  const std::string v = clamp_button_layout(util::Json(layout));
  if (v == _layout_dir) return;
  _layout_dir = v;
  const QPoint keep = pos();
  resize(_scaled_size());
  _move_window(keep);
  if (_hover_tab->isVisible()) {
    _position_hover_tab();
    _position_mode_tab();
  }
  update();
}

void FloatingButton::set_button_opacity(double opacity) {
  const double v = clamp_button_opacity(util::Json(opacity));
  if (v == _opacity) return;
  _opacity = v;
  _applied_opacity = v;
  _wake();
  setWindowOpacity(v);
  _hover_tab->setWindowOpacity(v);
  _mode_tab->setWindowOpacity(v);
}

// ---- Position -------------------------------------------------------------------------------

QPoint FloatingButton::_default_position(int, int) const {
  QScreen* primary = QGuiApplication::primaryScreen();
  if (!primary) return QPoint(100, 100);
  return primary->availableGeometry().topLeft() + QPoint(100, 100);
}

bool FloatingButton::_position_visible(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) const {
  const std::int64_t cx = x + util::floor_div(w, 2);
  const std::int64_t cy = y + util::floor_div(h, 2);
  if (cx < std::numeric_limits<int>::min() || cx > std::numeric_limits<int>::max() ||
      cy < std::numeric_limits<int>::min() || cy > std::numeric_limits<int>::max())
    return false;
  const QPoint centre(static_cast<int>(cx), static_cast<int>(cy));
  for (QScreen* screen : QGuiApplication::screens())
    if (screen && screen->availableGeometry().contains(centre)) return true;
  return false;
}

std::optional<QPoint> FloatingButton::_saved_position() const {
  const util::Json pos = clamp_setting("button_pos", settings()->CONFIG);
  if (!pos.is_object()) return std::nullopt;
  return QPoint(sane_coordinate(pos["x"].get<std::int64_t>()), sane_coordinate(pos["y"].get<std::int64_t>()));
}

void FloatingButton::_restore_position() {
  const QSize size = _scaled_size();
  const auto saved = _saved_position();
  if (saved && _position_visible(saved->x(), saved->y(), size.width(), size.height())) {
    _move_window(*saved);
    return;
  }
  // The remembered spot stays in the configuration: it comes back with its display.
  _move_window(_default_position(size.width(), size.height()));
}

void FloatingButton::_move_window(const QPoint& top_left) {
  if (isVisible()) _since_own_move.start();
  move(top_left);
}

void FloatingButton::_sync_native_position() {
  // Our own request may still be on its way; the server's answer would be the old spot.
  constexpr qint64 SETTLE_MS = 1000;
  if (_since_own_move.isValid() && _since_own_move.elapsed() < SETTLE_MS) return;
  const auto real = native_top_left(this);
  if (real && *real != pos()) move(*real);
}

void FloatingButton::_save_button_position() {
  try {
    _sync_native_position();
    util::Json doc = settings()->CONFIG;
    if (!doc.is_object()) doc = util::Json::object();
    const QPoint p = pos();
    doc["button_pos"] = util::Json{{"x", p.x()}, {"y", p.y()}};
    if (!replace_config(std::move(doc))) log("Could not save button position: the configuration was not written", "warning");
  } catch (const std::exception& e) {
    log(std::string("Could not save button position: ") + e.what(), "warning");
  }
}

void FloatingButton::reset_button_position() {
  const QSize size = _scaled_size();
  _move_window(_default_position(size.width(), size.height()));
  if (_hover_tab->isVisible()) {
    _position_hover_tab();
    _position_mode_tab();
  }
  _save_button_position();
  update();
}

bool FloatingButton::_displaced_from_saved() {
  _sync_native_position();
  const auto saved = _saved_position();
  if (!saved || *saved == pos()) return false;
  if (_screen_reconcile_timer.isActive()) return true;  // the display layout is still settling
  const QSize size = _scaled_size();
  return !_position_visible(saved->x(), saved->y(), size.width(), size.height());
}

// ---- Screens --------------------------------------------------------------------------------

void FloatingButton::_wire_screen_watch() {
  if (_is_wayland) return;
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!app) return;
  connect(app, &QGuiApplication::screenAdded, this, [this](QScreen* s) { _on_screen_added(s); });
  connect(app, &QGuiApplication::screenRemoved, this, [this](QScreen*) { _kick_screen_reconcile(); });
  for (QScreen* screen : QGuiApplication::screens())
    connect(screen, &QScreen::availableGeometryChanged, this, [this](const QRect&) { _kick_screen_reconcile(); });
}

void FloatingButton::_on_screen_added(QScreen* screen) {
  // A screen can arrive at a provisional geometry and move afterwards.
  if (screen)
    connect(screen, &QScreen::availableGeometryChanged, this, [this](const QRect&) { _kick_screen_reconcile(); });
  _kick_screen_reconcile();
}

void FloatingButton::_kick_screen_reconcile() { _screen_reconcile_timer.start(); }

void FloatingButton::_reconcile_screens() {
  if (_is_wayland || _quitting) return;
  if (_drag_origin) {  // wait until the press ends
    _screen_reconcile_timer.start();
    return;
  }
  _sync_native_position();
  const QSize size = _scaled_size();
  const QPoint here = pos();
  const auto saved = _saved_position();
  bool moved = false;
  if (saved && *saved != here && _position_visible(saved->x(), saved->y(), size.width(), size.height())) {
    log("Display change: returning the button to its remembered spot (" + std::to_string(saved->x()) + ", " +
        std::to_string(saved->y()) + ")");
    _move_window(*saved);
    moved = true;
  } else if (!_position_visible(here.x(), here.y(), size.width(), size.height())) {
    log("Display change: button stranded off-screen \u2014 moving to the visible default");
    _move_window(_default_position(size.width(), size.height()));
    moved = true;
  }
  if (!moved) return;
  if (_hover_tab->isVisible()) {
    _position_hover_tab();
    _position_mode_tab();
  }
  update();
}

// ---- Close ----------------------------------------------------------------------------------

void FloatingButton::closeEvent(QCloseEvent* e) {
  for (QWidget* w : std::initializer_list<QWidget*>{_hover_tab, _mode_tab, _hint, _toast_widget})
    if (w) w->close();
  if (_onboarding) _onboarding->shutdown();
  if (!_quitting) _quit_app();
  QWidget::closeEvent(e);
}

}  // namespace vv::app
