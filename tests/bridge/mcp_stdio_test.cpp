// The stdio connector while the app is down: its answers come from a local bridge, first in
// process line by line, then through the official MCP SDK client against the real program.
#include "veltrinvoice/bridge/mcp_stdio.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/mcp_sdk_client.h"
#include "support/test_env.h"
#include "veltrinvoice/bridge/mcp_state.h"
#include "veltrinvoice/bridge/mcp_tools.h"

namespace vv::mcp_stdio {
namespace {

using util::Json;

// Feeds the whole input to serve at once; the end of the stream is what makes it return. Replies
// come back in output order without their request, so callers match them by position. The checks
// are EXPECT because gtest's ASSERT needs a function returning void; a line that isn't JSON is
// reported and left out, which shifts later positions.
std::vector<Json> run_lines(const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  EXPECT_EQ(serve(in, out), 0);
  std::vector<Json> replies;
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    auto v = util::parse_json(line);
    EXPECT_TRUE(v) << line;
    if (v) replies.push_back(*v);
  }
  return replies;
}

TEST(McpStdioLocal, AnswersFromTheLocalBridge) {
  test::PrivateHome home;
  // A line of 262,144 opening brackets: a parser that recursed once per bracket without a limit
  // could run out of stack. It must be dropped like any other bad line.
  const std::string deep(256 * 1024, '[');
  // Twelve lines go in. The first six get no reply: an empty one, a blank one, one that isn't
  // JSON, the deep one, a batch array and a notification, which has no id. The other six carry ids
  // 1 to 6 and are each answered.
  const auto replies = run_lines(
      "\n   \n"
      "not json\n" +
      deep + "\n"
      R"([{"jsonrpc": "2.0", "id": 1, "method": "ping"}])" "\n"
      R"({"jsonrpc": "2.0", "method": "notifications/initialized"})" "\n"
      R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-11-25", "clientInfo": {"name": "Claude Code"}}})" "\n"
      R"({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})" "\n"
      R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "get_last_capture"}})" "\n"
      R"({"jsonrpc": "2.0", "id": 4, "method": "server/discover", "params": {"_meta": {"io.modelcontextprotocol/protocolVersion": "2026-07-28"}}})" "\n"
      R"({"jsonrpc": "2.0", "id": 5, "method": "bogus"})" "\n"
      "{\"jsonrpc\": \"2.0\", \"id\": 6, \"method\": \"ping\", \"x\": \"\xFF\"}\n");
  // ASSERT, because the lines below index the replies by position; reply n answers the request
  // with id n + 1.
  ASSERT_EQ(replies.size(), 6u);
  // The connector's local answers carry the catalog of the default settings: six tools, the guide.
  EXPECT_EQ(util::dump_json(replies[0]),
            R"({"jsonrpc": "2.0", "id": 1, "result": {"protocolVersion": "2025-11-25", "capabilities": {"tools": {"listChanged": true}}, "serverInfo": {"name": "veltrinvoice-dev", "version": ""}, "instructions": )" +
                util::dump_json(Json(mcp_bridge::server_instructions())) + "}}");
  EXPECT_EQ(util::dump_json(replies[1]),
            R"({"jsonrpc": "2.0", "id": 2, "result": {"tools": )" + util::dump_json(mcp_bridge::tool_specs()) + "}}");
  EXPECT_EQ(util::dump_json(replies[2]),
            R"j({"jsonrpc": "2.0", "id": 3, "result": {"isError": true, "content": [{"type": "text", "text": "VeltrinVoice isn't running \u2014 start it and try again. (The bridge also needs to be enabled in Settings \u2192 Connect AI apps (MCP).)"}]}})j");
  EXPECT_EQ(replies[3]["result"]["capabilities"]["tools"]["listChanged"], true);
  EXPECT_EQ(replies[3]["result"]["supportedVersions"][0], "2026-07-28");
  // JSON-RPC's code for a method that does not exist.
  EXPECT_EQ(replies[4]["error"]["code"], -32601);
  EXPECT_EQ(replies[5]["result"], Json::object());  // invalid UTF-8 in a line is replaced, not fatal
}

TEST(McpStdioLocal, VersionComesFromTheStateFileWhateverItsStatus) {
  test::PrivateHome home;
  const std::string init = R"({"jsonrpc": "2.0", "id": 1, "method": "initialize"})" "\n";
  for (const char* status : {"running", "stopped", "updating"}) {
    // A record needs only its integer port to count, so the token and pid can be left out here.
    test::write_text(mcp_bridge::state_path(),
                     std::string(R"({"port": 27181, "version": "1.3.9", "status": ")") + status + "\"}");
    EXPECT_EQ(run_lines(init).at(0)["result"]["serverInfo"]["version"], "1.3.9") << status;
  }
  // A torn state file costs only the version; initialize is still answered, with the same empty
  // string as when there is no file.
  test::write_text(mcp_bridge::state_path(), "{torn");
  EXPECT_EQ(run_lines(init).at(0)["result"]["serverInfo"]["version"], "");
}

TEST(McpStdioSdk, OfficialClientTalksToTheConnectorWithNoAppRunning) {
  // The connector runs as a separate program here, so its home is handed to it through the
  // environment built below.
  test::TempDir home;
  test::McpSdkClient sdk;
  // An error text at this point means the SDK client isn't usable, and each step below would fail
  // for that reason alone.
  ASSERT_EQ(sdk.error(), "");
  Json env = Json::object();
  for (const auto& [k, v] : test::isolated_env(home.path())) env[k] = v;
  // The SDK client starts the connector itself and speaks to it over the pipes; ok turns true once
  // the handshake has gone through.
  const Json connected = sdk.step(
      Json{{"op", "connect_stdio"}, {"command", test::source_exe()}, {"args", Json::array({"--mcp"})}, {"env", env}});
  ASSERT_EQ(connected["ok"], true) << util::dump_json(connected);
  EXPECT_EQ(connected["protocolVersion"], "2025-11-25");
  EXPECT_EQ(connected["capabilities"]["tools"]["listChanged"], true);
  EXPECT_EQ(connected["serverInfo"]["name"], "veltrinvoice-dev");

  const Json ping = sdk.step(Json{{"op", "ping"}});
  ASSERT_EQ(ping["ok"], true) << util::dump_json(ping);
  EXPECT_EQ(ping["result"], Json::object());

  const Json tools = sdk.step(Json{{"op", "list_tools"}});
  ASSERT_EQ(tools["ok"], true) << util::dump_json(tools);
  // The SDK checked the list against its own result schema before handing it over.
  // The await command names the connector's own executable, not this test's.
  auto as_connector = [](std::string text) {
    // The expected texts are built in this process, so they name the test's executable, while the
    // connector's texts name its own. Only that command may differ.
    const std::string mine = mcp_bridge::await_command(), its = mcp_bridge::await_command_for(test::source_exe());
    // The search goes on behind the inserted text, so a replacement that happened to contain the
    // searched command would not be replaced again.
    for (auto at = text.find(mine); at != std::string::npos; at = text.find(mine, at + its.size()))
      text.replace(at, mine.size(), its);
    return text;
  };
  // Dumped text is compared instead of Json values, so the order of keys has to match as well.
  EXPECT_EQ(util::dump_json(tools["result"]["tools"]), as_connector(util::dump_json(mcp_bridge::tool_specs())));
  EXPECT_EQ(connected["instructions"], as_connector(mcp_bridge::server_instructions()));

  const Json call = sdk.step(Json{{"op", "call_tool"}, {"name", "get_last_capture"}});
  ASSERT_EQ(call["ok"], true) << util::dump_json(call);
  // The SDK call itself succeeds: a stopped app is reported inside a normal tool result marked
  // isError, not as a protocol error.
  EXPECT_EQ(call["result"]["isError"], true);
  EXPECT_EQ(call["result"]["content"][0]["text"], _DOWN_MESSAGE);

  // Closing comes before the folder check, so whatever the connector wrote during the whole
  // session would be there to see.
  EXPECT_EQ(sdk.step(Json{{"op", "close"}})["ok"], true);
  // The connector wrote nothing into the per-user folder.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".config" / "VeltrinVoice"));
}

}  // namespace
}  // namespace vv::mcp_stdio
