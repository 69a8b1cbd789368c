// How a per-app profile shapes one dictation: capture at take start, effective settings, the
// text passes, the history meta and the after-insert key (through a scripted desktop).
#include "veltrinvoice/app/button/dictation_profile.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <stdexcept>

#include "support/fake_winsys.h"
#include "support/gui_app.h"
#include "support/test_env.h"

using vv::util::Json;
namespace app = vv::app;
namespace pr = vv::profiles;
using vv::winsys::AppIdentity;

namespace {

AppIdentity identity(const std::string& app_id, const std::string& name = "") {
  AppIdentity a;
  a.platform = "x11";
  a.app_id = app_id;
  a.name = name;
  return a;
}

// A backend that reports a scripted foreground application and counts the questions.
class ForegroundBackend : public vv::winsys::WindowSystem {
 public:
  std::optional<AppIdentity> answer = identity("slack");
  bool fail = false;
  int asked = 0;
  std::optional<AppIdentity> foreground_app() override {
    ++asked;
    if (fail) throw std::runtime_error("display went away");
    return answer;
  }
};

Json ov(Json fields) { return pr::normalize_override(fields); }

Json bound_profiles() {
  return pr::load(Json::array({Json{{"id", "p_1"}, {"name", "Chat"}, {"match", {{"app_id", "slack"}}},
                                    {"override", {{"after_insert", "<enter>"}, {"cleanup", "off"}}}}}));
}

}  // namespace

TEST(DictationProfile, IdentityIsCapturedOnlyWhenSomethingUsesIt) {
  ForegroundBackend backend;
  app::DictationSettings s;
  EXPECT_FALSE(app::_capture_profile_ctx(s, &backend));
  // Unbound or disabled profiles and an inert output-action block ask nothing.
  s.profiles = pr::load(Json::array({Json{{"id", "a"}, {"match", {{"app_id", ""}}}},
                                     Json{{"id", "b"}, {"enabled", false}, {"match", {{"app_id", "slack"}}}}}));
  EXPECT_FALSE(app::_profiles_enabled_any(s.profiles));
  EXPECT_FALSE(app::_capture_profile_ctx(s, &backend));
  EXPECT_EQ(backend.asked, 0);

  s.profiles = bound_profiles();
  EXPECT_TRUE(app::_profiles_enabled_any(s.profiles));
  EXPECT_EQ(app::_capture_profile_ctx(s, &backend), identity("slack"));

  // An active output-action route alone is reason enough (its {{app}} needs the identity).
  s.profiles = Json::array();
  s.output_actions = vv::output_actions::normalize(
      {{"definitions", {{"a_1", {{"type", "append_file"}}}}}, {"default", {{"chain", Json::array({"a_1"})}}}});
  EXPECT_EQ(app::_capture_profile_ctx(s, &backend), identity("slack"));
  EXPECT_EQ(backend.asked, 2);

  backend.fail = true;
  EXPECT_FALSE(app::_capture_profile_ctx(s, &backend));

  // Without a backend given, the session's backend answers.
  auto installed = std::make_shared<ForegroundBackend>();
  installed->answer = identity("code");
  vv::winsys::detail::install(installed);
  EXPECT_EQ(app::_capture_profile_ctx(s), identity("code"));
  vv::winsys::reset_cache();
}

TEST(DictationProfile, MatchedOverrideOfTheTake) {
  const Json profiles = bound_profiles();
  EXPECT_EQ(app::_profile_for(identity("slack"), profiles).value()["id"], "p_1");
  EXPECT_FALSE(app::_profile_for(std::nullopt, profiles));
  EXPECT_EQ(app::_profile_override_for(identity("SLACK"), profiles)["after_insert"], "<enter>");
  EXPECT_EQ(app::_profile_override_for(identity("other"), profiles), pr::resolve(std::nullopt));
}

TEST(DictationProfile, EffectiveSettings) {
  const Json global_off{{"strength", "OFF"}, {"remove_risky_fillers", false}, {"custom_enabled", true}, {"custom_rules", "x => y"}};
  const Json global_light{{"strength", "light"}};
  EXPECT_EQ(app::_profile_cleanup_cfg(ov({{"cleanup", "on"}}), global_off)["strength"], "light");
  EXPECT_EQ(app::_profile_cleanup_cfg(ov({{"cleanup", "on"}}), global_off)["custom_rules"], "x => y");
  EXPECT_EQ(app::_profile_cleanup_cfg(ov({{"cleanup", "on"}}), global_light)["strength"], "light");
  EXPECT_EQ(app::_profile_cleanup_cfg(ov({{"cleanup", "off"}}), global_light)["strength"], "off");
  EXPECT_EQ(app::_profile_cleanup_cfg(ov({}), global_off), global_off);
  EXPECT_EQ(app::_profile_cleanup_cfg(Json(), global_off), global_off);

  const Json vocab{{"enabled", true}, {"fuzzy", true}, {"terms", "API"}};
  EXPECT_EQ(app::_profile_vocab_cfg(ov({{"vocab", "off"}}), vocab),
            (Json{{"enabled", false}, {"fuzzy", true}, {"terms", "API"}}));
  EXPECT_EQ(app::_profile_vocab_cfg(ov({{"vocab", "on"}}), Json{{"enabled", false}})["enabled"], true);
  EXPECT_EQ(app::_profile_vocab_cfg(ov({}), vocab), vocab);

  const Json modes = pr::load_voice_modes(
      {{"voice_modes", Json::array({Json{{"id", "polish"}, {"title", "Polish"}},
                                    Json{{"id", "quiet"}, {"title", "Quiet"}, {"enabled", false}}})}});
  struct Case {
    Json ov;
    Json selected;
    const char* want;
  } cases[] = {
      {ov({{"voice_mode", "raw"}}), "polish", "voice"},
      {ov({{"voice_mode", "polish"}}), "voice", "polish"},
      {ov({{"voice_mode", "quiet"}}), "voice", "quiet"},        // a pinned mode applies even when hidden from the menu
      {ov({{"voice_mode", "deleted"}}), "polish", "polish"},    // a deleted pin falls back to the selection
      {ov({}), "polish", "polish"},
      {Json(), "quiet", "voice"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::_profile_voice_mode(c.ov, modes, c.selected)["id"], c.want) << c.ov.dump() << c.selected;
}

TEST(DictationProfile, TextPassesRunInOrder) {
  app::DictationSettings s;
  s.cleanup = {{"strength", "off"}, {"remove_risky_fillers", false}, {"custom_enabled", false}, {"custom_rules", ""}};
  s.vocab = {{"enabled", true}, {"fuzzy", false}, {"terms", "gonna = going to"}};
  const Json inherit = ov({});
  struct Case {
    const char* name;
    Json ov;
    std::string text;
    std::string want;
  } cases[] = {
      // Clean-up off globally: no filler removal and no capitalisation; vocabulary still runs.
      {"inherit", inherit, "um gonna ship it. it works  \n", "um going to ship it. it works"},
      // "on" lifts the strength to light: fillers go, sentences are capitalised, then vocabulary.
      {"cleanup on", ov({{"cleanup", "on"}}), "um so we are gonna ship it. it works", "So we are going to ship it. It works"},
      // Capitalisation belongs to clean-up, which runs before the vocabulary pass.
      {"vocab after caps", ov({{"cleanup", "on"}}), "gonna go.", "going to go."},
      {"vocab off", ov({{"cleanup", "on"}, {"vocab", "off"}}), "um gonna go", "Gonna go"},
      {"blank", inherit, " \t\n ", ""},
      {"empty", inherit, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(app::_apply_text_overrides(c.text, c.ov, s), c.want) << c.name;

  // Clean-up "off" still runs the user's own rules when they are on (and then capitalises);
  // the rules run before the vocabulary pass ("going to" would become "will" the other way round).
  s.cleanup = {{"strength", "light"}, {"custom_enabled", true}, {"custom_rules", "going to => will"}};
  EXPECT_EQ(app::_apply_text_overrides("um we are gonna win", ov({{"cleanup", "off"}}), s), "Um we are going to win");
  EXPECT_EQ(app::_apply_text_overrides("um we are going to win", ov({{"cleanup", "off"}}), s), "Um we are will win");

  // The language: the configured one, else the recorder's last one, else English.
  s.cleanup = {{"strength", "light"}};
  s.vocab = {{"enabled", false}};
  EXPECT_EQ(app::_apply_text_overrides("\xC3\xA4h das geht", inherit, s, "de"), "Das geht");
  EXPECT_EQ(app::_apply_text_overrides("\xC3\xA4h das geht", inherit, s), "\xC3\x84h das geht");
  s.language = "de";
  EXPECT_EQ(app::_apply_text_overrides("\xC3\xA4h das geht", inherit, s, "en"), "Das geht");
}

TEST(DictationProfile, HistoryMeta) {
  app::DictationSettings s;
  s.cleanup = {{"strength", "off"}};
  s.vocab = {{"enabled", false}};
  Json block = ov({{"cleanup", "on"}, {"vocab", "on"}});
  block["_profile_name"] = "Chat";
  EXPECT_EQ(app::_build_dictation_meta(block, s),
            (Json{{"cleanup", true}, {"vocab", true}, {"profile", "Chat"}, {"actions", Json::array()}}));
  EXPECT_EQ(app::_build_dictation_meta(Json(), s),
            (Json{{"cleanup", false}, {"vocab", false}, {"profile", ""}, {"actions", Json::array()}}));
  s.cleanup = {{"strength", "off"}, {"custom_enabled", true}, {"custom_rules", "foo => bar"}};
  EXPECT_TRUE(app::_build_dictation_meta(ov({{"cleanup", "off"}}), s)["cleanup"]);
}

TEST(DictationProfile, NewProfileIds) {
  const std::string id = app::_new_profile_id();
  ASSERT_EQ(id.size(), 10u);
  EXPECT_EQ(id.substr(0, 2), "p_");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
}

TEST(DictationProfileAfterInsert, SentAfterALandedPasteOnly) {
  ASSERT_NE(vv::test::gui_app(), nullptr);
  vv::test::FakeDesktop desk;
  Json block = ov({{"after_insert", "<ctrl>+<enter>"}});

  QElapsedTimer clock;
  clock.start();
  app::_send_profile_after_insert(block, vv::PasteOutcome::PASTED);
  block["after_insert"] = "<tab>";  // the combo was fixed when the timer started
  EXPECT_TRUE(desk.keyboard->events.empty());
  ASSERT_TRUE(vv::test::wait_until(
      [&] {
        QCoreApplication::processEvents();
        return desk.keyboard->events.size() == 4;
      },
      5));
  EXPECT_GE(clock.elapsed(), 200);
  EXPECT_EQ(desk.keyboard->events, (std::vector<std::string>{"down:<ctrl>", "down:<enter>", "up:<enter>", "up:<ctrl>"}));

  // No outcome: the caller established that the text landed.
  desk.keyboard->events.clear();
  app::_send_profile_after_insert(ov({{"after_insert", "<enter>"}}), std::nullopt, nullptr, 10);
  ASSERT_TRUE(vv::test::wait_until(
      [&] {
        QCoreApplication::processEvents();
        return !desk.keyboard->events.empty();
      },
      5));

  // Clipboard only, a failed paste, or no combo: nothing is pressed.
  desk.keyboard->events.clear();
  for (auto outcome : {vv::PasteOutcome::NO_TARGET, vv::PasteOutcome::FAILED, vv::PasteOutcome::UNAVAILABLE,
                       vv::PasteOutcome::BLOCKED_ELEVATED})
    app::_send_profile_after_insert(ov({{"after_insert", "<enter>"}}), outcome, nullptr, 0);
  app::_send_profile_after_insert(ov({}), vv::PasteOutcome::PASTED, nullptr, 0);
  app::_send_profile_after_insert(Json(), std::nullopt, nullptr, 0);
  QTest::qWait(100);
  EXPECT_TRUE(desk.keyboard->events.empty());

  // A timer owned by an object that is gone fires nothing.
  {
    QObject owner;
    app::_send_profile_after_insert(ov({{"after_insert", "<enter>"}}), vv::PasteOutcome::PASTED, &owner, 20);
  }
  QTest::qWait(100);
  EXPECT_TRUE(desk.keyboard->events.empty());
}
