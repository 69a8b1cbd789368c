#include "veltrinvoice/text/profiles.h"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QUuid>

#include <algorithm>
#include <set>

#include "veltrinvoice/core/config.h"
#include "veltrinvoice/text/text_enhance.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::profiles {

namespace {

const Json kNull;

using util::field;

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

std::optional<Json> coerce_voice_mode(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const std::string id = text_of(value, "id");
  const std::string title = text_of(value, "title");
  if (id.empty() || id == PLAIN_MODE_ID || title.empty()) return std::nullopt;

  std::string color = text_of(value, "color");
  const std::size_t len = util::cp_length(color);
  if (color.rfind('#', 0) != 0 || (len != 4 && len != 7)) color = std::string(DEFAULT_MODE_COLOR);

  std::string ref = util::to_lower(text_of(value, "provider_ref"));
  if (!is_valid_ref(ref)) ref.clear();
  const std::string model = ref.empty() ? std::string() : text_of(value, "model");

  const Json& enabled = field(value, "enabled");
  const bool on = value.contains("enabled") ? util::truthy(enabled) : true;

  return Json{{"id", id},
              {"title", util::cp_cut(title, MODE_TITLE_MAXLEN)},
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
  if (!stored.is_array()) return _seed_voice_modes();
  Json out = Json::array();
  std::set<std::string> seen;
  for (const auto& item : stored) {
    auto mode = coerce_voice_mode(item);
    if (!mode) continue;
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
  for (const auto& m : configured_list(configured))
    if (m.is_object() && util::truthy(m.value("enabled", Json(true)))) out.push_back(m);
  return out;
}

std::optional<Json> voice_mode_get(std::string_view id, const Json& configured) {
  for (const auto& m : voice_modes_all(configured))
    if (m.is_object() && field(m, "id").is_string() && field(m, "id").get<std::string>() == id) return m;
  return std::nullopt;
}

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
  return voice_modes_enabled(configured).size() > 1;
}

ModeRouting mode_routing(const Json& mode, const Json& enhance) {
  const std::string ref = util::to_lower(util::trim(util::string_or_empty(field(mode, "provider_ref"))));
  if (!is_valid_ref(ref)) {
    const Json& provider = field(enhance, "provider");
    return {provider.is_string() ? provider.get<std::string>() : std::string("off"), std::nullopt};
  }
  const std::string model = util::trim(util::string_or_empty(field(mode, "model")));
  return {ref, model.empty() ? std::nullopt : std::optional<std::string>(model)};
}

bool _mode_provider_configured(const Json& mode, const Json& enhance) {
  if (!mode.is_object()) return true;
  if (util::string_or_empty(field(mode, "id")) == PLAIN_MODE_ID) return true;
  std::string ref = util::to_lower(util::trim(util::string_or_empty(field(mode, "provider_ref"))));
  if (!is_valid_ref(ref)) {
    ref = util::to_lower(util::trim(util::string_or_empty(field(enhance, "provider"))));
    if (ref.empty()) ref = "off";
  }
  return text_enhance::provider_configured(enhance, ref);
}

QIcon _mode_swatch(std::string_view color, int size) {
  const int s = std::max(8, size);
  QImage image(s, s, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(QString::fromUtf8(color.data(), static_cast<qsizetype>(color.size()))));
    const double r = 0.3 * s;
    p.drawRoundedRect(QRectF(1, 1, s - 2, s - 2), r, r);
  }
  return QIcon(QPixmap::fromImage(image));
}

std::string _new_mode_id() { return "m_" + uuid_prefix8(); }

// ---- Per-app profiles -----------------------------------------------------------------------

namespace {

// A stored string field, trimmed and cut; a value of another type counts as empty.
std::string str_field(const Json& map, std::string_view key, std::size_t maxlen) {
  return util::cp_cut(util::trim(util::string_or_empty(field(map, key))), maxlen);
}

std::string on_off(const Json& map, std::string_view key) {
  std::string v = util::to_lower(util::trim(util::string_or_empty(field(map, key))));
  return (v == "on" || v == "off") ? v : std::string();
}

bool enabled_flag(const Json& profile) {
  if (!profile.is_object() || !profile.contains("enabled")) return true;
  return util::truthy(profile["enabled"]);
}

bool ends_with_ci(const std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return util::to_lower(s.substr(s.size() - suffix.size())) == suffix;
}

// The first character in its full upper-case form.
std::string upper_first(const std::string& s) {
  if (s.empty()) return s;
  const QString q = QString::fromStdString(s);
  const qsizetype first = q.at(0).isHighSurrogate() && q.size() > 1 ? 2 : 1;
  return (q.left(first).toUpper() + q.mid(first)).toStdString();
}

}  // namespace

std::vector<AfterInsertPreset> after_insert_presets(OsKind os) {
  const bool mac = os == OsKind::MacOS;
  return {
      {"Do nothing", ""},
      {"Press Enter  (send / run)", "<enter>"},
      {mac ? "Cmd + Enter" : "Ctrl + Enter", mac ? "<cmd>+<enter>" : "<ctrl>+<enter>"},
      {"Shift + Enter", "<shift>+<enter>"},
      {"Tab", "<tab>"},
  };
}

Json normalize_match(const Json& value) {
  std::string platform = util::to_lower(util::trim(util::string_or_empty(field(value, "platform"))));
  if (std::find(KNOWN_PLATFORMS.begin(), KNOWN_PLATFORMS.end(), platform) == KNOWN_PLATFORMS.end()) platform.clear();
  return Json{{"app_id", util::to_lower(util::trim(util::string_or_empty(field(value, "app_id"))))},
              {"platform", platform},
              {"label", str_field(value, "label", MATCH_LABEL_MAXLEN)}};
}

Json normalize_override(const Json& value) {
  return Json{{"voice_mode", str_field(value, "voice_mode", OVERRIDE_VOICE_MODE_MAXLEN)},
              {"cleanup", on_off(value, "cleanup")},
              {"vocab", on_off(value, "vocab")},
              {"after_insert", str_field(value, "after_insert", AFTER_INSERT_MAXLEN)},
              {"after_insert_label", str_field(value, "after_insert_label", AFTER_INSERT_LABEL_MAXLEN)},
              {"after_insert_seq", str_field(value, "after_insert_seq", AFTER_INSERT_SEQ_MAXLEN)}};
}

std::optional<Json> coerce_profile(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const std::string id = util::trim(util::string_or_empty(field(value, "id")));
  if (id.empty()) return std::nullopt;
  std::string name = str_field(value, "name", PROFILE_NAME_MAXLEN);
  if (name.empty()) name = std::string(DEFAULT_PROFILE_NAME);
  return Json{{"id", id},
              {"name", name},
              {"enabled", enabled_flag(value)},
              {"match", normalize_match(field(value, "match"))},
              {"override", normalize_override(field(value, "override"))}};
}

Json load(const Json& value) {
  Json out = Json::array();
  if (!value.is_array()) return out;
  std::set<std::string> seen;
  for (const auto& item : value) {
    auto profile = coerce_profile(item);
    if (!profile || !seen.insert((*profile)["id"].get<std::string>()).second) continue;
    out.push_back(std::move(*profile));
  }
  return out;
}

Json resolve(const Json& profile) {
  return normalize_override(profile.is_object() ? field(profile, "override") : kNull);
}

Json resolve(const std::optional<Json>& profile) { return resolve(profile ? *profile : kNull); }

std::optional<MatchContext> context_from_app(const std::optional<AppIdentity>& app) {
  if (!app) return std::nullopt;
  MatchContext ctx{util::to_lower(util::trim(app->app_id)), util::to_lower(util::trim(app->platform)), util::trim(app->name),
                   util::trim(app->title)};
  if (ctx.app_id.empty()) return std::nullopt;
  return ctx;
}

std::optional<MatchContext> context_from_app(const MatchContext& in) {
  MatchContext ctx{util::to_lower(util::trim(in.app_id)), util::to_lower(util::trim(in.platform)), util::trim(in.name),
                   util::trim(in.title)};
  if (ctx.app_id.empty()) return std::nullopt;
  return ctx;
}

bool rule_matches(const Json& rule_in, const MatchContext& ctx) {
  const Json rule = normalize_match(rule_in);
  const std::string& app_id = rule["app_id"].get_ref<const std::string&>();
  const std::string& platform = rule["platform"].get_ref<const std::string&>();
  if (app_id.empty() || app_id != ctx.app_id) return false;
  return platform.empty() || platform == ctx.platform;
}

std::optional<Json> match(const MatchContext& ctx_in, const Json& profiles) {
  const auto ctx = context_from_app(ctx_in);
  if (!ctx || !profiles.is_array()) return std::nullopt;
  for (const auto& p : profiles) {
    if (!p.is_object() || !enabled_flag(p)) continue;
    if (rule_matches(field(p, "match"), *ctx)) return p;
  }
  return std::nullopt;
}

std::optional<Json> match(const std::optional<AppIdentity>& app, const Json& profiles) {
  const auto ctx = context_from_app(app);
  if (!ctx) return std::nullopt;
  return match(*ctx, profiles);
}

std::string context_label(const AppIdentity& app) {
  const std::string name = util::trim(app.name);
  const std::string app_id = util::trim(app.app_id);
  if (!name.empty() && !app_id.empty() && util::to_lower(name) != util::to_lower(app_id))
    return name + " \u2014 " + app_id;
  return !name.empty() ? name : app_id;
}

std::string suggest_name(const AppIdentity& app) {
  const std::string name = util::trim(app.name);
  if (!name.empty()) return util::cp_cut(name, PROFILE_NAME_MAXLEN);
  std::string id = util::trim(app.app_id);
  if (ends_with_ci(id, ".exe") || ends_with_ci(id, ".app")) id.resize(id.size() - 4);
  if (auto dot = id.rfind('.'); dot != std::string::npos) id = id.substr(dot + 1);
  return util::cp_cut(upper_first(id), PROFILE_NAME_MAXLEN);
}

Json match_from_app(const AppIdentity& app) {
  return normalize_match(Json{{"app_id", app.app_id}, {"platform", app.platform}, {"label", context_label(app)}});
}

}  // namespace vv::profiles
