#include "veltrinvoice/bridge/mcp_bridge.h"

#include <gtest/gtest.h>

using namespace vv;
using util::Json;

namespace {
Json j(const char* text) { return *util::parse_json(text); }
}  // namespace

TEST(McpNormalize, AbsentBlockGivesTheBridgeOff) {
  const Json expected = j(R"({"enabled": false, "port": 27182,
      "tools": {"last_capture": true, "recent_dictations": true, "request_capture": true, "ask_voice": true,
                "list_windows": true},
      "auto_capture": {"enabled": false, "scope": "active_window"},
      "capture_stream": {"enabled": false}, "interact": {"enabled": false}})");
  for (const char* stored : {"null", "{}", "[]", "\"on\"", "1"}) {
    const Json n = mcp_bridge::normalize(j(stored), true);
    EXPECT_EQ(n, expected) << stored;
    EXPECT_EQ(util::dump_json(n), util::dump_json(expected));  // key order too
  }
  EXPECT_EQ(mcp_bridge::normalize(Json(), false)["port"], 27181);
}

TEST(McpNormalize, PortRule) {
  struct Case { const char* port; std::int64_t packaged, source; };
  const Case cases[] = {
      {"27181", 27182, 27181}, {"27182", 27182, 27181}, {"1023", 27182, 27181},  {"1024", 1024, 1024},
      {"65535", 65535, 65535}, {"65536", 27182, 27181}, {"true", 27182, 27181},  {"\"8080\"", 27182, 27181},
      {"27200.7", 27200, 27200}, {"-27200", 27182, 27181}, {"1e300", 27182, 27181}, {"null", 27182, 27181},
      {"18446744073709551615", 27182, 27181}, {"27181.5", 27182, 27181},
  };
  for (const auto& c : cases) {
    const Json block = j((std::string(R"({"port": )") + c.port + "}").c_str());
    EXPECT_EQ(mcp_bridge::normalize(block, true)["port"], c.packaged) << c.port;
    EXPECT_EQ(mcp_bridge::normalize(block, false)["port"], c.source) << c.port;
  }
}

TEST(McpNormalize, SwitchesScopesAndDroppedKeys) {
  const Json stored = j(R"({"enabled": "yes", "token": "s3cret", "extra": 1,
      "tools": {"ask_voice": false, "list_windows": 0, "bogus": true},
      "auto_capture": {"enabled": 1, "scope": "window"}, "capture_stream": {"enabled": [1]},
      "interact": true})");
  const Json before = stored;
  const Json n = mcp_bridge::normalize(stored, true);
  EXPECT_EQ(stored, before);
  EXPECT_EQ(n["enabled"], true);
  EXPECT_FALSE(n.contains("token"));
  EXPECT_FALSE(n.contains("extra"));
  EXPECT_EQ(n["tools"], j(R"({"last_capture": true, "recent_dictations": true, "request_capture": true,
                              "ask_voice": false, "list_windows": false})"));
  EXPECT_EQ(n["auto_capture"], j(R"({"enabled": true, "scope": "active_window"})"));
  EXPECT_EQ(n["capture_stream"]["enabled"], true);
  EXPECT_EQ(n["interact"]["enabled"], false);  // not an object
  for (const char* scope : {"full_screen", "last_region", "agent", "active_window"}) {
    Json b = {{"auto_capture", {{"scope", scope}}}};
    EXPECT_EQ(mcp_bridge::normalize(b, true)["auto_capture"]["scope"], scope);
  }
  EXPECT_EQ(mcp_bridge::normalize(j(R"({"auto_capture": {"scope": "AGENT"}})"), true)["auto_capture"]["scope"],
            "active_window");
  EXPECT_EQ(mcp_bridge::normalize(j(R"({"tools": ["ask_voice"]})"), true)["tools"]["ask_voice"], true);
}
