/*
 * Runs an in-place update up to the moment a separate helper takes over, and tidies up at a later
 * start. A SelfUpdateContext, filled from the running program or handed in, carries the install's
 * layout, the feed and the limits through the steps. apply_update asks can_self_update first, then
 * checks the version and the asset, fills a staging folder beside the install, and starts the
 * helper last. That folder's name holds the offered version, and consume_failed_update_note reads
 * it back later to tell a failed update from a stale leftover. The uninstall-entry repair stands
 * apart and shares only the layout lookup.
 */
#include "veltrinvoice/update/selfupdate.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>

#include "veltrinvoice/core/build_profile.h"
#include "veltrinvoice/core/config.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/update/swap_process.h"
#include "veltrinvoice/update/updater.h"
#include "veltrinvoice/util/executable.h"
#include "veltrinvoice/util/fs.h"
#include "veltrinvoice/util/unicode.h"
#include "veltrinvoice/winsys/win_registry.h"

namespace vv::selfupdate {

namespace {

using updater::UpdateError;
using util::Json;

constexpr std::string_view STATE_FILE_NAME = "mcp-bridge.json";
constexpr std::uintmax_t STATE_MAX_BYTES = 64 * 1024;

// Goes through u8string because path::string() on Windows yields the local code page, which can
// garble or reject a folder name with foreign letters.
std::string path_text(const fs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// The size test comes first: without it the unsigned subtraction would wrap for a text shorter
// than the tail, and substr would throw.
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The entry itself, never what a link points at.
fs::file_status entry_status(const fs::path& p) {
  // Lookup errors do not throw. A missing path gives a status for which both fs::exists and
  // fs::is_directory are false, and callers rely on that.
  std::error_code ec;
  return fs::symlink_status(p, ec);
}

// Removes `p` without following links: a link goes by itself, a folder with everything in it
// (the standard library's removal never descends through a link). Errors are ignored.
void remove_entry(const fs::path& p) {
  std::error_code ec;
  if (fs::is_directory(entry_status(p))) fs::remove_all(p, ec);
  else fs::remove(p, ec);
}

// Guards the function that state_marker() returns. Both users, running_context and
// set_state_marker, hold it while touching the marker.
std::mutex marker_mu;
// The marker is a local static, built on first call, so it is ready even when another object's
// static initialiser sets it.
std::function<void()>& state_marker() {
  static std::function<void()> marker;
  return marker;
}

void default_state_marker() { _mark_state_file_updating(_user_app_dir() / STATE_FILE_NAME); }

// Whether the install is one folder with everything in it. A Linux install laid out by
// `cmake --install` keeps its libraries in <prefix>/lib/veltrinvoice: swapping the executable's
// folder (<prefix>/bin!) would replace the wrong thing and leave the libraries old.
std::optional<std::string> not_one_folder(const Layout& layout, OsKind os) {
  if (os != OsKind::Other) return std::nullopt;
  const fs::path dir = layout.exe.parent_path();
  std::error_code ec;
  const bool libs_elsewhere = fs::exists(dir.parent_path() / "lib" / "veltrinvoice", ec);
  // The library beside the executable is the sign of a one-folder build. With the error-code
  // overloads a failed lookup counts as "not there", so an unreadable folder leads to a refusal,
  // not to a swap.
  const bool libs_here = fs::is_regular_file(dir / "libonnxruntime.so", ec);
  if (libs_elsewhere || !libs_here)
    return "this install keeps its libraries outside the application folder (" + path_text(dir) + "); update manually";
  return std::nullopt;
}

// Creates and removes the write probe; false when the folder takes no new file.
bool probe_writable(const fs::path& parent, std::int64_t pid) {
  // The process id in the name keeps two running copies from probing with the same file.
  const fs::path probe = parent / (std::string(PROBE_PREFIX) + std::to_string(pid));
#ifdef _WIN32
  std::FILE* f = _wfopen(probe.c_str(), L"wbx");
#else
  std::FILE* f = std::fopen(probe.c_str(), "wbx");  // exclusive: never through a link in the way
#endif
  if (!f) return false;
  // Both the write and the close count: the byte sits in the stdio buffer, so a full disk may show
  // up only when fclose flushes it.
  const bool wrote = std::fputc('x', f) != EOF;
  const bool closed = std::fclose(f) == 0;
  std::error_code ec;
  fs::remove(probe, ec);
  return wrote && closed;
}

// Where the new build sits in the unpacked folder: the entry named like the install, else the
// only subfolder, else the folder itself.
fs::path locate_new_build(const fs::path& unpacked, const fs::path& target) {
  // With an install at /opt/VeltrinVoice, an archive holding a VeltrinVoice folder gives that
  // folder. One holding a single folder app-2.0 gives app-2.0, even with loose files beside it.
  // Two folders, neither with the install's name, give the unpacked folder itself, and
  // holds_program then decides whether that is usable.
  const fs::path named = unpacked / target.filename();
  if (fs::exists(entry_status(named))) return named;
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(unpacked, ec))
    if (fs::is_directory(entry_status(e.path()))) dirs.push_back(e.path());
  return dirs.size() == 1 ? dirs.front() : unpacked;
}

// The new build must hold a runnable program where the old one had it: the helper starts it
// after the swap, and an empty or broken folder swapped in would leave the user with no app.
bool holds_program(const fs::path& build, const Layout& layout, OsKind os) {
  // The executable's place inside the install, worked out from the path text alone: for
  // X.app/Contents/MacOS/x in X.app it is Contents/MacOS/x. A result that starts with ".." means
  // the executable lies outside the swapped folder, so there is no matching place to look in.
  const fs::path rel = layout.exe.lexically_relative(layout.target);
  if (rel.empty() || *rel.begin() == "..") return false;
  const fs::file_status st = entry_status(build / rel);
  if (!fs::is_regular_file(st)) return false;
  // Windows has no executable bit to test, so a regular file is enough there. Elsewhere the
  // owner's bit must have survived unpacking or the helper could not start the program.
  return os == OsKind::Windows || (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
}

}  // namespace

std::string win_uninstall_key_inno() {
  return "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + std::string(INNO_APP_ID) + "_is1";
}

bool is_frozen() { return is_packaged_build(); }

std::optional<Layout> _layout_for(const fs::path& exe_in, OsKind os) {
  std::error_code ec;
  // canonical needs an existing file, so a path that is gone gives no layout. Resolving links here
  // makes the swap act on the real folder and not on the place a shortcut link lies in.
  const fs::path exe = fs::canonical(exe_in, ec);
  if (ec || exe.empty()) return std::nullopt;
  fs::path target;
  if (os == OsKind::MacOS) {
    // Climbs from the executable to the nearest folder whose name ends in ".app":
    // /Applications/X.app/Contents/MacOS/x gives /Applications/X.app. The root is its own parent,
    // which ends the loop.
    for (fs::path p = exe.parent_path(); !p.empty() && p != p.parent_path(); p = p.parent_path()) {
      if (ends_with(path_text(p.filename()), ".app")) {
        target = p;
        break;
      }
    }
    if (target.empty()) return std::nullopt;
  } else {
    target = exe.parent_path();
  }
  // A program lying directly in the root would make the root the folder to swap, with no parent to
  // hold the staging folder.
  if (target.empty() || target == target.parent_path()) return std::nullopt;
  return Layout{target, target.parent_path(), exe};
}

std::optional<Layout> _layout() {
  if (!is_frozen()) return std::nullopt;
  const auto exe = util::own_executable();
  if (!exe) return std::nullopt;
  // The bytes are put into a u8string so that the path reads them as UTF-8 on Windows too, the
  // reverse of path_text.
  return _layout_for(fs::path(std::u8string(exe->begin(), exe->end())), current_os());
}

// In a source run `frozen` is false and `layout` stays empty, which can_self_update turns into a
// refusal. The fields not set here keep their production defaults from the struct.
SelfUpdateContext running_context() {
  SelfUpdateContext ctx;
  ctx.frozen = is_frozen();
  ctx.layout = _layout();
  ctx.app_pid = detail::own_pid();
  ctx.current_version = std::string(APP_VERSION);
  ctx.platkey = updater::platform_key();
  ctx.feed = updater::build_feed();
  ctx.os = current_os();
  std::error_code ec;
  ctx.temp_root = fs::temp_directory_path(ec);
  {
    std::lock_guard lock(marker_mu);
    // The marker is copied under the lock and called later without it, so a slow marker cannot
    // block set_state_marker, and a marker set afterwards does not affect this context.
    ctx.mark_updating = state_marker() ? state_marker() : std::function<void()>(default_state_marker);
  }
  return ctx;
}

void set_state_marker(std::function<void()> marker) {
  std::lock_guard lock(marker_mu);
  state_marker() = std::move(marker);
}

void _mark_state_file_updating(const fs::path& state_file) {
  std::string text;
  std::error_code ec;
  if (!util::read_file(state_file, text, ec, STATE_MAX_BYTES)) return;  // no record: nothing to mark
  std::optional<Json> record = util::parse_json(text);
  if (!record || !record->is_object()) return;
  // Only a record with an integer port counts as a bridge record; other content is left as it is.
  // The parsed record is changed and written back whole, so its other fields are kept.
  auto port = record->find("port");
  if (port == record->end() || !port->is_number_integer()) return;
  (*record)["status"] = "updating";
  if (!util::write_file_atomic(state_file, util::dump_json(*record), 0600, ec)) throw std::system_error(ec);
}

// The order matters: the layout is dereferenced only after it is known to exist, and the probe,
// the one step that touches the disk, runs last.
std::pair<bool, std::string> can_self_update(const SelfUpdateContext& ctx) {
  if (!ctx.frozen) return {false, "self-update is only available in packaged builds"};
  if (!ctx.layout) return {false, "could not locate the application bundle"};
  if (auto why = not_one_folder(*ctx.layout, ctx.os)) return {false, *why};
  // The parent is probed, not the install folder: the staging folder is created there and the
  // swap's renames change its entries.
  if (!probe_writable(ctx.layout->parent, ctx.app_pid))
    return {false, "the install location is read-only (" + path_text(ctx.layout->parent) + "); update manually"};
  return {true, ""};
}

std::pair<bool, std::string> can_self_update() { return can_self_update(running_context()); }

std::vector<std::string> _carry_installer_files(const fs::path& install, const fs::path& new_build) {
  std::vector<std::string> carried;
  for (std::string_view name_view : INSTALLER_OWNED_FILES) {
    const std::string name(name_view);
    const fs::path from = install / name, to = new_build / name;
    // A link in the install is not carried, and a file the new build brings itself wins over the
    // old one.
    if (!fs::is_regular_file(entry_status(from)) || fs::exists(entry_status(to))) continue;
    try {
      fs::copy_file(from, to, fs::copy_options::none);
      // Keeps the original file time. If this throws, the copy stays in the new build but its name
      // is missing from the returned list.
      fs::last_write_time(to, fs::last_write_time(from));
      carried.push_back(name);
    } catch (const std::exception& e) {
      log("self-update: could not carry " + name + " into the new build: " + e.what(), "warning");
    }
  }
  if (!carried.empty()) {
    std::string names;
    for (const auto& n : carried) names += (names.empty() ? "" : ", ") + n;
    log("self-update: carried installer files into the new build: " + names);
  }
  return carried;
}

fs::path apply_update(const updater::UpdateInfo& info, const updater::Progress& progress) {
  return apply_update(info, progress, running_context());
}

// The refusals up to the asset check come before anything in an old staging folder is touched.
// From the download on, a failure removes the staging folder and is passed on to the caller.
fs::path apply_update(const updater::UpdateInfo& info, const updater::Progress& progress, const SelfUpdateContext& ctx) {
  auto [ok, reason] = can_self_update(ctx);
  if (!ok) throw UpdateError(reason);
  const Layout layout = *ctx.layout;
  // The version names the staging folder, and a replayed signed manifest may offer an old one.
  if (!updater::version_text_ok(info.version))
    throw UpdateError("update version is not a plain version text: '" + info.version + "'");
  // Stops a downgrade: on 2.1.0, an offer of 2.1.0 or 2.0.0 ends here.
  if (!updater::is_newer(info.version, ctx.current_version))
    throw UpdateError("update " + info.version + " is not newer than the running version " + ctx.current_version);

  // Only the portable kind is accepted, since the steps below unpack an archive and cannot run an
  // installer.
  static constexpr std::string_view portable_only[] = {"portable"};
  auto asset = updater::select_asset(info.manifest, ctx.platkey, portable_only);
  if (!asset)
    throw UpdateError("no portable archive published for this platform — in-place self-update isn't available for this build");
  if (!updater::asset_url_ok(asset->url, ctx.feed.asset_host))
    throw UpdateError("portable asset URL is not an allowed HTTPS host");

  const fs::path staging = layout.parent / (std::string(STAGING_PREFIX) + info.version);
  // A leftover of an earlier try at the same version goes first, so old files cannot mix with the
  // new build.
  remove_entry(staging);
  std::error_code ec;
  // create_directory returns false without an error when the name is already taken, so both
  // results are tested: the folder must be newly made by this call.
  if (!fs::create_directory(staging, ec) || ec)
    throw UpdateError("could not create the staging folder " + path_text(staging) + ": " + ec.message());
  // Owner-only while it holds a verified build that is about to be run.
  fs::permissions(staging, fs::perms::owner_all, fs::perm_options::replace, ec);
  try {
    updater::DownloadOptions dl;
    dl.expected_sha256 = asset->sha256;
    dl.progress = progress;
    dl.feed = ctx.feed;
    const fs::path archive = updater::download_asset(asset->url, staging / "dl", dl);
    // Unpacked into its own subfolder, so that locate_new_build does not see the download in "dl"
    // when it counts folders.
    const fs::path unpacked = staging / "new";
    _safe_extract(archive, unpacked, ctx.limits);
    const fs::path new_build = locate_new_build(unpacked, layout.target);
    if (!fs::exists(entry_status(new_build)) || !holds_program(new_build, layout, ctx.os))
      throw UpdateError("extracted update did not contain the application");
    // Must come before the helper starts, because from then on the new build may be moved.
    _carry_installer_files(layout.target, new_build);
    _spawn_swap(ctx, layout.target, new_build, layout.exe, staging);
  } catch (...) {
    remove_entry(staging);
    throw;
  }
  // The helper is already running and waiting, so a marker that fails is only logged: undoing the
  // staging folder now would take the build away from it.
  try {
    if (ctx.mark_updating) ctx.mark_updating();
  } catch (const std::exception& e) {
    log(std::string("self-update: could not mark the agent-bridge state file: ") + e.what(), "info");
  }
  return staging;
}

// running_context() is called inside this try because building the context can throw before the
// other overload's own try begins.
std::string consume_failed_update_note(const std::string& current_version) {
  try {
    return consume_failed_update_note(current_version, running_context());
  } catch (...) {
    return {};
  }
}

// Sorts the staging folders by the version in their names. On 2.1.0, a folder for 2.0.0 is removed
// silently, one for 2.1.0 is left alone, and one for 2.2.0 is removed and named in the note. As
// the folder is the only record of the failure, removing it is what keeps the note from coming
// back.
std::string consume_failed_update_note(const std::string& current_version, const SelfUpdateContext& ctx) {
  try {
    if (!ctx.layout) return {};
    std::vector<std::pair<fs::path, std::string>> failed;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ctx.layout->parent, ec)) {
      const std::string name = path_text(e.path().filename());
      if (name.rfind(STAGING_PREFIX, 0) != 0) continue;
      // A link named like a staging folder is not one of ours: left alone, never followed.
      if (!fs::is_directory(entry_status(e.path()))) continue;
      const std::string version = name.substr(STAGING_PREFIX.size());
      if (version.empty() || version == current_version) continue;
      if (updater::is_newer(version, current_version)) failed.emplace_back(e.path(), version);
      else remove_entry(e.path());
    }
    if (failed.empty()) return {};
    std::string versions;
    for (const auto& [path, version] : failed) {
      remove_entry(path);
      versions += (versions.empty() ? "" : ", ") + version;
    }
    return "The last update (to " + versions + ") couldn't be applied — you're still on " + current_version +
           ". Use Settings → Updates to try again. If an AI app is connected to the agent bridge, quit it first — its "
           "connector can hold VeltrinVoice's files open.";
  } catch (...) {
    return {};
  }
}

// ---- The Windows uninstall entry -----------------------------------------------------------------

namespace {

// A path with Windows rules: separators unified, "." and ".." resolved, case folded.
std::string win_normpath(std::string_view text) {
  // Works on the text alone, so it gives the same result on any system. "C:/Apps/./X/../Y" becomes
  // "c:\apps\y".
  std::string s(text);
  for (char& c : s)
    if (c == '/') c = '\\';
  std::string prefix;
  size_t pos = 0;
  if (s.size() >= 2 && s[1] == ':') {
    prefix = s.substr(0, 2);
    pos = 2;
  } else if (s.rfind("\\\\", 0) == 0) {
    // \\server\share is the root of a UNC path.
    size_t server_end = s.find('\\', 2);
    // For "\\srv\share\a" the prefix is "\\srv\share" and parsing goes on at the backslash before
    // "a", so ".." parts cannot eat into the server or share name.
    size_t share_end = server_end == std::string::npos ? std::string::npos : s.find('\\', server_end + 1);
    prefix = s.substr(0, share_end);
    pos = share_end == std::string::npos ? s.size() : share_end;
  }
  const bool rooted = pos < s.size() && s[pos] == '\\';
  std::vector<std::string> parts;
  while (pos <= s.size()) {
    size_t sep = s.find('\\', pos);
    if (sep == std::string::npos) sep = s.size();
    std::string part = s.substr(pos, sep - pos);
    // At a rooted path's top ".." is dropped, so "C:\..\a" gives "c:\a". A relative path keeps it:
    // "a\..\..\b" gives "..\b".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = sep + 1;
  }
  std::string out = prefix + (rooted ? "\\" : "");
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\\" : "") + parts[i];
  if (out.empty()) out = ".";
  return util::to_lower(out);
}

std::string strip(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Reduces the value to one file path, cuts off the file name and compares the folder with `folder`
// after win_normpath. The outer quotes and switches must go before the icon index is looked for,
// and the index before the last separator is.
bool _record_points_at(std::string_view value, std::string_view folder) {
  std::string text = strip(value, " \t\r\n");
  // A quoted path followed by switches ("...\Uninstall.exe" /S) is the part in quotes: the
  // switches' slashes would otherwise read as separators.
  if (text.size() > 1 && text.front() == '"' && text.find('"', 1) != std::string::npos)
    text = text.substr(1, text.find('"', 1) - 1);
  text = strip(strip(text, "\""), " \t\r\n");
  if (text.empty()) return false;
  // An icon index: "," and a whole number (possibly negative, blanks allowed) at the end.
  if (size_t comma = text.rfind(','); comma != std::string::npos) {
    // "C:\App\app.exe,-1" loses ",-1", while in "C:\V,2\app.exe" the text after the comma is
    // "2\app.exe", not a number, so the comma stays part of the path.
    std::string tail = strip(std::string_view(text).substr(comma + 1), " \t");
    if (!tail.empty() && tail.front() == '-') tail.erase(0, 1);
    if (!tail.empty() && std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; }))
      text.resize(comma);
  }
  std::string unified = text;
  for (char& c : unified)
    if (c == '/') c = '\\';
  const size_t sep = unified.rfind('\\');
  std::string dir = sep == std::string::npos ? std::string() : unified.substr(0, sep);
  // Without the added backslash "C:" would normalise to "c:" and not match the folder "C:\", which
  // normalises to "c:\".
  if (dir.size() == 2 && dir[1] == ':') dir += '\\';  // "C:\app.exe" lies in "C:\"
  // A bare file name says nothing about its folder, so it matches none.
  if (dir.empty()) return false;
  return win_normpath(dir) == win_normpath(folder);
}

bool _repair_installed_record_in(winsys::Registry& registry, const std::string& install_dir, const std::string& version) {
  try {
    // Tries the two keys in order and stops at the first whose icon or uninstall path lies in this
    // install. A copy installed elsewhere keeps its own record, and a missing value reads as ""
    // and matches nothing.
    for (const std::string& key : {std::string(WIN_UNINSTALL_KEY), win_uninstall_key_inno()}) {
      const std::string icon = registry.get_string(key, "DisplayIcon").value_or("");
      const std::string uninstall = registry.get_string(key, "UninstallString").value_or("");
      if (!_record_points_at(icon, install_dir) && !_record_points_at(uninstall, install_dir)) continue;
      const std::string previous = registry.get_string(key, "DisplayVersion").value_or("");
      // Already right: returns without writing, and without looking at a second key.
      if (previous == version) return false;
      if (registry.set_string(key, "DisplayVersion", version) != winsys::RegStatus::Ok)
        throw std::runtime_error("could not write DisplayVersion under " + key);
      log("installed-apps record repaired: DisplayVersion '" + previous + "' -> '" + version + "'");
      return true;
    }
    return false;
  } catch (const std::exception& e) {
    log(std::string("installed-apps record repair skipped: ") + e.what(), "warning");
    return false;
  }
}

bool repair_installed_record(const std::string& version) {
  try {
    if (current_os() != OsKind::Windows || !is_frozen()) return false;
    auto layout = _layout();
    if (!layout) return false;
    // On Windows the executable's folder is also the swapped folder, so it is the one the
    // uninstall entry should name.
    return _repair_installed_record_in(winsys::current_user_registry(), path_text(layout->exe.parent_path()), version);
  } catch (const std::exception& e) {
    log(std::string("installed-apps record repair skipped: ") + e.what(), "warning");
    return false;
  }
}

}  // namespace vv::selfupdate
