// The button's side of updates: the automatic check on its own thread, a found update turned
// into the tray badge and a toast (held back while the first-run tour runs), and the one-time
// notice that the last update did not land. The offer itself is update_offer.cpp.
#include <QMetaType>
#include <exception>
#include <thread>

#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/app/update/update_offer.h"
#include "veltrinvoice/core/config.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/update/updater.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/thread.h"

namespace vv::app {

void wire_update_found(FloatingButton& button) {
  qRegisterMetaType<updater::UpdateInfo>("vv::updater::UpdateInfo");
  QObject::connect(&button, &FloatingButton::_update_found, &button, &FloatingButton::_on_update_available,
                   Qt::QueuedConnection);
}

void FloatingButton::_maybe_check_for_updates(std::optional<std::int64_t> interval_s) {
  try {
    const UpdateCalls calls = update_calls();
    if (!calls.packaged()) return;  // a source run never checks by itself
    const double interval = static_cast<double>(interval_s.value_or(UPDATE_STARTUP_CHECK_INTERVAL_SEC));
    util::Json doc = settings()->CONFIG;
    if (!updater::should_auto_check(doc, interval)) return;
    // Stamped first: a check that fails also waits for the next interval.
    updater::mark_checked(doc);
    replace_config(doc);
    // The thread gets its own copy: the document may be replaced while it runs.
    const util::Json skipped = util::Json{{"update_skip_version", util::field(doc, "update_skip_version")}};
    auto gate = _signal_gate;
    auto check = calls.check;
    std::thread([gate, check, skipped] {
      util::detail::run_named("AutoUpdateCheck", [&] {
        std::optional<updater::UpdateInfo> info;
        try {
          info = check();
        } catch (const std::exception& e) {
          log(std::string("Auto update check failed: ") + e.what(), "warning");
          return;
        }
        if (!info || updater::is_skipped(skipped, info->version)) return;
        std::lock_guard lock(gate->mutex);
        if (gate->button) emit gate->button->_update_found(*info);
      });
    }).detach();  // the check may wait on the network; it reaches the button only through the gate
  } catch (const std::exception& e) {
    log(std::string("Auto update check failed: ") + e.what(), "warning");
  }
}

void FloatingButton::_on_update_available(const updater::UpdateInfo& info) {
  if (settings()->UPDATES_BLOCKED) return;
  if (info.version.empty()) {
    log("Update report ignored: it names no version", "warning");
    return;
  }
  note_update_available(info);
  if (_onboarding && _onboarding->is_active()) {
    _deferred_update_toast = info;  // the tour's end shows it
    return;
  }
  _toast_update_available(info);
}

void FloatingButton::_toast_update_available(const updater::UpdateInfo& info) {
  _toast(QStringLiteral("Update available \u2014 version %1.\nUpdate now, or open Settings \u2192 Updates later.")
             .arg(QString::fromStdString(info.version)),
         10000, QStringLiteral("Update now"), [this, info] { present_update_offer(this, info); });
}

void FloatingButton::note_update_available(const updater::UpdateInfo& info) {
  if (settings()->UPDATES_BLOCKED) return;
  _available_update = info;
  _update_tray_icon();
  _settings_show_update_available(info);
}

void FloatingButton::_maybe_toast_failed_update() {
  try {
    const std::string note = update_calls().failed_update_note();
    if (note.empty()) return;
    log("self-update: previous attempt did not apply \u2014 toasting", "warning");
    _toast(QString::fromStdString(note), 10000, QStringLiteral("Open settings"),
           [this] { _open_settings(std::string("Updates")); });
  } catch (const std::exception& e) {
    log(std::string("failed-update notice failed: ") + e.what(), "warning");
  }
}

}  // namespace vv::app
