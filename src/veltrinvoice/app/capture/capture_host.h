#pragma once
// The floating button as the host of the capture tool: the adapter that answers the tool's
// host contract by calling the button, the tool as the button sees it, and the capture
// settings built from the settings globals. GUI thread only.
#include <QImage>
#include <QRect>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "veltrinvoice/app/button/button_seams.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/veltrin/controller.h"

namespace vv::app {

class FloatingButton;

namespace detail {

// The host contract, forwarded to the button. The recorder is the button's; the adapter only
// remembers whether the spoken note's take really started, because a take the recorder refused
// yields no transcription and the tool would wait for one forever.
class VeltrinHostAdapter : public veltrin::VeltrinHost {
 public:
  explicit VeltrinHostAdapter(FloatingButton& button);

  void start_voice() override;
  void stop_voice() override;
  bool wants_auto_insert() override;
  void add_entry(const veltrin::VeltrinEntry& entry) override;
  void set_status(const std::string& text, bool blocked_elevated = false, bool notify = true) override;
  void on_state_change(veltrin::VeltrinState state) override;

  // A transcription that arrived while the capture was still selecting: the note's take ended
  // by itself (no microphone could be opened). The tool would drop it and then wait in vain
  // after its stop, so it is handed back at the first stop instead.
  void hold_early_transcript(const std::string& text);

  // Whether the last note's take was refused (no empty transcription sent yet for it).
  bool take_refused() const { return _take_refused; }

 private:
  FloatingButton& _button;
  bool _take_refused = false;
  bool _stopped = false;
  std::optional<std::string> _early;
};

// A spot the window server has cleared but nobody has painted yet. `shot` and `covered` show
// `area` (desktop coordinates) now and while our window `spot` was still up; `spots` are all the
// hidden windows. Inside the spot every pixel that changed is flat black (a window cut to its
// outline leaves a hole of that outline, the corners show what they showed), while nearly all of
// the ring around it (where it is not another hidden window) shows something else. A black
// place that goes on past the spot (a terminal, a dark desktop) is taken as it is.
bool cleared_hole(const QImage& shot, const QImage& covered, const QRect& area, const QRect& spot,
                  const std::vector<QRect>& spots);

}  // namespace detail

// The capture tool behind the button's narrow view of it.
class CaptureController : public CaptureView {
 public:
  CaptureController(FloatingButton& button, veltrin::VeltrinConfig config, veltrin::ControllerOptions options);
  ~CaptureController() override;

  // A capture that is still starting counts: what arrives then (the voice note's take ending at
  // once, a click, an agent's request) belongs to it.
  bool active() const override { return _controller->active() || _controller->starting(); }
  std::string state() const override { return std::string(veltrin::state_text(_controller->state())); }
  bool with_voice() const override { return _controller->with_voice(); }
  void push_mic_level(double level) override { _controller->push_mic_level(level); }
  void on_transcription(const std::string& text) override { _controller->on_transcription(text); }
  void cancel() override { _controller->cancel(); }
  void toggle(bool with_voice) override { _controller->toggle(with_voice); }

  veltrin::VeltrinController& controller() { return *_controller; }
  detail::VeltrinHostAdapter& adapter() { return *_adapter; }

 private:
  std::unique_ptr<detail::VeltrinHostAdapter> _adapter;
  std::unique_ptr<veltrin::VeltrinController> _controller;
};

// The capture settings from the settings globals: the `veltrin` block's values, its save
// folder, its window-snap preference (default on) and the cleaned last region.
veltrin::VeltrinConfig veltrin_config_from_settings(const Settings& s);

// Gives `button` a capture controller hosted by it, with the button's own delivery unless
// `options` names another delivery function (tests hand in capturers and the backend here).
void install_capture_controller(FloatingButton& button, veltrin::ControllerOptions options = {});

}  // namespace vv::app
