#include "veltrinvoice/core/config.h"

#include <exception>
#include <optional>
#include <system_error>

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

util::Json load_config() {
  const auto path = _get_config_path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return util::Json::object();

  std::string text;
  std::string error;
  std::optional<util::Json> parsed;
  if (util::read_file(path, text, ec)) parsed = util::parse_json(text, &error);
  else error = ec.message();
  if (!parsed) {
    log("Could not read config (" + error + ") \u2014 using defaults", "warning");
    return util::Json::object();
  }
  if (!parsed->is_object()) return util::Json::object();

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
  try {
    std::error_code ec;
    if (!util::ensure_dir(path.parent_path(), true, ec)) throw std::system_error(ec, path.parent_path().string());
    const util::Json on_disk = secret_store::strip_for_disk(cfg);
    const std::string text = util::dump_json(on_disk, util::JsonTextOptions::indented(2));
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
