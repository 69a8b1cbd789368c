/*
 * Applies a per-app profile to one dictation. The foreground application captured at take start is
 * matched to a profile, which resolves to an override block; the effective clean-up, vocabulary
 * and voice mode are then derived from that block and the global settings. The text passes and the
 * history meta use the same derivations, so the meta agrees with what was applied. The settings
 * passed in are never modified: each derivation returns a value of its own.
 */
#include "veltrinvoice/app/button/dictation_profile.h"

#include <QCoreApplication>
#include <QTimer>
#include <QUuid>

#include <exception>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/text/capitalize.h"
#include "veltrinvoice/text/cleanup.h"
#include "veltrinvoice/text/vocabulary.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::app {

namespace {

// A block that is not a map and a missing key both give "", which the callers take as "inherit".
std::string override_field(const Json& ov, std::string_view key) {
  if (!ov.is_object()) return {};
  auto it = ov.find(key);
  return it == ov.end() ? std::string() : util::string_or_empty(*it);
}

// Removes trailing white space (Unicode white space included), one code point at a time.
std::string profile_rstrip(std::string text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Steps back over UTF-8 continuation bytes to the start of the last code point. For "a"
    // followed by a no-break space (C2 A0), `end` is 3 and k goes from 2 to 1, so both bytes are
    // tested and removed together and `end` becomes 1.
    std::size_t k = end - 1;
    while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    if (!util::trim(std::string_view(text).substr(k, end - k)).empty()) break;
    end = k;
  }
  text.resize(end);
  return text;
}

}  // namespace

std::string _new_profile_id() {
  // The Id128 form has no braces or dashes, so the first 8 characters are all hex digits.
  return "p_" + QUuid::createUuid().toString(QUuid::Id128).left(8).toLower().toStdString();
}

bool _profiles_enabled_any(const Json& profiles) {
  if (!profiles.is_array()) return false;
  for (const auto& p : profiles) {
    if (!p.is_object()) continue;
    if (p.contains("enabled") && !util::truthy(p["enabled"])) continue;
    if (!profiles::normalize_match(p.value("match", Json()))["app_id"].get<std::string>().empty()) return true;
  }
  return false;
}

std::optional<winsys::AppIdentity> _capture_profile_ctx(const DictationSettings& settings,
                                                        winsys::WindowSystem* backend) {
  try {
    if (!_profiles_enabled_any(settings.profiles) && !output_actions::any_active(settings.output_actions))
      return std::nullopt;
    // Holds the window system until the function returns, because `backend` is only a raw pointer
    // to it.
    std::shared_ptr<winsys::WindowSystem> current;
    if (!backend) {
      current = winsys::current();
      backend = current.get();
    }
    if (!backend) return std::nullopt;
    return backend->foreground_app();
  } catch (const std::exception& e) {
    log(std::string("per-app profile: couldn't identify the foreground app: ") + e.what(), "warning");
  } catch (...) {
    log("per-app profile: couldn't identify the foreground app", "warning");
  }
  return std::nullopt;
}

std::optional<Json> _profile_for(const std::optional<winsys::AppIdentity>& captured, const Json& profiles) {
  return profiles::match(captured, profiles);
}

Json _profile_override_for(const std::optional<winsys::AppIdentity>& captured, const Json& profiles) {
  return profiles::resolve(_profile_for(captured, profiles));
}

Json _profile_cleanup_cfg(const Json& ov, const Json& cleanup) {
  const std::string mode = override_field(ov, "cleanup");
  Json cfg = cleanup.is_object() ? cleanup : Json::object();
  if (mode == "on") {
    const std::string strength = util::to_lower(util::text_form(cfg.value("strength", Json("off"))));
    // A missing strength reads as "off" and is lifted too, in any letter case; any other strength
    // is kept, so "on" never weakens a stronger setting.
    if (strength == "off" || strength.empty()) cfg["strength"] = "light";
  } else if (mode == "off") {
    cfg["strength"] = "off";
  }
  // Without an override the caller's value goes back untouched, even when it is not a map.
  return mode.empty() ? cleanup : cfg;
}

Json _profile_vocab_cfg(const Json& ov, const Json& vocab) {
  const std::string mode = override_field(ov, "vocab");
  if (mode != "on" && mode != "off") return vocab;
  Json cfg = vocab.is_object() ? vocab : Json::object();
  cfg["enabled"] = mode == "on";
  return cfg;
}

Json _profile_voice_mode(const Json& ov, const Json& voice_modes, const Json& selected) {
  const std::string wanted = override_field(ov, "voice_mode");
  // Tested before the lookup, so a configured mode with this same id cannot take its place.
  if (wanted == profiles::RAW_VOICE_MODE) return profiles::VOICE_DEFAULT_MODE;
  if (!wanted.empty())
    if (auto m = profiles::voice_mode_get(wanted, voice_modes)) return *m;
  return profiles::voice_mode_active(selected, voice_modes);
}

std::string _apply_text_overrides(std::string_view text, const Json& ov, const DictationSettings& settings,
                                  std::string_view last_language) {
  if (text.empty()) return std::string(text);
  // A language of white space only counts as automatic, like an empty one.
  std::string lang = util::trim(settings.language);
  if (lang.empty()) lang = util::trim(last_language);
  if (lang.empty()) lang = "en";

  std::string out(text);
  const Json clean_cfg = _profile_cleanup_cfg(ov, settings.cleanup);
  if (cleanup::is_active(clean_cfg)) {
    out = cleanup::clean(out, clean_cfg, lang);
    out = capitalize::capitalize_sentences(out);
  }
  // Runs after the capitalisation, so the spelling the vocabulary puts in is not recased by it.
  out = vocabulary::apply_vocabulary(out, _profile_vocab_cfg(ov, settings.vocab), lang);
  return profile_rstrip(std::move(out));
}

Json _build_dictation_meta(const Json& ov, const DictationSettings& settings) {
  const Json vocab = _profile_vocab_cfg(ov, settings.vocab);
  // A missing `enabled`, or a vocabulary setting that is not a map, counts as on.
  const bool vocab_on = vocab.is_object() ? util::truthy(vocab.value("enabled", Json(true))) : true;
  return Json{{"cleanup", cleanup::is_active(_profile_cleanup_cfg(ov, settings.cleanup))},
              {"vocab", vocab_on},
              {"profile", override_field(ov, "_profile_name")},
              {"actions", Json::array()}};
}

void _send_profile_after_insert(const Json& ov, std::optional<PasteOutcome> outcome, QObject* context,
                                int delay_ms) {
  const std::string combo = util::trim(override_field(ov, "after_insert"));
  if (combo.empty()) return;
  if (outcome && !pasted(*outcome)) return;
  QObject* owner = context ? context : QCoreApplication::instance();
  if (!owner) return;
  // The combo is captured by value because `ov` may be gone when the timer fires. Qt drops the
  // call if `owner` is destroyed first.
  QTimer::singleShot(delay_ms, owner, [combo] {
    // Caught inside the callback, since an exception must not escape into Qt's event loop.
    try {
      send_key_combo(combo);
    } catch (const std::exception& e) {
      log(std::string("after-insert: couldn't send the key: ") + e.what(), "warning");
    }
  });
}

}  // namespace vv::app
