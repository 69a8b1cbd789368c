/*
 * Picks the default shortcuts by build profile and system, and turns a stored shortcut into a
 * binding or the fallback. The functions here keep no state.
 */
#include "veltrinvoice/config.h"

#include "veltrinvoice/util/coerce.h"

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
  // The presence of the combo key decides, not its value: a stored empty combo gives an empty
  // binding and does not bring the fallback back.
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

}  // namespace vv
