/*
 * Drives one screen capture from the first shortcut press to the delivered result, calling out to
 * the host, a capturer and a delivery function. `start` records the focused window and opens the
 * capturer, `finish` turns the selection into a saved path kept in `_pending`, and `_finalize`
 * delivers it, at once for an image-only capture or when `on_transcription` brings the note. Most
 * outside calls go through `guarded`, so a failing step is logged and the state still moves on.
 * `_cancelled` marks a voice capture whose coming text must be dropped, and `_serial` tells a
 * finishing capture from a newer one.
 */
#include "veltrinvoice/veltrin/controller.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <exception>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/failure.h"
#include "veltrinvoice/util/unicode.h"
#include "veltrinvoice/veltrin/capture.h"
#include "veltrinvoice/veltrin/overlay.h"
#include "veltrinvoice/veltrin/storage.h"

namespace vv::veltrin {

namespace {

// Runs one call into the host or the capturer; a failure is logged with the tool's prefix and
// the capture goes on. False when it failed.
template <class F>
bool guarded(const char* what, F&& f, const char* level = "warning") {
  try {
    f();
    return true;
  } catch (...) {
    // `level` sets only how the failure is logged; the return value lets callers that depend on
    // the step, such as `enable_voice`, stop there.
    vv::log(std::string("veltrin: ") + what + " failed: " + util::describe(std::current_exception()), level);
    return false;
  }
}

// The region capturer owned through the controller's interface. The capturer may be dropped
// from inside one of its own overlays' signals, so it is deleted once control is back in the
// event loop.
class RegionCapturerHandle : public Capturer {
 public:
  explicit RegionCapturerHandle(std::shared_ptr<winsys::WindowSystem> ws) : _rc(new RegionCapturer(std::move(ws))) {}
  ~RegionCapturerHandle() override {
    try {
      _rc->cancel();  // closes whatever is still open; nothing after finish or cancel
    } catch (...) {
    }
    // Deferred deletion needs an application's event loop; without an application object the
    // capturer is deleted directly.
    if (QCoreApplication::instance())
      _rc->deleteLater();
    else
      delete _rc;
  }
  // The two `BeginArgs` are separate types with the same fields. A field added to both must also
  // be copied here, or the region capturer runs with its default.
  void begin(const BeginArgs& a) override {
    RegionCapturer::BeginArgs args;
    args.on_cancel = a.on_cancel;
    args.on_done = a.on_done;
    args.on_voice = a.on_voice;
    args.on_minimize = a.on_minimize;
    args.with_voice = a.with_voice;
    args.quality = a.quality;
    args.last_region = a.last_region;
    args.window_snap = a.window_snap;
    args.on_snap_toggle = a.on_snap_toggle;
    _rc->begin(args);
  }
  std::optional<std::filesystem::path> finish(const std::optional<std::filesystem::path>& save_dir) override {
    return _rc->finish(save_dir);
  }
  void cancel() override { _rc->cancel(); }
  void minimize() override { _rc->minimize(); }
  void set_recording(bool on) override { _rc->set_recording(on); }
  void set_mic_level(double level) override { _rc->set_mic_level(level); }
  util::Json last_selection_global() const override { return _rc->last_selection_global; }
  CaptureInfoMap last_capture_info() const override { return _rc->last_capture_info; }
  bool last_save_failed() const override { return _rc->last_save_failed; }

 private:
  RegionCapturer* _rc;
};

}  // namespace

std::string_view state_text(VeltrinState state) {
  switch (state) {
    case VeltrinState::SELECTING:
      return "selecting";
    case VeltrinState::PROCESSING:
      return "processing";
    case VeltrinState::IDLE:
    default:
      return "idle";
  }
}

std::unique_ptr<Capturer> make_region_capturer(std::shared_ptr<winsys::WindowSystem> ws) {
  return std::make_unique<RegionCapturerHandle>(std::move(ws));
}

// Options not named in `keywords` keep the defaults of `DeliverOptions`.
DeliveryResult default_deliver(const std::string& text, const std::string& image_path,
                               const winsys::TargetRef& target_ref, const DeliverKeywords& keywords) {
  DeliverOptions o;
  o.mode = keywords.mode;
  o.auto_paste_image = keywords.auto_paste_image;
  o.auto_insert = keywords.auto_insert;
  return deliver(text, image_path, target_ref, o);
}

// Empty functions are replaced here, so `_make_capturer` and `_deliver` can be called later
// without a check.
VeltrinController::VeltrinController(VeltrinHost& host, VeltrinConfig config, ControllerOptions options)
    : _host(host),
      _config(std::move(config)),
      _make_capturer(options.capturer_factory ? std::move(options.capturer_factory)
                                              : CapturerFactory([] { return make_region_capturer(); })),
      _deliver(options.deliver_fn ? std::move(options.deliver_fn) : DeliverFn(default_deliver)),
      _ws_override(std::move(options.ws)) {}

VeltrinController::~VeltrinController() = default;

// Null when the backend lookup throws; `start` then skips the permission checks and keeps an empty
// target.
std::shared_ptr<winsys::WindowSystem> VeltrinController::_ws() const {
  if (_ws_override) return _ws_override;
  try {
    return winsys::current();
  } catch (...) {
    return nullptr;
  }
}

// The state is stored before the host is told, so a host that reads `state()` in its callback sees
// the new value, and a throwing host does not undo it.
void VeltrinController::_set_state(VeltrinState state) {
  _state = state;
  guarded("on_state_change", [&] { _host.on_state_change(state); });
}

void VeltrinController::_status(const std::string& text, bool blocked_elevated, bool notify, const char* log_level) {
  guarded("set_status", [&] { _host.set_status(text, blocked_elevated, notify); }, log_level);
}

// ---- Operations ----------------------------------------------------------------------------

void VeltrinController::toggle(bool with_voice) {
  if (_state == VeltrinState::IDLE)
    start(with_voice);
  else if (_state == VeltrinState::SELECTING)
    finish();
}

void VeltrinController::start(bool with_voice) {
  if (_state != VeltrinState::IDLE || _starting) return;
  _starting = true;
  // Clears the flag on every way out: the refused starts, the rethrown voice failure and the
  // normal end.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{_starting};
  _cancelled = false;
  _with_voice = with_voice;
  const std::shared_ptr<winsys::WindowSystem> ws = _ws();

  if (ws) {
    try {
      // Both refusals return before voice, capturer or pending data exist, so there is nothing to
      // undo and the state stays IDLE. A check that throws does not refuse: the capture goes on.
      if (!ws->has_screen_permission()) {
        guarded("request_screen_permission", [&] { ws->request_screen_permission(); });
        _status(STATUS_NO_PERMISSION, false, true);
        return;
      }
    } catch (...) {
      vv::log("veltrin: the screen-permission check failed: " + util::describe(std::current_exception()), "warning");
    }
    try {
      if (!ws->can_capture_screen()) {
        _status(STATUS_UNAVAILABLE, false, true);
        return;
      }
    } catch (...) {
      vv::log("veltrin: the screen-capture check failed: " + util::describe(std::current_exception()), "warning");
    }
  }

  winsys::TargetRef target;
  // Read before the host's preparation and the overlays, since either can change which window has
  // the focus. On failure the target stays empty.
  if (ws) guarded("foreground_ref", [&] { target = ws->foreground_ref(); });
  _pending = Pending{target, std::nullopt, false};

  _capturer.reset();
  // A failing factory leaves `_capturer` null: the capture still enters SELECTING and ends without
  // an image.
  guarded("creating the capturer", [&] { _capturer = _make_capturer(); });

  if (with_voice) {
    try {
      _host.start_voice();
    } catch (...) {
      // The caller learns the failure (the agent bridge refuses with it); nothing stays behind.
      _capturer.reset();
      _pending.reset();
      throw;
    }
  }
  // Counted only once the voice start has succeeded, so each number stands for a capture that goes
  // on to SELECTING.
  ++_serial;

  if (_host.prepare_capture) guarded("prepare_capture", [&] { _host.prepare_capture(); });
  if (_capturer) {
    Capturer::BeginArgs args;
    // The callbacks hold a bare `this`. Done and cancel can drop the capturer while its own signal
    // is still running, which the handle's deferred deletion allows for.
    args.on_cancel = [this] { cancel(); };
    args.on_done = [this] { finish(); };
    args.on_voice = [this] { enable_voice(); };
    args.on_minimize = [this] { minimize(); };
    args.with_voice = with_voice;
    args.quality = _config.quality;
    args.last_region = _config.last_region;
    args.window_snap = _config.window_snap;
    args.on_snap_toggle = [this](bool on) { _on_snap_toggle(on); };
    if (!guarded("the capturer's begin", [&] { _capturer->begin(args); })) {
      // Whatever it managed to open goes: the capture runs on without overlays, so that the
      // next toggle ends it with no image.
      try {
        _capturer->cancel();
      } catch (...) {
      }
      _capturer.reset();
    }
  }
  // Always after the grab, also when it failed: the host's windows come back either way.
  if (_host.end_capture_prep) guarded("end_capture_prep", [&] { _host.end_capture_prep(); });
  // Set last: until here `finish`, `cancel`, `minimize` and `enable_voice` find IDLE and return
  // without effect.
  _set_state(VeltrinState::SELECTING);
}

void VeltrinController::minimize() {
  if (_state != VeltrinState::SELECTING || !_with_voice) return;
  if (_capturer) guarded("the capturer's minimize", [&] { _capturer->minimize(); });
  _status(STATUS_MINIMIZED, false, true, "debug");
}

void VeltrinController::enable_voice() {
  if (_state != VeltrinState::SELECTING || _with_voice) return;
  if (!guarded("start_voice", [&] { _host.start_voice(); })) return;  // stays image-only
  _with_voice = true;
  if (_capturer) guarded("the capturer's set_recording", [&] { _capturer->set_recording(true); }, "debug");
  // The state is unchanged, but the repeated notice lets the host see that `with_voice()` is now
  // true.
  _set_state(VeltrinState::SELECTING);
}

void VeltrinController::push_mic_level(double level) {
  if (_state != VeltrinState::SELECTING || !_with_voice || !_capturer) return;
  // A failure is dropped without a log line; a missed level affects only the talk button's
  // display.
  try {
    _capturer->set_mic_level(level);
  } catch (...) {
  }
}

void VeltrinController::finish() {
  if (_state != VeltrinState::SELECTING) return;
  std::optional<std::string> image_path;
  util::Json region = nullptr;
  CaptureInfoMap info = nullptr;
  bool save_failed = false;
  // Moved to a local first, so a nested `finish` or `cancel` finds no capturer to end twice. The
  // local is destroyed at the end of this block, before any delivery begins.
  if (std::unique_ptr<Capturer> cap = std::move(_capturer)) {
    guarded("the capturer's finish", [&] {
      const std::optional<std::string> dir = _config.save_dir;
      // The configured folder is UTF-8 text, and the saved path is turned back into UTF-8 below,
      // so names outside ASCII survive on every platform.
      const auto path = cap->finish(dir ? std::optional<std::filesystem::path>(std::filesystem::u8path(*dir))
                                        : std::nullopt);
      if (path) {
        const std::u8string u8 = path->u8string();
        image_path = std::string(u8.begin(), u8.end());
      }
      // These results must be read while `cap` exists. If its `finish` throws, they keep their
      // empty values and the last region in the configuration stays as it was.
      save_failed = cap->last_save_failed();
      region = cap->last_selection_global();
      info = cap->last_capture_info();
    });
  }
  if (!region.is_null()) {
    _config.last_region = region;
    if (_host.remember_region) guarded("remember_region", [&] { _host.remember_region(region); });
  }
  if (!info.is_null() && _host.remember_capture_info)
    guarded("remember_capture_info", [&] { _host.remember_capture_info(info); });
  if (!_pending) _pending = Pending{};
  _pending->image_path = image_path;
  _pending->save_failed = save_failed;

  if (_with_voice) {
    if (!guarded("stop_voice", [&] { _host.stop_voice(); })) {
      // No transcription will come: the image goes alone.
      _finalize("", _take_pending());
      return;
    }
    // `on_transcription` drops text in any other state, so the host must hand the transcription
    // over after `stop_voice` has returned.
    _set_state(VeltrinState::PROCESSING);
    return;
  }
  _finalize("", _take_pending());
}

void VeltrinController::cancel() {
  if (_state != VeltrinState::SELECTING && _state != VeltrinState::PROCESSING) return;
  _cancelled = true;
  if (std::unique_ptr<Capturer> cap = std::move(_capturer)) {
    try {
      cap->cancel();
    } catch (...) {
    }
    if (_host.overlays_dismissed && _pending) {
      // Copied so that the host's call keeps a valid value even if it leads to `_pending` being
      // reset.
      const winsys::TargetRef was = _pending->target_ref;
      guarded("overlays_dismissed", [&] { _host.overlays_dismissed(was); });
    }
  }
  if (_with_voice) {
    try {
      _host.stop_voice();
    } catch (...) {
    }
    // `_cancelled` stays set on this path: `_finalize` consumes it when the text arrives, skips
    // delivery and returns to IDLE.
    _set_state(VeltrinState::PROCESSING);  // the coming transcription ends it
    return;
  }
  _pending.reset();
  // No transcription follows an image-only capture, so the mark is cleared here and not in
  // `_finalize`.
  _cancelled = false;
  _set_state(VeltrinState::IDLE);
}

void VeltrinController::on_transcription(const std::string& text) {
  if (_state != VeltrinState::PROCESSING) return;
  _finalize(text, _take_pending());
}

// Empties `_pending` before `_finalize` runs, so the finishing capture works on its own copy and a
// newer one can fill the member.
VeltrinController::Pending VeltrinController::_take_pending() {
  Pending p = _pending.value_or(Pending{});
  _pending.reset();
  return p;
}

// The one exit of every capture that got past its start. Delivery first: the host's delivery
// leaves marks that its entry and status steps consume.
void VeltrinController::_finalize(const std::string& text, Pending pending) {
  const unsigned long long serial = _serial;
  // The lambda confines the early returns, so a cancelled or empty capture still reaches the state
  // change at the end.
  [&] {
    if (_cancelled) {
      _cancelled = false;
      return;
    }
    const std::string t = util::trim(text);
    const std::string image = pending.image_path.value_or("");
    // Text is trimmed first: a note of only spaces without an image counts as nothing to deliver.
    if (t.empty() && image.empty()) {
      // A region was chosen but could not be kept: the user must hear of it.
      if (pending.save_failed) _status(STATUS_NOTHING_SAVED, false, true);
      return;
    }
    DeliveryResult result;
    try {
      DeliverKeywords kw;
      kw.mode = _config.delivery;
      kw.auto_paste_image = _config.auto_paste_image;
      // Asked inside the try, so a host that throws here is handled like a failed delivery.
      kw.auto_insert = _host.wants_auto_insert();
      result = _deliver(t, image, pending.target_ref, kw);
    } catch (...) {
      vv::log("veltrin: delivery failed: " + util::describe(std::current_exception()), "warning");
      result = DeliveryResult{};
      result.delivered = "text";
      result.needs_manual_paste = true;
      // The notice says the text waits on the clipboard: make sure it does.
      try {
        // The clipboard needs a GUI application; with a core application or none, staging is
        // skipped.
        if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
          detail::_stage_recovery(QGuiApplication::clipboard(), t, image,
                                  image.empty() ? QImage() : detail::_load_image(image));
      } catch (...) {
        vv::log("veltrin: staging the capture after a failed delivery failed: " +
                    util::describe(std::current_exception()),
                "warning");
      }
    }
    VeltrinEntry entry;
    entry.text = t;
    if (!image.empty()) entry.image_path = image;
    entry.delivery = result.delivered;
    guarded("add_entry", [&] { _host.add_entry(entry); });
    std::string status = status_text(result);
    if (pending.save_failed) status += STATUS_IMAGE_NOT_SAVED_SUFFIX;
    // The user is notified when something is left to do or was lost. With the note "hi" and a
    // failed image save, the text is delivered, the suffix is added and notify is true.
    _status(status, result.blocked_elevated, result.needs_manual_paste || result.blocked_elevated || pending.save_failed);
    vv::log("veltrin: capture finished (" + std::to_string(util::cp_length(t)) + " chars, " +
            (image.empty() ? "no image" : "with image") + ")");
  }();
  // An image-only capture 1 is still SELECTING while it delivers. If a nested event loop cancels
  // it and starts capture 2, `_serial` is 2 against the saved 1, and the new capture's state is
  // left alone.
  if (_serial == serial) _set_state(VeltrinState::IDLE);
}

void VeltrinController::_on_snap_toggle(bool enabled) {
  // Changed in memory first, so the next capture uses the new preference even if the host fails to
  // store it.
  _config.window_snap = enabled;
  if (_host.set_window_snap) guarded("set_window_snap", [&] { _host.set_window_snap(enabled); });
}

int VeltrinController::cleanup_storage(const std::vector<std::filesystem::path>& keep) const {
  return cleanup_storage(_config.save_dir, keep);
}

int VeltrinController::cleanup_storage(const std::optional<std::string>& save_dir,
                                       const std::vector<std::filesystem::path>& keep) {
  // A folder the user chose is never swept.
  if (save_dir && !save_dir->empty()) return 0;
  // Reached for both a missing and an empty `save_dir`; an empty string counts as no choice of
  // folder.
  return cleanup_old(std::nullopt, 7, std::nullopt, keep);
}

}  // namespace vv::veltrin
