// Live dictation runs on the button: whether a take runs live, the run's record, the
// recorder's segments and streaming text as they arrive, the caption's Stop, and the close-out
// when the final transcript comes. GUI thread only; the recorder's signals arrive queued.
//
// A segment's paste waits in a nested event loop (text insertion's settle), in which the next
// queued segment, and even the final transcript, can be delivered. Segments that arrive then
// wait in a first-in first-out backlog, the transcript is held until they have drained,
// and everything that ran meanwhile is re-checked once the paste returns: the run may have
// been dropped (Esc, quit) and another take may even have started.
#include <QClipboard>
#include <QGuiApplication>
#include <QMetaObject>

#include <algorithm>

#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/button/live_caption.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/app/config/voice_modes.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/stt/audio_recorder.h"
#include "veltrinvoice/text/profiles.h"
#include "veltrinvoice/ui/qt_text.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/join.h"
#include "veltrinvoice/util/unicode.h"
#include "veltrinvoice/winsys/clipboard_safe.h"

namespace vv::app {

namespace {

using ui::q;

std::string rtrim(const std::string& text) {
  std::string p = delivery_payload(text);
  p.pop_back();  // the payload's one trailing space
  return p;
}

std::string live_text(const util::Json& live, const char* key, const std::string& fallback) {
  if (!live.is_object()) return fallback;
  auto it = live.find(key);
  return it == live.end() ? fallback : util::trimmed_lower(*it);
}

int live_endpoint_ms(const util::Json& live) {
  if (live.is_object())
    if (auto it = live.find("endpoint_ms"); it != live.end() && it->is_number_integer())
      return static_cast<int>(std::clamp<std::int64_t>(it->get<std::int64_t>(), 400, 3000));
  return 700;
}

bool live_caption_on(const util::Json& live) { return live.is_object() && util::truthy(live.value("caption", false)); }

void set_clipboard(const std::string& text) {
  if (QClipboard* cb = QGuiApplication::clipboard()) cb->setText(QString::fromStdString(text));
}

}  // namespace

bool live_session_wanted(const std::string& cadence, const std::string& mode_id, bool provider_available,
                         bool capture_active, bool caption) {
  if (capture_active) return false;
  if (mode_id != "voice" && provider_available) return false;
  return cadence == "pauses" || cadence == "streaming" || caption;
}

// ---- Starting a run -------------------------------------------------------------------------

std::optional<int> FloatingButton::_begin_live_run() {
  _live_run.reset();
  if (_bridge_ask_answering) return std::nullopt;
  const auto s = settings();
  const bool clipboard_mode = s->INSERT_MODE == "clipboard";
  std::string cadence = clipboard_mode ? "end" : live_text(s->LIVE, "cadence", "end");
  bool streaming = false;
  if (cadence == "streaming") {
    try {
      const stt::EnginePtr engine = recorder ? recorder->model() : nullptr;
      streaming = engine && engine->supports_streaming();
    } catch (const std::exception& e) {
      log(std::string("streaming check failed: ") + e.what(), "warning");
    }
    if (!streaming) cadence = "end";
  }
  const bool caption_on = live_caption_on(s->LIVE);
  const util::Json mode = voice_mode_active();
  const std::string mode_id = mode.is_object() ? util::text_form(mode.value("id", util::Json("voice"))) : "voice";
  if (!live_session_wanted(cadence, mode_id, _provider_available(), _veltrin && _veltrin->active(), caption_on))
    return std::nullopt;

  LiveRun run;
  run.paste = cadence == "pauses" && !clipboard_mode;
  run.smart = s->INSERT_MODE == "smart";
  run.streaming = streaming;
  run.caption = caption_on || streaming;
  try {
    run.target_ref = winsys::current()->foreground_ref();
  } catch (const std::exception& e) {
    log(std::string("live run: no focused window (") + e.what() + ")", "debug");
    run.target_ref = {};
  }
  if (s->RESTORE_CLIPBOARD && !clipboard_mode) run.orig_clip = clipboard_safe::snapshot();
  run.serial = ++_live_run_serial;
  _live_run = std::move(run);
  _pending_partial.reset();

  if (_live_run->caption) {
    try {
      _ensure_caption();
      _caption->begin();
    } catch (const std::exception& e) {
      log(std::string("live caption failed: ") + e.what(), "warning");
      _live_run->caption = false;
    }
  }
  return live_endpoint_ms(s->LIVE);
}

bool FloatingButton::_live_run_streaming() const { return _live_run && _live_run->streaming; }
bool FloatingButton::_has_live_run() const { return _live_run.has_value(); }

void FloatingButton::_ensure_caption() {
  if (_caption) return;
  std::shared_ptr<LiveCaption> caption = _caption_factory ? _caption_factory() : std::make_shared<LiveCaption>();
  if (!caption) throw std::runtime_error("no caption window");
  connect(caption.get(), &LiveCaption::stop_clicked, this, &FloatingButton::_on_caption_stop);
  _caption = std::move(caption);
}

void FloatingButton::_prewarm_caption() {
  if (_caption || _quitting) return;
  const util::Json live = settings()->LIVE;
  if (!live_caption_on(live) && live_text(live, "cadence", "end") != "streaming") return;
  try {
    _ensure_caption();
    // The native window costs most on first use; Wayland places nothing ahead of showing.
    if (!_is_wayland) _caption->winId();
  } catch (const std::exception& e) {
    log(std::string("caption pre-warm failed: ") + e.what(), "warning");
    _caption.reset();
  }
}

// ---- Dropping a run -------------------------------------------------------------------------

void FloatingButton::_finish_live_caption() {
  if (_live_run && _live_run->caption && _caption) _caption->finish();
}

void FloatingButton::_clear_live_run() {
  if (!_live_run) return;
  LiveRun run = std::move(*_live_run);
  _live_run.reset();
  _pending_partial.reset();
  // Segments already pasted stay where they landed; the user's clipboard comes back unless
  // something else has been copied since.
  if (!run.orig_clip || !*run.orig_clip || run.clip_text.empty()) return;
  if (_in_live_segment) {
    _live_restore_after_segment.emplace(**run.orig_clip, run.clip_text);
    return;
  }
  clipboard_safe::schedule_restore(*run.orig_clip, run.clip_text,
                                   static_cast<int>(settings()->RESTORE_CLIPBOARD_DELAY_MS));
}

// ---- Streaming text -------------------------------------------------------------------------

void FloatingButton::_on_live_partial(const QString& text) {
  if (_quitting || !_live_run || !_live_run->streaming || !_live_run->caption || !_caption) return;
  // Partials come in bursts; only the newest counts, so a burst already queued costs one pass.
  const bool posted = _pending_partial.has_value();
  _pending_partial.emplace(_live_run->serial, text.toStdString());
  if (posted) return;
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (!_pending_partial) return;
        const auto [serial, raw] = std::move(*_pending_partial);
        _pending_partial.reset();
        if (_quitting || !_live_run || _live_run->serial != serial || !_live_run->streaming || !_live_run->caption ||
            !_caption)
          return;
        const DictationSettings ds = _dictation_settings();
        const auto ctx = recorder ? recorder->_capture_ctx() : std::nullopt;
        const util::Json ov = _profile_override_for(ctx, ds.profiles);
        const std::string shown =
            _apply_text_overrides(raw, ov, ds, recorder ? recorder->last_language() : std::string());
        _caption->set_live_text(q(shown));
      },
      Qt::QueuedConnection);
}

// ---- Segments -------------------------------------------------------------------------------

void FloatingButton::_on_live_segment(const QString& qtext) {
  if (_quitting || !_live_run) return;
  std::string text = qtext.toStdString();
  if (util::is_blank(text)) return;
  if (_in_live_segment) {
    // A paste waits in its nested loop: pasting now would overwrite the clipboard before the
    // first segment's paste key lands.
    _live_segment_backlog.emplace_back(_live_run->serial, std::move(text));
    return;
  }
  _in_live_segment = true;
  auto deliver = [this](const std::string& t) {
    try {
      _process_live_segment(t);
    } catch (const std::exception& e) {
      log(std::string("live segment failed: ") + e.what(), "warning");
    }
  };
  deliver(text);
  while (!_live_segment_backlog.empty()) {
    auto [serial, next] = std::move(_live_segment_backlog.front());
    _live_segment_backlog.pop_front();
    // A segment of a run that was dropped meanwhile never lands in the next take.
    if (_live_run && _live_run->serial == serial) deliver(next);
  }
  _in_live_segment = false;
  if (auto pending = std::exchange(_live_restore_after_segment, std::nullopt)) {
    clipboard_safe::schedule_restore(pending->first, pending->second,
                                     static_cast<int>(settings()->RESTORE_CLIPBOARD_DELAY_MS));
  }
  if (!_transcripts_after_segments.empty()) emit live_segments_drained();
}

void FloatingButton::_process_live_segment(const std::string& raw) {
  if (!_live_run || util::is_blank(raw)) return;
  const DictationSettings ds = _dictation_settings();
  const auto ctx = recorder ? recorder->_capture_ctx() : std::nullopt;
  const util::Json ov = _profile_override_for(ctx, ds.profiles);
  const std::string seg =
      _apply_text_overrides(rtrim(raw), ov, ds, recorder ? recorder->last_language() : std::string());
  if (util::is_blank(seg)) return;

  if (_live_run->caption && _caption) _caption->add_segment(q(seg));

  if (_live_run->paste && !_live_run->dead) {
    const std::string payload = seg + " ";
    set_clipboard(payload);
    _live_run->clip_text = payload;
    const std::uint64_t serial = _live_run->serial;
    const bool smart = _live_run->smart;
    PasteOutcome outcome = PasteOutcome::FAILED;
    try {
      outcome = _live_insert ? _live_insert(payload, smart) : insert_at_cursor(payload, smart);
    } catch (const std::exception& e) {
      log(std::string("live segment insert failed: ") + e.what(), "warning");
      outcome = PasteOutcome::FAILED;
    }
    // The paste waited in a nested loop: the run may be gone, or be another take's by now.
    if (!_live_run || _live_run->serial != serial) return;
    if (outcome == PasteOutcome::PASTED) {
      _live_run->pasted_any = true;
      return;
    }
    if (outcome != PasteOutcome::NO_TARGET) {
      _live_run->dead = true;
      _report_delivery(outcome);
    }
  }
  _live_run->clip_acc.push_back(seg);
  const std::string acc = util::join(_live_run->clip_acc, " ") + " ";
  set_clipboard(acc);
  _live_run->clip_text = acc;
}

// ---- The caption's Stop ---------------------------------------------------------------------

void FloatingButton::_on_caption_stop() {
  if (_quitting || _state != "recording") return;
  if (_live_run && settings()->INSERT_MODE != "clipboard" && !winsys::is_null_ref(_live_run->target_ref)) {
    // The click may have taken the foreground from the window the text goes to. A session that
    // cannot bring a window back never lets the caption take it.
    try {
      auto ws = winsys::current();
      if (ws->can_refocus() && !ws->refocus(_live_run->target_ref))
        log("caption stop: could not refocus the dictation target", "warning");
    } catch (const std::exception& e) {
      log(std::string("caption stop refocus failed: ") + e.what(), "warning");
    }
  }
  _handle_click();
}

// ---- Closing a run --------------------------------------------------------------------------

void FloatingButton::_close_live_run(const std::string& text, const util::Json& ov) {
  if (!_live_run) {
    if (!util::is_blank(text)) _finish_batch_dictation(rtrim(text), ov);
    else {
      _state = "ready";
      update();
    }
    return;
  }
  LiveRun run = std::move(*_live_run);
  _live_run.reset();
  _pending_partial.reset();
  if (run.caption && _caption) _caption->finish();
  if (util::is_blank(text)) {
    _state = "ready";
    update();
    return;
  }
  const std::string whole = rtrim(text);
  if (!run.paste) {
    // Caption-only and streaming runs deliver like a whole take, giving the clipboard back as
    // it was before the take rather than as the segments left it.
    _finish_batch_dictation(whole, ov, run.orig_clip);
    return;
  }

  const DictationSettings ds = _dictation_settings();
  HistoryEntry entry;
  entry.text = whole;
  entry.kind = "voice";
  entry.meta = _build_dictation_meta(ov, ds);
  const std::string entry_id = _insert_history_entry(std::move(entry));

  const std::string payload = whole + " ";
  set_clipboard(payload);
  const bool fell_back = recorder && recorder->live_fell_back();
  const bool fully_landed = run.pasted_any && !run.dead && !fell_back && run.clip_acc.empty();
  if (fully_landed) {
    setToolTip(QStringLiteral("Inserted while you spoke"));
    if (run.orig_clip)
      clipboard_safe::schedule_restore(*run.orig_clip, payload,
                                       static_cast<int>(settings()->RESTORE_CLIPBOARD_DELAY_MS));
    _send_profile_after_insert(ov, std::nullopt, this);
  } else {
    setToolTip(QStringLiteral("Copied to clipboard"));
    if (run.pasted_any)
      _toast(QStringLiteral("Some of the dictation wasn't inserted \u2014 the full text is on the clipboard "
                            "(Ctrl/Cmd+V)"),
             6500);
  }
  // The text was pasted while speaking: the route's delivery setting has nothing left to do.
  _dispatch_output_actions(whole, profiles::VOICE_DEFAULT_MODE, ov, std::nullopt, "", entry_id);
  _state = "ready";
  update();
}

}  // namespace vv::app
