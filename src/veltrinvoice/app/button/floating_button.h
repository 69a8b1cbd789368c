#pragma once
// The floating button: the application's one main window and the hub every dictation,
// capture and notice goes through. A small frameless, always-on-top, translucent tool window
// painted as a pill, with the history tab, the mode dot, the hint bubble and the toast as
// satellite windows. Created once by the start-up and kept until the process ends; it lives
// on the GUI thread and worker threads reach it only through its queued signals.
//
// The implementation is split by concern, each file in the folder of app/ that owns it:
//   button/floating_button.cpp  construction, geometry, saved position, screens, opacity, close
//   button/button_paint.cpp     the pill's face (layout, hit test, visual state, paint), theme flips
//   button/button_tick.cpp      the 33 ms tick, idle fade, hover zone, tabs, hints, pointer, clicks
//   button/button_requests.cpp  request files, show on request, quit, start-up notices, toasts
//   button/button_tray.cpp      the tray icon and its menu, the right-click menu, the quit steps
//                               that end the enhancer worker, the model-retirement notice
//   button/button_seams.cpp     the recorder's level for the tick and its quit step
//   button/button_shortcuts.cpp global shortcuts, push-to-talk, silence auto-stop and Esc cancel
//   button/button_voice_mode.cpp switching the active voice mode
//   button/button_mode_picker.cpp the voice-mode picker and where flyouts open beside the tabs
//   button/button_enhance.cpp   AI rewrites: provider choice and residency, runs, their results
//   button/button_dictation.cpp the dictation controller: takes, transcripts, model state
//   button/button_delivery.cpp  text delivery, its outcome, output-action lanes, history glue
//   button/button_combo.cpp     the key pressed after a landed paste
//   button/button_live.cpp      live dictation runs and the live caption they show
//   capture/capture_host.cpp    the host of the capture tool: its states, delivery, entries, grabs
//   agent/bridge_*.cpp          the agent bridge's host: its lifecycle, captures for agents,
//                               window tools and questions answered by voice
//   history/history_panel.cpp   the history flyout: opening, chips and search, the card list
//   history/history_cards.cpp   one card per history entry
//   history/history_thumbs.cpp  capture previews and their thumbnails
//   history/history_drag.cpp    redelivery by a click, drag-out and its rescue
//   history/history_clear.cpp   the footer's Clear and the deletion of one entry
//   tour/button_tour.cpp        the first-run tour: its start, host, events, settings dodge and end
//   settings/settings_glue.cpp  opening, placing and closing the settings window, the theme switch
//   settings/settings_apply.cpp Save: the result map applied to the running app and written
//   update/update_glue.cpp      the automatic update check, a found update's badge and toast, the
//                               failed-update notice (the offer itself: update/update_offer.h)
#include <QElapsedTimer>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QImage>
#include <QRect>
#include <QSize>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <array>
#include <set>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "veltrinvoice/app/button/action_lanes.h"
#include "veltrinvoice/app/agent/bridge_host.h"
#include "veltrinvoice/app/history/button_history.h"
#include "veltrinvoice/app/button/button_seams.h"
#include "veltrinvoice/app/button/delivery.h"
#include "veltrinvoice/app/history/history_filters.h"
#include "veltrinvoice/app/button/dictation_profile.h"
#include "veltrinvoice/app/button/live_run.h"
#include "veltrinvoice/app/tour/onboarding.h"
#include "veltrinvoice/app/button/pill.h"
#include "veltrinvoice/app/button/request_watch.h"
#include "veltrinvoice/app/button/satellites.h"
#include "veltrinvoice/app/button/toast.h"
#include "veltrinvoice/stt/endpoint.h"
#include "veltrinvoice/text/text_enhance.h"
#include "veltrinvoice/update/update_types.h"
#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/util/thread.h"
#include "veltrinvoice/veltrin/whole_page.h"
#include "veltrinvoice/winsys/window_system.h"

class QAbstractAnimation;
class QBoxLayout;
class QDrag;
class QFrame;
class QHBoxLayout;
class QMimeData;
class QPushButton;
class QUrl;
class QLabel;
class QMouseEvent;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class QScreen;

namespace vv::stt {
class AudioRecorder;
}
namespace vv::text_enhance {
class EnhanceProvider;
}
namespace vv::veltrin {
class VeltrinController;
struct DeliveryResult;
struct DeliverKeywords;
struct VeltrinEntry;
enum class VeltrinState;
}
namespace vv::mcp_bridge {
class CaptureTicket;
}

namespace vv::app {

namespace detail {
class HistoryThumbLoader;
}

using stt::AudioRecorder;
class LiveCaption;

// A callable carried to the GUI thread by `_bridge_call`.
using BridgeCallable = std::function<void()>;

// The button's state ("loading", "ready", "recording", ...): text that tells whoever watches it
// when it changes, so the tick, which sleeps at rest, wakes for every new state whoever sets it.
class ButtonState {
 public:
  ButtonState(std::string initial, std::function<void()> on_change)
      : value_(std::move(initial)), on_change_(std::move(on_change)) {}
  ButtonState(const ButtonState&) = delete;
  ButtonState& operator=(const ButtonState&) = delete;

  ButtonState& operator=(std::string value) {
    if (value == value_) return *this;
    value_ = std::move(value);
    if (on_change_) on_change_();
    return *this;
  }
  ButtonState& operator=(const char* value) { return *this = std::string(value); }

  const std::string& str() const { return value_; }
  operator const std::string&() const { return value_; }
  friend bool operator==(const ButtonState& a, std::string_view b) { return a.value_ == b; }
  friend std::ostream& operator<<(std::ostream& os, const ButtonState& s) { return os << s.value_; }

 private:
  std::string value_;
  std::function<void()> on_change_;
};

// Idle time in the plain voice mode before the enhancement providers are dropped, and the
// period of the AI-model download poll.
inline constexpr int ENHANCER_IDLE_UNLOAD_MS = 45000;
inline constexpr int ENHANCE_POLL_MS = 500;

using EnhancerPtr = std::shared_ptr<text_enhance::EnhanceProvider>;
// Builds the provider of one routing: the enhancement block, the provider reference and the
// model in place of that provider's own (the signature of text_enhance::build_provider).
using EnhancerFactory = std::function<std::unique_ptr<text_enhance::EnhanceProvider>(
    const util::Json* cfg, const std::optional<std::string>& ref, const std::optional<std::string>& model)>;

// Stops the poll thread of a first AI-model download (set on the GUI thread).
struct EnhanceStopEvent;

// What tests (and only tests) change about a button: the clock, timer intervals and which
// background work starts. The app uses the defaults.
struct ButtonOptions {
  // Monotonic seconds; the steady clock when empty.
  std::function<double()> monotonic;
  int tick_ms = 33;
  int screen_reconcile_ms = 1000;
  int request_poll_ms = InstanceRequestWatch::POLL_MS;
  // False: no timer runs the tick (nor the fade deadline); the caller calls _tick() itself and
  // reads whether a timer would run from _tick_running and _fade_due.
  bool start_tick = true;
  bool arm_request_watch = true;
  // Build the recorder and start loading the speech model.
  bool start_recorder = true;
  // The per-user folder of the request files; the running profile's when empty.
  std::optional<std::filesystem::path> profile_dir;
  // Overrides the platform check (Wayland sessions cannot place their windows).
  std::optional<bool> wayland;
  // Overrides whether the platform offers a system tray.
  std::optional<bool> system_tray;
  // The enhancement providers' builder (tests hand in scripted providers); the real one when
  // empty. The idle unload and the download poll period.
  EnhancerFactory build_enhancer;
  int enhancer_idle_unload_ms = ENHANCER_IDLE_UNLOAD_MS;
  int enhance_poll_ms = ENHANCE_POLL_MS;
};

class SettingsDialog;
struct SettingsInputs;
struct SettingsOwner;

class FloatingButton : public QWidget, public ButtonHistory {
  Q_OBJECT

 public:
  // ---- Class constants ----
  static constexpr int DRAG_THRESHOLD = 8;
  static constexpr double IDLE_FADE_AFTER_S = 5.0;
  static constexpr double IDLE_FADE_FACTOR = 0.4;
  static constexpr double IDLE_FADE_FLOOR = 0.15;
  static constexpr double IDLE_FADE_STEP_OUT = 0.02;
  static constexpr double IDLE_FADE_STEP_IN = 0.14;
  static constexpr int TAB_MISS_LIMIT = 5;
  static constexpr int HOVER_ZONE_MARGIN = 6;
  static constexpr int TAB_GAP = 3;
  static constexpr int CAPTURE_PULSE_MS = 900;
  static constexpr int SCROLL_PULSE_EXTEND_MS = 1500;
  static constexpr int CAPTURE_HIDE_SETTLE_MS = 50;
  // Waiting for the screen beneath our hidden windows: the step between looks, how long a spot
  // that changed but keeps moving is waited for, and the bound of the whole wait.
  static constexpr int CAPTURE_SETTLE_STEP_MS = 15;
  static constexpr int CAPTURE_SETTLE_MOVING_MS = 250;
  static constexpr int CAPTURE_SETTLE_MAX_MS = 1000;
  // After a capture's overlays close without a delivery: how often and how long the focus may
  // be nobody's before the window it came from gets it back.
  static constexpr int FOCUS_RETURN_STEP_MS = 50;
  static constexpr int FOCUS_RETURN_GRACE_MS = 400;
  static constexpr const char* _CANCEL_KEY_COMBO = "<esc>";
  static constexpr std::array<const char*, 4> _BUSY_TRAY{"loading", "downloading", "recording", "processing"};

  explicit FloatingButton(ButtonOptions options = {}, QWidget* parent = nullptr);
  ~FloatingButton() override;

  // ---- Geometry ----
  QSize _window_logical() const;
  QSize _scaled_size() const;
  void set_button_scale(double scale);
  void set_button_layout(const std::string& layout);
  void set_button_opacity(double opacity);

  // ---- Position ----
  QPoint _default_position(int w = 0, int h = 0) const;
  bool _position_visible(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) const;
  std::optional<QPoint> _saved_position() const;
  void _restore_position();
  void _save_button_position();
  void reset_button_position();
  bool _displaced_from_saved();

  // ---- Screens ----
  void _wire_screen_watch();
  void _on_screen_added(QScreen* screen);
  void _kick_screen_reconcile();
  void _reconcile_screens();

  // ---- Face ----
  PillLayout _layout() const;
  std::optional<std::string> _area_at(const QPointF& logical) const;
  QPointF _to_logical(const QPointF& pos) const;
  std::string _visual_state() const;
  QPixmap _mark_pixmap();
  void _on_theme_changed(const QString& effective);

  // ---- Tick, idle fade, hover zone, tabs, hints ----
  void _tick();
  // The tick runs only while something time-based is due (_tick_due); at rest it sleeps and
  // a single-shot timer waits for the idle fade. Whatever may need it again calls this: a state
  // change, a wake, the pointer entering, a press, the tabs or the hint showing, the capture
  // pulse, an engaging window closing. Neighbours that start something the tick follows (a
  // tour, an agent's question, a capture) call it too, or _wake.
  void _kick_tick();
  bool _tick_due();
  void _wake();
  double _idle_faded_opacity() const;
  bool _is_engaged();
  void _apply_window_opacity(double opacity);
  void _update_idle_fade();
  QRect _hover_zone() const;
  void _show_hover_tab();
  void _position_hover_tab();
  void _position_mode_tab();
  QRect _tab_visible_rect(const QWidget* tab) const;
  void _update_action_hint(const std::optional<std::string>& area);
  void _on_history_hover(bool hovered);
  void _on_mode_hover(bool hovered);
  void _dispatch_click(const std::optional<std::string>& area);
  void _on_screen_changed(QScreen* screen);

  // ---- Agent-capture pulse (the bridge arms it) ----
  bool _capture_pulse_step();
  bool _capture_pulse_active() const;
  // Starts the pulse on the next tick.
  void _arm_capture_pulse();
  bool _bridge_ask_pending();

  // ---- Request files, show, quit ----
  void _arm_quit_request_watch();
  QString _poll_instance_requests();
  void _poll_quit_request();
  void _poll_show_request();
  void _show_from_request();
  void _toggle_button_visible();
  void _quit_app();

  // Start-up work that waits for the button's first paint, so that the window reaches the screen
  // before it: queued in order, it runs right after that paint; on the event loop's first turn
  // instead when the button isn't being shown; and FIRST_PAINT_WAIT_MS after it was queued at
  // the latest (ahead of the first timed start-up step, at 900 ms). Work queued once the button
  // has painted runs on the loop's next turn.
  void _after_first_paint(std::function<void()> work);
  static constexpr int FIRST_PAINT_WAIT_MS = 800;
  bool _first_painted = false;

  // ---- Tray, right-click menu, quit steps, retirement notice (button_tray.cpp) ----
  // The constructor's last step (after the first paint, unless the options say whether there
  // is a tray): the icon, its menu and its activation, when there is a tray.
  void _setup_tray();
  // The icon and tooltip for the current state (and a found update); nothing without a tray.
  void _update_tray_icon();
  QPixmap _tray_busy_pixmap();
  QIcon _badged_tray_icon(const QColor& colour);
  void _on_tray_activated(QSystemTrayIcon::ActivationReason reason);
  // The right-click menu with its entries, remembered in `_active_context_menu` (the event
  // handler runs it).
  QMenu* _build_context_menu();
  void _add_elevation_menu_item(QMenu* menu);
  // The agent bridge's rows: how many clients wait / whether a question waits.
  int _add_bridge_wait_menu_items(QMenu* menu);
  int _add_bridge_ask_menu_items(QMenu* menu);
  // Quit step: kills the resident local provider's worker process, without waiting for a
  // rewrite in flight.
  void _terminate_enhancer_worker();
  // The page the settings should open on for these notes: "Speech model", "AI enhancement",
  // or none (the default page) when they name neither or both.
  static std::optional<std::string> _retirement_settings_page(const std::vector<std::string>& notes);

  // ---- Notices ----
  // The one in-app notification. Empty texts are ignored; the toast sits by the button, or by
  // the primary screen's bottom-right corner while the button is hidden.
  void _toast(const QString& text, int msec = 5000, const QString& action_text = {},
              Toast::Callback action_cb = {}, const QString& action2_text = {}, Toast::Callback action2_cb = {});
  void _maybe_warn_secrets_unreadable();
  // Once, after start: where the settings that could not be read were kept.
  void _maybe_toast_config_reset();

  // ---- Entry points and hooks of neighbours (button_seams.cpp) ----
  // Start or stop a dictation: where every click, shortcut and voice answer ends up.
  virtual void _handle_click();
  // The capture shortcut's action, with or without a spoken note.
  virtual void _veltrin_hotkey(bool with_voice);
  void _open_history_popup();
  void _open_mode_popup();
  int _history_count() const;
  void _apply_engine_change(const util::Json& change);
  // Opens the one settings window beside the button, or raises the open one; `page` is a
  // navigation title, and anything but a non-empty text means no page (settings_glue.cpp).
  virtual void _open_settings(const std::optional<std::string>& page = std::nullopt);
  void _apply_bridge_settings();
  void _maybe_show_model_retirement_note();
  void _prewarm_enhancer();
  void _release_enhancer();
  // The recorder's reports (the model's state drives the pill).
  void _on_model_loaded(bool ok);
  void _on_model_downloading(bool active);
  // The speech model's own state ("loading", "downloading", "ready", "error"): the button's, or,
  // while a capture shows its look on the pill, the one the button returns to after it.
  void _set_model_state(const char* state);
  void _on_download_progress(double mb);
  void _on_transcribed(const QString& text);
  void _deliver_held_transcripts();
  void _on_capture_issue(const QString& message);
  void _on_transcribe_failed(const QString& message);
  // The recorder's input loudness now, 0 without a recorder.
  virtual double _recorder_level() const;
  // The capture shortcuts' slots (with and without a spoken note).
  void _on_veltrin_hotkey_toggle();
  void _on_veltrin_silent_hotkey_toggle();
  // What the capture host asks of the agent bridge: the record an agent receives for one
  // capture, and sharing a capture with agents waiting for the next one (their names).
  util::Json _bridge_capture_dict(const std::string& text, const std::string& path, const std::string& app,
                                  const util::Json& info, bool with_image = true);
  std::vector<std::string> _bridge_publish_capture(const std::string& text, const std::string& image_path);

  // ---- Capture host (capture_host.cpp) ----
  // The capture controller with the button as its host, and the sweep of old captures.
  void _create_veltrin();
  // The real controller, or none while a stand-in fills the capture view.
  veltrin::VeltrinController* _veltrin_controller();
  // Puts capture settings built from the current settings globals in place (settings apply).
  void _apply_veltrin_settings();
  void _on_veltrin_state(veltrin::VeltrinState state);
  // The controller's delivery: to the agent that asked for the capture, else into the target.
  veltrin::DeliveryResult _veltrin_deliver(const std::string& text, const std::string& image_path,
                                           const winsys::TargetRef& target_ref, const veltrin::DeliverKeywords& keywords);
  void _veltrin_status(const std::string& text, bool blocked_elevated = false, bool notify = true);
  std::vector<QWidget*> _capture_own_windows();
  void _prepare_for_capture();
  void _await_uncovered(const std::vector<QRect>& spots, const std::vector<QRect>& areas,
                        const std::vector<QImage>& covered);
  void _end_capture_prep();
  void _hand_back_focus(const winsys::TargetRef& was_focused);
  void _remember_veltrin_region(const util::Json& region);
  void _set_veltrin_window_snap(bool enabled);
  void _add_veltrin_entry(const veltrin::VeltrinEntry& entry);

  // ---- Settings window (settings_glue.cpp) ----
  // The window's constructor inputs: copies of the settings snapshot and the button's look.
  SettingsInputs _settings_inputs() const;
  // What the window may ask of the button.
  SettingsOwner _settings_owner();
  // Moves a window not yet shown beside the button, on the button's screen, never over it.
  void _position_settings_dialog(QWidget* window);
  // Once the window manager has framed a new window: re-places it when its real frame covers
  // the button or leaves the screen.
  void _settle_settings_position(QWidget* window);
  // Save applies the result; Cancel or close reverts the live previews. The window goes later.
  void _on_settings_finished(SettingsDialog* window, int result);
  // Start at login after a Save, from the window's answer.
  void _apply_autostart(SettingsDialog* window);

  // ---- Settings apply (settings_apply.cpp) ----
  // Applies a settings result map to the running app and writes the configuration document. A
  // key the map lacks keeps its running value; junk values are clamped.
  void _apply_settings(const util::Json& result);
  // Start at login after a Save: `desired` is the settings window's answer (none: untouched or
  // unsupported); the OS entry changes only when it differs from the live state.
  void _apply_autostart_answer(const std::function<std::optional<bool>()>& desired);
  // The live theme switch ("system", "light" or "dark").
  void apply_theme_mode(const std::string& mode);

  // ---- Updates (update_glue.cpp) ----
  // The automatic check (packaged builds): throttled by `interval_s`, the start-up throttle
  // when absent; stamps the document, then checks on the thread "AutoUpdateCheck".
  void _maybe_check_for_updates(std::optional<std::int64_t> interval_s = std::nullopt);
  // Slot of `_update_found`: records the update and toasts it (after the tour, while one runs).
  void _on_update_available(const updater::UpdateInfo& info);
  // The one way to record a found update: the tray badge and the settings window's dot.
  void note_update_available(const updater::UpdateInfo& info);
  // "Update available — version …" with "Update now" (also the tour's deferred toast).
  void _toast_update_available(const updater::UpdateInfo& info);
  // The sentence about an update that did not land, once, with "Open settings".
  void _maybe_toast_failed_update();
  // The open settings window marks its Updates row.
  void _settings_show_update_available(const updater::UpdateInfo& info);

  // ---- First-run tour (button_tour.cpp) ----
  // 1200 ms after the window shows: starts the tour when a launch should (the override's
  // "show" makes it the full tour). Never disturbs the launch.
  void _maybe_start_onboarding();
  // Starts a run (About's replay passes true), or raises the card of the running one; either
  // way the card then gets out of the open settings window's way.
  void start_onboarding_tour(bool replay = false);
  // The settings window (the open one when null) just opened or came up: a running tour's
  // card moves clear of it and of the button.
  void _tour_dodge_settings(QWidget* dialog = nullptr);
  // The run ended (the host's tour_finished): forget it, then what waited for it.
  void _on_onboarding_finished();

  // ---- Dictation controller (button_dictation.cpp) ----
  // Deliver a finished whole take (also the close-out of a caption-only or streaming live run).
  void _finish_batch_dictation(const std::string& clean_text, const util::Json& ov, const PreSnapshot& pre_snapshot = std::nullopt);
  // Swap and reload the speech engine (device override: "", "cpu" or "gpu").
  void _apply_engine_change(const std::string& override_choice, const std::string& model, const util::Json& online,
                            bool model_changed);
  void _reload_model(const std::string& override_choice);
  void _show_gpu_help();
  void _refresh_idle_tooltip();
  void _refresh_download_hint();
  // Takes the recorder (the button owns it from now on) and connects its eight signals.
  void _connect_recorder(AudioRecorder* rec);
  // The settings the text passes and profiles read, from the settings globals.
  DictationSettings _dictation_settings() const;

  // ---- Delivery services (button_delivery.cpp) ----
  PasteOutcome _deliver_text(const std::string& text, const PreSnapshot& pre_snapshot = std::nullopt);
  void _report_delivery(PasteOutcome outcome, const std::optional<std::string>& prefix = std::nullopt);
  void _elevated_toast();
  void _mute_elevated_toast();
  void _relaunch_as_admin();
  // True when it is safe to paste now (the target is back in front, or nothing to bring back).
  bool _refocus_delivery_target(const winsys::TargetRef& ref);
  // A text with a captured image into `target` (null: the current foreground); returns the
  // status line for the tooltip (button_combo.cpp).
  std::string _deliver_combo(const std::string& text, const std::string& image_path,
                             const winsys::TargetRef& target = {});
  QRectF _toast_anchor_rect() const;
  output_actions::Route _output_route(const util::Json& mode);
  void _dispatch_output_actions(const std::string& text, const util::Json& mode, const util::Json& ov,
                                const std::optional<output_actions::Route>& route = std::nullopt,
                                const std::string& image_path = {}, const std::string& entry_id = {});
  std::string _action_app_name() const;
  void _on_action_done(bool ok, const QString& label, const QString& detail, const QString& entry_id = {});
  // Settings the history part reads.
  bool _history_persist() const override;
  long long _history_retention() const override;

  // ---- Shortcuts, push-to-talk, auto-stop and Esc cancel (button_shortcuts.cpp) ----
  static constexpr int PTT_POLL_MS = 40;
  static constexpr std::int64_t PTT_MAX_HOLD_MS = 300000;
  static constexpr int HOTKEY_VERIFY_MS = 500;
  // (Re)binds every global shortcut from the current settings; a dead record shortcut leaves
  // its reason in `_hotkey_unavailable` and the idle tooltip.
  void _start_global_hotkey_listener();
  void _stop_hotkey_listener();
  // 500 ms after a start: a listener that has died by then is reported.
  void _verify_hotkey_listener();
  // True while the settings window records a new shortcut: the listener is off meanwhile.
  void _set_hotkey_capture(bool on);
  std::string _hotkey_help_text(const std::string& reason) const;
  void _set_hotkey_unavailable(const std::string& msg);
  void _update_ptt_capability();
  void _dismiss_transient_popups();
  void _on_hotkey_pressed();
  void _on_mode_hotkey_pressed(const QString& mode_id);
  void _on_cancel_hotkey_pressed();
  void _on_ptt_poll();
  void _start_ptt_poll();
  void _stop_ptt_poll();
  bool _ptt_hold_active() const;
  // The silence endpointer: armed before each take start, fed by the tick while recording.
  void _start_endpointer();
  void _drop_endpointer();
  void _update_endpointer();
  void _auto_stop();
  // Esc is bound while a take or a capture is under way; the tick keeps it so.
  bool _want_cancel_key() const;
  void _sync_cancel_key();
  void _start_cancel_listener();
  void _stop_cancel_listener();
  // Throws away whatever is in flight; false when there was nothing to cancel.
  bool _cancel_in_flight();

  // ---- Voice mode (button_voice_mode.cpp) ----
  // Makes a mode the active one (an unknown or disabled id becomes the plain mode), saves it,
  // and loads or unloads the enhancement model to match.
  void _set_voice_mode(const std::string& mode_id);

  // ---- Voice-mode picker and flyout placement (button_mode_picker.cpp) ----
  // Opens a flyout beside `tab` (the history tab when null) on the button's own screen.
  void _popup_next_to_button(QMenu* menu, QWidget* tab = nullptr, const std::string& prefer = "right");

  // ---- Enhancement runner (button_enhance.cpp) ----
  // The provider of the global enhancement block; of a mode's own routing (else the global one).
  EnhancerPtr _get_enhancer();
  EnhancerPtr _enhancer_for(const util::Json& mode);
  // JSON of [reference, model or null, the block's sub-map for the reference or null] with
  // sorted keys. It holds the API key: kept in memory only, never logged.
  std::string _routing_sig(const std::string& ref, const std::optional<std::string>& model) const;
  // At most one local model resident (the old one is released before a new one is built);
  // online providers are cached by routing signature.
  EnhancerPtr _provider_for_routing(const std::string& ref, const std::optional<std::string>& model);
  void _release_local_slot(bool background = false);
  // Only choosing the plain mode arms the idle unload; a run or an AI mode cancels it.
  void _schedule_enhancer_unload();
  void _cancel_enhancer_unload();
  void _maybe_unload_enhancer();
  // The slots of enhance_progress, enhance_download_done and enhance_ready. `run` is the number
  // the run was started under; a result of any other run is ignored (0: the pending run).
  void _on_enhance_progress(double mb);
  void _on_enhance_download_done();
  void _on_enhanced(bool ok, const QString& label, const QString& payload, quint64 run = 0);
  void _start_enhance_poller(const std::string& repo_id);
  void _stop_enhance_poller();
  // The configured mode `key` when it has an instruction, else the built-in one, else plain.
  util::Json _builtin_mode(const std::string& key);
  // The mode's provider exists and reports itself available; any error counts as not ready.
  bool _mode_provider_ready(const util::Json& mode);
  // Readiness of the active mode's provider (the picker, the live-run decision).
  virtual bool _provider_available();

  // ---- Live runs (button_live.cpp) ----
  // The pause length of a live take, or none for a whole-clip take.
  std::optional<int> _begin_live_run();
  bool _live_run_streaming() const;
  bool _has_live_run() const;
  void _finish_live_caption();
  // Drops the run; a clipboard the run borrowed goes back while it still holds the run's text.
  void _clear_live_run();
  void _close_live_run(const std::string& text, const util::Json& ov);
  // The recorder's segments and streaming text (slots), and one segment's delivery.
  void _on_live_segment(const QString& text);
  void _on_live_partial(const QString& text);
  void _process_live_segment(const std::string& text);
  void _on_caption_stop();
  // 900 ms after start-up: the caption and its native window, when a take will want them.
  void _prewarm_caption();
  // Builds the caption once (connecting its Stop); throws what building throws.
  void _ensure_caption();

  // ---- What the controller asks of neighbours (dictation_seams.cpp) ----
  // A voice mode that can rewrite with a ready provider, and the rewrite run itself.
  bool _mode_can_enhance(const util::Json& mode);
  // True when the run started; every refusal only sets the tooltip, so the caller delivers the
  // plain text itself.
  bool _run_enhance(const util::Json& mode, const std::string& text,
                    const std::optional<std::string>& image_path = std::nullopt, const std::string& after_insert = {},
                    const util::Json& ov = nullptr, std::function<void(const std::string&)> on_text = {},
                    const PreSnapshot& pre_snapshot = std::nullopt, bool deliver_raw_on_fail = false,
                    const std::optional<output_actions::Route>& out_route = std::nullopt);
  void _bridge_finish_ask(const std::string& text, const util::Json& ov);
  // Hands a spoken note to the active capture (capture_host.cpp); the entry it records sets
  // `_veltrin_last_entry_id`.
  void _capture_on_transcription(const std::string& text);
  void _notify_onboarding(const std::string& event, const std::optional<std::string>& payload = std::nullopt);
  // A rewrite run is pending; Esc then drops its result.
  bool _enhance_run_pending() const;

  // ---- History panel and its cards (history_panel.cpp, history_cards.cpp) ----
  void _populate_history_menu(QMenu* history_menu);
  QWidget* _build_history_panel(QMenu* menu);
  void _fill_history_panel(QVBoxLayout* v, QMenu* menu);
  QWidget* _build_history_header(QMenu* menu, QStackedWidget* filter_stack);
  QStackedWidget* _build_history_filter_stack(QScrollArea* scroll, const std::vector<std::pair<std::string, std::string>>& chips);
  QScrollArea* _build_history_scroll();
  QWidget* _build_history_list_container();
  // Finds rows until `_history_visible` holds `want` of them or the history has no more; true
  // when it holds at least `want`.
  bool _find_history_rows(std::size_t want);
  const std::vector<HistoryChip>& _history_chips(bool mcp_on);
  QLabel* _history_group_label(const QString& text);
  QFrame* _history_hairline();
  void _set_history_filter(const std::string& flt, QScrollArea* scroll);
  void _set_history_query(const QString& text, QScrollArea* scroll);
  void _toggle_history_search(QStackedWidget* stack, QMenu* menu, bool on);
  void _rebuild_history_list(QScrollArea* scroll);
  void _append_history_batch(QVBoxLayout* layout);
  void _maybe_load_more_history();
  // Rebuilds the open list (an output action reported back); nothing while the flyout is shut.
  void _refresh_history_if_open();
  void _reload_history_panel();
  void _refit_history_menu();
  void _fit_history_menu(int frame);
  // The active filter and search (`mcp_on`: the MCP chip's state, computed when absent).
  bool _history_matches(const HistoryEntry& entry, std::optional<bool> mcp_on = std::nullopt) const;
  std::string _history_haystack(const HistoryEntry& entry) const;
  bool _mcp_history_tab_on() const;
  bool _history_in_scope(const HistoryEntry& entry, std::optional<bool> mcp_on = std::nullopt) const;
  // Refreshes the header's count pill and the history tab's badge.
  void _sync_history_count();
  // The flyout hid: forget it, and delete it now or once a running drag-out has returned.
  void _on_history_menu_hidden(QMenu* menu);
  // A widget of the panel that may still be under a drag-out's nested loop: deleted later,
  // after the drag has returned when one runs.
  void _dispose_history_widget(QWidget* w);
  void _add_history_entry_widget(QBoxLayout* layout, const HistoryEntry& entry, std::optional<int> index = std::nullopt);
  QWidget* _build_history_badge(const HistoryEntry& entry);
  QWidget* _build_history_meta_row(const HistoryEntry& entry, const std::vector<HistoryMetaChip>& chips);

  // ---- History previews and thumbnails (history_thumbs.cpp) ----
  // The preview of an entry with an image path: header, fold, open button and the thumbnail.
  QWidget* _build_history_preview(const HistoryEntry& entry);
  // The one thumbnail loader, created on the first call.
  detail::HistoryThumbLoader& _history_thumbs();
  // Drops the thumbnails of a file; never creates the loader.
  void _history_thumbs_forget(const std::string& path);
  // Opens a capture in the desktop's viewer: only an image inside the captures folders or the
  // history's own image folder.
  void _open_image(const std::string& path);

  // ---- History redelivery and drag-out (history_drag.cpp) ----
  void _on_history_text_click(const HistoryEntry& entry, QMouseEvent* event);
  void _redeliver_history(const HistoryEntry& entry, bool has_image, int _attempt = 0);
  void _drag_history_image(QWidget* source, const HistoryEntry& entry);
  void _drag_history_text(QWidget* source, const HistoryEntry& entry);
  // URL list and image, never text.
  static QMimeData* _history_image_mime(const std::string& path);
  bool _drag_aborted_mid_gesture();
  bool _history_drag_terminal_rescue(const HistoryEntry& entry, bool with_image, bool dropped);
  // After a drag: the flyout parked meanwhile and the panel widgets dropped meanwhile go now.
  void _end_history_drag();

  // ---- History clearing and entry deletion (history_clear.cpp) ----
  QWidget* _build_history_footer();
  void _show_history_clear_button();
  void _arm_clear_confirm();
  void _sync_clear_button();
  void _clear_history_footer();
  bool _history_clearable() const;
  std::string _clear_button_label() const;
  std::string _history_filter_label(const std::string& flt) const;
  void _clear_history();
  void _remove_history_entry(QWidget* row, const std::string& entry_id);

  // The current state; written on the GUI thread only.
  ButtonState _state{"loading", [this] { _kick_tick(); }};

  // ---- Window and appearance ----
  double _scale = 1.0;
  std::string _layout_dir = "horizontal";
  double _opacity = 1.0;
  bool _idle_fade = true;
  bool _is_wayland = false;
  double _applied_opacity = 1.0;
  double _last_wake_t = 0.0;
  QTimer _timer;
  QTimer _screen_reconcile_timer;
  // The tick's schedule: whether it runs, and while it sleeps with the fade still to come, the
  // monotonic time the fade starts (its single-shot timer wakes the tick then).
  bool _tick_running = false;
  std::optional<double> _fade_due;
  QTimer _fade_deadline;

  // ---- Pointer, drag and hover ----
  std::optional<QPoint> _drag_origin;
  bool _drag_moved = false;
  std::optional<std::string> _hover_area;
  std::optional<std::string> _press_area;
  int _tab_miss = 0;
  // What the last idle-fade step found: engaged, the pointer in the hover zone, the opacity
  // at its target.
  bool _was_engaged = false;
  bool _pointer_in_zone = false;
  bool _fade_settled = true;
  // The tick went to sleep while engaged (an error look, an open menu): engagement lasts until
  // whatever wakes it, so the idle countdown starts then.
  bool _asleep_engaged = false;

  // ---- Painting ----
  int _spinner = 0;
  std::vector<double> _wave_levels = std::vector<double>(WAVE_BARS, 0.0);
  QPixmap _mark_pm;
  std::optional<bool> _mark_pm_dark;
  double _silence_ratio = 0.0;

  // ---- Takes and model ----
  // The one recorder; none when the options leave it out (widget tests).
  stt::AudioRecorder* recorder = nullptr;
  bool _first_take_started = false;
  // The load in flight was asked for by the user (a click in the error look): its failure is
  // said in a toast, since the click alone changes nothing the user could see.
  bool _load_retry_by_user = false;
  bool _cancel_transcript = false;
  std::optional<util::Json> _pending_engine_apply;
  double _download_mb = 0.0;
  std::string _dl_name;
  double _dl_total_mb = 0.0;
  std::string _download_status;
  // Output actions and delivery.
  bool _suppress_elevated_toast = false;
  std::unique_ptr<ActionLanes> _action_lanes;
  // Live runs: the run of the take in progress, the one caption (built once, kept for the
  // process), segments waiting while one is pasted, the newest streaming text not shown yet.
  std::optional<LiveRun> _live_run;
  std::shared_ptr<LiveCaption> _caption;
  bool _in_live_segment = false;
  std::deque<std::pair<std::uint64_t, std::string>> _live_segment_backlog;  // (run serial, text)
  // Transcripts that arrived while a segment was pasted, in arrival order; handed on once the
  // segments have drained.
  std::deque<QString> _transcripts_after_segments;
  std::optional<std::pair<std::uint64_t, std::string>> _pending_partial;
  std::uint64_t _live_run_serial = 0;
  // A dropped run's clipboard restore that waits for the segment paste in flight.
  std::optional<std::pair<clipboard_safe::ClipboardSnapshot, std::string>> _live_restore_after_segment;
  // How a segment is pasted and how the caption is built (tests script them).
  std::function<PasteOutcome(std::string_view text, bool smart)> _live_insert;
  std::function<std::shared_ptr<LiveCaption>()> _caption_factory;
  // Neighbours' fields the controller reads (the agent side and the capture host set them).
  bool _bridge_ask_answering = false;
  bool _veltrin_last_pasted = false;
  std::string _veltrin_last_image;
  std::optional<std::string> _veltrin_last_entry_id;
  util::Json _cur_meta = util::Json::object();
  // How the elevated copy is started (tests script it); the shell's "runas" on Windows.
  std::function<long long(const std::string& exe, const std::string& params)> _shell_runas;

  // ---- Shortcuts, push-to-talk, auto-stop, Esc ----
  std::unique_ptr<winsys::HotkeyListener> _hotkey_listener;
  // Why the record shortcut does not work; shown as the idle tooltip.
  std::optional<std::string> _hotkey_unavailable;
  std::string _ptt_mode = "toggle";
  std::int64_t _ptt_hold_ms = 400;
  bool _ptt_can_poll = false;
  QTimer* _ptt_timer = nullptr;
  double _ptt_press_t = 0.0;
  double _ptt_last_down_t = 0.0;
  bool _ptt_latched = false;
  std::optional<stt::SilenceEndpointer> _endpointer;
  std::unique_ptr<winsys::HotkeyListener> _cancel_listener;
  bool _cancel_key_failed = false;
  QTimer _hotkey_verify_timer;
  // The take that started last has a transcript still to come (set at the start, cleared when
  // the transcript is routed or Esc throws the audio away).
  bool _transcript_due = false;
  // Esc dropped the pending rewrite's result.
  bool _cancel_enhance = false;

  // ---- Enhancement runner ----
  // The one resident local provider and the model it was built for; online providers by
  // routing signature.
  std::optional<std::pair<std::string, EnhancerPtr>> _local_slot;
  std::map<std::string, EnhancerPtr> _cloud_provs;
  QTimer* _enhancer_unload_timer = nullptr;
  std::shared_ptr<EnhanceStopEvent> _enhance_poll_stop;
  std::string _enhance_note;
  // What the pending run's result needs; `_enhance_mode` is set exactly while one is pending.
  std::optional<std::string> _enhance_image_path;
  std::optional<util::Json> _enhance_mode;
  std::string _enhance_after_insert;
  util::Json _enhance_ov;
  std::function<void(const std::string&)> _enhance_on_text;
  std::string _enhance_fallback_text;
  PreSnapshot _enhance_pre_snapshot;
  bool _enhance_deliver_raw_on_fail = false;
  std::optional<output_actions::Route> _enhance_out_route;
  winsys::TargetRef _enhance_target_ref;
  // The number of the latest run; its result carries it back.
  quint64 _enhance_run = 0;

  // ---- Menus, windows and the tour the button counts as engagement ----
  QPointer<QMenu> _active_context_menu;
  QPointer<QWidget> _history_menu;
  // The window that had the focus when the history flyout last opened.
  winsys::TargetRef _history_target_ref;

  // ---- History panel ----
  std::string _history_filter = "all";
  std::string _history_query;
  QPointer<QWidget> _history_panel;
  QPointer<QMenu> _history_panel_menu;
  QPointer<QScrollArea> _history_scroll;
  QPointer<QLabel> _history_count_label;
  // The entries the list shows now, in list order: where each was in `_history` when the list
  // was built, and its id (the entry is looked up again by id when the list has moved since).
  struct HistoryRow {
    std::size_t index = 0;
    std::string id;
  };
  std::vector<HistoryRow> _history_visible;
  std::size_t _history_rendered = 0;
  // The rows are found a batch ahead of the cards, not all at once (retention allows 100,000
  // entries, the flyout shows a dozen at first): where the search through `_history` stands,
  // the id of the entry just before that place (to find it again when the list moved), and
  // what the rows are searched with.
  struct HistoryScan {
    std::size_t next = 0;
    std::string last_id;
    std::string filter, query;
    bool mcp_on = false;
    bool done = true;
  };
  HistoryScan _history_scan;
  // The filter chips, worked out again only when the list or the MCP tab changed.
  struct HistoryChipCache {
    std::size_t size = 0;
    std::string first_id, last_id;
    std::uint64_t generation = ~std::uint64_t{0};
    bool mcp_on = false;
    std::vector<HistoryChip> chips;
  };
  HistoryChipCache _history_chip_cache;
  std::optional<std::string> _history_last_day;
  // A drag-out runs its nested loop; the flyout that hid meanwhile, and panel widgets dropped
  // meanwhile, wait for it to return before they are deleted.
  bool _history_drag_active = false;
  QPointer<QWidget> _history_menu_pending_delete;
  std::vector<QPointer<QWidget>> _history_pending_dispose;
  // The agent requests among the entries, counted once per change of the list rather than on
  // every tick (retention allows 100,000 entries).
  struct HistoryScopeCache {
    std::size_t size = 0;
    std::string first_id, last_id;
    std::uint64_t generation = ~std::uint64_t{0};
    std::size_t agent_requests = 0;
  };
  mutable HistoryScopeCache _history_scope_cache;
  // Bumped by whoever changes an entry's meta in place.
  std::uint64_t _history_generation = 0;
  // Previews the user folded (by entry id, for the process's life) and the thumbnail loader.
  std::set<std::string> _history_collapsed;
  std::unique_ptr<detail::HistoryThumbLoader> _history_thumb_loader;
  // The footer and its two states.
  QPointer<QWidget> _history_footer;
  QPointer<QHBoxLayout> _history_footer_layout;
  QPointer<QPushButton> _history_clear_btn;
  bool _history_confirming_clear = false;
  std::vector<QPointer<QAbstractAnimation>> _row_remove_animations;
  // What tests script about redelivery and drag-out; the platform's own when empty: whether our
  // own window has the focus, whether a mouse button is held, how a toolkit drag runs, and how
  // a file is handed to the desktop's viewer.
  std::function<bool()> _own_focus_probe;
  std::function<bool()> _mouse_held_probe;
  std::function<Qt::DropAction(QDrag*)> _run_toolkit_drag;
  std::function<bool(const QUrl&)> _open_url;
  QPointer<QMenu> _mode_menu;
  QPointer<QWidget> _settings_dialog;
  // The running tour; released (deleteLater) once its end was reported.
  QPointer<onboarding::OnboardingController> _onboarding;

  // ---- Tray ----
  // None when the platform has no system tray.
  QSystemTrayIcon* _tray = nullptr;
  QMenu* _tray_menu = nullptr;
  // The tray menu's first entry: "Hide button" or "Show button".
  QAction* _tray_show_action = nullptr;
  QPixmap _tray_base_pm;
  QIcon _tray_base_icon;
  std::optional<std::string> _tray_state;
  int _tray_anim = 0;
  bool _quitting = false;
  // The newer build the update check found; the tray shows a badge while there is one.
  std::optional<updater::UpdateInfo> _available_update;
  // A found update whose toast waits for the first-run tour to end.
  std::optional<updater::UpdateInfo> _deferred_update_toast;

  // ---- Satellites ----
  HoverTab* _hover_tab = nullptr;
  ModeTab* _mode_tab = nullptr;
  HoverHint* _hint = nullptr;
  Toast* _toast_widget = nullptr;

  // ---- Capture ----
  std::unique_ptr<CaptureView> _veltrin;
  // The record of the capture being finished, for its history entry (a map or null).
  util::Json _veltrin_pending_info = nullptr;
  // The button's state when the capture began, which it returns to when the capture ends (an
  // agent may start one while the model loads or failed to); none while no capture runs.
  std::optional<std::string> _state_before_capture;
  // Own windows hidden for the current grab; how long the screen gets to show what lies beneath
  // them where it cannot be read, and at most where it can.
  std::vector<QPointer<QWidget>> _capture_hidden;
  int _capture_hide_settle_ms = CAPTURE_HIDE_SETTLE_MS;
  int _capture_settle_max_ms = CAPTURE_SETTLE_MAX_MS;
  util::NamedThread _veltrin_cleanup;

  // ---- Agent bridge (bridge_host.cpp, bridge_lifecycle.cpp) ----
 public:
  // The host contract over this button: carried-over calls, posted reports, the fallbacks.
  std::shared_ptr<const mcp_bridge::BridgeHost> _bridge_make_host();
  // Runs `fn` on the GUI thread and waits at most `timeout_s` (the button's limit when none):
  // true once it ran (a failure it raised is raised here), false on a timeout or a button
  // that is gone. On the GUI thread itself `fn` runs at once.
  bool _bridge_marshal(std::function<void()> fn, std::optional<double> timeout_s = std::nullopt);
  util::Json _bridge_last_capture();
  util::Json _bridge_list_history(int limit, const std::string& query, const util::Json& kind,
                                  bool include_images = false);
  util::Json _bridge_list_windows();
  void _bridge_note_activity(const std::string& client, const std::string& tool);
  void _bridge_on_waits_changed(const std::vector<std::string>& clients);
  void _bridge_stop_sharing(const std::string& client);
  std::string _mcp_token() const;
  bool _bridge_window_grab();
  std::string _bridge_window_scroll();
  bool _bridge_window_focus();
  // ("on" | "error" | "off", detail).
  std::pair<std::string, std::string> _bridge_status_line();
  // Quit steps: a final stop of a running bridge (else the stopped record alone), the ledger.
  void _stop_bridge_for_quit();
  void _save_bridge_clients_for_quit();

  // ---- Agent captures (bridge_capture.cpp) ----
  // The bridge's begin_capture: refusals first (cooldown, a capture under way, a dictation),
  // then an auto capture for a scope, else the overlay with a ticket the capture host resolves.
  std::shared_ptr<mcp_bridge::CaptureTicket> _bridge_begin_capture(bool with_voice, const std::string& client,
                                                                   const util::Json& auto_scope = nullptr);
  // A capture taken at once for `scope` ("active_window", "full_screen", "last_region",
  // {rect: {x, y, w, h}} or {window: name}); the ticket comes back already resolved.
  std::shared_ptr<mcp_bridge::CaptureTicket> _bridge_auto_capture(const std::string& client,
                                                                  const util::Json& scope);
  // Records a file an agent's call produced (posted from any thread by the window tools):
  // a history entry marked for `client` with `mode`, the pulse, and `toast` when not empty.
  void _bridge_record_agent_capture(const std::string& path, const util::Json& info, const std::string& app_name,
                                    const std::string& client, const std::string& mode, const std::string& toast);
  // The real path (links resolved) of a capture the app saved itself, or nothing: inside the
  // captures folders or the history's images, or an image a history entry holds; always a
  // regular file named .png/.jpg/.jpeg with a readable image header. Empty path: the newest
  // capture in history.
  std::optional<std::string> _bridge_capture_path(const std::string& path);
  // (the capture record of the first history entry holding that image, or null; its app name).
  std::pair<util::Json, std::string> _bridge_info_for_path(const std::string& real_path);
  // One window's own content (image, logical rect), or nothing. Safe on a worker thread.
  static std::optional<winsys::WindowGrab> _grab_window_own(winsys::WindowSystem* ws, const winsys::WindowRow& win);
  // The front-most foreign window's rectangle, or nothing.
  static std::optional<QRect> _foreground_window_rect(winsys::WindowSystem* ws);
  // The desktop grab cut to a logical rectangle, or a null image.
  static QImage _crop_to_window(const QPixmap& pm, const QRect& rect);
  // Announces an agent capture on the button (the pulse), waking it from the idle fade.
  void _bridge_capture_flash();
  // Inserts an agent's capture entry (meta {app}, the agent's marks, the record) and puts back
  // the meta and the one-shot marks it borrowed, also when the insertion fails.
  void _bridge_insert_agent_entry(const std::string& path, const util::Json& info, const std::string& app_name,
                                  const std::string& client, const std::string& mode);
  // Test seams: the desktop grab of an auto capture, and the entry insertion.
  std::function<std::optional<QPixmap>()> _bridge_grab_screens;
  std::function<void(const veltrin::VeltrinEntry&)> _bridge_entry_insert;

  std::unique_ptr<mcp_bridge::MCPBridge> _mcp_bridge;
  std::string _mcp_bridge_error;
  std::optional<std::int64_t> _mcp_bridge_port_hint;
  util::Json _bridge_clients = util::Json::object();
  double _bridge_clients_saved = 0.0;
  double _bridge_new_client_saved = -1e18;
  util::Json _bridge_activity = util::Json::object();
  std::map<std::string, double> _bridge_wait_toasted;
  // What neighbours offer the bridge; see BridgeGuiOps.
  BridgeGuiOps _bridge_ops;
  // Test seams: the carry-over limit, the ledger's epoch clock, the wire copy of a file.
  double _bridge_marshal_timeout_s = BRIDGE_MARSHAL_TIMEOUT_S;
  std::function<double()> _bridge_epoch_clock;
  BridgeWireEncoder _bridge_wire_encoder;
  // Bridge arguments tests add (clocks, limits); the app leaves them alone.
  std::function<void(mcp_bridge::BridgeArgs&)> _bridge_args_hook;

  // ---- Window tools for agents (bridge_windows.cpp) ----
  // Fills the window tools and the question flow into `_bridge_ops` (the adapter's offers).
  void _bridge_install_tool_ops();
  std::shared_ptr<mcp_bridge::CaptureTicket> _bridge_begin_scroll(const util::Json& spec, const std::string& client);
  // The sentence an agent reads for a scroll that ended for `reason`.
  static std::string _bridge_scroll_reason_message(const std::string& reason, const std::string& label,
                                                   winsys::WindowSystem* ws = nullptr);
  // (the one window `query` names, empty text) or (nothing, why not).
  std::pair<std::optional<winsys::WindowRow>, std::string> _bridge_resolve_window(const std::string& query);
  // Empty when an interaction may go ahead, else the sentence why not.
  std::string _bridge_busy_reason();
  // The verified outcome of a focus change; nothing where windows cannot be focused.
  static std::optional<bool> _bridge_focus_now(winsys::WindowSystem* ws, const winsys::WindowRow& win);
  // The desktop grab cut to the window's rectangle, with that rectangle; GUI thread.
  static std::optional<std::pair<QImage, QRect>> _bridge_screen_crop(winsys::WindowSystem* ws,
                                                                     const winsys::WindowRow& win);
  void _bridge_scroll_progress_ui(const std::string& client, const std::string& label, int pages);
  util::Json _bridge_show(const std::string& path, const std::string& client, bool quiet = false);
  util::Json _bridge_focus_window(const std::string& query, const std::string& client);
  // What the scroll worker shares with the button: it outlives neither the process nor its
  // own stop flag, and reaches the button only through the gate.
  struct ScrollShared {
    std::atomic<bool> quitting{false};
    std::mutex mutex;
    std::condition_variable cv;
    int running = 0;  // workers started and not yet ended
  };
  struct ScrollJob;
  static void _bridge_scroll_worker(const std::shared_ptr<ScrollJob>& job);
  static util::Json _bridge_scroll_run(ScrollJob& job);
  // Quit step: asks a running scroll to stop and waits for it at most `limit_s`.
  void _stop_scroll_for_quit(double limit_s = 3.0);
  bool _bridge_scroll_busy = false;
  std::shared_ptr<ScrollShared> _bridge_scroll_shared = std::make_shared<ScrollShared>();
  util::NamedThread _bridge_scroll_thread;
  // Test seams: the scroll driver's limits and sleeps, how an image is handed to the viewer.
  std::function<void(veltrin::WholePageCapturer::Options&)> _bridge_scroll_options_hook;

  // ---- Questions answered by voice (bridge_ask.cpp) ----
  std::shared_ptr<mcp_bridge::CaptureTicket> _bridge_begin_ask(const std::string& question, const std::string& client);
  void _bridge_show_ask();
  void _bridge_answer_ask();
  void _bridge_decline_ask();
  std::shared_ptr<mcp_bridge::CaptureTicket> _bridge_ask_ticket;
  std::string _bridge_ask_client;
  std::string _bridge_ask_question;
  double _bridge_ask_decline_until = 0.0;

 public:
  std::vector<std::string> _bridge_waiting;
  // The agent that asked for the capture in progress, its display name, the one-shot marks for
  // the next capture entry and the status that replaces the controller's next one.
  std::shared_ptr<mcp_bridge::CaptureTicket> _bridge_capture_ticket;
  std::string _bridge_capture_client;
  std::string _bridge_entry_agent;
  std::string _bridge_entry_agent_mode;
  std::string _bridge_status_override;
  double _bridge_capture_started_at = 0.0;
  double _bridge_decline_until = 0.0;
  double _capture_pulse_until = 0.0;
  bool _capture_pulse_armed = false;
  bool _capture_pulse_painting = false;

  // ---- Request watch ----
  InstanceRequestWatch* _request_watch = nullptr;

  // ---- Attached by the start-up ----
  QTimer* _update_recheck_timer = nullptr;

  double monotonic() const { return _monotonic(); }

 signals:
  void hotkey_pressed();
  void mode_hotkey_pressed(const QString& mode_id);
  void cancel_hotkey_pressed();
  void veltrin_toggle_requested();
  void veltrin_silent_toggle_requested();
  void enhance_ready(bool ok, const QString& label, const QString& payload, quint64 run);
  void enhance_progress(double mb);
  void enhance_download_done();
  void action_done(bool ok, const QString& label, const QString& detail, const QString& entry_id);
  // A live segment's paste and every segment that queued up behind it are done; connected
  // queued to _deliver_held_transcripts.
  void live_segments_drained();
  void _bridge_call(vv::app::BridgeCallable fn);
  // From the automatic check's thread; connected queued to _on_update_available.
  void _update_found(const vv::updater::UpdateInfo& info);

 protected:
  bool event(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void showEvent(QShowEvent* e) override;
  // Closing an engaging window (menu, panel, settings) wakes a sleeping tick.
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  // The screen whose available area the tabs keep to: the one under the button's centre.
  QScreen* _placement_screen() const;
  void _hide_tabs();
  // After each tick: keep the timer, or sleep (with the fade deadline armed when it is due).
  void _settle_tick();
  void _watch_engaging_windows();
  // Brings the toolkit's idea of the window's position in line with where the window system
  // shows it (a reparenting window manager can leave it stale); see native_geometry.h.
  void _sync_native_position();
  // Every move the button makes of its own window goes through here, so that a move still on
  // its way through the window manager is never mistaken for a stale position.
  void _move_window(const QPoint& top_left);
  // Steps of the quit routine that belong to neighbours.
  void _stop_recording_for_quit();
  void _stop_listeners_for_quit();
  // Connects the enhancement signals to their slots (constructor).
  void _wire_enhancer();
  // Builds the recorder from the settings globals and wires its eight signals.
  void _create_recorder();
  // Loads (and first downloads) the speech model on a background thread.
  void _start_model_load();
  void _run_first_paint_work();

  ButtonOptions _options;
  // Shared with the model-load threads: how many still run, and the recorder a button that
  // went first left to the last of them to free once its load is over.
  struct ModelLoadHold {
    std::mutex mutex;
    int loading = 0;
    AudioRecorder* orphan = nullptr;
  };
  std::shared_ptr<ModelLoadHold> _model_load = std::make_shared<ModelLoadHold>();
  std::function<double()> _monotonic;
  // Listener threads can outlive a button by up to their stop time-out; they reach it only
  // through this gate, which the destructor closes first.
  struct SignalGate {
    std::mutex mutex;
    FloatingButton* button = nullptr;
  };
  std::shared_ptr<SignalGate> _signal_gate;
  // The button's annotate_capture: runs on a bridge connection thread and reaches the button
  // only through its gate (bridge_windows.cpp).
  static util::Json _bridge_annotate(const std::shared_ptr<SignalGate>& gate, const util::Json& spec,
                                     const std::string& client);
  // Posts `work` to the GUI thread without waiting; nothing once the button has gone.
  static void _bridge_post(const std::shared_ptr<SignalGate>& gate, std::function<void(FloatingButton&)> work);
  // The carry-over behind _bridge_marshal, reaching the button only through its gate.
  static bool _bridge_marshal_via(const std::shared_ptr<SignalGate>& gate, std::function<void(FloatingButton&)> fn,
                                  std::optional<double> timeout_s);
  // Every handler a shortcut listener calls: it only emits one of the button's signals.
  winsys::HotkeyHandler _emitter(void (FloatingButton::*signal)());
  bool _screen_changed_hooked = false;
  // Kicks before the constructor has wired the tick are ignored.
  bool _tick_wired = false;
  std::vector<std::function<void()>> _first_paint_work;
  bool _first_paint_armed = false;
  QElapsedTimer _since_own_move;
};

// Connects the button's `_update_found` to `_on_update_available`, queued (start-up step 10).
void wire_update_found(FloatingButton& button);

}  // namespace vv::app

Q_DECLARE_METATYPE(vv::app::BridgeCallable)
Q_DECLARE_METATYPE(vv::updater::UpdateInfo)
