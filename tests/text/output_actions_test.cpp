// Output actions, the pure half: normalising stored blocks, routes, templates, hosts,
// summaries, presets and the secret sweep.
#include "veltrinvoice/text/output_actions.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_keystores.h"
#include "support/test_env.h"
#include "veltrinvoice/core/config.h"
#include "veltrinvoice/core/secret_store.h"
#include "veltrinvoice/util/json_text.h"

namespace oa = vv::output_actions;
using vv::util::Json;

namespace {

Json webhook(Json extra = Json::object()) {
  Json d{{"type", "webhook"}, {"url", "https://hooks.example.com/x"}};
  for (auto& [k, v] : extra.items()) d[k] = v;
  return d;
}

Json block_with(Json definitions, Json def_route = Json::object(), Json by_mode = Json::object()) {
  return Json{{"definitions", definitions}, {"default", def_route}, {"by_mode", by_mode}};
}

}  // namespace

// ---- Definitions ------------------------------------------------------------------------------

TEST(OutputActionsNormalize, JunkBlocksAreInert) {
  for (const Json& junk : {Json(), Json(3), Json("x"), Json::array(), Json::object(),
                           Json{{"definitions", "nope"}, {"default", 5}, {"by_mode", Json::array()}}}) {
    SCOPED_TRACE(junk.dump());
    EXPECT_EQ(oa::normalize(junk), oa::DEFAULT_OUTPUT_ACTIONS);
    EXPECT_FALSE(oa::any_active(junk));
  }
}

TEST(OutputActionsNormalize, DefinitionsKeepOrderLimitAndFirstOfEachId) {
  Json defs = Json::object();
  for (int i = 0; i < 33; ++i) defs["a_" + std::to_string(100 + i)] = Json{{"type", "append_file"}};
  Json block = oa::normalize(block_with(defs));
  ASSERT_EQ(block["definitions"].size(), oa::MAX_DEFINITIONS);
  EXPECT_EQ(block["definitions"].begin().key(), "a_100");
  EXPECT_FALSE(block["definitions"].contains("a_132"));

  // Keys that trim to the same id: the first wins; bad types and non-maps are dropped.
  Json dupes{{" a_1 ", {{"type", "command"}, {"label", "first"}}},
             {"a_1", {{"type", "webhook"}, {"label", "second"}}},
             {"a_2", {{"type", "ftp"}}},
             {"a_3", "not a map"},
             {"  ", {{"type", "command"}}},
             {"a_4", {{"type", " WEBHOOK "}, {"id", "ignored"}}}};
  block = oa::normalize(block_with(dupes));
  EXPECT_EQ(oa::definition_ids(block), (std::vector<std::string>{"a_1", "a_4"}));
  EXPECT_EQ(block["definitions"]["a_1"]["label"], "first");
  EXPECT_EQ(block["definitions"]["a_4"]["id"], "a_4");
  EXPECT_EQ(block["definitions"]["a_4"]["type"], "webhook");
}

TEST(OutputActionsNormalize, FieldDefaultsLimitsAndTypes) {
  // A half-filled definition of each type survives with every default.
  EXPECT_EQ(*oa::coerce_action("a_1", {{"type", "append_file"}}),
            (Json{{"id", "a_1"}, {"type", "append_file"}, {"label", "Append to file"}, {"path", ""}, {"line", "{{text}}"}}));
  EXPECT_EQ(*oa::coerce_action("a_2", {{"type", "webhook"}}),
            (Json{{"id", "a_2"}, {"type", "webhook"}, {"label", "Webhook"}, {"url", ""}, {"method", "POST"},
                  {"body", R"({"text": "{{text}}"})"}, {"service", ""}, {"headers", Json::object()}, {"auth", ""},
                  {"timeout_s", 10}}));
  EXPECT_EQ(*oa::coerce_action("a_3", {{"type", "command"}}),
            (Json{{"id", "a_3"}, {"type", "command"}, {"label", "Run command"}, {"program", ""},
                  {"argv", Json::array()}, {"stdin_text", true}, {"timeout_s", 10}, {"enabled", false},
                  {"confirmed_sig", ""}}));
  EXPECT_FALSE(oa::coerce_action("", {{"type", "command"}}));
  EXPECT_EQ((*oa::coerce_action(std::string(70, 'x'), {{"type", "command"}}))["id"], std::string(64, 'x'));

  // Over-long fields are cut (in characters), other types count as empty.
  Json d = *oa::coerce_action("a", webhook({{"label", std::string(60, 'L')},
                                             {"url", std::string(3000, 'u')},
                                             {"body", "  " + std::string(20000, 'b')},
                                             {"auth", std::string(5000, 'k')},
                                             {"service", " SLACK-" + std::string(40, 's')},
                                             {"method", " put "}}));
  EXPECT_EQ(d["label"], std::string(40, 'L'));
  EXPECT_EQ(d["url"].get<std::string>().size(), oa::URL_MAXLEN);
  EXPECT_EQ(d["body"], std::string(16000, 'b'));
  EXPECT_EQ(d["auth"].get<std::string>().size(), oa::AUTH_MAXLEN);
  EXPECT_EQ(d["service"], "slack-" + std::string(26, 's'));
  EXPECT_EQ(d["method"], "PUT");
  d = *oa::coerce_action("a", webhook({{"method", "CONNECT"}, {"label", 5}, {"url", Json::array({"x"})}}));
  EXPECT_EQ(d["method"], "POST");
  EXPECT_EQ(d["label"], "Webhook");
  EXPECT_EQ(d["url"], "");
  d = *oa::coerce_action("a", {{"type", "append_file"}, {"label", "Tagebuch \xC3\xA4" + std::string(50, 'x')}});
  EXPECT_EQ(d["label"], "Tagebuch \xC3\xA4" + std::string(30, 'x'));
}

TEST(OutputActionsNormalize, TimeoutsConvertAndClamp) {
  struct Case {
    const char* type;
    Json stored;
    std::int64_t want;
  } cases[] = {
      {"webhook", 90, 60},     {"webhook", "abc", 10}, {"webhook", 1, 3},       {"webhook", "12.7", 12},
      {"webhook", 12.9, 12},   {"webhook", nullptr, 10}, {"webhook", "1e400", 10}, {"webhook", Json::array(), 10},
      {"command", 0, 1},       {"command", 500, 120},  {"command", " 7 ", 7},   {"command", -3.5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.stored.dump());
    EXPECT_EQ((*oa::coerce_action("a", {{"type", c.type}, {"timeout_s", c.stored}}))["timeout_s"], c.want);
  }
}

TEST(OutputActionsNormalize, HeadersAreFilteredAndAuthorizationMovesIntoAuth) {
  Json headers = {{"X-Note", "line one\r\nInjected: yes"},
                  {"Host", "evil.example"},
                  {"connection", "close"},
                  {"Content-Length", "5"},
                  {"TRANSFER-ENCODING", "chunked"},
                  {"authorization", "Bearer tok123"},
                  {"X Bad", "space in name"},
                  {"X_Under", "underscore"},
                  {"X:Colon", "colon"},
                  {"X-CRLF\r\n", "name with a line break"},
                  {"Caf\xC3\xA9", "non-ASCII name"},
                  {"X-Empty", "  \t "},
                  {"X-Num", 42},
                  {"x-case", "lower"},
                  {"X-CASE", "upper"},
                  {"X-Long", std::string(2000, 'v')}};
  Json d = *oa::coerce_action("a", webhook({{"headers", headers}}));
  EXPECT_EQ(d["auth"], "Bearer tok123");
  Json want = {{"X-Note", "line oneInjected: yes"}, {"X-CRLF", "name with a line break"}, {"X-Num", "42"},
               {"x-case", "lower"},                  {"X-CASE", "upper"},                    {"X-Long", std::string(1024, 'v')}};
  EXPECT_EQ(d["headers"], want);

  // A stored auth wins over the header; control characters leave the secret.
  d = *oa::coerce_action("a", webhook({{"auth", "  my\ttoken "}, {"headers", {{"Authorization", "Bearer other"}}}}));
  EXPECT_EQ(d["auth"], "mytoken");
  EXPECT_TRUE(d["headers"].empty());

  // At most 16 headers are kept.
  Json many = Json::object();
  for (int i = 0; i < 20; ++i) many["X-H" + std::to_string(i)] = "v";
  d = *oa::coerce_action("a", webhook({{"headers", many}}));
  EXPECT_EQ(d["headers"].size(), oa::MAX_HEADERS);
  EXPECT_TRUE(d["headers"].contains("X-H15"));
  EXPECT_FALSE(d["headers"].contains("X-H16"));
}

TEST(OutputActionsNormalize, CommandArgumentsAndArming) {
  Json argv = Json::array({std::string("a\0b", 3), 5, nullptr, "", std::string(2100, 'x')});
  for (int i = 0; i < 20; ++i) argv.push_back("n" + std::to_string(i));
  Json d = *oa::coerce_action("c", {{"type", "command"}, {"program", " tool "}, {"argv", argv},
                                     {"enabled", "true"}, {"stdin_text", 0}, {"confirmed_sig", "  abc  "}});
  // The first 16 items are read; the two non-strings are skipped, not replaced.
  Json want = Json::array({"ab", "", std::string(2000, 'x')});
  for (int i = 0; i < 11; ++i) want.push_back("n" + std::to_string(i));
  EXPECT_EQ(d["argv"], want);
  EXPECT_EQ(d["program"], "tool");
  EXPECT_EQ(d["enabled"], false);  // only the boolean true arms a command
  EXPECT_EQ(d["stdin_text"], false);
  EXPECT_EQ(d["confirmed_sig"], "abc");
  EXPECT_EQ((*oa::coerce_action("c", {{"type", "command"}, {"enabled", true}}))["enabled"], true);
  EXPECT_EQ((*oa::coerce_action("c", {{"type", "command"}, {"argv", "not a list"}}))["argv"], Json::array());
}

// ---- Routes -----------------------------------------------------------------------------------

TEST(OutputActionsRoutes, NormalisedAgainstTheKeptDefinitions) {
  Json defs = Json::object();
  for (int i = 0; i < 10; ++i) defs["a" + std::to_string(i)] = Json{{"type", "append_file"}};
  Json chain10 = Json::array();
  for (int i = 0; i < 10; ++i) chain10.push_back("a" + std::to_string(i));
  Json block = oa::normalize(block_with(
      defs, {{"chain", Json::array({" a1 ", "a1", "gone", 7, "a2"})}, {"deliver", " OFF "}},
      {{"polish", {{"chain", chain10}, {"deliver", "off"}}},
       {"prompt", {{"chain", Json::array({"deleted"})}}},
       {" ", {{"chain", Json::array({"a1"})}}},
       {std::string(70, 'm'), {{"chain", Json::array({"a3"})}, {"deliver", "sideways"}}}}));
  EXPECT_EQ(block["default"], (Json{{"chain", Json::array({"a1", "a2"})}, {"deliver", "off"}}));
  EXPECT_EQ(block["by_mode"]["polish"]["chain"].size(), oa::MAX_CHAIN);
  EXPECT_FALSE(block["by_mode"].contains("prompt"));
  EXPECT_EQ(block["by_mode"].size(), 2u);
  EXPECT_EQ(block["by_mode"][std::string(64, 'm')]["deliver"], "normal");

  // "off" stands only with a non-empty chain.
  Json off_empty = oa::normalize(block_with(defs, {{"chain", Json::array()}, {"deliver", "off"}}));
  EXPECT_EQ(off_empty["default"]["deliver"], "normal");
  EXPECT_FALSE(oa::any_active(off_empty));
  EXPECT_TRUE(oa::any_active(block));
}

TEST(OutputActionsRoutes, ResolveFallsBackToTheDefault) {
  Json block = oa::normalize(block_with({{"j", {{"type", "append_file"}, {"label", "Journal"}}},
                                          {"h", {{"type", "webhook"}}}},
                                         {{"chain", Json::array({"j"})}},
                                         {{"polish", {{"chain", Json::array({"h", "j"})}, {"deliver", "off"}}},
                                          {"prompt", {{"chain", Json::array({"removed"})}}}}));
  auto r = oa::resolve_route(block, "polish");
  ASSERT_EQ(r.chain.size(), 2u);
  EXPECT_EQ(r.chain[0]["id"], "h");
  EXPECT_EQ(r.deliver, "off");
  for (const char* mode : {"prompt", "voice", "", "deleted-mode"}) {
    r = oa::resolve_route(block, mode);
    ASSERT_EQ(r.chain.size(), 1u) << mode;
    EXPECT_EQ(r.chain[0]["label"], "Journal");
    EXPECT_EQ(r.deliver, "normal");
  }
  // A stored route whose ids are gone from the block resolves to an empty chain and normal delivery.
  Json raw = block;
  raw["definitions"].erase("h");
  raw["definitions"].erase("j");
  r = oa::resolve_route(raw, "polish");
  EXPECT_TRUE(r.chain.empty());
  EXPECT_EQ(r.deliver, "normal");
  EXPECT_TRUE(oa::resolve_route(Json("junk"), "polish").chain.empty());
}

TEST(OutputActionsNormalize, IsIdempotent) {
  Json messy = block_with(
      {{" w ", webhook({{"headers", {{"Authorization", "Bearer x"}, {"X-A", "1\n2"}, {"Host", "h"}}},
                        {"timeout_s", "99"},
                        {"method", "get"}})},
       {"c", {{"type", "command"}, {"argv", Json::array({std::string("x\0", 2), 3})}, {"enabled", true}, {"timeout_s", 0}}},
       {"f", {{"type", "append_file"}, {"path", " ~/n.md "}, {"line", ""}}},
       {"bad", {{"type", "nope"}}}},
      {{"chain", Json::array({"w", "w", "f", "bad"})}, {"deliver", "OFF"}},
      {{" polish ", {{"chain", Json::array({"c"})}}}, {"x", {{"chain", "junk"}}}});
  const Json once = oa::normalize(messy);
  EXPECT_EQ(oa::normalize(once), once);
  EXPECT_EQ(once["by_mode"].begin().key(), "polish");
}

// ---- Templates --------------------------------------------------------------------------------

TEST(OutputActionsTemplates, Rendering) {
  const oa::TemplateContext ctx{{"text", "hi"}, {"mode", "Polish"}, {"date", "2024-05-06"}, {"empty", ""}};
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"{{text}} {{foo}} {{ text }}", "hi {{foo}} {{ text }}"},
      {"{{{text}}}", "{hi}"},
      {"{{text}}{{mode}}", "hiPolish"},
      {"{{text}", "{{text}"},
      {"{{}}", "{{}}"},
      {"{{empty}}|", "|"},
      {"", ""},
      {"{{text}}-{{date}}.md", "hi-2024-05-06.md"},
      {"{{caf\xC3\xA9}}", "{{caf\xC3\xA9}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(oa::render_template(c.tmpl, ctx), c.want) << c.tmpl;

  // Values are put in literally: braces inside a value are not rendered again.
  EXPECT_EQ(oa::render_template("{{text}}", {{"text", "{{mode}}"}, {"mode", "x"}}), "{{mode}}");

  // JSON escaping: quotes, backslashes, controls, DEL and everything beyond ASCII.
  const oa::TemplateContext tricky{{"text", "say \"hi\"\\\n\t\r\b\f\x01\x7F caf\xC3\xA9 \xF0\x9F\x98\x80"}};
  EXPECT_EQ(oa::render_template(R"({"t": "{{text}}"})", tricky, true),
            R"({"t": "say \"hi\"\\\n\t\r\b\f\u0001\u007f caf\u00e9 \ud83d\ude00"})");
  EXPECT_EQ(oa::render_template("{{text}}", tricky, false), tricky.at("text"));
}

TEST(OutputActionsTemplates, PlaceholdersAndPathRule) {
  EXPECT_EQ(oa::placeholders_in("{{a}} {{b_2}} {{a}} {{ c }} {{d}"), (std::set<std::string>{"a", "b_2"}));
  EXPECT_TRUE(oa::path_placeholders_ok("~/notes/{{date}}.md"));
  EXPECT_TRUE(oa::path_placeholders_ok("/tmp/plain.txt"));
  EXPECT_FALSE(oa::path_placeholders_ok("~/notes/{{text}}.md"));
  EXPECT_FALSE(oa::path_placeholders_ok("~/{{date}}/{{unknown}}"));
}

TEST(OutputActionsTemplates, ContextFromOneClockReading) {
  auto ctx = oa::make_ctx("hello", {.mode_title = "Polish", .mode_id = "polish", .app = "Code",
                                    .image_path = "/tmp/i.png", .now = oa::LocalTime{2024, 3, 7, 9, 5, 2}});
  EXPECT_EQ(ctx, (oa::TemplateContext{{"text", "hello"}, {"mode", "Polish"}, {"mode_id", "polish"}, {"app", "Code"},
                                      {"image_path", "/tmp/i.png"}, {"date", "2024-03-07"}, {"time", "09:05"},
                                      {"datetime", "2024-03-07T09:05:02"}}));
  ctx = oa::make_ctx("x");
  EXPECT_EQ(ctx.size(), oa::TEMPLATE_KEYS.size());
  EXPECT_EQ(ctx["mode"], "");
  EXPECT_EQ(ctx["date"].size(), 10u);
  EXPECT_EQ(ctx["datetime"].substr(0, 10), ctx["date"]);
}

// ---- Hosts and summaries ------------------------------------------------------------------------

TEST(OutputActionsHosts, HostKinds) {
  struct Case {
    const char* host;
    const char* kind;
  } cases[] = {
      {"localhost", "loopback"},      {"localhost.", "loopback"},     {"api.localhost", "loopback"},
      {"127.0.0.2", "loopback"},      {"[::1]", "loopback"},          {"::1", "loopback"},
      {"::ffff:127.0.0.1", "loopback"}, {" LOCALHOST ", "loopback"},
      {"192.168.1.10", "private"},    {"10.0.0.5", "private"},        {"172.16.4.1", "private"},
      {"172.32.0.1", "public"},       {"fe80::1", "private"},         {"[fd00::5]", "private"},
      {"203.0.113.5", "private"},     {"169.254.1.1", "private"},     {"0.0.0.0", "private"},
      {"::ffff:192.168.0.1", "private"}, {"2001:db8::1", "private"},
      {"nas.local", "private"},       {"printer.lan", "private"},     {"hub.home.arpa", "private"},
      {"box.internal", "private"},    {"homeassistant", "private"},
      {"100.64.0.1", "public"},       {"1.2.3.4", "public"},          {"8.8.8.8", "public"},
      {"2606:4700::1111", "public"},  {"example.com", "public"},      {"", "public"},
      {"...", "public"},              {"192.0.0.9", "public"},
  };
  for (const auto& c : cases) EXPECT_EQ(oa::host_kind(c.host), c.kind) << c.host;
}

TEST(OutputActionsHosts, UrlHostsAndKinds) {
  struct Case {
    const char* url;
    const char* host;
    const char* kind;
  } cases[] = {
      {"https://Hooks.Example.com/x?y=1", "hooks.example.com", "public"},
      {" http://user:pw@192.168.1.5:8123/api ", "192.168.1.5", "private"},
      {"http://[::1]:9000/", "::1", "loopback"},
      {"ftp://files.example.com/", "files.example.com", ""},
      {"hooks.example.com/x", "", ""},
      {"https://", "", ""},
      {"http://[::1/x", "", ""},
      {"", "", ""},
      {"https://host:notaport/", "host", "private"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oa::webhook_host(c.url), c.host) << c.url;
    EXPECT_EQ(oa::webhook_url_kind(c.url), c.kind) << c.url;
  }
}

TEST(OutputActionsSummary, OneLinePerType) {
  struct Case {
    Json defn;
    const char* want;
  } cases[] = {
      {{{"type", "append_file"}, {"path", "~/j.md"}}, "~/j.md"},
      {{{"type", "append_file"}}, "no file set"},
      {{{"type", "webhook"}, {"method", "PUT"}, {"url", "https://a.example.com:8443/x"}}, "PUT a.example.com"},
      {{{"type", "webhook"}, {"url", "https://a.example.com/"}}, "POST a.example.com"},
      {{{"type", "webhook"}, {"url", "https:///nohost"}}, "no URL set"},
      {{{"type", "webhook"}, {"url", "http://[::1/unclosed"}}, "no URL set"},
      {{{"type", "command"}, {"program", "notify"}, {"argv", Json::array({"x"})}}, "notify \u2026"},
      {{{"type", "command"}, {"program", "notify"}, {"argv", Json::array()}}, "notify"},
      {{{"type", "command"}}, "no program set"},
      {{{"type", "other"}}, ""},
      {Json("not a map"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(oa::action_summary(c.defn), c.want) << c.defn.dump();
}

TEST(OutputActionsPresets, EveryPresetCoercesToItsDefinition) {
  const auto list = oa::presets();
  ASSERT_EQ(list.size(), 7u);
  for (const auto& p : list) {
    const std::string id = oa::new_action_id();
    ASSERT_EQ(id.size(), 10u);
    ASSERT_EQ(id.substr(0, 2), "a_");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
    auto d = oa::coerce_action(id, p.fields);
    ASSERT_TRUE(d) << p.key;
    EXPECT_EQ((*d)["label"], p.fields["label"]);
  }
  auto ntfy = *oa::coerce_action("n", list[3].fields);
  EXPECT_EQ(ntfy["service"], "ntfy");
  EXPECT_EQ(ntfy["body"], "{{text}}");
  EXPECT_FALSE(oa::body_is_json(ntfy["body"].get<std::string>()));
  EXPECT_EQ(ntfy["headers"], (Json{{"Title", "Dictation"}}));
  EXPECT_EQ(oa::webhook_url_kind(ntfy["url"].get<std::string>()), "public");
  auto journal = *oa::coerce_action("j", list[0].fields);
  EXPECT_TRUE(oa::path_placeholders_ok(journal["path"].get<std::string>()));
  auto command = *oa::coerce_action("c", list[6].fields);
  EXPECT_EQ(command["enabled"], false);
  EXPECT_EQ(command["stdin_text"], true);
}

// ---- Secrets ------------------------------------------------------------------------------------

class OutputActionSecrets : public ::testing::Test {
 protected:
  vv::test::TempDir tmp;
  vv::test::ScopedEnvVar cfg{"XDG_CONFIG_HOME", (tmp / "cfg").string()};
  vv::test::ScopedEnvVar no_bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};  // machine-key provider
  void SetUp() override { vv::secret_store::detail::reset_state(); }
  void TearDown() override { vv::secret_store::detail::reset_state(); }
};

TEST_F(OutputActionSecrets, WebhookSecretsGoToTheVaultNotToTheFile) {
  Json doc = {{"language", "en"},
              {"output_actions",
               oa::normalize(block_with({{"a_hook", webhook({{"auth", "s3cret-token"},
                                                              {"headers", {{"X-Api-Key", "k-123"}, {"X-Note", "n"}}}})}}))}};
  const Json disk = vv::secret_store::strip_for_disk(doc);
  const std::string text = vv::util::dump_json(disk, vv::util::JsonTextOptions::indented(2));
  EXPECT_EQ(text.find("s3cret-token"), std::string::npos);
  EXPECT_EQ(text.find("k-123"), std::string::npos);
  EXPECT_EQ(disk["output_actions"]["definitions"]["a_hook"]["auth"], "");
  EXPECT_EQ(disk["output_actions"]["definitions"]["a_hook"]["headers"]["X-Note"], "n");
  EXPECT_EQ(vv::secret_store::get(oa::auth_secret_name("a_hook")), "s3cret-token");
  // The caller's document keeps the real values in memory.
  EXPECT_EQ(doc["output_actions"]["definitions"]["a_hook"]["auth"], "s3cret-token");

  // A later load gets the secret back from the vault.
  Json loaded = disk;
  vv::secret_store::reconcile(loaded);
  EXPECT_EQ(oa::normalize(loaded["output_actions"])["definitions"]["a_hook"]["auth"], "s3cret-token");
}

TEST_F(OutputActionSecrets, SweepDeletesOnlyRemovedDefinitions) {
  ASSERT_TRUE(vv::secret_store::set(oa::auth_secret_name("a_gone"), "t1"));
  ASSERT_TRUE(vv::secret_store::set(oa::auth_secret_name("a_kept"), "t2"));
  ASSERT_TRUE(vv::secret_store::set("enhance.openai.api_key", "sk"));
  const Json before = oa::normalize(block_with({{"a_gone", webhook()}, {"a_kept", webhook()}}));
  const Json after = oa::normalize(block_with({{"a_kept", webhook()}, {"a_new", webhook()}}));
  oa::_sweep_output_action_secrets(oa::definition_ids(before), oa::definition_ids(after));
  EXPECT_EQ(vv::secret_store::get(oa::auth_secret_name("a_gone")), std::nullopt);
  EXPECT_EQ(vv::secret_store::get(oa::auth_secret_name("a_kept")), "t2");
  EXPECT_EQ(vv::secret_store::get("enhance.openai.api_key"), "sk");
  // A save that keeps every definition touches nothing.
  oa::_sweep_output_action_secrets(oa::definition_ids(after), oa::definition_ids(after));
  EXPECT_EQ(vv::secret_store::get(oa::auth_secret_name("a_kept")), "t2");
}

TEST_F(OutputActionSecrets, SettingsSaveCycleThroughConfigJson) {
  // What the settings save does: normalise the edited block, sweep the secrets of removed
  // definitions, write the document.
  Json doc = {{"output_actions", oa::normalize(block_with({{"a_slack", webhook({{"auth", "xoxb-slack-secret"}})},
                                                           {"a_ntfy", webhook({{"auth", "tk_ntfy_secret"}})}}))}};
  ASSERT_TRUE(vv::save_config(doc));
  std::string on_disk = vv::test::read_text(vv::_get_config_path());
  EXPECT_EQ(on_disk.find("xoxb-slack-secret"), std::string::npos);
  EXPECT_EQ(on_disk.find("tk_ntfy_secret"), std::string::npos);
  Json loaded = vv::load_config();
  EXPECT_EQ(oa::normalize(loaded["output_actions"])["definitions"]["a_slack"]["auth"], "xoxb-slack-secret");

  // The user removes the ntfy action and saves.
  const auto previous = oa::definition_ids(loaded["output_actions"]);
  Json edited = loaded["output_actions"];
  edited["definitions"].erase("a_ntfy");
  loaded["output_actions"] = oa::normalize(edited);
  oa::_sweep_output_action_secrets(previous, oa::definition_ids(loaded["output_actions"]));
  ASSERT_TRUE(vv::save_config(loaded));
  EXPECT_EQ(vv::secret_store::get(oa::auth_secret_name("a_ntfy")), std::nullopt);
  EXPECT_EQ(vv::secret_store::get(oa::auth_secret_name("a_slack")), "xoxb-slack-secret");
  on_disk = vv::test::read_text(vv::_get_config_path());
  EXPECT_EQ(on_disk.find("secret"), std::string::npos);
  EXPECT_EQ(oa::normalize(vv::load_config()["output_actions"])["definitions"].size(), 1u);
}
