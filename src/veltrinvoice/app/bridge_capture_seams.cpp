// What the window tools need of the agent captures before those land here in full: the path
// check that confines showing and marking up to captures the app saved itself, the record of a
// capture's file, the history entry of an agent's file, the own-content window grab, the crop
// of the desktop grab and the announcement on the button. The least of each; the agent-capture
// tools replace this file.
#include <QGuiApplication>
#include <QImageReader>
#include <QScreen>
#include <cmath>
#include <exception>
#include <filesystem>

#include "veltrinvoice/app/floating_button.h"
#include "veltrinvoice/app/history_store.h"
#include "veltrinvoice/app/settings_globals.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/rounding.h"
#include "veltrinvoice/veltrin/storage.h"
#include "veltrinvoice/veltrin/types.h"

namespace vv::app {

namespace fs = std::filesystem;
using util::Json;

namespace {

// Call it with std::current_exception() from a catch (...) block: rethrowing is how the message of
// a std::exception is read. A null pointer or an exception of another type falls through to
// "unknown error".
std::string failure_text(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown error";
}

// The real path (every link resolved) of an existing regular file, else nothing.
std::optional<fs::path> real_file(const std::string& path) {
  // The error_code overloads report a missing file as nothing instead of throwing. ec is tested
  // again after is_regular_file because that call can fail on its own.
  std::error_code ec;
  const fs::path real = fs::canonical(fs::u8path(path), ec);
  if (ec || !fs::is_regular_file(real, ec) || ec) return std::nullopt;
  return real;
}

// A key for comparing paths, not for opening them: on Windows it lowercases letters and turns
// slashes, so two spellings of one file compare equal. Callers hand back the real path instead.
std::string norm(const fs::path& p) {
#ifdef _WIN32
  std::string s = p.lexically_normal().string();
  for (char& c : s) c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
#else
  return p.lexically_normal().string();
#endif
}

// Only files the desktop's viewer takes as pictures: a capture's own name and a readable header.
bool reads_as_image(const fs::path& p) {
  // The extension is tested first, so a file with another name is never opened. Lowercasing lets
  // ".PNG" pass; canRead then looks at the content without decoding the pixels.
  std::string ext = p.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != ".png" && ext != ".jpg" && ext != ".jpeg") return false;
  QImageReader reader(QString::fromStdString(p.string()));
  return reader.canRead();
}

}  // namespace

// An empty path asks for the first usable capture in _history. A given one is granted when it lies
// under a capture folder or when a history entry names the same file. The result is the resolved
// path, or nothing when refused.
std::optional<std::string> FloatingButton::_bridge_capture_path(const std::string& path) {
  try {
    if (path.empty()) {
      // An entry whose file is gone or no longer reads as an image is passed over, and the search
      // goes on to the next.
      for (const HistoryEntry& e : _history) {
        if (e.kind != "veltrin" || !e.image_path || e.image_path->empty()) continue;
        if (auto real = real_file(*e.image_path); real && reads_as_image(*real)) return real->string();
      }
      return std::nullopt;
    }
    // Links are resolved before the folder test, so a link inside a capture folder that points
    // elsewhere is judged by its destination.
    const auto real = real_file(path);
    if (!real || !reads_as_image(*real)) return std::nullopt;
    const std::string target = norm(*real);
    std::vector<fs::path> roots;
    // Each folder is computed inside its own try: one that throws or does not exist drops out, and
    // the others still count. Roots are made canonical because the target is, and the prefix test
    // needs both in the same form.
    const auto add_root = [&](const std::function<fs::path()>& f) {
      try {
        std::error_code ec;
        const fs::path r = fs::canonical(f(), ec);
        if (!ec) roots.push_back(r);
      } catch (...) {
      }
    };
    const std::string dir = util::string_or_empty(util::field(settings()->VELTRIN, "save_dir"));
    if (!dir.empty()) add_root([&] { return veltrin::veltrin_dir(fs::u8path(dir)); });
    add_root([] { return veltrin::veltrin_dir(); });
    add_root([] { return history_store::images_dir(); });
    for (const fs::path& r : roots) {
      std::string root = norm(r);
      // Without the closing separator, root "/a/shots" would also match "/a/shots-old/x.png". A
      // root such as "/" already ends in one and gets no second.
      if (!root.empty() && root.back() != fs::path::preferred_separator) root += static_cast<char>(fs::path::preferred_separator);
      if (target.size() > root.size() && target.compare(0, root.size(), root) == 0) return real->string();
    }
    // A capture saved outside these folders is still accepted when a history entry of any kind
    // resolves to the same file.
    for (const HistoryEntry& e : _history)
      if (e.image_path && !e.image_path->empty())
        if (auto other = real_file(*e.image_path); other && norm(*other) == target) return real->string();
  } catch (...) {
    // An exception anywhere in the check ends in a refusal, never in an unchecked path.
    log("mcp: capture path check failed: " + failure_text(std::current_exception()), "warning");
  }
  return std::nullopt;
}

// Both sides are resolved and normalised, so an entry recorded through a link still matches. No
// match, an unreadable path and an exception all give null info and an empty app name.
std::pair<Json, std::string> FloatingButton::_bridge_info_for_path(const std::string& real_path) {
  try {
    const auto real = real_file(real_path);
    if (!real) return {nullptr, std::string()};
    const std::string target = norm(*real);
    for (const HistoryEntry& e : _history) {
      if (!e.image_path || e.image_path->empty()) continue;
      const auto other = real_file(*e.image_path);
      if (!other || norm(*other) != target) continue;
      Json info = nullptr;
      std::string app;
      if (e.meta.is_object()) {
        // Each field is taken only when it has the expected type; otherwise its default stays.
        if (auto it = e.meta.find("capture"); it != e.meta.end() && it->is_object()) info = *it;
        if (auto it = e.meta.find("app"); it != e.meta.end() && it->is_string()) app = it->get<std::string>();
      }
      // The first matching entry decides, even when it carries no metadata; later entries for the
      // same file are not consulted.
      return {info, app};
    }
  } catch (...) {
  }
  return {nullptr, std::string()};
}

// The details of the capture travel through members, which must be set before _add_veltrin_entry
// is called. The flash and the toast follow even when recording failed.
void FloatingButton::_bridge_record_agent_capture(const std::string& path, const Json& info, const std::string& app_name,
                                                  const std::string& client, const std::string& mode,
                                                  const std::string& toast) {
  // _cur_meta is only borrowed for this entry. It is put back after the catch, so a throwing
  // _add_veltrin_entry does not leave the agent's app name behind.
  const Json kept = _cur_meta;
  _cur_meta = app_name.empty() ? Json::object() : Json{{"app", app_name}};
  _bridge_entry_agent = client.empty() ? std::string("an MCP client") : client;
  _bridge_entry_agent_mode = mode;
  _veltrin_pending_info = info.is_object() ? info : Json(nullptr);
  try {
    veltrin::VeltrinEntry entry;
    entry.image_path = path;
    entry.delivery = "agent";
    _add_veltrin_entry(entry);
  } catch (...) {
    log("mcp: the agent's capture could not be recorded: " + failure_text(std::current_exception()), "warning");
  }
  _cur_meta = kept;
  _bridge_capture_flash();
  if (!toast.empty()) _toast(QString::fromStdString(toast), 5000);
}

std::optional<winsys::WindowGrab> FloatingButton::_grab_window_own(winsys::WindowSystem* ws,
                                                                   const winsys::WindowRow& win) {
  try {
    if (!ws || !ws->can_grab_window()) return std::nullopt;
    auto g = ws->grab_window(win);
    // A grab without a picture or with an empty rectangle counts as failed, so a returned grab has
    // both.
    if (!g || g->image.isNull() || !g->rect.isValid() || g->rect.isEmpty()) return std::nullopt;
    return g;
  } catch (...) {
    log("mcp: grab_window failed: " + failure_text(std::current_exception()), "warning");
    return std::nullopt;
  }
}

// Cuts the window out of a grab whose top-left pixel is the top-left of the whole desktop. rect is
// in logical desktop coordinates; a null image means nothing could be cut.
QImage FloatingButton::_crop_to_window(const QPixmap& pm, const QRect& rect) {
  try {
    if (pm.isNull() || !rect.isValid()) return {};
    QRect desk;
    // The union's origin can be negative, with a screen left of or above the primary one, so it is
    // subtracted before scaling. With desk.x() -1920, rect.x() -1820 and a ratio of 1.5, the cut
    // starts at pixel 150.
    for (QScreen* s : QGuiApplication::screens()) desk = desk.united(s->geometry());
    const double dpr = pm.devicePixelRatio() > 0 ? pm.devicePixelRatio() : 1.0;
    const auto px = [&](double v) { return static_cast<int>(util::round_half_even(v * dpr)); };
    const QRect r(px(rect.x() - desk.x()), px(rect.y() - desk.y()), px(rect.width()), px(rect.height()));
    // A window partly off the desktop keeps its visible part; one wholly outside gives an empty
    // cut.
    const QRect cut = r.intersected(QRect(0, 0, pm.width(), pm.height()));
    if (cut.isEmpty()) return {};
    QImage out = pm.copy(cut).toImage();
    // The ratio goes with the image, so its logical size still corresponds to the window's.
    out.setDevicePixelRatio(dpr);
    return out;
  } catch (...) {
    log("mcp: window crop failed: " + failure_text(std::current_exception()), "warning");
    return {};
  }
}

// Exceptions end here, so a failed pulse does not keep _bridge_record_agent_capture from showing
// its toast.
void FloatingButton::_bridge_capture_flash() {
  try {
    _arm_capture_pulse();
    _wake();
  } catch (...) {
    log("mcp: capture pulse failed: " + failure_text(std::current_exception()), "warning");
  }
}

}  // namespace vv::app
