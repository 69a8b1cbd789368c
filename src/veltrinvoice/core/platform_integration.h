#pragma once
// The desktop app's own name and icon wherever the system shows a process or a window:
// process title, Windows application id and taskbar icon, the Qt application identity, and
// the fallback icon file. Every operation is best effort and never stops the start-up.
#include <QString>
#include <qwindowdefs.h>  // WId
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrinvoice/core/win_shell.h"

namespace vv::platform_integration {

inline constexpr const char* WINDOWS_APP_ID = "VeltrinVoice.App";
inline constexpr const char* WINDOWS_APP_ID_DEV = "VeltrinVoice.App.Dev";
inline constexpr const char* LOGO_FILE_ICO = "app-icon-dark.ico";
inline constexpr const char* LOGO_FILE_PNG = "app-icon-dark.png";

// The shell of this platform: the real one on Windows, nullptr elsewhere (or the one a test set).
WinShell* win_shell();
void _set_win_shell(WinShell* shell);

// The application id of this build profile: the source run's never shares the taskbar
// grouping of an installed copy.
std::string windows_app_id();

// Sets the process title (the name process listings show) to `name`, the app's name when
// none is given. Logs "Process name set to '{name}'", or "Process name not changed (...)".
// Returns whether the name took.
bool set_process_name(std::optional<std::string> name = std::nullopt);

// Windows only: the explicit application user model id; failures are ignored silently.
void set_windows_app_id();

// The Qt application and organisation name. Must run before the GUI application exists:
// X11 takes the window class from the name at that moment.
void set_qt_app_identity();

// After the GUI application exists: its display name (`APP_TITLE_NAME` unless given) and its
// desktop file name (the Wayland app id and the desktop entry the shell matches windows to).
void set_desktop_identity(std::optional<QString> display_name = std::nullopt);

// Where the fallback icon may be, in lookup order: the packaged program's resource folder
// (packaged build only), then the source tree; the .ico before the .png in each.
std::vector<std::filesystem::path> logo_candidates(bool packaged, const std::filesystem::path& resource_dir,
                                                   const std::filesystem::path& source_root);
// The first of those candidates that exists, or none.
std::optional<std::string> find_logo(bool packaged, const std::filesystem::path& resource_dir,
                                     const std::filesystem::path& source_root);
// The first existing fallback icon file of this program, or none.
std::optional<std::string> get_logo_path();

// Windows: gives the window the icon file as its big (own size) and small (16 x 16) icon.
// Elsewhere, or with an empty path, nothing.
void fix_windows_taskbar_icon(WId hwnd, const std::string& icon_path);

}  // namespace vv::platform_integration
