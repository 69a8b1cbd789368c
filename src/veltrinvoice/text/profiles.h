#pragma once
// Voice modes and per-app profiles: the records, their normalisation from whatever is stored,
// and the pure lookups over them. Nothing here touches windows, files or the OS; the app's
// settings (the configured mode list, the selected mode, the global enhancement block) are
// passed in by the caller, who owns them.
//
// Records are ordered JSON maps with fixed keys; every function returns fresh values and never
// changes what it was given.
#include <QIcon>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/winsys/window_system.h"

namespace vv::profiles {

using util::Json;

// ---- Voice modes ----------------------------------------------------------------------------
//
// A voice mode record: {id, title, color, instruction, enabled, provider_ref, model, hotkey}.
// The built-in plain mode "voice" never rewrites, is never stored and always comes first.

inline constexpr std::string_view PLAIN_MODE_ID = "voice";
inline constexpr std::string_view DEFAULT_MODE_COLOR = "#4F8FF0";
inline constexpr std::size_t MODE_TITLE_MAXLEN = 40;
inline constexpr std::array<std::string_view, 2> BUILTIN_PRESET_IDS{"polish", "prompt"};
inline constexpr std::array<std::string_view, 4> VALID_PROVIDER_REFS{"local", "openai", "claude", "ollama"};

// {id "voice", title "Voice", color "#4F8FF0", instruction "", enabled true}.
extern const Json VOICE_DEFAULT_MODE;

// A fresh normalised record, or nothing when the value must be dropped (not a map, an empty
// id, the id "voice", an empty title).
std::optional<Json> coerce_voice_mode(const Json& value);

// Fresh copies of the two seeded presets, "polish" and "prompt".
Json _seed_voice_modes();

// The configured modes of a configuration document: the seeded presets when `voice_modes` is
// not a list; otherwise every element coerced, the dropped ones left out, the first of each id
// kept. A stored empty list stays empty.
Json load_voice_modes(const Json& document);

// `configured` is the loaded list (VOICE_MODES_CFG); anything but a list counts as empty.
// The plain mode followed by every configured mode.
Json voice_modes_all(const Json& configured);
// The plain mode followed by the enabled configured modes, in stored order.
Json voice_modes_enabled(const Json& configured);
// The first mode of `voice_modes_all` with that id.
std::optional<Json> voice_mode_get(std::string_view id, const Json& configured);
// The id (as trimmed text) when it names "voice" or an enabled mode, else "voice".
std::string clamp_voice_mode(const Json& id, const Json& configured);
// The record of the selected mode (after clamping), or the plain mode.
Json voice_mode_active(const Json& selected, const Json& configured);
// At least one configured mode is enabled.
bool has_extra_voice_modes(const Json& configured);

// Which provider a mode runs on, and its model override (none: the provider's own model).
struct ModeRouting {
  std::string provider;
  std::optional<std::string> model;
  bool operator==(const ModeRouting&) const = default;
};
// A mode pinned to one of VALID_PROVIDER_REFS gives that reference and its trimmed model;
// any other mode inherits the global block's `provider` ("off" when absent), with no model.
ModeRouting mode_routing(const Json& mode, const Json& enhance);
// Whether the mode can run on a configured provider, judged from the `enhance` block alone.
// The plain mode, and a mode that is not a map, always can.
bool _mode_provider_configured(const Json& mode, const Json& enhance);

// A small rounded square in the mode's colour for menus: side max(8, size). Needs the GUI
// application.
QIcon _mode_swatch(std::string_view color, int size = 14);

// "m_" followed by 8 lower-case hex digits of a random UUID.
std::string _new_mode_id();

// ---- Per-app profiles -----------------------------------------------------------------------
//
// A profile binds one application (by its `app_id`) to overrides for every dictation that
// lands in it. The stored list is in priority order; the first enabled profile whose rule fits
// wins.
//
// Profile record: {id, name, enabled, match, override}.
// Match rule: {app_id (lower case; empty: unbound, never matches), platform (one of
//   KNOWN_PLATFORMS, empty: any), label (shown only)}.
// Override block: {voice_mode ("" inherit, "raw" plain dictation, or a mode id), cleanup and
//   vocab ("on", "off" or "" inherit), after_insert (a combo pressed after a landed paste),
//   after_insert_label, after_insert_seq (both for the settings editor only)}.

using winsys::AppIdentity;

inline constexpr std::array<std::string_view, 4> KNOWN_PLATFORMS{"win", "mac", "x11", "wayland"};
inline constexpr std::size_t PROFILE_NAME_MAXLEN = 40;
inline constexpr std::size_t MATCH_LABEL_MAXLEN = 80;
inline constexpr std::size_t OVERRIDE_VOICE_MODE_MAXLEN = 60;
inline constexpr std::size_t AFTER_INSERT_MAXLEN = 80;
inline constexpr std::size_t AFTER_INSERT_LABEL_MAXLEN = 40;
inline constexpr std::size_t AFTER_INSERT_SEQ_MAXLEN = 80;
inline constexpr std::string_view DEFAULT_PROFILE_NAME = "Untitled profile";
inline constexpr std::string_view RAW_VOICE_MODE = "raw";
inline constexpr int AFTER_INSERT_DELAY_MS = 220;

struct AfterInsertPreset {
  std::string label;
  std::string combo;
  bool operator==(const AfterInsertPreset&) const = default;
};
// The after-insert choices of the settings editor: "Do nothing", Enter, Ctrl+Enter (Cmd+Enter
// on macOS), Shift+Enter, Tab.
std::vector<AfterInsertPreset> after_insert_presets(OsKind os = current_os());

// The stored list normalised: items that are not profiles or lack an id are dropped, the first
// of each id wins. Anything but a list gives an empty list.
Json load(const Json& value);
// One normalised profile, or nothing when the value is not a map or has no id.
std::optional<Json> coerce_profile(const Json& value);
// A value that is not a map counts as empty.
Json normalize_match(const Json& value);
Json normalize_override(const Json& value);
// The normalised override of a profile; the all-inherit block when there is no profile.
Json resolve(const std::optional<Json>& profile);
Json resolve(const Json& profile);

// What profiles are matched against, built from the focused application's identity.
struct MatchContext {
  std::string app_id;    // trimmed, lower case; never empty
  std::string platform;  // trimmed, lower case
  std::string name;      // trimmed
  std::string title;     // trimmed
  bool operator==(const MatchContext&) const = default;
};
// Nothing without an identity or without an app_id.
std::optional<MatchContext> context_from_app(const std::optional<AppIdentity>& app);
// A context given in again is normalised once more (which changes nothing).
std::optional<MatchContext> context_from_app(const MatchContext& ctx);

// The rule's app_id is set and equal to the context's, and its platform, when set, too.
bool rule_matches(const Json& rule, const MatchContext& ctx);

// The first enabled profile of `profiles` whose rule fits, or nothing.
std::optional<Json> match(const std::optional<AppIdentity>& app, const Json& profiles);
std::optional<Json> match(const MatchContext& ctx, const Json& profiles);

// "{name} — {app_id}" when both are set and differ (ignoring case), else the one that is set.
std::string context_label(const AppIdentity& app);
// A profile name for the application: its name, else a readable form of its app_id
// ("vendor.tool.Notes.app" -> "Notes", "code.exe" -> "Code"); at most 40 characters.
std::string suggest_name(const AppIdentity& app);
// The match rule that binds a profile to this application.
Json match_from_app(const AppIdentity& app);

}  // namespace vv::profiles
