// The dictation controller: what the button is doing (`_state`), the one entry point that
// starts and stops a take, the recorder's reports (model load and download, transcripts,
// failures, microphone trouble), the routing of a finished transcript to exactly one place,
// the plain finish of a whole take, and the swap of the speech engine. GUI thread only; the
// recorder reaches it through queued signals.
#include <QMessageBox>
#include <QTimer>
#include <utility>

#include "veltrinvoice/app/button/download_text.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/stt/audio_recorder.h"
#include "veltrinvoice/stt/catalog.h"
#include "veltrinvoice/ui/qt_text.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::app {

namespace {

using ui::q;

std::string first_chars(const std::string& s, std::size_t n) { return util::cp_cut(s, n); }

bool blank(const std::string& s) { return util::trim(s).empty(); }

std::string dictation_text_of(const util::Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it == obj.end() ? std::string() : util::text_form(*it);
}

// "per-app profile: {name}" and the overrides that are set, for the log.
std::string profile_log_line(const std::string& name, const util::Json& ov) {
  std::string set;
  for (const char* key : {"voice_mode", "cleanup", "vocab", "after_insert"}) {
    const std::string v = dictation_text_of(ov, key);
    if (v.empty()) continue;
    if (!set.empty()) set += ", ";
    set += std::string(key) + "=" + v;
  }
  return "per-app profile: " + name + (set.empty() ? "" : " (" + set + ")");
}

}  // namespace

DictationSettings FloatingButton::_dictation_settings() const {
  const auto s = settings();
  DictationSettings d;
  d.cleanup = s->CLEANUP;
  d.vocab = s->VOCAB;
  d.language = s->LANGUAGE.value_or("");
  d.voice_modes = s->VOICE_MODES_CFG;
  d.voice_mode = s->VOICE_MODE;
  d.profiles = s->PROFILES_CFG;
  d.output_actions = s->OUTPUT_ACTIONS;
  return d;
}

void FloatingButton::_connect_recorder(AudioRecorder* rec) {
  recorder = rec;
  if (!rec) return;
  // Queued even when the recorder reports from the GUI thread itself, so a report never runs
  // in the middle of the step that caused it.
  const auto q = Qt::QueuedConnection;
  connect(rec, &AudioRecorder::model_loaded, this, &FloatingButton::_on_model_loaded, q);
  connect(rec, &AudioRecorder::model_downloading, this, &FloatingButton::_on_model_downloading, q);
  connect(rec, &AudioRecorder::download_progress, this, &FloatingButton::_on_download_progress, q);
  connect(rec, &AudioRecorder::transcription_ready, this, &FloatingButton::_on_transcribed, q);
  connect(rec, &AudioRecorder::capture_issue, this, &FloatingButton::_on_capture_issue, q);
  connect(rec, &AudioRecorder::transcribe_failed, this, &FloatingButton::_on_transcribe_failed, q);
  connect(rec, &AudioRecorder::live_segment, this, &FloatingButton::_on_live_segment, q);
  connect(rec, &AudioRecorder::live_partial, this, &FloatingButton::_on_live_partial, q);
}

// ---- Starting and stopping a take -----------------------------------------------------------

void FloatingButton::_handle_click() {
  if (_veltrin && _veltrin->active()) return;  // the capture owns the recorder
  if (_state == "loading" || _state == "downloading") return;
  if (_state == "error") {
    _state = "loading";
    _load_retry_by_user = true;
    update();
    _start_model_load();
    _notify_onboarding("model_state");  // a tour card showing the failure follows the retry
  } else if (_state == "ready") {
    _spinner = 0;
    _wave_levels.assign(WAVE_BARS, 0.0);
    if (!_first_take_started) {
      // The first take pays one-time costs: show that it was heard before doing them.
      _first_take_started = true;
      _state = "starting";
      repaint();
    }
    _start_endpointer();
    bool accepted = false;
    try {
      const std::optional<int> live_ms = _begin_live_run();
      accepted = recorder && recorder->start_recording(live_ms.value_or(0), live_ms && _live_run_streaming());
    } catch (const std::exception& e) {
      log(std::string("take start failed: ") + e.what(), "warning");
      accepted = false;
    }
    if (accepted) {
      _cancel_transcript = false;
      _transcript_due = true;
      _state = "recording";
    } else {
      _state = "ready";
      _drop_endpointer();
      if (_has_live_run()) _finish_live_caption();
      _clear_live_run();
    }
  } else if (_state == "recording") {
    _state = "processing";
    _spinner = 0;
    _drop_endpointer();
    if (recorder) recorder->stop_recording();
  }
  update();
}

// ---- Routing a finished transcript ----------------------------------------------------------

void FloatingButton::_on_transcribed(const QString& qtext) {
  // A live segment's paste is running in a nested loop: the transcript waits until that paste
  // and its backlog are done (live_segments_drained), so it never overtakes a segment.
  if (_in_live_segment) {
    _transcripts_after_segments.push_back(qtext);
    return;
  }
  const std::string raw = qtext.toStdString();
  _transcript_due = false;
  // The recorder ended the take by itself (no microphone could be opened): nothing is left to
  // stop, so the silence watch goes with it.
  if (_state == "recording") _drop_endpointer();
  if (_cancel_transcript) {
    _cancel_transcript = false;
    log("Transcription dropped \xE2\x80\x94 the take was cancelled (" + redact(raw) + ")");
    update();
    return;
  }
  const DictationSettings ds = _dictation_settings();
  const auto captured = recorder ? recorder->_capture_ctx() : std::nullopt;
  const std::optional<util::Json> profile = _profile_for(captured, ds.profiles);
  util::Json ov = profiles::resolve(profile);
  const std::string profile_name = profile ? dictation_text_of(*profile, "name") : std::string();
  ov["_profile_name"] = profile_name;
  if (profile) log(profile_log_line(profile_name, ov));

  const std::string text = _apply_text_overrides(raw, ov, ds, recorder ? recorder->last_language() : std::string());
  _notify_onboarding("transcribed", text);

  if (_bridge_ask_answering) {
    _clear_live_run();
    _bridge_finish_ask(text, ov);
    return;
  }
  if (_veltrin && _veltrin->active()) {
    if (_has_live_run()) _finish_live_caption();
    _clear_live_run();
    const util::Json mode = _profile_voice_mode(ov, ds.voice_modes, ds.voice_mode);
    auto handoff = [this, ov, mode, ds](const std::string& final_text) {
      _cur_meta = _build_dictation_meta(ov, ds);
      _veltrin_last_entry_id.reset();
      _capture_on_transcription(final_text);
      if (!blank(final_text) && _veltrin_last_pasted) _send_profile_after_insert(ov, std::nullopt, this);
      if (_veltrin_last_entry_id)
        _dispatch_output_actions(final_text, mode, ov, std::nullopt, _veltrin_last_image, *_veltrin_last_entry_id);
    };
    if (_mode_can_enhance(mode)) {
      _state = "ready";  // so that the rewrite may start
      if (_run_enhance(mode, text, std::nullopt, "", ov, handoff, std::nullopt, false, std::nullopt)) return;
    }
    handoff(text);
    return;
  }
  if (_has_live_run()) {
    _close_live_run(text, ov);
    return;
  }
  if (!text.empty()) {
    _finish_batch_dictation(text, ov);
    return;
  }
  _state = "ready";
  update();
}

void FloatingButton::_deliver_held_transcripts() {
  // Each one as if it arrived now; one that finds another segment pasting waits again.
  while (!_in_live_segment && !_transcripts_after_segments.empty()) {
    const QString next = std::move(_transcripts_after_segments.front());
    _transcripts_after_segments.pop_front();
    _on_transcribed(next);
  }
}

void FloatingButton::_finish_batch_dictation(const std::string& clean_text, const util::Json& ov,
                                             const PreSnapshot& pre_snapshot) {
  const DictationSettings ds = _dictation_settings();
  const util::Json mode = _profile_voice_mode(ov, ds.voice_modes, ds.voice_mode);
  const output_actions::Route route = _output_route(mode);
  const bool deliver_off = route.deliver == "off";

  if (_mode_can_enhance(mode)) {
    _state = "ready";  // so that the rewrite may start
    if (_run_enhance(mode, clean_text, std::nullopt, dictation_text_of(ov, "after_insert"), ov, {}, pre_snapshot, true, route))
      return;
  }

  std::optional<PasteOutcome> outcome;
  if (!deliver_off) outcome = _deliver_text(clean_text, pre_snapshot);

  HistoryEntry entry;
  entry.text = clean_text;
  entry.kind = "voice";
  entry.meta = _build_dictation_meta(ov, ds);
  const std::string entry_id = _insert_history_entry(std::move(entry));

  if (deliver_off) {
    setToolTip(q(_routed_tooltip(route)));
  } else {
    _report_delivery(*outcome);
    if (dictation_text_of(mode, "id") != "voice") {
      const std::string why = blank(dictation_text_of(mode, "instruction")) ? "has no instruction" : "needs an AI provider";
      setToolTip(q(dictation_text_of(mode, "title") + " mode " + why + " \xE2\x80\x94 delivered raw text"));
    }
    _send_profile_after_insert(ov, outcome, this);
  }
  _dispatch_output_actions(clean_text, mode, ov, route, "", entry_id);
  _state = "ready";
  update();
}

// ---- Failures -------------------------------------------------------------------------------

void FloatingButton::_on_transcribe_failed(const QString& qmsg) {
  const std::string msg = util::trim(qmsg.toStdString());
  if (msg.empty() || _cancel_transcript) return;
  setToolTip(q("Couldn't transcribe \xE2\x80\x94 " + first_chars(msg, 200)));
  _toast(q("Couldn't transcribe your speech. " + first_chars(msg, 300)), 9000);
  _notify_onboarding("transcribe_failed", msg);
}

void FloatingButton::_on_capture_issue(const QString& msg) {
  _toast(msg, 8000);
  _notify_onboarding("capture_issue", msg.toStdString());
}

// ---- Speech model progress ------------------------------------------------------------------

void FloatingButton::_set_model_state(const char* state) {
  if (_state_before_capture)
    *_state_before_capture = state;
  else
    _state = state;
}

void FloatingButton::_on_model_downloading(bool downloading) {
  if (downloading) {
    _set_model_state("downloading");
    _spinner = 0;
    const std::string name = recorder ? recorder->model_name() : std::string();
    _dl_name = name.empty() ? "model" : name;
    const stt::catalog::ModelSpec* spec = stt::catalog::get(settings()->SPEECH_MODEL);
    _dl_total_mb = spec ? _parse_size_mb(spec->size) : 0.0;
    _download_mb = 0.0;
    _download_status = _fmt_download(_dl_name, 0.0, _dl_total_mb);
    setToolTip(q(_download_status));
    _refresh_download_hint();
  }
  // The end of a download changes nothing: the model still has to load.
  update();
  _notify_onboarding("model_state");
}

void FloatingButton::_on_download_progress(double mb) {
  _download_mb = mb;
  if (_state != "downloading") return;
  _download_status = _fmt_download(_dl_name, mb, _dl_total_mb);
  setToolTip(q(_download_status));
  _refresh_download_hint();
  _notify_onboarding("model_state");
}

void FloatingButton::_refresh_download_hint() {
  if (!_hint || !_hint->isVisible() || _state != "downloading") return;
  _hint->show_above(q(_download_status), QRectF(frameGeometry()));
}

void FloatingButton::_on_model_loaded(bool ok) {
  _set_model_state(ok ? "ready" : "error");
  log(std::string("State \xE2\x86\x92 ") + (ok ? "ready" : "error"));
  const bool asked = std::exchange(_load_retry_by_user, false);
  if (ok) {
    _refresh_idle_tooltip();
  } else {
    setToolTip(QStringLiteral("Model failed to load \u2014 click to retry"));
    if (asked) {
      std::string why = recorder ? util::trim(recorder->load_error()) : std::string();
      if (why.empty()) why = "The reason is in the log.";
      _toast(q("Couldn't load the speech model. " + first_chars(why, 300)), 9000);
    }
  }
  update();
  _notify_onboarding("model_state");
}

void FloatingButton::_refresh_idle_tooltip() {
  if (_state != "ready") return;
  setToolTip(q(_hotkey_unavailable.value_or(std::string())));
}

// ---- Engine change --------------------------------------------------------------------------

void FloatingButton::_apply_engine_change(const util::Json& change) {
  const std::string override_choice = dictation_text_of(change, "override");
  const std::string model = dictation_text_of(change, "model");
  const util::Json online = change.is_object() && change.contains("online") ? change["online"] : util::Json::object();
  const bool model_changed = change.is_object() && util::truthy(change.value("model_changed", util::Json(false)));
  _apply_engine_change(override_choice, model, online, model_changed);
}

void FloatingButton::_apply_engine_change(const std::string& override_choice, const std::string& model,
                                          const util::Json& online, bool model_changed) {
  if (model_changed && recorder) {
    recorder->set_stt_online(online);
    recorder->set_model(model);
  }
  _reload_model(override_choice);
}

void FloatingButton::_reload_model(const std::string& override_choice) {
  if (_state != "ready" && _state != "error") return;
  if (!recorder) return;
  const bool device_ok = recorder->set_device(override_choice);
  log("Device switch \xE2\x86\x92 override=" + (override_choice.empty() ? std::string("auto") : override_choice) +
      " gpu=" + (recorder->is_gpu() ? "true" : "false") + " model=" + recorder->model_name());
  recorder->clear_model();  // no take may start on the old engine
  _state = "loading";
  _load_retry_by_user = false;
  _spinner = 0;
  setToolTip(device_ok ? QString() : QStringLiteral("No GPU detected \u2014 using CPU"));
  update();
  _start_model_load();
  if (override_choice == "gpu" && !device_ok) _show_gpu_help();
}

void FloatingButton::_show_gpu_help() {
  auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("GPU acceleration unavailable"),
                              QStringLiteral("No GPU acceleration is available on this machine \u2014 staying on CPU."),
                              QMessageBox::Ok);
  box->setInformativeText(QStringLiteral(
      "Transcription still works on CPU \u2014 the default Parakeet model runs in real time there. GPU "
      "acceleration comes from your system graphics drivers (cross-vendor, via ONNX Runtime). Make sure your GPU "
      "drivers are up to date, then choose Device \u2192 GPU again."));
  box->setObjectName(QStringLiteral("gpuHelp"));
  box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // The button is a tool window, which the toolkit does not count: without a tray, closing this
  // box would otherwise end the app as its last window.
  box->setAttribute(Qt::WA_QuitOnClose, false);
  box->setModal(true);
  box->show();  // modal without blocking the event loop the button lives on
}

}  // namespace vv::app
