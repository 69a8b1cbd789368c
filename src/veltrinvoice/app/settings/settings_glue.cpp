// The button's side of the settings window: the inputs it hands over, the one window it keeps
// open beside itself, and what happens when that window finishes.
#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <exception>

#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/button/menu_style.h"
#include "veltrinvoice/app/button/native_geometry.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/stt/audio_recorder.h"
#include "veltrinvoice/ui/placement.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/util/coerce.h"

namespace vv::app {

namespace {

// The button's frame where the window system shows it: a reparenting window manager can leave
// the toolkit believing the window sits at the frame's origin.
QRect button_anchor(const QWidget& button) {
  QRect anchor = button.frameGeometry();
  if (const auto real = native_top_left(&button)) anchor.moveTopLeft(*real);
  return anchor;
}

// The screen the window goes on: the one under the button's centre, else the button's own,
// else the primary one; none when there is no screen at all.
QScreen* settings_screen(const QWidget& button, const QRect& anchor) {
  if (QScreen* s = QGuiApplication::screenAt(anchor.center())) return s;
  const QList<QScreen*> screens = QGuiApplication::screens();
  if (QScreen* own = button.screen(); own && screens.contains(own)) return own;
  return QGuiApplication::primaryScreen();
}

// Watches a new settings window until the window manager has framed it (its first paint), then
// lets the button settle its place once.
class SettleOnFirstPaint : public QObject {
 public:
  SettleOnFirstPaint(QWidget* window, FloatingButton* button) : QObject(window), button_(button) {
    window->installEventFilter(this);
  }

 protected:
  // The first paint settles the place; a window manager that places the window after that (a
  // slow one, under load) moves it once more, so moves keep being checked for a short while.
  bool eventFilter(QObject* watched, QEvent* event) override {
    const bool first_paint = event->type() == QEvent::Paint && !painted_;
    const bool later_move = event->type() == QEvent::Move && painted_;
    if (!first_paint && !later_move) return false;
    auto* window = static_cast<QWidget*>(watched);
    if (first_paint) {
      painted_ = true;
      QTimer::singleShot(SETTLE_WATCH_MS, this, [this, window] {
        window->removeEventFilter(this);
        deleteLater();
      });
    }
    QPointer<FloatingButton> button(button_);
    QPointer<QWidget> guarded(window);
    // After this paint or move: a move inside it would repaint the window twice.
    QTimer::singleShot(0, window, [button, guarded] {
      if (button && guarded) button->_settle_settings_position(guarded);
    });
    return false;
  }

 private:
  static constexpr int SETTLE_WATCH_MS = 2000;
  FloatingButton* button_;
  bool painted_ = false;
};

}  // namespace

SettingsInputs FloatingButton::_settings_inputs() const {
  const auto s = settings();
  SettingsInputs in;
  in.hotkey = s->HOTKEY.to_json();
  in.language = s->LANGUAGE;
  in.enhance = s->ENHANCE;
  // Without a recorder (widget tests, an engine that failed to start) the setting stands for
  // the engine's device, as Save reads it back; "" would turn a stored "cpu" into "auto".
  in.device = recorder ? recorder->device_override() : (s->DEVICE == "auto" ? std::string() : s->DEVICE);
  in.hotkey_mode = s->HOTKEY_MODE;
  in.hotkey_hold_ms = s->HOTKEY_HOLD_MS;
  in.speech_model = s->SPEECH_MODEL;
  in.button_scale = _scale;
  in.button_opacity = _opacity;
  in.button_idle_fade = _idle_fade;
  in.insert_mode = s->INSERT_MODE;
  in.restore_clipboard = s->RESTORE_CLIPBOARD;
  in.live = s->LIVE;
  in.auto_stop = s->AUTO_STOP;
  in.cleanup = s->CLEANUP;
  in.vocabulary = s->VOCAB;
  in.veltrin_hotkey = s->VELTRIN_HOTKEY.to_json();
  in.veltrin_delivery = s->VELTRIN_DELIVERY;
  in.veltrin_auto_paste = s->VELTRIN_AUTO_PASTE;
  in.veltrin_novoice_hotkey = s->VELTRIN_NOVOICE_HOTKEY.to_json();
  const util::Json& save_dir = util::field(s->VELTRIN, "save_dir");
  if (save_dir.is_string()) in.veltrin_save_dir = save_dir.get<std::string>();
  in.veltrin_quality = s->VELTRIN_QUALITY;
  in.theme_mode = theme::manager().mode();
  in.button_layout = _layout_dir;
  in.voice_modes = s->VOICE_MODES_CFG;
  in.profiles = s->PROFILES_CFG;
  in.output_actions = s->OUTPUT_ACTIONS;
  in.stt_online = s->STT_ONLINE;
  in.auto_update_check = s->AUTO_UPDATE_CHECK;
  in.updates_blocked = s->UPDATES_BLOCKED;
  in.history_enabled = s->HISTORY_PERSIST;
  in.history_retention = s->HISTORY_RETENTION;
  in.available_update = _available_update;
  // The document's block: it holds the access token the vault supplied.
  in.mcp = util::field(s->CONFIG, "mcp");
  return in;
}

SettingsOwner FloatingButton::_settings_owner() {
  // The window is the button's child: it never outlives what these reach.
  SettingsOwner o;
  o._set_hotkey_capture = [this](bool on) { _set_hotkey_capture(on); };
  o.set_button_scale = [this](double scale) { set_button_scale(scale); };
  o.set_button_opacity = [this](double opacity) { set_button_opacity(opacity); };
  o.set_button_layout = [this](const std::string& layout) { set_button_layout(layout); };
  o.apply_theme_mode = [this](const std::string& mode) { apply_theme_mode(mode); };
  o.reset_button_position = [this] { reset_button_position(); };
  o.note_update_available = [this](const AvailableUpdate& info) {
    if (info) note_update_available(*info);
  };
  o.start_onboarding_tour = [this](bool replay) { start_onboarding_tour(replay); };
  o._bridge_status_line = [this] { return _bridge_status_line(); };
  o._mcp_bridge = [this] { return _mcp_bridge.get(); };
  o._bridge_clients = [this] { return _bridge_clients; };
  o._bridge_activity = [this] { return _bridge_activity; };
  return o;
}

void FloatingButton::_open_settings(const std::optional<std::string>& page) {
  // The quit routine has begun: nothing new is built.
  if (_quitting) return;
  std::optional<QString> title;
  if (page && !page->empty()) title = QString::fromStdString(*page);

  if (auto* open = qobject_cast<SettingsDialog*>(_settings_dialog.data())) {
    open->raise();
    open->activateWindow();
    if (title) open->go_to_page(*title);
    _tour_dodge_settings();
    return;
  }

  SettingsDialog* window = nullptr;
  try {
    window = new SettingsDialog(this, _settings_inputs(), _settings_owner());
  } catch (const std::exception& e) {
    log(std::string("Settings window could not be built: ") + e.what(), "error");
    return;
  }
  window->_orig_scale = _scale;
  window->_orig_opacity = _opacity;
  window->_orig_theme = theme::manager().mode();
  window->_orig_layout = _layout_dir;
  _settings_dialog = window;
  QPointer<SettingsDialog> guarded(window);
  connect(window, &QDialog::finished, this, [this, guarded](int result) { _on_settings_finished(guarded, result); });
  // A screen that goes away may take the window's place with it.
  connect(qGuiApp, &QGuiApplication::screenRemoved, window, [this, guarded] {
    QTimer::singleShot(0, guarded, [this, guarded] {
      if (guarded && !QGuiApplication::screenAt(guarded->frameGeometry().center())) _position_settings_dialog(guarded);
    });
  });

  window->setModal(false);
  _position_settings_dialog(window);
  new SettleOnFirstPaint(window, this);
  if (title) window->go_to_page(*title);
  window->show();
  window->raise();
  window->activateWindow();
  _kick_tick();  // an open settings window keeps the button awake
  _tour_dodge_settings();
}

void FloatingButton::_position_settings_dialog(QWidget* window) {
  if (!window) return;
  const QRect anchor = button_anchor(*this);
  QScreen* screen = settings_screen(*this, anchor);
  if (!screen) {
    log("Settings window placed by the window system: no screen to place it on", "warning");
    return;
  }
  window->move(placement::_placement_clear_of(anchor, window->frameGeometry().size(), screen->availableGeometry()));
}

void FloatingButton::_settle_settings_position(QWidget* window) {
  if (!window || !window->isVisible()) return;
  const QRect anchor = button_anchor(*this);
  QScreen* screen = settings_screen(*this, anchor);
  if (!screen) return;
  QRect frame = window->frameGeometry();
  const QPoint margins = window->geometry().topLeft() - frame.topLeft();
  if (const auto real = native_top_left(window)) frame.moveTopLeft(*real - margins);
  const QRect area = screen->availableGeometry();
  const bool covers = frame.intersects(anchor);
  const bool sticks_out = !area.contains(frame) && frame.width() <= area.width() && frame.height() <= area.height();
  if (covers || sticks_out) window->move(placement::_placement_clear_of(anchor, frame.size(), area));
}

void FloatingButton::_on_settings_finished(SettingsDialog* window, int result) {
  // First, so that an opening from here on builds a new window.
  if (!window || _settings_dialog.data() == window) _settings_dialog = nullptr;
  if (!window) return;
  if (result == QDialog::Accepted) {
    try {
      _apply_settings(window->result_config());
    } catch (const std::exception& e) {
      log(std::string("Settings could not be applied: ") + e.what(), "error");
    }
    try {
      _apply_autostart(window);
    } catch (const std::exception& e) {
      log(std::string("Start at login could not be applied: ") + e.what(), "error");
    }
  } else {
    // The live previews go back; the idle fade has none and a reset position stays.
    set_button_scale(window->_orig_scale.value_or(_scale));
    set_button_opacity(window->_orig_opacity.value_or(_opacity));
    apply_theme_mode(window->_orig_theme.value_or(theme::manager().mode()));
    set_button_layout(window->_orig_layout.value_or(_layout_dir));
  }
  window->deleteLater();
}

void FloatingButton::apply_theme_mode(const std::string& mode) {
  theme::manager().set_mode(mode);
  _apply_link_palette();
  // The face and the tray follow the theme's own change signal (_on_theme_changed).
  update();
  if (auto* open = qobject_cast<SettingsDialog*>(_settings_dialog.data())) open->apply_theme();
}

void FloatingButton::_apply_autostart(SettingsDialog* window) {
  if (!window) return;
  _apply_autostart_answer([window] { return window->autostart_desired(); });
}

void FloatingButton::_settings_show_update_available(const updater::UpdateInfo& info) {
  if (auto* open = qobject_cast<SettingsDialog*>(_settings_dialog.data())) open->show_update_available(info);
}

}  // namespace vv::app
