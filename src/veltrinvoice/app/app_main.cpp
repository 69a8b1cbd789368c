#include "veltrinvoice/app/app_main.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QtGui/qevent.h>
#include <QIcon>
#include <QPointer>
#include <QTimer>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#if defined(__linux__)
#include <fontconfig/fontconfig.h>
#endif

#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/util/env.h"
#include "veltrinvoice/app/guarded_application.h"
#include "veltrinvoice/app/config/model_folders.h"
#include "veltrinvoice/app/quit_signals.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/app/config/voice_modes.h"
#include "veltrinvoice/bridge/mcp_state.h"
#include "veltrinvoice/core/config.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/core/platform_integration.h"
#include "veltrinvoice/core/secret_store.h"
#include "veltrinvoice/stt/audio_input.h"
#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/update/selfupdate.h"
#include "veltrinvoice/update/updater.h"
#include "veltrinvoice/winsys/autostart.h"

namespace vv::app {

namespace detail {

ReopenFilter::ReopenFilter(FloatingButton* button) : QObject(button), button_(button) {}

bool ReopenFilter::eventFilter(QObject*, QEvent* event) {
  try {
    if (event->type() != QEvent::ApplicationStateChange) return false;
    if (static_cast<QApplicationStateChangeEvent*>(event)->applicationState() != Qt::ApplicationActive) return false;
    if (button_->isVisible()) return false;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w != button_ && w->isVisible() && !w->isHidden() && w->isWindow() &&
          !(w->windowFlags() & Qt::WindowDoesNotAcceptFocus))
        return false;
    button_->_show_from_request();
  } catch (const std::exception& e) {
    log(std::string("reopen filter: ") + e.what(), "warning");
  }
  return false;
}

}  // namespace detail

namespace {

// Linux: the reason the toolkit would find no screen to show on, before it is asked. Left to
// itself it aborts, and says why only in the log file.
std::optional<std::string> missing_display() {
#if defined(__linux__)
  const auto set = [](const char* name) {
    const auto v = util::getenv_opt(name);
    return v && !v->empty();
  };
  // A platform chosen on purpose (offscreen, a VNC server…) needs no display of ours.
  if (set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY")) return std::nullopt;
  return std::string("no graphical session to show the button in (neither DISPLAY nor WAYLAND_DISPLAY is set)");
#else
  return std::nullopt;
#endif
}

QIcon window_icon() {
  QIcon icon = assets::app_icon_qicon("dark");
  if (icon.isNull()) {
    if (auto logo = platform_integration::get_logo_path()) icon = QIcon(QString::fromStdString(*logo));
  }
  return icon;
}

void log_fonts(const QStringList& families) {
  log("Fonts loaded: " + (families.isEmpty() ? std::string("none (using platform monospace)")
                                             : families.join(QStringLiteral(", ")).toStdString()));
}

int main_routine(int argc, char** argv, const MainHooks& hooks) {
  // The system's font configuration is read on a worker while the application connects to
  // the display: the font database needs it before the first text, and reading it (every
  // configuration file and font cache) was the better part of the fonts step. It is awaited
  // at the fonts step: a toolkit that got there first would read it all a second time.
#if defined(__linux__)
  std::jthread font_config([] { FcInit(); });
#endif
  // 1. Identity, before the application object exists.
  platform_integration::set_process_name();
  platform_integration::set_windows_app_id();
  platform_integration::set_qt_app_identity();
  if (const auto why = missing_display()) {
    log("Cannot start: " + *why, "error");
    std::fprintf(stderr, "VeltrinVoice cannot start: %s\n", why->c_str());
    return 1;
  }
  // 2. The GUI application; Ctrl means the Control key on every system.
  QCoreApplication::setAttribute(Qt::AA_MacDontSwapCtrlAndMeta);
  GuardedApplication qapp(argc, argv);
  // 3. Display name, desktop file name, no combo-box opening animation.
  platform_integration::set_desktop_identity();
  QApplication::setEffectEnabled(Qt::UI_AnimateCombo, false);
  // 5. Theme and link colours.
  theme::manager().set_mode(settings()->THEME);
  _apply_link_palette();
  // 7. The button.
  std::unique_ptr<FloatingButton> button = hooks.make_button ? hooks.make_button() : std::make_unique<FloatingButton>();
  button->setWindowTitle(QString());
  // Logout, kill and Ctrl+C leave through the quit routine, like the Quit menu.
  FloatingButton* quitter = button.get();
  QuitSignalWatch quit_signals([quitter](int sig) {
    log("Quit requested by " + quit_signal_name(sig) + " — closing");
    quitter->_quit_app();
  });
  // 4. Fonts, once the button is on screen: the pill draws no text, and setting up the font
  // database for the bundled faces (the system's font configuration first) held up its first
  // paint. The first text comes later: from a timed start-up step or a user's move.
  button->_after_first_paint([&] {
#if defined(__linux__)
    font_config.join();
#endif
    log_fonts(assets::load_fonts());
  });
  button->show();
  // 6. Window icon, once the button is on screen: rendering the logo at every size and handing
  // it to the window system held up the first show, and the button, a tool window, shows no
  // icon of its own. Dialogs opened later take it from the application.
  FloatingButton* b = button.get();
  QTimer::singleShot(0, b, [b] {
    const QIcon icon = window_icon();
    QApplication::setWindowIcon(icon);
    b->setWindowIcon(icon);
  });
  // 8. macOS answers a Dock click on the running app.
  if (current_os() == OsKind::MacOS) qapp.installEventFilter(new detail::ReopenFilter(button.get()));
  // 9. Windows taskbar icon from the logo file (nothing elsewhere).
  if (auto logo = platform_integration::get_logo_path())
    platform_integration::fix_windows_taskbar_icon(button->winId(), *logo);
  // 10. A found update reaches the button on the GUI thread.
  wire_update_found(*b);
  // 11. Deferred start-up work. First the optional audio library, on a worker thread once the
  // event loop runs: started earlier, its loading of the sound libraries competes with the
  // toolkit's own for the dynamic loader. What the sound libraries say while PortAudio looks for
  // devices goes to the debug log; a missing library only changes what the recorder can do.
  QTimer::singleShot(0, b, [] { stt::start_audio_probe(); });
  QTimer::singleShot(900, b, [b] { b->_prewarm_caption(); });
  QTimer::singleShot(1200, b, [b] {
    b->_maybe_start_onboarding();
    b->_kick_tick();  // a tour that started keeps the button awake
  });
  QTimer::singleShot(1500, b, [b] { b->_maybe_toast_config_reset(); });
  QTimer::singleShot(1800, b, [b] {
    b->_maybe_warn_secrets_unreadable();
    // A vault put aside later in the run is told when it happens.
    secret_store::set_reset_listener([guard = QPointer<FloatingButton>(b)] {
      if (FloatingButton* p = guard.data())
        QMetaObject::invokeMethod(p, [p] { p->_maybe_warn_secrets_unreadable(); }, Qt::QueuedConnection);
    });
  });
  QTimer::singleShot(2100, b, [b] { b->_maybe_toast_failed_update(); });
  QTimer::singleShot(2400, b, [b] { b->_maybe_show_model_retirement_note(); });
  QTimer::singleShot(2500, b, [b] { b->_prewarm_enhancer(); });
  QTimer::singleShot(2700, b, [] { autostart::repair_if_stale(); });
  QTimer::singleShot(3000, b, [] { updater::repair_installed_record(std::string(APP_VERSION)); });
  QTimer::singleShot(5000, b, [b] { b->_maybe_check_for_updates(); });
  // 12. History is written before the enhancer goes.
  QObject::connect(&qapp, &QCoreApplication::aboutToQuit, b, [b] { b->_flush_pending_history(); });
  QObject::connect(&qapp, &QCoreApplication::aboutToQuit, b, [b] { b->_release_enhancer(); });
  // 13. The daily update re-check.
  b->_update_recheck_timer = new QTimer(b);
  b->_update_recheck_timer->setInterval(static_cast<int>(UPDATE_CHECK_INTERVAL_SEC * 1000));
  QObject::connect(b->_update_recheck_timer, &QTimer::timeout, b,
                   [b] { b->_maybe_check_for_updates(UPDATE_CHECK_INTERVAL_SEC); });
  b->_update_recheck_timer->start();
  // 14.
  log("Window shown");
  // A source run's console says where its profile lives.
  std::fprintf(stderr, "VeltrinVoice is running (profile folder %s)\n", _user_app_dir().c_str());
  if (hooks.after_show) hooks.after_show(*b);
  // 15. The uninstaller's record of the local model folders (packaged Windows builds).
  const util::Json enhance = settings()->ENHANCE;
  _record_local_models_for_uninstall(enhance, default_enhance_block().value("local_model", std::string()));
  // 16. The event loop.
  const int code = QApplication::exec();
  log("Session ended cleanly (exit_code=" + std::to_string(code) + ")");
  button.reset();
  return code;
}

}  // namespace

void install_bridge_state_marker() {
  // The updater marks the bridge's state file through the bridge's own writer, under its lock.
  selfupdate::set_state_marker(mcp_bridge::mark_state_updating);
}

int run_app_main(int argc, char** argv) { return run_app_main(argc, argv, MainHooks{}); }

int run_app_main(int argc, char** argv, const MainHooks& hooks) {
  int code = 1;
  try {
    set_retirement_sweep(hooks.retirement_sweep ? hooks.retirement_sweep : RetirementSweep(_model_retirement_sweep));
    install_bridge_state_marker();
    load_app_module();
    code = main_routine(argc, argv, hooks);
  } catch (...) {
    // The critical line, the crash report and "Crash report saved" come from the hook.
    handle_main_thread_failure(std::current_exception());
    code = 1;
  }
  stt::finish_audio_probe();  // it logs what it found
  shutdown_logging();
  return code;
}

}  // namespace vv::app
