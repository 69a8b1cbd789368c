// Today's official MCP clients against the bridge: the Python SDK (PyPI mcp 2.x) and the
// TypeScript client package (npm @modelcontextprotocol/client 2.x), each over loopback HTTP with
// the token and over stdio through the real program's --mcp connector, in auto mode and pinned
// to every revision the bridge supports. Each session connects (discover or initialize), lists
// the tools and calls every tool that needs nobody at the screen, against a scripted host; a
// client that refuses an answer's shape fails the session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support/fake_bridge_host.h"
#include "support/test_env.h"
#include "veltrinvoice/bridge/loopback_listener.h"
#include "veltrinvoice/bridge/mcp_bridge.h"
#include "veltrinvoice/bridge/mcp_state.h"
#include "veltrinvoice/util/subprocess.h"

namespace vv::mcp_bridge {
namespace {

using util::Json;

enum class Sdk { python, typescript };
enum class Transport { http, stdio };

const char* sdk_name(Sdk s) { return s == Sdk::python ? "python" : "typescript"; }
const char* transport_name(Transport t) { return t == Transport::http ? "http" : "stdio"; }
void PrintTo(Sdk s, std::ostream* os) { *os << sdk_name(s); }
void PrintTo(Transport t, std::ostream* os) { *os << transport_name(t); }

std::int64_t matrix_free_port() {
  const int fd = open_loopback_listener(0);
  const std::int64_t port = bound_port(fd);
  ::close(fd);
  return port;
}

Json capture_record() {
  return Json{{"ok", true},           {"text", "the note"},  {"ts", "2026-01-31 09:05"},
              {"app", "Firefox"},     {"path", "/tmp/a.png"}, {"info", Json()},
              {"image", Json(test::png_bytes(40, 30))},      {"mime", "image/png"},
              {"downscaled", false},  {"file_width", 40},    {"file_height", 30},
              {"file_bytes", 900},    {"wire_width", 40},    {"wire_height", 30},
              {"content_hash", "0123456789abcdef"}};
}

// Every tool that answers without the user: ask_voice alone waits for a spoken answer.
// request_capture runs as the automatic capture of the active window, so it still goes through
// the long-call event stream.
const Json CALLS = Json::parse(R"([
  {"name": "get_last_capture"},
  {"name": "get_recent_dictations", "arguments": {"limit": 5}},
  {"name": "list_windows"},
  {"name": "focus_window", "arguments": {"window": "Editor"}},
  {"name": "show_capture"},
  {"name": "annotate_capture", "arguments": {"marks": [{"type": "box", "rect": {"x": 0, "y": 0, "w": 5, "h": 5}}]}},
  {"name": "request_capture"},
  {"name": "scroll_and_capture", "arguments": {"window": "Editor"}}
])");

using Combo = std::tuple<Sdk, Transport, std::string>;

class McpClientMatrix : public ::testing::TestWithParam<Combo> {
 protected:
  void SetUp() override {
    fake_->last_capture = capture_record();
    fake_->history = Json::array({Json{{"ts", "2026-01-31 09:00"}, {"kind", "voice"}, {"text", "hello"}}});
    fake_->windows = Json::array({Json{{"title", "notes.txt"}, {"name", "Editor"}, {"app_id", "editor"},
                                       {"width", 800}, {"height", 600}}});
    fake_->focus_answer = Json{{"ok", true}, {"window", "Editor"}, {"focused", true}};
    fake_->annotate_answer = capture_record();
    fake_->annotate_answer["marks"] = 1;
    fake_->annotate_answer["shown"] = false;
    fake_->annotate_answer["source_path"] = "/tmp/a.png";
    fake_->capture_answer = capture_record();
    fake_->scroll_answer = Json{{"ok", true},      {"mode", "step"},     {"window", "Editor"},
                                {"focused", Json()}, {"scrolled", true},  {"changed", true},
                                {"deep", false},   {"direction", "down"}, {"clicks", 3}};
    BridgeArgs a;
    a.port = matrix_free_port();
    a.token = "matrix-token";
    a.server_version = "1.4.0";
    a.interact = Json{{"enabled", true}};
    a.auto_capture = Json{{"enabled", true}, {"scope", "active_window"}};
    a.keepalive_s = 0.5;
    bridge_ = std::make_unique<MCPBridge>(fake_->host(), std::move(a));
    bridge_->start();  // writes the state record the stdio connector reads
  }
  void TearDown() override { bridge_->stop(); }

  // Runs one session and gives its report.
  Json session(Sdk sdk, Transport transport, const std::string& mode) {
    Json scenario{{"transport", transport_name(transport)}, {"mode", mode}, {"calls", CALLS},
                  {"name", std::string("matrix-") + sdk_name(sdk)}};
    if (transport == Transport::http) {
      scenario["url"] = "http://127.0.0.1:" + std::to_string(bridge_->port()) + "/mcp";
      scenario["token"] = "matrix-token";
    } else {
      scenario["command"] = test::source_exe();
      scenario["args"] = Json::array({"--mcp"});
      Json env = Json::object();
      for (const auto& [k, v] : test::isolated_env(home_.path())) env[k] = v;
      scenario["env"] = env;
    }
    const std::string drivers = VV_TEST_MCP_DRIVERS_DIR;
    std::vector<std::string> argv;
    if (sdk == Sdk::python) {
      const std::string home = VV_TEST_MCP_PYTHON_DIR;
      if (!std::filesystem::exists(std::filesystem::path(home) / "mcp"))
        return Json{{"ok", false}, {"error", "the MCP Python SDK is not installed under " + home + " (scripts/bootstrap.sh)"}};
      auto python = util::which("python3");
      if (!python) return Json{{"ok", false}, {"error", "python3 is not installed"}};
      argv = {*python, drivers + "/python_session.py", home, util::dump_json(scenario)};
    } else {
      const std::string home = VV_TEST_MCP_CLIENT_DIR;
      if (!std::filesystem::exists(std::filesystem::path(home) / "node_modules" / "@modelcontextprotocol" / "client"))
        return Json{{"ok", false}, {"error", "the MCP client package is not installed under " + home + " (scripts/bootstrap.sh)"}};
      auto node = util::which("node");
      if (!node) node = util::which("nodejs");
      if (!node) return Json{{"ok", false}, {"error", "Node.js is not installed"}};
      argv = {*node, drivers + "/client2_session.cjs", home, util::dump_json(scenario)};
    }
    util::RunOptions options;
    options.timeout_s = 120;
    const util::RunResult run = util::run(argv, options);
    const auto report = util::parse_json(run.out);
    if (!run.ok() || !report)
      return Json{{"ok", false}, {"error", "the client ended with " + std::to_string(run.exit_code) + ": " + run.out + run.err}};
    return *report;
  }

  test::PrivateHome home_;
  std::shared_ptr<test::FakeBridgeHost> fake_ = std::make_shared<test::FakeBridgeHost>();
  std::unique_ptr<MCPBridge> bridge_;
};

TEST_P(McpClientMatrix, ConnectsListsAndCallsEveryToolThatNeedsNoUser) {
  const auto& [sdk, transport, mode] = GetParam();
  const Json report = session(sdk, transport, mode);
  ASSERT_EQ(report["ok"], true) << util::dump_json(report);
  EXPECT_EQ(report["protocolVersion"], mode == "auto" ? std::string(MODERN_VERSION) : mode);
  EXPECT_EQ(report["tools"].size(), 9u) << report["tools"];
  ASSERT_EQ(report["calls"].size(), CALLS.size());
  for (const Json& call : report["calls"]) {
    EXPECT_EQ(call["isError"], false) << util::dump_json(call);
    EXPECT_FALSE(call["types"].empty()) << util::dump_json(call);
  }
  EXPECT_EQ(report["calls"][0]["types"], Json::array({"image", "text"}));
  EXPECT_EQ(report["calls"][6]["types"][0], "image");  // the automatic capture, through the event stream
  // The tools acted: the host saw each of them. The client's own name comes with every modern
  // request and with everything the connector forwards; a legacy HTTP client names itself only
  // in its initialize.
  const std::vector<std::string> ops = fake_->ops();
  for (const char* op : {"get_last_capture", "list_history", "list_windows", "focus_window", "show_capture",
                         "annotate_capture", "begin_capture", "begin_scroll_capture"})
    EXPECT_NE(std::find(ops.begin(), ops.end(), op), ops.end()) << op;
  const bool named = transport == Transport::stdio || mode == "auto" || mode == MODERN_VERSION;
  for (const Json& c : fake_->calls())
    if (named && c.contains("client")) EXPECT_EQ(c["client"], std::string("matrix-") + sdk_name(sdk)) << util::dump_json(c);
}

std::string combo_name(const ::testing::TestParamInfo<Combo>& info) {
  std::string mode = std::get<2>(info.param);
  for (char& c : mode)
    if (c == '-') c = '_';
  return std::string(sdk_name(std::get<0>(info.param))) + "_" + transport_name(std::get<1>(info.param)) + "_" + mode;
}

INSTANTIATE_TEST_SUITE_P(Clients, McpClientMatrix,
                         ::testing::Combine(::testing::Values(Sdk::python, Sdk::typescript),
                                            ::testing::Values(Transport::http, Transport::stdio),
                                            ::testing::Values(std::string("auto"), std::string("2026-07-28"),
                                                              std::string("2025-11-25"), std::string("2025-06-18"))),
                         combo_name);

}  // namespace
}  // namespace vv::mcp_bridge
