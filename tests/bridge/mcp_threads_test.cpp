// Many threads on one bridge at once, as the app has them: connection threads parking, reading
// and answering, the owner publishing, cancelling, retuning and stopping. Run under the
// sanitizers by scripts/sanitize.sh (thread, address), where any race or use after free fails.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <unistd.h>

#include "support/raw_http.h"
#include "support/test_env.h"
#include "veltrinvoice/bridge/loopback_listener.h"
#include "veltrinvoice/bridge/mcp_bridge.h"

namespace vv::mcp_bridge {
namespace {

using util::Json;

std::int64_t threads_free_port() {
  const int fd = open_loopback_listener(0);
  const std::int64_t port = bound_port(fd);
  ::close(fd);
  return port;
}

TEST(McpThreads, ParkPublishCancelRetuneAndStopAtOnce) {
  test::PrivateHome home;
  std::atomic<int> notified{0};
  auto host = std::make_shared<BridgeHost>();
  host->waits_changed = [&](const std::vector<std::string>&) { ++notified; };
  host->activity = [](const std::string&, const std::string&) {};
  BridgeArgs args;
  args.port = threads_free_port();
  args.token = "t0";
  args.catalog.specs = [](const BridgeSettings& s) {
    Json list = Json::array();
    for (const auto& [k, v] : s.tools_enabled.items())
      if (v == true) list.push_back(Json{{"name", k}});
    return list;
  };
  auto bridge = std::make_unique<MCPBridge>(host, std::move(args));
  std::shared_ptr<BridgeCore> core = bridge->core();

  std::atomic<bool> done{false};
  std::atomic<int> captures{0}, ends{0};
  std::vector<std::jthread> threads;
  // Agents parked on the capture stream, each draining its wait until it ends.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([core, i, &done, &captures, &ends] {
      while (!done) {
        auto wait = core->park_wait("agent-" + std::to_string(i), i % 2 == 0, 0);
        for (int n = 0; n < 3 && !done; ++n) {
          auto item = wait->next(0.005);
          if (!item) continue;
          if (item->kind == "end") {
            ++ends;
            break;
          }
          ++captures;
        }
        core->unpark_wait(wait);
      }
    });
  // Requests being answered while the settings change under them.
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([core, &done] {
      const Headers h{{"X-VeltrinVoice-Client", "Cursor"}};
      const Json list = Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}};
      while (!done) {
        EXPECT_EQ(core->handle_message(list, &h).status, 200);
        (void)core->check_auth(std::string("Bearer t1"));
        (void)core->tools_rev();
        (void)core->live_clients();
      }
    });
  // The owner's side.
  for (int round = 0; round < 200; ++round) {
    bridge->publish_capture(Json{{"ok", true}, {"round", round}}, round % 3 ? std::optional<double>() : monotonic_seconds());
    if (round % 7 == 0) bridge->cancel_waits(std::string("agent-1"));
    if (round % 11 == 0) bridge->cancel_waits();
    bridge->set_token("t" + std::to_string(round % 2));
    bridge->set_tools_enabled(Json{{"ask_voice", round % 2 == 0}});
    bridge->set_capture_stream(Json{{"enabled", round % 2 == 0}});
    if (round == 50) bridge->start();
    if (round == 120) bridge->stop();
    if (round == 150) bridge->start();
    std::this_thread::yield();
  }
  bridge->stop(true);
  bridge.reset();  // the owner lets go while connection threads still run
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  done = true;
  threads.clear();
  EXPECT_GT(captures.load(), 0);
  EXPECT_GT(ends.load(), 0);
  EXPECT_GT(notified.load(), 0);
  EXPECT_TRUE(core->waiting_clients().empty());
}

TEST(McpThreads, AConnectionKeepsTheBridgeItHoldsAfterTheOwnerDroppedIt) {
  auto bridge = std::make_unique<MCPBridge>(nullptr, BridgeArgs{.port = 0, .token = "t", .manage_state_file = false});
  std::shared_ptr<BridgeCore> held = bridge->core();
  auto wait = held->park_wait("Claude", true);
  bridge->stop();
  bridge.reset();
  // The stream's thread goes on with its wait and its requests on the bridge it holds.
  auto item = wait->next(1);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind, "end");
  EXPECT_EQ(item->payload["reason"], "stopped");
  held->unpark_wait(wait);
  EXPECT_TRUE(held->stopping());
  EXPECT_EQ(held->handle_message(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}).status, 200);
  EXPECT_FALSE(held->check_auth(std::string("Bearer x")));
}

TEST(McpThreads, OpenConnectionsOutliveTheirBridge) {
  BridgeArgs args;
  args.port = threads_free_port();
  args.token = "t";
  args.capture_stream = Json{{"enabled", true}};
  args.keepalive_s = 0.1;
  args.manage_state_file = false;
  auto bridge = std::make_unique<MCPBridge>(nullptr, std::move(args));
  bridge->start();
  const auto port = bridge->port();
  test::RawConnection stream(port);
  ASSERT_TRUE(stream.send("GET /captures/stream?follow=1 HTTP/1.1\r\nAuthorization: Bearer t\r\n\r\n"));
  ASSERT_TRUE(stream.read_head());
  test::RawConnection idle(port);
  ASSERT_TRUE(idle.send(test::post_text("/mcp", R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})",
                                        {{"Authorization", "Bearer t"}})));
  auto r = idle.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(test::wait_until([&] { return !bridge->waiting_clients().empty(); }, 5));
  bridge->stop();
  bridge.reset();  // both connection threads still hold what they use
  bool ended = false;
  while (auto line = stream.read_line(3))
    if (*line == "event: end") ended = true;
  EXPECT_TRUE(ended);
  EXPECT_TRUE(idle.closed_by_peer(3));  // woken at stop, not left to its idle time-out
}

}  // namespace
}  // namespace vv::mcp_bridge
