#pragma once
// Start at login, per user and without elevation, through each system's own mechanism: the
// Windows Run key (with the startup-apps list's own on/off switch beside it), a macOS launch
// agent, an XDG autostart file elsewhere. The OS entry is the only state, so a change the
// user makes in the OS is always what the app shows, and nothing is registered until the user
// turns the switch on. A source run manages an entry of its own, so an installed copy and a
// source run never touch each other's. Every call runs on the GUI thread and never throws.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/winsys/win_registry.h"

namespace vv::autostart {

inline constexpr const char* _WIN_RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* _WIN_APPROVED_KEY =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// True on every system this app runs on.
bool supported();
// The live OS state; a failure logs "autostart state read failed: {e}" and gives false.
bool is_enabled();
// Registers or removes the entry: (true, "") or (false, a sentence for the user).
std::pair<bool, std::string> set_enabled(bool on);
// Rewrites an existing entry that points at another install, keeping the user's on/off
// choice; true when it rewrote something.
bool repair_if_stale();
// "VeltrinVoice" (packaged) or "VeltrinVoiceDev" (source run): the Windows value name.
std::string entry_name();
// The program a login start runs: this executable's full resolved path.
std::vector<std::string> launch_command();

// ---- The same for any system, folder and registry (what the calls above use) -------------------

struct Target {
  OsKind os = OsKind::Other;
  bool packaged = false;
  std::filesystem::path home;
  std::optional<std::string> xdg_config_home;  // the variable's value when it is set
  std::vector<std::string> command;            // the launch command
  winsys::Registry* registry = nullptr;        // Windows only
};
// This program on this machine.
Target current_target();

bool is_enabled(const Target& target);
std::pair<bool, std::string> set_enabled(const Target& target, bool on);
bool repair_if_stale(const Target& target);

std::string entry_name(bool packaged);
std::string _agent_label(bool packaged);       // "com.veltrin.voice" / "com.veltrin.voice.dev"
std::string _desktop_file_name(bool packaged);  // "veltrinvoice.desktop" / "veltrinvoice-dev.desktop"
std::string _desktop_app_name(bool packaged);   // "VeltrinVoice" / "VeltrinVoice (dev)"

// $XDG_CONFIG_HOME (set, non-empty and absolute), else ~/.config; then "autostart".
std::filesystem::path _autostart_dir(const Target& target);
std::filesystem::path _desktop_path(const Target& target);
// ~/Library/LaunchAgents/<label>.plist
std::filesystem::path _agent_path(const Target& target);

// Every argument in double quotes, joined by single blanks.
std::string _win_command_string(const std::vector<std::string>& command);

// The command as the `Exec` value of a desktop entry: an argument that is empty or holds a
// blank or a shell-special character gets ` $ " escaped by a backslash, each backslash written
// as four (the quoting's escape, escaped again for the key file), and is double-quoted; every
// "%" is doubled. An argument that is not UTF-8 or holds a control character (a line feed would end
// the value) is refused with std::invalid_argument.
std::string _desktop_exec(const std::vector<std::string>& command);
// The seven lines of the autostart file.
std::string _desktop_text(bool packaged, const std::string& exec, bool enabled);

// What a desktop entry file says: the keys of its first [Desktop Entry] group. A file that
// exists but cannot be read is present with no keys (and not `readable`).
struct DesktopEntry {
  bool present = false;
  bool readable = false;
  std::map<std::string, std::string> keys;
  // Hidden=true or X-GNOME-Autostart-enabled=false (trimmed, any case).
  bool disabled() const;
};
DesktopEntry _desktop_parse(const std::filesystem::path& path);
DesktopEntry _desktop_parse_text(std::string_view text);

// The launch agent as an XML property list. Refuses (std::invalid_argument) an argument that
// a property list can't hold.
std::string _agent_plist(bool packaged, const std::vector<std::string>& command);
// The agent's ProgramArguments; nothing when the text is not an XML property list or the
// value is not an array of strings.
std::optional<std::vector<std::string>> _agent_program_arguments(std::string_view plist_text);

}  // namespace vv::autostart
