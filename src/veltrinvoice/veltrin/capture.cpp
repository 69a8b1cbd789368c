/*
 * Cuts a selected rectangle out of a screen grab, paints the annotations on it, describes the
 * result and runs the on-screen selection that leads there. RegionCapturer::begin takes the grabs
 * and shows one overlay for each; the user's selection and shapes stay in the overlays until
 * finish reads them, passes them through compose, capture_info and save_capture, and closes the
 * overlays. Selections and shapes use logical coordinates, pictures use pixels, and the
 * device-pixel ratio converts between them. One overlay at a time is active, and activating
 * another clears the selections on the rest.
 */
#include "veltrinvoice/veltrin/capture.h"

#include <QCursor>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/rounding.h"
#include "veltrinvoice/veltrin/overlay.h"
#include "veltrinvoice/veltrin/quality.h"
#include "veltrinvoice/veltrin/storage.h"
#include "veltrinvoice/winsys/window_system.h"

namespace vv::veltrin {

namespace {

bool positive_finite(double v) { return std::isfinite(v) && v > 0; }

// A zero, negative or non-finite ratio counts as 1.0, so later multiplications can't collapse or
// spoil a size.
double ratio_of(const QImage& image) {
  const double r = image.devicePixelRatio();
  return positive_finite(r) ? r : 1.0;
}

// The rectangle counts only with finite corners and a positive size.
bool usable(const std::optional<QRectF>& rect) {
  if (!rect) return false;
  const double x = rect->x(), y = rect->y(), w = rect->width(), h = rect->height();
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(w) && std::isfinite(h) && w > 0 && h > 0;
}

std::int64_t rnd(double v) { return util::round_half_even(v); }

}  // namespace

// The rectangle is logical and is multiplied by the ratio to reach pixels; a valid dpr argument
// wins over the image's own. For example, (10, 20, 100 x 50) at 1.5 becomes (15, 30, 150 x 75).
// Parts beyond the base are cut off, and a rectangle with no overlap gives a null image.
QImage crop(const QImage& base, const std::optional<QRectF>& rect, std::optional<double> dpr) {
  if (base.isNull() || base.width() <= 0 || base.height() <= 0 || !usable(rect)) return {};
  const double r = (dpr && positive_finite(*dpr)) ? *dpr : ratio_of(base);
  // 64-bit throughout: a far-out rectangle must not wrap around into the picture.
  const std::int64_t x = rnd(rect->x() * r), y = rnd(rect->y() * r);
  const std::int64_t w = rnd(rect->width() * r), h = rnd(rect->height() * r);
  // A positive logical size can still round to zero pixels, such as 0.3 at ratio 1.
  if (w <= 0 || h <= 0) return {};
  const std::int64_t left = std::max<std::int64_t>(0, x), top = std::max<std::int64_t>(0, y);
  // The addition is tested before it is made, because signed overflow is undefined. The width is
  // positive here, so the subtraction in the test can't overflow itself.
  const std::int64_t right = std::min<std::int64_t>(base.width(), x > INT64_MAX - w ? INT64_MAX : x + w);
  const std::int64_t bottom = std::min<std::int64_t>(base.height(), y > INT64_MAX - h ? INT64_MAX : y + h);
  if (right <= left || bottom <= top) return {};
  QImage out = base.copy(static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                         static_cast<int>(bottom - top));
  // Tagging the cut with the ratio keeps its logical size in step with the selection, and lets
  // compose paint on it in logical units.
  out.setDevicePixelRatio(r);
  return out;
}

QImage crop(const QPixmap& base, const std::optional<QRectF>& rect, std::optional<double> dpr) {
  if (base.isNull()) return {};
  return crop(base.toImage(), rect, dpr);
}

QImage compose(const QImage& base, const std::optional<QRectF>& rect, const std::vector<Shape>& shapes,
               std::optional<double> dpr) {
  QImage out = crop(base, rect, dpr);
  // Without shapes the crop is returned as it is, with no format conversion. Past this line the
  // rectangle has a value, since crop returns a null image without one.
  if (out.isNull() || shapes.empty()) return out;
  // Painting needs a format the raster engine draws into; the crop keeps its pixels.
  if (out.format() != QImage::Format_ARGB32_Premultiplied && out.format() != QImage::Format_RGB32 &&
      out.format() != QImage::Format_ARGB32) {
    const double r = out.devicePixelRatio();
    out = out.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    out.setDevicePixelRatio(r);
  }
  // Redactions sample the whole grab at its own ratio, exactly as the overlay's preview does.
  QImage source = base;
  // QImage shares its data until it is changed, so setting the ratio here affects only this handle
  // and leaves the caller's image as it was.
  source.setDevicePixelRatio(ratio_of(base));
  QPainter p(&out);
  p.setRenderHint(QPainter::Antialiasing, true);
  // Shapes are placed relative to the whole grab, so the origin moves to the selection's corner.
  // With a selection at (100, 50), a point at (120, 60) is painted at (20, 10), which is pixel
  // (40, 20) at ratio 2.
  p.translate(-rect->topLeft());
  paint_all(p, shapes, source);
  p.end();
  return out;
}

QImage compose(const QPixmap& base, const std::optional<QRectF>& rect, const std::vector<Shape>& shapes,
               std::optional<double> dpr) {
  if (base.isNull()) return {};
  QImage image = base.toImage();
  image.setDevicePixelRatio(base.devicePixelRatio());
  return compose(image, rect, shapes, dpr);
}

// Describes the picture as it will be saved: width and height come from the tier's target size,
// source_width and source_height from the image passed in. The redaction rectangles are given in
// the target size's pixels, relative to the selection's corner.
CaptureInfo capture_info(const QImage& image, const util::Json& tier, const std::optional<QRectF>& rect,
                         const std::vector<Shape>& shapes, const util::Json& region, std::string_view source) {
  const int sw = image.isNull() ? 0 : image.width();
  const int sh = image.isNull() ? 0 : image.height();
  const double dpr = ratio_of(image);
  const quality::PixelSize size = quality::target_size(tier, sw, sh);
  // An empty image would divide by zero, so its factor is fixed at 1.
  const double sx = sw > 0 ? static_cast<double>(size.width) / sw : 1.0;
  const double sy = sh > 0 ? static_cast<double>(size.height) / sh : 1.0;

  util::Json redactions = util::Json::array();
  util::Json annotations = util::Json::object();
  bool annotated = false;
  const bool have_rect = usable(rect);
  for (const Shape& s : shapes) {
    annotations[s.tool] = annotations.value(s.tool, 0) + 1;
    annotated = true;
    // The shape has already been counted above; without points or a usable rectangle it just adds
    // no redaction area.
    if (s.tool != REDACT || s.points.empty() || !have_rect) continue;
    const QPoint a = s.points.front(), b = s.points.back();
    // Both corner points belong to the rectangle, whichever way it was dragged.
    double x = std::min(a.x(), b.x()) - rect->x();
    double y = std::min(a.y(), b.y()) - rect->y();
    // The far edges are worked out from the unclamped near edges, so this must come before the
    // clamping. The 1 makes both corners inclusive: corners 110 and 129 cover 20 units.
    double x2 = x + std::abs(static_cast<double>(b.x()) - a.x()) + 1;
    double y2 = y + std::abs(static_cast<double>(b.y()) - a.y()) + 1;
    x = std::max(x, 0.0);
    y = std::max(y, 0.0);
    x2 = std::min(x2, rect->width());
    y2 = std::min(y2, rect->height());
    // A redaction wholly outside the selection hides nothing in the picture and is left out.
    if (x2 <= x || y2 <= y) continue;
    util::Json r = util::Json::object();
    // Logical units go to image pixels by dpr, then to saved pixels by the tier factor. An offset
    // of 10 and a width of 20 at ratio 2, with a tier that halves the picture, give x = 10 and w =
    // 20.
    r["x"] = rnd(x * dpr * sx);
    r["y"] = rnd(y * dpr * sy);
    // A thin redaction may round to 0 after downscaling, so each side is kept at 1 or more.
    r["w"] = std::max<std::int64_t>(1, rnd((x2 - x) * dpr * sx));
    r["h"] = std::max<std::int64_t>(1, rnd((y2 - y) * dpr * sy));
    redactions.push_back(std::move(r));
  }

  std::string src = "screen";
  // A word not in the list falls back to "screen" rather than being written into the record.
  for (std::string_view word : CAPTURE_SOURCES)
    if (word == source) src = std::string(word);

  CaptureInfo info = util::Json::object();
  info["width"] = size.width;
  info["height"] = size.height;
  info["source_width"] = sw;
  info["source_height"] = sh;
  info["dpr"] = dpr;
  info["quality"] = quality::normalize(tier);
  info["region"] = region.is_object() ? region : util::Json(nullptr);
  // Must be read before the next statement moves the list away.
  info["redacted"] = !redactions.empty();
  info["redactions"] = std::move(redactions);
  info["annotated"] = annotated;
  info["annotations"] = std::move(annotations);
  info["source"] = src;
  return info;
}

// ---- RegionCapturer --------------------------------------------------------------------------

RegionCapturer::RegionCapturer(std::shared_ptr<winsys::WindowSystem> ws) : _ws(std::move(ws)) {}

RegionCapturer::~RegionCapturer() { _close(); }

// Window rectangles and screen pixels are both fetched before the first overlay is shown, so none
// of this call's overlays can appear in them. Failures along the way reduce what the user gets,
// such as no window snapping or one combined picture, but don't stop the overlays from opening.
void RegionCapturer::begin(const BeginArgs& args) {
  std::shared_ptr<winsys::WindowSystem> ws = _ws ? _ws : winsys::current();
  const bool snap_supported = ws && ws->implements_list_window_rects();
  std::vector<QRect> rects;
  if (args.window_snap && snap_supported) {
    try {
      rects = ws->list_window_rects();
    } catch (const std::exception& e) {
      vv::log(std::string("list_window_rects failed: ") + e.what(), "warning");
      rects.clear();
    } catch (...) {
      vv::log("list_window_rects failed: unknown error", "warning");
      rects.clear();
    }
  }

  std::vector<winsys::ScreenGrab> entries;
  std::optional<std::vector<winsys::ScreenGrab>> grabs;
  if (ws) {
    try {
      grabs = ws->screen_grabs();
    } catch (...) {
      grabs.reset();
    }
  }
  bool composite = false;
  if (grabs && !grabs->empty()) {
    entries = std::move(*grabs);
  } else {
    // Without per-screen grabs, one picture of all screens is used and its overlay gets no
    // geometry. If that fails too, the entry holds a null pixmap, so the list still has one
    // element.
    composite = true;
    std::optional<QPixmap> whole;
    if (ws) {
      try {
        whole = ws->grab_screens();
      } catch (...) {
        whole.reset();
      }
    }
    entries.push_back({QRect(), whole.value_or(QPixmap())});
  }

  for (const winsys::ScreenGrab& entry : entries) {
    std::optional<QRect> geometry;
    if (!composite) geometry = entry.geometry;
    // Created without a parent here; _close is what closes the overlays and schedules their
    // deletion.
    auto* ov = new VeltrinOverlay(entry.pixmap, geometry, args.quality);
    ov->set_window_snap_supported(snap_supported);
    ov->set_window_snap_enabled(args.window_snap);
    ov->set_window_rects(rects);
    ov->set_selection_elsewhere_probe([this, ov] { return _selection_elsewhere(ov); });
    if (!args.last_region.is_null()) ov->set_last_region(args.last_region);
    connect(ov, &VeltrinOverlay::activated, this, [this, ov] { _set_active(ov); });
    // Each callback is copied into its lambda, since args is only a reference and the signals fire
    // after begin has returned. Using this as the context object drops the connections when the
    // capturer is destroyed.
    if (args.on_cancel) connect(ov, &VeltrinOverlay::cancelled, this, [cb = args.on_cancel] { cb(); });
    if (args.on_done) connect(ov, &VeltrinOverlay::committed, this, [cb = args.on_done] { cb(); });
    if (args.on_voice) connect(ov, &VeltrinOverlay::voice_requested, this, [cb = args.on_voice] { cb(); });
    if (args.on_minimize) connect(ov, &VeltrinOverlay::minimize_requested, this, [cb = args.on_minimize] { cb(); });
    if (args.on_snap_toggle)
      connect(ov, &VeltrinOverlay::window_snap_toggled, this, [cb = args.on_snap_toggle](bool on) { cb(on); });
    ov->set_recording(args.with_voice);
    ov->show();
    ov->raise();
    _overlays.emplace_back(ov);
  }

  if (!_overlays.empty()) _focus_cursor_overlay();
  // With a single overlay there is nothing to choose between. With several, _active is set by the
  // activated signal, or finish looks for a selection.
  if (_overlays.size() == 1) _active = _overlays.front();
}

void RegionCapturer::_focus_cursor_overlay() {
  VeltrinOverlay* target = nullptr;
  try {
    // When the cursor_pos hook is set it replaces the real cursor; it may also answer with no
    // position, which leads to the first overlay below.
    std::optional<QPoint> pos = cursor_pos ? cursor_pos() : std::optional<QPoint>(QCursor::pos());
    if (pos) target = _overlay_at(*pos);
  } catch (...) {
    target = nullptr;
  }
  if (!target && !_overlays.empty()) target = _overlays.front();
  if (!target) return;
  // Space, R, Enter and Esc must reach the screen the user points at.
  target->activateWindow();
  target->setFocus(Qt::ActiveWindowFocusReason);
}

// Falls back to the first overlay still alive when none contains the point, so null means that no
// overlay is left.
VeltrinOverlay* RegionCapturer::_overlay_at(const QPoint& global) const {
  for (const auto& ov : _overlays)
    if (ov && ov->contains_global(global)) return ov;
  for (const auto& ov : _overlays)
    if (ov) return ov;
  return nullptr;
}

bool RegionCapturer::_selection_elsewhere(const VeltrinOverlay* asking) const {
  for (const auto& ov : _overlays)
    if (ov && ov != asking && ov->selection_rect()) return true;
  return false;
}

// Keeps the selection on one screen at a time by clearing it on the others.
void RegionCapturer::_set_active(VeltrinOverlay* overlay) {
  _active = overlay;
  for (const auto& ov : _overlays)
    if (ov && ov != overlay) ov->clear_selection();
}

// Returns the saved file, or nothing when there was no selection or the save failed;
// last_save_failed tells the two apart. The results of the call are also left in
// last_selection_global and last_capture_info.
std::optional<std::filesystem::path> RegionCapturer::finish(const std::optional<std::filesystem::path>& save_dir) {
  last_save_failed = false;
  VeltrinOverlay* ov = _active;
  if (!ov) {
    // No overlay has become active, so the first one holding a selection is used.
    for (const auto& o : _overlays)
      if (o && o->selection_rect()) {
        ov = o;
        break;
      }
  }
  const std::optional<QRect> selection = ov ? ov->selection_rect() : std::nullopt;
  const bool have = selection.has_value();
  const QRectF rect = have ? QRectF(*selection) : QRectF();
  last_selection_global = have ? ov->selection_rect_global() : util::Json(nullptr);
  QImage image;
  std::vector<Shape> shapes;
  if (have) {
    shapes = ov->shapes();
    image = compose(ov->base(), rect, shapes);
  }
  // The composed image is still full size here; the tier is passed on both to the description and
  // to the save, so the two must receive the same value.
  const std::string tier = ov ? ov->quality() : std::string("high");
  last_capture_info = nullptr;
  if (!image.isNull()) {
    try {
      last_capture_info = describe ? describe(image, tier, rect, shapes, last_selection_global, "screen")
                                   : capture_info(image, tier, rect, shapes, last_selection_global, "screen");
    } catch (const std::exception& e) {
      vv::log(std::string("veltrin: capture_info failed: ") + e.what(), "warning");
      // A failed description costs only the record: the image is still saved below.
      last_capture_info = nullptr;
    }
  }
  std::optional<std::filesystem::path> path;
  if (!image.isNull()) {
    try {
      path = save_capture(image, save_dir, std::nullopt, std::nullopt, tier);
    } catch (const std::exception& e) {
      vv::log(std::string("veltrin: saving the capture failed: ") + e.what(), "warning");
      path.reset();
    }
  }
  // A selection that yielded no file is a failure the user must hear about, not "nothing".
  last_save_failed = have && !path;
  // Only now, because the selection, shapes, base picture and tier above were all read from an
  // overlay.
  _close();
  return path;
}

// Writes no file and leaves the last_ fields from an earlier finish untouched.
void RegionCapturer::cancel() { _close(); }

void RegionCapturer::minimize() {
  // The try sits inside the loop, so an overlay that throws doesn't keep the rest from being
  // minimized. The two setters below work the same way.
  for (const auto& ov : _overlays) try {
      if (ov) ov->minimize();
    } catch (...) {
    }
}

void RegionCapturer::set_recording(bool on) {
  for (const auto& ov : _overlays) try {
      if (ov) ov->set_recording(on);
    } catch (...) {
    }
}

void RegionCapturer::set_mic_level(double level) {
  for (const auto& ov : _overlays) try {
      if (ov) ov->set_mic_level(level);
    } catch (...) {
    }
}

void RegionCapturer::_close() {
  // Deferred: the overlay's own key or toolbar handler may still be on the stack.
  for (const auto& ov : _overlays) try {
      if (ov) {
        ov->close();
        ov->deleteLater();
      }
    } catch (...) {
    }
  // The handles are dropped at once although deletion comes later, so a second call, such as the
  // destructor's after finish, finds nothing to close.
  _overlays.clear();
  _active = nullptr;
}

}  // namespace vv::veltrin
