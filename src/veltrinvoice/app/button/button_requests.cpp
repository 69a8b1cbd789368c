// The button's contact with the outside: the request files a second launch or an installer
// drops, bringing the button forward, the one way out, and the toast.
#include <QApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QScreen>
#include <QUrl>
#include <exception>

#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/core/config.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/core/secret_store.h"

namespace vv::app {

// ---- Request files --------------------------------------------------------------------------

void FloatingButton::_arm_quit_request_watch() { _request_watch->_arm_quit_request_watch(_options.request_poll_ms); }

QString FloatingButton::_poll_instance_requests() { return _request_watch->_poll_instance_requests(); }

// Both request handlers do nothing once quitting has begun, so a late request file can neither
// restart the shutdown nor bring the button back.
void FloatingButton::_poll_quit_request() {
  if (_quitting) return;
  log("Quit requested by the installer/updater \u2014 closing (connector shims and the enhancement worker exit "
      "with us)");
  _quit_app();
}

void FloatingButton::_poll_show_request() {
  if (_quitting) return;
  _show_from_request();
}

void FloatingButton::_show_from_request() {
  // The toggle would hide a visible button, so it is called only when the button is hidden.
  if (!isVisible()) _toggle_button_visible();
  try {
    // The sync comes before frameGeometry is read, since the visibility check depends on that
    // position. A button left on a monitor that is now unplugged fails the check and moves to the
    // default place.
    _sync_native_position();
    const QSize size = _scaled_size();
    const QPoint here = frameGeometry().topLeft();
    if (!_position_visible(here.x(), here.y(), size.width(), size.height()))
      _move_window(_default_position(size.width(), size.height()));
  } catch (const std::exception& e) {
    log(std::string("show request: position check skipped: ") + e.what(), "warning");
  }
  // This stays outside the try block, so a failed position check still brings the button forward.
  raise();
  _wake();
  // Raised after the button, so an open settings dialog ends up above it.
  if (_settings_dialog && _settings_dialog->isVisible()) {
    _settings_dialog->raise();
    _settings_dialog->activateWindow();
  }
  // The name is passed with its explicit length, so it needs no terminating zero.
  _toast(QString::fromUtf8(APP_NAME.data(), static_cast<qsizetype>(APP_NAME.size())) +
         QStringLiteral(" was already running \u2014 here it is."));
}

void FloatingButton::_toggle_button_visible() {
  if (isVisible()) {
    hide();
    _hide_tabs();
    _hint->hide_hint();
  } else {
    show();
    raise();
    if (!windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus)) activateWindow();  // else a warning, nothing more
  }
  // Visibility is read again after the change, so the tray entry offers the opposite of the new
  // state.
  if (_tray_show_action)
    _tray_show_action->setText(isVisible() ? QStringLiteral("Hide button") : QStringLiteral("Show button"));
}

// ---- Quit -----------------------------------------------------------------------------------

void FloatingButton::_quit_app() {
  // Only the first call gets through. The flag is set before any step runs, so shortcut, Esc and
  // request handlers that fire during shutdown return early and _set_hotkey_capture cannot start
  // the listener again.
  if (_quitting) return;
  _quitting = true;
  try {
    // A displaced button keeps its earlier saved position instead of overwriting it with the
    // temporary one. A failed save is swallowed because it must not block the exit.
    if (!_displaced_from_saved()) _save_button_position();
  } catch (...) {
  }
  // The timers stop before the recorder and the listeners are shut down, so no tick runs against
  // parts that are already closed.
  _timer.stop();
  _fade_deadline.stop();
  _tick_running = false;
  _fade_due.reset();
  _stop_recording_for_quit();
  if (_tray) _tray->hide();
  _stop_listeners_for_quit();
  _terminate_enhancer_worker();
  // Connectors that AI applications started must see that the app has gone.
  _stop_bridge_for_quit();
  _stop_scroll_for_quit();
  _save_bridge_clients_for_quit();
  // This only asks the event loop to end, so it comes last, after every stop step has run.
  QCoreApplication::quit();
}

// ---- Notices --------------------------------------------------------------------------------

void FloatingButton::_toast(const QString& text, int msec, const QString& action_text, Toast::Callback action_cb,
                            const QString& action2_text, Toast::Callback action2_cb) {
  // Empty text returns before the widget is created.
  if (text.isEmpty()) return;
  try {
    // Created on first use and kept, so later notices share one widget.
    if (!_toast_widget) _toast_widget = new Toast();
    _sync_native_position();
    _toast_widget->show_message(text, _toast_anchor_rect(), msec, std::nullopt, action_text, std::move(action_cb), action2_text,
                                std::move(action2_cb));
  } catch (const std::exception& e) {
    log(std::string("toast failed: ") + e.what(), "warning");
  }
}

// The reset is checked before the vault status, because a replaced vault may read normally and the
// status alone would then hide the loss. At most one of the two notices is shown.
void FloatingButton::_maybe_warn_secrets_unreadable() {
  try {
    const QString text = QStringLiteral("Your saved API keys couldn't be read \u2014 the secure store was reset or "
                                        "corrupted. Please re-enter them in Settings.");
    // A write already put a new vault in place of the old one: say where the old one is kept.
    if (const auto reset = secret_store::consume_vault_reset()) {
      // Copied into a local because the button may be clicked long after the reset record has gone
      // out of scope.
      const QString folder = QString::fromStdString(reset->kept_as.parent_path().string());
      _toast(text + QStringLiteral(" The old vault is kept in **%1**.").arg(QString::fromStdString(reset->kept_as.string())),
             15000, QStringLiteral("Open settings"), [this] { _open_settings(); }, QStringLiteral("Open folder"),
             [folder] { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); });
      return;
    }
    // Any other status ends here silently, so a vault that reads normally causes no notice.
    if (secret_store::vault_status() != secret_store::STATUS_UNREADABLE) return;
    _toast(text, 10000, QStringLiteral("Open settings"), [this] { _open_settings(); });
  } catch (const std::exception& e) {
    log(std::string("secret-vault status check failed: ") + e.what(), "warning");
  }
}

void FloatingButton::_maybe_toast_config_reset() {
  try {
    const auto reset = consume_config_reset();
    if (!reset) return;
    const QString intro =
        QStringLiteral("Your settings couldn't be read, so VeltrinVoice started with default settings. ");
    // Without a kept copy there is no folder to offer, so this notice has no button and names the
    // unreadable file itself.
    if (!reset->kept_as) {
      _toast(intro + QStringLiteral("It won't save over **%1** until you fix or remove that file.")
                         .arg(QString::fromStdString(reset->file.string())),
             15000);
      return;
    }
    const QString folder = QString::fromStdString(reset->kept_as->parent_path().string());
    _toast(intro + QStringLiteral("Your old settings are kept in **%1**.")
                       .arg(QString::fromStdString(reset->kept_as->string())),
           15000, QStringLiteral("Open folder"), [folder] { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); });
  } catch (const std::exception& e) {
    // A failure here is only logged, so the notice cannot stop the caller.
    log(std::string("config reset notice failed: ") + e.what(), "warning");
  }
}

}  // namespace vv::app
