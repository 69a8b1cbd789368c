// The button's delivery services: a finished text onto the clipboard and into the focused
// application, the outcome as a tooltip (a toast only when the user must act), the elevated
// target's prompt, and the output actions of a dictation on their lanes, with their results
// written back into the dictation's history entry.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>

#include "veltrinvoice/app/button/elevation.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/button/menu_style.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/core/build_profile.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/core/single_instance.h"
#include "veltrinvoice/stt/audio_recorder.h"
#include "veltrinvoice/ui/qt_text.h"
#include "veltrinvoice/util/coerce.h"

namespace vv::app {

namespace {
using ui::q;
}  // namespace

// ---- Delivering a text ----------------------------------------------------------------------

PasteOutcome FloatingButton::_deliver_text(const std::string& text, const PreSnapshot& pre_snapshot) {
  const auto s = settings();
  DeliveryOptions o;
  o.insert_mode = s->INSERT_MODE;
  o.restore_clipboard = s->RESTORE_CLIPBOARD;
  o.restore_delay_ms = static_cast<int>(s->RESTORE_CLIPBOARD_DELAY_MS);
  return deliver_text(text, pre_snapshot, o);
}

// The tooltip is set for every outcome; a toast follows only if the outcome carries toast text.
// With the prefix "Email" the tooltip reads "Email → " and then the outcome's own text.
void FloatingButton::_report_delivery(PasteOutcome outcome, const std::optional<std::string>& prefix) {
  const OutcomeText said = describe_outcome(outcome);
  // The prefix is a mode's title, which may look like markup.
  setToolTip(plain_tooltip(q(prefix ? *prefix + " \xE2\x86\x92 " + said.tooltip : said.tooltip)));
  if (!said.toast) return;
  // The elevated case has its own toast with buttons, so it returns before the general one. In
  // clipboard mode it leaves just the tooltip.
  if (outcome == PasteOutcome::BLOCKED_ELEVATED) {
    if (settings()->INSERT_MODE != "clipboard") _elevated_toast();
    return;
  }
  _toast(q(*said.toast), 6500);
}

void FloatingButton::_elevated_toast() {
  // The flag is checked here rather than by the callers, so muting covers both text and combo
  // deliveries. It lives in memory only.
  if (_suppress_elevated_toast) return;
  const QString body = q(describe_outcome(PasteOutcome::BLOCKED_ELEVATED).toast.value_or(""));
  const QString mute = QStringLiteral("Don't warn again this session");
  // Only Windows gets the relaunch button, and its toast stays up for 10 seconds instead of 6.5 to
  // leave time to choose.
  if (current_os() == OsKind::Windows) {
    _toast(body, 10000, QStringLiteral("Relaunch as administrator"), [this] { _relaunch_as_admin(); }, mute,
           [this] { _mute_elevated_toast(); });
  } else {
    _toast(body, 6500, mute, [this] { _mute_elevated_toast(); });
  }
}

void FloatingButton::_mute_elevated_toast() {
  _suppress_elevated_toast = true;
  log("Elevated-paste toast muted for this session");
}

void FloatingButton::_relaunch_as_admin() {
  // The instance lock is let go before the elevated copy starts, since that copy would otherwise
  // find the profile still held. The result remembers whether there is a lock to take back later.
  const bool released = single_instance::release_held();
  bool started = false;
  try {
    const ElevatedCommand cmd = elevated_command(is_packaged_build(), QCoreApplication::arguments());
    const long long rc = _shell_runas ? _shell_runas(cmd.exe, cmd.params) : shell_runas(cmd.exe, cmd.params);
    // Follows the ShellExecute convention that values above 32 mean success: 42 counts as started,
    // while 5 (access denied) goes to the warning and the toast.
    if (rc > 32) {
      // Set before quitting, so that an exception out of _quit_app does not lead to taking the
      // lock back from the new instance.
      started = true;
      log("Relaunching as administrator \xE2\x80\x94 exiting current instance");
      _quit_app();
    } else {
      log("Relaunch as admin not started (rc=" + std::to_string(rc) + ")", "warning");
      _toast(QStringLiteral("Couldn't relaunch as administrator \u2014 UAC was declined."), 5000);
    }
  } catch (const std::exception& e) {
    log(std::string("Relaunch as admin failed: ") + e.what(), "warning");
    _toast(QStringLiteral("Couldn't relaunch as administrator: ") + QString::fromUtf8(e.what()));
  }
  // Runs after both a refused start and an exception. The conditions short-circuit, so reacquire()
  // is tried only if a lock was released and no new instance started; the warning appears only if
  // that attempt fails.
  if (released && !started && !single_instance::reacquire())
    log("single instance: couldn't take the profile lock back after the declined relaunch", "warning");
}

bool FloatingButton::_refocus_delivery_target(const winsys::TargetRef& ref) {
  // True also means that there was nothing to refocus: clipboard mode, no recorded target, or a
  // platform that cannot refocus. False is left for a refocus that was tried and failed or threw.
  if (settings()->INSERT_MODE == "clipboard" || winsys::is_null_ref(ref)) return true;
  try {
    auto ws = winsys::current();
    if (!ws->can_refocus()) return true;
    return ws->refocus(ref);
  } catch (const std::exception& e) {
    log(std::string("delivery refocus failed: ") + e.what(), "warning");
    return false;
  }
}

QRectF FloatingButton::_toast_anchor_rect() const {
  if (isVisible()) return QRectF(frameGeometry());
  if (QScreen* primary = QGuiApplication::primaryScreen()) {
    const QRect a = primary->availableGeometry();
    // A hidden button gives no useful position, so the anchor becomes a single pixel in the bottom
    // right corner of the usable screen area. An area at 0,0 of 1920 by 1040 gives 1919,1039.
    return QRectF(a.left() + a.width() - 1, a.top() + a.height() - 1, 1, 1);
  }
  return QRectF(0, 0, 1, 1);
}

// ---- Output actions -------------------------------------------------------------------------

output_actions::Route FloatingButton::_output_route(const util::Json& mode) {
  // A mode that is not an object resolves with an empty id instead of throwing.
  const std::string mode_id = mode.is_object() ? util::text_form(mode.value("id", util::Json(""))) : std::string();
  return output_actions::resolve_route(settings()->OUTPUT_ACTIONS, mode_id);
}

std::string FloatingButton::_action_app_name() const {
  if (!recorder) return {};
  const auto ctx = recorder->_capture_ctx();
  if (!ctx) return {};
  // The readable name is preferred, with the app id as the fallback. The result is empty without a
  // recorder or a captured context.
  return !ctx->name.empty() ? ctx->name : ctx->app_id;
}

void FloatingButton::_dispatch_output_actions(const std::string& text, const util::Json& mode, const util::Json& ov,
                                              const std::optional<output_actions::Route>& route,
                                              const std::string& image_path, const std::string& entry_id) {
  (void)ov;
  try {
    // A route passed in wins over a fresh lookup, so the chain comes from the same route that
    // decided the delivery, even if the settings have changed since.
    const output_actions::Route r = route ? *route : _output_route(mode);
    if (r.chain.empty()) return;
    output_actions::ContextFields f;
    if (mode.is_object()) {
      f.mode_title = util::text_form(mode.value("title", util::Json("")));
      f.mode_id = util::text_form(mode.value("id", util::Json("")));
    }
    f.app = _action_app_name();
    f.image_path = image_path;
    // One read-only context is shared by all items of the chain. It is const because lanes on
    // different threads may read it at the same time, and the last item to go frees it.
    auto ctx = std::make_shared<const output_actions::TemplateContext>(output_actions::make_ctx(text, f));
    // The rows are added before anything is queued, so the entry already lists its actions when
    // results arrive. With no matching entry the actions still run, just without rows.
    if (HistoryEntry* e = _history_entry_by_id(entry_id)) {
      add_running_action_rows(e->meta, r.chain);
      ++_history_generation;
      _save_history_soon();
    }
    for (const auto& defn : r.chain) {
      // Caught per definition, so one that throws is logged and the rest of the chain is still
      // queued. The outer catch covers the route and context steps.
      try {
        const std::string id = util::text_form(defn.value("id", util::Json("")));
        // Definitions with the same id land in the same lane and keep their order. Those without
        // an id share one lane through the common fallback.
        _action_lanes->_action_lane(id)->put(LaneItem{defn, ctx, entry_id});
      } catch (const std::exception& e) {
        log(std::string("output action dispatch failed: ") + e.what(), "error");
      }
    }
  } catch (const std::exception& e) {
    log(std::string("output action dispatch failed: ") + e.what(), "error");
  }
}

void FloatingButton::_on_action_done(bool ok, const QString& label, const QString& detail, const QString& entry_id) {
  const std::string l = label.toStdString();
  const std::string d = detail.toStdString();
  // The entry is looked up again by id, because it may have been removed while the action ran; the
  // outcome is then still shown and logged.
  if (HistoryEntry* e = _history_entry_by_id(entry_id.toStdString())) {
    complete_action_row(e->meta, l, ok, d);
    ++_history_generation;
    _save_history_soon();
    _refresh_history_if_open();
  }
  // Success stays quiet with a tooltip and a log line, while a failure raises a toast for 7
  // seconds.
  if (ok) {
    setToolTip(label + QStringLiteral(": ") + detail);
    log("output action " + l + ": " + d);
  } else {
    _toast(label + QStringLiteral(": ") + detail, 7000);
    // A failure's detail can carry a program's output or a server's echo of the text.
    log("output action " + l + " failed: " + redact(d), "error");
  }
}

// ---- History settings -----------------------------------------------------------------------

bool FloatingButton::_history_persist() const { return settings()->HISTORY_PERSIST; }
long long FloatingButton::_history_retention() const { return settings()->HISTORY_RETENTION; }

}  // namespace vv::app
