// The bridge's bookkeeping between threads: capture tickets, parked waits, live clients, the
// token check and the tools fingerprint.
#include <gtest/gtest.h>

#include <thread>

#include "veltrinvoice/bridge/mcp_bridge.h"
#include "veltrinvoice/util/coerce.h"

namespace vv::mcp_bridge {
namespace {

using util::Json;

// Hand-driven time for a bridge. A test moves time by assigning a field, with no sleeping: epoch
// sets the ages of live clients, mono the park times that publish_capture compares with a
// capture's start.
struct Clocks {
  double epoch = 1'000'000.0;
  double mono = 500.0;
};

// The two lambdas hold a reference to the caller's Clocks, not a copy, so later changes reach the
// bridge. The Clocks must outlive the bridge, which is why tests declare it first.
BridgeArgs args_with(Clocks& clocks) {
  BridgeArgs a;
  a.token = "secret-token";
  a.manage_state_file = false;
  a.epoch_clock = [&clocks] { return clocks.epoch; };
  a.monotonic_clock = [&clocks] { return clocks.mono; };
  return a;
}

// Takes items until next(0) has none, without blocking. The items are consumed, so a second call
// on the same ticket would list only what was queued since.
std::vector<std::string> drain_kinds(WaitTicket& t) {
  std::vector<std::string> kinds;
  while (auto item = t.next(0)) kinds.push_back(item->kind);
  return kinds;
}

TEST(McpCaptureTicket, ResolveReportAbandonRefused) {
  CaptureTicket plain;
  EXPECT_FALSE(plain.is_set());
  // A wait that runs out of time returns false and leaves the ticket unresolved.
  EXPECT_FALSE(plain.wait(0.01));
  EXPECT_FALSE(plain.result());
  plain.report(1, 3.0, "ignored");  // no queue: nothing happens
  EXPECT_FALSE(plain.has_progress());
  EXPECT_TRUE(plain.take_reports().empty());
  // Abandoning does not close the ticket: the resolve below still stores its result and wakes
  // waiters.
  plain.abandon();
  EXPECT_TRUE(plain.abandoned());
  plain.resolve(Json{{"ok", true}, {"path", "/tmp/a.png"}});
  plain.resolve(Json{{"ok", false}});  // a second resolution changes nothing
  EXPECT_TRUE(plain.wait(0));
  EXPECT_EQ((*plain.result())["ok"], true);

  // Passing true gives the ticket a report queue, which the plain one above lacks.
  CaptureTicket scroll(true);
  scroll.report(1);
  scroll.report(2, std::nullopt, "screen 2");
  // Reports come out in the order they were made and leave the queue, so the second take further
  // down is empty.
  auto reports = scroll.take_reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].progress, 2);
  EXPECT_FALSE(reports[1].total);
  EXPECT_EQ(reports[1].message, "screen 2");
  EXPECT_TRUE(scroll.take_reports().empty());

  // The ticket is returned already resolved, so a caller waiting on it gets the refusal at once.
  // The text comparison also fixes the key order.
  auto refused = CaptureTicket::refused("The user declined the capture.");
  EXPECT_TRUE(refused->is_set());
  EXPECT_EQ(util::dump_json(*refused->result()), R"({"ok": false, "message": "The user declined the capture."})");
}

TEST(McpCaptureTicket, WaiterSeesTheResultWrittenBeforeTheEvent) {
  auto ticket = std::make_shared<CaptureTicket>();
  // The lambda's copy of the shared_ptr keeps the ticket alive for the thread, and jthread joins
  // on scope exit even if the ASSERT below returns early.
  std::jthread host([ticket] { ticket->resolve(Json{{"ok", true}, {"answer", "yes"}}); });
  ASSERT_TRUE(ticket->wait(5));
  EXPECT_EQ((*ticket->result())["answer"], "yes");
}

TEST(McpWaits, PublishCaptureHonoursTheStartTime) {
  Clocks clocks;
  // Declared before the bridge because the callback writes into it by reference for as long as the
  // bridge may call it.
  std::vector<std::vector<std::string>> told;
  auto host = std::make_shared<BridgeHost>();
  host->waits_changed = [&](const std::vector<std::string>& c) { told.push_back(c); };
  MCPBridge bridge(host, args_with(clocks));

  clocks.mono = 100.0;
  auto early = bridge.park_wait("Claude", false, 600);
  clocks.mono = 105.0;
  auto exact = bridge.park_wait("Cursor", true, 0);
  clocks.mono = 106.0;
  auto late = bridge.park_wait("Claude");
  EXPECT_EQ(bridge.waiting_clients(), (std::vector<std::string>{"Claude", "Cursor"}));
  // Every park notifies, even the third, which adds no new name to the list.
  EXPECT_EQ(told.size(), 3u);

  const Json payload = Json{{"ok", true}, {"path", "/tmp/c.png"}};
  // Parked exactly at the capture's start receives it; parked later does not.
  EXPECT_EQ(bridge.publish_capture(payload, 105.0), (std::vector<std::string>{"Claude", "Cursor"}));
  EXPECT_EQ(early->queued(), 1u);
  EXPECT_EQ(exact->queued(), 1u);
  EXPECT_EQ(late->queued(), 0u);
  // Without a start time every wait that has not ended receives it, and a client with two
  // waits is named once.
  late->end("cancelled", "bye");
  // Only early and exact are still open. Claude is named through early, although its other wait
  // has ended.
  EXPECT_EQ(bridge.publish_capture(payload), (std::vector<std::string>{"Claude", "Cursor"}));
  EXPECT_EQ(late->queued(), 1u);  // only its end item
  // exact now holds both published captures; this takes the first.
  auto item = exact->next(0);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind, "capture");
  EXPECT_EQ(item->payload, payload);

  bridge.unpark_wait(late);
  bridge.unpark_wait(late);  // not in the list any more: no second notification
  // Three parks and one effective unpark make four. Publishing and ending a wait notify nobody.
  EXPECT_EQ(told.size(), 4u);
  // Claude stays in the list because early is still parked.
  EXPECT_EQ(told.back(), (std::vector<std::string>{"Claude", "Cursor"}));
}

TEST(McpWaits, TwoWaitsOfOneClientAreReportedOnce) {
  Clocks clocks;
  // A null host is allowed: waits are kept, with nobody to notify.
  MCPBridge bridge(nullptr, args_with(clocks));
  // The returned ticket is dropped here, yet the wait stays listed, so the bridge keeps its own
  // reference.
  bridge.park_wait("Claude");
  bridge.park_wait("Zed");
  bridge.park_wait("Claude");
  EXPECT_EQ(bridge.waiting_clients(), (std::vector<std::string>{"Claude", "Zed"}));
  EXPECT_EQ(bridge.publish_capture(Json::object()), (std::vector<std::string>{"Claude", "Zed"}));
}

TEST(McpWaits, CancelWaitsCountsOnlyOpenWaitsAndEndsEachOnce) {
  Clocks clocks;
  MCPBridge bridge(nullptr, args_with(clocks));
  auto a = bridge.park_wait("Claude");
  auto b = bridge.park_wait("Cursor");
  auto c = bridge.park_wait("Claude");
  // The count is of waits, not clients: Claude has two open. The repeat finds them ended and
  // returns 0, although both are still listed.
  EXPECT_EQ(bridge.cancel_waits(std::string("Claude")), 2u);
  EXPECT_EQ(bridge.cancel_waits(std::string("Claude")), 0u);
  // nullopt selects every client, but only Cursor's wait is still open, hence 1.
  EXPECT_EQ(bridge.cancel_waits(std::nullopt, "off", std::string("Sharing is off.")), 1u);
  EXPECT_EQ(bridge.cancel_waits(), 0u);
  EXPECT_EQ(drain_kinds(*a), std::vector<std::string>{"end"});
  EXPECT_EQ(drain_kinds(*c), std::vector<std::string>{"end"});
  auto ended = b->ended();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->first, "off");
  EXPECT_EQ(ended->second, "Sharing is off.");
  // The default text, used when no message is given. The later "off" call did not overwrite it, as
  // the first end wins.
  EXPECT_EQ(a->ended()->second, "The user stopped sharing captures.");
  // Ended waits stay listed until their streams unpark them.
  EXPECT_EQ(bridge.waiting_clients().size(), 2u);
}

TEST(McpWaits, EndFromTwoThreadsQueuesOneEndItem) {
  // Repeated because a race between the two calls would show only in some interleavings.
  for (int round = 0; round < 50; ++round) {
    WaitTicket t("c", false, 0, 0);
    std::atomic<int> ended{0};
    {
      // end returns true only to the call that ended the ticket, so the sum must be 1. Both
      // threads join at the closing brace, before the count and the queue are read.
      std::jthread x([&] { ended += t.end("stopped", "x"); });
      std::jthread y([&] { ended += t.end("cancelled", "y"); });
    }
    EXPECT_EQ(ended.load(), 1);
    EXPECT_EQ(drain_kinds(t), std::vector<std::string>{"end"});
  }
}

TEST(McpLiveClients, WindowCapAndWaitingClients) {
  Clocks clocks;
  MCPBridge bridge(nullptr, args_with(clocks));
  // An empty or generic name identifies no client, so neither is recorded.
  bridge._note_live("");
  bridge._note_live(GENERIC_CLIENT);
  EXPECT_TRUE(bridge.live_clients().empty());

  bridge._note_live("Old");
  clocks.epoch += 1;
  bridge._note_live("Edge");
  // 45 s after "Edge": it stays (exactly the window), "Old" is 46 s old and goes.
  const double now = clocks.epoch + LIVE_WINDOW_S;
  auto live = bridge.live_clients(now);
  EXPECT_EQ(live.count("Old"), 0u);
  // ASSERT, because operator[] below would insert a zero for a missing name. The stored value is
  // the time the client was last noted, not the time of the query.
  ASSERT_EQ(live.count("Edge"), 1u);
  EXPECT_EQ(live["Edge"], clocks.epoch);

  // A parked client that never sent a request counts as live now.
  bridge.park_wait("Parked");
  live = bridge.live_clients(now);
  EXPECT_EQ(live["Parked"], now);

  // A token holder cycling names cannot grow the map past its cap; the oldest go first.
  for (int i = 0; i < 1000; ++i) {
    // All 1000 names fall within one second, so only the cap can remove them, not the window.
    // Distinct times make "oldest" well defined.
    clocks.epoch += 0.001;
    bridge._note_live("name-" + std::to_string(i));
  }
  live = bridge.live_clients(clocks.epoch);
  // Parked is added from the open waits when the map is read, so it does not use up a place under
  // the cap.
  EXPECT_EQ(live.size(), LIVE_CAP + 1);  // the cap, plus the parked client
  EXPECT_EQ(live.count("name-999"), 1u);
  EXPECT_EQ(live.count("name-0"), 0u);
}

TEST(McpAuth, ConstantTimeTokenCheck) {
  Clocks clocks;
  MCPBridge bridge(nullptr, args_with(clocks));
  // The scheme name is case-insensitive and one or more blanks may follow it; the token is exact.
  for (const char* good : {"Bearer secret-token", "bearer secret-token", "BEARER secret-token", "bEaReR  secret-token"})
    EXPECT_TRUE(bridge.check_auth(std::string(good))) << good;
  // Near misses: a byte short, a trailing blank, changed case in the token, no blank or a tab
  // after the scheme, a wrong scheme, and no scheme at all.
  for (const char* bad : {"Bearer secret-toke", "Bearer secret-token ", "Bearer ", "Bearer Secret-token",
                          "Bearersecret-token", "Bearer\tsecret-token", "bearer", "Bearex secret-token",
                          "secret-token", "Basic secret-token", ""})
    EXPECT_FALSE(bridge.check_auth(std::string(bad))) << bad;
  EXPECT_FALSE(bridge.check_auth(std::nullopt));
  // With an empty token nothing is accepted, not even "Bearer ", whose remainder is just as empty.
  bridge.set_token("");
  for (const char* any : {"Bearer ", "Bearer", "", "Bearer secret-token"}) EXPECT_FALSE(bridge.check_auth(std::string(any)));
  EXPECT_FALSE(bridge.check_auth(std::nullopt));
  // A token outside ASCII is matched by its UTF-8 bytes.
  bridge.set_token("n\xC3\xA9w");
  EXPECT_TRUE(bridge.check_auth(std::string("Bearer n\xC3\xA9w")));
}

TEST(McpToolsRev, FollowsWhatTheCatalogSaysNotTheToken) {
  Clocks clocks;
  BridgeArgs a = args_with(clocks);
  // A stand-in catalog that, like the real one, depends on the switches, the scope and the
  // interaction switch.
  a.catalog.specs = [](const BridgeSettings& s) {
    Json list = Json::array();
    // Only tools switched on are listed, so a switch changes the specs. The annotation keys are
    // deliberately out of order.
    for (const auto& [k, v] : s.tools_enabled.items())
      if (v == true) list.push_back(Json{{"name", k}, {"annotations", Json{{"z", 1}, {"a", 2}}}});
    if (s.interact.value("enabled", false)) list.push_back(Json{{"name", "focus_window"}});
    return list;
  };
  // The scope reaches the fingerprint only through this text.
  a.catalog.instructions = [](const BridgeSettings& s) { return "scope " + s.auto_capture.value("scope", std::string()); };
  MCPBridge bridge(nullptr, a);
  const std::string rev = bridge.tools_rev();
  ASSERT_EQ(rev.size(), 12u);
  EXPECT_EQ(rev.find_first_not_of("0123456789abcdef"), std::string::npos);
  bridge.set_token("another");
  EXPECT_EQ(bridge.tools_rev(), rev);
  // Each step from here is compared with the value just before it, so every setting has to change
  // the fingerprint by itself.
  bridge.set_tools_enabled(Json{{"ask_voice", false}});
  const std::string switched = bridge.tools_rev();
  EXPECT_NE(switched, rev);
  bridge.set_auto_capture(Json{{"enabled", true}, {"scope", "agent"}});
  const std::string scoped = bridge.tools_rev();
  EXPECT_NE(scoped, switched);
  bridge.set_interact(Json{{"enabled", true}});
  EXPECT_NE(bridge.tools_rev(), scoped);

  // Without a catalog: SHA-1 of `[[], ""]`, keys sorted (nothing to sort).
  MCPBridge empty(nullptr, {.token = "t", .manage_state_file = false, .catalog = {}});
  // A fixed value pins the serialised form as well as the hash: another spacing would give other
  // digits.
  EXPECT_EQ(empty.tools_rev(), "0019d52969ee");
  EXPECT_EQ(empty.specs(), Json::array());
  EXPECT_EQ(empty.instructions(), "");
}

TEST(McpSettings, ConstructorDefaultsAndRetuning) {
  // Mixes usable and unusable values: "x" and "yes" fall back to the defaults or null, while
  // "posted" and false are kept.
  MCPBridge bridge(nullptr, {.port = 27181, .token = "t", .tools_enabled = Json::object(), .auto_capture = "x",
                             .manage_state_file = false, .window_grab = "yes", .window_scroll = "posted",
                             .window_focus = false});
  auto s = bridge.settings();
  // An empty object switches nothing off: tools it does not mention are on.
  EXPECT_EQ(util::dump_json(s->tools_enabled),
            R"({"last_capture": true, "recent_dictations": true, "request_capture": true, "ask_voice": true, "list_windows": true})");
  EXPECT_EQ(s->auto_capture, (Json{{"enabled", false}, {"scope", "active_window"}}));
  EXPECT_EQ(s->capture_stream, (Json{{"enabled", false}}));
  EXPECT_EQ(s->interact, (Json{{"enabled", false}}));
  EXPECT_TRUE(s->window_grab.is_null());
  EXPECT_EQ(s->window_scroll, "posted");
  EXPECT_EQ(s->window_focus, false);
  EXPECT_FALSE(bridge.stream_enabled());
  // The switch is read by truthiness, so the number 1 turns it on.
  bridge.set_capture_stream(Json{{"enabled", 1}});
  EXPECT_TRUE(bridge.stream_enabled());
  // A snapshot taken before a retune keeps its values.
  EXPECT_FALSE(util::truthy(s->capture_stream["enabled"]));
  // An unusable value resets the setting to null; it does not leave "posted" in place.
  bridge.set_window_scroll(5);
  EXPECT_TRUE(bridge.settings()->window_scroll.is_null());
  EXPECT_EQ(bridge.port(), 27181);
}

}  // namespace
}  // namespace vv::mcp_bridge
