// Captures for agents on the button: a requested capture (the overlay, with a ticket the
// capture host resolves) or one taken at once for a scope, sharing a user's own capture with
// agents parked on the capture stream, recording files an agent's call produced, the pulse
// that announces each of them, and the path check that keeps the path-taking tools on the
// app's own captures.
#include "veltrinvoice/app/agent/bridge_capture.h"

#include <QGuiApplication>
#include <QImageReader>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <cctype>
#include <exception>
#include <filesystem>
#include <system_error>

#include "veltrinvoice/app/agent/bridge_wire.h"
#include "veltrinvoice/app/capture/capture_host.h"
#include "veltrinvoice/app/config/config_rules.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/history/history_store.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/bridge/mcp_args.h"
#include "veltrinvoice/bridge/mcp_results.h"
#include "veltrinvoice/util/failure.h"
#include "veltrinvoice/veltrin/types.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/rounding.h"
#include "veltrinvoice/veltrin/capture.h"
#include "veltrinvoice/veltrin/overlay.h"
#include "veltrinvoice/veltrin/storage.h"

namespace vv::app {

namespace fs = std::filesystem;
using mcp_bridge::CaptureTicket;
using util::Json;

namespace {

using util::describe;

// The comparison form of a resolved path: on Windows one separator and no case.
std::string path_key(const fs::path& p) {
  // Used for comparing only, never for opening a file. On Windows "C:\Pics\A.PNG" becomes
  // "c:/pics/a.png", so two spellings of one path compare equal; elsewhere case is kept.
  std::string s = p.generic_string();
  if (current_os() == OsKind::Windows) {
    std::replace(s.begin(), s.end(), '\\', '/');
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  }
  return s;
}

// The real path of an existing regular file, or nothing.
std::optional<fs::path> real_file(const fs::path& p) {
  std::error_code ec;
  // canonical follows links and removes "..", and it fails for a missing file. Callers therefore
  // judge the target itself, not the name that led to it.
  const fs::path real = fs::canonical(p, ec);
  if (ec || !fs::is_regular_file(real, ec) || ec) return std::nullopt;
  return real;
}

// Only what the desktop shows as a picture: a known extension and a header an image reader
// takes, judged on the file itself (a link named .png may lead anywhere).
bool looks_like_capture_image(const fs::path& real) {
  // The extension is lowered first, so ".PNG" and ".Jpg" pass as well.
  std::string ext = real.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext != ".png" && ext != ".jpg" && ext != ".jpeg") return false;
  QImageReader reader(QString::fromStdString(real.string()));
  // The reader goes by the content rather than the name, so a text file renamed to .png is turned
  // down.
  reader.setDecideFormatFromContent(true);
  return reader.canRead();
}

// True for paths strictly below the root; the root itself doesn't count. Both arguments must be in
// path_key form.
bool starts_inside(const std::string& key, const std::string& root) {
  if (root.empty()) return false;
  // The closing slash keeps out siblings that share a beginning: the root "/a/cap" admits
  // "/a/cap/x.png" but not "/a/capture/x.png".
  const std::string prefix = root.back() == '/' ? root : root + "/";
  return key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// ---- The path check ---------------------------------------------------------------------------

std::optional<std::string> FloatingButton::_bridge_capture_path(const std::string& path) {
  // An empty path asks for a default: the first "veltrin" entry in history order whose file still
  // exists and reads as a picture. A named path must be such a picture and also either lie under
  // one of the capture folders or be the file of a history entry. Success returns the resolved
  // path, so the caller opens the file that was checked.
  try {
    if (path.empty()) {
      for (const HistoryEntry& e : _history) {
        if (e.kind != "veltrin" || !e.image_path || e.image_path->empty()) continue;
        const auto real = real_file(fs::u8path(*e.image_path));
        if (real && looks_like_capture_image(*real)) return real->string();
      }
      return std::nullopt;
    }
    const auto real = real_file(fs::u8path(path));
    if (!real || !looks_like_capture_image(*real)) return std::nullopt;
    // The key is built from the resolved path, so a link or ".." inside a capture folder cannot
    // pass for a file that lies elsewhere.
    const std::string key = path_key(*real);

    std::vector<fs::path> roots;
    // The folder is produced inside the try, so one that throws is left out while the others still
    // count.
    const auto add_root = [&](auto make) {
      try {
        std::error_code ec;
        const fs::path r = fs::canonical(make(), ec);
        if (!ec) roots.push_back(r);
      } catch (...) {
        // A folder that cannot be made or resolved admits nothing.
      }
    };
    add_root([] {
      const std::string dir = util::string_or_empty(util::field(settings()->VELTRIN, "save_dir"));
      return dir.empty() ? fs::path() : fs::u8path(dir);
    });
    add_root([] { return veltrin::veltrin_dir(); });
    add_root([] { return history_store::images_dir(); });
    for (const fs::path& r : roots)
      if (!r.empty() && starts_inside(key, path_key(r))) return real->string();

    // Files outside these folders are admitted when a history entry points at the same resolved
    // file, for example a capture saved before save_dir was changed.
    for (const HistoryEntry& e : _history) {
      if (!e.image_path || e.image_path->empty()) continue;
      const auto held = real_file(fs::u8path(*e.image_path));
      if (held && path_key(*held) == key) return real->string();
    }
  } catch (...) {
    // An exception falls through to the empty result, so a failed check refuses the path.
    log("mcp: capture path check failed: " + describe(std::current_exception()), "warning");
  }
  return std::nullopt;
}

// Looks up the capture record and app name kept in History for a file, comparing resolved paths.
// The first matching entry wins; with no match, or on an error, the result is a null record and an
// empty name.
std::pair<util::Json, std::string> FloatingButton::_bridge_info_for_path(const std::string& real_path) {
  try {
    if (real_path.empty()) return {nullptr, {}};
    std::error_code ec;
    const fs::path wanted = fs::weakly_canonical(fs::u8path(real_path), ec);
    if (ec) return {nullptr, {}};
    const std::string key = path_key(wanted);
    for (const HistoryEntry& e : _history) {
      if (!e.image_path || e.image_path->empty()) continue;
      const auto held = real_file(fs::u8path(*e.image_path));
      // Entries whose file has since gone have no resolved path and cannot match.
      if (!held || path_key(*held) != key) continue;
      const Json& rec = util::field(e.meta, "capture");
      // An entry without a capture record still gives its app name, beside a null record.
      return {rec.is_object() ? rec : Json(nullptr), util::string_or_empty(util::field(e.meta, "app"))};
    }
  } catch (...) {
    log("mcp: capture path check failed: " + describe(std::current_exception()), "warning");
  }
  return {nullptr, {}};
}


// ---- Cropping the desktop ---------------------------------------------------------------------

QImage desktop_crop(const QPixmap& grab, const QPoint& origin, const QRect& rect) {
  // The rectangle and origin are in desktop units, the pixmap in device pixels. With the origin at
  // x = -1920, a rectangle at x = -1820 that is 200 wide and a ratio of 1.5, the crop runs from
  // (-1820 + 1920) * 1.5 = 150 to 150 + 300 = 450.
  if (grab.isNull() || rect.width() <= 0 || rect.height() <= 0) return {};
  double dpr = grab.devicePixelRatio();
  // Written as a negated comparison so that NaN is caught along with zero and negative ratios; an
  // infinite one is caught by the second test.
  if (!(dpr > 0.0) || !std::isfinite(dpr)) dpr = 1.0;
  // In 64 bits: an agent's rectangle may sit a million points out, times the ratio.
  const std::int64_t x0 = util::round_half_even((double(rect.x()) - origin.x()) * dpr);
  const std::int64_t y0 = util::round_half_even((double(rect.y()) - origin.y()) * dpr);
  const std::int64_t x1 = x0 + util::round_half_even(double(rect.width()) * dpr);
  const std::int64_t y1 = y0 + util::round_half_even(double(rect.height()) * dpr);
  // A rectangle partly off the desktop is cut down to what was grabbed. One wholly outside gives a
  // null image, which the capture code below takes as off-screen.
  const std::int64_t l = std::max<std::int64_t>(x0, 0), t = std::max<std::int64_t>(y0, 0);
  const std::int64_t r = std::min<std::int64_t>(x1, grab.width()), b = std::min<std::int64_t>(y1, grab.height());
  if (r <= l || b <= t) return {};
  QImage out = grab.copy(QRect(int(l), int(t), int(r - l), int(b - t))).toImage();
  if (out.isNull()) return {};
  // The ratio travels with the crop, so its size in desktop units still matches the rectangle.
  out.setDevicePixelRatio(dpr);
  return out;
}

// The bounding box of all screens in desktop units. Its corner is negative when a screen sits left
// of or above the primary one; with no screen there is no value.
std::optional<QRect> screens_union() {
  QRect all;
  for (QScreen* s : QGuiApplication::screens())
    if (s) all = all.united(s->geometry());
  if (all.isEmpty()) return std::nullopt;
  return all;
}

QImage FloatingButton::_crop_to_window(const QPixmap& pm, const QRect& rect) {
  try {
    // Pixel (0, 0) of the grab is taken to be the top-left corner of the joined screens, so that
    // corner is the origin to subtract. Without screens, (0, 0) is used.
    const auto desk = screens_union();
    return desktop_crop(pm, desk ? desk->topLeft() : QPoint(0, 0), rect);
  } catch (...) {
    log("mcp: window crop failed: " + describe(std::current_exception()), "warning");
  }
  return {};
}

// Relies on the window system listing its windows front-most first, and returns the first
// rectangle that has an area. No value means no window was found or the listing failed.
std::optional<QRect> FloatingButton::_foreground_window_rect(winsys::WindowSystem* ws) {
  if (!ws) return std::nullopt;
  try {
    std::vector<QRect> rects = ws->list_window_rects();
    // A backend that lists whole window rows but not bare rectangles (X11) still knows the
    // front-most one: its rows come front-most first, the app's own windows left out.
    if (rects.empty() && !ws->implements_list_window_rects() && ws->can_list_windows())
      for (const winsys::WindowRow& row : ws->list_windows()) rects.push_back(row.rect);
    for (const QRect& r : rects)
      if (r.width() > 0 && r.height() > 0) return r;
  } catch (...) {
    log("mcp: list_window_rects failed: " + describe(std::current_exception()), "warning");
  }
  return std::nullopt;
}

// Asks the window system for the window's own image. Any failure or empty result becomes no value,
// which the caller takes as the sign to crop the window out of a desktop grab instead.
std::optional<winsys::WindowGrab> FloatingButton::_grab_window_own(winsys::WindowSystem* ws,
                                                                   const winsys::WindowRow& win) {
  try {
    if (!ws || !ws->can_grab_window()) return std::nullopt;
    std::optional<winsys::WindowGrab> g = ws->grab_window(win);
    if (!g || g->image.isNull() || g->image.width() <= 0 || g->image.height() <= 0 || !g->rect.isValid() ||
        g->rect.isEmpty())
      return std::nullopt;
    return g;
  } catch (...) {
    log("mcp: grab_window failed: " + describe(std::current_exception()), "warning");
  }
  return std::nullopt;
}

// ---- A requested capture ----------------------------------------------------------------------

namespace {

constexpr const char* UNNAMED_AGENT = "an MCP client";

// Tells scopes captured at once, without the overlay, from the rest. Objects carry a window name
// or a rectangle; any other value, null included, leaves the choice to the user in the overlay.
bool is_auto_scope(const Json& scope) {
  if (scope.is_object()) return true;
  return scope == "active_window" || scope == "full_screen" || scope == "last_region";
}

// Wraps a finished result in a resolved ticket, so an immediate capture returns the same type as
// one that waits for the user.
std::shared_ptr<CaptureTicket> answered(Json result) {
  auto t = std::make_shared<CaptureTicket>();
  t->resolve(std::move(result));
  return t;
}

}  // namespace

// Refusals are ordered from the user's recent decline to what is busy now. An immediate capture
// returns its ticket already resolved; an overlay capture returns one that is still open and is
// also kept in _bridge_capture_ticket.
std::shared_ptr<CaptureTicket> FloatingButton::_bridge_begin_capture(bool with_voice, const std::string& client,
                                                                     const util::Json& auto_scope) {
  if (_monotonic() < _bridge_decline_until)
    return CaptureTicket::refused("The user just declined a capture \xE2\x80\x94 ask before trying again.");
  // The ticket is stored before the overlay opens, and the overlay's start lets queued calls
  // run: a second request arriving then finds the ticket and is refused here.
  if ((_veltrin && _veltrin->active()) || _bridge_capture_ticket)
    return CaptureTicket::refused("A capture is already in progress \xE2\x80\x94 try again when it finishes.");
  if (_state == "recording" || _state == "processing")
    return CaptureTicket::refused("The user is in the middle of a dictation \xE2\x80\x94 try again shortly.");
  // Branches off before the test for _veltrin, since an immediate capture doesn't use the overlay
  // and works without it.
  if (is_auto_scope(auto_scope)) return _bridge_auto_capture(client, auto_scope);
  if (!_veltrin) return CaptureTicket::refused(NO_CAPTURE_TOOL);

  auto ticket = std::make_shared<CaptureTicket>();
  _bridge_capture_ticket = ticket;
  _bridge_capture_client = client.empty() ? UNNAMED_AGENT : client;
  log("mcp: request_capture from " + _bridge_capture_client + " (voice=" + (with_voice ? "true" : "false") + ")");
  _wake();
  try {
    _veltrin->toggle(with_voice);
  } catch (...) {
    // Cleared only if it is still this request's ticket, because calls that ran while the overlay
    // was opening may have changed the member. Left in place after a failure, it would make each
    // later request be refused as busy.
    if (_bridge_capture_ticket == ticket) _bridge_capture_ticket = nullptr;
    return CaptureTicket::refused("VeltrinVoice could not open the capture overlay: " +
                                  describe(std::current_exception()));
  }
  // A start can fail without an exception, so the overlay's own state decides whether the ticket
  // is worth waiting on.
  if (!_veltrin->active()) {
    if (_bridge_capture_ticket == ticket) _bridge_capture_ticket = nullptr;
    return CaptureTicket::refused(
        "Screen capture could not start on this system \xE2\x80\x94 VeltrinVoice showed the user what's missing "
        "(a permission, or session limits).");
  }
  return ticket;
}

// ---- An auto capture --------------------------------------------------------------------------

std::shared_ptr<CaptureTicket> FloatingButton::_bridge_auto_capture(const std::string& client,
                                                                    const util::Json& scope) {
  // Turns the scope into an image and its region, then builds the record, saves the file, adds the
  // History entry, announces the capture and answers. A refusal at any point leaves before the
  // entry and the announcement, so the user is told only of captures that were saved.
  const std::string who = client.empty() ? UNNAMED_AGENT : client;
  const auto refuse = [](const std::string& text) { return CaptureTicket::refused(text); };
  constexpr const char* NO_GRAB = "VeltrinVoice couldn't grab the screen on this system.";

  std::shared_ptr<winsys::WindowSystem> ws;
  try {
    // On failure ws stays null and the steps below check for that; a full-screen capture can still
    // succeed through _bridge_grab_screens.
    ws = winsys::current();
  } catch (...) {
    log("mcp: auto-capture grab failed: " + describe(std::current_exception()), "warning");
  }
  // One desktop grab at most, and only for a branch that crops it.
  std::optional<QPixmap> desktop;
  bool grabbed = false;
  const auto grab = [&]() -> const QPixmap* {
    if (!grabbed) {
      // Marked before the attempt, so a failed grab is not tried again when a branch falls back to
      // the full screen. The pointer handed out refers to the local pixmap and is good for this
      // call only.
      grabbed = true;
      try {
        std::optional<QPixmap> pm = _bridge_grab_screens ? _bridge_grab_screens() : ws ? ws->grab_screens()
                                                                                     : std::nullopt;
        if (pm && !pm->isNull() && pm->width() > 0 && pm->height() > 0) desktop = std::move(pm);
        else log("mcp: auto-capture grab failed: the screen grab came back empty", "warning");
      } catch (...) {
        log("mcp: auto-capture grab failed: " + describe(std::current_exception()), "warning");
      }
    }
    return desktop ? &*desktop : nullptr;
  };

  // An object that has both keys is read as a window request; one without a "window" key goes to
  // the rectangle branch.
  std::string used = scope.is_string() ? scope.get<std::string>() : scope.contains("window") ? "window" : "rect";
  std::string source = "screen";
  std::string win_title, win_app;
  std::optional<QRect> region;
  QImage image;

  if (used == "active_window") {
    const QPixmap* pm = grab();
    if (!pm) return refuse(NO_GRAB);
    const auto r = _foreground_window_rect(ws.get());
    QImage crop = r ? _crop_to_window(*pm, *r) : QImage();
    if (!crop.isNull()) {
      image = std::move(crop);
      region = r;
    } else {
      // With no usable foreground window the capture widens to the full screen. Changing the name
      // here keeps the toast and the log true to what was really taken.
      used = "full_screen";
    }
  } else if (used == "last_region") {
    // The region comes from the saved settings, so it is sanitized before its four numbers are
    // read. It may belong to a screen that has since been unplugged, hence the check on the crop
    // further down.
    const auto last = sanitize_veltrin_region(util::field(settings()->CONFIG, "veltrin_last_region"));
    if (!last)
      return refuse(
          "There is no last snipped region yet \xE2\x80\x94 the user hasn't made a Zori & Vodaz selection to repeat. "
          "Ask for the active window or the full screen, or ask the user to snip once.");
    const QRect r((*last)["x"].get<int>(), (*last)["y"].get<int>(), (*last)["w"].get<int>(), (*last)["h"].get<int>());
    const QPixmap* pm = grab();
    if (!pm) return refuse(NO_GRAB);
    image = _crop_to_window(*pm, r);
    if (image.isNull())
      return refuse(
          "The user's last snipped region is no longer on any connected screen, so it can't be re-captured as-is.");
    region = r;
  } else if (used == "window") {
    if (!ws || !ws->can_list_windows())
      return refuse(
          "Window listing isn't available on this system, so a capture can't be aimed at a window by name \xE2\x80\x94 "
          "ask for the active window, the full screen, the last snipped region, or a rect.");
    std::vector<winsys::WindowRow> rows;
    try {
      rows = ws->list_windows();
    } catch (...) {
      log("mcp: list_windows failed: " + describe(std::current_exception()), "warning");
    }
    std::vector<Json> listed;
    // Built in the same order as rows, because the index the match returns is used on rows. If the
    // listing threw, both are empty.
    for (const auto& w : rows) listed.push_back(Json{{"title", w.title}, {"name", w.name}, {"app_id", w.app_id}});
    const std::string name = util::string_or_empty(util::field(scope, "window"));
    const mcp_bridge::WindowMatch m = mcp_bridge::match_window(name, listed);
    if (!m) return refuse(m.refusal);
    const winsys::WindowRow& row = rows[*m.index];
    win_title = !row.title.empty() ? row.title : row.name;
    win_app = row.name;
    // The window's own image is tried first. The fallback crops the desktop at the window's place,
    // where anything lying over the window shows too; source records which of the two was used.
    if (auto own = _grab_window_own(ws.get(), row)) {
      image = own->image;
      region = own->rect;
      source = "window";
    } else {
      const QPixmap* pm = grab();
      if (!pm) return refuse(NO_GRAB);
      image = _crop_to_window(*pm, row.rect);
      if (image.isNull())
        return refuse("The window \xE2\x80\x9C" + win_title +
                      "\xE2\x80\x9D is off every connected screen right now (minimised or hidden?), so it can't be "
                      "captured.");
      region = row.rect;
    }
  } else if (used == "rect") {
    // The numbers come from the agent, so they are sanitized before being narrowed to int.
    const auto rc = mcp_bridge::sanitize_rect(util::field(scope, "rect"));
    if (!rc) return refuse("That rectangle lies outside every connected screen \xE2\x80\x94 there is nothing to capture there.");
    const QRect r(int(rc->x), int(rc->y), int(rc->w), int(rc->h));
    const QPixmap* pm = grab();
    if (!pm) return refuse(NO_GRAB);
    image = _crop_to_window(*pm, r);
    if (image.isNull())
      return refuse("That rectangle lies outside every connected screen \xE2\x80\x94 there is nothing to capture there.");
    region = r;
  }
  // Only the full-screen case gets here without an image, whether asked for or fallen back to; the
  // other branches have set one or returned. After a fallback the grab already taken is reused.
  if (image.isNull()) {
    const QPixmap* pm = grab();
    if (!pm) return refuse(NO_GRAB);
    image = pm->toImage();
    if (image.isNull()) return refuse(NO_GRAB);
  }
  // A full-screen capture has chosen no rectangle, so its region is the box around all screens.
  if (!region) region = screens_union();

  const auto s = settings();
  Json info = nullptr;
  // A failure here costs only the record, and the capture goes on with a null one. A failed save
  // further down ends in a refusal, since the answer and the History entry need the file.
  try {
    info = veltrin::capture_info(image, s->VELTRIN_QUALITY, std::nullopt, {}, bridge_wire::_rect_dict(region), source);
  } catch (...) {
    log("mcp: auto-capture info failed: " + describe(std::current_exception()), "warning");
    info = nullptr;
  }
  std::optional<fs::path> saved;
  try {
    const std::string dir = util::string_or_empty(util::field(s->VELTRIN, "save_dir"));
    // An empty save_dir is passed as no value rather than as an empty path.
    saved = veltrin::save_capture(image, dir.empty() ? std::nullopt : std::optional<fs::path>(fs::u8path(dir)),
                                  std::nullopt, std::nullopt, s->VELTRIN_QUALITY);
    if (!saved) log("mcp: auto-capture save failed: the image was not written", "warning");
  } catch (...) {
    log("mcp: auto-capture save failed: " + describe(std::current_exception()), "warning");
    saved.reset();
  }
  if (!saved) return refuse("VeltrinVoice couldn't save the captured image.");
  const std::string path = saved->string();

  std::string app_name;
  try {
    // The foreground app is a default name and its failure is ignored. For a capture aimed at a
    // window, the matched window's name replaces it, as that window need not be in front.
    if (ws)
      if (auto fg = ws->foreground_app()) app_name = fg->name;
  } catch (...) {
  }
  if (!win_app.empty()) app_name = win_app;

  _bridge_insert_agent_entry(path, info, app_name, who, "");
  _bridge_capture_flash();

  std::string where = "full screen";
  if (used == "active_window") where = "active window";
  else if (used == "last_region") where = "your last snipped region";
  else if (used == "rect") where = "a region it chose";
  else if (used == "window") where = "the window \xE2\x80\x9C" + win_title + "\xE2\x80\x9D";
  _toast(QString::fromStdString(bridge_toast_text(client.empty() ? "An AI app" : client) + " captured your screen (" +
                                where + ")."),
         5000);
  log("mcp: auto-capture (" + used + ", source=" + source + ") delivered to " + who);

  Json answer{{"ok", true}};
  // The grab is still at hand: the wire copy starts from it rather than from the file.
  const Json cap = bridge_wire::_bridge_capture_dict("", path, {}, app_name, info, true, std::nullopt, image);
  // The record's fields are laid flat beside "ok". If the record is not an object, the agent gets
  // "ok" alone.
  if (cap.is_object())
    for (const auto& [k, v] : cap.items()) answer[k] = v;
  return answered(std::move(answer));
}

// ---- Entries for agents -----------------------------------------------------------------------

void FloatingButton::_bridge_insert_agent_entry(const std::string& path, const util::Json& info,
                                                const std::string& app_name, const std::string& client,
                                                const std::string& mode) {
  // Everything the entry borrows is put back, whether the insertion worked or not: the meta
  // and the one-shot marks may belong to a capture of the user's still being finished.
  Json kept_meta = _cur_meta;
  // The insertion takes app, agent, mode and capture record from members rather than arguments, so
  // all four are saved here, set for this entry and put back at the end.
  Json kept_info = _veltrin_pending_info;
  std::string kept_agent = _bridge_entry_agent, kept_mode = _bridge_entry_agent_mode;
  _cur_meta = app_name.empty() ? Json::object() : Json{{"app", app_name}};
  _bridge_entry_agent = client.empty() ? UNNAMED_AGENT : client;
  _bridge_entry_agent_mode = mode;
  // Anything but an object is stored as null, so a failed record cannot reach the entry in another
  // form.
  _veltrin_pending_info = info.is_object() ? info : Json(nullptr);
  veltrin::VeltrinEntry entry;
  entry.image_path = path;
  entry.delivery = "agent";
  try {
    // _bridge_entry_insert, when set, takes the place of the normal insertion. The catch keeps an
    // exception from skipping the restoring lines below.
    if (_bridge_entry_insert) _bridge_entry_insert(entry);
    else _add_veltrin_entry(entry);
  } catch (...) {
    log("mcp: the agent capture's history entry was not added: " + describe(std::current_exception()), "warning");
  }
  _cur_meta = std::move(kept_meta);
  _veltrin_pending_info = std::move(kept_info);
  _bridge_entry_agent = std::move(kept_agent);
  _bridge_entry_agent_mode = std::move(kept_mode);
}

// For files that already exist: it adds the entry and pulses the button without touching a ticket.
// An empty toast text shows none.
void FloatingButton::_bridge_record_agent_capture(const std::string& path, const util::Json& info,
                                                  const std::string& app_name, const std::string& client,
                                                  const std::string& mode, const std::string& toast) {
  _bridge_insert_agent_entry(path, info, app_name, client, mode);
  _bridge_capture_flash();
  if (!toast.empty()) _toast(QString::fromStdString(toast), 5000);
}

// ---- Sharing a user's capture with waiting agents ---------------------------------------------

std::vector<std::string> FloatingButton::_bridge_publish_capture(const std::string& text,
                                                                 const std::string& image_path) {
  // Returns the names of the agents that were reached. The list is empty when the bridge is not
  // running, there is no image, nobody waits or nobody took the capture; in those cases no mark is
  // set and no toast appears.
  if (!_mcp_bridge || !_mcp_bridge->running() || image_path.empty()) return {};
  if (_mcp_bridge->waiting_clients().empty()) return {};
  // App name and record are read from the members of the capture now being finished, so this has
  // to run before those are reset.
  const std::string app = util::string_or_empty(util::field(_cur_meta, "app"));
  const Json cap = _bridge_capture_dict(text, image_path, app, _veltrin_pending_info, false);
  // Zero means no start time was noted, and is passed on as no value instead of as a moment in
  // time.
  const std::optional<double> started =
      _bridge_capture_started_at > 0.0 ? std::optional<double>(_bridge_capture_started_at) : std::nullopt;
  const std::vector<std::string> names = _mcp_bridge->publish_capture(mcp_bridge::capture_event(cap), started);
  if (names.empty()) return {};
  std::string joined;
  for (const std::string& n : names) joined += (joined.empty() ? "" : ", ") + n;
  // Set only after delivery, so the marks name the agents that got the capture. Two of them are
  // joined as "A, B".
  _bridge_entry_agent = joined;
  _bridge_entry_agent_mode = "waiting";
  _toast(QString::fromStdString("Also sent to " + bridge_toast_text(joined) +
                                " \xE2\x80\x94 it was waiting for your next capture."),
         4500);
  log("mcp: capture shared with waiting " + joined + " (image=" + (image_path.empty() ? "false" : "true") + ")");
  return names;
}

// ---- The announcement -------------------------------------------------------------------------

void FloatingButton::_bridge_capture_flash() {
  // The pulse is only an announcement, so a failure in it is logged and the capture still goes
  // through.
  try {
    _arm_capture_pulse();
    _wake();
  } catch (...) {
    log("mcp: capture pulse failed: " + describe(std::current_exception()), "warning");
  }
}

// ---- Captures for agents ----------------------------------------------------------------------

// The record an agent's ticket is answered with: the capture record with the image's wire copy.
util::Json FloatingButton::_bridge_capture_dict(const std::string& text, const std::string& path,
                                                const std::string& app, const util::Json& info, bool with_image) {
  // Passes no image of its own, unlike _bridge_auto_capture, which calls the wire function
  // directly to hand over the grab it still holds.
  return bridge_wire::_bridge_capture_dict(text, path, {}, app, info, with_image);
}

}  // namespace vv::app
