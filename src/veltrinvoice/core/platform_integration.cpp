/*
 * Gives the running program its name, application id and icon where the desktop shows them. The
 * Windows-only functions go through one replaceable shell pointer and do nothing while it is null,
 * so callers need no platform checks. The icon search turns the build profile and two base
 * directories into an ordered list of paths and returns the first regular file. A refused name
 * change or a failed icon call ends in a log line, not an exception.
 */
#include "veltrinvoice/core/platform_integration.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "veltrinvoice/core/build_profile.h"
#include "veltrinvoice/core/config.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/executable.h"

namespace vv::platform_integration {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> exe_dir() {
  const auto exe = util::own_executable();
  if (!exe) return std::nullopt;
  // Going through u8string makes the path read these bytes as UTF-8; a plain std::string would be
  // read in the active code page on Windows.
  return fs::path(std::u8string(exe->begin(), exe->end())).parent_path();
}

QString app_name() { return QString::fromUtf8(APP_NAME.data(), static_cast<qsizetype>(APP_NAME.size())); }

std::wstring to_wide(const std::string& utf8) { return QString::fromStdString(utf8).toStdWString(); }

}  // namespace

// ---- Windows shell layer -----------------------------------------------------------------

namespace {
// One function-local pointer serves both the getter and the setter, and is filled on first use.
// Replacing it is a plain unlocked write, so do that before other threads use the shell.
WinShell*& shell_slot() {
#ifdef _WIN32
  static WinShell* shell = real_win_shell();
#else
  static WinShell* shell = nullptr;
#endif
  return shell;
}
}  // namespace

WinShell* win_shell() { return shell_slot(); }
// The pointer is borrowed, so the object must outlive its use here. Null turns the Windows
// functions into no-ops.
void _set_win_shell(WinShell* shell) { shell_slot() = shell; }

std::string windows_app_id() { return is_packaged_build() ? WINDOWS_APP_ID : WINDOWS_APP_ID_DEV; }

// ---- identity ----------------------------------------------------------------------------

bool set_process_name(std::optional<std::string> name) {
  // The default applies only when no name is given: an explicit empty string stays empty and is
  // refused below.
  const std::string n = name.value_or(std::string(APP_NAME));
  auto not_changed = [&](const std::string& reason) {
    log("Process name not changed (" + reason +
        "); a process-title facility would give a correct name in process lists");
    return false;
  };
  // c_str() would end at an embedded zero byte, so "ab\0cd" would set "ab" while the log claimed
  // the longer name.
  if (n.empty() || n.find('\0') != std::string::npos) return not_changed("no usable name given");
#ifdef __linux__
  // The short name (15 bytes) is what ps, top and the system monitors list.
  // The full command line keeps the program's path: rewriting it in place would change the
  // argv that the GUI toolkit and any relaunch read later.
  if (::prctl(PR_SET_NAME, n.c_str(), 0, 0, 0) != 0) return not_changed(std::string("prctl: ") + std::strerror(errno));
  // The log shows the whole name even when Linux has silently kept just its first 15 bytes.
  // PR_SET_NAME acts on the calling thread, so the process name changes only when the main thread
  // calls this.
  log("Process name set to '" + n + "'");
  return true;
#else
  return not_changed("no process-title facility on this system");
#endif
}

void set_windows_app_id() {
  WinShell* shell = win_shell();
  if (!shell) return;
  try {
    (void)shell->set_app_user_model_id(to_wide(windows_app_id()));
  } catch (...) {
    // Grouping on the taskbar is cosmetic: a failure changes nothing else.
  }
}

void set_qt_app_identity() {
  QCoreApplication::setApplicationName(app_name());
  QCoreApplication::setOrganizationName(app_name());
}

void set_desktop_identity(std::optional<QString> display_name) {
  // Qt appends the display name to every window title on the desktop: the name users know.
  QGuiApplication::setApplicationDisplayName(display_name.value_or(QString::fromStdString(APP_TITLE_NAME)));
  QGuiApplication::setDesktopFileName(app_name());
}

std::vector<fs::path> logo_candidates(bool packaged, const fs::path& resource_dir, const fs::path& source_root) {
  std::vector<fs::path> out;
  auto add = [&out](const fs::path& base) {
    out.push_back(base / "images" / LOGO_FILE_ICO);
    out.push_back(base / "images" / LOGO_FILE_PNG);
  };
  // An empty base would yield the relative path "images/...", which would be looked up in whatever
  // the working directory is.
  if (packaged && !resource_dir.empty()) add(resource_dir);
  if (!source_root.empty()) add(source_root);
  return out;
}

// When the program's own location is unknown, the resource folder stays empty and only the source
// tree is searched.
std::optional<std::string> get_logo_path() {
  fs::path resource;
  if (auto dir = exe_dir()) {
    // An install keeps its resources in <prefix>/share/veltrinvoice; else beside the program.
    std::error_code ec;
    // Purely textual: /usr/bin becomes /usr/share/veltrinvoice without resolving symbolic links.
    const fs::path share = (*dir / ".." / "share" / "veltrinvoice").lexically_normal();
    resource = fs::is_directory(share, ec) ? share : *dir;
  }
  return find_logo(is_packaged_build(), resource, fs::path(VV_SOURCE_DIR));
}

std::optional<std::string> find_logo(bool packaged, const fs::path& resource_dir, const fs::path& source_root) {
  for (const auto& p : logo_candidates(packaged, resource_dir, source_root)) {
    std::error_code ec;
    // The error_code overload makes a missing or inaccessible path count as no match instead of
    // throwing, so the search moves on to the next candidate.
    if (fs::is_regular_file(p, ec)) return p.string();
  }
  return std::nullopt;
}

void fix_windows_taskbar_icon(WId hwnd, const std::string& icon_path) {
  WinShell* shell = win_shell();
  if (!shell || icon_path.empty()) return;
  try {
    const std::wstring path = to_wide(icon_path);
    void* big = shell->load_icon_file(path, 0, 0);
    void* small = shell->load_icon_file(path, 16, 16);
    // The two sizes are independent, so one failed load still leaves the other icon applied. A
    // null handle must not be sent, because WM_SETICON with null removes the window's current
    // icon.
    if (big) shell->send_set_icon(hwnd, SHELL_ICON_BIG, big);
    if (small) shell->send_set_icon(hwnd, SHELL_ICON_SMALL, small);
    log("Taskbar icon applied: " + icon_path);
  } catch (const std::exception& e) {
    log(std::string("Taskbar icon fix failed: ") + e.what(), "warning");
  } catch (...) {
    log("Taskbar icon fix failed: unknown error", "warning");
  }
}

}  // namespace vv::platform_integration
