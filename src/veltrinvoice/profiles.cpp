/*
 * Cleans stored voice modes and works out which mode, provider and model apply. `load_voice_modes`
 * passes each stored entry through `coerce_voice_mode`; the resulting array is what the lookup
 * functions expect as `configured`. Those put the built-in `VOICE_DEFAULT_MODE` in front, so there
 * is a mode to fall back on even when nothing is configured. A selection goes through
 * `clamp_voice_mode` to `voice_mode_active`, and `mode_routing` then decides between the mode's
 * own provider and the general one in `enhance`. Nothing is cached: callers hand in the JSON on
 * every call.
 */
#include "veltrinvoice/profiles.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QUuid>

#include <algorithm>
#include <set>

#include "veltrinvoice/config.h"
#include "veltrinvoice/text_enhance.h"
#include "veltrinvoice/theme.h"
#include "veltrinvoice/util/coerce.h"

namespace vv::profiles {

namespace {

// Gives `field` something with static lifetime to refer to when a key is missing.
const Json kNull;

// The result refers into `map`, so it must not outlive it; a map that isn't an object reads as
// having no keys.
const Json& field(const Json& map, std::string_view key) {
  if (!map.is_object()) return kNull;
  auto it = map.find(key);
  return it == map.end() ? kNull : *it;
}

// "as text": absent, null and other false values give "", everything else its printed form.
std::string text_of(const Json& map, std::string_view key) { return util::trim(util::text_form(field(map, key))); }

bool is_valid_ref(std::string_view ref) {
  return std::find(VALID_PROVIDER_REFS.begin(), VALID_PROVIDER_REFS.end(), ref) != VALID_PROVIDER_REFS.end();
}

// The first 8 hex digits of a random version-4 UUID, lower case.
std::string uuid_prefix8() {
  const QString hex = QUuid::createUuid().toString(QUuid::Id128);
  return hex.left(8).toLower().toStdString();
}

Json configured_list(const Json& configured) { return configured.is_array() ? configured : Json::array(); }

Json seed(std::string_view id, std::string_view title, std::string_view color, std::string_view instruction) {
  return Json{{"id", id},           {"title", title},   {"color", color},
              {"instruction", instruction}, {"enabled", true}, {"provider_ref", ""},
              {"model", ""},        {"hotkey", NO_HOTKEY.to_json()}};
}

}  // namespace

// ---- Voice modes ----------------------------------------------------------------------------

const Json VOICE_DEFAULT_MODE = {
    {"id", "voice"}, {"title", "Voice"}, {"color", "#4F8FF0"}, {"instruction", ""}, {"enabled", true}};

// Only an unusable id or title rejects the entry; the id of the plain mode is reserved, so a
// stored entry can't take its place. Every other bad field falls back to a default.
std::optional<Json> coerce_voice_mode(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const std::string id = text_of(value, "id");
  const std::string title = text_of(value, "title");
  if (id.empty() || id == PLAIN_MODE_ID || title.empty()) return std::nullopt;

  std::string color = text_of(value, "color");
  const std::size_t len = util::code_point_count(color);
  // The length includes the '#', so 4 and 7 admit the short and long forms, such as "#abc" and
  // "#22C55E".
  if (color.rfind('#', 0) != 0 || (len != 4 && len != 7)) color = std::string(DEFAULT_MODE_COLOR);

  std::string ref = util::lower(text_of(value, "provider_ref"));
  if (!is_valid_ref(ref)) ref.clear();
  // A model is kept only together with a valid provider; `mode_routing` would ignore it otherwise.
  const std::string model = ref.empty() ? std::string() : text_of(value, "model");

  const Json& enabled = field(value, "enabled");
  // `field` returns null both for a missing key and for a stored null, so `contains` is what makes
  // a missing key mean enabled.
  const bool on = value.contains("enabled") ? util::truthy(enabled) : true;

  return Json{{"id", id},
              {"title", util::cut_code_points(title, MODE_TITLE_MAXLEN)},
              {"color", color},
              {"instruction", text_of(value, "instruction")},
              {"enabled", on},
              {"provider_ref", ref},
              {"model", model},
              {"hotkey", resolve_hotkey(field(value, "hotkey"), NO_HOTKEY).to_json()}};
}

Json _seed_voice_modes() {
  return Json::array({seed("polish", "Polish", "#22C55E", text_enhance::POLISH_SYSTEM),
                      seed("prompt", "Prompt", "#F59E0B", text_enhance::PROMPT_SYSTEM)});
}

Json load_voice_modes(const Json& document) {
  const Json& stored = field(document, "voice_modes");
  // Only a missing or malformed list brings the seeds. A stored empty array stays empty, so
  // deleted modes don't come back.
  if (!stored.is_array()) return _seed_voice_modes();
  Json out = Json::array();
  std::set<std::string> seen;
  for (const auto& item : stored) {
    auto mode = coerce_voice_mode(item);
    if (!mode) continue;
    // Ids are compared after trimming, so " a" and "a" are duplicates; the first one wins.
    if (!seen.insert((*mode)["id"].get<std::string>()).second) continue;
    out.push_back(std::move(*mode));
  }
  return out;
}

Json voice_modes_all(const Json& configured) {
  Json out = Json::array({VOICE_DEFAULT_MODE});
  for (const auto& m : configured_list(configured)) out.push_back(m);
  return out;
}

Json voice_modes_enabled(const Json& configured) {
  Json out = Json::array({VOICE_DEFAULT_MODE});
  // Unlike the list from `load_voice_modes`, `configured` may hold entries without the key here;
  // they count as enabled.
  for (const auto& m : configured_list(configured))
    if (m.is_object() && util::truthy(m.value("enabled", Json(true)))) out.push_back(m);
  return out;
}

// Returns a copy, because the searched list is a temporary. Disabled modes are found too, and the
// built-in mode comes first, so it wins over a configured one with the same id.
std::optional<Json> voice_mode_get(std::string_view id, const Json& configured) {
  for (const auto& m : voice_modes_all(configured))
    if (m.is_object() && field(m, "id").is_string() && field(m, "id").get<std::string>() == id) return m;
  return std::nullopt;
}

// An unknown or disabled id becomes `PLAIN_MODE_ID`, so a selection saved before its mode was
// removed or switched off still resolves.
std::string clamp_voice_mode(const Json& id, const Json& configured) {
  const std::string wanted = util::trim(util::text_form(id));
  auto mode = voice_mode_get(wanted, configured);
  if (mode && (wanted == PLAIN_MODE_ID || util::truthy(mode->value("enabled", Json(true))))) return wanted;
  return std::string(PLAIN_MODE_ID);
}

Json voice_mode_active(const Json& selected, const Json& configured) {
  auto mode = voice_mode_get(clamp_voice_mode(selected, configured), configured);
  return mode ? *mode : VOICE_DEFAULT_MODE;
}

bool has_extra_voice_modes(const Json& configured) {
  // The built-in mode is always in the list, so a size of 1 means no extras.
  return voice_modes_enabled(configured).size() > 1;
}

// A mode with a valid provider overrides the general one, and its model is empty when none is
// named. Without a valid provider the mode's model is dropped as well, since it would be paired
// with a different provider.
ModeRouting mode_routing(const Json& mode, const Json& enhance) {
  const std::string ref = util::lower(util::trim(util::string_or_empty(field(mode, "provider_ref"))));
  if (!is_valid_ref(ref)) {
    const Json& provider = field(enhance, "provider");
    return {provider.is_string() ? provider.get<std::string>() : std::string("off"), std::nullopt};
  }
  const std::string model = util::trim(util::string_or_empty(field(mode, "model")));
  return {ref, model.empty() ? std::nullopt : std::optional<std::string>(model)};
}

// Follows the same precedence as `mode_routing`, but the plain mode and non-objects pass without
// looking at any provider.
bool _mode_provider_configured(const Json& mode, const Json& enhance) {
  if (!mode.is_object()) return true;
  if (util::string_or_empty(field(mode, "id")) == PLAIN_MODE_ID) return true;
  std::string ref = util::lower(util::trim(util::string_or_empty(field(mode, "provider_ref"))));
  if (!is_valid_ref(ref)) {
    ref = util::lower(util::trim(util::string_or_empty(field(enhance, "provider"))));
    if (ref.empty()) ref = "off";
  }
  return text_enhance::provider_configured(enhance, ref);
}

QIcon _mode_swatch(std::string_view color, int size) {
  const int s = std::max(8, size);
  QImage image(s, s, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has uninitialised pixels; the corners outside the rounded shape would show them.
  image.fill(Qt::transparent);
  {
    // The inner scope ends the painter before the image is converted. The one-pixel inset keeps
    // smoothed edges inside: size 16 gives a 14 by 14 square with radius 4.8.
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(theme::qcolor(color));
    const double r = 0.3 * s;
    p.drawRoundedRect(QRectF(1, 1, s - 2, s - 2), r, r);
  }
  return QIcon(QPixmap::fromImage(image));
}

// The result has ten characters, 32 bits of them random; no check is made against ids in use.
std::string _new_mode_id() { return "m_" + uuid_prefix8(); }

}  // namespace vv::profiles
