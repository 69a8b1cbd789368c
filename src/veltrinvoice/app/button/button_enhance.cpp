// AI rewrites by voice mode: which provider a mode runs on (at most one local model resident,
// online providers cached by their routing), loading the local model ahead of use and
// dropping it after a spell in the plain mode, one rewrite at a time on a worker thread while
// the button shows a first download or the processing state, and the result carried to
// delivery, history and output actions.
//
// GUI thread, except the worker threads started here ("EnhanceRun", "EnhancePrewarm",
// "EnhancerUnload", "EnhanceDownloadPoller"). They call provider operations only and reach the
// button through its signal gate, so one still running at quit never touches a button that
// is gone; they hold the provider they use, so a release here never frees it under them.
#include <QClipboard>
#include <QGuiApplication>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "veltrinvoice/app/button/download_text.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/button/menu_style.h"
#include "veltrinvoice/app/config/model_folders.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/app/config/voice_modes.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/stt/audio_recorder.h"
#include "veltrinvoice/text/profiles.h"
#include "veltrinvoice/text/vocabulary.h"
#include "veltrinvoice/ui/qt_text.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/failure.h"
#include "veltrinvoice/util/thread.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::app {

// A one-way stop flag that the button and a poller thread share by shared pointer. Once fired it
// stays set, since nothing here clears it, so each new poller needs an event of its own.
struct EnhanceStopEvent {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;

  void fire() {
    {
      // The flag changes under the mutex so that a waiter between testing it and going to sleep
      // can't miss the wake-up. The lock is released before the notify, so the woken thread can
      // take it straight away.
      std::lock_guard lock(mu);
      set = true;
    }
    cv.notify_all();
  }
  // Waits up to `ms`; true once the event is set.
  bool wait(int ms) {
    std::unique_lock lock(mu);
    // The predicate covers spurious wake-ups, and it also makes a wait that begins after fire()
    // return true without sleeping.
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return set; });
  }
  bool is_set() {
    std::lock_guard lock(mu);
    return set;
  }
};

namespace {

namespace fs = std::filesystem;
using text_enhance::EnhanceProvider;
using text_enhance::LocalEnhanceProvider;
using util::Json;

const char* const AI_MODEL_NAME = "AI model";
const char* const FIRST_DOWNLOAD_TIP = "Downloading AI model\xE2\x80\xA6  (first use only)";
const char* const NO_PROVIDER_TIP = "Configure an AI provider in Settings \xE2\x86\x92 AI enhancement";

using ui::q;
QString tip(const std::string& s) { return plain_tooltip(q(s)); }

// Reads one text field without throwing: a value that is not an object, or a missing key, gives an
// empty string, which the callers treat as "not set".
std::string enhance_text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  return it == obj.end() ? std::string() : util::string_or_empty(*it);
}

std::string enhance_rstrip(std::string_view text) {
  // Trimming works on code points rather than bytes, so a multi-byte space is removed whole and no
  // character is cut in half.
  std::u32string cps = util::utf8_decode(text);
  while (!cps.empty() && util::is_space(cps.back())) cps.pop_back();
  return util::utf8_encode(cps);
}

bool enhance_blank(std::string_view s) { return util::trim(s).empty(); }

std::string mode_id(const Json& mode) { return enhance_text_of(mode, "id"); }

std::string mode_title(const Json& mode, const char* fallback) {
  const std::string title = enhance_text_of(mode, "title");
  return title.empty() ? std::string(fallback) : title;
}

// What the button says while a mode rewrites.
std::string processing_note(const Json& mode) {
  const std::string id = mode_id(mode);
  if (id == "polish") return "Polishing\xE2\x80\xA6";
  if (id == "prompt") return "Creating prompt\xE2\x80\xA6";
  // Any other mode shows its own title, so a mode titled "Email" reads "Email…" and one without a
  // title reads "Rewrite…".
  return mode_title(mode, "Rewrite") + "\xE2\x80\xA6";
}

// A background thread under the named-thread wrapper (name in the log, crash report for what
// escapes). Not joined: a rewrite or an unload may wait minutes on a model and must never hold
// up a quit; everything it touches it owns by shared pointer.
void start_daemon(std::string name, std::function<void()> body) {
  // Name and body are moved into the thread's own closure because the caller's frame may be gone
  // before the detached thread first runs.
  std::thread([name = std::move(name), body = std::move(body)] { util::detail::run_named(name, body); }).detach();
}

// The JSON value with its maps' keys sorted, all the way down.
nlohmann::json sorted_json(const Json& v) {
  // Rebuilds the value as nlohmann::json, whose objects keep their keys sorted, so {"b":1,"a":2}
  // and {"a":2,"b":1} dump to the same text. Lists keep their order. A kind with no case below,
  // null included, becomes null.
  switch (v.type()) {
    case Json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, item] : v.items()) out[k] = sorted_json(item);
      return out;
    }
    case Json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : v) out.push_back(sorted_json(item));
      return out;
    }
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>();
    case Json::value_t::number_float: return v.get<double>();
    default: return nullptr;
  }
}

// Bytes of the regular files below `folder` (symbolic links not followed, unreadable entries
// skipped); 0 when there is no folder or it disappears.
std::uint64_t folder_bytes(const std::optional<std::string>& folder) {
  if (!folder) return 0;
  std::error_code ec;
  // The error-code overload reports a missing folder through `ec` instead of throwing, and the
  // caller then sees 0 bytes.
  fs::recursive_directory_iterator it(*folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Each entry has its own error code: a file renamed or removed while the download runs skips
    // just that file, whereas an error in the walk itself ends the loop with the total so far.
    std::error_code entry_ec;
    // The entry's own status is read, not that of a link's target. A link to another file in the
    // same folder would otherwise count the same bytes twice.
    const fs::file_status st = it->symlink_status(entry_ec);
    if (entry_ec || !fs::is_regular_file(st)) continue;
    const std::uintmax_t size = it->file_size(entry_ec);
    if (!entry_ec) total += size;
  }
  return total;
}

}  // namespace

void FloatingButton::_wire_enhancer() {
  // The signals are emitted on worker threads that hold the gate's mutex. A queued connection only
  // posts the call, so the slot runs later on the GUI thread and not under that lock.
  const auto queued = Qt::QueuedConnection;
  connect(
      this, &FloatingButton::enhance_ready, this,
      [this](bool ok, const QString& label, const QString& payload, quint64 run) { _on_enhanced(ok, label, payload, run); },
      queued);
  connect(this, &FloatingButton::enhance_progress, this, &FloatingButton::_on_enhance_progress, queued);
  connect(this, &FloatingButton::enhance_download_done, this, &FloatingButton::_on_enhance_download_done, queued);
}

// ---- Provider choice ------------------------------------------------------------------------

EnhancerPtr FloatingButton::_get_enhancer() {
  // The general setting applies when a mode names no provider of its own. An absent or empty value
  // means "off", which yields a null provider.
  const std::string ref = enhance_text_of(settings()->ENHANCE, "provider");
  return _provider_for_routing(ref.empty() ? "off" : ref, std::nullopt);
}

EnhancerPtr FloatingButton::_enhancer_for(const Json& mode) {
  // A mode's own choice counts only if, trimmed and lower-cased, it is one of the valid
  // references: " Local " matches "local", while an empty or unknown text falls through to the
  // general setting.
  const std::string ref = util::to_lower(util::trim(enhance_text_of(mode, "provider_ref")));
  for (std::string_view valid : profiles::VALID_PROVIDER_REFS)
    if (ref == valid) {
      const profiles::ModeRouting r = profiles::mode_routing(mode, settings()->ENHANCE);
      return _provider_for_routing(r.provider, r.model);
    }
  return _get_enhancer();
}

// Builds the cache key for an online provider from its reference, the model and that provider's
// section of the settings. Editing the section changes the key, so the next lookup builds a new
// provider instead of reusing one made from old settings. With no model and no section, reference
// "x" gives ["x",null,null].
std::string FloatingButton::_routing_sig(const std::string& ref, const std::optional<std::string>& model) const {
  const auto s = settings();
  nlohmann::json sub = nullptr;
  if (s->ENHANCE.is_object()) {
    const auto it = s->ENHANCE.find(ref);
    if (it != s->ENHANCE.end() && it->is_object()) sub = sorted_json(*it);
  }
  const nlohmann::json sig = nlohmann::json::array({ref, model ? nlohmann::json(*model) : nlohmann::json(nullptr), sub});
  // The `replace` handler matters: by default dump() throws on invalid UTF-8, and a badly encoded
  // setting would then make the lookup fail.
  return sig.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Returns null for "off", else a kept or newly built provider. A build that throws or gives null
// stores nothing, so the next call tries again. Exceptions pass to the caller, so callers that
// must carry on need their own catch.
EnhancerPtr FloatingButton::_provider_for_routing(const std::string& ref_in, const std::optional<std::string>& model) {
  const std::string ref = ref_in.empty() ? std::string("off") : ref_in;
  if (ref == "off") return nullptr;
  const auto s = settings();
  // A builder supplied in the options takes the place of the standard one and receives the same
  // arguments.
  auto build = [&](const std::optional<std::string>& m) -> EnhancerPtr {
    if (_options.build_enhancer) return EnhancerPtr(_options.build_enhancer(&s->ENHANCE, ref, m));
    return EnhancerPtr(text_enhance::build_provider(&s->ENHANCE, ref, m));
  };
  if (ref == "local") {
    // The model is taken from the routing first, then the `local_model` setting, then the built-in
    // default. A routed model of just spaces trims to empty and so moves on to the setting. The
    // resulting name is the slot's key, so modes that resolve to the same name share one provider.
    std::string repo = model ? util::trim(*model) : std::string();
    if (repo.empty()) repo = util::trim(enhance_text_of(s->ENHANCE, "local_model"));
    if (repo.empty()) repo = enhance_text_of(text_enhance::DEFAULT_ENHANCE, "local_model");
    if (_local_slot && _local_slot->first == repo) return _local_slot->second;
    // The old model goes before the new one can load: two are never resident.
    _release_local_slot(false);
    EnhancerPtr p = build(repo);
    if (p) _local_slot = std::make_pair(repo, p);
    return p;
  }
  const std::string sig = _routing_sig(ref, model);
  if (const auto it = _cloud_provs.find(sig); it != _cloud_provs.end()) return it->second;
  EnhancerPtr p = build(model);
  if (p) _cloud_provs.emplace(sig, p);
  return p;
}

// Empties the slot first and unloads afterwards, so a later lookup builds a new provider instead
// of finding one on its way out. With `background` false the call returns only after unload() has
// finished or failed, which a swap to another model relies on.
void FloatingButton::_release_local_slot(bool background) {
  auto slot = std::exchange(_local_slot, std::nullopt);
  if (!slot) return;
  // A provider without the local operations has nothing to unload; dropping the slot's pointer is
  // enough.
  auto local = std::dynamic_pointer_cast<LocalEnhanceProvider>(slot->second);
  if (!local) return;
  // The captured pointer keeps the provider alive until unload() returns. Exceptions are logged
  // here, so a failed unload doesn't stop the switch to another model.
  auto unload = [local] {
    try {
      local->unload();
    } catch (...) {
      log("enhancer unload failed: " + util::describe(std::current_exception()), "warning");
    }
  };
  // A worker-process model waits for a request in flight before it goes.
  if (background)
    start_daemon("EnhancerUnload", unload);
  else
    unload();
}

void FloatingButton::_release_enhancer() {
  // Unloading in the background keeps the GUI thread from waiting on a busy model. Clearing the
  // cache drops just the button's share of each online provider; a running rewrite still holds its
  // own.
  _release_local_slot(true);
  _cloud_provs.clear();
}

// Loads the active mode's local model on a worker, so that a later rewrite need not wait for it.
// The lookup may itself swap the local slot when the mode names a different model.
void FloatingButton::_prewarm_enhancer() {
  const Json mode = voice_mode_active();
  if (mode_id(mode) == profiles::PLAIN_MODE_ID) return;
  std::shared_ptr<LocalEnhanceProvider> local;
  try {
    const EnhancerPtr p = _enhancer_for(mode);
    if (!p || p->name() != "local" || !p->available()) return;
    // Only local models load ahead; a provider without the local operations has nothing to load.
    local = std::dynamic_pointer_cast<LocalEnhanceProvider>(p);
    if (!local || local->is_loaded()) return;
    // Never a download in the background: only a model already on disk is warmed.
    if (!local->is_cached()) return;
  } catch (...) {
    // Loading ahead is optional, so a failed check is ignored; _run_enhance repeats the lookup and
    // reports what goes wrong.
    return;
  }
  start_daemon("EnhancePrewarm", [local] {
    try {
      local->prepare();
      log("enhancer pre-warmed");
    } catch (...) {
      log("enhancer prewarm failed: " + util::describe(std::current_exception()), "warning");
    }
  });
}

// ---- Idle unload ----------------------------------------------------------------------------

void FloatingButton::_schedule_enhancer_unload() {
  // With no provider held there is nothing to release, so no timer is started.
  if (!_local_slot && _cloud_provs.empty()) return;
  if (!_enhancer_unload_timer) {
    _enhancer_unload_timer = new QTimer(this);
    _enhancer_unload_timer->setSingleShot(true);
    connect(_enhancer_unload_timer, &QTimer::timeout, this, [this] { _maybe_unload_enhancer(); });
  }
  // Starting a timer that is already running restarts its count, so repeated calls push the
  // release back instead of stacking up.
  _enhancer_unload_timer->start(_options.enhancer_idle_unload_ms);
}

void FloatingButton::_cancel_enhancer_unload() {
  if (_enhancer_unload_timer) _enhancer_unload_timer->stop();
}

void FloatingButton::_maybe_unload_enhancer() {
  // The mode is checked again when the timer fires, because the user may have left the plain mode
  // since it was started. In that case the providers stay and no new timer is set.
  if (mode_id(voice_mode_active()) != profiles::PLAIN_MODE_ID) return;
  // While a rewrite or a download is under way the release is put off by another full idle period.
  if (_state == "processing" || _state == "downloading") {
    _schedule_enhancer_unload();
    return;
  }
  _release_enhancer();
  log("enhancer unloaded (idle in voice mode)");
}

// ---- Readiness ------------------------------------------------------------------------------

bool FloatingButton::_mode_provider_ready(const Json& mode) {
  // A lookup or availability check that throws counts as "not ready". Asking can have effects: for
  // a mode with a different local model, the lookup unloads the resident one on this thread and
  // builds the other provider.
  try {
    const EnhancerPtr p = _enhancer_for(mode);
    return p && p->available();
  } catch (...) {
    return false;
  }
}

bool FloatingButton::_mode_can_enhance(const Json& mode) {
  // The tests on the mode itself come first, so a mode that could not rewrite anyway doesn't cause
  // a provider to be built or the local slot to be swapped.
  if (!mode.is_object() || mode_id(mode) == profiles::PLAIN_MODE_ID) return false;
  if (enhance_blank(enhance_text_of(mode, "instruction"))) return false;
  return _mode_provider_ready(mode);
}

bool FloatingButton::_provider_available() { return _mode_provider_ready(voice_mode_active()); }

Json FloatingButton::_builtin_mode(const std::string& key) {
  // The user's configured version of the mode wins, but only if it has an instruction. A
  // configured "polish" with a blank instruction falls back to the seeded "polish", and a key
  // found in neither list gives the default mode.
  const Json configured = settings()->VOICE_MODES_CFG;
  if (configured.is_array())
    for (const auto& m : configured)
      if (m.is_object() && mode_id(m) == key && !enhance_blank(enhance_text_of(m, "instruction"))) return m;
  for (const auto& m : profiles::_seed_voice_modes())
    if (mode_id(m) == key) return m;
  return profiles::VOICE_DEFAULT_MODE;
}

// The stored mode doubles as the pending flag: _run_enhance sets it and _on_enhanced takes it out.
// An outdated result returns before that point, so the newer run still counts as pending.
bool FloatingButton::_enhance_run_pending() const { return _enhance_mode.has_value(); }

// ---- Starting a run -------------------------------------------------------------------------

bool FloatingButton::_run_enhance(const Json& mode, const std::string& text, const std::optional<std::string>& image_path,
                                  const std::string& after_insert, const Json& ov,
                                  std::function<void(const std::string&)> on_text, const PreSnapshot& pre_snapshot,
                                  bool deliver_raw_on_fail, const std::optional<output_actions::Route>& out_route) {
  // One run at a time; the batch finish sets "ready" before it asks.
  if (_state != "ready" && _state != "error") return false;
  // The checks from here to the instruction test store no run context. When they return false,
  // nothing has started and `on_text` will not be called, so the caller still has to deal with the
  // text.
  const std::string input = util::trim(text);
  if (input.empty()) {
    setToolTip(QStringLiteral("Nothing to enhance"));
    return false;
  }
  EnhancerPtr provider;
  bool usable = false;
  try {
    provider = _enhancer_for(mode);
    usable = provider && provider->available();
  } catch (...) {
    log("enhancer check failed: " + util::describe(std::current_exception()), "warning");
    usable = false;
  }
  if (!usable) {
    setToolTip(q(NO_PROVIDER_TIP));
    return false;
  }
  const std::string instruction = util::trim(enhance_text_of(mode, "instruction"));
  if (instruction.empty()) {
    setToolTip(tip("\xE2\x80\x9C" + mode_title(mode, "This mode") + "\xE2\x80\x9D has no instruction set"));
    return false;
  }

  // From here the run is committed. The idle timer is stopped so it can't release the provider,
  // and a cancel left from before is cleared, as it would discard this run's result.
  _cancel_enhancer_unload();
  _cancel_enhance = false;
  // The context waits in members because the finishing signal carries just success, label, text
  // and run number. _on_enhanced takes each one out again.
  _enhance_image_path = image_path;
  _enhance_mode = mode;
  _enhance_after_insert = after_insert;
  _enhance_ov = ov;
  _enhance_on_text = std::move(on_text);
  _enhance_fallback_text = input;
  _enhance_pre_snapshot = pre_snapshot;
  _enhance_deliver_raw_on_fail = deliver_raw_on_fail;
  _enhance_out_route = out_route;

  // A run from the history flyout delivers where the user was before the flyout opened.
  if (_history_menu && _history_menu->isVisible()) {
    _enhance_target_ref = _history_target_ref;
  } else {
    try {
      _enhance_target_ref = winsys::current()->foreground_ref();
    } catch (...) {
      // An unknown foreground window doesn't stop the run; delivery starts from an empty target.
      _enhance_target_ref = winsys::TargetRef{};
    }
  }
  // The menus close after the target has been chosen, since that choice depends on the flyout
  // still being visible.
  if (_history_menu && _history_menu->isVisible()) _history_menu->close();
  if (_active_context_menu && _active_context_menu->isVisible()) _active_context_menu->close();

  const std::string label = mode_title(mode, "Rewrite");
  _enhance_note = processing_note(mode);

  // A local model that is not on disk yet is fetched first, and the button says so.
  std::shared_ptr<LocalEnhanceProvider> to_fetch;
  std::string repo;
  if (auto local = std::dynamic_pointer_cast<LocalEnhanceProvider>(provider); local && provider->name() == "local") {
    try {
      if (!local->is_cached()) {
        to_fetch = local;
        repo = local->model_repo();
      }
    } catch (...) {
      // Unknown: the run loads (and fetches) the model as it goes, under the processing look.
      log("enhancer cache check failed: " + util::describe(std::current_exception()), "warning");
    }
  }

  // Each run gets a new number, which its worker sends back with the result. If run 4 was given up
  // and run 5 has started, a late result marked 4 no longer matches and is ignored.
  const quint64 run = ++_enhance_run;
  if (to_fetch) {
    _state = "downloading";
    _spinner = 0;
    _dl_name = AI_MODEL_NAME;
    // No total is known here: the poller measures just what has reached the disk, so the total
    // stays 0.
    _dl_total_mb = 0.0;
    _download_mb = 0.0;
    _download_status = FIRST_DOWNLOAD_TIP;
    setToolTip(q(_download_status));
    _start_enhance_poller(repo);
    _refresh_download_hint();
  } else {
    _state = "processing";
    setToolTip(tip(_enhance_note));
  }
  update();

  // The worker captures the gate and not `this`, because it is detached and may outlive the
  // button.
  auto gate = _signal_gate;
  start_daemon("EnhanceRun", [gate, provider, to_fetch, instruction, input, label, run] {
    auto to_button = [&gate](auto&& f) {
      // Holding the mutex across both the null check and the emit keeps the button from being
      // detached between them.
      std::lock_guard lock(gate->mutex);
      if (gate->button) f(gate->button);
    };
    const QString qlabel = QString::fromStdString(label);
    try {
      // The download-done signal is sent before the rewrite begins, so the button moves to the
      // processing look while the model works. Both signals come from this thread and are queued,
      // so they arrive in that order.
      if (to_fetch) {
        to_fetch->prepare();
        to_button([](FloatingButton* b) { emit b->enhance_download_done(); });
      }
      const QString result = QString::fromStdString(text_enhance::enhance_with(provider.get(), instruction, input));
      to_button([&](FloatingButton* b) { emit b->enhance_ready(true, qlabel, result, run); });
    } catch (...) {
      // A failure in either prepare() or the rewrite ends here. The error text travels in the same
      // field as a result would, and the `ok` flag tells the two apart.
      const QString error = QString::fromStdString(util::describe(std::current_exception()));
      to_button([&](FloatingButton* b) { emit b->enhance_ready(false, qlabel, error, run); });
    }
  });
  return true;
}

// ---- Download progress ----------------------------------------------------------------------

void FloatingButton::_start_enhance_poller(const std::string& repo_id) {
  // An earlier poller is told to stop before its event is replaced; afterwards nothing here could
  // reach it.
  if (_enhance_poll_stop) _enhance_poll_stop->fire();
  auto stop = std::make_shared<EnhanceStopEvent>();
  _enhance_poll_stop = stop;
  const std::optional<std::string> folder = _hf_repo_cache_dir(repo_id);
  // A period of 0 or less would make the wait return at once and the thread scan the folder
  // without a pause, so it is at least 1 ms.
  const int period_ms = std::max(1, _options.enhance_poll_ms);
  auto gate = _signal_gate;
  start_daemon("EnhanceDownloadPoller", [stop, folder, period_ms, gate] {
    // The wait serves as both pause and stop signal: fire() ends it early, and the first reading
    // comes one full period after the start.
    while (!stop->wait(period_ms)) {
      // Megabytes are decimal, so 250,000,000 bytes show as 250.0. The scan runs before the gate
      // is locked, because a large folder would otherwise hold up whoever else needs that mutex.
      const double mb = static_cast<double>(folder_bytes(folder)) / 1'000'000.0;
      std::lock_guard lock(gate->mutex);
      // The stop may have come during the scan, so it is tested again before a reading is sent.
      if (stop->is_set()) break;
      if (gate->button) emit gate->button->enhance_progress(mb);
    }
  });
}

void FloatingButton::_stop_enhance_poller() {
  // May be called twice for one run, at the end of the download and again at the result; the
  // second call finds no event.
  if (!_enhance_poll_stop) return;
  _enhance_poll_stop->fire();
  _enhance_poll_stop.reset();
}

void FloatingButton::_on_enhance_progress(double mb) {
  // A reading already queued when the download ended can still arrive, and must not bring the
  // download text back over the processing look.
  if (_state != "downloading") return;
  _download_mb = mb;
  _download_status = _fmt_download(AI_MODEL_NAME, mb, 0.0);
  setToolTip(q(_download_status));
  _refresh_download_hint();
}

void FloatingButton::_on_enhance_download_done() {
  _stop_enhance_poller();
  // The poller stops whatever the state, but the look changes only if the button still shows the
  // download.
  if (_state == "downloading") {
    _state = "processing";
    _spinner = 0;
    setToolTip(tip(_enhance_note));
  }
  update();
}

// ---- Finishing a run ------------------------------------------------------------------------

void FloatingButton::_on_enhanced(bool ok, const QString& qlabel, const QString& qpayload, quint64 run) {
  const std::string label = qlabel.toStdString();
  // A run Esc gave up on, overtaken by a newer one: its context is gone, and its result must
  // not meet the newer run's.
  if (run != 0 && run != _enhance_run) {
    log(label + " result of an earlier run ignored \xE2\x80\x94 a newer rewrite is under way");
    return;
  }
  // When the fetch itself fails, no download-done signal is sent, so the poller has to be stopped
  // here as well.
  _stop_enhance_poller();
  _state = "ready";

  // All context is moved into locals before anything is delivered. The state is already "ready",
  // so a callback or delivery step may start another rewrite, which fills these same members.
  const Json mode = _enhance_mode ? *std::exchange(_enhance_mode, std::nullopt) : profiles::VOICE_DEFAULT_MODE;
  const std::optional<std::string> image_path = std::exchange(_enhance_image_path, std::nullopt);
  const std::string after_insert = std::exchange(_enhance_after_insert, std::string());
  const Json ov = std::exchange(_enhance_ov, Json());
  const std::function<void(const std::string&)> on_text = std::exchange(_enhance_on_text, {});
  const std::string fallback = std::exchange(_enhance_fallback_text, std::string());
  const PreSnapshot pre_snapshot = std::exchange(_enhance_pre_snapshot, std::nullopt);
  const bool raw_on_fail = std::exchange(_enhance_deliver_raw_on_fail, false);
  const std::optional<output_actions::Route> route = std::exchange(_enhance_out_route, std::nullopt);
  const winsys::TargetRef target = std::exchange(_enhance_target_ref, winsys::TargetRef{});
  const bool deliver_off = route && route->deliver == "off";
  // The flag is taken even when it ends up having no effect, so it can't carry over into the next
  // run.
  const bool cancelled = std::exchange(_cancel_enhance, false);
  const std::string payload = qpayload.toStdString();

  // A cancelled run leaves no paste and no history entry. A run with `on_text` goes on regardless,
  // because its caller is waiting for a text.
  if (cancelled && !on_text) {
    log(label + " dropped \xE2\x80\x94 cancelled while running");
    update();
    return;
  }

  const DictationSettings ds = _dictation_settings();
  // The rewrite goes through the user's vocabulary like any dictation.
  auto finish_text = [&](const std::string& raw) {
    // The vocabulary language is the configured one, else the one the recorder last reported, else
    // "en".
    std::string lang = ds.language;
    if (lang.empty() && recorder) lang = recorder->last_language();
    if (lang.empty()) lang = "en";
    // Trailing space is trimmed twice because a vocabulary replacement can itself end in a space.
    return enhance_rstrip(vocabulary::apply_vocabulary(enhance_rstrip(raw), _profile_vocab_cfg(ov, ds.vocab), lang));
  };
  // A blank reply counts as a failure even when the provider reported success.
  const bool success = ok && !enhance_blank(payload);

  // The capture's spoken note: the capture delivers it with its image.
  if (on_text) {
    std::string final_text;
    if (success) {
      final_text = finish_text(payload);
      log(label + ": " + redact(final_text));
    } else {
      final_text = fallback;
      // After a blank reply the raw note is passed on without a message; the toast and error log
      // are for a provider that reported an error.
      if (!ok) {
        _toast(q(label + " failed \xE2\x80\x94 delivered raw text. " + util::cp_cut(util::trim(payload), 200)), 6500);
        // The provider's error can quote what was said.
        log(label + " failed (enhance-only): " + redact(payload), "error");
      }
    }
    on_text(final_text);
    update();
    return;
  }

  if (success) {
    const std::string final_text = finish_text(payload);
    // History knows two kinds of rewrite: "polish" is stored as "polished" and every other mode as
    // "prompt". The mode's own title goes into the label.
    const std::string kind = mode_id(mode) == "polish" ? "polished" : "prompt";
    // `outcome` is filled only by an attempted paste; the other branches describe the delivery in
    // `place`. The test on `outcome` further down relies on this split.
    std::optional<PasteOutcome> outcome;
    std::string place;
    std::error_code ec;
    // An image takes precedence over a route with delivery off. If its file no longer exists, the
    // text is delivered by the branches below, and the error-code overload keeps an unreadable
    // path from throwing.
    if (image_path && !image_path->empty() && fs::exists(*image_path, ec)) {
      place = _deliver_combo(final_text, *image_path, target);
    } else if (deliver_off) {
      place = _routed_tooltip(*route);
    } else if (_refocus_delivery_target(target)) {
      outcome = _deliver_text(final_text, pre_snapshot);
    } else {
      // Without the target window in front a paste could land in another application, so the text
      // is left on the clipboard for the user to paste.
      if (QClipboard* cb = QGuiApplication::clipboard()) cb->setText(q(delivery_payload(final_text)));
      _toast(QStringLiteral("Text on clipboard \u2014 press Ctrl/Cmd+V"), 6500);
      place = "on clipboard";
    }

    HistoryEntry entry;
    entry.text = final_text;
    entry.kind = kind;
    entry.image_path = image_path;
    entry.kind_label = util::to_upper(mode_title(mode, "Rewrite"));
    const std::string colour = enhance_text_of(mode, "color");
    entry.kind_color = colour.empty() ? std::string(profiles::DEFAULT_MODE_COLOR) : colour;
    entry.meta = _build_dictation_meta(ov, ds);
    // The entry is stored before the output actions run because they are given its id.
    const std::string entry_id = _insert_history_entry(std::move(entry));

    if (outcome) {
      _report_delivery(*outcome, label);
      // The after-insert step belongs to a paste, so it is skipped when the text went to the
      // clipboard, a route or an image delivery.
      if (!after_insert.empty())
        _send_profile_after_insert(Json{{"after_insert", after_insert}}, outcome, this);
    } else {
      setToolTip(tip(label + " \xE2\x86\x92 " + place));
    }
    log(label + ": " + redact(final_text));
    if (route) _dispatch_output_actions(final_text, mode, ov, route, "", entry_id);
    update();
    return;
  }

  // A success flag with a blank reply also arrives here and has no error text, hence "unknown
  // error".
  const std::string detail = enhance_blank(payload) ? std::string("unknown error") : util::trim(payload);
  const std::string raw = util::trim(fallback);
  if (raw_on_fail && !raw.empty()) {
    std::optional<PasteOutcome> outcome;
    if (deliver_off) {
      // The route takes the text; nothing is pasted.
    } else if (_refocus_delivery_target(target)) {
      outcome = _deliver_text(raw, pre_snapshot);
    } else if (QClipboard* cb = QGuiApplication::clipboard()) {
      cb->setText(q(delivery_payload(raw)));
    }
    HistoryEntry entry;
    entry.text = raw;
    // The entry is stored as plain "voice", without the mode's label or colour, since the text is
    // the dictation and not a rewrite.
    entry.kind = "voice";
    entry.meta = _build_dictation_meta(ov, ds);
    const std::string entry_id = _insert_history_entry(std::move(entry));
    if (outcome) {
      _report_delivery(*outcome);
      if (!after_insert.empty())
        _send_profile_after_insert(Json{{"after_insert", after_insert}}, outcome, this);
    }
    setToolTip(tip(label + " failed \xE2\x80\x94 delivered raw text"));
    _toast(q(label + " failed, so your dictation was delivered as-is. " + util::cp_cut(detail, 200)), 8000);
    log(label + " failed \xE2\x80\x94 delivered raw fallback: " + redact(detail), "error");
    if (route) _dispatch_output_actions(raw, mode, ov, route, "", entry_id);
  } else {
    // Without a raw fallback nothing is delivered or added to history, so the tooltip, the toast
    // and the log are the only signs of the failure. The log entry is redacted because an error
    // can quote the dictation.
    setToolTip(tip(label + " failed \xE2\x80\x94 " + util::cp_cut(detail, 200)));
    _toast(q(label + " failed. " + util::cp_cut(detail, 300)), 9000);
    log(label + " failed: " + redact(payload), "error");
  }
  update();
}

}  // namespace vv::app
