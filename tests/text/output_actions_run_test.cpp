// Output-action runners against the real world: files on disk, webhook receivers on loopback
// speaking HTTP(S), and real programs started without a shell.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/fake_keystores.h"
#include "support/loopback_http.h"
#include "support/test_env.h"
#include "veltrinvoice/text/output_actions.h"
#include "veltrinvoice/util/json_text.h"

namespace oa = vv::output_actions;
namespace fs = std::filesystem;
using vv::test::LoopbackServer;
using vv::test::Reply;
using vv::test::ScopedEnvVar;
using vv::test::SeenRequest;
using vv::util::Json;

namespace {

// The clock is fixed at 09:05:02 on 7 March 2024, so {{date}} renders as 2024-03-07 and {{time}}
// as 09:05 in the expectations below. {{mode}} gives the title "Polish", not the id "polish"; the
// two differ in case so that a mix-up shows.
oa::TemplateContext ctx_for(const std::string& text) {
  return oa::make_ctx(text, {.mode_title = "Polish", .mode_id = "polish", .app = "Code",
                             .now = oa::LocalTime{2024, 3, 7, 9, 5, 2}});
}

// The type is written after the fields are copied, so it wins over a "type" among them. The result
// of coerce_action is dereferenced without a check, so callers must pass fields it accepts. Tests
// that need a value to reach the runner uncoerced set it on the returned object.
Json defn(const std::string& type, Json fields) {
  Json raw = fields;
  raw["type"] = type;
  return *oa::coerce_action("a_test", raw);
}

// The runner starts programs directly, so the file needs its execute bits; the call replaces the
// whole mode, leaving nothing for others. Callers name folders that do not exist yet, such as bin,
// and count on write_text to create them.
void write_exec(const fs::path& path, const std::string& text) {
  vv::test::write_text(path, text);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Each NUL ends one item, so "--text\0\0" gives "--text" and an empty string: empty arguments
// survive. Bytes after the last NUL are dropped, which means the input must be terminated, not
// merely separated, by NULs.
std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// Every runner test gets its own home folder: files, commands' working folder and "~".
class RunnerTest : public ::testing::Test {
 protected:
  // Declared first because home and home_var are initialised from it; members are built in this
  // order and destroyed in reverse, so the folder outlives the variable that points into it.
  vv::test::TempDir tmp;
  fs::path home = tmp / "home";
  // HOME already points at the test's folder when the constructor ends, but the folder itself
  // exists only after SetUp.
  ScopedEnvVar home_var{"HOME", home.string()};

  // Signal dispositions belong to the whole process, so setting this once per suite is enough and
  // it stays in force for tests that run later.
  static void SetUpTestSuite() {
    // As in the app (the launcher ignores it): a program that exits without reading its input
    // must not take the test process down with it.
    ::signal(SIGPIPE, SIG_IGN);
  }
  // A fixture that overrides this must call it first, as Command does; otherwise "~" and the
  // commands' working folder name a folder that does not exist.
  void SetUp() override { fs::create_directories(home); }
};

}  // namespace

// ---- Append to a file ------------------------------------------------------------------------

using AppendFile = RunnerTest;

// Two runs of one definition go to the same file, so the second shows that text is added at the
// end and that the first line's own line feed is not doubled.
TEST_F(AppendFile, LineBreakRuleFoldersAndTemplates) {
  // The notes folder does not exist yet, so the run has to create it. {{date}} is filled in within
  // the path, while the line template may use the other placeholders too.
  const Json d = defn("append_file", {{"path", "~/notes/{{date}}.md"}, {"line", "- {{time}} {{text}} ({{mode}})"}});
  auto r = oa::run_action(d, ctx_for("first"));
  EXPECT_EQ(r, (oa::ActionResult{true, "Appended to 2024-03-07.md"}));
  const fs::path file = home / "notes" / "2024-03-07.md";
  EXPECT_EQ(vv::test::read_text(file), "- 09:05 first (Polish)\n");
  // The line feed inside the text is kept, and the template wraps the text as a whole: "- 09:05 "
  // stands only before "two" and " (Polish)" only after "lines".
  EXPECT_TRUE(oa::run_action(d, ctx_for("two\nlines")).ok);
  EXPECT_EQ(vv::test::read_text(file), "- 09:05 first (Polish)\n- 09:05 two\nlines (Polish)\n");

  // A file whose last byte is not a line feed gets one first; an empty file does not.
  vv::test::write_text(home / "open.txt", "no newline");
  vv::test::write_text(home / "empty.txt", "");
  // A relative path is taken from the home folder. With no line template the text stands alone, so
  // "no newline" gains a line feed, then "x" and its own line feed.
  EXPECT_TRUE(oa::run_action(defn("append_file", {{"path", "open.txt"}}), ctx_for("x")).ok);
  EXPECT_TRUE(oa::run_action(defn("append_file", {{"path", home.string() + "/empty.txt"}}), ctx_for("y")).ok);
  EXPECT_EQ(vv::test::read_text(home / "open.txt"), "no newline\nx\n");
  EXPECT_EQ(vv::test::read_text(home / "empty.txt"), "y\n");
  // The system is passed as an argument, so the Windows rule can be checked on whatever machine
  // runs the tests.
  EXPECT_EQ(oa::detail::platform_line_breaks("a\nb\n", vv::OsKind::Windows), "a\r\nb\r\n");
  EXPECT_EQ(oa::detail::platform_line_breaks("a\nb\n", vv::OsKind::Other), "a\nb\n");
}

TEST_F(AppendFile, RefusalsAndFailures) {
  const fs::path target = home / "{{text}}.md";
  struct Case {
    Json path;
    std::string want;
  } cases[] = {
      {"", "no file path is set"},
      {"   ", "no file path is set"},
      {"~/{{text}}.md", "the file path may only use the {{date}} placeholder"},
      {"~/{{date}}/{{app}}.md", "the file path may only use the {{date}} placeholder"},
  };
  for (const auto& c : cases) {
    // The text is a path that climbs out of the folder. The refusal looks at the placeholders in
    // the path setting, so dictated words never get to choose where a file is written.
    auto r = oa::run_action(defn("append_file", {{"path", c.path}}), ctx_for("../../etc/passwd"));
    EXPECT_EQ(r, (oa::ActionResult{false, c.want})) << c.path.dump();
  }
  // An empty home shows that the refusals came before any folder or file was created. This must
  // stay ahead of the steps below, which put entries there.
  EXPECT_TRUE(fs::is_empty(home));

  fs::create_directories(home / "adir");
  EXPECT_EQ(oa::run_action(defn("append_file", {{"path", "~/adir"}}), ctx_for("x")),
            (oa::ActionResult{false, (home / "adir").string() + " is a folder, not a file"}));

  // A plain file stands where the path needs a folder, so creating plain/sub must fail. The test
  // needs no permission tricks, which would have no effect when run as root.
  vv::test::write_text(home / "plain", "I am a file");
  auto r = oa::run_action(defn("append_file", {{"path", "~/plain/sub/x.md"}}), ctx_for("x"));
  EXPECT_FALSE(r.ok);
  // The search for the prefix at position 0 is a "starts with" test; what follows the colon is the
  // reason for the failure and is not pinned down.
  EXPECT_EQ(r.detail.rfind("couldn't write to " + (home / "plain/sub/x.md").string() + ": ", 0), 0u) << r.detail;
}

// ---- Webhooks ---------------------------------------------------------------------------------

using Webhook = RunnerTest;

// The body is parsed back and compared by value, so the test checks that the text survives the
// trip without fixing which escapes are used, apart from the ASCII rule at the end.
TEST_F(Webhook, JsonBodyWithEscapingAndHeaders) {
  LoopbackServer server([](const SeenRequest&) { return Reply::json(200, "{\"ok\":true}"); });
  // The text holds what JSON must escape: quotes, a line feed, a tab and a backslash. It also
  // holds a literal {{mode}}, which must arrive unchanged: inserted text is not searched for
  // placeholders again.
  const std::string text = "She said \"hi\"\nthen left\t\u00e9t\u00e9 \\o/ {{mode}}";
  const Json d = defn("webhook", {{"url", server.url("/hook?x=1")},
                                  {"body", R"({"text": "{{text}}", "app": "{{app}}", "n": 1})"},
                                  {"headers", {{"X-Source", "veltrin"}, {"Title", "{{text}}"}}}});
  // The result names the host alone, without the port, path or query.
  EXPECT_EQ(oa::run_action(d, ctx_for(text)), (oa::ActionResult{true, "Posted to 127.0.0.1"}));
  ASSERT_EQ(server.request_count(), 1u);
  const SeenRequest req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  // The query string has to reach the receiver along with the path.
  EXPECT_EQ(req.target, "/hook?x=1");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("X-Source"), "veltrin");
  EXPECT_EQ(req.header("Title"), "{{text}}");  // header values are sent as stored
  EXPECT_FALSE(req.has_header("Authorization"));
  auto body = vv::util::parse_json(req.body);
  ASSERT_TRUE(body) << req.body;
  EXPECT_EQ((*body)["text"], text);
  EXPECT_EQ((*body)["app"], "Code");
  // The wire form is ASCII only.
  EXPECT_TRUE(std::all_of(req.body.begin(), req.body.end(), [](char c) { return (c & 0x80) == 0; }));
}

TEST_F(Webhook, MethodsBodiesAndContentTypes) {
  // An empty 204 answer counts as success, just as 200 and 201 do in other tests here.
  LoopbackServer server([](const SeenRequest&) { return Reply::text(204, ""); });
  // GET and DELETE call the URL only.
  for (const char* method : {"GET", "DELETE"}) {
    // Forgetting earlier requests makes index 0 below the request of this round; without it, the
    // DELETE round would look at the GET request.
    server.clear_requests();
    EXPECT_EQ(oa::run_action(defn("webhook", {{"url", server.url("/h")}, {"method", method}}), ctx_for("x")),
              (oa::ActionResult{true, "Called 127.0.0.1"}));
    const auto req = server.requests().at(0);
    EXPECT_EQ(req.method, method);
    EXPECT_EQ(req.body, "");
    EXPECT_FALSE(req.has_header("Content-Type"));
  }
  // A plain-text body (the ntfy preset) and a user content type that is not overridden.
  server.clear_requests();
  // The preset is picked by position, so inserting or moving presets ahead of index 3 breaks this
  // test. The title and the plain-text body come from the preset; only the URL is replaced.
  Json ntfy = *oa::coerce_action("n", oa::presets()[3].fields);
  ntfy["url"] = server.url("/topic");
  // The text contains braces and quotes, yet goes out byte for byte, é included: JSON escaping
  // applies only when the body template is JSON.
  EXPECT_EQ(oa::run_action(ntfy, ctx_for("caf\u00e9 {\"x\"}")).detail, "Posted to 127.0.0.1");
  auto req = server.requests().at(0);
  EXPECT_EQ(req.body, "caf\u00e9 {\"x\"}");
  EXPECT_EQ(req.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(req.header("Title"), "Dictation");

  server.clear_requests();
  // The method is given in lower case and must go out as PUT. The header name is in lower case as
  // well and must still be recognised as the content type, or application/json would take its
  // place.
  EXPECT_TRUE(oa::run_action(defn("webhook", {{"url", server.url("/p")}, {"method", "put"},
                                              {"headers", {{"content-type", "application/x-custom"}}}}),
                             ctx_for("x"))
                  .ok);
  req = server.requests().at(0);
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.header("Content-Type"), "application/x-custom");
}

TEST_F(Webhook, TokensBearerRawAndThePlainHttpRule) {
  LoopbackServer server([](const SeenRequest&) { return Reply::text(200, "ok"); });
  // The cases cover a bare token, which gets "Bearer " in front; a value that already names its
  // scheme, which is sent as it is; and an empty token, where the user's own Authorization header
  // goes through untouched.
  struct Case {
    std::string url;
    std::string auth;
    Json headers;
    std::optional<std::string> sent;
  } cases[] = {
      {server.url("/a"), "tok123", Json::object(), "Bearer tok123"},
      {server.url("/a"), "Basic dXNlcjpwdw==", Json::object(), "Basic dXNlcjpwdw=="},
      {server.url("/a", "localhost"), "", {{"Authorization", "Token abc"}}, "Token abc"},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    auto r = oa::run_action(defn("webhook", {{"url", c.url}, {"auth", c.auth}, {"headers", c.headers}}),
                            ctx_for("x"));
    EXPECT_TRUE(r.ok) << r.detail;
    EXPECT_EQ(server.requests().at(0).header("Authorization"), c.sent);
  }
  // A token never goes unencrypted to a public host, nor does a key or secret in an extra
  // header; the refusal comes before any connection.
  const Json credential_headers[] = {Json::object(), {{"X-Webhook-Secret", "s"}}, {{"Private-Token", "t"}},
                                     {{"X-Goog-Api-Key", "k"}}, {{"Title", "Dictation"}, {"Cookie", "c=1"}}};
  for (const char* url : {"http://hooks.example.com/x", "http://8.8.8.8/x", "HTTP://Example.COM:8080/x"}) {
    // The first entry has no headers and is paired with a token. The others leave the token empty,
    // so the header alone must cause the refusal; in the last one a harmless Title stands beside
    // the Cookie.
    for (const Json& headers : credential_headers) {
      auto r = oa::run_action(
          defn("webhook", {{"url", url}, {"auth", headers.empty() ? "tok" : ""}, {"headers", headers}}),
          ctx_for("x"));
      EXPECT_EQ(r.detail,
                "refusing to send your access token unencrypted over the public internet — use https:// or remove "
                "the token")
          << url << " " << headers.dump();
    }
  }
  // On the user's own network plain http may carry them.
  server.clear_requests();
  // The header refused above is accepted here because the server is on loopback, so the rule
  // depends on the destination and not on the header alone.
  auto r = oa::run_action(defn("webhook", {{"url", server.url("/a")}, {"headers", {{"X-Webhook-Secret", "s"}}}}),
                          ctx_for("x"));
  EXPECT_TRUE(r.ok) << r.detail;
  EXPECT_EQ(server.requests().at(0).header("X-Webhook-Secret"), "s");
}

TEST_F(Webhook, OverTlsWithTheTokenSent) {
  vv::test::TestCa ca(tmp / "ca");
  // The test authority is not known to the system, so the client has to find it through this
  // variable. It must be set before the request is made, and it lasts only for this test.
  ScopedEnvVar trust{"SSL_CERT_FILE", ca.ca_file.string()};
  LoopbackServer server([](const SeenRequest&) { return Reply::json(201, "{}"); }, ca.server);
  auto r = oa::run_action(defn("webhook", {{"url", server.url("/secure", "localhost")}, {"auth", "tls-token"}}),
                          ctx_for("over tls"));
  EXPECT_EQ(r, (oa::ActionResult{true, "Posted to localhost"}));
  const auto req = server.requests().at(0);
  // Checked on the receiver's side, so a fall back to plain HTTP could not pass unnoticed.
  EXPECT_TRUE(req.tls);
  EXPECT_EQ(req.header("Authorization"), "Bearer tls-token");
  EXPECT_EQ(vv::util::parse_json(req.body).value()["text"], "over tls");
}

TEST_F(Webhook, FailureMessages) {
  // The path selects the answer: a JSON error whose message can be quoted, an HTML error page, or
  // a plain success.
  LoopbackServer server([](const SeenRequest& req) {
    if (req.path == "/missing") return Reply::json(404, R"({"error": {"message": "No such hook"}})");
    if (req.path == "/html") return Reply::text(500, "<html>oops</html>", "text/html");
    return Reply::text(200, "ok");
  });
  // The provider's own message is taken from error.message in the JSON answer and shown with the
  // status.
  EXPECT_EQ(oa::run_action(defn("webhook", {{"url", server.url("/missing")}}), ctx_for("x")).detail,
            "Webhook 127.0.0.1: No such hook (HTTP 404)");
  // An HTML page yields no message, so a general sentence for server errors is used and no markup
  // reaches the user.
  EXPECT_EQ(oa::run_action(defn("webhook", {{"url", server.url("/html")}}), ctx_for("x")).detail,
            "Webhook 127.0.0.1: the provider had a server error — try again shortly (HTTP 500)");

  // The port comes from a real server that is gone when the inner block ends, so the connection
  // below meets a port where that server no longer listens.
  int closed_port = 0;
  {
    LoopbackServer gone([](const SeenRequest&) { return Reply::text(200, ""); });
    closed_port = gone.port();
  }
  auto r = oa::run_action(defn("webhook", {{"url", "http://127.0.0.1:" + std::to_string(closed_port) + "/x"}}),
                          ctx_for("x"));
  EXPECT_FALSE(r.ok);
  // The reason in the middle is left open; only the beginning and the end of the message are
  // fixed.
  EXPECT_EQ(r.detail.rfind("Couldn't reach Webhook 127.0.0.1: ", 0), 0u) << r.detail;
  EXPECT_TRUE(r.detail.ends_with(". Check your internet connection.")) << r.detail;

  // Malformed URLs and bodies are refused before anything is sent.
  server.clear_requests();
  // Here {{text}} becomes "word". The first body template then gives {"n": word}, a bare word that
  // is not JSON; the second has correct quotes but no closing brace. Port 99999 is above the
  // highest possible port, 65535.
  struct Case {
    Json fields;
    std::string want;
  } cases[] = {
      {{{"url", ""}}, "no URL is set"},
      {{{"url", server.url("/{{text}}")}}, "the URL can't contain placeholders"},
      {{{"url", "http://[::1/x"}}, "the URL isn't valid"},
      {{{"url", "http://127.0.0.1:99999/x"}}, "the URL isn't valid"},
      {{{"url", "http://127.0.0.1/a b"}}, "the URL isn't valid"},
      {{{"url", "ftp://127.0.0.1/x"}}, "the URL must start with https:// (or http:// on your own network)"},
      {{{"url", "127.0.0.1/hook"}}, "the URL must start with https:// (or http:// on your own network)"},
      {{{"url", "https:///nohost"}}, "the URL must start with https:// (or http:// on your own network)"},
      {{{"url", server.url("/b")}, {"body", R"({"n": {{text}}})"}},
       "the body template didn't produce valid JSON — check its quotes and braces"},
      {{{"url", server.url("/b")}, {"body", R"({"t": "{{text}}")"}},
       "the body template didn't produce valid JSON — check its quotes and braces"},
  };
  for (const auto& c : cases) EXPECT_EQ(oa::run_action(defn("webhook", c.fields), ctx_for("word")).detail, c.want)
      << c.fields.dump();
  // The count was cleared before this table, so zero covers these cases only, including those
  // whose URL points at the running server and would have been delivered.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Webhook, LargeSuccessfulAnswersAreReadOnlyUpToTheCap) {
  // 5 MB announced, 2 MB sent, then silence: reading past the 1 MiB cap would wait for the
  // time-out and fail.
  LoopbackServer server([](const SeenRequest&) {
    Reply r = Reply::text(200, std::string(5 * 1024 * 1024, 'x'));
    r.cut_after = 2 * 1024 * 1024;
    r.stall_body = true;
    return r;
  });
  const auto start = std::chrono::steady_clock::now();
  // The time-out is set to 10 seconds and the limit below to 8, so a run that waits for the rest
  // of the body misses the limit even if it then reports success.
  auto r = oa::run_action(defn("webhook", {{"url", server.url("/big")}, {"timeout_s", 10}}), ctx_for("x"));
  // The status alone decides the result; an answer that is cut off at the cap still counts as
  // delivered.
  EXPECT_EQ(r, (oa::ActionResult{true, "Posted to 127.0.0.1"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST_F(Webhook, BodiesImagesAndCaps) {
  auto ctx = ctx_for("x");
  // A JSON template whose value stands outside a string only parses for JSON-shaped text.
  EXPECT_EQ(oa::_webhook_body(defn("webhook", {{"body", R"({"n": {{text}}})"}}), ctx_for("42")).bytes, R"({"n": 42})");
  // The template is judged before anything is filled in: leading blanks are skipped, and
  // "{{text}}" is not JSON although it starts with a brace, because that brace opens a
  // placeholder.
  EXPECT_TRUE(oa::body_is_json("  \n[1]"));
  EXPECT_FALSE(oa::body_is_json("{{text}}"));
  EXPECT_FALSE(oa::body_is_json("   "));

  // {{image_b64}} without an image renders empty and the body may then grow to 24 MB.
  const std::string pad(300 * 1024, 'p');
  // The text is 300 * 1024 = 307200 bytes, above the ordinary cap of 256 * 1024 = 262144. This
  // body passes only because its template mentions {{image_b64}}; the same text without that
  // placeholder throws in the next check.
  auto body = oa::_webhook_body(defn("webhook", {{"body", R"({"img": "{{image_b64}}", "pad": ")" + pad.substr(0, 15000) + "{{text}}\"}"}}),
                                oa::make_ctx(pad));
  EXPECT_EQ(vv::util::parse_json(body.bytes).value()["img"], "");
  EXPECT_THROW(oa::_webhook_body(defn("webhook", {{"body", R"({"t": "{{text}}"})"}}), oa::make_ctx(pad)),
               oa::WebhookBodyError);
  // With no body set, the default template carries the text, so the ordinary cap applies to it as
  // well and the message names 256 KB.
  try {
    oa::_webhook_body(defn("webhook", {}), oa::make_ctx(pad));
  } catch (const oa::WebhookBodyError& e) {
    EXPECT_STREQ(e.what(), "the rendered body is too large (256 KB cap)");
  }

  // With an image file the bytes arrive as standard base64.
  const std::string image("\x89PNG\r\n\x1a\n\x00\x01\xff", 11);
  // The image is built with an explicit length of 11 because it contains a NUL byte, at which a
  // plain literal would stop. Eleven bytes make three full groups of three and two left over,
  // hence 16 base64 characters ending in one "=".
  vv::test::write_text(tmp / "shot.png", image);
  body = oa::_webhook_body(defn("webhook", {{"body", R"({"image": "{{image_b64}}", "path": "{{image_path}}"})"}}),
                           oa::make_ctx("x", {.image_path = (tmp / "shot.png").string()}));
  auto parsed = vv::util::parse_json(body.bytes).value();
  EXPECT_EQ(parsed["image"], "iVBORw0KGgoAAf8=");
  EXPECT_EQ(parsed["path"], (tmp / "shot.png").string());

  // An image too large for the cap fails without being read.
  {
    // Seeking past the end and writing one byte gives a file of 20971521 bytes without writing out
    // 20 MB. Base64 turns that into 27962028 characters, above the 24 MB cap, although the file
    // itself is below it.
    std::ofstream f(tmp / "huge.png", std::ios::binary);
    f.seekp(20 * 1024 * 1024);
    f.put('x');
  }
  try {
    oa::_webhook_body(defn("webhook", {{"body", "{{image_b64}}"}}),
                      oa::make_ctx("x", {.image_path = (tmp / "huge.png").string()}));
    // Reached only if the call returns, so a missing error fails the test instead of passing
    // silently.
    ADD_FAILURE() << "no error";
  } catch (const oa::WebhookBodyError& e) {
    EXPECT_STREQ(e.what(), "the rendered body is too large (24 MB cap)");
  }
}

// ---- Commands ---------------------------------------------------------------------------------

class Command : public RunnerTest {
 protected:
  // Programs and recordings lie beside the home folder, not in it, so whatever turns up in home
  // was put there by the test or the command.
  fs::path bin = tmp / "bin";
  fs::path record = tmp / "record";

  void SetUp() override {
    RunnerTest::SetUp();
    // The recorder writes through shell redirection, which creates files but not folders, so this
    // folder must exist before a command runs.
    fs::create_directories(record);
    // Records its arguments (NUL-terminated), its standard input and its working folder.
    write_exec(bin / "recorder.sh", "#!/bin/sh\n"
                                    "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + (record / "args").string() + "'\n"
                                    "cat > '" + (record / "stdin").string() + "'\n"
                                    "pwd > '" + (record / "pwd").string() + "'\n");
  }

  // A command definition armed for exactly its current program and arguments.
  Json armed(const std::string& program, Json argv, Json extra = Json::object()) {
    // The extra fields are set after defn has coerced the definition, so they reach the runner
    // exactly as given. The signature is computed last, so that it covers the program and
    // arguments in their final form.
    Json d = defn("command", {{"program", program}, {"argv", argv}, {"enabled", true}});
    for (auto& [k, v] : extra.items()) d[k] = v;
    d["confirmed_sig"] = oa::command_sig(d);
    return d;
  }
  // The recorder overwrites its files on each run, so this returns the arguments of the latest run
  // only.
  std::vector<std::string> recorded_args() { return split_nul(vv::test::read_text(record / "args")); }
};

TEST_F(Command, DictatedTextStaysOneArgumentAndRunsNothing) {
  // Were a shell to read this text, it would leave traces: touch would create PWNED, and the
  // redirection would create x in the working folder. Both are looked for below.
  const std::string text = "a; touch '" + (tmp / "PWNED").string() + "' && echo \"hi\" | $(id) `id` > x";
  // The last argument is empty and must still arrive as an argument of its own. The third joins
  // two placeholders in one argument.
  auto d = armed((bin / "recorder.sh").string(), Json::array({"--text", "{{text}}", "{{mode}}-{{date}}", ""}));
  EXPECT_EQ(oa::run_action(d, ctx_for(text)), (oa::ActionResult{true, "Ran recorder.sh"}));
  EXPECT_EQ(recorded_args(), (std::vector<std::string>{"--text", text, "Polish-2024-03-07", ""}));
  // The text is passed on standard input by default, even when an argument carries it too.
  EXPECT_EQ(vv::test::read_text(record / "stdin"), text);
  // The working folder is the home folder, which is also why the stray file x is looked for there.
  EXPECT_EQ(vv::test::read_text(record / "pwd"), home.string() + "\n");
  EXPECT_FALSE(fs::exists(tmp / "PWNED"));
  EXPECT_FALSE(fs::exists(home / "x"));

  // A text that begins with "-" reaches the program as it is: one argument that merely looks
  // like an option (whether the program reads it as one is the program's business).
  ASSERT_TRUE(oa::run_action(armed((bin / "recorder.sh").string(), Json::array({"{{text}}"})), ctx_for("-rf /")).ok);
  EXPECT_EQ(recorded_args(), (std::vector<std::string>{"-rf /"}));

  // With stdin_text off the program's input is empty; a NUL in the text cannot cut an argument short.
  ASSERT_TRUE(oa::run_action(armed((bin / "recorder.sh").string(), Json::array({"{{text}}"}), {{"stdin_text", false}}),
                             ctx_for(std::string("left\0right", 10)))
                  .ok);
  // The length of 10 counts the NUL between "left" and "right". An argument ends at its first NUL,
  // so the byte is removed; passing it on would have delivered "left" alone.
  EXPECT_EQ(recorded_args(), (std::vector<std::string>{"leftright"}));
  EXPECT_EQ(vv::test::read_text(record / "stdin"), "");
}

TEST_F(Command, FoundOnThePathAndRelativeToHome) {
  // The system folders stay on the path because the recorder itself needs cat.
  ScopedEnvVar path{"PATH", bin.string() + ":/usr/bin:/bin"};
  EXPECT_EQ(oa::run_action(armed("recorder.sh", Json::array({"p"})), ctx_for("x")).detail, "Ran recorder.sh");
  write_exec(home / "scripts" / "local.sh", "#!/bin/sh\nexit 0\n");
  // A name with a folder part is taken from the home folder and is not looked up on the path.
  EXPECT_EQ(oa::resolve_program("scripts/local.sh").display, (home / "scripts/local.sh").string());
  EXPECT_EQ(oa::run_action(armed("scripts/local.sh", Json::array()), ctx_for("x")).detail, "Ran local.sh");
  // Folders, files that cannot be executed and "~" in a name with a folder part are not programs.
  fs::create_directories(home / "adir");
  // Written without execute permission, in contrast to write_exec, so the file exists but cannot
  // be started.
  vv::test::write_text(home / "noexec.sh", "#!/bin/sh\n");
  for (const char* p : {"./adir", "./noexec.sh", "~/scripts/local.sh", "no-such-program-xyz"})
    EXPECT_EQ(oa::resolve_program(p).status, "not_found") << p;
}

TEST_F(Command, ExitCodesSignalsTimeoutsAndStartFailures) {
  // The expected "error: bad input" shows that line breaks and runs of blanks in the error output
  // shrink to single spaces.
  write_exec(bin / "fails.sh", "#!/bin/sh\nprintf 'error:\\n  bad   input\\n' >&2\nexit 2\n");
  // This one writes to standard output and leaves the error output empty, so the message falls
  // back to standard output. Of its 300 characters the first 200 are kept.
  write_exec(bin / "chatty.sh", "#!/bin/sh\necho \"$(printf 'x%.0s' $(seq 1 300))\"\nexit 3\n");
  // With no output at all, the message ends after the exit code, without a colon.
  write_exec(bin / "quiet.sh", "#!/bin/sh\nexit 4\n");
  // A program ended by a signal is reported with the negative signal number; SIGTERM is 15, hence
  // -15.
  write_exec(bin / "killed.sh", "#!/bin/sh\nkill -TERM $$\n");
  // With exec, sleep takes the place of the shell, so the process that times out has no child that
  // would go on running.
  write_exec(bin / "slow.sh", "#!/bin/sh\nexec sleep 30\n");
  // The file has its execute bit but no "#!" line, so the system refuses it. The expected message
  // shows that it is not handed to a shell as a fallback.
  write_exec(bin / "garbage", "this is not a program\n");
  struct Case {
    std::string program;
    std::string want;
    Json extra = Json::object();
  } cases[] = {
      {"fails.sh", "fails.sh exited 2: error: bad input"},
      {"chatty.sh", "chatty.sh exited 3: " + std::string(200, 'x')},
      {"quiet.sh", "quiet.sh exited 4"},
      {"killed.sh", "killed.sh exited -15"},
      {"slow.sh", "slow.sh timed out after 1s", {{"timeout_s", 1}}},
      {"garbage", "couldn't run " + (bin / "garbage").string() + ": Exec format error"},
  };
  for (const auto& c : cases) {
    // The bound of 10 seconds lies well under the 30 seconds of slow.sh, so it shows that the
    // program is not waited for after its time-out of 1 second.
    const auto start = std::chrono::steady_clock::now();
    auto r = oa::run_action(armed((bin / c.program).string(), Json::array(), c.extra), ctx_for("x"));
    EXPECT_EQ(r, (oa::ActionResult{false, c.want})) << c.program;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.program;
  }
}

TEST_F(Command, OnlyEnabledAndConfirmedCommandsRun) {
  const std::string program = (bin / "recorder.sh").string();
  Json d = armed(program, Json::array({"{{text}}"}));
  // Proves that the definition runs as it stands, so each refusal of a changed copy below comes
  // from the change. The recording is then deleted, so that its absence at the end means none of
  // the refused commands ran.
  ASSERT_TRUE(oa::run_action(d, ctx_for("x")).ok);
  fs::remove(record / "args");

  const std::string changed = "the command changed since it was last confirmed — re-confirm it in Settings";
  const std::string disabled = "the command action is disabled — enable and confirm it in Settings";
  // The copies keep the signature of the original, so a changed program or argument list no longer
  // matches it.
  Json edited_args = d;
  edited_args["argv"].push_back("--extra");
  Json edited_program = d;
  edited_program["program"] = "/bin/sh";
  Json off = d;
  off["enabled"] = false;
  // Only a real boolean enables a command; the string "true" counts as disabled.
  Json truthy_string = d;
  truthy_string["enabled"] = "true";
  Json unsigned_cmd = d;
  unsigned_cmd["confirmed_sig"] = "";
  // This command is both disabled and missing. The expected answer is the disabled message, so
  // that check comes before the program is looked up.
  Json disabled_missing = armed("/no/such/program", Json::array());
  disabled_missing["enabled"] = false;
  // The entries made by armed carry a matching signature, so they get past confirmation and show
  // the later refusals. The one made by defn has no signature and still reports the missing
  // program, so that check comes first.
  struct Case {
    Json defn;
    std::string want;
  } cases[] = {
      {edited_args, changed},        {edited_program, changed}, {unsigned_cmd, changed},
      {off, disabled},               {truthy_string, disabled}, {disabled_missing, disabled},
      {defn("command", {{"enabled", true}}), "no program is set"},
      {armed("{{text}}", Json::array()), "the program itself can't contain placeholders"},
      {armed("no-such-program-xyz", Json::array()), "program not found: no-such-program-xyz"},
  };
  for (const auto& c : cases) EXPECT_EQ(oa::run_action(c.defn, ctx_for("x")), (oa::ActionResult{false, c.want}))
      << c.defn.dump();
  EXPECT_FALSE(fs::exists(record / "args"));
}

TEST_F(Command, PowerShellScriptsRunThroughTheInterpreter) {
  // This folder goes on the path by itself and holds no PowerShell, so a copy installed on the
  // machine cannot change the outcome.
  write_exec(tmp / "nops" / "true", "#!/bin/sh\n");
  // The upper-case extension must be recognised as well. The file has no execute bit, which is
  // enough because the interpreter reads it.
  vv::test::write_text(home / "tools" / "Send.PS1", "Write-Output $args\n");
  {
    ScopedEnvVar path{"PATH", (tmp / "nops").string()};
    EXPECT_EQ(oa::_ps_interpreter(), "");
    // For a script, "~" at the start is expanded to the home folder, unlike the program names in
    // the lookup test above.
    auto inv = oa::command_invocation("~/tools/Send.PS1");
    EXPECT_EQ(inv.status, "no_interpreter");
    EXPECT_EQ(inv.display, (home / "tools/Send.PS1").string());
    EXPECT_EQ(oa::run_action(armed("~/tools/Send.PS1", Json::array()), ctx_for("x")).detail,
              "PowerShell isn't available to run this .ps1 — install PowerShell (pwsh) or use another program");
  }
  // A stand-in pwsh that records how it was called.
  write_exec(bin / "pwsh", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" +
                               (record / "args").string() + "'\n");
  ScopedEnvVar path{"PATH", bin.string() + ":/usr/bin:/bin"};
  auto inv = oa::command_invocation("~/tools/Send.PS1");
  ASSERT_EQ(inv.status, "ok");
  // The interpreter comes first and the script last, so the user's arguments can be added after it
  // and belong to the script.
  const std::vector<std::string> prefix{(bin / "pwsh").string(), "-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                        (home / "tools/Send.PS1").string()};
  EXPECT_EQ(inv.prefix, prefix);
  EXPECT_EQ(inv.display, (bin / "pwsh").string() + " -NoProfile -ExecutionPolicy Bypass -File " +
                             (home / "tools/Send.PS1").string());
  // The message names the script that the user configured, not the interpreter that ran it.
  EXPECT_EQ(oa::run_action(armed("~/tools/Send.PS1", Json::array({"{{text}}"})), ctx_for("a \"b\" c")).detail,
            "Ran Send.PS1");
  // A shell script's "$@" leaves out the program's own name, so the expected list starts at the
  // second element of the prefix.
  std::vector<std::string> want(prefix.begin() + 1, prefix.end());
  want.push_back("a \"b\" c");
  EXPECT_EQ(recorded_args(), want);
}

namespace {

// Program lookup as a Windows machine would answer it.
class FakeWindowsHost : public oa::detail::ProgramHost {
 public:
  // Names must match exactly: no extension is added and case counts, so a test lists each name in
  // the form it will ask for.
  std::map<std::string, std::string> found;  // name -> path
  // Open to change, so one test can ask the same host again as a different system.
  vv::OsKind os_ = vv::OsKind::Windows;
  vv::OsKind os() const override { return os_; }
  std::optional<std::string> which(const std::string& name) const override {
    auto it = found.find(name);
    return it == found.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // Knows a single script; every other path is missing, whatever the real disk holds.
  std::optional<std::string> existing_file(const std::string& path) const override {
    if (path == "C:\\scripts\\x.ps1") return path;
    return std::nullopt;
  }
};

}  // namespace

TEST(CommandInvocation, WindowsRulesBehindTheLookupLayer) {
  FakeWindowsHost host;
  host.found = {{"notes", "C:\\Tools\\notes.CMD"},  {"legacy.bat", "C:\\Tools\\legacy.bat"},
                {"tool", "C:\\Tools\\tool.exe"},     {"powershell", "C:\\Windows\\powershell.exe"},
                {"pwsh", "C:\\PS7\\pwsh.exe"}};
  // The name is typed without an extension, and the rule applies to the file it resolves to: .CMD
  // in upper case is still a batch file and is refused on Windows. The display keeps the resolved
  // path, while the prefix stays empty so there is nothing to start.
  auto inv = oa::detail::command_invocation("notes", host);
  EXPECT_EQ(inv.status, "unsupported");
  EXPECT_EQ(inv.display, "C:\\Tools\\notes.CMD");
  EXPECT_TRUE(inv.prefix.empty());
  EXPECT_EQ(oa::detail::command_invocation("legacy.bat", host).status, "unsupported");
  // Blanks around the name are removed before the lookup; the fake host would not find " tool ".
  inv = oa::detail::command_invocation(" tool ", host);
  EXPECT_EQ(inv.status, "ok");
  EXPECT_EQ(inv.prefix, std::vector<std::string>{"C:\\Tools\\tool.exe"});
  // Windows tries Windows PowerShell first, other systems pwsh first.
  inv = oa::detail::command_invocation("C:\\scripts\\x.ps1", host);
  EXPECT_EQ(inv.prefix.front(), "C:\\Windows\\powershell.exe");
  EXPECT_EQ(inv.prefix.back(), "C:\\scripts\\x.ps1");
  // From here on the same lookups are answered for another system, so the differences come from
  // the system alone.
  host.os_ = vv::OsKind::MacOS;
  EXPECT_EQ(oa::detail::command_invocation("C:\\scripts\\x.ps1", host).prefix.front(), "C:\\PS7\\pwsh.exe");
  EXPECT_EQ(oa::detail::command_invocation("notes", host).status, "ok");  // batch files only matter on Windows
  EXPECT_EQ(oa::detail::command_invocation("   ", host).status, "empty");
  EXPECT_EQ(oa::detail::command_invocation("run {{app}}", host).status, "placeholder");
  // Both interpreters can be found here, so the missing script itself is what is reported.
  EXPECT_EQ(oa::detail::command_invocation("missing.ps1", host).status, "not_found");
}

// The digests fix the exact text that is hashed. A change in spacing, escaping or order would give
// other signatures, and commands confirmed earlier would then be refused as changed.
TEST(CommandSignature, GoldenDigests) {
  // sha256 of ["tool","notes.txt"]
  EXPECT_EQ(oa::command_sig({{"program", "tool"}, {"argv", Json::array({"notes.txt"})}}),
            "71be3a8a9e5dc7a22736aded0af0fb2ef7d7f6d5be1121c5a98a49bb43b72340");
  // Non-ASCII as itself, the short escapes, \u0001 in lower-case hex.
  EXPECT_EQ(oa::command_sig({{"program", "/usr/bin/t\u00e9e"},
                             {"argv", Json::array({"a\"b\\c\n\t\x01", "{{text}}"})}}),
            "3063dd412b60868e13ae4adc2122bfdb0d295a37a81b8584cd876dad85e422be");
  // Program absent counts as empty; the signature follows every change of program or arguments.
  EXPECT_EQ(oa::command_sig(Json::object()), oa::command_sig({{"program", ""}}));
  // The borders between arguments are part of the signature: joined with blanks, both lists would
  // read "a b" and could not be told apart.
  EXPECT_NE(oa::command_sig({{"program", "tool"}, {"argv", Json::array({"a", "b"})}}),
            oa::command_sig({{"program", "tool"}, {"argv", Json::array({"a b"})}}));
}

// ---- Previews and dispatch --------------------------------------------------------------------

TEST(OutputActionPreview, EveryType) {
  // The quotes in the text show where escaping happens: they stay plain in a file line and in
  // arguments, and get backslashes in a JSON body.
  const auto ctx = ctx_for("hello \"you\"");
  // Paths and program names appear trimmed, and {{date}} stays unfilled in the path. The token and
  // the header values must not appear in a preview, which is why the expected webhook texts lack
  // them. An empty argument leaves no trace in the command line.
  struct Case {
    Json defn;
    std::string want;
  } cases[] = {
      {defn("append_file", {{"path", " ~/j/{{date}}.md "}, {"line", "- {{time}} {{text}}"}}),
       "Append to ~/j/{{date}}.md\n\n- 09:05 hello \"you\""},
      {defn("append_file", {}), "Append to (no file set)\n\nhello \"you\""},
      {defn("webhook", {{"url", "https://h.example/x"}, {"method", "GET"}, {"auth", "SECRET"}}),
       "GET https://h.example/x\n\n(no body \u2014 GET calls the URL only)"},
      {defn("webhook", {{"url", "https://h.example/x"}, {"auth", "SECRET"}, {"headers", {{"X-Api-Key", "HIDDEN"}}}}),
       "POST https://h.example/x\nContent-Type: application/json\n\n{\"text\": \"hello \\\"you\\\"\"}"},
      {defn("webhook", {{"body", "{\"n\": {{text}}}"}}),
       "POST (no URL set)\n\n(cannot build body \u2014 the body template didn't produce valid JSON \u2014 check its "
       "quotes and braces)"},
      {defn("command", {{"program", " notify-send "}, {"argv", Json::array({"--title", "{{mode}}", ""})}}),
       "notify-send --title Polish\n\n(text on stdin)"},
      {defn("command", {{"stdin_text", false}, {"argv", Json::array({"{{text}}"})}}),
       "(no program set) hello \"you\"\n\n(text only in the arguments)"},
      {Json{{"type", "mystery"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(oa::render_preview(c.defn, ctx), c.want) << c.defn.dump();
}

TEST(OutputActionDispatch, UnknownTypesFail) {
  // Passed without defn, since the point is a type that the dispatcher does not know.
  EXPECT_EQ(oa::run_action({{"type", "email"}}, oa::make_ctx("x")),
            (oa::ActionResult{false, "unknown action type 'email'"}));
  // A missing type is reported as 'None', so the message differs from one for a type that was
  // given.
  EXPECT_EQ(oa::run_action(Json::object(), oa::make_ctx("x")),
            (oa::ActionResult{false, "unknown action type 'None'"}));
  // A value that is not even an object must also give a failed result and not an exception; its
  // wording is left open.
  EXPECT_FALSE(oa::run_action(Json("junk"), oa::make_ctx("x")).ok);
}
