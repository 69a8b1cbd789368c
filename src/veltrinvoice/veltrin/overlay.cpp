/*
 * Lets the user mark a region on a borderless window over the screen and draw on it. The selection
 * is kept in the window's own coordinates, and adding _origin_global turns it into desktop
 * coordinates. Whether it counts (at least 2 by 2) steers pointer, keys, toolbar and painting
 * alike. A press starts a drag or a draft shape, moves extend it and the release settles it; a
 * selection that counts switches to the pen and brings up the toolbar, whose signals feed the
 * setters here. Finishing, cancelling and minimizing from keys or toolbar are only announced by
 * signals, and a listener may close the overlay while one is being emitted.
 */
#include "veltrinvoice/veltrin/overlay.h"

#include <QEasingCurve>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QPropertyAnimation>
#include <QScreen>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/rounding.h"
#include "veltrinvoice/veltrin/quality.h"
#include "veltrinvoice/veltrin/toolbar.h"
#include "veltrinvoice/veltrin/window_level.h"

namespace vv::veltrin {

namespace {

QString overlay_qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Background where there is no frozen picture.
const QColor NO_PICTURE_BG(20, 20, 28);

// Icons of the cursor glyph and its halo.
constexpr std::string_view CURSOR_GLYPH = "#FFFFFF";
constexpr std::string_view CURSOR_HALO = "#0B0E12";

bool is_draw_tool(const QString& tool) {
  const std::string t = tool.toStdString();
  return std::find(DRAW_TOOLS.begin(), DRAW_TOOLS.end(), t) != DRAW_TOOLS.end();
}

bool is_known_tool(const QString& tool) { return tool == overlay_qs(SELECT) || is_draw_tool(tool); }

// Horizontal plus vertical distance: points 3 across and 4 down from each other are 7 apart.
// Compared with SNAP_CLICK_SLOP to tell a click from a drag.
int manhattan(const QPoint& a, const QPoint& b) {
  return std::abs(a.x() - b.x()) + std::abs(a.y() - b.y());
}

// The rectangle with the two points as opposite corners. Qt's own normalisation leaves a
// rectangle whose corners are one apart the wrong way round, so it is spelt out.
QRect spanned(const QPoint& a, const QPoint& b) {
  // Both corners belong to the rectangle: (10, 5) and (4, 9) give left 4, top 5, right 10, bottom
  // 9, so 7 by 5.
  return QRect(QPoint(std::min(a.x(), b.x()), std::min(a.y(), b.y())),
               QPoint(std::max(a.x(), b.x()), std::max(a.y(), b.y())));
}

// Needs at least 2 by 2. The 1 by 1 rectangle that a press leaves behind is therefore no selection
// yet.
bool counts(const QRect& r) { return r.isValid() && r.width() > 1 && r.height() > 1; }

// Pointer positions arrive as real numbers; far-out values stay within the shapes' range.
QPoint event_point(const QPointF& p) {
  auto coord = [](double v) {
    // Clamped in 64 bits before the cast to int. Halves go to the even neighbour: 2.5 becomes 2,
    // 3.5 becomes 4.
    return static_cast<int>(std::clamp<std::int64_t>(util::round_half_even(v), -COORD_LIMIT, COORD_LIMIT));
  };
  return {coord(p.x()), coord(p.y())};
}

// A stored or passed-in number as an integer within ±COORD_LIMIT. The range is checked on the
// number itself before any integer conversion: NaN, infinities and 1e300 never reach one.
std::optional<int> bounded_integer(const util::Json& v) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > COORD_LIMIT) return std::nullopt;
    // Cuts towards zero: 12.9 becomes 12 and -12.9 becomes -12.
    return static_cast<int>(std::trunc(d));
  }
  const std::optional<std::int64_t> i = util::to_integer(v);
  // Checked while still 64 bits wide, because narrowing a larger number first could turn it into
  // one that looks valid.
  if (!i || *i > COORD_LIMIT || *i < -COORD_LIMIT) return std::nullopt;
  return static_cast<int>(*i);
}

// A rectangle's edges in 64 bits, so that a caller's rectangle near the ends of the int range
// cannot overflow while it is moved or measured.
struct Edges {
  std::int64_t left, top, right, bottom;  // right and bottom: last column and row
  // The 1 is there because both ends are included: left 10 and right 19 make 10 columns.
  std::int64_t width() const { return right - left + 1; }
  std::int64_t height() const { return bottom - top + 1; }
};

}  // namespace

// ---- Tool cursors ------------------------------------------------------------------------

namespace detail {

namespace {
int& builds() {
  static int n = 0;
  return n;
}
}  // namespace

// Grows by one for each cursor drawn and stands still while tool_cursor answers from its cache.
int tool_cursor_builds() { return builds(); }

QCursor _build_tool_cursor(const ToolCursorSpec& spec) {
  ++builds();
  // Drawn at twice the nominal side and marked with a pixel ratio of 2 further down, so the cursor
  // keeps its size but has detail for dense screens.
  const int side = TOOL_CURSOR_SIDE * 2;
  QImage img(side, side, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  const QPixmap glyph = assets::icon_pixmap(spec.icon, CURSOR_GLYPH, side, 1.0);
  const QPixmap halo = assets::icon_pixmap(spec.icon, CURSOR_HALO, side, 1.0);
  {
    // The inner block ends the painter before the image is replaced by its mirrored copy; an image
    // must not be swapped while it is being painted on.
    QPainter p(&img);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRect target(0, 0, side, side);
    // Eight copies of the dark icon, shifted by 2 pixels each way, form a rim around the white
    // one. The unshifted position is left out, as the glyph covers it.
    for (int dx : {-2, 0, 2})
      for (int dy : {-2, 0, 2})
        if (dx || dy) p.drawPixmap(target.translated(dx, dy), halo);
    p.drawPixmap(target, glyph);
  }
  if (spec.mirrored) img = img.mirrored(false, true);
  img.setDevicePixelRatio(2.0);
  // The hot spot is counted in nominal units, not in doubled pixels. It is not flipped along with
  // the picture, so for a mirrored icon fx and fy refer to the finished image.
  const int hx = static_cast<int>(util::round_half_even(TOOL_CURSOR_SIDE * spec.fx));
  const int hy = static_cast<int>(util::round_half_even(TOOL_CURSOR_SIDE * spec.fy));
  return QCursor(QPixmap::fromImage(img), hx, hy);
}

// The alpha of the lower colour is ignored and the result is opaque. White at 40 % over black
// gives 255 * 0.4 = 102 in each channel.
QColor over(const QColor& top, const QColor& under) {
  const double a = std::clamp(top.alphaF(), 0.0f, 1.0f);
  auto mix = [a](int t, int u) { return static_cast<int>(std::lround(t * a + u * (1.0 - a))); };
  return QColor(mix(top.red(), under.red()), mix(top.green(), under.green()), mix(top.blue(), under.blue()));
}

// The WCAG contrast ratio, from 1 for equal colours to 21 for black on white (1.05 / 0.05). The
// order of the arguments does not matter, and the 0.05 keeps the divisor above zero.
double contrast_ratio(const QColor& a, const QColor& b) {
  auto lin = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  auto lum = [&](const QColor& c) {
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
  };
  const double la = lum(a), lb = lum(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor hint_color() {
  // The hint sits on the dim layer, whatever the screen shows under it: judge it on a mid grey.
  const QColor backdrop = over(theme::color("dim"), QColor(128, 128, 128));
  QColor best = theme::color("hint_fg");
  // Each candidate is blended onto the backdrop before it is measured, since a translucent colour
  // appears that way on screen.
  double best_ratio = contrast_ratio(over(best, backdrop), backdrop);
  for (const char* token : {"badge_fg", "handle_fill"}) {
    const QColor c = theme::color(token);
    const double r = contrast_ratio(over(c, backdrop), backdrop);
    // Strictly greater, so hint_fg stays in use when another colour merely equals it.
    if (r > best_ratio) {
      best = c;
      best_ratio = r;
    }
  }
  return best;
}

// Once there is a selection the other two flags have no effect. Without one, listed windows and no
// ghost give "Drag to select · click a window to snap · Esc to cancel".
QString hint_text(bool selection, bool windows_listed, bool ghost) {
  if (selection)
    return QStringLiteral("Mark it up \u00B7 speak your prompt \u00B7 Enter or Done to finish \u00B7 Esc to cancel");
  QStringList parts{QStringLiteral("Drag to select")};
  if (windows_listed) parts << QStringLiteral("click a window to snap");
  if (ghost) parts << QStringLiteral("Space to reuse the last region");
  parts << QStringLiteral("Esc to cancel");
  return parts.join(QStringLiteral(" \u00B7 "));
}

QString size_badge_text(const QRect& selection) {
  return QStringLiteral("%1 \u00D7 %2").arg(selection.width()).arg(selection.height());
}

}  // namespace detail

QCursor tool_cursor(std::string_view tool) {
  // Kept for the life of the process and never destroyed: a cursor's pixmap must not outlive
  // the application object, which static destruction would make it do.
  static auto* cache = new std::map<std::string, QCursor, std::less<>>;
  for (const ToolCursorSpec& spec : TOOL_CURSOR_SPECS) {
    if (spec.tool != tool) continue;
    // The map's transparent comparison takes the string_view as it is; a string is built only when
    // a cursor is added.
    auto it = cache->find(tool);
    if (it == cache->end()) it = cache->emplace(std::string(tool), detail::_build_tool_cursor(spec)).first;
    return it->second;
  }
  // A tool without a spec gets the plain cross and leaves no cache entry.
  return QCursor(Qt::CrossCursor);
}

// ---- Construction and what the capturer reads ----------------------------------------------

VeltrinOverlay::VeltrinOverlay(const QPixmap& base_pixmap, std::optional<QRect> geometry, const util::Json& quality)
    : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool),
      _base(base_pixmap),
      _tool(overlay_qs(SELECT)),
      _color(overlay_qs(DEFAULT_COLOR)),
      _stroke(DEFAULT_WIDTH),
      _redact_style(overlay_qs(DEFAULT_REDACT_STYLE)),
      _quality(quality::normalize(quality)) {
  // The blur preview samples the picture on every repaint: convert it once, here.
  if (!_base.isNull() && !_base.size().isEmpty()) {
    _base_image = _base.toImage();
    // Gives the copy the pixmap's scale, so both agree on logical coordinates on a dense screen.
    _base_image.setDevicePixelRatio(_base.devicePixelRatio());
  }
  // A missing or empty geometry makes this one overlay cover all screens.
  const QRect area = geometry && !geometry->isEmpty() ? *geometry : virtual_geometry();
  setGeometry(area);
  // Taken from the requested area. All conversions between local and desktop coordinates rest on
  // this point.
  _origin_global = area.topLeft();
  // Without tracking, moves arrive only while a button is down, and windows could not light up
  // under the pointer.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(tool_cursor(SELECT));
}

VeltrinOverlay::~VeltrinOverlay() = default;

bool VeltrinOverlay::_counts() const { return counts(_rect); }

std::optional<QRect> VeltrinOverlay::selection_rect() const {
  if (!_counts()) return std::nullopt;
  return _rect;
}

util::Json VeltrinOverlay::selection_rect_global() const {
  // No selection is a JSON null, not an object of zeros.
  if (!_counts()) return nullptr;
  util::Json r = util::Json::object();
  r["x"] = static_cast<std::int64_t>(_rect.x()) + _origin_global.x();
  // Widened before adding, so an origin far out on the desktop cannot overflow int.
  r["y"] = static_cast<std::int64_t>(_rect.y()) + _origin_global.y();
  r["w"] = _rect.width();
  r["h"] = _rect.height();
  return r;
}

bool VeltrinOverlay::contains_global(const QPoint& global) const {
  const std::int64_t x = global.x(), y = global.y();
  const std::int64_t ox = _origin_global.x(), oy = _origin_global.y();
  // The far edges are excluded, so two overlays side by side never both claim a point: one that
  // starts at 0 and is 1920 wide holds 1919 but not 1920.
  return ox <= x && x < ox + width() && oy <= y && y < oy + height();
}

QRect VeltrinOverlay::virtual_geometry() {
  QRect all;
  for (QScreen* s : QGuiApplication::screens()) all = all.united(s->geometry());
  // Without screens a fixed 800 by 600 area keeps the widget from being empty.
  return all.isEmpty() ? QRect(0, 0, 800, 600) : all;
}

// ---- Set-up --------------------------------------------------------------------------------

void VeltrinOverlay::set_window_snap_supported(bool supported) {
  _window_snap_supported = supported;
  // Only the withdrawal is passed on. A toolbar built later learns of it in _show_toolbar.
  if (_toolbar && !supported) _toolbar->set_window_detection_supported(false);
}

void VeltrinOverlay::set_window_snap_enabled(bool enabled) {
  _window_snap_enabled = enabled;
  if (_toolbar) _toolbar->set_window_snap(enabled);
}

void VeltrinOverlay::set_window_rects(const std::vector<QRect>& global_rects) {
  // The old list goes first in every case, so with snapping off the call leaves no windows behind.
  _window_rects.clear();
  if (!_window_snap_enabled) return;
  const Edges area{_origin_global.x(), _origin_global.y(), std::int64_t(_origin_global.x()) + width() - 1,
                   std::int64_t(_origin_global.y()) + height() - 1};
  for (const QRect& g : global_rects) {
    const Edges e{g.left(), g.top(), g.right(), g.bottom()};
    // A window one pixel wide or high could never become a selection that counts.
    if (e.width() <= 1 || e.height() <= 1) continue;
    const Edges cut{std::max(e.left, area.left), std::max(e.top, area.top), std::min(e.right, area.right),
                    std::min(e.bottom, area.bottom)};
    // Windows lying wholly on other screens are skipped.
    if (cut.width() <= 0 || cut.height() <= 0) continue;
    // Kept unclipped, but a window reaching far past every screen is cut to a range in which
    // moving and clipping it cannot overflow; what lies on this overlay is unchanged.
    auto local = [](std::int64_t v, std::int64_t origin) {
      return static_cast<int>(std::clamp<std::int64_t>(v - origin, -COORD_LIMIT, COORD_LIMIT));
    };
    // Moved to local coordinates: a left edge at 2000 on an overlay starting at 1920 becomes 80.
    // The given order is kept, and it matters because _window_at takes the first hit.
    _window_rects.emplace_back(QPoint(local(e.left, area.left), local(e.top, area.top)),
                               QPoint(local(e.right, area.left), local(e.bottom, area.top)));
  }
}

void VeltrinOverlay::set_selection_elsewhere_probe(SelectionProbe probe) { _selection_elsewhere = std::move(probe); }

bool VeltrinOverlay::_elsewhere() const {
  // A missing probe, like one that throws, means that no other overlay has a selection, so
  // hovering stays available.
  if (!_selection_elsewhere) return false;
  try {
    return _selection_elsewhere();
  } catch (...) {
    return false;
  }
}

// All four numbers must be present and in range. Otherwise the call returns before anything is
// stored, and an earlier ghost stays as it was.
void VeltrinOverlay::set_last_region(const util::Json& region) {
  if (!region.is_object()) return;
  std::optional<int> v[4];
  const char* keys[4] = {"x", "y", "w", "h"};
  for (int i = 0; i < 4; ++i) {
    auto it = region.find(keys[i]);
    if (it == region.end()) return;
    v[i] = bounded_integer(*it);
    if (!v[i]) return;
  }
  const int w = *v[2], h = *v[3];
  if (w <= 1 || h <= 1) return;
  const QRect local(*v[0] - _origin_global.x(), *v[1] - _origin_global.y(), w, h);
  // A region that lies wholly outside this overlay is not offered here. One that overlaps is kept
  // whole and clipped when painted or reused.
  if (!local.intersects(_area())) return;
  _ghost_rect = local;
  update();
}

void VeltrinOverlay::set_recording(bool on) {
  // Remembered even before there is a toolbar; _show_toolbar passes it on when one is made.
  _recording = on;
  if (!_toolbar) return;
  _toolbar->set_recording(on);
  // The toolbar is measured and placed again, in case its size follows the recording state.
  _place_toolbar();
}

void VeltrinOverlay::set_mic_level(double level) {
  if (_recording && _toolbar) _toolbar->push_level(level);
}

void VeltrinOverlay::clear_selection() {
  // Tests for a null rectangle rather than one that counts, so the leftovers of a plain click are
  // cleared too. The ghost and the window list are left alone and can be used for the next
  // selection.
  if (_rect.isNull() && _shapes.empty()) return;
  _rect = QRect();
  _origin.reset();
  _dragging = false;
  _draft.reset();
  _shapes.clear();
  _hover_window.reset();
  _snap_candidate.reset();
  if (_toolbar) _toolbar->hide();
  update();
}

void VeltrinOverlay::minimize() {
  // A fade is already running, and a second one would fight over the same opacity.
  if (_min_anim) return;
  // Clicks must reach the applications underneath at once, not after the fade.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // The attribute above works within Qt only; this flag asks the platform to let input through.
  // There is no handle before the native window exists.
  if (QWindow* w = windowHandle()) w->setFlag(Qt::WindowTransparentForInput, true);
  auto* anim = new QPropertyAnimation(this, "windowOpacity", this);
  anim->setDuration(MINIMIZE_FADE_MS);
  anim->setStartValue(windowOpacity());
  anim->setEndValue(0.0);
  anim->setEasingCurve(QEasingCurve::InOutCubic);
  connect(anim, &QPropertyAnimation::finished, this, [this, anim] {
    hide();
    _min_anim = nullptr;
    // Deleted later because this runs inside the animation's own signal, where deleting it
    // directly would pull the object away from under its caller.
    anim->deleteLater();
  });
  _min_anim = anim;
  anim->start();
}

// ---- Toolbar-driven setters ----------------------------------------------------------------

void VeltrinOverlay::set_tool(const QString& tool) {
  if (!is_known_tool(tool)) return;
  _tool = tool;
  setCursor(tool_cursor(tool.toStdString()));
  // Going back to the select tool means starting over: the selection goes, and the shapes drawn on
  // it go too.
  if (tool == overlay_qs(SELECT) && _counts()) clear_selection();
}

void VeltrinOverlay::set_color(const QString& colour) { _color = colour; }

void VeltrinOverlay::set_stroke(const util::Json& width) {
  const std::optional<int> w = bounded_integer(width);
  // Something that is no usable number keeps the current width, while a number out of range is
  // pulled in: 0 becomes 1.
  if (!w) return;
  _stroke = std::clamp(*w, 1, MAX_PEN_WIDTH);
}

void VeltrinOverlay::set_redact_style(const QString& style) {
  _redact_style = overlay_qs(veltrin::redact_style(style.toStdString()));
}

void VeltrinOverlay::set_quality(const util::Json& tier) { _quality = quality::normalize(tier); }

void VeltrinOverlay::undo() {
  if (_shapes.empty()) return;
  // Takes back finished shapes only; a draft still being drawn is not in this list.
  _shapes.pop_back();
  update();
}

// ---- Windows under the pointer and the ghost ------------------------------------------------

std::optional<QRect> VeltrinOverlay::_window_at(const QPoint& p) const {
  for (const QRect& r : _window_rects)
    if (r.contains(p)) return r;
  return std::nullopt;
}

void VeltrinOverlay::_update_hover(const QPoint& p) {
  std::optional<QRect> wanted;
  // No highlight while a drawing tool works on a selection, nor while another overlay holds one.
  const bool blocked = _window_rects.empty() || (_counts() && _tool != overlay_qs(SELECT)) || _elsewhere();
  if (!blocked) wanted = _window_at(p);
  // Moves arrive in quick succession; a repaint is asked for only when the window under the
  // pointer changes.
  if (wanted == _hover_window) return;
  _hover_window = wanted;
  update();
}

void VeltrinOverlay::_reuse_last_region() {
  if (!_ghost_rect || _counts() || _dragging) return;
  // Clipping can leave a sliver that no longer counts, hence the second test below before anything
  // is announced.
  _rect = _ghost_rect->intersected(_area());
  _hover_window.reset();
  _snap_candidate.reset();
  update();
  if (!_counts()) return;
  // A slot on activated may delete this overlay. The guarded pointer turns null then, and no
  // member is touched afterwards.
  QPointer<VeltrinOverlay> self(this);
  emit activated();
  if (!self) return;
  set_tool(overlay_qs(PEN));
  _show_toolbar();
}

// ---- Toolbar ---------------------------------------------------------------------------------

void VeltrinOverlay::_show_toolbar() {
  // Built on first need and kept as a child of the overlay. The connections are made once here;
  // the state below is passed on at each showing, because it may have changed while the toolbar
  // was hidden.
  if (!_toolbar) {
    auto* t = new AnnotationToolbar(this);
    _toolbar = t;
    connect(t, &AnnotationToolbar::toolSelected, this, &VeltrinOverlay::set_tool);
    connect(t, &AnnotationToolbar::colorSelected, this, &VeltrinOverlay::set_color);
    connect(t, &AnnotationToolbar::strokeSelected, this, [this](int w) { set_stroke(w); });
    connect(t, &AnnotationToolbar::redactStyleSelected, this, &VeltrinOverlay::set_redact_style);
    connect(t, &AnnotationToolbar::qualitySelected, this,
            [this](const QString& tier) { set_quality(tier.toStdString()); });
    connect(t, &AnnotationToolbar::windowSnapToggled, this, &VeltrinOverlay::_on_window_snap_toggled);
    connect(t, &AnnotationToolbar::undoRequested, this, &VeltrinOverlay::undo);
    connect(t, &AnnotationToolbar::doneRequested, this, &VeltrinOverlay::committed);
    connect(t, &AnnotationToolbar::cancelRequested, this, &VeltrinOverlay::cancelled);
    connect(t, &AnnotationToolbar::talkRequested, this, &VeltrinOverlay::voice_requested);
    connect(t, &AnnotationToolbar::minimizeRequested, this, &VeltrinOverlay::minimize_requested);
  }
  // The toolbar's setters never emit, so seeding it reports nothing back.
  _toolbar->set_active_tool(_tool);
  _toolbar->set_recording(_recording);
  _toolbar->set_quality(util::Json(_quality));
  _toolbar->set_window_snap(_window_snap_enabled);
  if (!_window_snap_supported) _toolbar->set_window_detection_supported(false);
  _place_toolbar();
  _toolbar->show();
  _toolbar->raise();
}

void VeltrinOverlay::_place_toolbar() {
  if (!_toolbar || !_counts()) return;
  // Has to come before the size is read, or an outdated size would be used for the placing.
  _toolbar->adjustSize();
  const int tw = _toolbar->width(), th = _toolbar->height();
  int y = _rect.bottom() + 8;
  // Goes above when there is no room below: on an overlay 1080 high, a selection ending at 1050
  // puts a toolbar 40 high at 1058, and 1098 exceeds 1076. If above fails too, the next line holds
  // it at 4, over the selection.
  if (y + th > height() - 4) y = _rect.top() - th - 8;
  y = std::max(4, y);
  // Kept inside the right edge first and the left edge last, so a toolbar wider than the overlay
  // still shows its beginning.
  const int x = std::max(4, std::min(_rect.left(), width() - tw - 4));
  _toolbar->move(x, y);
}

void VeltrinOverlay::_on_window_snap_toggled(bool on) {
  _window_snap_enabled = on;
  if (!on) {
    // Switching off forgets the listed windows, so switching on again has nothing to snap to until
    // set_window_rects is called. The signal at the end tells a listener about either change.
    _window_rects.clear();
    _hover_window.reset();
    _snap_candidate.reset();
    update();
  }
  emit window_snap_toggled(on);
}

// ---- Pointer and keys --------------------------------------------------------------------

void VeltrinOverlay::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const QPoint p = event_point(event->position());
  // A press inside the selection with a drawing tool starts a shape. Outside it such a press does
  // nothing, so a stray click cannot destroy the selection.
  if (_counts() && is_draw_tool(_tool) && _rect.contains(p)) {
    // Tool, colour, width and redaction style are copied at the press; changing them later affects
    // the next shape, not this one.
    _draft = Shape(_tool.toStdString(), _color.toStdString(), width_for(_tool.toStdString(), _stroke), {p},
                   _redact_style.toStdString());
    update();
    emit activated();
    return;
  }
  if (!_counts() || _tool == overlay_qs(SELECT)) {
    _origin = p;
    _rect = QRect(p, QSize(1, 1));
    _dragging = true;
    // The window under the press is only a candidate. The release takes it if the pointer has
    // hardly moved by then.
    _snap_candidate = _window_at(p);
    _hover_window.reset();
    _shapes.clear();
    _draft.reset();
    update();
    emit activated();
  }
}

void VeltrinOverlay::mouseMoveEvent(QMouseEvent* event) {
  const QPoint p = event_point(event->position());
  if (_draft) {
    // Points are held within the selection, so a stroke led outside runs along its edge.
    const QPoint c(std::clamp(p.x(), _rect.left(), _rect.right()), std::clamp(p.y(), _rect.top(), _rect.bottom()));
    // Freehand tools collect each point; the others keep their start and just move the end.
    if (_draft->tool == PEN || _draft->tool == HIGHLIGHT)
      _draft->add(c);
    else
      _draft->set_end(c);
    update();
    return;
  }
  if (_dragging && _origin) {
    // Once the pointer has wandered off, this press is a drag for good.
    if (manhattan(p, *_origin) > SNAP_CLICK_SLOP) _snap_candidate.reset();
    _rect = spanned(*_origin, p);
    update();
    return;
  }
  // Reached only when neither a shape nor a drag is in progress.
  _update_hover(p);
}

void VeltrinOverlay::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const QPoint p = event_point(event->position());
  if (_draft) {
    _shapes.push_back(std::move(*_draft));
    _draft.reset();
    update();
    return;
  }
  if (!_dragging || !_origin) return;
  _dragging = false;
  // The distance is tested again, as the release can be further off than the last move reported. A
  // snapped window is cut to this overlay; anything else becomes the dragged rectangle.
  if (_snap_candidate && manhattan(p, *_origin) <= SNAP_CLICK_SLOP)
    _rect = _snap_candidate->intersected(_area());
  else
    _rect = spanned(*_origin, p);
  _snap_candidate.reset();
  _hover_window.reset();
  // A click that hit no window ends here with a tiny rectangle that does not count: the select
  // tool stays and no toolbar appears.
  if (_counts()) {
    set_tool(overlay_qs(PEN));
    _show_toolbar();
  }
  update();
}

void VeltrinOverlay::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Escape:
      event->accept();
      emit cancelled();  // may close this overlay: nothing follows
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Without a selection Enter falls through to ignore() at the end, so the event can travel
      // on.
      if (!_counts()) break;
      event->accept();
      emit committed();  // may close this overlay: nothing follows
      return;
    case Qt::Key_Space:
    case Qt::Key_R:
      // The same conditions as in _reuse_last_region, tested here so that an unused key is not
      // accepted.
      if (!_ghost_rect || _counts() || _dragging) break;
      event->accept();
      _reuse_last_region();
      return;
    default:
      break;
  }
  event->ignore();
}

void VeltrinOverlay::enterEvent(QEnterEvent* event) {
  // Space, Enter and Esc go to the screen under the pointer.
  if (!isActiveWindow()) activateWindow();
  if (!hasFocus()) setFocus(Qt::MouseFocusReason);
  QWidget::enterEvent(event);
}

void VeltrinOverlay::leaveEvent(QEvent* event) {
  // The pointer may have gone to another screen, where no move would come back to remove the
  // highlight.
  if (_hover_window) {
    _hover_window.reset();
    update();
  }
  QWidget::leaveEvent(event);
}

void VeltrinOverlay::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Above the macOS menu bar; a refusal leaves the toolkit's stay-on-top level.
  try {
    if (auto layer = window_level::current()) layer->raise_above_menu_bar(static_cast<std::uintptr_t>(winId()));
  } catch (...) {
  }
}

// ---- Painting ------------------------------------------------------------------------------

void VeltrinOverlay::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRect area = _area();
  if (!_base_image.isNull())
    p.drawPixmap(0, 0, _base);
  else
    p.fillRect(area, NO_PICTURE_BG);

  const QColor dim = theme::color("dim");
  if (!_counts()) {
    p.fillRect(area, dim);
    _paint_hover(p);
    _paint_ghost(p);
  } else {
    const QRect sel = _rect;
    // Four bands around the selection, so the selection itself shows the picture undimmed.
    const QRect bands[4] = {
        QRect(QPoint(area.left(), area.top()), QPoint(area.right(), sel.top() - 1)),
        QRect(QPoint(area.left(), sel.bottom() + 1), QPoint(area.right(), area.bottom())),
        QRect(QPoint(area.left(), sel.top()), QPoint(sel.left() - 1, sel.bottom())),
        QRect(QPoint(sel.right() + 1, sel.top()), QPoint(area.right(), sel.bottom())),
    };
    for (const QRect& b : bands) {
      const QRect cut = b.intersected(area);
      if (!cut.isEmpty()) p.fillRect(cut, dim);
    }
    p.save();
    // Keeps thick strokes near the edge from spilling onto the dimmed part.
    p.setClipRect(sel);
    paint_all(p, _shapes, _base_image);
    // Painted after the finished shapes, so the one in progress lies on top.
    if (_draft) paint_shape(p, *_draft, _base_image);
    p.restore();

    QPen outline(theme::color("sel_accent"));
    outline.setWidthF(1.5);
    p.setPen(outline);
    p.setBrush(Qt::NoBrush);
    p.drawRect(sel);
    _paint_handles(p, sel);
    _paint_badge(p, sel);
  }
  _paint_hint(p);
}

void VeltrinOverlay::_paint_hover(QPainter& p) {
  if (!_hover_window) return;
  const QRect r = _hover_window->intersected(_area());
  if (r.isEmpty()) return;
  if (!_base_image.isNull()) {
    p.save();
    p.setClipRect(r);
    // Draws the picture once more inside the window only, which lifts the dim there.
    p.drawPixmap(0, 0, _base);
    p.restore();
  }
  QPen pen(theme::color("sel_accent"));
  pen.setWidthF(1.5);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // An outline reaches one pixel beyond a rectangle's right and bottom; pulling both in keeps it
  // on the window.
  p.drawRect(r.adjusted(0, 0, -1, -1));
}

void VeltrinOverlay::_paint_ghost(QPainter& p) {
  if (!_ghost_rect) return;
  const QRect r = _ghost_rect->intersected(_area());
  if (r.isEmpty()) return;
  const QRect edge = r.adjusted(0, 0, -1, -1);
  p.save();
  p.setOpacity(0.55);
  p.setBrush(Qt::NoBrush);
  // A dark halo first, so the dashed line reads over an undimmed window too.
  QPen halo(QColor(0, 0, 0, 130));
  halo.setWidthF(3.0);
  p.setPen(halo);
  p.drawRect(edge);
  QPen dashed(theme::color("sel_accent"));
  dashed.setWidthF(1.6);
  dashed.setStyle(Qt::DashLine);
  p.setPen(dashed);
  p.drawRect(edge);
  // Ends the 0.55 opacity, so the label below is drawn at full strength.
  p.restore();

  const QFont font = theme::ui_font(11, QFont::DemiBold);
  const QFontMetrics fm(font);
  const QString text = QStringLiteral("Space to reuse");
  // 18 leaves 9 on either side of the text, since the label is centred.
  const double w = fm.horizontalAdvance(text) + 18;
  const double h = fm.height() + 8;
  const QPointF c = QRectF(r).center();
  const QRectF pill(c.x() - w / 2.0, c.y() - h / 2.0, w, h);
  p.save();
  p.setPen(Qt::NoPen);
  p.setBrush(theme::color("badge_bg"));
  p.drawRoundedRect(pill, 6, 6);
  p.setFont(font);
  p.setPen(theme::color("badge_fg"));
  p.drawText(pill, Qt::AlignCenter, text);
  p.restore();
}

void VeltrinOverlay::_paint_handles(QPainter& p, const QRect& sel) {
  const double xs[3] = {double(sel.left()), (sel.left() + sel.right()) / 2.0, double(sel.right())};
  const double ys[3] = {double(sel.top()), (sel.top() + sel.bottom()) / 2.0, double(sel.bottom())};
  QPen rim(theme::color("sel_accent"));
  rim.setWidthF(1.5);
  p.save();
  p.setPen(rim);
  p.setBrush(theme::color("handle_fill"));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // Three columns by three rows without the middle make eight handles, each 9 wide and centred
      // on its point by the offset of 4.5.
      if (i == 1 && j == 1) continue;
      p.drawRoundedRect(QRectF(xs[i] - 4.5, ys[j] - 4.5, 9, 9), 2, 2);
    }
  p.restore();
}

void VeltrinOverlay::_paint_badge(QPainter& p, const QRect& sel) {
  const QFont font = theme::mono_font(11, QFont::DemiBold);
  const QFontMetrics fm(font);
  const QString text = detail::size_badge_text(sel);
  const int w = fm.horizontalAdvance(text) + 16;
  const int h = fm.height() + 8;
  int top = sel.top() - h - 6;
  // Without room above, the badge moves inside: with a height of 20 and a selection starting at
  // 20, 20 - 20 - 6 = -6 is below 2, so it goes to 26.
  if (top < 2) top = sel.top() + 6;
  const QRectF badge(sel.left(), top, w, h);
  p.save();
  p.setPen(Qt::NoPen);
  p.setBrush(theme::color("badge_bg"));
  p.drawRoundedRect(badge, 5, 5);
  p.setFont(font);
  p.setPen(theme::color("badge_fg"));
  p.drawText(badge, Qt::AlignCenter, text);
  p.restore();
}

void VeltrinOverlay::_paint_hint(QPainter& p) {
  p.save();
  p.setFont(theme::ui_font(12, QFont::Normal));
  // Worked out at each repaint, so a change of theme colours shows with the next one.
  p.setPen(detail::hint_color());
  p.drawText(QPointF(16, 26), detail::hint_text(_counts(), !_window_rects.empty(), _ghost_rect.has_value()));
  p.restore();
}

}  // namespace vv::veltrin
