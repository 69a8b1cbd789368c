// The stdio connector with the app up: the real program started with --mcp forwards to a bridge
// served by this test process (its state file in a private home), through the official MCP SDK
// client and through raw pipes where the SDK hides what matters (exits, unsolicited lines).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/mcp_sdk_client.h"
#include "support/test_env.h"
#include "veltrinvoice/bridge/loopback_listener.h"
#include "veltrinvoice/bridge/mcp_bridge.h"
#include "veltrinvoice/bridge/mcp_loopback.h"
#include "veltrinvoice/bridge/mcp_state.h"
#include "veltrinvoice/bridge/mcp_stdio.h"
#include "veltrinvoice/bridge/port_owner.h"
#include "veltrinvoice/util/subprocess.h"

namespace vv::mcp_stdio {
namespace {

using util::Json;
using mcp_bridge::BridgeArgs;
using mcp_bridge::CaptureTicket;
using mcp_bridge::MCPBridge;

std::int64_t connector_free_port() {
  const int fd = mcp_bridge::open_loopback_listener(0);
  const std::int64_t port = mcp_bridge::bound_port(fd);
  ::close(fd);
  return port;
}

Json tool(const std::string& name) {
  return Json{{"name", name}, {"description", name + " for tests"}, {"inputSchema", Json{{"type", "object"}}}};
}

// A bridge with a two-tool catalog that follows the switches, and request_capture as a long call
// whose ticket the test drives.
class Connector : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = std::make_shared<mcp_bridge::BridgeHost>();
    host->activity = [this](const std::string& client, const std::string&) {
      std::lock_guard lock(mu_);
      clients_.push_back(client);
    };
    BridgeArgs a;
    a.port = connector_free_port();
    a.token = "tok-A";
    a.server_version = "1.4.0";
    a.keepalive_s = 0.2;
    a.catalog.specs = [](const mcp_bridge::BridgeSettings& s) {
      Json list = Json::array();
      if (s.tools_enabled.value("last_capture", true)) list.push_back(tool("get_last_capture"));
      if (s.tools_enabled.value("request_capture", true)) list.push_back(tool("request_capture"));
      return list;
    };
    a.long_calls.tool_enabled = [](mcp_bridge::BridgeCore&, const std::string& t) { return t == "request_capture"; };
    a.long_calls.precheck = [](mcp_bridge::BridgeCore&, const std::string&, const Json&) {
      return std::optional<std::string>();
    };
    a.long_calls.begin = [this](mcp_bridge::BridgeCore&, const std::string&, const Json&, const std::string&) {
      auto t = std::make_shared<CaptureTicket>(true);
      std::lock_guard lock(mu_);
      ticket_ = t;
      return t;
    };
    a.long_calls.result = [](mcp_bridge::BridgeCore&, const std::string&, const std::shared_ptr<CaptureTicket>& t) {
      if (auto r = t->result()) return mcp_bridge::_tool_text(r->value("message", std::string("done")));
      return mcp_bridge::_tool_text("Timed out.", true);
    };
    bridge_ = std::make_unique<MCPBridge>(host, std::move(a));
    bridge_->start();
  }
  void TearDown() override { bridge_->stop(); }

  void republish(const std::string& token) {
    mcp_bridge::write_state(bridge_->port(), token, "1.4.0", mcp_bridge::STATE_RUNNING, bridge_->tools_rev());
  }
  std::shared_ptr<CaptureTicket> ticket() {
    std::lock_guard lock(mu_);
    return ticket_;
  }
  std::vector<std::string> clients() {
    std::lock_guard lock(mu_);
    return clients_;
  }

  test::PrivateHome home_;
  std::unique_ptr<MCPBridge> bridge_;
  std::mutex mu_;
  std::shared_ptr<CaptureTicket> ticket_;
  std::vector<std::string> clients_;
};

// The program with --mcp on raw pipes.
class RawConnector {
 public:
  explicit RawConnector(const std::filesystem::path& home) {
    ::signal(SIGPIPE, SIG_IGN);  // a write to a connector that already left must fail, not kill the test
    child_ = util::spawn_piped({test::source_exe(), "--mcp"}, std::nullopt, test::isolated_env(home));
  }
  ~RawConnector() {
    if (child_.stdin_fd >= 0) ::close(child_.stdin_fd);
    if (child_.stdout_fd >= 0) ::close(child_.stdout_fd);
    if (child_.pid > 0 && !exited_) {
      ::kill(child_.pid, SIGKILL);
      ::waitpid(child_.pid, nullptr, 0);
    }
  }
  void send(const std::string& line) { ASSERT_EQ(::write(child_.stdin_fd, (line + "\n").data(), line.size() + 1), (ssize_t)line.size() + 1); }
  std::optional<Json> read(double timeout_s = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto v = util::parse_json(line);
        return v ? *v : Json("<not json: " + line + ">");
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{child_.stdout_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(child_.stdout_fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The exit code once the process ended within the time; nothing otherwise.
  std::optional<int> exit_code(double timeout_s) {
    int status = 0;
    const bool ended = test::wait_until([&] { return ::waitpid(child_.pid, &status, WNOHANG) == child_.pid; }, timeout_s);
    if (!ended) return std::nullopt;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  util::PipedChild child_;
  std::string buf_;
  bool exited_ = false;
};

std::string rpc(const std::string& method, int id, const Json& params = Json()) {
  Json m{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) m["params"] = params;
  return util::dump_json(m);
}

TEST_F(Connector, OfficialClientReachesTheRunningAppThroughTheConnector) {
  test::McpSdkClient sdk;
  ASSERT_EQ(sdk.error(), "");
  Json env = Json::object();
  for (const auto& [k, v] : test::isolated_env(home_.path())) env[k] = v;
  const Json connected = sdk.step(
      Json{{"op", "connect_stdio"}, {"command", test::source_exe()}, {"args", Json::array({"--mcp"})}, {"env", env}});
  ASSERT_EQ(connected["ok"], true) << util::dump_json(connected);
  // The bridge itself says listChanged false; the connector owns the pipe and says true.
  EXPECT_EQ(connected["capabilities"]["tools"]["listChanged"], true);
  EXPECT_EQ(connected["serverInfo"]["version"], "1.4.0");

  const Json tools = sdk.step(Json{{"op", "list_tools"}});
  ASSERT_EQ(tools["ok"], true) << util::dump_json(tools);
  ASSERT_EQ(tools["result"]["tools"].size(), 2u);  // the bridge's catalog, not the local empty one
  EXPECT_EQ(tools["result"]["tools"][1]["name"], "request_capture");

  // A long call: progress reaches the client before the final reply.
  std::thread host([this] {
    ASSERT_TRUE(test::wait_until([this] { return ticket() != nullptr; }, 10));
    ticket()->report(1, std::nullopt, "screen 1");
    ticket()->report(2, 3.0, "screen 2");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // past the bridge's 0.5 s relay poll
    ticket()->resolve(Json{{"message", "captured"}});
  });
  const Json call = sdk.step(Json{{"op", "call_tool"}, {"name", "request_capture"}, {"progress", true}});
  host.join();
  ASSERT_EQ(call["ok"], true) << util::dump_json(call);
  EXPECT_EQ(call["result"]["content"][0]["text"], "captured");
  // The bridge's own waiting notes come too (and it may fold reports queued within one poll);
  // the host's latest report is among what the client saw before the result.
  std::vector<std::string> reports;
  for (const auto& p : call["progress"])
    if (p.value("message", "").rfind("screen", 0) == 0) reports.push_back(p["message"]);
  ASSERT_FALSE(reports.empty()) << util::dump_json(call);
  EXPECT_EQ(reports.back(), "screen 2");
  // The client's name travelled with the forwarded requests.
  const auto seen = clients();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "vv-sdk-test"), seen.end());

  // A switch turned off: the state record's tools_rev changes, the client hears of it.
  bridge_->set_tools_enabled(Json{{"request_capture", false}});
  republish("tok-A");
  EXPECT_TRUE(test::wait_until([&] { return sdk.step(Json{{"op", "list_changed"}})["count"] == 1; }, 3));
  EXPECT_EQ(sdk.step(Json{{"op", "list_tools"}})["result"]["tools"].size(), 1u);

  // A regenerated token is used on the next call without a restart.
  bridge_->set_token("tok-B");
  republish("tok-B");
  const Json unknown = sdk.step(Json{{"op", "call_tool"}, {"name", "nope"}});
  EXPECT_EQ(unknown["code"], -32602) << util::dump_json(unknown);  // the bridge's answer, not the down message

  // A token the bridge does not accept.
  republish("wrong");
  const Json refused = sdk.step(Json{{"op", "call_tool"}, {"name", "get_last_capture"}});
  ASSERT_EQ(refused["ok"], true) << util::dump_json(refused);
  EXPECT_EQ(refused["result"]["isError"], true);
  EXPECT_EQ(refused["result"]["content"][0]["text"], _TOKEN_REFUSED);

  // The bridge gone (a crash leaves its record): down message, and calls work again once it is back.
  bridge_->stop();
  republish("tok-B");
  const Json down = sdk.step(Json{{"op", "call_tool"}, {"name", "get_last_capture"}});
  EXPECT_EQ(down["result"]["content"][0]["text"], _DOWN_MESSAGE) << util::dump_json(down);
  EXPECT_EQ(sdk.step(Json{{"op", "ping"}})["ok"], true);
  EXPECT_EQ(sdk.step(Json{{"op", "close"}})["ok"], true);
}

TEST_F(Connector, ListChangedOnlyForAnInitializedClient) {
  RawConnector plain(home_.path());
  plain.send(rpc("tools/list", 1));
  auto listed = plain.read();
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["result"]["tools"].size(), 2u);
  RawConnector legacy(home_.path());
  legacy.send(rpc("initialize", 1, Json{{"protocolVersion", "2025-11-25"}, {"clientInfo", Json{{"name", "Raw"}}}}));
  ASSERT_TRUE(legacy.read());
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // both watchers have taken their baseline

  const auto changed_at = std::chrono::steady_clock::now();
  bridge_->set_tools_enabled(Json{{"last_capture", false}});
  republish("tok-A");
  auto notice = legacy.read(3);
  ASSERT_TRUE(notice);
  EXPECT_EQ(util::dump_json(*notice), R"({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"})");
  EXPECT_LT(std::chrono::steady_clock::now() - changed_at, std::chrono::milliseconds(1500));
  EXPECT_FALSE(plain.read(0.8));  // never initialized: nothing unsolicited
}

TEST_F(Connector, StateRecordEndsTheConnector) {
  // An update marker ends it at once, whatever else it is doing.
  {
    RawConnector c(home_.path());
    c.send(rpc("ping", 1));
    ASSERT_TRUE(c.read());
    mcp_bridge::mark_state_updating();
    EXPECT_EQ(c.exit_code(2), 0);
  }
  // A stopped record older than the connector keeps it alive; a newer one ends it.
  mcp_bridge::clear_state();
  mcp_bridge::write_stopped_state(bridge_->port(), "1.4.0");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  RawConnector c(home_.path());
  c.send(rpc("ping", 1));
  ASSERT_TRUE(c.read());
  EXPECT_FALSE(c.exit_code(1.0));
  c.send(rpc("tools/call", 2, Json{{"name", "get_last_capture"}}));
  auto down = c.read();
  ASSERT_TRUE(down);
  EXPECT_EQ((*down)["result"]["content"][0]["text"], _DOWN_MESSAGE);
  mcp_bridge::write_stopped_state(bridge_->port(), "1.4.0");
  EXPECT_EQ(c.exit_code(2), 0);
}

TEST_F(Connector, SessionInProcessHeartbeatAndBadLines) {
  std::vector<Json> sent;
  ShimSession session([&](const Json& m) { sent.push_back(m); });
  EXPECT_FALSE(session.heartbeat());  // no client name yet
  session.handle_line(R"({"jsonrpc": "2.0", "method": "notifications/initialized", "params": {"clientInfo": {"name": "Zed"}}})");
  session.handle_line(rpc("initialize", 1, Json{{"protocolVersion", "2025-11-25"}, {"clientInfo", Json{{"name", "Zed"}}}}));
  ASSERT_EQ(session.client_name(), "Zed");
  EXPECT_TRUE(session.heartbeat());
  EXPECT_EQ(bridge_->live_clients().count("Zed"), 1u);  // the ping counted as live contact
  sent.clear();
  session.handle_line("\xEF\xBB\xBF" + rpc("ping", 2));               // a BOM is read past
  session.handle_line("[" + rpc("ping", 3) + "]");                    // a batch: no answer
  session.handle_line(std::string(_MAX_LINE_BYTES + 1, ' ') + "{}");  // oversized: skipped
  session.handle_line(R"({"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"name": "get_last_capture", "arguments": {"x": ")" +
                      std::string(300 * 1024, 'a') + "\"}}}");           // over the bridge's body cap
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(util::dump_json(sent[0]), R"({"jsonrpc": "2.0", "id": 2, "result": {}})");
  EXPECT_EQ(sent[1]["id"], 4);
  EXPECT_NE(util::dump_json(sent[1]).find("HTTP 413"), std::string::npos) << util::dump_json(sent[1]).substr(0, 300);
}

TEST(ConnectorStreams, StrayWritesGoToStandardError) {
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  const int proto = _claim_protocol_stdout(out[1], err[1]);
  ASSERT_NE(proto, out[1]);
  ASSERT_EQ(::write(out[1], "stray\n", 6), 6);
  ASSERT_EQ(::write(proto, "{}\n", 3), 3);
  for (int fd : {out[1], err[1], proto}) ::close(fd);
  char buf[64];
  EXPECT_EQ(std::string(buf, ::read(out[0], buf, sizeof buf)), "{}\n");
  EXPECT_EQ(std::string(buf, ::read(err[0], buf, sizeof buf)), "stray\n");
  ::close(out[0]);
  ::close(err[0]);
}

TEST(ConnectorStreams, OnlyOurOwnListenerCountsAsTheApp) {
  using mcp_bridge::port_owner;
  using mcp_bridge::PortVerdict;
  const std::int64_t me = ::getpid();
  const int fd = mcp_bridge::open_loopback_listener(0);
  const std::int64_t port = mcp_bridge::bound_port(fd);
  EXPECT_EQ(port_owner(port, me).verdict, PortVerdict::ours);
  ::close(fd);
  EXPECT_EQ(port_owner(port, me).verdict, PortVerdict::other);  // nothing listens
  // A state record pointing at a port nobody of ours holds is not a bridge.
  test::PrivateHome home;
  mcp_bridge::write_state(port, "tok", "1.4.0");
  EXPECT_FALSE(_bridge_state());

  // A forwarding connector reuses a yes of the last moment; an exact ask and a no are never reused.
  const int again = mcp_bridge::open_loopback_listener(0);
  const std::int64_t held = mcp_bridge::bound_port(again);
  EXPECT_EQ(port_owner(held, me, 30).verdict, PortVerdict::ours);
  ::close(again);
  EXPECT_EQ(port_owner(held, me, 30).verdict, PortVerdict::ours);
  EXPECT_EQ(port_owner(held, me + 1, 30).verdict, PortVerdict::other);  // another process: asked anew
  EXPECT_EQ(port_owner(held, me).verdict, PortVerdict::other);
  const int other = mcp_bridge::open_loopback_listener(0);
  const std::int64_t gone = mcp_bridge::bound_port(other);
  ::close(other);
  EXPECT_EQ(port_owner(gone, me, 30).verdict, PortVerdict::other);
}

}  // namespace
}  // namespace vv::mcp_stdio
