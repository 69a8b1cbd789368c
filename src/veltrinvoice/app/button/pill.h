#pragma once
// The floating button's face: the pill's geometry in both layouts, the hit test of its three
// areas, the mapping from the button's and the capture tool's states to what the pill shows,
// and the painting of each of those looks. Everything is in logical pixels of an unscaled
// button; the caller scales the painter (and divides pointer positions) by the button scale.
// The soft shadow and the waveform forwarding are shared with the satellite windows.
#include <QColor>
#include <QPainterPath>
#include <QPixmap>
#include <QPointF>
#include <QRectF>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

class QPainter;

namespace vv::app {

// ---- Geometry (logical pixels) --------------------------------------------------------------

inline constexpr int PILL_W = 136;  // length along the layout axis
inline constexpr int PILL_H = 46;   // thickness across it
inline constexpr double PILL_R = 15;
inline constexpr int CAP = 36;
inline constexpr double CAP_R = 11;
inline constexpr double SLOT_R = 11;
inline constexpr int SLOT_H = 38;
inline constexpr int PAD = 7;
inline constexpr int GAP = 3;
inline constexpr int MARGIN_L = 13;
inline constexpr int MARGIN_R = 13;
inline constexpr int MARGIN_T = 9;
inline constexpr int MARGIN_B = 17;  // the shadow falls downward
inline constexpr double SHADOW_ALPHA = 0.045;
inline constexpr int WAVE_BARS = 9;

// Badge colours of the tray icon, and the pill's error glyph.
inline constexpr const char* C_ACCENT = "#4F8FF0";
inline constexpr const char* C_ERROR = "#FF6B6B";

// What the hint bubble says above each area in the idle look.
struct ActionHint {
  std::string_view area;
  std::string_view label;
};
inline constexpr std::array<ActionHint, 3> ACTION_HINTS{{
    {"cap", "Crop + voice"},
    {"crop", "Crop"},
    {"mic", "Voice"},
}};
// The label of an area, or empty for an unknown one.
std::string_view action_hint(std::string_view area);

// The eight looks of the pill.
inline constexpr std::array<std::string_view, 8> VISUAL_STATES{
    "idle", "speaking", "processing", "loading", "downloading", "error", "cropping", "crop_talk"};

// The rectangles of one layout.
struct PillLayout {
  QRectF pill, cap, crop, mic, divider, action;
  bool vertical = false;
};

// Recomputed from the constants on every call.
PillLayout pill_layout(bool vertical);
// The logical window size of a layout: 162 x 72 horizontal, 72 x 162 vertical.
QSizeF pill_window_logical(bool vertical);

// "cap", "crop", "mic", or nothing for a point outside the pill and its 4-pixel band.
std::optional<std::string> pill_area_at(const PillLayout& layout, const QPointF& point);

// The look for a button state and the capture tool's state (first match wins). A capture
// tool that is not active is passed as `capture_active` false.
std::string visual_state_for(std::string_view button_state, bool capture_active, std::string_view capture_state,
                             bool capture_with_voice);

// ---- Painting -------------------------------------------------------------------------------

// What one frame of the face shows.
struct PillFace {
  std::string visual = "idle";
  std::optional<std::string> hover_area;
  int spinner = 0;
  std::span<const double> wave_levels;  // oldest first
  double silence_ratio = 0.0;
  bool wait_badge = false;
  QPixmap mark;
};

// Shadow, body, cap, wait badge and action area, in that order. Throws what the layers throw;
// the caller logs and skips the rest of the frame.
void paint_pill(QPainter& painter, const PillLayout& layout, const PillFace& face);

// The layered drop shadow under a rounded rectangle (10 layers, inside out).
void _soft_shadow(QPainter& painter, const QRectF& rect, double radius, double spread = 5.0, double bias = 2.5,
                  double alpha = SHADOW_ALPHA, int steps = 10);
// The shared recording waveform of the theme, unchanged.
void _paint_wave_bars(QPainter& painter, const QRectF& rect, const QColor& colour, std::span<const double> levels,
                      int bars = 8, double max_h = 21.0);

// A rounded rectangle's outline walked clockwise from the upper end of its left side.
QPainterPath rounded_outline(const QRectF& rect, double radius);
// Strokes the part of a closed outline between the length fractions t0 and t1 as a polyline
// of max(2, round((t1 - t0) x 64)) straight pieces.
void _stroke_path_segment(QPainter& painter, const QPainterPath& outline, double t0, double t1);
// The pieces of the travelling dash for a spinner value: one, or two when it wraps.
std::array<std::optional<std::pair<double, double>>, 2> cap_dash_pieces(int counter);

void _paint_cap_dash(QPainter& painter, const QRectF& cap, int counter);
void _paint_silence_countdown(QPainter& painter, const QRectF& action, double ratio);
void _paint_marching(QPainter& painter, const QRectF& rect, const QColor& colour, bool crosshair, double pad,
                     int counter);
void _paint_action(QPainter& painter, const PillLayout& layout, const PillFace& face);

}  // namespace vv::app
