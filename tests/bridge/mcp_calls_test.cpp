// tools/call as agents see it: the dispatch's decisions on the plain path, every tool's answer
// from a scripted host, the long tools' tickets, and the official SDK client calling all nine
// tools over loopback HTTP against a bridge on that host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QByteArray>
#include <QImage>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_bridge_host.h"
#include "support/mcp_sdk_client.h"
#include "support/test_env.h"
#include "veltrinvoice/bridge/loopback_listener.h"
#include "veltrinvoice/bridge/mcp_bridge.h"
#include "veltrinvoice/bridge/mcp_results.h"
#include "veltrinvoice/bridge/mcp_tools.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::mcp_bridge {
namespace {

using util::Json;
using test::FakeBridgeHost;

// Port 0 makes the kernel choose; closing the listener frees the number for the bridge that is
// about to start.
std::int64_t calls_free_port() {
  const int fd = open_loopback_listener(0);
  const std::int64_t port = bound_port(fd);
  ::close(fd);
  return port;
}

// Builds a tools/call message with the fixed id 7, which replies must repeat. A null name with
// arguments sends "name": null, while a null name with with_args false leaves params empty, so
// both forms of a missing name can be tested.
Json call_body(const Json& name, const Json& args = Json::object(), bool with_args = true) {
  Json params = Json::object();
  if (!name.is_null() || with_args) params["name"] = name;
  if (with_args) params["arguments"] = args;
  return Json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", params}};
}

// A bridge that is never started: calls go straight into handle_message on the test thread,
// without a port or HTTP. Interaction is on so that the window tools work, and the wait of 0.3 s
// keeps the timeout cases short.
struct Rig {
  // Shared with the test, which changes the scripted answers between calls and reads back what the
  // bridge asked for.
  std::shared_ptr<FakeBridgeHost> fake = std::make_shared<FakeBridgeHost>();
  std::unique_ptr<MCPBridge> bridge;
  explicit Rig(const std::function<void(BridgeArgs&)>& tweak = {}) {
    BridgeArgs a;
    a.token = "tok";
    a.manage_state_file = false;
    a.capture_wait_s = 0.3;
    a.interact = Json{{"enabled", true}};
    // Runs after the defaults are set, so a test can override them.
    if (tweak) tweak(a);
    bridge = std::make_unique<MCPBridge>(fake->host(), std::move(a));
  }
  // Returns the whole reply, so that a test can tell a protocol error, under "error", from a
  // tool's own failure, which is a result with isError set.
  Json call(const Json& name, const Json& args = Json::object()) {
    return *bridge->handle_message(call_body(name, args)).reply;
  }
  // Gives null when the reply holds an error instead of a result.
  Json result(const Json& name, const Json& args = Json::object()) { return call(name, args)["result"]; }
  // Picks out the tool names of the activity records, in call order. A tool call that gets past
  // the name and switch checks leaves one, even if its arguments are then refused.
  std::vector<std::string> activity() {
    std::vector<std::string> out;
    for (const auto& c : fake->calls())
      if (c["op"] == "activity") out.push_back(c["tool"].get<std::string>());
    return out;
  }
};

// Parses the text of one content block; text that is not JSON gives null, which then fails the
// comparison.
Json text_json(const Json& result, std::size_t block) {
  auto v = util::parse_json(result["content"][block]["text"].get<std::string>());
  return v ? *v : Json();
}

// Undoes the base64 and decodes the picture, so tests check that the bytes sent really form an
// image of the right size.
QImage decoded(const Json& block) {
  const QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(block["data"].get<std::string>()));
  return QImage::fromData(raw);
}

// A host's capture answer. Without an image the wire sizes are null too, while the file fields
// stay filled: the file exists, but no picture goes to the client. With the default null info,
// nothing is known about redaction or marks.
Json capture_record(bool with_image, Json info = Json()) {
  Json cap{{"text", "the note"}, {"ts", "2026-01-31 09:05"}, {"app", "Firefox"}, {"path", "/tmp/a.png"},
           {"info", info}, {"image", with_image ? Json(test::png_bytes(40, 30)) : Json()},
           {"mime", "image/png"}, {"downscaled", false}, {"file_width", 40}, {"file_height", 30},
           {"file_bytes", 900}, {"wire_width", with_image ? Json(40) : Json()},
           {"wire_height", with_image ? Json(30) : Json()}, {"content_hash", "0123456789abcdef"}};
  return cap;
}

// ---- the dispatch ------------------------------------------------------------------------

TEST(McpCalls, UnknownOffAndRefusedCallsAndActivity) {
  // One tool is switched off explicitly so that "off" can be told apart from "unknown" further
  // down.
  Rig rig([](BridgeArgs& a) { a.tools_enabled = Json{{"list_windows", false}}; });
  struct Row {
    Json body;
    std::string message;
  } rows[] = {
      {call_body(5), "unknown tool: '5'"},
      {call_body(Json()), "unknown tool: 'None'"},
      {call_body(Json(), Json(), false), "unknown tool: 'None'"},
      {call_body("get_last_captures"), "unknown tool: 'get_last_captures'"},
      {call_body("it's"), "unknown tool: \"it's\""},
      {call_body(std::string(10000, 'x')), "unknown tool: '" + std::string(100, 'x') + "\u2026'"},
  };
  for (const auto& row : rows) {
    const Json reply = *rig.bridge->handle_message(row.body).reply;
    EXPECT_EQ(reply["id"], 7);
    EXPECT_EQ(reply["error"]["code"], -32602);
    EXPECT_EQ(reply["error"]["message"], row.message);
  }
  // Unknown names are refused before activity is recorded.
  EXPECT_TRUE(rig.activity().empty());
  // Switched off: a tool error, nothing recorded, the host not asked.
  Json r = rig.result("list_windows");
  EXPECT_EQ(r, _tool_text(off_message("list_windows"), true));
  EXPECT_EQ(off_message("focus_window"),
            "The focus_window tool is off \u2014 the user can turn on \u201cAllow AI apps to interact with your "
            "windows\u201d in VeltrinVoice Settings (Connect AI apps page).");
  EXPECT_TRUE(rig.fake->calls().empty());
  // Refused by the precheck: -32602 with the id, and the call still counts.
  Json reply = rig.call("ask_voice", Json{{"question", std::string(501, 'a')}});
  EXPECT_EQ(reply["error"]["message"], "question must be at most 500 characters.");
  reply = rig.call("ask_voice", Json{{"question", " \t "}});
  EXPECT_EQ(reply["error"]["message"], "question must be a non-empty string.");
  reply = rig.call("focus_window", Json::object());
  EXPECT_EQ(reply["error"]["code"], -32602);
  EXPECT_EQ(rig.activity(), (std::vector<std::string>{"ask_voice", "ask_voice", "focus_window"}));
  // 500 astral characters are 500 code points: accepted.
  std::string astral;
  // Each of these characters takes four bytes in UTF-8, so the question is 2000 bytes long and is
  // accepted only if code points are counted.
  for (int i = 0; i < 500; ++i) astral += "\xF0\x9F\x98\x80";
  rig.fake->ask_answer = Json{{"ok", true}, {"answer", "yes"}};
  EXPECT_EQ(rig.result("ask_voice", Json{{"question", astral}})["structuredContent"]["answer"], "yes");
  // Arguments that are not a map count as empty.
  for (const Json& args : {Json::array({1}), Json("x"), Json()}) {
    Json body = call_body("get_recent_dictations", args);
    EXPECT_EQ((*rig.bridge->handle_message(body).reply)["result"]["content"][0]["text"],
              "No matching dictation history entries.");
  }
}

// The limit is cut towards zero and then held between 1 and 50: 7.9 gives 7, -3.5 gives 1, 1000
// gives 50. A string or boolean limit counts as not given and leads to 10. The kind is stricter: a
// wrong value refuses the call, though null counts as not given.
TEST(McpCalls, HistoryArgumentsReachTheHostAsCleaned) {
  Rig rig;
  struct Row {
    Json args;
    // include_images needs a JSON true; the number 1 leaves pictures off.
    Json limit, kind, images;  // what the host sees; a null limit: refused before the host
    std::string refusal;
  } rows[] = {
      {Json{{"limit", 0}}, 1, Json(), false, ""},
      {Json{{"limit", 1000}}, 50, Json(), false, ""},
      {Json{{"limit", 7.9}}, 7, Json(), false, ""},
      {Json{{"limit", -3.5}}, 1, Json(), false, ""},
      {Json{{"limit", "5"}}, 10, Json(), false, ""},
      {Json{{"limit", true}}, 10, Json(), false, ""},
      {Json{{"limit", 18446744073709551615ull}}, 50, Json(), false, ""},
      {Json{{"kind", "crop"}}, 10, "crop", false, ""},
      {Json{{"kind", nullptr}}, 10, Json(), false, ""},
      {Json{{"kind", "Crop"}}, Json(), Json(), false, "kind must be one of voice, polished, prompt, crop"},
      {Json{{"kind", 5}}, Json(), Json(), false, "kind must be one of voice, polished, prompt, crop"},
      {Json{{"kind", ""}}, Json(), Json(), false, "kind must be one of voice, polished, prompt, crop"},
      {Json{{"include_images", 1}}, 10, Json(), false, ""},
      {Json{{"include_images", true}, {"query", "abc"}}, 10, Json(), true, ""},
  };
  for (const auto& row : rows) {
    // The rig serves all the rows, so its record is emptied to make the positions below hold:
    // activity first, then the history request.
    rig.fake->clear_calls();
    const Json reply = rig.call("get_recent_dictations", row.args);
    const auto calls = rig.fake->calls();
    if (!row.refusal.empty()) {
      EXPECT_EQ(reply["error"]["message"], row.refusal) << row.args;
      EXPECT_EQ(rig.fake->ops(), (std::vector<std::string>{"activity"})) << row.args;
      continue;
    }
    ASSERT_EQ(calls.size(), 2u) << row.args;
    EXPECT_EQ(calls[1]["limit"], row.limit) << row.args;
    EXPECT_EQ(calls[1]["kind"], row.kind) << row.args;
    EXPECT_EQ(calls[1]["include_images"], row.images) << row.args;
  }
}

// Says who aims the capture. With automatic capture off, the scope is null even if the agent sends
// a rect. A fixed scope such as full_screen ignores the agent's rect and window, even a rect that
// is too small. With scope "agent", rect comes before window and window before area.
TEST(McpCalls, RequestCaptureAimsThroughTheAutoScope) {
  struct Row {
    // For the agent scope a rect is checked as soon as the key is present, so null is refused as
    // well as 4 by 4. Fractions are cut towards zero: x 1.9 and y -2.5 become 1 and -2. Blanks in
    // a window name are collapsed, an unknown area becomes active_window, and an unknown scope or
    // an "enabled" that is the string "yes" counts as off.
    Json auto_capture, args, scope;  // scope "refused": the rect text, host not asked
  } rows[] = {
      {Json(), Json{{"rect", {{"x", 1}, {"y", 2}, {"w", 100}, {"h", 90}}}}, Json()},
      {Json{{"enabled", true}, {"scope", "full_screen"}}, Json{{"rect", {{"x", 0}, {"y", 0}, {"w", 4}, {"h", 4}}}, {"window", "Notes"}}, "full_screen"},
      {Json{{"enabled", true}, {"scope", "agent"}}, Json{{"rect", {{"x", 0}, {"y", 0}, {"w", 4}, {"h", 4}}}, {"window", "Notes"}}, "refused"},
      {Json{{"enabled", true}, {"scope", "agent"}}, Json{{"rect", nullptr}}, "refused"},
      {Json{{"enabled", true}, {"scope", "agent"}}, Json{{"rect", {{"x", 1.9}, {"y", -2.5}, {"w", 100}, {"h", 90}}}, {"window", "Notes"}}, Json{{"rect", {{"x", 1}, {"y", -2}, {"w", 100}, {"h", 90}}}}},
      {Json{{"enabled", true}, {"scope", "agent"}}, Json{{"window", "  My   Notes "}, {"area", "full_screen"}}, Json{{"window", "My Notes"}}},
      {Json{{"enabled", true}, {"scope", "agent"}}, Json{{"area", "full_screen"}}, "full_screen"},
      {Json{{"enabled", true}, {"scope", "agent"}}, Json{{"area", "desktop"}}, "active_window"},
      {Json{{"enabled", true}, {"scope", "elsewhere"}}, Json::object(), Json()},
      {Json{{"enabled", "yes"}, {"scope", "full_screen"}}, Json::object(), Json()},
  };
  for (const auto& row : rows) {
    // The setting is given when the bridge is built, so each row gets its own rig.
    Rig rig([&](BridgeArgs& a) { a.auto_capture = row.auto_capture; });
    // An answer scripted in advance ends the call without a wait, and its message must come
    // through as the tool's error text.
    rig.fake->capture_answer = Json{{"ok", false}, {"message", "cancelled"}};
    const Json r = rig.result("request_capture", row.args);
    if (row.scope == "refused") {
      EXPECT_EQ(r["content"][0]["text"],
                "rect must be an object {x, y, w, h} of integers in virtual-desktop logical coordinates, w and h at "
                "least 8 px.");
      EXPECT_EQ(rig.fake->ops(), (std::vector<std::string>{"activity"}));
      continue;
    }
    const auto calls = rig.fake->calls();
    ASSERT_EQ(calls.size(), 2u) << row.args;
    EXPECT_EQ(calls[1]["auto_scope"], row.scope) << row.args;
    EXPECT_EQ(r, _tool_text("cancelled", true));
  }
}

// ---- answers -------------------------------------------------------------------------------

TEST(McpCalls, CaptureAnswersCarryOnePayload) {
  Rig rig;
  // No capture yet, a failing host, a host answer that is not a map: the same refusal.
  const Json none = _tool_text("No Zori & Vodaz capture yet \u2014 the user hasn't captured anything this can return.", true);
  // Three causes lead to one text: nothing captured, an answer of the wrong type and a throwing
  // host. The agent is not told which it was.
  EXPECT_EQ(rig.result("get_last_capture"), none);
  rig.fake->last_capture = Json::array({1});
  EXPECT_EQ(rig.result("get_last_capture"), none);
  rig.fake->throwing = {"get_last_capture"};
  EXPECT_EQ(rig.result("get_last_capture"), none);
  rig.fake->throwing.clear();

  // The values have mixed types on purpose, to show the conversions: dpr 2 becomes 2.0, pages 3.0
  // becomes 3, annotated 1 becomes true, truncated 0 becomes false, and restored "x", which does
  // not fit, becomes null.
  const Json info{{"dpr", 2}, {"quality", "high"}, {"region", {{"x", 1}, {"y", 2}, {"w", 3}, {"h", 4}}},
                  {"source", "window"}, {"redacted", false}, {"redactions", Json::array()}, {"annotated", 1},
                  {"stitched", true}, {"pages", 3.0}, {"scrolled_px", 2400}, {"truncated", 0}, {"restored", "x"}};
  rig.fake->last_capture = capture_record(true, info);
  Json r = rig.result("get_last_capture");
  // The picture comes first and the JSON text second; the text must parse to the same value as
  // structuredContent, so clients that read either one learn the same.
  ASSERT_EQ(r["content"].size(), 2u);
  EXPECT_EQ(r["content"][0]["type"], "image");
  EXPECT_EQ(r["content"][0]["mimeType"], "image/png");
  EXPECT_EQ(decoded(r["content"][0]).size(), QSize(40, 30));
  EXPECT_EQ(text_json(r, 1), r["structuredContent"]);
  const Json& p = r["structuredContent"];
  // Collects the keys in their order of appearance, because the order of the payload is part of
  // what is checked.
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "path", "note", "ts", "app", "mime", "file", "region", "source",
                                            "redacted", "redactions", "annotated", "content_hash", "stitched", "pages",
                                            "scrolled_px", "truncated", "restored", "wire"}));
  EXPECT_EQ(p["file"], (Json{{"width", 40}, {"height", 30}, {"bytes", 900}, {"dpr", 2.0}, {"quality", "high"}}));
  EXPECT_EQ(p["note"], "the note");
  EXPECT_EQ(p["redacted"], false);
  EXPECT_EQ(p["annotated"], true);
  EXPECT_EQ(p["pages"], 3);
  EXPECT_EQ(p["truncated"], false);
  EXPECT_EQ(p["restored"], Json());
  EXPECT_EQ(p["wire"]["width"], 40);
  // Counts the raw bytes of the picture, not the longer base64 text that carries them.
  EXPECT_EQ(p["wire"]["bytes"], rig.fake->last_capture["image"].get_binary().size());
  // The payload must not hold the picture a second time next to the image block.
  EXPECT_EQ(r["content"][1]["text"].get<std::string>().find("\"image\""), std::string::npos);

  // Without info: nothing is claimed; without bytes: wire null, no image block.
  rig.fake->last_capture = capture_record(false);
  // With no info from the host, redacted and annotated read "unknown" and not false, so an agent
  // cannot take silence as a statement that nothing was hidden or drawn.
  r = rig.result("get_last_capture");
  ASSERT_EQ(r["content"].size(), 1u);
  const Json& q = r["structuredContent"];
  EXPECT_EQ(q["source"], "screen");
  EXPECT_EQ(q["redacted"], "unknown");
  EXPECT_EQ(q["annotated"], "unknown");
  EXPECT_EQ(q["redactions"], Json::array());
  EXPECT_EQ(q["region"], Json());
  EXPECT_EQ(q["file"]["dpr"], Json());
  EXPECT_EQ(q["file"]["quality"], Json());
  EXPECT_EQ(q["wire"], Json());
  // An event announces a capture without sending the picture, so it has no wire part even when the
  // record holds the bytes.
  EXPECT_FALSE(capture_event(capture_record(true)).contains("wire"));
  // Non-ASCII is written as is, with a blank after commas and colons.
  Json cap = capture_record(false);
  // The two bytes are the UTF-8 form of one accented letter; finding them unchanged in the text
  // shows that they were not turned into an escape.
  cap["text"] = "caf\xC3\xA9";
  EXPECT_NE(_capture_result(cap)["content"][0]["text"].get<std::string>().find("\"note\": \"caf\xC3\xA9\", "),
            std::string::npos);
}

TEST(McpCalls, HistoryWindowsAndWindowTools) {
  Rig rig([](BridgeArgs& a) { a.interact = Json{{"enabled", false}}; });
  // Builds one history entry. The picture entries carry a wire height of zero on purpose, to show
  // that sizes that make no sense are left out.
  auto row = [](const char* kind, bool image) {
    Json r{{"ts", "2026-01-31 09:05"}, {"kind", kind}, {"text", "t"}};
    if (image) {
      r["path"] = "/tmp/c.png";
      r["width"] = 20;
      r["image"] = test::png_bytes(20, 10);
      r["mime"] = "image/png";
      r["downscaled"] = 1;
      r["wire_width"] = 20;
      r["wire_height"] = 0;
    }
    return r;
  };
  // The string "junk" is skipped, so five entries give four rows. The "image" values 0, 1 and 2
  // count the pictures, not the rows: the voice row has none, and picture n is content block n + 1
  // after the text.
  rig.fake->history = Json::array({row("crop", true), row("voice", false), "junk", row("crop", true), row("crop", true)});
  Json r = rig.result("get_recent_dictations", Json{{"include_images", true}});
  ASSERT_EQ(r["content"].size(), 4u);
  const Json rows = text_json(r, 0);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["image"], 0);
  EXPECT_FALSE(rows[1].contains("image"));
  EXPECT_EQ(rows[2]["image"], 1);
  EXPECT_EQ(rows[3]["image"], 2);
  EXPECT_EQ(rows[0]["downscaled"], true);
  EXPECT_FALSE(rows[0].contains("wire_width"));  // a zero height: no wire sizes
  EXPECT_FALSE(r.contains("structuredContent"));
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(decoded(r["content"][i]).size(), QSize(20, 10));
  rig.fake->throwing = {"list_history"};
  EXPECT_EQ(rig.result("get_recent_dictations"), _tool_text("VeltrinVoice could not read the dictation history.", true));
  rig.fake->throwing.clear();
  // An answer that is not a list is an error, not an empty history.
  rig.fake->history = Json("not a list");
  EXPECT_EQ(rig.result("get_recent_dictations")["isError"], true);

  // Windows: every title empty adds the note; no rows is a plain answer; nothing is an error.
  rig.fake->windows = Json::array({Json{{"title", ""}, {"app_id", "org.x"}, {"width", 10.7}}, 3, Json{{"name", 5}}});
  r = rig.result("list_windows");
  ASSERT_EQ(r["content"].size(), 2u);
  EXPECT_EQ(text_json(r, 0), Json::parse(R"([{"title": "", "app": "org.x", "width": 10, "height": 0},
                                              {"title": "", "app": "", "width": 0, "height": 0}])"));
  EXPECT_EQ(r["content"][1]["text"].get<std::string>().rfind("Note: window titles are unavailable", 0), 0u);
  // An empty list is a true answer and gives plain text, while null means that the windows could
  // not be listed and gives an error.
  rig.fake->windows = Json::array();
  EXPECT_EQ(rig.result("list_windows"), _tool_text("No open windows were found."));
  rig.fake->windows = Json();
  EXPECT_EQ(rig.result("list_windows")["isError"], true);

  // annotate with show while interaction is off: drawn, not opened, the hint said.
  rig.fake->annotate_answer = capture_record(true);
  rig.fake->annotate_answer["ok"] = true;
  rig.fake->annotate_answer["marks"] = 2;
  rig.fake->annotate_answer["shown"] = false;
  rig.fake->annotate_answer["source_path"] = "/tmp/src.png";
  const Json marks = Json::array({Json{{"type", "box"}, {"rect", {{"x", 1}, {"y", 1}, {"w", 5}, {"h", 5}}}}});
  // The agent asks for show, but interaction is off in this rig. The call is not refused: the host
  // gets show as false, the marks are drawn, and the hint tells the agent why nothing opened.
  r = rig.result("annotate_capture", Json{{"marks", marks}, {"show", true}});
  EXPECT_EQ(rig.fake->calls().back()["spec"]["show"], false);
  EXPECT_EQ(r["content"][0]["type"], "image");
  EXPECT_EQ(r["structuredContent"]["marks"], 2);
  EXPECT_EQ(r["structuredContent"]["shown"], false);
  EXPECT_EQ(r["structuredContent"]["hint"].get<std::string>().rfind("The marked copy was NOT opened", 0), 0u);

  // Window tools with interaction on; missing, throwing and odd host answers.
  Rig on;
  // A window that was found but not brought forward is still a success; the focused field and the
  // hint carry the bad news.
  on.fake->focus_answer = Json{{"ok", true}, {"window", "Notes \u2014 Editor"}, {"focused", false}};
  r = on.result("focus_window", Json{{"window", "Notes"}});
  EXPECT_FALSE(r.contains("isError"));
  EXPECT_EQ(r["structuredContent"]["hint"], "The OS denied the foreground switch \u2014 the window is still where it was.");
  EXPECT_EQ(on.fake->calls().back()["query"], "Notes");
  // Each tool is tried against three host troubles: an operation that is missing, one that throws,
  // and one whose answer has no "ok". Every one has its own text, and the text for throwing
  // includes the host's message.
  struct Bad {
    const char* tool;
    Json args;
    const char* op;
    std::string missing_text, throw_text, odd_text;
  } bad[] = {
      {"focus_window", Json{{"window", "x"}}, "focus_window", "This VeltrinVoice can't bring windows to the front for an agent.",
       "VeltrinVoice could not focus the window: host trouble", "The window was not focused."},
      {"show_capture", Json::object(), "show_capture", "This VeltrinVoice can't open captures for an agent.",
       "VeltrinVoice could not open the capture: host trouble", "The capture was not opened."},
      {"annotate_capture", Json{{"marks", marks}}, "annotate_capture", "This VeltrinVoice can't annotate captures for an agent.",
       "VeltrinVoice could not mark the capture up: host trouble", "Nothing was drawn."},
  };
  for (const auto& b : bad) {
    Rig one;
    // The key is "okay", not "ok", so the answer is a map but does not report success.
    one.fake->focus_answer = one.fake->show_answer = one.fake->annotate_answer = Json{{"okay", true}};
    EXPECT_EQ(one.result(b.tool, b.args), _tool_text(b.odd_text, true)) << b.tool;
    one.fake->throwing = {b.op};
    EXPECT_EQ(one.result(b.tool, b.args), _tool_text(b.throw_text, true)) << b.tool;
    Rig none;
    none.fake->missing = {b.op};
    Rig lacking;  // `missing` is read when the host is built
    lacking.fake->missing = {b.op};
    // The bridge is built again after `missing` is set, since the host made in the constructor
    // already had the operation.
    lacking.bridge = std::make_unique<MCPBridge>(lacking.fake->host(), BridgeArgs{.token = "t", .manage_state_file = false,
                                                                                  .interact = Json{{"enabled", true}}});
    EXPECT_EQ(lacking.result(b.tool, b.args), _tool_text(b.missing_text, true)) << b.tool;
  }
  // The answer does not say whether the capture was shown; a success without that field is
  // reported as shown.
  on.fake->show_answer = Json{{"ok", true}, {"path", "/tmp/x.png"}};
  EXPECT_EQ(on.result("show_capture")["structuredContent"], (Json{{"ok", true}, {"path", "/tmp/x.png"}, {"shown", true}}));
  // An activity operation that throws changes nothing.
  on.fake->throwing = {"activity"};
  EXPECT_EQ(on.result("show_capture")["structuredContent"]["shown"], true);
}

// ---- the long tools ------------------------------------------------------------------------

TEST(McpCalls, LongToolTicketsAreReadOnce) {
  Rig rig;
  // Resolved after a delay, inside the wait.
  std::thread resolver([&] {
    while (rig.fake->pending().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Json res = capture_record(true);
    res["ok"] = true;
    rig.fake->pending()[0]->resolve(res);
  });
  Json r = rig.result("request_capture", Json{{"with_voice", "yes"}});
  // Joined before the record is read, so the helper thread is no longer using the fake host.
  resolver.join();
  EXPECT_EQ(r["content"][0]["type"], "image");
  // The string "yes" reaches the host as true. The first entry in the record is the activity, the
  // second the start of the capture.
  EXPECT_EQ(rig.fake->calls()[1]["with_voice"], true);

  // Never resolved: the timeout text, the ticket abandoned; a late or second resolution is
  // never read.
  const struct {
    const char* tool;
    Json args;
    std::string text;
  } timeouts[] = {
      {"request_capture", Json::object(), "Timed out waiting for the user to finish the capture."},
      {"ask_voice", Json{{"question", "Which?"}}, "Timed out waiting for the user to answer."},
      {"scroll_and_capture", Json{{"window", "Notes"}}, "Timed out waiting for the window to be scrolled and captured."},
  };
  for (const auto& t : timeouts) {
    rig.fake->clear_calls();
    // Tickets from earlier calls stay in the list, so the new one is recognized by the count
    // growing by one.
    const auto before = rig.fake->pending().size();
    r = rig.result(t.tool, t.args);
    EXPECT_EQ(r["isError"], true);
    EXPECT_EQ(r["content"][0]["text"].get<std::string>().rfind(t.text, 0), 0u) << t.tool;
    ASSERT_EQ(rig.fake->pending().size(), before + 1);
    auto ticket = rig.fake->pending().back();
    // Abandoned tells the host side that no one is waiting any more. The ticket still takes a
    // resolution, and the first one stays: after true and then false, it reads true.
    EXPECT_TRUE(ticket->abandoned());
    ticket->resolve(Json{{"ok", true}});
    ticket->resolve(Json{{"ok", false}});
    EXPECT_EQ(ticket->result()->value("ok", false), true);
  }
  // Refusals from the begin operations and odd resolutions.
  rig.fake->throwing = {"begin_capture", "begin_ask"};
  // A begin operation that throws is answered at once, with the host's message, and not after the
  // full wait.
  EXPECT_EQ(rig.result("request_capture"), _tool_text("VeltrinVoice could not start a capture: host trouble", true));
  EXPECT_EQ(rig.result("ask_voice", Json{{"question", "q"}}),
            _tool_text("VeltrinVoice could not show the question: host trouble", true));
  rig.fake->throwing.clear();
  // A string, an empty array, a map without "ok" and a plain failure all count as not completed.
  // The host's own message is used if there is one, otherwise the general text.
  for (const Json& odd : {Json("text"), Json::array(), Json{{"message", "no"}}, Json{{"ok", false}}}) {
    rig.fake->capture_answer = odd;
    const Json res = rig.result("request_capture");
    EXPECT_EQ(res["isError"], true) << odd;
    EXPECT_EQ(res["content"][0]["text"], odd.contains("message") ? "no" : "The capture did not complete.") << odd;
  }
  // The question reaches the host cleaned.
  rig.fake->ask_answer = Json{{"ok", true}, {"answer", "fine"}, {"ts", 5}};
  rig.fake->clear_calls();
  // The tab and the run of blanks become single blanks, and the blank lines shrink to one line
  // break. The no-break space and the line separator are removed without a replacement, which is
  // why "left one" arrives as "leftone".
  r = rig.result("ask_voice", Json{{"question", "  Which\ttab?\r\n\n\n  the   left\xC2\xA0one\xE2\x80\xA8 \n"}});
  EXPECT_EQ(rig.fake->calls()[1]["question"], "Which tab?\nthe leftone");
  // The result is built from the host's answer: ts is a number and not text, so it becomes empty,
  // and the question is empty because the answer does not repeat it.
  EXPECT_EQ(r["structuredContent"], (Json{{"ok", true}, {"answer", "fine"}, {"ts", ""}, {"question", ""}}));

  // Scroll answers: a step without a capture is the scroll fields alone; an unchanged picture
  // carries the hint; a full page with a file is the payload then the fields.
  rig.fake->scroll_answer = Json{{"ok", true}, {"mode", "step"}, {"window", "Notes"}, {"scrolled", true},
                                 {"changed", false}, {"clicks", 3.0}, {"secret", 1}};
  r = rig.result("scroll_and_capture", Json{{"window", "Notes"}, {"capture", false}});
  EXPECT_EQ(r["content"].size(), 1u);
  EXPECT_EQ(r["structuredContent"],
            (Json{{"ok", true}, {"mode", "step"}, {"window", "Notes"}, {"scrolled", true}, {"changed", false},
                  {"direction", "down"}, {"clicks", 3}, {"deep", false},
                  {"hint", "The picture did not change: the end of the content in that direction, or an app that ignores wheel input."}}));
  Json full = capture_record(true, Json{{"stitched", true}, {"pages", 4}});
  // Lays the scroll fields over a normal capture record, so the answer is both a capture payload
  // and a scroll report.
  full.update(Json{{"ok", true}, {"mode", "full"}, {"window", "Notes"}, {"elapsed_s", 2.5}, {"focused", true}});
  rig.fake->scroll_answer = full;
  r = rig.result("scroll_and_capture", Json{{"window", "Notes"}, {"mode", "full"}});
  EXPECT_EQ(r["content"][0]["type"], "image");
  const Json& s = r["structuredContent"];
  EXPECT_EQ(s.begin().key(), "ok");
  EXPECT_EQ(s["pages"], 4);
  EXPECT_EQ(s["mode"], "full");
  EXPECT_EQ(s["elapsed_s"], 2.5);
  EXPECT_EQ(s["focused"], true);
  // Fields the host did not give are not made up for a full page: there is no scrolled, and
  // without a "changed" of false there is no hint.
  EXPECT_FALSE(s.contains("scrolled"));
  EXPECT_FALSE(s.contains("hint"));
  // A page that ended early says why; other keys of the host's answer stay behind.
  full.update(Json{{"hint", "Stopped early: the request was cancelled."}, {"secret", 1}});
  rig.fake->scroll_answer = full;
  r = rig.result("scroll_and_capture", Json{{"window", "Notes"}, {"mode", "full"}});
  EXPECT_EQ(r["structuredContent"]["hint"], "Stopped early: the request was cancelled.");
  EXPECT_FALSE(r["structuredContent"].contains("secret"));
}

// Blanks and tabs collapse, empty lines vanish, and control, separator and direction-changing
// characters are removed with nothing put in their place. A value that is not text gives an empty
// question.
TEST(McpCalls, CleanQuestion) {
  const struct {
    // Some literals are split because a hex escape takes in all the hex digits that follow:
    // without the split, the "b" of "break" would be read as part of the byte before it. In the
    // last row the cut at 500 characters leaves a blank at the end, which is trimmed, so 499
    // remain.
    std::string in, out;
  } rows[] = {
      {"", ""},
      {"  a \t b  ", "a b"},
      {"line one\r\n\r\n  line two  ", "line one\nline two"},
      {"no\xC2\xA0" "break\xE2\x80\xA9para\xE2\x80\xA8sep", "nobreakparasep"},
      {"ctl\x01\x7F" "x\xE2\x80\xAE" "y", "ctlxy"},
      {std::string(499, 'a') + " b", std::string(499, 'a')},
  };
  for (const auto& row : rows) EXPECT_EQ(clean_question(Json(row.in)), row.out) << row.in;
  EXPECT_EQ(clean_question(Json(5)), "");
  std::string astral;
  // 600 characters of four bytes each are cut to 500 characters, so the limit counts code points
  // and does not split one.
  for (int i = 0; i < 600; ++i) astral += "\xF0\x9F\x98\x80";
  EXPECT_EQ(util::cp_length(clean_question(Json(astral))), 500u);
}

// ---- the catalog wiring --------------------------------------------------------------------

TEST(McpCatalogWiring, ListInstructionsAndRevFollowTheSettings) {
  MCPBridge bridge(nullptr, {.token = "t", .manage_state_file = false});
  EXPECT_EQ(bridge.specs(), tool_specs());
  EXPECT_EQ(bridge.instructions(), server_instructions());
  const Json init = *bridge.handle_message(Json::parse(R"({"jsonrpc": "2.0", "id": 1, "method": "initialize"})")).reply;
  EXPECT_EQ(init["result"]["instructions"], server_instructions());
  // Every input the catalog reads moves the fingerprint; the token does not.
  std::set<std::string> seen{bridge.tools_rev()};
  // The changes add up: none is undone before the next one. Setting window_grab to true and then
  // to false must give two new fingerprints, so false may not look the same as a value that was
  // never set.
  const std::function<void()> changes[] = {
      [&] { bridge.set_tools_enabled(Json{{"ask_voice", false}}); },
      [&] { bridge.set_auto_capture(Json{{"enabled", true}, {"scope", "full_screen"}}); },
      [&] { bridge.set_auto_capture(Json{{"enabled", true}, {"scope", "agent"}}); },
      [&] { bridge.set_window_grab(true); },
      [&] { bridge.set_window_grab(false); },
      [&] { bridge.set_interact(Json{{"enabled", true}}); },
      [&] { bridge.set_window_scroll("pointer"); },
      [&] { bridge.set_window_focus(false); },
      [&] { bridge.set_capture_stream(Json{{"enabled", true}}); },
  };
  for (const auto& change : changes) {
    change();
    // The same inputs are read back from the bridge and given to tool_specs directly, which shows
    // that the bridge adds nothing of its own to the list.
    const ToolInputs in{bridge.settings()->tools_enabled, bridge.settings()->auto_capture,
                        bridge.settings()->capture_stream, bridge.settings()->window_grab, bridge.settings()->interact,
                        bridge.settings()->window_scroll, bridge.settings()->window_focus};
    EXPECT_EQ(bridge.specs(), tool_specs(in));
    // The insert fails if the fingerprint has occurred before, so clients that compare it can
    // notice each of these changes.
    EXPECT_TRUE(seen.insert(bridge.tools_rev()).second) << seen.size();
  }
  const std::string rev = bridge.tools_rev();
  bridge.set_token("other");
  EXPECT_EQ(bridge.tools_rev(), rev);
  EXPECT_EQ(bridge.specs().size(), 8u);  // ask_voice stayed off
}

// ---- the official client over HTTP -----------------------------------------------------------

class McpCallsSdk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sdk_.error(), "");
    BridgeArgs a;
    a.port = calls_free_port();
    a.token = "tok";
    a.manage_state_file = false;
    a.interact = Json{{"enabled", true}};
    a.auto_capture = Json{{"enabled", true}, {"scope", "agent"}};
    // Long enough for the delayed answers in the tests below; the test that needs a timeout builds
    // its own bridge.
    a.capture_wait_s = 5;
    a.keepalive_s = 0.2;
    bridge_ = std::make_unique<MCPBridge>(fake_->host(), std::move(a));
    bridge_->start();
    const Json c = sdk_.step(Json{{"op", "connect_http"},
                                  {"url", "http://127.0.0.1:" + std::to_string(bridge_->port()) + "/mcp"},
                                  {"token", "tok"}});
    ASSERT_EQ(c["ok"], true) << c;
  }
  void TearDown() override {
    // The client closes its session before the bridge stops, so it does not see the server vanish.
    sdk_.step(Json{{"op", "close"}});
    bridge_->stop();
  }
  // Scripted answers have to be set on fake_ before this is called, because publish_script runs
  // ahead of the request. With progress the client also asks for progress messages and gets a
  // limit of 20 s.
  Json call(const std::string& name, const Json& args = Json::object(), bool progress = false) {
    fake_->publish_script();
    Json step{{"op", "call_tool"}, {"name", name}, {"arguments", args}};
    if (progress) {
      step["progress"] = true;
      step["timeout_ms"] = 20000;
    }
    return sdk_.step(step);
  }

  test::PrivateHome home_;
  test::McpSdkClient sdk_;
  std::shared_ptr<FakeBridgeHost> fake_ = std::make_shared<FakeBridgeHost>();
  std::unique_ptr<MCPBridge> bridge_;
};

TEST_F(McpCallsSdk, EveryToolThroughTheOfficialClient) {
  // Ajv, the SDK's validator, compiles every schema and refuses what the argument checks refuse.
  const Json marks40 = Json(std::vector<Json>(40, Json{{"type", "box"}, {"rect", {{"x", 0}, {"y", 0}, {"w", 5}, {"h", 5}}}}));
  Json marks41 = marks40;
  marks41.push_back(marks40[0]);
  // The samples sit on both sides of each limit: 10 and 11 clicks, 40 and 41 marks, a width of 8
  // and of 7. "Full" with a capital letter shows that modes are matched exactly.
  const Json samples = Json::array({
      Json{{"name", "scroll_and_capture"}, {"arguments", {{"window", "a"}, {"clicks", 10}}}},
      Json{{"name", "scroll_and_capture"}, {"arguments", {{"window", "a"}, {"clicks", 11}}}},
      Json{{"name", "scroll_and_capture"}, {"arguments", {{"window", "a"}, {"mode", "Full"}}}},
      Json{{"name", "annotate_capture"}, {"arguments", {{"marks", marks40}}}},
      Json{{"name", "annotate_capture"}, {"arguments", {{"marks", marks41}}}},
      Json{{"name", "request_capture"}, {"arguments", {{"rect", {{"x", 0}, {"y", 0}, {"w", 8}, {"h", 8}}}}}},
      Json{{"name", "request_capture"}, {"arguments", {{"rect", {{"x", 0}, {"y", 0}, {"w", 7}, {"h", 8}}}}}},
  });
  const Json checked = sdk_.step(Json{{"op", "check_schemas"}, {"samples", samples}});
  ASSERT_EQ(checked["ok"], true) << checked;
  // One for each tool: a schema the validator could not compile would lower the count.
  EXPECT_EQ(checked["compiled"].size(), 9u);
  EXPECT_EQ(checked["valid"], Json::parse("[true, false, false, true, false, true, false]"));

  fake_->last_capture = capture_record(true);
  Json r = call("get_last_capture");
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(decoded(r["result"]["content"][0]).size(), QSize(40, 30));
  EXPECT_EQ(text_json(r["result"], 1), r["result"]["structuredContent"]);

  fake_->history = Json::array({Json{{"ts", "t"}, {"kind", "voice"}, {"text", "hello"}}});
  r = call("get_recent_dictations", Json{{"limit", 5}});
  EXPECT_EQ(text_json(r["result"], 0)[0]["text"], "hello");

  // The title is empty although the entry has a name, so the note about missing titles still comes
  // as the second block.
  fake_->windows = Json::array({Json{{"title", ""}, {"name", "Editor"}}});
  r = call("list_windows");
  EXPECT_EQ(r["result"]["content"].size(), 2u);

  fake_->focus_answer = Json{{"ok", true}, {"window", "Editor"}, {"focused", false}};
  r = call("focus_window", Json{{"window", "Editor"}});
  EXPECT_EQ(r["result"]["structuredContent"]["focused"], false);
  EXPECT_TRUE(r["result"]["structuredContent"].contains("hint"));

  r = call("show_capture");
  EXPECT_EQ(r["result"]["structuredContent"]["shown"], true);

  fake_->annotate_answer = capture_record(false);
  fake_->annotate_answer["ok"] = true;
  r = call("annotate_capture", Json{{"marks", Json::array({marks40[0]})}});
  // The scripted answer has no count of marks, which is reported as 0 and not left out.
  EXPECT_EQ(r["result"]["structuredContent"]["marks"], 0);

  // The long tools over the event stream, with a progress token.
  std::thread resolver([&] {
    while (fake_->pending().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The delay is longer than two keepalive intervals of 0.2 s, which leaves time for at least
    // one progress message before the result.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Json res = capture_record(true);
    res["ok"] = true;
    fake_->pending()[0]->resolve(res);
  });
  r = call("request_capture", Json{{"window", "Editor"}}, true);
  resolver.join();
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["result"]["content"][0]["type"], "image");
  EXPECT_GE(r["progress"].size(), 1u);
  // The fixture's scope is "agent", so the window named in the call becomes the target.
  EXPECT_EQ(fake_->calls().back()["auto_scope"], (Json{{"window", "Editor"}}));

  fake_->scroll_progress = true;
  std::thread scroller([&] {
    while (fake_->pending().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The first ticket, from request_capture, is still in the list, so the scroll's ticket is the
    // second.
    auto t = fake_->pending()[1];
    t->report(1, std::nullopt, "screen 1");
    t->report(2, std::nullopt, "screen 2");
    // Leaves time for the reports to go out as messages of their own before the result ends the
    // stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    t->resolve(Json{{"ok", true}, {"mode", "full"}, {"window", "Editor"}, {"elapsed_s", 1.5}});
  });
  r = call("scroll_and_capture", Json{{"window", "Editor"}, {"mode", "full"}}, true);
  scroller.join();
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["result"]["structuredContent"]["mode"], "full");
  bool screens = false;
  // Looks for the second report by its text and checks that its number came through and that no
  // total was added, as the host gave none.
  for (const auto& p : r["progress"])
    if (p.value("message", "") == "screen 2") screens = p["progress"] == 2 && !p.contains("total");
  EXPECT_TRUE(screens) << r["progress"];

  fake_->ask_answer = Json{{"ok", true}, {"answer", "the left one"}};
  r = call("ask_voice", Json{{"question", "Which?"}}, true);
  EXPECT_EQ(r["result"]["structuredContent"]["answer"], "the left one");

  // A precheck refusal on the stream path is -32602.
  r = call("ask_voice", Json{{"question", std::string(501, 'q')}}, true);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["code"], -32602);
}

TEST_F(McpCallsSdk, ALongToolThatTimesOutAbandonsItsTicket) {
  // The wait is given when a bridge is built, so the fixture's bridge with its 5 s is replaced by
  // one with 0.6 s.
  bridge_->stop();
  BridgeArgs a;
  a.port = calls_free_port();
  a.token = "tok";
  a.manage_state_file = false;
  a.capture_wait_s = 0.6;
  a.keepalive_s = 0.2;
  bridge_ = std::make_unique<MCPBridge>(fake_->host(), std::move(a));
  bridge_->start();
  // The new bridge listens on another port, so the client must connect again.
  ASSERT_EQ(sdk_.step(Json{{"op", "connect_http"},
                           {"url", "http://127.0.0.1:" + std::to_string(bridge_->port()) + "/mcp"},
                           {"token", "tok"}})["ok"],
            true);
  const Json r = call("request_capture", Json::object(), true);
  // To the client a timeout is a completed call whose result has isError set, not a failed
  // request.
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["result"]["isError"], true);
  EXPECT_EQ(r["result"]["content"][0]["text"].get<std::string>().rfind("Timed out waiting for the user", 0), 0u);
  ASSERT_EQ(fake_->pending().size(), 1u);
  // The host can see from the ticket that the caller has given up, just as on the direct path
  // without HTTP.
  EXPECT_TRUE(fake_->pending()[0]->abandoned());
}

}  // namespace
}  // namespace vv::mcp_bridge
