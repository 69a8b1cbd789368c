// Voice modes: records, seeding, selection, routing and the menu swatch.
#include <gtest/gtest.h>

#include <QImage>

#include "support/gui_app.h"
#include "veltrinvoice/text/profiles.h"
#include "veltrinvoice/text/text_enhance.h"

namespace pr = vv::profiles;
using vv::util::Json;

namespace {

// Keys in extra are written after the defaults, so they replace them: mode("a", {{"title",
// "first"}}) ends up titled "first", not "Mode a".
Json mode(const std::string& id, Json extra = Json::object()) {
  Json m{{"id", id}, {"title", "Mode " + id}};
  for (auto& [k, v] : extra.items()) m[k] = v;
  return m;
}

// Keeps the list's order, so comparing the result checks order and count as well as membership.
std::vector<std::string> ids(const Json& modes) {
  std::vector<std::string> out;
  for (const auto& m : modes) out.push_back(m["id"]);
  return out;
}

}  // namespace

TEST(VoiceModes, CoercionTable) {
  // Each of these is refused outright: a value that is not an object, the id "voice" (taken by the
  // built-in plain mode), an id or title that is blank once trimmed, and a null id.
  EXPECT_FALSE(pr::coerce_voice_mode("polish"));
  EXPECT_FALSE(pr::coerce_voice_mode(mode("voice")));
  EXPECT_FALSE(pr::coerce_voice_mode(mode(" ")));
  EXPECT_FALSE(pr::coerce_voice_mode(Json{{"id", "x"}, {"title", "  "}}));
  EXPECT_FALSE(pr::coerce_voice_mode(Json{{"id", nullptr}, {"title", "x"}}));

  // One record passes through all the normalising at once: id, title, instruction and model are
  // trimmed, the title is cut from 60 to 40 characters, the provider is lower-cased and the
  // unknown key "extra" is dropped. The colour and the enabled flag are absent here, so they come
  // back as their defaults.
  auto m = *pr::coerce_voice_mode(Json{{"id", " m_1 "}, {"title", std::string(60, 'T')}, {"instruction", "  Do it. "},
                                       {"provider_ref", "OpenAI "}, {"model", "  gpt-x "}, {"extra", 1},
                                       {"hotkey", {{"display", "Ctrl+1"}, {"combo", "<ctrl>+1"}}}});
  EXPECT_EQ(m, (Json{{"id", "m_1"}, {"title", std::string(40, 'T')}, {"color", "#4F8FF0"}, {"instruction", "Do it."},
                     {"enabled", true}, {"provider_ref", "openai"}, {"model", "gpt-x"},
                     {"hotkey", {{"display", "Ctrl+1"}, {"combo", "<ctrl>+1"}}}}));

  // A colour is kept, in its own letter case, when three or six characters follow the hash; the
  // characters themselves are not examined, as "#zzzzzz" shows. Anything else falls back to the
  // default blue and does not reject the mode.
  struct ColorCase {
    Json stored;
    const char* want;
  } colors[] = {{"#abc", "#abc"}, {" #A1B2C3 ", "#A1B2C3"}, {"#12345", "#4F8FF0"}, {"red", "#4F8FF0"},
                {nullptr, "#4F8FF0"}, {"#zzzzzz", "#zzzzzz"}};
  for (const auto& c : colors)
    EXPECT_EQ((*pr::coerce_voice_mode(mode("c", {{"color", c.stored}})))["color"], c.want) << c.stored.dump();

  // An unknown provider drops the model with it; a stored shortcut record is kept even when empty.
  m = *pr::coerce_voice_mode(mode("g", {{"provider_ref", "gemini"}, {"model", "g-1"}, {"enabled", 0},
                                        {"hotkey", {{"combo", ""}}}}));
  EXPECT_EQ(m["provider_ref"], "");
  EXPECT_EQ(m["model"], "");
  // The stored number 0 comes back as a real boolean.
  EXPECT_EQ(m["enabled"], false);
  EXPECT_EQ(m["hotkey"], (Json{{"display", ""}, {"combo", ""}}));
  // A shortcut that is not a record turns into one with an empty combo, so readers can index it
  // without checking its type.
  EXPECT_EQ((*pr::coerce_voice_mode(mode("n", {{"hotkey", "ctrl+1"}})))["hotkey"]["combo"], "");
}

TEST(VoiceModes, LoadingSeedsOnlyWithoutAList) {
  // None of these holds a list under "voice_modes", and the last is not even an object; all four
  // count as never saved and get the two presets.
  for (const Json& doc : {Json::object(), Json{{"voice_modes", "junk"}}, Json{{"voice_modes", nullptr}}, Json(5)}) {
    const Json modes = pr::load_voice_modes(doc);
    EXPECT_EQ(ids(modes), (std::vector<std::string>{"polish", "prompt"})) << doc.dump();
    EXPECT_EQ(modes[0]["instruction"], vv::text_enhance::POLISH_SYSTEM);
    EXPECT_EQ(modes[1]["color"], "#F59E0B");
    EXPECT_TRUE(pr::has_extra_voice_modes(modes));
  }
  // A stored empty list stays empty: removed presets do not come back.
  const Json none = pr::load_voice_modes({{"voice_modes", Json::array()}});
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(pr::has_extra_voice_modes(none));

  // Six entries shrink to two: the second "a" loses to the first, "voice" is reserved, the string
  // is no record and "b" has no title. "c" stays although disabled, because loading does not
  // filter on that flag.
  const Json modes = pr::load_voice_modes(
      {{"voice_modes", Json::array({mode("a", {{"title", "first"}}), mode("a", {{"title", "second"}}), mode("voice"),
                                    "a plain string", Json{{"id", "b"}}, mode("c", {{"enabled", false}})})}});
  EXPECT_EQ(ids(modes), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(modes[0]["title"], "first");
  // The plain mode is put in front here and is not part of the loaded list; the enabled view keeps
  // it and drops "c".
  EXPECT_EQ(ids(pr::voice_modes_all(modes)), (std::vector<std::string>{"voice", "a", "c"}));
  EXPECT_EQ(ids(pr::voice_modes_enabled(modes)), (std::vector<std::string>{"voice", "a"}));
}

TEST(VoiceModes, SelectionFallsBackToPlain) {
  const Json modes = pr::load_voice_modes({{"voice_modes", Json::array({mode("on"), mode("off", {{"enabled", false}})})}});
  struct Case {
    Json selected;
    const char* want;
  } cases[] = {{"on", "on"}, {" on ", "on"}, {"off", "voice"}, {"deleted", "voice"},
               {"voice", "voice"}, {"", "voice"}, {nullptr, "voice"}, {42, "voice"}};
  // Both functions must agree on the same id. A disabled mode is treated like a deleted one, and
  // text is trimmed before the lookup, so " on " still finds "on".
  for (const auto& c : cases) {
    EXPECT_EQ(pr::clamp_voice_mode(c.selected, modes), c.want) << c.selected.dump();
    EXPECT_EQ(pr::voice_mode_active(c.selected, modes)["id"], c.want) << c.selected.dump();
  }
  EXPECT_EQ(pr::voice_mode_active("off", modes), pr::VOICE_DEFAULT_MODE);
  // A lookup by id ignores the enabled flag, unlike the selection above, so a disabled mode can
  // still be fetched.
  EXPECT_EQ(pr::voice_mode_get("off", modes).value()["enabled"], false);
  EXPECT_FALSE(pr::voice_mode_get("nope", modes));
  // "voice" is answered without needing the list, so even a junk list gives the built-in record.
  EXPECT_EQ(pr::voice_mode_get("voice", Json("junk")).value(), pr::VOICE_DEFAULT_MODE);
}

TEST(VoiceModes, RoutingAndProviderCheck) {
  const Json ollama_global{{"provider", "ollama"}, {"ollama", {{"base_url", "http://127.0.0.1:11434/v1"}, {"model", "m"}}}};
  // An empty provider_ref inherits the global provider. The global model "m" is not copied into
  // the routing; no model means the mode has none of its own.
  EXPECT_EQ(pr::mode_routing(mode("a", {{"provider_ref", ""}}), ollama_global), (pr::ModeRouting{"ollama", std::nullopt}));
  EXPECT_EQ(pr::mode_routing(mode("a", {{"provider_ref", "claude"}, {"model", "   "}}), ollama_global),
            (pr::ModeRouting{"claude", std::nullopt}));
  EXPECT_EQ(pr::mode_routing(mode("a", {{"provider_ref", " Local "}, {"model", " repo/x "}}), ollama_global),
            (pr::ModeRouting{"local", "repo/x"}));
  // An unknown provider is treated as unset, and with no global provider either the result is
  // "off".
  EXPECT_EQ(pr::mode_routing(mode("a", {{"provider_ref", "bogus"}}), Json::object()), (pr::ModeRouting{"off", std::nullopt}));
  EXPECT_EQ(pr::mode_routing(pr::VOICE_DEFAULT_MODE, vv::text_enhance::DEFAULT_ENHANCE).provider, "off");

  const Json openai_no_key{{"provider", "openai"}, {"openai", {{"api_key", "  "}}}};
  const Json off{{"provider", "off"}};
  // The plain mode passes even with the provider off, and so does a value that is not a mode
  // record.
  EXPECT_TRUE(pr::_mode_provider_configured(pr::VOICE_DEFAULT_MODE, off));
  EXPECT_TRUE(pr::_mode_provider_configured(Json("junk"), off));
  const Json polish = pr::_seed_voice_modes()[0];
  // The preset follows the global provider, so the answer changes with the settings alone. A key
  // made only of spaces counts as missing.
  EXPECT_FALSE(pr::_mode_provider_configured(polish, openai_no_key));
  EXPECT_FALSE(pr::_mode_provider_configured(polish, off));
  EXPECT_FALSE(pr::_mode_provider_configured(polish, Json::object()));
  EXPECT_TRUE(pr::_mode_provider_configured(polish, ollama_global));
  // A mode's own provider decides over the global "off"; the local one passes with no key or other
  // settings.
  EXPECT_TRUE(pr::_mode_provider_configured(mode("l", {{"provider_ref", "local"}}), off));
  EXPECT_TRUE(pr::_mode_provider_configured(mode("k", {{"provider_ref", "claude"}}),
                                            {{"claude", {{"api_key", "sk-ant"}}}}));
}

TEST(VoiceModes, NewIdsAndSwatch) {
  const std::string id = pr::_new_mode_id();
  ASSERT_EQ(id.size(), 10u);
  EXPECT_EQ(id.substr(0, 2), "m_");
  // The search starts at index 2 to skip the "m_" prefix, leaving eight characters that must be
  // lower-case hex digits.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  EXPECT_NE(id, pr::_new_mode_id());

  // Pixmaps need a running GUI application, so this has to come before the first swatch.
  ASSERT_NE(vv::test::gui_app(), nullptr);
  // An icon does not enlarge its pixmap to fit a request, so getting 8 x 8 back shows that the
  // requested size 4 was raised to at least 8.
  const QImage small = pr::_mode_swatch("#22C55E", 4).pixmap(QSize(8, 8)).toImage();
  EXPECT_EQ(small.size(), QSize(8, 8));
  const QImage img = pr::_mode_swatch("#22C55E", 20).pixmap(QSize(20, 20)).toImage();
  ASSERT_EQ(img.size(), QSize(20, 20));
  EXPECT_EQ(QColor(img.pixel(10, 10)), QColor("#22C55E"));
  EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);  // transparent outside the rounded square
}
