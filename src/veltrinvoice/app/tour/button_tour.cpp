// The floating button's side of the first-run tour: when a launch starts it, the host the tour
// talks to, the events the dictation controller reports to it, the settings window it moves
// clear of, and what waited for its end (a found update's toast, the model-retirement note).
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <stdexcept>

#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/tour/onboarding_host.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/app/tour/tour_card.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/stt/audio_recorder.h"
#include "veltrinvoice/stt/catalog.h"
#include "veltrinvoice/ui/placement.h"
#include "veltrinvoice/util/coerce.h"

namespace vv::app {

namespace detail {

namespace {
// The button has no frame, so its frame is its geometry; the toolkit's own frame rectangle can
// lag behind a reparenting window manager for a moment after the first show (1 x 1 px).
QRect button_frame(const FloatingButton& b) { return b.geometry(); }
}  // namespace

QPoint OnboardingHostAdapter::card_pos(const QSize& size) {
  const QRect frame = button_frame(*_button);
  QRect area;
  try {
    QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (!screen) screen = _button->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) throw std::runtime_error("no screen");
    area = screen->availableGeometry();
  } catch (const std::exception&) {
    QScreen* primary = QGuiApplication::primaryScreen();
    area = primary ? primary->availableGeometry() : QRect(QPoint(0, 0), size);
  }
  return placement::_placement_clear_of(frame, size, area);
}

void OnboardingHostAdapter::open_settings(const std::optional<std::string>& page) { _button->_open_settings(page); }

util::Json OnboardingHostAdapter::onboarding_config() {
  return util::object_or_empty(util::field(settings()->CONFIG, "onboarding"));
}

void OnboardingHostAdapter::save_onboarding(const util::Json& block) {
  util::Json doc = settings()->CONFIG;
  if (!doc.is_object()) doc = util::Json::object();
  doc["onboarding"] = block;
  if (!replace_config(std::move(doc))) throw std::runtime_error("the configuration was not written");
}

std::string OnboardingHostAdapter::hotkey_display() {
  if (_button->_hotkey_unavailable) return {};
  const auto s = settings();
  return s->HOTKEY.combo.empty() ? std::string() : s->HOTKEY.display;
}

std::string OnboardingHostAdapter::veltrin_hotkey_display() {
  const auto s = settings();
  return s->VELTRIN_HOTKEY.combo.empty() ? std::string() : s->VELTRIN_HOTKEY.display;
}

std::string OnboardingHostAdapter::insert_mode() { return settings()->INSERT_MODE; }

util::Json OnboardingHostAdapter::model_status() {
  const FloatingButton& b = *_button;
  const bool downloading = b._state == "downloading";
  std::string state;
  if (downloading) state = "downloading";
  else if (b.recorder && b.recorder->model()) state = "ready";
  else if (b._state == "error") state = "error";
  else state = "loading";
  std::string name = b.recorder ? b.recorder->model_name() : std::string();
  if (name.empty()) name = "speech model";
  const stt::catalog::ModelSpec* spec = stt::catalog::get(settings()->SPEECH_MODEL);
  util::Json status = {{"state", state},
                       {"name", name},
                       {"size", spec ? spec->size : std::string()},
                       {"detail", downloading ? b._download_status : std::string()}};
  if (downloading && b._dl_total_mb > 0)
    status["pct"] = std::clamp(b._download_mb / b._dl_total_mb, 0.0, 0.99);
  return status;
}

void OnboardingHostAdapter::tour_finished() { _button->_on_onboarding_finished(); }

}  // namespace detail

// ---- The button's side ----------------------------------------------------------------------

void FloatingButton::_maybe_start_onboarding() {
  try {
    if (_quitting || !onboarding::should_show(settings()->CONFIG)) return;
    start_onboarding_tour(onboarding::env_force() == "show");
  } catch (const std::exception& e) {
    log(std::string("onboarding start failed: ") + e.what(), "warning");
  }
}

void FloatingButton::start_onboarding_tour(bool replay) {
  if (_quitting) return;
  if (_onboarding && _onboarding->is_active()) {
    _onboarding->raise_card();
  } else {
    // A run that was shut down is replaced; its controller goes with the event loop.
    if (_onboarding) _onboarding->deleteLater();
    auto* run = new onboarding::OnboardingController(std::make_unique<detail::OnboardingHostAdapter>(this), replay, this);
    _onboarding = run;
    run->start();  // may end at once (nothing to show) and be forgotten already
    _kick_tick();
  }
  if (_settings_dialog) _tour_dodge_settings(_settings_dialog);
}

void FloatingButton::_tour_dodge_settings(QWidget* dialog) {
  try {
    QWidget* window = dialog ? dialog : _settings_dialog.data();
    if (!window || !_onboarding || !_onboarding->is_active()) return;
    _onboarding->avoid(window->frameGeometry(), {detail::button_frame(*this)});
  } catch (const std::exception& e) {
    log(std::string("onboarding settings dodge failed: ") + e.what(), "warning");
  }
}

void FloatingButton::_notify_onboarding(const std::string& event, const std::optional<std::string>& payload) {
  try {
    if (_onboarding) _onboarding->notify(event, payload);
  } catch (const std::exception& e) {
    log("onboarding notify(" + event + ") failed: " + e.what(), "warning");
  }
}

void FloatingButton::_on_onboarding_finished() {
  // Called from inside the controller: it goes once its own call has returned.
  if (_onboarding) {
    _onboarding->deleteLater();
    _onboarding = nullptr;
  }
  if (_deferred_update_toast) {
    const updater::UpdateInfo info = *_deferred_update_toast;
    _deferred_update_toast.reset();
    if (!_quitting) _toast_update_available(info);
  }
  // The note is a modal box: it opens from the event loop, not from inside the card's handler.
  QTimer::singleShot(0, this, [this] {
    if (!_quitting) _maybe_show_model_retirement_note();
  });
}

}  // namespace vv::app
