// The JSON-RPC dispatch as clients see it: one table of bodies and headers against the status and
// the exact reply bytes, in both protocol eras, then the builders, names and parser on their own.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "veltrinvoice/bridge/mcp_bridge.h"
#include "veltrinvoice/bridge/mcp_protocol.h"

namespace vv::mcp_bridge {
namespace {

using util::Json;

// Used for request bodies and for expected replies. It returns a value, so it can't use ASSERT: a
// literal that doesn't parse records a non-fatal failure showing the text, and the caller goes on
// with a null Json.
Json dispatch_j(const std::string& text) {
  auto v = util::parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// The bridge is never started here; the tests call handle_message on it directly, with a null
// host. The catalog gets no specs callback, which is why the tools/list rows expect an empty array
// and every tool name is unknown.
MCPBridge table_bridge(std::string instructions = {}, bool list_changed = false) {
  BridgeCatalog catalog;
  // The provider is set only for non-empty text, so the default bridge answers without an
  // instructions key. The lambda copies the string because it is called after this function's
  // parameter is gone.
  if (!instructions.empty()) catalog.instructions = [instructions](const BridgeSettings&) { return instructions; };
  return MCPBridge(nullptr, {.port = 0,
                             .token = "t",
                             .server_name = "veltrinvoice",
                             .server_version = "1.4.0",
                             .manage_state_file = false,
                             .list_changed = list_changed,
                             .catalog = catalog});
}

// An aggregate filled by position, so the field order must match the initializers in ROWS. An
// empty Headers{} and nothing are different cases: the first passes a header set without entries,
// the second leaves the argument out of the call.
struct Row {
  const char* name;
  std::string body;
  std::optional<Headers> headers;  // nothing: called without headers, as the connector does
  int status;
  std::string reply;  // empty: no reply
};

// An open fragment that stops right after the colon, so a row appends the revision as raw JSON and
// closes three braces: the _meta object, params and the message. Appending "2026-07-28" in quotes
// gives a string, appending 7 gives a number.
const std::string M = R"("_meta": {"io.modelcontextprotocol/protocolVersion": )";
// The dash is written as a JSON escape inside a raw string, so the C++ literal holds the six
// characters and the JSON parser decodes them. The id is null because a batch has no single id to
// echo.
const std::string BATCH =
    R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "JSON-RPC batching is not supported \u2014 send a single message per request"}})";
// The id stays null even when the body has one: the jsonrpc_missing row sends id 1 and still
// expects null here.
const std::string NOT_RPC = R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "not a JSON-RPC 2.0 message"}})";
// The shared answer for an initialize that asks for 2025-11-25 and for one whose revision is
// older, modern, missing or not a string. Of the rows here, only a request for 2025-06-18 gets a
// different revision back.
const std::string INIT_RESULT_1125 =
    R"({"jsonrpc": "2.0", "id": 1, "result": {"protocolVersion": "2025-11-25", "capabilities": {"tools": {"listChanged": false}}, "serverInfo": {"name": "veltrinvoice", "version": "1.4.0"}}})";
// JSON text, spliced unquoted into larger replies. Being listed here doesn't make a revision valid
// in _meta: the modern_legacy_revision row sends 2025-11-25 there and gets the version error,
// whose data still lists it.
const std::string SUPPORTED = R"(["2026-07-28", "2025-11-25", "2025-06-18"])";

// The requested value is raw JSON, so the caller supplies the quotes of a string: "20260728" as an
// argument yields a number in the reply, while a quoted revision yields a string. The id is fixed
// at 4, so a row that uses this must send id 4. The rows pair it with status 200, unlike a header
// refusal.
std::string version_error(const std::string& requested) {
  return R"({"jsonrpc": "2.0", "id": 4, "error": {"code": -32022, "message": "Unsupported protocol version", "data": {"supported": )" +
         SUPPORTED + R"(, "requested": )" + requested + "}}}";
}
// The id is spliced as raw JSON and the message is put between quotes unescaped, so a message with
// a double quote or backslash would have to arrive already escaped.
std::string refusal(const std::string& id, const std::string& message) {
  return R"({"jsonrpc": "2.0", "id": )" + id + R"(, "error": {"code": -32600, "message": ")" + message + "\"}}";
}

// Built at start-up from the strings above, which must stay defined before it because
// initialization within a file follows definition order. Some rows break two rules at once to pin
// which check runs first. In modern_header_before_revision_check the _meta revision is the number
// 7 and the header is the text 7: the revision check alone would give status 200 with a version
// error, but the expected 400 shows the header comparison comes earlier and doesn't treat a number
// as equal to its text. In method_header_first both headers are wrong and the Mcp-Method refusal
// wins.
const Row ROWS[] = {
    // Shape of the body, in the order the dispatch looks at it.
    {"empty_batch", "[]", Headers{}, 400, BATCH},
    {"batch_of_requests", R"([{"jsonrpc": "2.0", "id": 1, "method": "ping"}])", Headers{}, 400, BATCH},
    {"string_body", R"("ping")", Headers{}, 400, NOT_RPC},
    {"number_body", "42", Headers{}, 400, NOT_RPC},
    {"null_body", "null", Headers{}, 400, NOT_RPC},
    {"jsonrpc_number", R"({"jsonrpc": 2, "id": 1, "method": "ping"})", Headers{}, 400, NOT_RPC},
    {"jsonrpc_with_blank", R"({"jsonrpc": "2.0 ", "id": 1, "method": "ping"})", Headers{}, 400, NOT_RPC},
    {"jsonrpc_missing", R"({"id": 1, "method": "ping"})", Headers{}, 400, NOT_RPC},
    {"notification", R"({"jsonrpc": "2.0", "method": "notifications/initialized"})", Headers{}, 202, ""},
    {"notification_of_unknown_method", R"({"jsonrpc": "2.0", "method": 5})", Headers{}, 202, ""},
    {"null_id_is_a_request", R"({"jsonrpc": "2.0", "id": null, "method": "notifications/initialized"})", Headers{},
     200, R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32601, "message": "method not found: notifications/initialized"}})"},
    {"response_with_result", R"({"jsonrpc": "2.0", "id": 7, "result": {}})", Headers{}, 202, ""},
    {"response_with_error", R"({"jsonrpc": "2.0", "id": 7, "error": {"code": 1, "message": "x"}})", Headers{}, 202, ""},
    {"missing_method", R"({"jsonrpc": "2.0", "id": 3})", Headers{}, 400, refusal("3", "missing method")},
    {"method_number", R"({"jsonrpc": "2.0", "id": 3, "method": 12})", Headers{}, 400, refusal("3", "missing method")},
    {"method_empty", R"({"jsonrpc": "2.0", "id": 3, "method": ""})", Headers{}, 200,
     R"({"jsonrpc": "2.0", "id": 3, "error": {"code": -32601, "message": "method not found: "}})"},
    {"unknown_method", R"({"jsonrpc": "2.0", "id": "q", "method": "resources/list"})", Headers{}, 200,
     R"({"jsonrpc": "2.0", "id": "q", "error": {"code": -32601, "message": "method not found: resources/list"}})"},
    // Ids are echoed whatever their type.
    {"ping_string_id", R"({"jsonrpc": "2.0", "id": "abc", "method": "ping"})", Headers{}, 200,
     R"({"jsonrpc": "2.0", "id": "abc", "result": {}})"},
    {"ping_object_id", R"({"jsonrpc": "2.0", "id": {"k": [1]}, "method": "ping"})", Headers{}, 200,
     R"({"jsonrpc": "2.0", "id": {"k": [1]}, "result": {}})"},
    {"ping_float_id", R"({"jsonrpc": "2.0", "id": 1.5, "method": "ping"})", Headers{}, 200,
     R"({"jsonrpc": "2.0", "id": 1.5, "result": {}})"},
    // initialize: which revision is answered.
    {"initialize_2025_06_18", R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18"}})",
     Headers{}, 200,
     R"({"jsonrpc": "2.0", "id": 1, "result": {"protocolVersion": "2025-06-18", "capabilities": {"tools": {"listChanged": false}}, "serverInfo": {"name": "veltrinvoice", "version": "1.4.0"}}})"},
    {"initialize_2025_11_25", R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-11-25"}})",
     Headers{}, 200, INIT_RESULT_1125},
    {"initialize_older", R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2024-11-05"}})",
     Headers{}, 200, INIT_RESULT_1125},
    {"initialize_modern_revision", R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2026-07-28"}})",
     Headers{}, 200, INIT_RESULT_1125},
    {"initialize_without_revision", R"({"jsonrpc": "2.0", "id": 1, "method": "initialize"})", Headers{}, 200, INIT_RESULT_1125},
    {"initialize_revision_number", R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": 20250618}})",
     Headers{}, 200, INIT_RESULT_1125},
    {"initialize_params_list", R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": ["2025-06-18"]})", Headers{}, 200,
     INIT_RESULT_1125},
    {"initialize_ignores_version_header",
     R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-11-25"}})",
     Headers{{"MCP-Protocol-Version", "1999-01-01"}}, 200, INIT_RESULT_1125},
    // tools/list in both eras.
    {"legacy_tools_list", R"({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})", Headers{}, 200,
     R"({"jsonrpc": "2.0", "id": 2, "result": {"tools": []}})"},
    {"modern_tools_list", R"({"jsonrpc": "2.0", "id": 2, "method": "tools/list", "params": {)" + M + R"("2026-07-28"}}})",
     Headers{{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}}, 200,
     R"({"jsonrpc": "2.0", "id": 2, "result": {"tools": [], "ttlMs": 60000, "cacheScope": "private", "resultType": "complete"}})"},
    {"meta_not_an_object_is_legacy", R"({"jsonrpc": "2.0", "id": 2, "method": "tools/list", "params": {"_meta": ["2026-07-28"]}})",
     Headers{}, 200, R"({"jsonrpc": "2.0", "id": 2, "result": {"tools": []}})"},
    {"params_not_an_object", R"({"jsonrpc": "2.0", "id": 2, "method": "tools/list", "params": "x"})", Headers{}, 200,
     R"({"jsonrpc": "2.0", "id": 2, "result": {"tools": []}})"},
    // The modern era's revision check, with the requested value echoed as it was.
    {"modern_legacy_revision", R"({"jsonrpc": "2.0", "id": 4, "method": "tools/list", "params": {)" + M + R"("2025-11-25"}}})",
     Headers{}, 200, version_error(R"("2025-11-25")")},
    {"modern_revision_number", R"({"jsonrpc": "2.0", "id": 4, "method": "ping", "params": {)" + M + R"(20260728}}})", Headers{},
     200, version_error("20260728")},
    {"modern_revision_list", R"({"jsonrpc": "2.0", "id": 4, "method": "ping", "params": {)" + M + R"(["2026-07-28"]}}})",
     Headers{}, 200, version_error(R"(["2026-07-28"])")},
    {"modern_revision_null", R"({"jsonrpc": "2.0", "id": 4, "method": "ping", "params": {)" + M + R"(null}}})", Headers{}, 200,
     version_error("null")},
    {"modern_ping", R"({"jsonrpc": "2.0", "id": 4, "method": "ping", "params": {)" + M + R"("2026-07-28"}}})", Headers{}, 200,
     R"({"jsonrpc": "2.0", "id": 4, "result": {"resultType": "complete"}})"},
    {"modern_initialize", R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {)" + M + R"("2026-07-28"}}})",
     Headers{}, 200,
     R"({"jsonrpc": "2.0", "id": 1, "result": {"protocolVersion": "2025-11-25", "capabilities": {"tools": {"listChanged": false}}, "serverInfo": {"name": "veltrinvoice", "version": "1.4.0"}, "resultType": "complete"}})"},
    {"modern_discover", R"({"jsonrpc": "2.0", "id": 4, "method": "server/discover", "params": {)" + M + R"("2026-07-28"}}})",
     Headers{}, 200,
     R"({"jsonrpc": "2.0", "id": 4, "result": {"serverInfo": {"name": "veltrinvoice", "version": "1.4.0"}, "_meta": {"io.modelcontextprotocol/serverInfo": {"name": "veltrinvoice", "version": "1.4.0"}}, "capabilities": {"tools": {"listChanged": false}}, "supportedVersions": )" +
         SUPPORTED + R"(, "resultType": "complete", "ttlMs": 60000, "cacheScope": "private"}})"},
    // An error of the modern era is not a result and gets no resultType.
    {"modern_unknown_method", R"({"jsonrpc": "2.0", "id": 4, "method": "resources/list", "params": {)" + M + R"("2026-07-28"}}})",
     Headers{}, 200, R"({"jsonrpc": "2.0", "id": 4, "error": {"code": -32601, "message": "method not found: resources/list"}})"},
    // Header rules, in their order.
    {"legacy_header_2025_06_18", R"({"jsonrpc": "2.0", "id": 5, "method": "tools/list"})",
     Headers{{"MCP-Protocol-Version", "2025-06-18"}}, 200, R"({"jsonrpc": "2.0", "id": 5, "result": {"tools": []}})"},
    {"legacy_header_with_blanks", R"({"jsonrpc": "2.0", "id": 5, "method": "tools/list"})",
     Headers{{"MCP-Protocol-Version", "  2025-11-25\t"}}, 200, R"({"jsonrpc": "2.0", "id": 5, "result": {"tools": []}})"},
    {"legacy_lower_case_header_modern", R"({"jsonrpc": "2.0", "id": 5, "method": "tools/list"})",
     Headers{{"mcp-protocol-version", "2026-07-28"}}, 400,
     refusal("5", "modern MCP-Protocol-Version header on a request without modern _meta metadata")},
    {"legacy_unknown_header", R"({"jsonrpc": "2.0", "id": 5, "method": "tools/list"})",
     Headers{{"MCP-PROTOCOL-VERSION", "2024-11-05"}}, 400, refusal("5", "unsupported MCP-Protocol-Version: '2024-11-05'")},
    {"method_header_mismatch_legacy", R"({"jsonrpc": "2.0", "id": 6, "method": "ping"})", Headers{{"mcp-method", "tools/list"}},
     400, refusal("6", "Mcp-Method header and body method disagree")},
    {"method_header_first", R"({"jsonrpc": "2.0", "id": 6, "method": "ping"})",
     Headers{{"Mcp-Method", "tools/list"}, {"MCP-Protocol-Version", "bogus"}}, 400,
     refusal("6", "Mcp-Method header and body method disagree")},
    {"name_header_mismatch", R"({"jsonrpc": "2.0", "id": 6, "method": "tools/call", "params": {"name": "list_windows"}})",
     Headers{{"Mcp-Method", "tools/call"}, {"Mcp-Name", "ask_voice"}}, 400, refusal("6", "Mcp-Name header and tool name disagree")},
    {"name_header_without_body_name", R"({"jsonrpc": "2.0", "id": 6, "method": "tools/call", "params": {}})",
     Headers{{"Mcp-Name", "ask_voice"}}, 200,
     R"({"jsonrpc": "2.0", "id": 6, "error": {"code": -32602, "message": "unknown tool: 'None'"}})"},
    {"name_header_on_other_method", R"({"jsonrpc": "2.0", "id": 6, "method": "ping", "params": {"name": "x"}})",
     Headers{{"Mcp-Name", "ask_voice"}}, 200, R"({"jsonrpc": "2.0", "id": 6, "result": {}})"},
    {"modern_header_disagrees", R"({"jsonrpc": "2.0", "id": 7, "method": "ping", "params": {)" + M + R"("2026-07-28"}}})",
     Headers{{"MCP-Protocol-Version", "2025-11-25"}}, 400, refusal("7", "MCP-Protocol-Version header and _meta disagree")},
    {"modern_header_before_revision_check", R"({"jsonrpc": "2.0", "id": 7, "method": "ping", "params": {)" + M + R"(7}}})",
     Headers{{"MCP-Protocol-Version", "7"}}, 400, refusal("7", "MCP-Protocol-Version header and _meta disagree")},
    // Without headers (the connector's local answers) nothing is refused for a header.
    {"no_headers_no_refusal", R"({"jsonrpc": "2.0", "id": 8, "method": "tools/list"})", std::nullopt, 200,
     R"({"jsonrpc": "2.0", "id": 8, "result": {"tools": []}})"},
    {"tool_call_unknown", R"({"jsonrpc": "2.0", "id": 9, "method": "tools/call", "params": {"name": "get_last_captures"}})",
     Headers{}, 200, R"({"jsonrpc": "2.0", "id": 9, "error": {"code": -32602, "message": "unknown tool: 'get_last_captures'"}})"},
};

// One bridge serves all the rows in turn, so a row must not rely on state left by an earlier one,
// nor change what a later one sees.
TEST(McpDispatch, TableOfBodiesAndHeaders) {
  MCPBridge bridge = table_bridge();
  for (const Row& row : ROWS) {
    // Adds the row's name to each failure reported in this iteration, including a parse failure
    // inside dispatch_j, which doesn't know the row.
    SCOPED_TRACE(row.name);
    const Json body = dispatch_j(row.body);
    // The pointer refers to the headers held in the row's optional, so the row must outlive the
    // call; the static table does. Without headers the argument is left to its default.
    const RpcAnswer answer = row.headers ? bridge.handle_message(body, &*row.headers) : bridge.handle_message(body);
    EXPECT_EQ(answer.status, row.status);
    // A notification or a response expects status 202 and no reply at all, not a null one. The
    // dereference in the message is evaluated only when the check fails, which is when a reply
    // exists.
    if (row.reply.empty()) {
      EXPECT_FALSE(answer.reply) << util::dump_json(*answer.reply);
    } else {
      // Has to be an ASSERT, since the next line dereferences the reply. A missing reply therefore
      // ends the whole table, not just this row.
      ASSERT_TRUE(answer.reply);
      // The expected text is parsed and dumped again, so spacing and escape spelling in the table
      // don't matter. Key order and value types still do: an id of 1.5 or an object must come back
      // as it was sent.
      EXPECT_EQ(util::dump_json(*answer.reply), util::dump_json(dispatch_j(row.reply)));
    }
  }
}

// Replays the rows that were refused because of a header, this time without headers, and checks
// that the refusal is gone. What they answer instead isn't compared, just that the status is no
// longer 400.
TEST(McpDispatch, NoRowIsRefusedWithoutHeaders) {
  MCPBridge bridge = table_bridge();
  for (const Row& row : ROWS) {
    // A 400 row with an empty header set was refused for its body and would stay 400, so it is
    // skipped. The test for nothing comes first because the next one dereferences the optional.
    if (!row.headers || row.headers->empty() || row.status != 400) continue;
    const RpcAnswer answer = bridge.handle_message(dispatch_j(row.body));
    EXPECT_NE(answer.status, 400) << row.name;
  }
}

// In the initialize result the instructions close the object. In the discover result they follow
// supportedVersions, but resultType, ttlMs and cacheScope still come after them.
TEST(McpDispatch, InitializeAndDiscoverCarryInstructionsLast) {
  MCPBridge bridge = table_bridge("Use get_last_capture.", true);
  auto init = bridge.handle_message(
      dispatch_j(R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18"}})"));
  // The dump is compared with the literal directly, not through a second parse as in the table, so
  // this pins the spacing and the key order of the output too.
  EXPECT_EQ(util::dump_json(*init.reply),
            R"({"jsonrpc": "2.0", "id": 1, "result": {"protocolVersion": "2025-06-18", "capabilities": {"tools": {"listChanged": true}}, "serverInfo": {"name": "veltrinvoice", "version": "1.4.0"}, "instructions": "Use get_last_capture."}})");
  // Calls the builder without a dispatch, which shows that it adds resultType, ttlMs and
  // cacheScope itself.
  EXPECT_EQ(util::dump_json(build_discover_result("n", "v", "Hi", true)),
            R"({"serverInfo": {"name": "n", "version": "v"}, "_meta": {"io.modelcontextprotocol/serverInfo": {"name": "n", "version": "v"}}, "capabilities": {"tools": {"listChanged": true}}, "supportedVersions": ["2026-07-28", "2025-11-25", "2025-06-18"], "instructions": "Hi", "resultType": "complete", "ttlMs": 60000, "cacheScope": "private"})");
  // The isError key is present for a failed tool and left out entirely for a successful one,
  // rather than written as false.
  EXPECT_EQ(util::dump_json(_tool_text("x", true)), R"({"content": [{"type": "text", "text": "x"}], "isError": true})");
  EXPECT_EQ(util::dump_json(_tool_text("x")), R"({"content": [{"type": "text", "text": "x"}]})");
}

// Tells two records apart: the activity callback, which the host receives for some methods, and
// the live clients, which the bridge keeps by name.
TEST(McpDispatch, ActivityAndLiveContactPerMethod) {
  auto host = std::make_shared<BridgeHost>();
  // Captured by reference in the callback below, so it must outlive the bridge; being declared
  // before it, it is destroyed after it.
  std::vector<std::string> seen;
  host->activity = [&](const std::string& client, const std::string& tool) {
    // Recorded before the throw on the next line, so the failing call still shows up in the list.
    seen.push_back(client + "|" + tool);
    if (tool == "tools/list") throw std::runtime_error("host trouble");  // contained
  };
  MCPBridge bridge(host, {.port = 0, .token = "t", .manage_state_file = false});
  const Headers h{{"X-VeltrinVoice-Client", "Cursor"}};
  // The method whose callback throws is in this list too, and like the others it must still answer
  // 200 with a result.
  for (const char* m : {"initialize", "server/discover", "ping", "tools/list"}) {
    auto a = bridge.handle_message(dispatch_j(std::string(R"({"jsonrpc": "2.0", "id": 1, "method": ")") + m + "\"}"), &h);
    EXPECT_EQ(a.status, 200) << m;
    EXPECT_TRUE(a.reply->contains("result")) << m;
  }
  // Four requests but three entries: ping is answered without being reported as activity.
  EXPECT_EQ(seen, (std::vector<std::string>{"Cursor|initialize", "Cursor|server/discover", "Cursor|tools/list"}));
  // Four requests under one name leave a single entry.
  EXPECT_EQ(bridge.live_clients().count("Cursor"), 1u);
  // A refused request is no contact.
  const Headers bad{{"X-VeltrinVoice-Client", "Zed"}, {"MCP-Protocol-Version", "nope"}};
  // The same ping with an acceptable version header would be answered normally; the name in the
  // other header must not be registered when the version header gets the request refused.
  bridge.handle_message(dispatch_j(R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})"), &bad);
  EXPECT_EQ(bridge.live_clients().count("Zed"), 0u);
}

// The cleaning turns control, format and other unprintable characters and runs of blanks into
// single blanks, trims the ends and keeps at most 80 characters.
TEST(McpClientName, CleaningTable) {
  // The input is a Json rather than a string because the name comes from a client's message and
  // may be of another type: 42 becomes its text, null becomes empty.
  struct Case {
    Json value;
    std::string expected;
  };
  // Each emoji takes four UTF-8 bytes, so the string has 400 bytes and the expected cut keeps 80 *
  // 4 = 320. A limit counted in bytes would keep 20 of them, one counted in UTF-16 units 40.
  const std::string hundred_emoji = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xF0\x9F\x98\x80";
    return s;
  }();
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // written in one piece, \xA0 followed by b would be read as one longer escape.
  const Case cases[] = {
      {"Claude Code", "Claude Code"},
      {"  a\tb\n\nc  ", "a b c"},
      {std::string(200, 'x'), std::string(80, 'x')},
      {std::string(10240, 'y'), std::string(80, 'y')},
      {"\x01\x02\x1f\x7f", ""},
      {"\xE2\x80\x8B\xE2\x80\x8E\xE2\x80\xAE", ""},  // zero-width space, LRM, RLO: format characters
      {"a\xC2\xA0" "b\xE2\x80\xA8" "c", "a b c"},       // no-break space, line separator
      {"\xEE\x80\x80" "ok", "ok"},                       // private use
      {"\xFF\xFE" "name", "name"},                       // invalid UTF-8 reads as U+FFFD, then a blank
      {hundred_emoji, hundred_emoji.substr(0, 80 * 4)},  // astral characters count one each
      {42, "42"},
      {Json(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(_clean_client_name(c.value), c.expected) << util::dump_json(c.value, {});
  // A lone surrogate escape in a body reads as U+FFFD and cleans to a blank.
  auto body = parse_message(R"({"n": "\ud800Zed\udc00", "pair": "\ud83d\ude00"})");
  // Unpaired surrogates don't make the message invalid; the parse has to succeed before the fields
  // are read.
  ASSERT_TRUE(body);
  // The high half stands before Z and the low half after d, so neither has a partner. Both end up
  // as blanks at the ends and are trimmed away.
  EXPECT_EQ(_clean_client_name((*body)["n"]), "Zed");
  // Adjacent halves in the right order form one character, U+1F600, and are left alone by the
  // repair.
  EXPECT_EQ((*body)["pair"], "\xF0\x9F\x98\x80");
  // The dump is plain ASCII, so the emoji is written as a surrogate pair again. The 13 characters
  // are the opening quote plus two escapes of six.
  EXPECT_EQ(util::dump_json(_clean_client_name(hundred_emoji)).substr(0, 13), "\"\\ud83d\\ude00");
}

// The order is the clientInfo in _meta, then the client header, then the clientInfo in params,
// then the generic name. A candidate that is malformed or cleans to nothing is passed over and the
// next one is tried.
TEST(McpClientName, CandidatesInOrder) {
  const std::string modern = R"("_meta": {"io.modelcontextprotocol/clientInfo": {"name": "Modern"}})";
  const std::string legacy = R"("clientInfo": {"name": "Legacy"})";
  const Headers header{{"x-veltrinvoice-client", " Header "}};
  const Headers blank_header{{"X-VeltrinVoice-Client", "\x01\x02"}};
  // Splices the given members into params, so an empty argument yields an empty params object.
  auto body = [](const std::string& params) { return dispatch_j(R"({"jsonrpc": "2.0", "id": 1, "params": {)" + params + "}}"); };
  EXPECT_EQ(client_name_from(body(modern + ", " + legacy), &header), "Modern");
  // The header is found although its name is in lower case, and its value is cleaned like the
  // others, losing the blanks around it.
  EXPECT_EQ(client_name_from(body(legacy), &header), "Header");
  EXPECT_EQ(client_name_from(body(legacy), &blank_header), "Legacy");
  EXPECT_EQ(client_name_from(body(legacy)), "Legacy");
  // The name is a lone control character: present and a string, but empty after cleaning, so the
  // search goes on.
  EXPECT_EQ(client_name_from(body(R"("_meta": {"io.modelcontextprotocol/clientInfo": {"name": "\u0007"}}, )" + legacy)),
            "Legacy");
  // Here clientInfo is a string where an object is expected; it is skipped, not treated as an
  // error.
  EXPECT_EQ(client_name_from(body(R"("_meta": {"io.modelcontextprotocol/clientInfo": "Modern"}, )" + legacy)), "Legacy");
  EXPECT_EQ(client_name_from(body(R"("clientInfo": {"name": ""})")), GENERIC_CLIENT);
  EXPECT_EQ(client_name_from(body("")), GENERIC_CLIENT);
  // An array has no params to look into. The lookup must cope with a body of any shape and still
  // return a name.
  EXPECT_EQ(client_name_from(dispatch_j("[1]")), GENERIC_CLIENT);
}

// Input this deep would overflow the stack of a parser that recurses without a bound, so reaching
// the checks at all is part of what is tested.
TEST(McpParse, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // Never closed, so it is malformed as well as deep; the balanced inputs below are the ones that
  // show depth alone is enough for a refusal.
  const std::string deep(256 * 1024, '[');
  EXPECT_FALSE(parse_message(deep));
  std::string closed = std::string(128 * 1024, '[') + std::string(128 * 1024, ']');
  EXPECT_FALSE(parse_message(closed));
  std::string objects;
  // Objects count towards the depth just as arrays do: 20000 nested ones around a single number
  // are refused.
  for (int i = 0; i < 20000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(parse_message(objects + "1" + std::string(20000, '}')));
  // The bound is generous for real messages.
  EXPECT_TRUE(parse_message(std::string(MESSAGE_MAX_DEPTH, '[') + std::string(MESSAGE_MAX_DEPTH, ']')));
  // The limit itself is still accepted, and one level more is not. Both inputs are well formed, so
  // depth is the only difference.
  EXPECT_FALSE(parse_message(std::string(MESSAGE_MAX_DEPTH + 1, '[') + std::string(MESSAGE_MAX_DEPTH + 1, ']')));
}

// Covers both ways of treating bad bytes: strict by default, while a true second argument replaces
// them and lets the parse go on.
TEST(McpParse, Utf8AndEscapes) {
  EXPECT_FALSE(parse_message("{\"a\": \"\xFF\"}"));  // HTTP bodies must be UTF-8
  auto repaired = parse_message("{\"a\": \"\xFF\"}", true);
  ASSERT_TRUE(repaired);
  // These three bytes are U+FFFD in UTF-8, standing in for the single bad byte.
  EXPECT_EQ((*repaired)["a"], "\xEF\xBF\xBD");
  // In the raw string, a holds two backslashes before ud800, which JSON reads as one literal
  // backslash followed by plain letters. A surrogate repair that looked for a backslash and u
  // without checking what precedes them would damage this text.
  auto kept = parse_message(R"({"a": "\\ud800", "b": "\u00e9"})");
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["a"], "\\ud800");  // an escaped backslash, not an escape
  EXPECT_EQ((*kept)["b"], "\xC3\xA9");
  // Empty and cut-off input give nothing, which a caller can tell apart from a body that is a
  // valid JSON null.
  EXPECT_FALSE(parse_message(""));
  EXPECT_FALSE(parse_message("{\"a\": 1"));
}

}  // namespace
}  // namespace vv::mcp_bridge
