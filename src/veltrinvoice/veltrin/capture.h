#pragma once
// From a frozen screen grab and a selection to a saved image: the pure helpers that cut,
// mark up and describe a capture, and the region capturer that runs one capture over one
// overlay per monitor. One overlay per monitor keeps layouts with different scale factors
// correct, where a single window across the virtual desktop shows gaps and shifted content.
//
// Coordinates are logical pixels unless device pixels are named; a selection rectangle is
// overlay-local, a region map {"x", "y", "w", "h"} is in virtual-desktop coordinates. Every
// conversion to device or file pixels rounds half to even. The helpers work on in-memory
// images and may run on any thread; the capturer is GUI thread only.
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QRectF>
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/veltrin/shapes.h"

namespace vv::winsys {
class WindowSystem;
}

namespace vv::veltrin {

class VeltrinOverlay;

// What a capture's picture is: a crop of the composited screen (whatever covered the area is
// in it) or one window's own content.
inline constexpr std::array<std::string_view, 2> CAPTURE_SOURCES{"screen", "window"};

// The record a finished capture keeps about itself (every key always present, fixed order):
// width, height, source_width, source_height, dpr, quality, region, redacted, redactions,
// annotated, annotations, source.
using CaptureInfo = util::Json;

// The logical rectangle `rect` cut out of `base` in exact device pixels, tagged with `dpr`
// (default, and for a ratio that is not a positive finite number: the base's own). A null
// image when the base is null or empty, the rectangle missing, not a number or not wider and
// taller than 0, or when nothing of it lies on the base.
QImage crop(const QImage& base, const std::optional<QRectF>& rect, std::optional<double> dpr = std::nullopt);
QImage crop(const QPixmap& base, const std::optional<QRectF>& rect, std::optional<double> dpr = std::nullopt);

// The crop with the shapes (same overlay-local coordinates as `rect`) painted on it through
// the one shape painter, redactions sampling the whole base: hidden pixels are destroyed in
// the result, exactly as the live preview shows them. The plain crop without shapes; null as
// for `crop`.
QImage compose(const QImage& base, const std::optional<QRectF>& rect, const std::vector<Shape>& shapes = {},
               std::optional<double> dpr = std::nullopt);
QImage compose(const QPixmap& base, const std::optional<QRectF>& rect, const std::vector<Shape>& shapes = {},
               std::optional<double> dpr = std::nullopt);

// The record of `image` saved at `tier`; reads no file (the saved size follows the encoder's
// downscale rule). Redactions are reported in saved-file pixels, clipped to `rect` (none
// without a rectangle); `region` is kept when it is a map; an unknown source word is "screen".
CaptureInfo capture_info(const QImage& image, const util::Json& tier, const std::optional<QRectF>& rect = std::nullopt,
                         const std::vector<Shape>& shapes = {}, const util::Json& region = nullptr,
                         std::string_view source = "screen");

// One region capture: freezes every screen under its own overlay, tracks which overlay holds
// the selection (at most one), passes the recording state and the microphone level on, and at
// the end crops, composes, describes and saves the selection and closes the overlays.
class RegionCapturer : public QObject {
 public:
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

  // `ws` null: the session's backend, asked at `begin`.
  explicit RegionCapturer(std::shared_ptr<winsys::WindowSystem> ws = nullptr);
  ~RegionCapturer() override;
  RegionCapturer(const RegionCapturer&) = delete;
  RegionCapturer& operator=(const RegionCapturer&) = delete;

  void begin(const BeginArgs& args);
  void begin() { begin(BeginArgs{}); }
  // The saved path, or nothing: no selection, or a selection whose image could not be made or
  // saved; `last_save_failed` tells the two apart. Closes every overlay.
  std::optional<std::filesystem::path> finish(const std::optional<std::filesystem::path>& save_dir = std::nullopt);
  void cancel();
  void minimize();
  void set_recording(bool on);
  void set_mic_level(double level);

  // Null until `finish`: the selection's global region map and its capture record.
  util::Json last_selection_global = nullptr;
  CaptureInfo last_capture_info = nullptr;
  // The last finish had a selection but produced no saved file (composition, encoding or
  // writing failed), as opposed to having nothing selected.
  bool last_save_failed = false;

  // ---- For the controller's focus choice and for tests ------------------------------------
  const std::vector<QPointer<VeltrinOverlay>>& overlays() const { return _overlays; }
  VeltrinOverlay* active() const { return _active; }
  VeltrinOverlay* _overlay_at(const QPoint& global) const;
  bool _selection_elsewhere(const VeltrinOverlay* asking) const;
  void _set_active(VeltrinOverlay* overlay);
  // Replaces the cursor position `begin` reads (tests; empty: the real cursor).
  std::function<std::optional<QPoint>()> cursor_pos;
  // Replaces `capture_info` in `finish` (tests of a failing record; empty: the real one).
  std::function<CaptureInfo(const QImage&, const util::Json&, const std::optional<QRectF>&,
                            const std::vector<Shape>&, const util::Json&, std::string_view)>
      describe;

 private:
  void _focus_cursor_overlay();
  void _close();

  std::shared_ptr<winsys::WindowSystem> _ws;
  std::vector<QPointer<VeltrinOverlay>> _overlays;
  QPointer<VeltrinOverlay> _active;
};

}  // namespace vv::veltrin
