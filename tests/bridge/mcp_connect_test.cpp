// Connecting AI applications: the launch command's forms (command lines, JSON/TOML/YAML
// snippets, install links, the Claude Desktop bundle), detection, matching and the ledger
// texts, and the one-click registration against stand-in client programs on PATH.
#include "veltrinvoice/bridge/mcp_connect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <ctime>
#include <fstream>

#include "support/test_env.h"
#include "veltrinvoice/bridge/mcp_state.h"
#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/util/subprocess.h"

namespace vv::mcp_bridge {
namespace {

using util::Json;

const std::vector<std::string> ARGS{"--mcp"};
// The three paths cover the quoting cases: nothing to quote, blanks only, and blanks together with
// backslashes.
const char* PLAIN = "/opt/veltrin/bin/veltrinvoice";
const char* BLANK = "/home/a b/Veltrin Voice/veltrinvoice";
const char* WINDOWS = "C:\\Program Files\\VeltrinVoice\\veltrinvoice.exe";

// Runs python3 on `script` with `input` on stdin; its stdout.
std::string python(const std::string& script, const std::string& input) {
  util::RunOptions o;
  o.stdin_text = input;
  o.timeout_s = 20;
  auto r = util::run({"python3", "-c", script}, o);
  // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
  // that returns a string.
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out;
}

// Writes the body as a shell script and sets the execute bits, without which it could not be
// started as a program.
void make_program(const std::filesystem::path& path, const std::string& body) {
  test::write_text(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// PATH narrowed to one folder (plus /usr/bin and /bin for the stand-ins' own tools) for the
// life of the object.
class PathTo {
 public:
  // The old value is read in the initializer list, before the body overwrites PATH.
  explicit PathTo(const std::filesystem::path& dir) : old_(util::getenv_opt("PATH")) {
    ::setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  // A PATH that was not set before is removed again rather than left as an empty string.
  ~PathTo() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
    else ::unsetenv("PATH");
  }

 private:
  // Empty when PATH was not set at construction.
  std::optional<std::string> old_;
};

TEST(McpConnectSnippets, CommandLinesQuoteOnlyBlanksAndBackslashes) {
  EXPECT_EQ(mcp_claude_code_line("veltrinvoice", PLAIN, ARGS),
            "claude mcp add --scope user veltrinvoice -- /opt/veltrin/bin/veltrinvoice --mcp");
  EXPECT_EQ(mcp_claude_code_line("veltrinvoice", BLANK, ARGS),
            "claude mcp add --scope user veltrinvoice -- \"/home/a b/Veltrin Voice/veltrinvoice\" --mcp");
  EXPECT_EQ(mcp_cli_add_line("Codex", "veltrinvoice", WINDOWS, ARGS),
            "codex mcp add veltrinvoice -- \"C:\\Program Files\\VeltrinVoice\\veltrinvoice.exe\" --mcp");
  EXPECT_EQ(mcp_cli_add_line("GitHub Copilot CLI", "v", PLAIN, ARGS), std::string("copilot mcp add v -- ") + PLAIN + " --mcp");
  // The argument syntax differs by client: OpenClaw repeats --arg before each argument, Hermes
  // Agent takes one --args, and the clients above put the whole command after a double dash.
  EXPECT_EQ(mcp_cli_add_line("OpenClaw", "v", PLAIN, {"--mcp", "x"}),
            std::string("openclaw mcp add v --command ") + PLAIN + " --arg --mcp --arg x");
  EXPECT_EQ(mcp_cli_add_line("Hermes Agent", "v", PLAIN, ARGS), std::string("hermes mcp add v --command ") + PLAIN + " --args --mcp");
  // A client without a command-line registration gives an empty line, not an error.
  EXPECT_EQ(mcp_cli_add_line("Cursor", "v", PLAIN, ARGS), "");
  // The header carries a placeholder for the user to fill in, so the line can be shown without
  // exposing the access token.
  EXPECT_EQ(mcp_claude_code_http_line("veltrinvoice-dev", 27181),
            "claude mcp add --transport http --header \"Authorization: Bearer <your access token>\" veltrinvoice-dev "
            "http://127.0.0.1:27181/mcp");
  // Inside double quotes both the backslash and the quote get a backslash, so a\b"c turns into
  // "a\\b\"c".
  EXPECT_EQ(_mcp_quoted("a\\b\"c"), "\"a\\\\b\\\"c\"");
  // Parts a shell would act on still reach the program as written.
  const std::pair<const char*, const char*> quoted[] = {
      {"/opt/v$HOME/v", "'/opt/v$HOME/v'"},
      {"/home/a \"b\"/v", "'/home/a \"b\"/v'"},
      {"/opt/it's/v", "\"/opt/it's/v\""},
      {"/opt/a;b/v", "\"/opt/a;b/v\""},
      {"/home/o'neil $x/v", "'/home/o'\\''neil $x/v'"},
  };
  // A dollar sign or a double quote calls for single quotes, because the shell would still act on
  // them inside double quotes. An apostrophe or a semicolon gets double quotes. With both an
  // apostrophe and a dollar sign, the single quotes are closed, an escaped apostrophe is added,
  // and they are opened again.
  for (auto [part, shown] : quoted) {
    EXPECT_EQ(_mcp_shell_quote(part), shown);
    // A real shell reads the quoted word back; printf with %s adds no newline, so the output must
    // equal the part byte for byte.
    auto r = util::run({"sh", "-c", "printf '%s' " + _mcp_shell_quote(part)});
    EXPECT_EQ(r.out, part);
  }
}

TEST(McpConnectSnippets, JsonGoldens) {
  // Compared as whole text, so the two-space indent, the key order and the absence of a final
  // newline are all fixed.
  EXPECT_EQ(mcp_stdio_config_json("veltrinvoice", BLANK, ARGS),
            "{\n  \"mcpServers\": {\n    \"veltrinvoice\": {\n      \"command\": \"/home/a b/Veltrin Voice/veltrinvoice\",\n"
            "      \"args\": [\n        \"--mcp\"\n      ]\n    }\n  }\n}");
  // The Copilot form adds a type and a tools list to each server, and each backslash of the
  // Windows path is doubled by JSON escaping.
  EXPECT_EQ(mcp_copilot_config_json("v", WINDOWS, ARGS),
            "{\n  \"mcpServers\": {\n    \"v\": {\n      \"type\": \"local\",\n"
            "      \"command\": \"C:\\\\Program Files\\\\VeltrinVoice\\\\veltrinvoice.exe\",\n"
            "      \"args\": [\n        \"--mcp\"\n      ],\n      \"tools\": [\n        \"*\"\n      ]\n    }\n  }\n}");
  // OpenCode takes the program and its arguments as one command array, with no separate args key.
  EXPECT_EQ(mcp_opencode_json("v", PLAIN, ARGS),
            "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"mcp\": {\n    \"v\": {\n      \"type\": \"local\",\n"
            "      \"command\": [\n        \"/opt/veltrin/bin/veltrinvoice\",\n        \"--mcp\"\n      ],\n"
            "      \"enabled\": true\n    }\n  }\n}");
  EXPECT_EQ(mcp_openclaw_json("v", PLAIN, ARGS),
            "{\n  \"mcp\": {\n    \"servers\": {\n      \"v\": {\n        \"command\": \"/opt/veltrin/bin/veltrinvoice\",\n"
            "        \"args\": [\n          \"--mcp\"\n        ]\n      }\n    }\n  }\n}");
  // Non-ASCII is escaped, so every snippet stays ASCII.
  EXPECT_NE(mcp_stdio_config_json("v", "/home/j\u00f6rg/v", ARGS).find("j\\u00f6rg"), std::string::npos);
}

TEST(McpConnectSnippets, TomlAndYamlReadBackToTheSameCommand) {
  // The last path ends in a backslash, which would escape the closing quote and break the snippet
  // if it were written unescaped.
  const std::vector<std::string> paths{PLAIN, BLANK, WINDOWS, "/tmp/odd \"q\" \\ dir/v\u00e9ltrin", "C:\\x\\"};
  EXPECT_EQ(mcp_codex_toml("veltrinvoice", PLAIN, ARGS),
            "[mcp_servers.veltrinvoice]\ncommand = \"/opt/veltrin/bin/veltrinvoice\"\nargs = [\"--mcp\"]\n");
  EXPECT_EQ(mcp_hermes_yaml("veltrinvoice", WINDOWS, ARGS),
            "mcp_servers:\n  veltrinvoice:\n    command: \"C:\\\\Program Files\\\\VeltrinVoice\\\\veltrinvoice.exe\"\n"
            "    args: [\"--mcp\"]\n");
  for (const auto& p : paths) {
    // The second argument holds a blank and quotes, so escaping is tested in the args list as well
    // as in the command.
    const std::vector<std::string> args{"--mcp", "a \"b\""};
    Json expect{{"command", p}, {"args", args}};
    // Parsed by an independent reader instead of being compared as text; tomllib needs Python 3.11
    // or later, and the YAML check below needs PyYAML.
    const std::string toml = python(
        "import sys,tomllib,json;d=tomllib.loads(sys.stdin.read())['mcp_servers']['veltrinvoice'];"
        "print(json.dumps({'command':d['command'],'args':d['args']}))",
        mcp_codex_toml("veltrinvoice", p, args));
    EXPECT_EQ(*util::parse_json(toml), expect) << p;
    const std::string yaml = python(
        "import sys,yaml,json;d=yaml.safe_load(sys.stdin.read())['mcp_servers']['veltrinvoice'];"
        "print(json.dumps({'command':d['command'],'args':d['args']}))",
        mcp_hermes_yaml("veltrinvoice", p, args));
    EXPECT_EQ(*util::parse_json(yaml), expect) << p;
    // Every JSON snippet parses back too.
    EXPECT_EQ((*util::parse_json(mcp_stdio_config_json("veltrinvoice", p, args)))["mcpServers"]["veltrinvoice"], expect);
  }
}

TEST(McpConnectSnippets, InstallLinksDecodeBackToTheirJson) {
  for (const char* p : {PLAIN, BLANK, WINDOWS}) {
    // The blank and the slash in the name must arrive as %20 and %2F, otherwise they would break
    // up the link.
    const std::string cursor = mcp_cursor_deeplink("velt rin/x", p, ARGS);
    const std::string prefix = "cursor://anysphere.cursor-deeplink/mcp/install?name=velt%20rin%2Fx&config=";
    // Must hold before the text is cut, because the payload is taken from the end of this prefix.
    ASSERT_EQ(cursor.rfind(prefix, 0), 0u) << cursor;
    const std::string decoded = python("import sys,base64;print(base64.b64decode(sys.stdin.read()).decode())",
                                       cursor.substr(prefix.size()));
    EXPECT_EQ(*util::parse_json(decoded), (Json{{"command", p}, {"args", ARGS}}));
    // Parsing hides the spacing, so the decoded text itself is checked for a blank after the comma
    // and the colon.
    EXPECT_NE(decoded.find("\", \"args\": ["), std::string::npos) << decoded;

    const std::string vscode = mcp_vscode_deeplink("veltrinvoice", p, ARGS);
    ASSERT_EQ(vscode.rfind("vscode:mcp/install?", 0), 0u);
    // 19 is the length of the prefix checked just above, so the tail is the encoded JSON alone.
    const std::string tail = vscode.substr(19);
    // Leaves only unreserved characters and percent signs, so the braces, quotes and blanks of the
    // JSON must all have been escaped.
    EXPECT_EQ(tail.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-~%"),
              std::string::npos);
    const std::string json = python("import sys,urllib.parse;print(urllib.parse.unquote(sys.stdin.read()))", tail);
    // Both sides are dumped to text, which makes the order name, command, args part of the check.
    EXPECT_EQ(util::dump_json(*util::parse_json(json)),
              util::dump_json(Json{{"name", "veltrinvoice"}, {"command", p}, {"args", ARGS}}));
  }
}

TEST(McpConnectBundle, ZipWithOneDeflatedManifest) {
  test::TempDir dir;
  // The second round passes no version, and the manifest must then say 0.0.0 rather than hold an
  // empty string.
  for (std::string version : {"1.4.0", ""}) {
    const std::string bytes = mcp_mcpb_bytes("veltrinvoice", "veltrin_voice", BLANK, ARGS, version);
    ASSERT_FALSE(bytes.empty());
    const auto file = dir / "veltrinvoice.mcpb";
    test::write_text(file, bytes);
    auto listing = util::run({"unzip", "-v", file.string()});
    ASSERT_TRUE(listing.ok()) << listing.err;
    // unzip -v shows the compression method of each member, and Defl stands for deflate.
    EXPECT_NE(listing.out.find("Defl"), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find("manifest.json"), std::string::npos);
    EXPECT_NE(listing.out.find("1 file"), std::string::npos) << listing.out;
    // With -p unzip writes just the member's content to stdout, so the output can be parsed as it
    // is.
    auto shown = util::run({"unzip", "-p", file.string(), "manifest.json"});
    ASSERT_TRUE(shown.ok());
    auto m = util::parse_json(shown.out);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["manifest_version"], "0.2");
    EXPECT_EQ((*m)["name"], "veltrinvoice");
    EXPECT_EQ((*m)["version"], version.empty() ? "0.0.0" : version);
    EXPECT_EQ((*m)["author"]["name"], "Veltrin");
    EXPECT_EQ((*m)["server"]["type"], "binary");
    EXPECT_EQ((*m)["server"]["entry_point"], BLANK);
    EXPECT_EQ((*m)["server"]["mcp_config"], (Json{{"command", BLANK}, {"args", ARGS}}));
    // A byte with the high bit set would belong to a non-ASCII character; the manifest must
    // contain none.
    EXPECT_TRUE(std::all_of(shown.out.begin(), shown.out.end(), [](char c) { return (c & 0x80) == 0; }));
  }
}

// A token planted where the app keeps it (the state file) never reaches a snippet, link, bundle or
// registration run: they are built from the launch command alone.
TEST(McpConnectBundle, NoFormCarriesTheToken) {
  test::PrivateHome home;
  const std::string token = "tok_PLANTED_4c1d9e";
  write_state(27181, token, "1.4.0");
  // Proves that the token really was written; without this, the searches below would pass even if
  // it had never been stored.
  ASSERT_NE(test::read_text(state_path()).find(token), std::string::npos);
  const auto [cmd, args] = _mcp_launch_command();
  EXPECT_EQ(args, ARGS);
  // The launch command points at the running program, here the test binary itself, with symbolic
  // links resolved through /proc.
  EXPECT_EQ(cmd, std::filesystem::read_symlink("/proc/self/exe").string());
  std::string all = mcp_claude_code_http_line("v", 27181) + mcp_cursor_deeplink("v", cmd, args) +
                    mcp_vscode_deeplink("v", cmd, args) + mcp_mcpb_manifest("v", "d", cmd, args, "");
  for (auto client : MCP_CONNECT_CLIENTS) {
    // Clients without a command-line registration add an empty string here, and those without a
    // manual configuration skip the snippet.
    all += mcp_cli_add_line(client, "v", cmd, args);
    if (auto m = manual_config(client)) all += m->snippet("v", cmd, args);
  }
  EXPECT_EQ(all.find(token), std::string::npos);
  // The manifest is compressed inside these bytes, so its content is covered by the plain
  // mcp_mcpb_manifest text collected above.
  EXPECT_EQ(mcp_mcpb_bytes("v", "d", cmd, args, "").find(token), std::string::npos);

  test::TempDir bin;
  make_program(bin / "claude", "printf '%s\\n' \"$@\" > \"$0.argv\"; env >> \"$0.argv\"\n");
  PathTo path(bin.path());
  EXPECT_TRUE(mcp_register_agent_cli("Claude Code", "v", cmd, args).first);
  EXPECT_EQ(test::read_text(bin / "claude.argv").find(token), std::string::npos);
}

TEST(McpConnectDetect, ProbesFoldersAndPrograms) {
  test::PrivateHome home;
  test::TempDir bin;
  PathTo path(bin.path());
  // Collecting into a map drops the order of the results; the partial pass at the end reads the
  // list directly because order matters there.
  auto detected = [] {
    std::map<std::string, bool> m;
    for (auto& [k, v] : mcp_detected_clients()) m[k] = v;
    return m;
  };
  auto all = detected();
  ASSERT_EQ(all.size(), 10u);
  // An empty home and an empty program folder must not make any client look installed.
  for (auto& [k, v] : all) EXPECT_FALSE(v) << k;

  // Each item below is one kind of evidence: a settings folder is enough for Claude Desktop,
  // Antigravity and Codex, a program on PATH for VS Code, and a program in ~/.local/bin for Claude
  // Code.
  std::filesystem::create_directories(home / ".config/Claude");
  std::filesystem::create_directories(home / ".gemini/config");
  std::filesystem::create_directories(home / ".codex");
  make_program(bin / "code", "exit 0\n");
  std::filesystem::create_directories(home / ".local/bin");
  make_program(home / ".local/bin/claude", "exit 0\n");
  // An empty file with the .exe ending is enough for Hermes Agent, so the probe also tries that
  // ending and does not look at the content.
  test::write_text(home / ".local/bin/hermes.exe", "");
  std::filesystem::create_directories(home / ".local/bin/copilot");  // a folder is no program
  test::write_text(home / ".cursor", "");                              // nor is a file a folder
  all = detected();
  const std::map<std::string, bool> expect{{"Claude Code", true}, {"Claude Desktop", true}, {"Cursor", false},
                                           {"VS Code", true},     {"Codex", true},          {"GitHub Copilot CLI", false},
                                           {"OpenCode", false},   {"OpenClaw", false},      {"Hermes Agent", true},
                                           {"Antigravity", true}};
  EXPECT_EQ(all, expect);
  // The narrowed PATH does not include ~/.local/bin, so this program is found by looking in that
  // folder separately.
  EXPECT_EQ(_agent_cli_path("claude"), home / ".local/bin/claude");
  EXPECT_EQ(_agent_cli_path("code"), bin / "code");
  EXPECT_EQ(mcp_claude_desktop_config_dir(), home / ".config/Claude");

  // A probe that cannot look (a symbolic-link loop) ends the pass with what it found so far.
  std::filesystem::remove(home / ".cursor");
  // The link points to itself, so following it fails with an error instead of answering yes or no.
  // The plain file had to be removed first, since a link cannot replace an existing path.
  std::filesystem::create_symlink(home / ".cursor", home / ".cursor");
  auto partial = mcp_detected_clients();
  // Cursor is probed third, so exactly the two clients before it remain; the ASSERT guards the
  // indexing below.
  ASSERT_EQ(partial.size(), 2u);
  EXPECT_EQ(partial[0].first, "Claude Code");
  EXPECT_EQ(partial[1].first, "Claude Desktop");
}

TEST(McpConnectMatch, ClientNamesAndLedger) {
  struct Case {
    const char* client;
    const char* seen;
    bool match;
  };
  // Where a name mentions two clients, one of them wins: cursor-vscode belongs to Cursor, and
  // GitHub Copilot (VS Code) belongs to VS Code. A name that is empty or has no letters or digits
  // matches nothing, nor does a client missing from the table.
  const Case cases[] = {
      {"VS Code", "Visual Studio Code", true},
      {"VS Code", "cursor-vscode", false},
      {"Cursor", "cursor-vscode", true},
      {"GitHub Copilot CLI", "GitHub Copilot (VS Code)", false},
      {"VS Code", "GitHub Copilot (VS Code)", true},
      {"GitHub Copilot CLI", "copilot-cli", true},
      {"Claude Code", "claude-code", true},
      {"Claude Desktop", "claude-ai", true},
      {"Codex", "ChatGPT", true},
      {"Hermes Agent", "HERMES", true},
      {"Claude Code", "", false},
      {"Claude Code", "\x01\x02 -- \xff", false},
      {"Nobody", "claude-code", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_client_matches(c.client, c.seen), c.match) << c.client << " / " << c.seen;

  Json ledger = *util::parse_json(R"({
    "claude-code": {"last": 100, "calls": {"ask_voice": 1}},
    "Claude Code 2": {"last": 300, "calls": {}},
    "claude code again": {"last": 300, "calls": {"list_windows": 2}},
    "claude-code-junk": true,
    "claude-code-str": "300000",
    "cursor": 50
  })");
  // Two matching entries share the newest time, 300, and the one that comes first in the ledger
  // wins. The junk entries match by name but are passed over because their values cannot be
  // coerced, even the string with the larger number.
  auto e = mcp_ledger_entry_for("Claude Code", ledger);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first, "Claude Code 2");
  // A bare number is the older entry form and still counts as seen.
  EXPECT_EQ(mcp_ledger_entry_for("Cursor", ledger)->first, "cursor");
  EXPECT_FALSE(mcp_ledger_entry_for("Codex", ledger));
  // A ledger that is not an object gives no entry.
  EXPECT_FALSE(mcp_ledger_entry_for("Codex", Json::array({1, 2})));
}

TEST(McpConnectMatch, SummaryAndAgoTables) {
  // Tools are listed by falling count and then by name, so ask_voice 3 comes before list_windows
  // 3. Three are shown at most and an ellipsis stands for the rest, but the total still counts
  // them: 5 + 3 + 3 + 1 = 12.
  const std::pair<const char*, const char*> summaries[] = {
      {"1700000000", "no tool calls yet"},
      {R"({"last": 1, "calls": {}})", "no tool calls yet"},
      {R"({"last": 1, "calls": {"ask_voice": 1}})", "1 tool call: ask_voice 1"},
      {R"({"last": 1, "calls": {"list_windows": 3, "get_last_capture": 5, "ask_voice": 3, "focus_window": 1}})",
       "12 tool calls: get_last_capture 5, ask_voice 3, list_windows 3, \u2026"},
      {R"({"last": 1, "calls": {"list_windows": 2, "ask_voice": 2}})", "4 tool calls: ask_voice 2, list_windows 2"},
      {R"({"last": 1, "calls": "junk"})", "no tool calls yet"},
      {"true", "no tool calls yet"},
  };
  for (auto [v, s] : summaries) EXPECT_EQ(mcp_calls_summary(*util::parse_json(v)), s) << v;

  // Local noon today, so the same-day and yesterday rows do not depend on the clock.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = 12;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // -1 lets mktime work out whether daylight saving time applies on that day.
  tm.tm_isdst = -1;
  const double noon = static_cast<double>(std::mktime(&tm));
  // Anything under 90 seconds, or in the future, is just now. Minutes are rounded down, so 3599
  // seconds give 59, and two hours and one minute before noon gives a clock time, 09:59.
  const std::pair<double, const char*> agos[] = {
      {noon - 89, "just now"},     {noon - 90, "1 min ago"},          {noon - 3599, "59 min ago"},
      {noon + 500, "just now"},    {noon - 2 * 3600 - 60, "today 09:59"}, {noon - 86400, "yesterday"},
  };
  for (auto [ts, text] : agos) EXPECT_EQ(mcp_ago(ts, noon), text) << ts;
  // tm counts years from 1900 and months from 0, so these fields mean 29 February 2020; a date
  // that far back is shown as a plain date.
  std::tm old{};
  old.tm_year = 2020 - 1900;
  old.tm_mon = 1;
  old.tm_mday = 29;
  old.tm_hour = 8;
  old.tm_isdst = -1;
  EXPECT_EQ(mcp_ago(static_cast<double>(std::mktime(&old)), noon), "2020-02-29");
}

class McpConnectRegister : public ::testing::Test {
 protected:
  test::PrivateHome home;
  test::TempDir bin;
  // Members are built in the order they are declared, so bin has to stand before path, which reads
  // its folder; on teardown PATH is restored before bin is destroyed.
  PathTo path{bin.path()};
  std::string log(const char* exe) {
    std::error_code ec;
    return std::filesystem::exists(bin / (std::string(exe) + ".log"), ec) ? test::read_text(bin / (std::string(exe) + ".log")) : "";
  }
};

TEST_F(McpConnectRegister, SuccessAndAlreadyExists) {
  // Each run appends its arguments, one per line, then a blank line.
  make_program(bin / "claude", "printf '%s\\n' \"$@\" '' >> \"$0.log\"; exit 0\n");
  auto r = mcp_register_agent_cli("Claude Code", "veltrinvoice", BLANK, ARGS);
  EXPECT_EQ(r, std::make_pair(true, std::string()));
  // The path with blanks arrives on one line, so it was passed as a single argument without the
  // quotes that the displayed command line carries.
  EXPECT_EQ(log("claude"), std::string("mcp\nadd\n--scope\nuser\nveltrinvoice\n--\n") + BLANK + "\n--mcp\n\n");

  // The first add reports the entry exists: remove, then add again.
  make_program(bin / "openclaw",
               "printf '%s\\n' \"$@\" '' >> \"$0.log\"\n"
               "if [ \"$2\" = add ] && [ ! -e \"$0.removed\" ]; then echo 'Server Already Exists' >&2; exit 3; fi\n"
               "[ \"$2\" = unset ] && touch \"$0.removed\"; exit 0\n");
  r = mcp_register_agent_cli("OpenClaw", "veltrinvoice", PLAIN, ARGS);
  EXPECT_TRUE(r.first) << r.second;
  const std::string add = std::string("mcp\nadd\nveltrinvoice\n--command\n") + PLAIN + "\n--arg\n--mcp\n\n";
  // Three runs in this order: the refused add, the removal, and the same add again.
  EXPECT_EQ(log("openclaw"), add + "mcp\nunset\nveltrinvoice\n\n" + add);
}

TEST_F(McpConnectRegister, FailuresEachGiveOneDetail) {
  EXPECT_EQ(mcp_register_agent_cli("Codex", "v", PLAIN, ARGS).second,
            "The `codex` command wasn't found on this computer \u2014 use the setup steps below instead.");
  EXPECT_EQ(mcp_register_agent_cli("Cursor", "v", PLAIN, ARGS),
            std::make_pair(false, std::string("Cursor has no command-line registration.")));

  // stderr takes precedence over stdout, and the detail is its first line that is not blank,
  // trimmed: bad flag, not the empty line before it or the line after.
  make_program(bin / "codex", "echo '  stdout line  '; printf '\\n  bad flag  \\nmore\\n' >&2; exit 2\n");
  EXPECT_EQ(mcp_register_agent_cli("Codex", "v", PLAIN, ARGS), std::make_pair(false, std::string("bad flag")));
  make_program(bin / "codex", "echo 'only stdout'; exit 2\n");
  EXPECT_EQ(mcp_register_agent_cli("Codex", "v", PLAIN, ARGS).second, "only stdout");
  // With no output at all, the detail is made from the command and its exit code.
  make_program(bin / "codex", "exit 7\n");
  EXPECT_EQ(mcp_register_agent_cli("Codex", "v", PLAIN, ARGS).second, "codex mcp add failed (exit 7)");
  // Megabytes on one line: the run survives, the detail stays short.
  make_program(bin / "codex", "head -c 4000000 /dev/zero | tr '\\0' x >&2; exit 1\n");
  auto big = mcp_register_agent_cli("Codex", "v", PLAIN, ARGS);
  EXPECT_FALSE(big.first);
  EXPECT_LT(big.second.size(), 1000u);
  EXPECT_EQ(big.second.rfind("xxxx", 0), 0u);

  // A hang past the limit ends the whole group, the grandchild included.
  make_program(bin / "hermes", "sleep 30 & echo $! > \"$0.pid\"; wait\n");
  const auto start = std::chrono::steady_clock::now();
  auto hung = mcp_register_agent_cli("Hermes Agent", "v", PLAIN, ARGS, 0.5);
  // Five seconds leaves room for a slow machine but is far below the 30 seconds of the sleep, so
  // passing shows that the 0.5 second limit cut the run short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(hung, std::make_pair(false, std::string("The hermes command didn't answer in time.")));
  const pid_t grandchild = std::stoi(test::read_text(bin / "hermes.pid"));
  // Signal 0 delivers nothing and only tests whether the process exists. It is polled because a
  // killed process stays visible until it has been reaped.
  EXPECT_TRUE(test::wait_until([&] { return ::kill(grandchild, 0) != 0; }, 3));

  // Found in ~/.local/bin (a regular file) yet not runnable.
  std::filesystem::create_directories(home / ".local/bin");
  test::write_text(home / ".local/bin/copilot", "not a program");
  auto bad = mcp_register_agent_cli("GitHub Copilot CLI", "v", PLAIN, ARGS);
  EXPECT_FALSE(bad.first);
  // Only the start is compared, since the reason that follows can vary with the system.
  EXPECT_EQ(bad.second.rfind("Couldn't run the copilot command: ", 0), 0u) << bad.second;
}

TEST(McpConnectRegisterWindows, CmdShimLineTable) {
  // An argument holding a character that cmd would interpret, such as an ampersand, percent sign,
  // pipe, quote, bracket, caret, exclamation mark or line break, gives no line at all rather than
  // an escaped one. An equals sign is quoted because batch files split arguments at it, and an
  // empty argument becomes a pair of quotes so that it is not lost.
  const std::pair<std::vector<std::string>, std::optional<std::string>> cases[] = {
      {{"C:\\npm\\claude.cmd", "mcp", "add", "veltrinvoice", "--", "C:\\Program Files\\V\\v.exe", "--mcp"},
       "C:\\npm\\claude.cmd mcp add veltrinvoice -- \"C:\\Program Files\\V\\v.exe\" --mcp"},
      {{"claude.cmd", "a=b", ""}, "claude.cmd \"a=b\" \"\""},
      {{"claude.cmd", "C:\\a&b\\v.exe"}, std::nullopt},
      {{"claude.cmd", "100%"}, std::nullopt},
      {{"claude.cmd", "x|y"}, std::nullopt},
      {{"claude.cmd", "say \"hi\""}, std::nullopt},
      {{"claude.cmd", "(x)"}, std::nullopt},
      {{"claude.cmd", "a^b"}, std::nullopt},
      {{"claude.cmd", "a!b"}, std::nullopt},
      {{"claude.cmd", "a\nb"}, std::nullopt},
  };
  for (const auto& [argv, line] : cases) EXPECT_EQ(_cmd_shim_line(argv), line) << argv.back();
}

TEST(McpConnectTables, EveryClientHasItsRows) {
  for (auto c : MCP_CONNECT_CLIENTS) {
    EXPECT_FALSE(client_aliases(c).empty()) << c;
    // The tables must agree: a client that can be registered from the command line has both a
    // connected hint and a check step, and one that cannot has neither.
    EXPECT_EQ(cli_registrar(c).has_value(), cli_connected_hint(c).has_value()) << c;
    EXPECT_EQ(cli_registrar(c).has_value(), cli_check_step(c, "v").has_value()) << c;
  }
  // The server name is escaped before it goes into the marked-up sentence, so markup characters in
  // a name are shown as text.
  EXPECT_EQ(*cli_check_step("Claude Code", "<b>&"), "In Claude Code, check with <b>/mcp</b> \u2014 <b>&lt;b&gt;&amp;</b> should be listed.");
  EXPECT_EQ(manual_config("Hermes Agent")->file, "~/.hermes/config.yaml");
  EXPECT_EQ(*paste_client_file("OpenCode"), "opencode.json");
  // Codex has no file in this table, and the lookup answers with an empty result rather than a
  // default name.
  EXPECT_FALSE(paste_client_file("Codex"));
}

}  // namespace
}  // namespace vv::mcp_bridge
