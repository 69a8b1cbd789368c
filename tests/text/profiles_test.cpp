// Per-app profiles: normalisation, first-match rules, labels and name suggestions.
#include "veltrinvoice/text/profiles.h"

#include <gtest/gtest.h>

namespace pr = vv::profiles;
using vv::util::Json;
using vv::winsys::AppIdentity;

namespace {

Json profile(const std::string& id, const std::string& app_id, Json extra = Json::object()) {
  Json p{{"id", id}, {"name", "P " + id}, {"match", {{"app_id", app_id}}}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

AppIdentity app(const std::string& app_id, const std::string& platform = "x11", const std::string& name = "") {
  AppIdentity a;
  a.app_id = app_id;
  a.platform = platform;
  a.name = name;
  return a;
}

std::string matched_id(const std::optional<Json>& p) { return p ? (*p)["id"].get<std::string>() : "-"; }

}  // namespace

TEST(Profiles, NormalisationTable) {
  const Json loaded = pr::load(Json::array({
      Json{{"id", " p_1 "}, {"name", "   "}, {"match", {{"app_id", " Slack.EXE "}, {"platform", "MAC "}, {"label", std::string(100, 'l')}}},
           {"override", {{"voice_mode", std::string(70, 'v')}, {"cleanup", " ON "}, {"vocab", "maybe"},
                         {"after_insert", " <enter> "}, {"after_insert_label", std::string(50, 'a')},
                         {"after_insert_seq", std::string(90, 's')}, {"unknown", 1}}}},
      Json{{"id", "p_1"}, {"name", "duplicate"}},
      Json{{"name", "no id"}},
      Json{{"id", 7}, {"name", "numeric id"}},
      "not a map",
      Json{{"id", "p_2"}, {"name", std::string(50, 'N')}, {"enabled", false}, {"match", "junk"}, {"override", 5}},
      Json{{"id", "p_3"}, {"match", {{"platform", "linux"}, {"app_id", 42}}}},
  }));
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[0], (Json{{"id", "p_1"}, {"name", "Untitled profile"}, {"enabled", true},
                             {"match", {{"app_id", "slack.exe"}, {"platform", "mac"}, {"label", std::string(80, 'l')}}},
                             {"override", {{"voice_mode", std::string(60, 'v')}, {"cleanup", "on"}, {"vocab", ""},
                                           {"after_insert", "<enter>"}, {"after_insert_label", std::string(40, 'a')},
                                           {"after_insert_seq", std::string(80, 's')}}}}));
  EXPECT_EQ(loaded[1]["name"], std::string(40, 'N'));
  EXPECT_EQ(loaded[1]["enabled"], false);
  EXPECT_EQ(loaded[1]["match"], (Json{{"app_id", ""}, {"platform", ""}, {"label", ""}}));
  EXPECT_EQ(loaded[1]["override"], pr::resolve(std::nullopt));
  EXPECT_EQ(loaded[2]["match"]["platform"], "");  // an unknown platform means any
  EXPECT_EQ(loaded[2]["match"]["app_id"], "");
  EXPECT_EQ(pr::load(loaded), loaded);
  EXPECT_EQ(pr::load(Json{{"id", "x"}}), Json::array());

  // A profile pinning a mode is stored as it is; resolving reads the override block again.
  EXPECT_EQ(pr::resolve(loaded[0])["cleanup"], "on");
  EXPECT_EQ(pr::resolve(Json("no profile")), pr::normalize_override(Json()));
}

TEST(Profiles, FirstEnabledMatchWins) {
  Json list = pr::load(Json::array({
      profile("early", "slack.exe"),
      profile("late", "Slack.EXE"),
      profile("mac_only", "code", {{"match", {{"app_id", "code"}, {"platform", "mac"}}}}),
      profile("any_code", "code"),
      profile("unbound", ""),
      profile("off", "term", {{"enabled", false}}),
  }));
  struct Case {
    std::optional<AppIdentity> app;
    std::string want;
  } cases[] = {
      {app("slack.exe", "win"), "early"},
      {app("  SLACK.exe ", "win"), "early"},
      {app("code", "win"), "any_code"},
      {app("code", " MAC "), "mac_only"},
      {app("term"), "-"},
      {app(""), "-"},
      {std::nullopt, "-"},
      {app("other"), "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(matched_id(pr::match(c.app, list)), c.want) << (c.app ? c.app->app_id : "none");
  list[0]["enabled"] = false;
  EXPECT_EQ(matched_id(pr::match(app("slack.exe", "win"), list)), "late");
  // Junk lists and junk items never match and never fail.
  EXPECT_FALSE(pr::match(app("slack.exe"), Json("junk")));
  EXPECT_EQ(matched_id(pr::match(app("code"), Json::array({5, "x", profile("raw", "code")}))), "raw");
  // A context is accepted in place of an identity.
  EXPECT_EQ(matched_id(pr::match(pr::MatchContext{" Slack.exe ", "win", "", ""}, list)), "late");
  EXPECT_FALSE(pr::match(pr::MatchContext{"", "win", "Slack", ""}, list));
}

TEST(Profiles, ContextRules) {
  AppIdentity a = app(" Code.EXE ", " X11 ", " Visual Studio Code ");
  a.title = "  main.cpp  ";
  EXPECT_EQ(pr::context_from_app(a), (pr::MatchContext{"code.exe", "x11", "Visual Studio Code", "main.cpp"}));
  EXPECT_FALSE(pr::context_from_app(app("   ")));
  EXPECT_FALSE(pr::context_from_app(std::nullopt));
  EXPECT_TRUE(pr::rule_matches({{"app_id", "CODE.exe"}}, *pr::context_from_app(a)));
  EXPECT_FALSE(pr::rule_matches({{"app_id", "code.exe"}, {"platform", "win"}}, *pr::context_from_app(a)));
  EXPECT_FALSE(pr::rule_matches(Json("junk"), *pr::context_from_app(a)));
}

TEST(Profiles, LabelsAndSuggestions) {
  struct Case {
    AppIdentity app;
    std::string label;
    std::string name;
  } cases[] = {
      {app("code", "x11", "Code"), "Code", "Code"},
      {app("code.exe", "win", "Visual Studio Code"), "Visual Studio Code \u2014 code.exe", "Visual Studio Code"},
      {app("vendor.tool.Notes.app", "mac"), "vendor.tool.Notes.app", "Notes"},
      {app("code.exe", "win"), "code.exe", "Code"},
      {app("com.apple.Safari", "mac"), "com.apple.Safari", "Safari"},
      {app("TOOL.APP"), "TOOL.APP", "TOOL"},
      {app("\xC3\x9F" "ig.exe"), "\xC3\x9F" "ig.exe", "SSig"},
      {app("", "x11", "  Only Name "), "Only Name", "Only Name"},
      {app("x", "x11", std::string(50, 'n')), std::string(50, 'n') + " \u2014 x", std::string(40, 'n')},
      {app(""), "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pr::context_label(c.app), c.label) << c.app.app_id;
    EXPECT_EQ(pr::suggest_name(c.app), c.name) << c.app.app_id;
  }
  EXPECT_EQ(pr::match_from_app(app("Code.exe", "WIN", "Visual Studio Code")),
            (Json{{"app_id", "code.exe"}, {"platform", "win"}, {"label", "Visual Studio Code \u2014 Code.exe"}}));
  EXPECT_EQ(pr::match_from_app(app("terminal", "beos"))["platform"], "");
  EXPECT_EQ(pr::match_from_app(app("", "x11", "Unknown"))["app_id"], "");
}

TEST(Profiles, AfterInsertPresets) {
  const auto other = pr::after_insert_presets(vv::OsKind::Other);
  ASSERT_EQ(other.size(), 5u);
  EXPECT_EQ(other[0], (pr::AfterInsertPreset{"Do nothing", ""}));
  EXPECT_EQ(other[1], (pr::AfterInsertPreset{"Press Enter  (send / run)", "<enter>"}));
  EXPECT_EQ(other[2], (pr::AfterInsertPreset{"Ctrl + Enter", "<ctrl>+<enter>"}));
  EXPECT_EQ(pr::after_insert_presets(vv::OsKind::MacOS)[2], (pr::AfterInsertPreset{"Cmd + Enter", "<cmd>+<enter>"}));
  EXPECT_EQ(other[4].combo, "<tab>");
}
