/*
 * Implements window listing, grabbing, scrolling, focusing and key sending for macOS on top of a
 * MacApi object that reports errors as status values. Operations load the framework they need
 * first; inside a public operation a failed status is often raised as an exception, then caught at
 * its edge, logged, and turned into an empty or false result. Rows from list_windows supply the
 * pid, rectangle, title and handle that grabbing, scrolling and focusing use later. The key sender
 * at the end is separate and remembers which modifiers it holds down between calls; unlike the
 * window operations it lets its exceptions reach the caller.
 */
#include "veltrinvoice/winsys/mac.h"

#include <unistd.h>

#include <QImage>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/rounding.h"
#include "veltrinvoice/util/unicode.h"
#include "veltrinvoice/winsys/hotkeys.h"
#include "veltrinvoice/winsys/mac_hotkeys.h"
#include "veltrinvoice/winsys/text_insert.h"

namespace vv::winsys {

using mac::Framework;

namespace {

// The public operations call this from their outermost catch, so the operation's name and the
// error text reach the log while the caller sees just a failure value.
void warn(const char* op, const std::string& error) {
  vv::log(std::string("mac ") + op + " failed: " + error, "warning");
}

// A positive process id, or none (0, negative, missing).
std::optional<std::int64_t> positive(const std::optional<std::int64_t>& v) {
  if (v && *v > 0) return v;
  return std::nullopt;
}

// Treats an empty string like a missing one, so that value_or fallbacks also apply to a blank name
// or bundle id.
std::optional<std::string> non_empty(const std::optional<std::string>& s) {
  if (s && !s->empty()) return s;
  return std::nullopt;
}

// ---- reading window-list values --------------------------------------------------------------

// Numbers as Quartz stores them (integer or floating); anything else is not a number.
std::optional<double> number_of(const mac::Value& v) {
  if (auto i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (auto d = std::get_if<double>(&v)) return *d;
  return std::nullopt;
}

// A value of another type and an empty string both count as no text; unlike a bad number, neither
// makes the row unreadable.
std::optional<std::string> text_of(const mac::Value& v) {
  if (auto s = std::get_if<std::string>(&v); s && !s->empty()) return *s;
  return std::nullopt;
}

// Tells an absent value from one of the wrong type: absent alpha or pid is tolerated, a wrong type
// rejects the row.
bool missing(const mac::Value& v) { return std::holds_alternative<std::monostate>(v); }

// Thrown for a row that cannot be read; the row is skipped.
struct BadRow : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A bound rounded to an integer that a rectangle can hold.
int bound_int(double v) {
  constexpr double kLimit = 1 << 24;  // far beyond any desktop, far from overflow
  // NaN compares false with both limits, so isfinite is what stops it before the cast to int,
  // which would be undefined for it.
  if (!std::isfinite(v) || v > kLimit || v < -kLimit) throw BadRow("bounds out of range");
  return static_cast<int>(util::round_half_even(v));
}

// Quartz numbers windows with 32-bit unsigned values; a handle outside 1 .. 2^32 - 1 (a signed
// read that wrapped, a floating value, zero) is no handle at all.
std::optional<std::int64_t> window_handle(const mac::Value& v) {
  auto i = std::get_if<std::int64_t>(&v);
  if (!i || *i <= 0 || *i > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
  return *i;
}

// An absent, zero or negative pid gives no pid and the row is kept; a value that is present but
// not an integer throws BadRow and the row is dropped.
std::optional<std::int64_t> row_pid(const mac::Value& v) {
  auto i = std::get_if<std::int64_t>(&v);
  if (!i) {
    if (missing(v)) return std::nullopt;
    throw BadRow("owner pid is not an integer");
  }
  return positive(*i);
}

}  // namespace

// ---- construction and queries ----------------------------------------------------------------

MacWindowSystem::MacWindowSystem(std::shared_ptr<mac::MacApi> api, Sleep sleep, std::optional<std::int64_t> own_pid)
    : api_(api ? std::move(api) : std::make_shared<mac::UnavailableMacApi>()),
      sleep_(sleep ? std::move(sleep) : Sleep([](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); })),
      own_pid_(own_pid.value_or(static_cast<std::int64_t>(::getpid()))) {}

// States which operations have code here, whatever the current permissions; the can_ queries below
// test frameworks and grants at the time of the call.
WindowSystem::Implemented MacWindowSystem::implemented() const {
  Implemented i;
  i.list_windows = i.grab_window = i.scroll_window = i.focus_window = true;
  return i;
}

// Turns a failed load into an exception, so call it where a surrounding try handles it. The can_
// queries test the status themselves instead.
void MacWindowSystem::need(Framework framework) {
  const mac::Status s = api_->load(framework);
  if (!s.ok()) throw std::runtime_error(s.error);
}

bool MacWindowSystem::can_identify_app() { return api_->load(Framework::AppKit).ok(); }
bool MacWindowSystem::can_list_windows() { return api_->load(Framework::Quartz).ok(); }
bool MacWindowSystem::can_grab_window() { return api_->load(Framework::Quartz).ok() && has_screen_permission(); }
bool MacWindowSystem::can_focus_window() { return api_->load(Framework::AppKit).ok(); }
// Asks for both routes that scroll_window may take: ApplicationServices for the scroll bar and
// Quartz for the posted event.
bool MacWindowSystem::can_scroll_window() {
  return api_->load(Framework::Quartz).ok() && api_->load(Framework::ApplicationServices).ok() &&
         has_input_permission();
}

// A failed load or a failed check counts as no permission, so scrolling is refused rather than
// attempted.
bool MacWindowSystem::has_input_permission() {
  if (!api_->load(Framework::ApplicationServices).ok()) return false;
  const auto trusted = api_->is_trusted();
  return trusted.ok() && trusted.value;
}

// The prompt is skipped when the framework does not load, and one status carries either error to
// the log. The caller gets no result.
void MacWindowSystem::request_input_permission() {
  mac::Status s = api_->load(Framework::ApplicationServices);
  if (s.ok()) s = api_->prompt_trust();
  if (!s.ok()) vv::log("mac Accessibility prompt unavailable: " + s.error);
}

// A system without the check predates the grant, so capture is allowed there. A check that
// fails says nothing either way; window images are then not offered.
bool MacWindowSystem::has_screen_permission() {
  // True here does not promise a grab: can_grab_window tests the Quartz load itself, and
  // grab_window calls need() after this check.
  if (!api_->load(Framework::Quartz).ok()) return true;
  const auto granted = api_->screen_capture_preflight();
  if (!granted.ok()) return false;
  return granted.value.value_or(true);
}

void MacWindowSystem::request_screen_permission() {
  mac::Status s = api_->load(Framework::Quartz);
  if (s.ok()) s = api_->screen_capture_request();
  if (!s.ok()) vv::log("mac Screen Recording prompt unavailable: " + s.error);
}

bool MacWindowSystem::synth_paste() {
  try {
    return _send_paste();
  } catch (const std::exception& e) {
    warn("synth_paste", e.what());
    return false;
  }
}

// ---- identity --------------------------------------------------------------------------------

std::optional<mac::RunningApp> MacWindowSystem::frontmost() {
  need(Framework::AppKit);
  auto front = api_->frontmost_application();
  // A failed query throws, while a successful one without a front application returns an empty
  // value; callers handle the two differently, logging only the first.
  if (!front.ok()) throw std::runtime_error(front.error);
  return front.value;
}

// The result stays an empty ref when there is no front application, when it has no bundle id, or
// when the query fails.
TargetRef MacWindowSystem::foreground_ref() {
  try {
    auto front = frontmost();
    if (front) {
      if (auto bundle = non_empty(front->bundle_id)) return *bundle;
    }
  } catch (const std::exception& e) {
    warn("foreground_ref", e.what());
  }
  return {};
}

std::optional<AppIdentity> MacWindowSystem::foreground_app() {
  try {
    auto front = frontmost();
    if (!front) return std::nullopt;
    auto bundle = non_empty(front->bundle_id);
    // The bundle id is what identifies an application here, so a process without one gives no
    // identity even if it has a name.
    if (!bundle) return std::nullopt;
    AppIdentity id;
    id.platform = "mac";
    // list_windows lower-cases its ids in the same way, so an application gets the same id from
    // both.
    id.app_id = util::to_lower(*bundle);
    id.name = non_empty(front->localized_name).value_or(*bundle);
    id.exe = front->executable_path.value_or("");
    id.pid = positive(front->pid);
    return id;
  } catch (const std::exception& e) {
    warn("foreground_app", e.what());
    return std::nullopt;
  }
}

// A string ref is taken as a bundle id and a null ref means the application in front now. Any
// other kind of ref, or an empty string, leaves no bundle and the answer is unknown.
std::string MacWindowSystem::target_capability(const TargetRef& ref) {
  try {
    std::optional<std::string> bundle;
    if (auto s = std::get_if<std::string>(&ref)) {
      bundle = non_empty(*s);
    } else if (is_null_ref(ref)) {
      if (auto front = frontmost()) bundle = non_empty(front->bundle_id);
    }
    if (!bundle) return CAPABILITY_UNKNOWN;
    return classify_capability({*bundle});
  } catch (const std::exception& e) {
    warn("target_capability", e.what());
    return CAPABILITY_UNKNOWN;
  }
}

// ---- window list -----------------------------------------------------------------------------

std::vector<WindowRow> MacWindowSystem::list_windows() {
  std::vector<WindowRow> rows;
  try {
    need(Framework::Quartz);
    auto list = api_->window_list();
    if (!list.ok()) throw std::runtime_error(list.error);
    // AppKit is optional here: without it no bundle ids are looked up and rows are identified by
    // their owner name.
    const bool appkit = api_->load(Framework::AppKit).ok();
    std::map<std::int64_t, std::optional<std::string>> bundle_of;  // one lookup per process
    for (const mac::WindowInfo& info : list.value) {
      // The inner try limits a BadRow to its own row; any other exception reaches the outer catch
      // and ends the listing.
      try {
        const auto layer = number_of(info.layer);
        // Ordinary application windows are on layer 0; menus, the Dock and other system surfaces
        // are on other layers. A missing layer also skips the row.
        if (!layer || *layer != 0) continue;
        const auto pid = row_pid(info.owner_pid);
        if (pid && *pid == own_pid_) continue;
        // An absent alpha counts as opaque, so the window stays in the list; one that is present
        // must be a real number, and zero or less means invisible.
        double alpha = 1.0;
        if (!missing(info.alpha)) {
          const auto a = number_of(info.alpha);
          if (!a || std::isnan(*a)) throw BadRow("alpha is not a number");
          alpha = *a;
        }
        if (alpha <= 0) continue;
        const mac::Bounds* b = std::get_if<mac::Bounds>(&info.bounds);
        if (!b) throw BadRow("no bounds");
        const int x = bound_int(b->x), y = bound_int(b->y), w = bound_int(b->width), h = bound_int(b->height);
        // Tiny surfaces are dropped when either side is below 16, so a 15 by 400 strip goes and a
        // 16 by 16 window stays.
        if (w < 16 || h < 16) continue;

        WindowRow row;
        row.rect = QRect(x, y, w, h);
        row.title = text_of(info.name).value_or("");
        const auto owner = text_of(info.owner_name);
        std::optional<std::string> bundle;
        if (pid && appkit) {
          auto it = bundle_of.find(*pid);
          if (it == bundle_of.end()) {
            const auto app = api_->running_application(*pid);
            // A failed lookup is stored as no bundle too, so a process with many windows is asked
            // about once per listing even when it does not answer.
            it = bundle_of.emplace(*pid, app.ok() && app.value ? non_empty(app.value->bundle_id) : std::nullopt).first;
          }
          bundle = it->second;
        }
        // Id and name prefer opposite sources: the id takes the bundle before the owner, the name
        // takes the owner before the bundle and then the title. With neither bundle nor owner the
        // id is empty.
        row.app_id = util::to_lower(bundle ? *bundle : owner.value_or(""));
        row.name = owner ? *owner : bundle ? *bundle : row.title;
        row.pid = pid;
        // A row without a usable handle is still listed, since scrolling and focusing go by pid;
        // grab_window returns nothing for it.
        row.handle = window_handle(info.number);
        rows.push_back(std::move(row));
      } catch (const BadRow&) {
        // A row that cannot be read is left out; the others still count.
      }
    }
  } catch (const std::exception& e) {
    warn("list_windows", e.what());
    // Rows gathered before the failure are discarded, so the caller gets a complete pass or an
    // empty list.
    return {};
  }
  return rows;
}

// ---- window grab -----------------------------------------------------------------------------

std::optional<WindowGrab> MacWindowSystem::grab_window(const WindowRow& row) {
  try {
    // The range is tested again because the row comes from the caller and the cast below would
    // wrap: 2^32 + 1 would name window 1.
    if (!row.handle || *row.handle <= 0 || *row.handle > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
    if (!has_screen_permission()) return std::nullopt;
    need(Framework::Quartz);
    auto shot = api_->window_image(static_cast<std::uint32_t>(*row.handle));
    if (!shot.ok()) throw std::runtime_error(shot.error);
    // No image without an error is an ordinary outcome, so it returns quietly instead of going
    // through the warning.
    if (!shot.value) return std::nullopt;
    auto image = detail::mac_image_from_raw(*shot.value);
    if (!image || image->isNull()) return std::nullopt;
    // An empty rectangle gives no usable width for the pixel ratio computed next.
    if (row.rect.isEmpty()) return std::nullopt;
    image->setDevicePixelRatio(detail::mac_pixel_ratio(shot.value->width, row.rect.width()));
    return WindowGrab{*image, row.rect};
  } catch (const std::exception& e) {
    warn("grab_window", e.what());
    return std::nullopt;
  }
}

namespace detail {

// Accepts one layout, 32-bit little-endian pixels with alpha or a skipped byte first, and copies
// it into a QImage that owns its memory. Other layouts return nothing, since the fixed channel
// order below would give wrong colours.
std::optional<QImage> mac_image_from_raw(const mac::RawImage& raw) {
  if (raw.width <= 0 || raw.height <= 0 || raw.bits_per_pixel != 32) return std::nullopt;
  if (raw.byte_order != mac::kByteOrder32Little) return std::nullopt;
  if (raw.alpha_info != mac::kAlphaPremultipliedFirst && raw.alpha_info != mac::kAlphaFirst &&
      raw.alpha_info != mac::kAlphaNoneSkipFirst)
    return std::nullopt;
  // Every product below is bounded first, so a bogus report cannot overflow or allocate much.
  if (raw.width > kMacGrabMaxPixels || raw.height > kMacGrabMaxPixels / raw.width) return std::nullopt;
  // Rows may be longer than their pixels because of padding, but never shorter: a width of 100
  // needs at least 400 bytes.
  if (raw.bytes_per_row < 4 * raw.width) return std::nullopt;
  const auto size = static_cast<std::int64_t>(raw.bytes.size());
  // Dividing avoids multiplying unchecked numbers. With 1000 bytes and 10 rows, a row length of
  // 100 passes and 101 is refused, so the copy stays inside the buffer.
  if (raw.bytes_per_row > size / raw.height) return std::nullopt;

  QImage image(static_cast<int>(raw.width), static_cast<int>(raw.height), QImage::Format_RGB32);
  if (image.isNull()) return std::nullopt;
  for (std::int64_t y = 0; y < raw.height; ++y) {
    // Steps by the reported row length, not by 4 times the width, so padding at the end of a row
    // is skipped.
    const std::uint8_t* src = raw.bytes.data() + y * raw.bytes_per_row;
    auto* dst = reinterpret_cast<QRgb*>(image.scanLine(static_cast<int>(y)));
    // Little-endian order puts blue first in memory, then green, red and alpha, hence the indexes
    // 2, 1, 0. The alpha byte is not used and the result is opaque.
    for (std::int64_t x = 0; x < raw.width; ++x, src += 4) dst[x] = qRgb(src[2], src[1], src[0]);
  }
  return image;
}

double mac_pixel_ratio(std::int64_t image_width, int rect_width) {
  if (rect_width == 0) return 1.0;
  // Rounds to hundredths: 2880 pixels across a 1440 wide rectangle give 2.0, and 1000 across 667
  // give 1.499, which becomes 1.5.
  const double ratio =
      static_cast<double>(util::round_half_even(static_cast<double>(image_width) / rect_width * 100.0)) / 100.0;
  // A ratio outside 0.5 to 4.0 is not believed and the image is treated as unscaled; both limits
  // themselves are accepted.
  return ratio < 0.5 || ratio > 4.0 ? 1.0 : ratio;
}

}  // namespace detail

// ---- scrolling -------------------------------------------------------------------------------

ScrollResult MacWindowSystem::scroll_window(const WindowRow& row, int notches, std::optional<QPoint> at,
                                            bool horizontal, bool /*deep*/) {
  try {
    // The empty test also protects the clamps below, whose upper bound would fall under zero for a
    // rectangle without area.
    if (!positive(row.pid) || row.rect.isEmpty()) return {false, SCROLL_GONE};
    // Zero notches succeed before the permission check, so they need no grant.
    if (notches == 0) return {true, ""};
    if (!has_input_permission()) return {false, SCROLL_NO_PERMISSION};
    // The point is relative to the window's top left corner; without one the middle of the window
    // is used.
    const QPoint rel = at.value_or(QPoint(static_cast<int>(util::floor_div(row.rect.width(), 2)),
                                          static_cast<int>(util::floor_div(row.rect.height(), 2))));
    // Clamping keeps the point on the window: for a width of 100 the offset ends up between 0 and
    // 99 before the left edge is added.
    const double x = row.rect.left() + std::clamp(rel.x(), 0, row.rect.width() - 1);
    const double y = row.rect.top() + std::clamp(rel.y(), 0, row.rect.height() - 1);
    try {
      // The scroll bar route is tried first. Both a false result and an exception lead on to the
      // posted event, but just the exception is logged.
      if (_ax_scroll(*row.pid, x, y, notches, horizontal)) return {true, ""};
    } catch (const std::exception& e) {
      vv::log(std::string("mac AX scroll unavailable, posting an event instead: ") + e.what());
    }
    _cg_scroll(*row.pid, x, y, notches, horizontal);
    return {true, ""};
  } catch (const std::exception& e) {
    warn("scroll_window", e.what());
    return {false, SCROLL_ERROR};
  }
}

// Returns false whenever a step of the accessibility route is unavailable, which lets
// scroll_window fall back; the one exception it raises itself is for a framework that does not
// load.
bool MacWindowSystem::_ax_scroll(std::int64_t pid, double x, double y, int notches, bool horizontal) {
  need(Framework::ApplicationServices);
  const auto app = api_->ax_application(pid);
  if (!app.ok() || !app.value) return false;
  const auto hit = api_->ax_element_at(app.value, static_cast<float>(x), static_cast<float>(y));
  if (!hit.ok() || !hit.value) return false;
  // Climb from the element under the point to the scroll area that holds it. The limit also
  // ends a parent chain that loops.
  mac::AxRef element = hit.value;
  mac::AxRef area;
  for (int examined = 0; examined < kAxClimbLimit; ++examined) {
    const auto role = api_->ax_attribute(element, "AXRole");
    if (!role.ok()) return false;
    if (auto s = std::get_if<std::string>(&role.value); s && *s == "AXScrollArea") {
      area = element;
      break;
    }
    // A missing or null parent means the top was reached without finding a scroll area.
    const auto parent = api_->ax_attribute(element, "AXParent");
    if (!parent.ok()) return false;
    auto next = std::get_if<mac::AxRef>(&parent.value);
    if (!next || !*next) return false;
    element = *next;
  }
  // Reached with no area when the climb limit ran out before a scroll area turned up.
  if (!area) return false;
  const auto bar = api_->ax_attribute(area, horizontal ? "AXHorizontalScrollBar" : "AXVerticalScrollBar");
  if (!bar.ok()) return false;
  auto scroll_bar = std::get_if<mac::AxRef>(&bar.value);
  if (!scroll_bar || !*scroll_bar) return false;
  // The bar's own line step keeps each step small whatever the content's height, needs no
  // synthetic input and reaches a window in the background.
  const char* action = notches > 0 ? "AXIncrement" : "AXDecrement";
  // Widened to 64 bits before abs, because the absolute value of INT_MIN does not fit in an int.
  const std::int64_t steps = static_cast<std::int64_t>(detail::AX_LINES_PER_NOTCH) * std::abs(static_cast<std::int64_t>(notches));
  for (std::int64_t i = 0; i < steps; ++i) {
    if (!api_->ax_perform(*scroll_bar, action).ok()) return false;
  }
  return true;
}

void MacWindowSystem::_cg_scroll(std::int64_t pid, double x, double y, int notches, bool horizontal) {
  need(Framework::Quartz);
  // Quartz counts positive lines as up or left.
  const std::int64_t wide = -static_cast<std::int64_t>(detail::AX_LINES_PER_NOTCH) * notches;
  // The product is formed in 64 bits and then limited, so a huge notch count saturates instead of
  // wrapping into the opposite direction.
  const int lines = static_cast<int>(std::clamp<std::int64_t>(wide, INT_MIN, INT_MAX));
  // A vertical scroll uses one axis; a horizontal one has to send two, with the first set to zero
  // and the lines in the second.
  const mac::Status s = horizontal ? api_->post_scroll(pid, x, y, 2, 0, lines) : api_->post_scroll(pid, x, y, 1, lines, 0);
  if (!s.ok()) throw std::runtime_error(s.error);
}

// ---- focus -----------------------------------------------------------------------------------

bool MacWindowSystem::focus_window(const WindowRow& row) {
  try {
    const auto pid = positive(row.pid);
    if (!pid) return false;
    need(Framework::AppKit);
    const auto app = api_->running_application(*pid);
    if (!app.ok()) throw std::runtime_error(app.error);
    if (!app.value) return false;
    // The result is ignored: whether the window came forward is decided by the activation and the
    // check at the end.
    if (app.value->hidden) (void)api_->unhide(*pid);
    const mac::Status activated = api_->activate(*pid, mac::kActivateIgnoringOtherApps);
    if (!activated.ok()) throw std::runtime_error(activated.error);
    // Activation brings only the application's key window forward; the wanted one is raised.
    try {
      _ax_raise(*pid, row.title);
    } catch (const std::exception& e) {
      vv::log(std::string("mac AX raise unavailable: ") + e.what());
    }
    // Activation takes effect some time after the call returns, so the front application is
    // checked up to 10 times with 30 ms after each miss, about 300 ms in all. A failed query
    // counts as a miss.
    for (int attempt = 0; attempt < 10; ++attempt) {
      const auto front = api_->frontmost_application();
      // The wanted pid is known to hold a value here, so a front application without a valid pid
      // can never compare equal.
      if (front.ok() && front.value && positive(front.value->pid) == pid) return true;
      sleep_(std::chrono::milliseconds(30));
    }
    return false;
  } catch (const std::exception& e) {
    warn("focus_window", e.what());
    return false;
  }
}

// Raises the first window whose title equals the wanted one; when several share it, the earliest
// in the application's list wins. No match, or an unreadable list, leaves the windows as they are.
void MacWindowSystem::_ax_raise(std::int64_t pid, const std::string& title) {
  need(Framework::ApplicationServices);
  const auto app = api_->ax_application(pid);
  if (!app.ok() || !app.value) return;
  const auto windows = api_->ax_attribute(app.value, "AXWindows");
  if (!windows.ok()) return;
  auto list = std::get_if<std::vector<mac::AxRef>>(&windows.value);
  if (!list) return;
  for (const mac::AxRef& window : *list) {
    if (!window) continue;
    const auto t = api_->ax_attribute(window, "AXTitle");
    if (!t.ok()) continue;
    // With an empty title there is nothing to compare, so the first window whose title can be read
    // is raised.
    if (!title.empty()) {
      auto s = std::get_if<std::string>(&t.value);
      if (!s || *s != title) continue;
    }
    (void)api_->ax_set_bool(window, "AXMinimized", false);
    (void)api_->ax_perform(window, "AXRaise");
    return;
  }
}

// ---- key sender ------------------------------------------------------------------------------

namespace detail {

namespace {

struct MacKey {
  std::string_view token;
  std::uint16_t code;
};

// Virtual key codes name positions on the ANSI keyboard; the letter a position types depends on
// the layout, as it does for any key event posted by code.
constexpr MacKey kKeyCodes[] = {
    {"<cmd>", 0x37},       {"<shift>", 0x38},   {"<alt>", 0x3A},      {"<ctrl>", 0x3B},
    {"<space>", 0x31},     {"<tab>", 0x30},     {"<enter>", 0x24},    {"<backspace>", 0x33},
    {"<delete>", 0x75},    {"<insert>", 0x72},  {"<home>", 0x73},     {"<end>", 0x77},
    {"<page_up>", 0x74},   {"<page_down>", 0x79}, {"<left>", 0x7B},   {"<right>", 0x7C},
    {"<up>", 0x7E},        {"<down>", 0x7D},    {"<esc>", 0x35},
    {"<f1>", 0x7A},        {"<f2>", 0x78},      {"<f3>", 0x63},       {"<f4>", 0x76},
    {"<f5>", 0x60},        {"<f6>", 0x61},      {"<f7>", 0x62},       {"<f8>", 0x64},
    {"<f9>", 0x65},        {"<f10>", 0x6D},     {"<f11>", 0x67},      {"<f12>", 0x6F},
    {"<f13>", 0x69},       {"<f14>", 0x6B},     {"<f15>", 0x71},      {"<f16>", 0x6A},
    {"<f17>", 0x40},       {"<f18>", 0x4F},     {"<f19>", 0x50},      {"<f20>", 0x5A},
    {"a", 0x00}, {"s", 0x01}, {"d", 0x02}, {"f", 0x03}, {"h", 0x04}, {"g", 0x05}, {"z", 0x06},
    {"x", 0x07}, {"c", 0x08}, {"v", 0x09}, {"b", 0x0B}, {"q", 0x0C}, {"w", 0x0D}, {"e", 0x0E},
    {"r", 0x0F}, {"y", 0x10}, {"t", 0x11}, {"1", 0x12}, {"2", 0x13}, {"3", 0x14}, {"4", 0x15},
    {"6", 0x16}, {"5", 0x17}, {"=", 0x18}, {"9", 0x19}, {"7", 0x1A}, {"-", 0x1B}, {"8", 0x1C},
    {"0", 0x1D}, {"]", 0x1E}, {"o", 0x1F}, {"u", 0x20}, {"[", 0x21}, {"i", 0x22}, {"p", 0x23},
    {"l", 0x25}, {"j", 0x26}, {"'", 0x27}, {"k", 0x28}, {";", 0x29}, {"\\", 0x2A}, {",", 0x2B},
    {"/", 0x2C}, {"n", 0x2D}, {"m", 0x2E}, {".", 0x2F}, {"`", 0x32},
};

// Zero means the token is not a modifier, and send relies on that to leave its held flags alone
// for ordinary keys.
std::uint64_t flag_of(std::string_view token) {
  if (token == "<cmd>") return mac::kFlagCommand;
  if (token == "<shift>") return mac::kFlagShift;
  if (token == "<alt>") return mac::kFlagOption;
  if (token == "<ctrl>") return mac::kFlagControl;
  return 0;
}

}  // namespace

std::optional<std::uint16_t> mac_key_code(std::string_view token) {
  std::string lower(token);
  // The table holds lower-case letters, so "V" finds the same key as "v"; no Shift is implied by
  // the capital. Named tokens are longer than one character and stay untouched.
  if (lower.size() == 1 && lower[0] >= 'A' && lower[0] <= 'Z') lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
  for (const auto& k : kKeyCodes)
    if (k.token == lower) return k.code;
  return std::nullopt;
}

}  // namespace detail

MacKeyboardFacility::MacKeyboardFacility(std::shared_ptr<mac::MacApi> api)
    : api_(api ? std::move(api) : std::make_shared<mac::UnavailableMacApi>()) {}

// combo_tokens checks the grammar first. A token can pass it and still have no key here, as
// "<f21>" or "é" do, and then the whole combo is refused.
std::vector<SynthKey> MacKeyboardFacility::parse_combo(std::string_view combo) {
  std::vector<SynthKey> keys;
  for (const std::string& token : combo_tokens(combo)) {
    auto code = detail::mac_key_code(token);
    if (!code) throw std::invalid_argument("no macOS key for \"" + token + "\"");
    // The token travels with the code because send works out the modifier flag from the token and
    // posts the code.
    keys.push_back({token, *code});
  }
  return keys;
}

// Every event carries the modifiers held so far. For Cmd+V, pressing Cmd sets its flag, V goes
// down and up with that flag, and releasing Cmd posts with it cleared. Callers must release what
// they press, or the flag stays on later keys.
void MacKeyboardFacility::send(const SynthKey& key, bool down) {
  const std::uint64_t flag = detail::flag_of(key.token);
  // The flags change before the event is posted, so a modifier's own press already includes its
  // flag and its release no longer does.
  if (flag && down) held_flags_ |= flag;
  if (flag && !down) held_flags_ &= ~flag;
  const mac::Status s = api_->post_key(static_cast<std::uint16_t>(key.code), down, held_flags_);
  if (!s.ok()) throw std::runtime_error(s.error);
}

void MacKeyboardFacility::press(const SynthKey& key) { send(key, true); }
void MacKeyboardFacility::release(const SynthKey& key) { send(key, false); }

// The listener is given the same MacApi object as the sender and is returned without being
// started.
std::unique_ptr<HotkeyListener> MacKeyboardFacility::global_hotkeys(const HotkeyMapping& mapping) {
  return std::make_unique<MacHotkeyListener>(api_, mapping);
}

}  // namespace vv::winsys
