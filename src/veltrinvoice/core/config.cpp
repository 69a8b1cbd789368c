#include "veltrinvoice/core/config.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/core/secret_store.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/fs.h"

namespace vv {

util::Json HotkeyBinding::to_json() const {
  util::Json j = util::Json::object();
  j["display"] = display;
  j["combo"] = combo;
  return j;
}

DefaultShortcuts default_shortcuts_for(OsKind os, bool packaged) {
  if (!packaged) return {NO_HOTKEY, NO_HOTKEY, NO_HOTKEY};
  // The grave-accent key sits under Esc on most layouts and is rarely bound by other apps.
  const HotkeyBinding record{"Ctrl+`", "<ctrl>+`"};
  if (os == OsKind::MacOS)
    return {record, {"Ctrl+Shift+`", "<ctrl>+<shift>+`"}, {"Ctrl+Shift+1", "<ctrl>+<shift>+1"}};
  return {record, {"Alt+`", "<alt>+`"}, {"Alt+1", "<alt>+1"}};
}

DefaultShortcuts default_shortcuts(bool packaged) { return default_shortcuts_for(current_os(), packaged); }

HotkeyBinding resolve_hotkey(const util::Json& value, const HotkeyBinding& fallback) {
  if (value.is_object() && value.contains("combo")) {
    const util::Json none;
    auto field = [&](const char* key) {
      auto it = value.find(key);
      return util::text_form(it == value.end() ? none : *it);
    };
    return {field("display"), field("combo")};
  }
  return fallback;
}

std::filesystem::path _get_config_path() { return _user_app_dir() / "config.json"; }

namespace {

// The reset the app has not told the user about yet.
std::optional<ConfigReset> g_reset_notice;
// An unusable config.json that could not be moved aside: saving over it would destroy what the
// user may still recover, so saves refuse while it is there.
std::optional<std::filesystem::path> g_save_blocked_by;

const char* json_kind(const util::Json& v) {
  switch (v.type()) {
    case util::Json::value_t::array: return "a JSON array";
    case util::Json::value_t::string: return "a JSON string";
    case util::Json::value_t::boolean: return "a JSON boolean";
    case util::Json::value_t::null: return "JSON null";
    default: return "a JSON number";
  }
}

std::string megabytes(std::uintmax_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

void keep_aside(const std::filesystem::path& path) {
  std::error_code ec;
  if (auto moved = util::move_aside(path, ".unreadable-", ec)) {
    log("The unreadable config was kept as " + moved->string(), "warning");
    g_reset_notice = ConfigReset{path, *moved};
    return;
  }
  log("The unreadable config could not be moved aside (" + ec.message() + ") \u2014 settings will not be saved over it",
      "warning");
  g_save_blocked_by = path;
  g_reset_notice = ConfigReset{path, std::nullopt};
}

}  // namespace

std::optional<ConfigReset> consume_config_reset() { return std::exchange(g_reset_notice, std::nullopt); }

util::Json load_config() {
  const auto path = _get_config_path();
  g_reset_notice.reset();
  g_save_blocked_by.reset();
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return util::Json::object();

  std::string text;
  std::string error;
  std::optional<util::Json> parsed;
  if (util::read_file(path, text, ec, CONFIG_MAX_BYTES)) {
    parsed = util::parse_json(text, &error, CONFIG_READ_LIMITS);
    if (parsed && !parsed->is_object()) {
      error = std::string("the file holds ") + json_kind(*parsed) + ", not an object";
      parsed.reset();
    }
  } else {
    error = ec.message();
  }
  if (!parsed) {
    log("Could not read config (" + error + ") \u2014 using defaults", "warning");
    // An empty file holds nothing to recover; anything else might.
    const bool blank = !ec && text.find_first_not_of(" \t\r\n") == std::string::npos;
    if (!blank) keep_aside(path);
    return util::Json::object();
  }

  // Reconcile a copy: a vault failure halfway must leave the document exactly as read.
  try {
    util::Json reconciled = *parsed;
    if (secret_store::reconcile(reconciled)) save_config(reconciled);
    return reconciled;
  } catch (const std::exception& e) {
    log(std::string("secret_store reconcile failed (") + e.what() + ")", "warning");
  }
  return std::move(*parsed);
}

bool save_config(const util::Json& cfg) {
  const auto path = _get_config_path();
  if (g_save_blocked_by) {
    std::error_code ec;
    if (*g_save_blocked_by == path && std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
      log("Failed to save config: the unreadable " + path.string() + " is still in place", "warning");
      return false;
    }
    g_save_blocked_by.reset();
  }
  try {
    // What the next start would refuse must not replace a file it can read.
    if (auto why = util::exceeds_read_limits(cfg, CONFIG_READ_LIMITS))
      throw std::runtime_error("the settings cannot be stored: " + *why + " \u2014 the previous file is kept");
    std::error_code ec;
    if (!util::ensure_dir(path.parent_path(), true, ec)) throw std::system_error(ec, path.parent_path().string());
    const util::Json on_disk = secret_store::strip_for_disk(cfg);
    std::string text = util::dump_json(on_disk, util::JsonTextOptions::indented(2));
    if (text.size() > CONFIG_MAX_BYTES) text = util::dump_json(on_disk, util::JsonTextOptions::compact());
    if (text.size() > CONFIG_MAX_BYTES)
      throw std::runtime_error("the settings would take " + megabytes(text.size()) + ", more than the " +
                               megabytes(CONFIG_MAX_BYTES) + " a settings file may hold \u2014 the previous file is kept");
    // Owner-only from the start: without a working vault the secrets stay in this file.
    if (!util::write_file_atomic(path, text, 0600, ec)) throw std::system_error(ec, path.string());
  } catch (const std::exception& e) {
    log(std::string("Failed to save config: ") + e.what(), "warning");
    return false;
  }
  log("Config saved \u2192 " + path.string(), "info");
  return true;
}

}  // namespace vv
