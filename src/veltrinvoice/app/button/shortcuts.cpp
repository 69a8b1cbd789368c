/*
 * Turns the configured shortcut strings into the list of bindings for the global listener, and
 * words the message for when that fails. _mode_hotkeys extracts the voice modes' combos, and
 * _global_hotkey_mapping joins them with the fixed shortcuts, using chord_identity to spot two
 * spellings of one chord. Bad config entries are skipped, not reported, and combos keep their
 * original spelling in the result.
 */
#include "veltrinvoice/app/button/shortcuts.h"

#include <array>
#include <set>
#include <stdexcept>

#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/unicode.h"
#include "veltrinvoice/winsys/hotkeys.h"

namespace vv::app {

namespace {

// A binding that is no object, or has no string combo, yields an empty string, which callers treat
// as unset.
std::string combo_of(const util::Json& binding) {
  if (!binding.is_object()) return {};
  auto it = binding.find("combo");
  return it != binding.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool shortcut_blank(const std::string& s) { return util::trim(s).empty(); }

}  // namespace

std::vector<std::pair<std::string, std::string>> _mode_hotkeys(const util::Json& voice_modes_cfg) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!voice_modes_cfg.is_array()) return out;
  for (const auto& mode : voice_modes_cfg) {
    if (!mode.is_object()) continue;
    auto id = mode.find("id");
    if (id == mode.end() || !id->is_string() || id->get<std::string>().empty()) continue;
    // A mode without the field counts as enabled.
    if (!util::truthy(mode.value("enabled", util::Json(true)))) continue;
    const std::string combo = combo_of(mode.value("hotkey", util::Json()));
    if (shortcut_blank(combo)) continue;
    out.emplace_back(combo, id->get<std::string>());
  }
  return out;
}

// Sorts tokens into modifiers and key, then rebuilds them in kOrder: "<alt>+<ctrl>+R" becomes
// "<ctrl>+<alt>+r". The set also drops a modifier named twice.
std::string chord_identity(const std::string& combo) {
  try {
    static constexpr std::array<std::string_view, 4> kOrder = {"<ctrl>", "<alt>", "<shift>", "<cmd>"};
    std::set<std::string> mods;
    std::string key;
    for (const std::string& token : combo_tokens(combo)) {
      if (is_modifier_token(token))
        mods.insert(token);
      else
        key = util::to_lower(token);
    }
    std::string out;
    for (auto m : kOrder)
      if (mods.count(std::string(m))) out += std::string(m) + "+";
    return out + key;
  } catch (const std::invalid_argument&) {
    return util::trim(combo);
  }
}

winsys::HotkeyMapping _global_hotkey_mapping(const std::string& record, const std::string& capture,
                                             const std::string& capture_silent, winsys::HotkeyHandler on_record,
                                             winsys::HotkeyHandler on_capture, winsys::HotkeyHandler on_capture_silent,
                                             const std::vector<std::pair<std::string, std::string>>& mode_hotkeys,
                                             std::function<void(const std::string&)> on_mode) {
  winsys::HotkeyMapping mapping;
  std::set<std::string> taken;
  // Claims the chord first and binds only if the claim is new. The identity serves for comparison
  // alone; the listener receives the combo as written.
  auto add = [&](const std::string& combo, winsys::HotkeyHandler handler) {
    if (shortcut_blank(combo)) return;
    if (!taken.insert(chord_identity(combo)).second) return;
    mapping.emplace_back(combo, std::move(handler));
  };
  // The order of these calls is the priority: a mode that repeats the record chord gets no
  // binding.
  add(record, std::move(on_record));
  add(capture, std::move(on_capture));
  add(capture_silent, std::move(on_capture_silent));
  if (on_mode) {
    // The handler holds its own copies of the id and the callback, since it runs long after this
    // loop and the caller's list may be gone.
    for (const auto& [combo, mode_id] : mode_hotkeys)
      add(combo, [on_mode, id = mode_id] { on_mode(id); });
  }
  return mapping;
}

// The reason is inserted as given, without a closing full stop of its own; platforms without a
// case get the general advice.
std::string hotkey_help_text(const std::string& reason, winsys::detail::Platform platform) {
  std::string fix;
  switch (platform) {
    case winsys::detail::Platform::MacOS:
      fix = "Grant Accessibility permission in System Settings \xE2\x86\x92 Privacy & Security \xE2\x86\x92 "
            "Accessibility, then reopen the app.";
      break;
    case winsys::detail::Platform::Linux:
      fix = "Global shortcuts may not work under Wayland \xE2\x80\x94 try an X11 session.";
      break;
    default:
      fix = "Try reopening the app, or check security software blocking key hooks.";
      break;
  }
  return "Global shortcut unavailable (" + reason + "). " + fix;
}

}  // namespace vv::app
