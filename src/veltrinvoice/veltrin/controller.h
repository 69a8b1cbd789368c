#pragma once
// The capture tool's state machine: idle, selecting (overlays up, and with a spoken note the
// microphone records), processing (the region is taken and the note's transcription is awaited),
// idle again. It makes one capturer per capture, starts and stops the note through the host,
// hands the finished capture to a delivery function and then to the host's history and status.
// GUI thread only, except `cleanup_storage`.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "veltrinvoice/veltrin/deliver.h"
#include "veltrinvoice/veltrin/types.h"
#include "veltrinvoice/winsys/window_system.h"

namespace vv::veltrin {

// What the controller needs of a capturer. `begin` grabs the screens and shows the selection
// interface; `finish` crops, saves and closes, returning the saved file (none: nothing
// selected, or nothing could be saved); `cancel` closes without saving. The rest is optional:
// a capturer that has no use for it keeps the do-nothing default.
class Capturer {
 public:
  // The four callbacks take no arguments; `on_snap_toggle` gets the new preference.
  struct BeginArgs {
    std::function<void()> on_cancel;
    std::function<void()> on_done;
    std::function<void()> on_voice;
    std::function<void()> on_minimize;
    bool with_voice = false;
    util::Json quality = "high";
    util::Json last_region = nullptr;
    bool window_snap = true;
    std::function<void(bool)> on_snap_toggle;
  };
  virtual ~Capturer() = default;
  virtual void begin(const BeginArgs& args) = 0;
  virtual std::optional<std::filesystem::path> finish(const std::optional<std::filesystem::path>& save_dir) = 0;
  virtual void cancel() = 0;
  virtual void minimize() {}
  virtual void set_recording(bool /*on*/) {}
  virtual void set_mic_level(double /*level*/) {}
  // Valid after `finish`: the selection as a global region map (or null), the capture record
  // (or null), and whether a selection was made whose image could not be saved.
  virtual util::Json last_selection_global() const { return nullptr; }
  virtual CaptureInfoMap last_capture_info() const { return nullptr; }
  virtual bool last_save_failed() const { return false; }
};

using CapturerFactory = std::function<std::unique_ptr<Capturer>()>;

// The region capturer of capture.h behind the interface (the default capturer).
std::unique_ptr<Capturer> make_region_capturer(std::shared_ptr<winsys::WindowSystem> ws = nullptr);

// How the controller asks a delivery function to deliver.
struct DeliverKeywords {
  std::string mode = "auto";
  bool auto_paste_image = true;
  bool auto_insert = true;
};
// (trimmed text, image path or "", the window that had the focus at the start, keywords).
using DeliverFn = std::function<DeliveryResult(const std::string& text, const std::string& image_path,
                                               const winsys::TargetRef& target_ref, const DeliverKeywords& keywords)>;

// `deliver` of deliver.h with the keywords.
DeliveryResult default_deliver(const std::string& text, const std::string& image_path,
                               const winsys::TargetRef& target_ref, const DeliverKeywords& keywords);

struct ControllerOptions {
  CapturerFactory capturer_factory;  // empty: a new region capturer per capture
  DeliverFn deliver_fn;              // empty: default_deliver
  std::shared_ptr<winsys::WindowSystem> ws;  // empty: the session's backend, asked at each start
};

// The status texts of a refused start.
inline constexpr const char* STATUS_NO_PERMISSION = "Grant screen-capture permission, then veltrin again";
inline constexpr const char* STATUS_UNAVAILABLE =
    "Screen capture isn't available on this session yet (Wayland needs the desktop portal)";
inline constexpr const char* STATUS_MINIMIZED =
    "Recording \xE2\x80\x94 press the Zori & Vodaz shortcut or click the button to insert";
// A selection was made but its image could not be written: said after whatever was delivered.
inline constexpr const char* STATUS_IMAGE_NOT_SAVED_SUFFIX = " (the captured image couldn't be saved)";
inline constexpr const char* STATUS_NOTHING_SAVED =
    "Zori & Vodaz: the captured image couldn't be saved \xE2\x80\x94 nothing was delivered";

class VeltrinController {
 public:
  // The host must outlive the controller.
  VeltrinController(VeltrinHost& host, VeltrinConfig config, ControllerOptions options = {});
  ~VeltrinController();
  VeltrinController(const VeltrinController&) = delete;
  VeltrinController& operator=(const VeltrinController&) = delete;

  VeltrinState state() const { return _state; }
  // True in every state but IDLE: the host routes transcriptions here and refuses other work.
  bool active() const { return _state != VeltrinState::IDLE; }
  // Inside start(): its windows are being hidden and its overlays shown, which lets queued events
  // run while the state still reads idle.
  bool starting() const { return _starting; }
  bool with_voice() const { return _with_voice; }

  const VeltrinConfig& config() const { return _config; }
  VeltrinConfig& config() { return _config; }
  void set_config(VeltrinConfig config) { _config = std::move(config); }

  // IDLE: starts a capture; SELECTING: finishes it; PROCESSING: ignored.
  void toggle(bool with_voice = true);
  // IDLE only. A failure of the host's `start_voice` propagates and leaves the controller IDLE.
  void start(bool with_voice = true);
  // SELECTING with a spoken note: hides the overlays and keeps recording.
  void minimize();
  // SELECTING without a spoken note: starts one.
  void enable_voice();
  // SELECTING with a spoken note: the microphone level (0..1) for the talk button.
  void push_mic_level(double level);
  // SELECTING: takes the region; a voice capture then waits in PROCESSING for its note.
  void finish();
  // SELECTING or PROCESSING: aborts; a voice capture's coming transcription is thrown away.
  void cancel();
  // PROCESSING: finalizes the capture with the spoken note.
  void on_transcription(const std::string& text);

  // Deletes captures older than 7 days from the default captures folder, sparing `keep`;
  // nothing when the user chose the folder. Returns the count. Any thread.
  int cleanup_storage(const std::vector<std::filesystem::path>& keep = {}) const;
  static int cleanup_storage(const std::optional<std::string>& save_dir, const std::vector<std::filesystem::path>& keep);

 private:
  struct Pending {
    winsys::TargetRef target_ref;
    std::optional<std::string> image_path;
    bool save_failed = false;
  };

  std::shared_ptr<winsys::WindowSystem> _ws() const;
  void _set_state(VeltrinState state);
  void _status(const std::string& text, bool blocked_elevated, bool notify, const char* log_level = "warning");
  Pending _take_pending();
  void _finalize(const std::string& text, Pending pending);
  void _on_snap_toggle(bool enabled);

  VeltrinHost& _host;
  VeltrinConfig _config;
  CapturerFactory _make_capturer;
  DeliverFn _deliver;
  std::shared_ptr<winsys::WindowSystem> _ws_override;
  std::unique_ptr<Capturer> _capturer;
  VeltrinState _state = VeltrinState::IDLE;
  std::optional<Pending> _pending;
  bool _cancelled = false;
  bool _with_voice = true;
  // A start is under way: the host's preparation may run queued work (a second shortcut press)
  // before the controller has left IDLE.
  bool _starting = false;
  // Counts started captures: a finalize that a newer capture overtook (delivery waits in nested
  // event loops) must not end that newer capture.
  unsigned long long _serial = 0;
};

}  // namespace vv::veltrin
