#pragma once
// The full-screen surface of a capture: one per screen, showing a frozen, dimmed picture of
// that screen on which the user drags a region, clicks a window to take its rectangle or
// presses Space to reuse the previous region, then marks it up with the annotation toolbar.
// The overlay never crops, saves or delivers: the region capturer listens to its signals and,
// at the end, reads the active overlay's picture, selection, shapes and tier. Also here: the
// tool cursors. GUI thread only.
//
// Coordinates are overlay-local logical pixels ((0, 0) at the overlay's top-left) unless a
// name says global; a rectangle's right and bottom are its last column and row.
//
// Closing: the handlers of `cancelled` and `committed` end the capture and close this overlay
// while its own key, mouse or toolbar handler is still running. The overlay touches nothing of
// itself after emitting; whoever closes it must delete it deferred (`deleteLater`), never
// directly from such a handler.
#include <QCursor>
#include <QImage>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QPropertyAnimation>
#include <QRect>
#include <QString>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/veltrin/shapes.h"
#include "veltrinvoice/veltrin/toolbar.h"

namespace vv::veltrin {

// The largest Manhattan distance between press and release that still counts as a click on a
// window.
inline constexpr int SNAP_CLICK_SLOP = 6;

// The fade of `minimize`.
inline constexpr int MINIMIZE_FADE_MS = 260;

// A drawing tool's glyph cursor: the asset icon, the hot spot as fractions of the cursor's
// side, and whether the glyph is flipped upside down (so a pen's nib points up-left).
struct ToolCursorSpec {
  std::string_view tool;
  std::string_view icon;
  double fx;
  double fy;
  bool mirrored;
};
inline constexpr std::array<ToolCursorSpec, 3> TOOL_CURSOR_SPECS{{
    {"pen", "pen", 0.17, 0.17, true},
    {"highlight", "highlighter", 0.2, 0.2, true},
    {"arrow", "arrow", 0.8, 0.2, false},
}};
// Side of a glyph cursor in logical pixels; its image is twice that at device-pixel ratio 2.
inline constexpr int TOOL_CURSOR_SIDE = 28;

// The glyph cursor of a tool of the table, built on first use and kept for the process; the
// system crosshair for every other id.
QCursor tool_cursor(std::string_view tool);

namespace detail {
// A white glyph over an eight-way dark halo, at device-pixel ratio 2.
QCursor _build_tool_cursor(const ToolCursorSpec& spec);
// How many glyph cursors this process has built so far.
int tool_cursor_builds();

// The texts of the one-line hint.
QString hint_text(bool selection, bool windows_listed, bool ghost);
// The hint line's colour: of the overlay's theme tokens that can carry text (`hint_fg`,
// `badge_fg`, `handle_fill`), the one that reads best on the dimmed screen of the current palette.
QColor hint_color();
// WCAG contrast ratio of two opaque colours (1 to 21).
double contrast_ratio(const QColor& a, const QColor& b);
// `top` laid over the opaque `under` by its alpha.
QColor over(const QColor& top, const QColor& under);
// "W × H" of the size badge.
QString size_badge_text(const QRect& selection);
}  // namespace detail

class VeltrinOverlay : public QWidget {
  Q_OBJECT

 public:
  // Asks whether another overlay of the same capture holds a selection.
  using SelectionProbe = std::function<bool()>;

  // `geometry` (one screen's rectangle, global logical) becomes the window's; without one, or
  // with an empty one, the overlay covers `virtual_geometry()`. A null or empty pixmap still
  // gives a working overlay on a plain dark background. An unknown tier means high.
  explicit VeltrinOverlay(const QPixmap& base_pixmap = QPixmap(), std::optional<QRect> geometry = std::nullopt,
                          const util::Json& quality = "high");
  ~VeltrinOverlay() override;

  // ---- What the capturer reads -------------------------------------------------------------
  // The frozen screenshot given at construction (null when there was none).
  const QPixmap& base() const { return _base; }
  // Committed shapes, oldest first; the one being drawn is not among them.
  std::vector<Shape> shapes() const { return _shapes; }
  const std::string& quality() const { return _quality; }
  // The selection when it counts (valid and more than 1 pixel each way).
  std::optional<QRect> selection_rect() const;
  // The counting selection in global logical pixels as {"x", "y", "w", "h"}, else null.
  util::Json selection_rect_global() const;
  bool contains_global(const QPoint& global) const;
  // Global logical position of local (0, 0).
  QPoint origin_global() const { return _origin_global; }

  // ---- Set-up by the capturer, in this order ---------------------------------------------
  void set_window_snap_supported(bool supported);
  void set_window_snap_enabled(bool enabled);
  // Global rectangles, topmost first. Ignored (the list emptied) while snapping is off; kept
  // are those wider and taller than a pixel that overlap this overlay.
  void set_window_rects(const std::vector<QRect>& global_rects);
  // An empty function means "never".
  void set_selection_elsewhere_probe(SelectionProbe probe);
  // A {"x", "y", "w", "h"} map of integers in global logical pixels, wider and taller than a
  // pixel and touching this overlay, becomes the ghost; anything else is ignored.
  void set_last_region(const util::Json& region);
  void set_recording(bool on);
  // Passed to the toolbar's talk button while recording; otherwise nothing.
  void set_mic_level(double level);
  // Drops the selection and every shape and hides the toolbar; tool and cursor stay.
  void clear_selection();
  // Fades out over MINIMIZE_FADE_MS, ignoring the mouse from the start, then hides. The
  // selection, shapes and tier stay readable. Nothing while a fade runs.
  void minimize();

  // Union of every screen's geometry; (0, 0, 800, 600) when there is none.
  static QRect virtual_geometry();

  // ---- Driven by the toolbar ---------------------------------------------------------------
  // An id outside the tool table is ignored. `select` with a counting selection clears it.
  void set_tool(const QString& tool);
  void set_color(const QString& colour);
  // A number converting to an integer, clamped to [1, MAX_PEN_WIDTH]; anything else (text,
  // NaN, infinities, values beyond COORD_LIMIT) leaves the stroke as it was.
  void set_stroke(const util::Json& width);
  void set_redact_style(const QString& style);
  void set_quality(const util::Json& tier);
  // Removes the newest committed shape, if any.
  void undo();

  // ---- State, for the capturer's focus choice and for tests ------------------------------
  const QString& tool() const { return _tool; }
  const QString& color() const { return _color; }
  int stroke() const { return _stroke; }
  const QString& redact_style() const { return _redact_style; }
  bool dragging() const { return _dragging; }
  const std::optional<Shape>& draft() const { return _draft; }
  AnnotationToolbar* toolbar() const { return _toolbar; }
  bool window_snap_enabled() const { return _window_snap_enabled; }
  bool window_snap_supported() const { return _window_snap_supported; }
  const std::vector<QRect>& window_rects() const { return _window_rects; }
  const std::optional<QRect>& hover_window() const { return _hover_window; }
  const std::optional<QRect>& snap_candidate() const { return _snap_candidate; }
  const std::optional<QRect>& ghost_rect() const { return _ghost_rect; }
  bool recording() const { return _recording; }
  bool fading() const { return _min_anim != nullptr; }
  const QImage& base_image() const { return _base_image; }

 signals:
  void activated();
  void cancelled();
  void committed();
  void voice_requested();
  void minimize_requested();
  void window_snap_toggled(bool on);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  bool _counts() const;
  QRect _area() const { return QRect(0, 0, width(), height()); }
  std::optional<QRect> _window_at(const QPoint& p) const;
  void _update_hover(const QPoint& p);
  bool _elsewhere() const;
  void _reuse_last_region();
  void _show_toolbar();
  void _place_toolbar();
  void _on_window_snap_toggled(bool on);

  void _paint_hover(QPainter& p);
  void _paint_ghost(QPainter& p);
  void _paint_handles(QPainter& p, const QRect& sel);
  void _paint_badge(QPainter& p, const QRect& sel);
  void _paint_hint(QPainter& p);

  QPixmap _base;
  QImage _base_image;
  QPoint _origin_global;
  std::optional<QPoint> _origin;
  QRect _rect;
  bool _dragging = false;
  QString _tool;
  QString _color;
  int _stroke;
  QString _redact_style;
  std::string _quality;
  std::vector<Shape> _shapes;
  std::optional<Shape> _draft;
  QPointer<AnnotationToolbar> _toolbar;
  QPointer<QPropertyAnimation> _min_anim;
  bool _window_snap_enabled = true;
  bool _window_snap_supported = true;
  std::vector<QRect> _window_rects;
  std::optional<QRect> _hover_window;
  std::optional<QRect> _snap_candidate;
  SelectionProbe _selection_elsewhere;
  std::optional<QRect> _ghost_rect;
  bool _recording = false;
};

}  // namespace vv::veltrin
