/*
 * Turns the start-at-login entry on and off, reports its state and rewrites it when its command is
 * out of date. The calls without a target build one with current_target() and hand it to the
 * overload that takes one, which picks the Windows, macOS or XDG helpers by its os field. Those
 * helpers render target.command, store it in the registry or a file, and throw on failure; the
 * public operations catch, log and return false or a message. Nothing is cached here: a repair
 * reads the stored entry back and compares its command with the current one.
 */
#include "veltrinvoice/winsys/autostart.h"

#include <QCoreApplication>
#include <QXmlStreamReader>

#include <exception>
#include <stdexcept>
#include <system_error>

#include "veltrinvoice/core/build_profile.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/env.h"
#include "veltrinvoice/util/executable.h"
#include "veltrinvoice/util/fs.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::autostart {

namespace fs = std::filesystem;

namespace {

// The entry runs a program at login: nobody but its owner may change it.
constexpr unsigned ENTRY_MODE = 0644;

[[noreturn]] void fail_fs(const std::error_code& ec, const fs::path& path) {
  throw std::runtime_error(ec.message() + ": " + path.string());
}

// Creates the folder first, as the autostart or LaunchAgents folder may not exist yet. A failure
// to make the folder or write the file throws, so set_enabled() and the repairs never log success
// for an entry that was not written.
void write_entry(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (!util::ensure_dir(path.parent_path(), false, ec)) fail_fs(ec, path.parent_path());
  if (!util::write_file_atomic(path, text, ENTRY_MODE, ec)) fail_fs(ec, fs::path(path.string() + ".tmp"));
  // The mode above is narrowed by the umask; make it exactly what the entry needs.
  fs::permissions(path, static_cast<fs::perms>(ENTRY_MODE), fs::perm_options::replace, ec);
}

void remove_entry(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);  // a missing file is fine
  if (ec) fail_fs(ec, path);
}

// symlink_status does not follow a final link, so a dangling link still counts as an entry. Errors
// other than a missing path throw: "can't tell" must not pass for "not there".
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  const bool exists = fs::exists(fs::symlink_status(path, ec));
  if (ec && ec != std::errc::no_such_file_or_directory) fail_fs(ec, path);
  return exists;
}

// Turns a registry status into an exception that names the operation and key. missing_ok is for
// deletes, where a value that is already gone is the wanted result.
void check_registry(winsys::RegStatus st, const char* what, const std::string& key, bool missing_ok) {
  if (st == winsys::RegStatus::Ok || (missing_ok && st == winsys::RegStatus::NotFound)) return;
  throw std::runtime_error(std::string("registry ") + what + " failed (HKEY_CURRENT_USER\\" + key + ")");
}

// A Target starts with a null registry, so a hand-made Windows target without one ends in a logged
// failure, not a null dereference.
winsys::Registry& registry_of(const Target& t) {
  if (!t.registry) throw std::runtime_error("no registry");
  return *t.registry;
}

// The arguments a desktop entry can hold: UTF-8 without control characters (the tab included,
// which desktop-entry values may not hold raw either).
void check_arguments(const std::vector<std::string>& command) {
  if (command.empty()) throw std::invalid_argument("no launch command");
  for (const auto& arg : command) {
    if (!util::utf8_valid(arg)) throw std::invalid_argument("the program path is not UTF-8");
    // Read as unsigned char because plain char may be signed: the lead byte 0xC3 of an accented
    // letter would then be -61, fall below 0x20 and be refused as a control character.
    for (unsigned char c : arg)
      if (c < 0x20 || c == 0x7f) throw std::invalid_argument("the program path holds a control character");
  }
}

// An empty argument needs quotes or it would vanish between the blanks. The percent sign is not in
// the list because _desktop_exec() doubles it with or without quotes.
bool needs_quotes(const std::string& arg) {
  if (arg.empty()) return true;
  static const std::string_view special = " \t\n\"'\\><~|&;$*?#()`";
  return arg.find_first_of(special) != std::string::npos;
}

// Enough for element text, the one place _agent_plist() puts the result. A value placed in an
// attribute would need its quotes escaped too.
std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string lower_trim(const std::string& s) { return util::to_lower(util::trim(s)); }

std::string read_executable() {
#if defined(__linux__)
  auto exe = util::own_executable();
  if (!exe) throw std::runtime_error("the program's own path is unknown");
  return *exe;
#else
  const QString path = QCoreApplication::applicationFilePath();
  if (path.isEmpty()) throw std::runtime_error("the program's own path is unknown");
  std::error_code ec;
  // Links are resolved where possible; if that fails, the path Qt reported is used as it stands.
  fs::path canonical = fs::canonical(fs::path(path.toStdString()), ec);
  return ec ? path.toStdString() : canonical.string();
#endif
}

// ---- Windows ------------------------------------------------------------------------------------

bool win_disabled_in_os(const Target& t) {
  // A missing or empty value counts as not switched off. A first byte of 3 gives 3 & 1 = 1, so the
  // entry is off; a first byte of 2 gives 0, so it is on.
  auto approved = registry_of(t).get_binary(_WIN_APPROVED_KEY, entry_name(t.packaged));
  // The startup-apps list writes an odd first byte for an entry the user switched off.
  return approved && !approved->empty() && ((*approved)[0] & 1) != 0;
}

// Both have to agree: the Run value must exist and the startup-apps list must not have switched it
// off.
bool win_is_enabled(const Target& t) {
  if (!registry_of(t).get_string(_WIN_RUN_KEY, entry_name(t.packaged))) return false;
  return !win_disabled_in_os(t);
}

// Writes or deletes the Run value, then deletes the startup-apps value in both cases, so no
// leftover switch applies to an entry registered later. Either value may already be absent when
// deleted.
void win_set(const Target& t, bool on) {
  winsys::Registry& reg = registry_of(t);
  const std::string name = entry_name(t.packaged);
  if (on) {
    check_registry(reg.create_key(_WIN_RUN_KEY), "write", _WIN_RUN_KEY, false);
    check_registry(reg.set_string(_WIN_RUN_KEY, name, _win_command_string(t.command)), "write", _WIN_RUN_KEY, false);
  } else {
    check_registry(reg.delete_value(_WIN_RUN_KEY, name), "delete", _WIN_RUN_KEY, true);
  }
  // Turning on in the app also clears an "off" the user set in the OS's list.
  check_registry(reg.delete_value(_WIN_APPROVED_KEY, name), "delete", _WIN_APPROVED_KEY, true);
}

bool win_repair(const Target& t) {
  winsys::Registry& reg = registry_of(t);
  const std::string name = entry_name(t.packaged);
  auto old = reg.get_string(_WIN_RUN_KEY, name);
  const std::string now = _win_command_string(t.command);
  // No value means the user never turned autostart on, or turned it off, so a repair must not
  // create one.
  if (!old || *old == now) return false;
  // Only the Run value: the OS-side switch stays, so a disabled entry stays disabled.
  check_registry(reg.set_string(_WIN_RUN_KEY, name, now), "write", _WIN_RUN_KEY, false);
  log("autostart entry repaired (" + name + "): '" + *old + "' -> '" + now + "'");
  return true;
}

// ---- macOS --------------------------------------------------------------------------------------

bool mac_repair(const Target& t) {
  const fs::path path = _agent_path(t);
  if (!entry_exists(path)) return false;
  std::string text;
  std::error_code ec;
  // An agent we can't read may be the user's own: leave it alone.
  if (!util::read_file(path, text, ec)) fail_fs(ec, path);
  // Text without a usable ProgramArguments array becomes an empty list. That differs from any
  // non-empty command, so such an agent counts as stale and is written anew.
  const std::vector<std::string> args = _agent_program_arguments(text).value_or(std::vector<std::string>{});
  if (args == t.command) return false;
  write_entry(path, _agent_plist(t.packaged, t.command));
  log("autostart agent repaired (" + _agent_label(t.packaged) + ")");
  return true;
}

// ---- XDG ----------------------------------------------------------------------------------------

bool xdg_is_enabled(const Target& t) {
  // A file that exists but can't be read has no keys, so disabled() is false and the entry counts
  // as enabled.
  const DesktopEntry e = _desktop_parse(_desktop_path(t));
  return e.present && !e.disabled();
}

bool xdg_repair(const Target& t) {
  const fs::path path = _desktop_path(t);
  const DesktopEntry e = _desktop_parse(path);
  if (!e.present) return false;
  // A file that couldn't be read may be a hand-written entry with odd permissions: rewriting
  // it from no keys would destroy it.
  if (!e.readable) throw std::runtime_error("couldn't read " + path.string());
  const std::string exec = _desktop_exec(t.command);
  auto it = e.keys.find("Exec");
  if (it != e.keys.end() && it->second == exec) return false;
  // The whole file is rendered anew, so other keys in it are dropped, but the on/off choice
  // carries over. An entry with Hidden=true comes back without that key and with
  // X-GNOME-Autostart-enabled=false, which disabled() still reads as off.
  write_entry(path, _desktop_text(t.packaged, exec, !e.disabled()));
  log("autostart entry repaired (" + path.filename().string() + ")");
  return true;
}

}  // namespace

// ---- Names and paths ----------------------------------------------------------------------------

std::string entry_name(bool packaged) { return packaged ? "VeltrinVoice" : "VeltrinVoiceDev"; }
std::string _agent_label(bool packaged) { return packaged ? "com.veltrin.voice" : "com.veltrin.voice.dev"; }
std::string _desktop_file_name(bool packaged) {
  return packaged ? "veltrinvoice.desktop" : "veltrinvoice-dev.desktop";
}
std::string _desktop_app_name(bool packaged) { return packaged ? "VeltrinVoice" : "VeltrinVoice (dev)"; }

fs::path _autostart_dir(const Target& t) {
  // A relative value is no location at all (it would follow the working folder).
  if (t.xdg_config_home && !t.xdg_config_home->empty() && fs::path(*t.xdg_config_home).is_absolute())
    return fs::path(*t.xdg_config_home) / "autostart";
  // The home folder is needed only on this fallback. With XDG_CONFIG_HOME=/data/cfg the result is
  // /data/cfg/autostart even when home is empty; with the relative value "cfg" the code gets here.
  if (t.home.empty()) throw std::runtime_error("no home folder");
  return t.home / ".config" / "autostart";
}

fs::path _desktop_path(const Target& t) { return _autostart_dir(t) / _desktop_file_name(t.packaged); }

fs::path _agent_path(const Target& t) {
  if (t.home.empty()) throw std::runtime_error("no home folder");
  return t.home / "Library" / "LaunchAgents" / (_agent_label(t.packaged) + ".plist");
}

// ---- Renderings ---------------------------------------------------------------------------------

std::string _win_command_string(const std::vector<std::string>& command) {
  // win_repair() compares this string with the stored Run value character for character, so a
  // change to the quoting or spacing makes existing entries count as stale. set_enabled() also
  // uses it for its log line, whatever the system.
  std::string out;
  for (const auto& arg : command) {
    if (!out.empty()) out += ' ';
    out += '"' + arg + '"';
  }
  return out;
}

// Builds each argument as a piece, quoted if needed, then copies it to the result with percent
// signs doubled. For example, /opt/my app/vv becomes "/opt/my app/vv" in quotes, while /opt/vv
// stays bare. xdg_repair() compares the result with the stored Exec value, so the same command
// must give the same text each time.
std::string _desktop_exec(const std::vector<std::string>& command) {
  check_arguments(command);
  std::string out;
  for (const auto& arg : command) {
    std::string piece;
    if (needs_quotes(arg)) {
      piece += '"';
      for (char c : arg) {
        // A backslash is escaped for the quoting and that escape again for the key file's own
        // string rule, which is read first: four in all. With two, a path ending in a backslash
        // would escape the closing quote.
        if (c == '\\') {
          piece += "\\\\\\\\";
          continue;
        }
        if (c == '`' || c == '$' || c == '"') piece += '\\';
        piece += c;
      }
      piece += '"';
    } else {
      piece = arg;
    }
    if (!out.empty()) out += ' ';
    // A single percent sign would start a field code in an Exec value. /opt/50%/vv is therefore
    // written as /opt/50%%/vv.
    for (char c : piece) {
      out += c;
      if (c == '%') out += '%';
    }
  }
  return out;
}

// exec goes in as it is, so it must already be escaped by _desktop_exec(); a raw line feed in it
// would start a new key.
std::string _desktop_text(bool packaged, const std::string& exec, bool enabled) {
  const std::string name = _desktop_app_name(packaged);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + name + "\n"
         "Comment=Start " + name + " when you log in\n"
         "Exec=" + exec + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=" + (enabled ? "true" : "false") + "\n";
}

// A missing key reads as an empty string, which matches neither test, so an entry without these
// keys is on. So is one with an unknown value such as X-GNOME-Autostart-enabled=maybe.
bool DesktopEntry::disabled() const {
  auto get = [this](const char* key) {
    auto it = keys.find(key);
    return it == keys.end() ? std::string() : lower_trim(it->second);
  };
  return get("Hidden") == "true" || get("X-GNOME-Autostart-enabled") == "false";
}

DesktopEntry _desktop_parse_text(std::string_view text) {
  DesktopEntry e;
  e.present = true;
  e.readable = true;
  // Without this, a leading byte order mark would stay glued to the first line, which would then
  // not equal "[Desktop Entry]", and its keys would be skipped.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  enum { Before, Inside, After } where = Before;
  size_t start = 0;
  // The last line may lack a line feed: end is then text.size() and start becomes one more, which
  // stops the loop. A text that does end in a line feed gives one more, empty line, which is
  // skipped.
  while (start <= text.size() && where != After) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = util::trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Only the first [Desktop Entry] group counts; any group after it ends the reading.
      if (where == Inside)
        where = After;
      else if (line == "[Desktop Entry]")
        where = Inside;
      continue;
    }
    if (where != Inside) continue;
    // Splits at the first equals sign, so a value may hold more of them: "Exec=/opt/vv --mode=x"
    // gives the key Exec and the value "/opt/vv --mode=x".
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // A key that occurs twice in the group keeps its last value.
    e.keys[util::trim(std::string_view(line).substr(0, eq))] = util::trim(std::string_view(line).substr(eq + 1));
  }
  return e;
}

// Three results matter to callers: no file (present is false), a file that can't be read (present
// but not readable), and a parsed file (both true, even if no group was found).
DesktopEntry _desktop_parse(const fs::path& path) {
  if (!entry_exists(path)) return {};
  std::string text;
  std::error_code ec;
  if (!util::read_file(path, text, ec)) {
    DesktopEntry e;
    e.present = true;
    return e;
  }
  return _desktop_parse_text(text);
}

// Checks the arguments before rendering, since escaping can't help here: XML 1.0 has no way to
// hold most control characters.
std::string _agent_plist(bool packaged, const std::vector<std::string>& command) {
  check_arguments(command);
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>" + xml_escape(_agent_label(packaged)) + "</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n";
  for (const auto& arg : command) out += "\t\t<string>" + xml_escape(arg) + "</string>\n";
  // RunAtLoad makes launchd start the program as soon as it loads the agent, which happens at
  // login. The Aqua session type limits that to graphical logins, so an SSH session does not start
  // it.
  out +=
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "\t<key>LimitLoadToSessionType</key>\n"
      "\t<string>Aqua</string>\n";
  // Ties the agent to the app's bundle, so macOS can list it under the app in its login items
  // settings.
  if (packaged)
    out +=
        "\t<key>AssociatedBundleIdentifiers</key>\n"
        "\t<string>com.veltrin.voice</string>\n";
  out +=
      "</dict>\n"
      "</plist>\n";
  return out;
}

// Walks the top-level dict as pairs of a key and the value element after it, skipping the pairs
// that don't matter. Each branch must consume its element to the end, or the next
// readNextStartElement() would step into its children and the pairing would slip. Only the first
// ProgramArguments key counts, even when its value turns out unusable.
std::optional<std::vector<std::string>> _agent_program_arguments(std::string_view plist_text) {
  QXmlStreamReader xml(QByteArray(plist_text.data(), static_cast<qsizetype>(plist_text.size())));
  if (!xml.readNextStartElement() || xml.name() != QLatin1String("plist")) return std::nullopt;
  if (!xml.readNextStartElement() || xml.name() != QLatin1String("dict")) return std::nullopt;
  std::optional<std::vector<std::string>> found;
  bool seen = false;
  while (xml.readNextStartElement()) {
    if (xml.name() != QLatin1String("key")) {
      xml.skipCurrentElement();
      continue;
    }
    const QString key = xml.readElementText();
    if (!xml.readNextStartElement()) break;
    if (key != QLatin1String("ProgramArguments") || seen) {
      xml.skipCurrentElement();
      continue;
    }
    seen = true;
    if (xml.name() != QLatin1String("array")) {
      xml.skipCurrentElement();
      continue;
    }
    std::vector<std::string> args;
    bool all_strings = true;
    // Returns false at the array's end tag, which leaves the reader in place for the next key of
    // the dict.
    while (xml.readNextStartElement()) {
      if (xml.name() == QLatin1String("string")) {
        args.push_back(xml.readElementText().toStdString());
      } else {
        all_strings = false;
        xml.skipCurrentElement();
      }
    }
    // One element of another type voids the whole list, as a partial command must not be compared
    // with the real one. An empty array gives an empty list, not nullopt.
    if (all_strings) found = std::move(args);
  }
  // Malformed XML met later in the dict also discards a list that was already read.
  if (xml.hasError()) return std::nullopt;
  return found;
}

// ---- Operations ---------------------------------------------------------------------------------

bool supported() { return true; }

// On macOS the agent file's existence alone decides; its content is not read. Windows and XDG
// entries also carry an off switch, which their helpers check.
bool is_enabled(const Target& t) {
  try {
    switch (t.os) {
      case OsKind::Windows: return win_is_enabled(t);
      case OsKind::MacOS: return entry_exists(_agent_path(t));
      case OsKind::Other: return xdg_is_enabled(t);
    }
    return false;
  } catch (const std::exception& e) {
    log(std::string("autostart state read failed: ") + e.what(), "warning");
  } catch (...) {
    log("autostart state read failed: unknown error", "warning");
  }
  return false;
}

// On macOS and XDG systems, turning off deletes the file instead of marking it disabled, so a
// later repair finds nothing to rewrite. Turning on replaces whatever file is there, including one
// the user had disabled. The rendering runs before the write, so a refused argument leaves the old
// file untouched.
std::pair<bool, std::string> set_enabled(const Target& t, bool on) {
  std::string error;
  try {
    switch (t.os) {
      case OsKind::Windows: win_set(t, on); break;
      case OsKind::MacOS:
        if (on)
          write_entry(_agent_path(t), _agent_plist(t.packaged, t.command));
        else
          remove_entry(_agent_path(t));
        break;
      case OsKind::Other:
        if (on)
          write_entry(_desktop_path(t), _desktop_text(t.packaged, _desktop_exec(t.command), true));
        else
          remove_entry(_desktop_path(t));
        break;
    }
    const std::string name = entry_name(t.packaged);
    if (on)
      log("autostart enabled (" + name + ": " + _win_command_string(t.command) + ")");
    else
      log("autostart disabled (" + name + " deregistered)");
    return {true, {}};
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  log("autostart update failed: " + error, "error");
  return {false, "Couldn't update the start-at-login entry (" + error + ")."};
}

// Never creates an entry: each helper returns false when none exists. A stored command equal to
// the current one also gives false, so repeated calls write nothing more.
bool repair_if_stale(const Target& t) {
  try {
    switch (t.os) {
      case OsKind::Windows: return win_repair(t);
      case OsKind::MacOS: return mac_repair(t);
      case OsKind::Other: return xdg_repair(t);
    }
    return false;
  } catch (const std::exception& e) {
    log(std::string("autostart repair skipped: ") + e.what(), "warning");
  } catch (...) {
    log("autostart repair skipped: unknown error", "warning");
  }
  return false;
}

// Gathers everything afresh on each call, so a changed XDG_CONFIG_HOME or a moved program is seen
// the next time. Throws when the program's path can't be found; the calls below build the target
// inside their try blocks for that reason.
Target current_target() {
  Target t;
  t.os = current_os();
  t.packaged = is_packaged_build();
  t.home = util::home_dir();
  t.xdg_config_home = util::getenv_opt("XDG_CONFIG_HOME");
  t.command = launch_command();
  t.registry = &winsys::current_user_registry();
  return t;
}

std::string entry_name() { return entry_name(is_packaged_build()); }

// A source run is a built program too: its own executable starts it, with no launcher script
// or runtime in front (the checkout's `run` would rebuild first, which a login must not do).
std::vector<std::string> launch_command() { return {read_executable()}; }

// Working out the target (the program's own path, the home folder) may fail too; each call
// then fails the way its own failures do.
bool is_enabled() {
  try {
    return is_enabled(current_target());
  } catch (const std::exception& e) {
    log(std::string("autostart state read failed: ") + e.what(), "warning");
  } catch (...) {
    log("autostart state read failed: unknown error", "warning");
  }
  return false;
}

// The overload handles its own exceptions, so these handlers serve failures of current_target().
// They build the same sentence, so the user sees one form of message for both.
std::pair<bool, std::string> set_enabled(bool on) {
  try {
    return set_enabled(current_target(), on);
  } catch (const std::exception& e) {
    log(std::string("autostart update failed: ") + e.what(), "error");
    return {false, std::string("Couldn't update the start-at-login entry (") + e.what() + ")."};
  } catch (...) {
    log("autostart update failed: unknown error", "error");
    return {false, "Couldn't update the start-at-login entry (unknown error)."};
  }
}

// False means either that nothing needed repair or that the repair failed; only the log tells the
// two apart.
bool repair_if_stale() {
  try {
    return repair_if_stale(current_target());
  } catch (const std::exception& e) {
    log(std::string("autostart repair skipped: ") + e.what(), "warning");
  } catch (...) {
    log("autostart repair skipped: unknown error", "warning");
  }
  return false;
}

}  // namespace vv::autostart
