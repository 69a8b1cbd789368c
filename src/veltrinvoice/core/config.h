#pragma once
// The settings document `config.json`, the build's identity constants and the shortcut
// record. Nothing is read or written until load_config/save_config is called.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "veltrinvoice/core/build_profile.h"
#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/util/json_text.h"

namespace vv {

// ---- Build identity -------------------------------------------------------------------------

inline const bool IS_PACKAGED = is_packaged_build();
inline constexpr std::string_view APP_NAME = "VeltrinVoice";
inline const std::string APP_DISPLAY_NAME = IS_PACKAGED ? "veltrin_voice" : "veltrin_voice (dev)";
// What window titles carry after their own text: the product's name as the user knows it
// everywhere else, with the source run marked so two copies side by side can be told apart.
inline const std::string APP_TITLE_NAME = IS_PACKAGED ? "VeltrinVoice" : "VeltrinVoice (dev)";
inline constexpr std::string_view APP_VERSION = "1.4.0";

// Where updates come from. The host is a release setting; the key is the public half of the
// release signing key (Ed25519, 32 bytes, base64), so only manifests signed by its holder verify.
inline constexpr std::string_view UPDATE_HOST = "downloads.veltrinvoice.example";
inline constexpr std::string_view UPDATE_MANIFEST_URL = "https://downloads.veltrinvoice.example/latest.json";
inline constexpr std::string_view UPDATE_PUBLIC_KEY = "b0H/e+7sTfNkLRqSDdCS+YfKBKqH8iBZUReGuNJB1iw=";
inline constexpr std::string_view UPDATE_ASSET_HOST = "downloads.veltrinvoice.example";
inline constexpr bool AUTO_UPDATE_CHECK_DEFAULT = true;
inline constexpr bool UPDATES_BLOCKED_DEFAULT = false;
inline constexpr std::int64_t UPDATE_CHECK_INTERVAL_SEC = 86400;
inline constexpr std::int64_t UPDATE_STARTUP_CHECK_INTERVAL_SEC = 3600;

// ---- Shortcut record ------------------------------------------------------------------------

// One shortcut: the label shown to the user and the chord in combo syntax ("<ctrl>+<shift>+1").
// An empty combo means no shortcut.
struct HotkeyBinding {
  std::string display;
  std::string combo;

  // {"display": ..., "combo": ...}, the stored form.
  util::Json to_json() const;
  bool operator==(const HotkeyBinding&) const = default;
};

inline const HotkeyBinding NO_HOTKEY{};

struct DefaultShortcuts {
  HotkeyBinding record;           // start/stop dictation
  HotkeyBinding capture_voice;    // capture with a spoken note
  HotkeyBinding capture_novoice;  // capture without voice
};

// Fresh copies of a build profile's default shortcuts on the given OS. A source run has none,
// so it never competes with an installed copy for global shortcuts.
DefaultShortcuts default_shortcuts_for(OsKind os, bool packaged);
// The same for the OS this program was built for.
DefaultShortcuts default_shortcuts(bool packaged);

inline const HotkeyBinding DEFAULT_HOTKEY = default_shortcuts(IS_PACKAGED).record;
inline const HotkeyBinding DEFAULT_VELTRIN_HOTKEY = default_shortcuts(IS_PACKAGED).capture_voice;
inline const HotkeyBinding DEFAULT_VELTRIN_NOVOICE_HOTKEY = default_shortcuts(IS_PACKAGED).capture_novoice;

// A stored map that has the key "combo" (whatever its value) is taken, both fields as text
// (missing/null/false/0/"" give ""), so a cleared shortcut stays cleared; anything else gives a
// copy of `fallback`.
HotkeyBinding resolve_hotkey(const util::Json& value, const HotkeyBinding& fallback);

// ---- The document -----------------------------------------------------------------------------

// The per-user folder + "config.json".
std::filesystem::path _get_config_path();

// The largest config.json that is read; anything bigger is not a settings document.
inline constexpr std::uintmax_t CONFIG_MAX_BYTES = std::uintmax_t{16} << 20;
// The most keys any one map of the document may hold. The settings code looks keys up one by
// one, so a map of a hundred thousand keys would stall every start; no setting needs more than
// a few hundred.
inline constexpr std::size_t CONFIG_MAX_OBJECT_KEYS = 5000;
inline constexpr util::JsonReadLimits CONFIG_READ_LIMITS{CONFIG_MAX_OBJECT_KEYS};

// The document with its secret fields filled from the vault, or an empty map when the file is
// missing (silently), or cannot be used (a warning): not a regular file, unreadable, not JSON,
// or not an object. A file that cannot be used and is not empty is moved aside first (see
// ConfigReset), so the next save can never destroy the user's settings. A plain secret found
// in the file is moved into the vault and the file is rewritten at once.
util::Json load_config();

// Writes the whole document (secrets moved to the vault, empty strings in their place) to
// `config.json.tmp` and renames it over `config.json`. True on success; on failure a warning is
// logged, the earlier file stays as it was and the caller's map is never changed. Refuses
// while an unusable config.json that could not be moved aside is still in place, and never
// writes what load_config would refuse: a document whose indented form passes CONFIG_MAX_BYTES
// is written on one line, and one that passes it even so, or breaks CONFIG_READ_LIMITS, is not
// written at all.
bool save_config(const util::Json& cfg);

// What load_config did with a config.json it could not use.
struct ConfigReset {
  std::filesystem::path file;                    // config.json
  std::optional<std::filesystem::path> kept_as;  // config.json.unreadable-<stamp>; none when the
                                                 // file could not be moved (saves then refuse)
};
// The reset of the last load_config for the app to tell the user about, once: a second call
// gives nothing.
std::optional<ConfigReset> consume_config_reset();

}  // namespace vv
