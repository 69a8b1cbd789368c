#pragma once
// The tray's pictures and the status line of the right-click menu, as pure functions of their
// inputs, so that each can be checked pixel by pixel or word by word without a tray host.
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vv::app {

// Side of every tray image, in pixels.
inline constexpr int TRAY_SIDE = 64;
inline constexpr const char* TRAY_BUSY_COLOUR = "#6EA2F5";
inline constexpr double TRAY_DASH_LENGTH = 0.26;   // of the outline
inline constexpr double TRAY_DASH_ADVANCE = 0.03;  // per frame
inline constexpr double TRAY_BADGE_FACTOR = 0.46;  // dot diameter, of the side

// The tray tooltip's suffix for a state ("ready" for every state without one of its own).
std::string tray_tip_suffix(const std::string& state);

// The status line at the top of the right-click menu: the model name (or "model"); "GPU" or
// "CPU" only for a local engine on a machine with more than one execution provider; the
// language in upper case or "AUTO"; joined by "  ·  ".
std::string _status_header_text(const std::string& model_name, const std::string& engine_id, bool is_gpu,
                                const std::vector<std::string>& providers, const std::optional<std::string>& language);

// The plain tray image: the dark app icon when there is one, else the logo file, else the
// window icon, as a 64 x 64 pixmap at ratio 1; a transparent one when all three are missing.
QPixmap tray_base_pixmap(const QIcon& app_icon, const std::optional<std::string>& logo_path, const QIcon& window_icon);

// The busy dash of `frame` as fractions of the outline: one piece, or two when it passes the
// end and wraps round to the start.
std::array<std::optional<std::pair<double, double>>, 2> tray_dash_pieces(int frame);

// A copy of `base` with the busy dash of `frame` along its rounded outline.
QPixmap tray_busy_pixmap(const QPixmap& base, int frame);

// A copy of `base` (transparent when empty) with a dot of `colour` in its bottom-right corner
// over a dark halo.
QPixmap badged_tray_pixmap(const QPixmap& base, const QColor& colour);

// An icon that draws `pm` at whatever size the tray asks for. Unlike a plain QIcon it never
// goes through the toolkit's pixmap cache, whose flush timer would wake the idle app.
QIcon tray_icon_from(const QPixmap& pm);

}  // namespace vv::app
