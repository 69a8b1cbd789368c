#pragma once
// The in-place update of a packaged one-folder build. The verified archive is unpacked into a
// staging folder beside the install (one volume, so the swap is two renames), and a small helper
// script, started detached, waits for the app to end, moves the old folder aside, moves the new
// one in (rolling back when that fails), starts the app again and cleans up. Also the two
// start-up duties: telling the user once that the last update did not land, and keeping the
// Windows uninstall entry's version in step with the running build.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/update/update_types.h"

namespace vv::winsys {
class Registry;
}

namespace vv::selfupdate {

namespace fs = std::filesystem;

inline constexpr std::string_view STAGING_PREFIX = ".vlt-update-";
inline constexpr std::string_view PROBE_PREFIX = ".vlt-wtest-";
inline constexpr std::string_view HELPER_PREFIX = "veltrinvoice-update-";
inline constexpr std::string_view HELPER_MARKER = "helper.started";
inline constexpr std::string_view HELPER_LOG = "update.log";
// Files the installers put into the install folder and read again when uninstalling.
inline constexpr std::string_view INSTALLER_OWNED_FILES[] = {"Uninstall.exe", "unins000.exe", "unins000.dat"};
inline constexpr std::string_view WIN_UNINSTALL_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VeltrinVoice";
// The Inno Setup installer's AppId, a release setting.
inline constexpr std::string_view INNO_APP_ID = "{6F1C2B9E-3D47-4A85-9E21-7C0B5D8A4F63}";
std::string win_uninstall_key_inno();  // ...\Uninstall\<AppId>_is1

// The install: the folder that is swapped (the executable's folder; on macOS the enclosing
// ".app" bundle), its parent, and the executable.
struct Layout {
  fs::path target;
  fs::path parent;
  fs::path exe;
};

// A packaged build (a source run never updates itself).
bool is_frozen();
// The running program's layout (packaged builds only), links resolved.
std::optional<Layout> _layout();
// The layout of an executable at `exe` (links resolved) on `os`.
std::optional<Layout> _layout_for(const fs::path& exe, OsKind os);

// Waits and retries of the swap helper. Production values here; tests shorten them.
struct SwapTimings {
  double wait_step_s = 0.5;  // between looks at the app's process
  int wait_tries = 360;      // 180 s in all
  double settle_s = 1.0;     // after the app ended
  int move_tries = 20;
  double move_step_s = 1.0;
  bool operator==(const SwapTimings&) const = default;
};
enum class ScriptKind { Posix, PowerShell };
// The helper script as written to disk: the embedded file, with other waits when `timings`
// differ from the production ones.
std::string render_swap_script(ScriptKind kind, const SwapTimings& timings = {});

// Caps of an archive's contents.
struct ExtractLimits {
  std::uint64_t max_entries = 50000;
  std::uint64_t max_total_bytes = std::uint64_t{4} << 30;  // unpacked
};

// Everything the in-place update takes from the running program; `running_context()` fills it,
// tests aim it at a fake install in a temporary folder.
struct SelfUpdateContext {
  bool frozen = false;
  std::optional<Layout> layout;
  std::int64_t app_pid = 0;
  std::string current_version;
  std::string platkey;
  updater::UpdateFeed feed;
  OsKind os = OsKind::Other;
  fs::path temp_root;          // where the helper folder goes
  std::string posix_shell = "/bin/sh";
  SwapTimings timings;
  double helper_start_timeout_s = 15.0;
  ExtractLimits limits;
  // Marks the agent bridge's state file `updating` once the helper runs.
  std::function<void()> mark_updating;
};
SelfUpdateContext running_context();

// What marks the bridge's state file `updating` in `running_context()`. The app sets the
// bridge's own marker here at start-up; until it does, a minimal one rewrites the record's status.
void set_state_marker(std::function<void()> marker);
// Sets `status` to "updating" in an existing state record (an object with an integer `port`);
// creates no file. Throws on a failed write.
void _mark_state_file_updating(const fs::path& state_file);

// (true, "") or (false, reason): "self-update is only available in packaged builds", "could not
// locate the application bundle", an install whose libraries live outside its folder, or "the
// install location is read-only (<parent>); update manually" (no probe file is left).
std::pair<bool, std::string> can_self_update();
std::pair<bool, std::string> can_self_update(const SelfUpdateContext& ctx);

// Downloads, verifies and unpacks the portable build named by `info.manifest` into the staging
// folder, starts the swap helper and proves it runs, marks the bridge updating, and returns the
// staging folder. Refuses a version that is not a plain version text or not newer than the
// running one. Any failure leaves the running install untouched and the staging folder gone.
// After it returns the caller must quit at once: the helper is waiting for this process.
fs::path apply_update(const updater::UpdateInfo& info, const updater::Progress& progress = {});
fs::path apply_update(const updater::UpdateInfo& info, const updater::Progress& progress,
                      const SelfUpdateContext& ctx);

// Unpacks `archive` (".zip", ".tar.gz", ".tgz", ".tar") into `dest` after testing every entry:
// only plain files and folders, relative paths without "..", drive letters or colons, within
// the caps. Executable bits stay; setuid, setgid and sticky bits go. Links are never followed.
void _safe_extract(const fs::path& archive, const fs::path& dest, const ExtractLimits& limits = {});

// Copies the installer's own files from the running install into the new build where it lacks
// them; returns the names carried.
std::vector<std::string> _carry_installer_files(const fs::path& install, const fs::path& new_build);

// A started helper: its process id and folder.
struct HelperStart {
  std::int64_t pid = 0;
  fs::path dir;
};
// Writes the helper script into a fresh owner-only folder under `ctx.temp_root`, starts it
// detached and waits until it proves that it runs.
HelperStart _spawn_swap(const SelfUpdateContext& ctx, const fs::path& target, const fs::path& new_app,
                        const fs::path& exe, const fs::path& staging);

// One sentence when an earlier update to a newer version did not land (its staging folder is
// still there), else "". Leftovers of older versions go silently; the one of the running version
// is the helper's to remove. Each note is given once. Never throws.
std::string consume_failed_update_note(const std::string& current_version);
std::string consume_failed_update_note(const std::string& current_version, const SelfUpdateContext& ctx);

// Packaged Windows builds: sets DisplayVersion of this install's uninstall entry to `version`
// when it differs; true when it wrote. Never throws.
bool repair_installed_record(const std::string& version);
// The same on a given registry and install folder, on any system.
bool _repair_installed_record_in(winsys::Registry& registry, const std::string& install_dir,
                                 const std::string& version);
// Whether a DisplayIcon or UninstallString value points into `folder`, with Windows path rules.
bool _record_points_at(std::string_view value, std::string_view folder);

}  // namespace vv::selfupdate
