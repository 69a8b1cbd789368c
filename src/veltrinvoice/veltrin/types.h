#pragma once
// The capture tool's records and its contract with whoever hosts it: the states the host is
// told about, the product of one capture, the capture settings, and what the tool needs of
// the host (the recorder for the spoken note, the history, the status line). The tool never
// reaches into the application past this contract.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "veltrinvoice/core/config.h"
#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/winsys/app_identity.h"

namespace vv::veltrin {

enum class VeltrinState { IDLE, SELECTING, PROCESSING };

// "idle", "selecting" or "processing": what the host receives.
std::string_view state_text(VeltrinState state);

// What one capture produced.
struct VeltrinEntry {
  std::string text;                       // the spoken note, trimmed; empty for an image-only capture
  std::optional<std::string> image_path;  // none when no region was captured
  std::string delivery;                   // the delivery result's `delivered` word ("agent" for an agent)
};

// The capture settings; the host builds them from its configuration and replaces them whole
// when the user saves settings. `last_region` and `window_snap` are also updated in place by
// the tool itself.
struct VeltrinConfig {
  HotkeyBinding hotkey;  // bound by the host; the tool only carries it
  std::string delivery = "auto";  // "auto", "image" or "path"
  bool auto_paste_image = true;
  std::optional<std::string> save_dir;  // a folder the user chose; none: the default captures folder
  std::string quality = "high";          // the overlays' first tier: "low", "mid" or "high"
  util::Json last_region = nullptr;      // {x, y, w, h} in virtual-desktop logical pixels, or null
  bool window_snap = true;
};

// What a capture records about itself (see capture.h): a map, or null.
using CaptureInfoMap = util::Json;

// The host. Required operations are virtual; the optional ones are plain callables that stay
// empty unless the host offers them, and the tool reads them at each call.
class VeltrinHost {
 public:
  virtual ~VeltrinHost() = default;

  // Begins recording the spoken note; the host owns the recorder. A failure here during a
  // start reaches the caller of the start.
  virtual void start_voice() = 0;
  // Stops it. After the first stop of a capture the host hands back exactly one transcription
  // (an empty one included) through the tool's `on_transcription`; a second stop of the same
  // capture adds none.
  virtual void stop_voice() = 0;
  // False: delivery leaves the result on the clipboard instead of pasting it.
  virtual bool wants_auto_insert() { return true; }
  virtual void add_entry(const VeltrinEntry& entry) = 0;
  // `notify` false asks for the quiet form (a clean automatic paste the user sees anyway);
  // `blocked_elevated` says a window with higher privileges refused the paste.
  virtual void set_status(const std::string& text, bool blocked_elevated = false, bool notify = true) = 0;
  // Every state change, repeated ones included.
  virtual void on_state_change(VeltrinState state) = 0;

  // Just before the screens are grabbed / right after: keep the host's windows out of the grab.
  std::function<void()> prepare_capture;
  std::function<void()> end_capture_prep;
  // The overlays closed without a delivery (Esc, a decline): `was_focused` is the window that had
  // the focus when the capture began, for a host that sees the focus left nowhere.
  std::function<void(const winsys::TargetRef& was_focused)> overlays_dismissed;
  // Persist the last region (a region map or null) / the window-snap preference.
  std::function<void(const util::Json& region)> remember_region;
  std::function<void(bool enabled)> set_window_snap;
  // The record of the capture being finished, before it is delivered.
  std::function<void(const CaptureInfoMap& info)> remember_capture_info;
};

}  // namespace vv::veltrin
