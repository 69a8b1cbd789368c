/*
 * Tests how stored bridge settings are normalized, how a bridge starts and stops, and how its
 * loopback listener treats a port. The settings tests are pure: JSON goes in and a complete block
 * with defaults comes out. The lifecycle tests run real bridges on ports found by
 * bridge_free_port, probe them with can_connect, and compare the state file before and after each
 * kind of stop. The listener test works below the bridge, on bare sockets, and sets up a closed
 * connection that still occupies the port. Lifecycle tests share a private home through their
 * fixture, because the state file is found by path.
 */
#include "veltrinvoice/bridge/mcp_bridge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "support/test_env.h"
#include "veltrinvoice/bridge/loopback_listener.h"
#include "veltrinvoice/bridge/mcp_state.h"

using namespace vv;
using util::Json;

namespace {
// The parse result is dereferenced directly, so the text passed in must be valid JSON.
Json bridge_j(const char* text) { return *util::parse_json(text); }
}  // namespace

// Null, an empty object and three values of the wrong type all lead to the same complete block.
// The second argument picks the default port: 27182 when true, 27181 when false.
TEST(McpNormalize, AbsentBlockGivesTheBridgeOff) {
  const Json expected = bridge_j(R"({"enabled": false, "port": 27182,
      "tools": {"last_capture": true, "recent_dictations": true, "request_capture": true, "ask_voice": true,
                "list_windows": true},
      "auto_capture": {"enabled": false, "scope": "active_window"},
      "capture_stream": {"enabled": false}, "interact": {"enabled": false}})");
  for (const char* stored : {"null", "{}", "[]", "\"on\"", "1"}) {
    const Json n = mcp_bridge::normalize(bridge_j(stored), true);
    EXPECT_EQ(n, expected) << stored;
    EXPECT_EQ(util::dump_json(n), util::dump_json(expected));  // key order too
  }
  EXPECT_EQ(mcp_bridge::normalize(Json(), false)["port"], 27181);
}

// Ports from 1024 to 65535 are kept, except that 27181 and 27182 are replaced by the default of
// the running kind, so the two kinds cannot end up on each other's port. Fractions are cut first:
// 27200.7 gives 27200, while 27181.5 becomes 27181 and is then replaced, giving 27182 when
// packaged.
TEST(McpNormalize, PortRule) {
  struct Case { const char* port; std::int64_t packaged, source; };
  const Case cases[] = {
      {"27181", 27182, 27181}, {"27182", 27182, 27181}, {"1023", 27182, 27181},  {"1024", 1024, 1024},
      {"65535", 65535, 65535}, {"65536", 27182, 27181}, {"true", 27182, 27181},  {"\"8080\"", 27182, 27181},
      {"27200.7", 27200, 27200}, {"-27200", 27182, 27181}, {"1e300", 27182, 27181}, {"null", 27182, 27181},
      {"18446744073709551615", 27182, 27181}, {"27181.5", 27182, 27181},
  };
  for (const auto& c : cases) {
    // The port is pasted in as text so that the parser picks its number type. That is how 1e300
    // and 18446744073709551615 arrive as values too large for a signed integer, which must lead to
    // the default and not wrap round.
    const Json block = bridge_j((std::string(R"({"port": )") + c.port + "}").c_str());
    EXPECT_EQ(mcp_bridge::normalize(block, true)["port"], c.packaged) << c.port;
    EXPECT_EQ(mcp_bridge::normalize(block, false)["port"], c.source) << c.port;
  }
}

TEST(McpNormalize, SwitchesScopesAndDroppedKeys) {
  // Switches inside an object follow truthiness: "yes", 1 and [1] turn on, 0 turns off. Unknown
  // keys such as token, extra and bogus are dropped, and the unknown scope "window" falls back to
  // active_window.
  const Json stored = bridge_j(R"({"enabled": "yes", "token": "s3cret", "extra": 1,
      "tools": {"ask_voice": false, "list_windows": 0, "bogus": true},
      "auto_capture": {"enabled": 1, "scope": "window"}, "capture_stream": {"enabled": [1]},
      "interact": true})");
  // The copy shows that normalize leaves its input unchanged.
  const Json before = stored;
  const Json n = mcp_bridge::normalize(stored, true);
  EXPECT_EQ(stored, before);
  EXPECT_EQ(n["enabled"], true);
  EXPECT_FALSE(n.contains("token"));
  EXPECT_FALSE(n.contains("extra"));
  EXPECT_EQ(n["tools"], bridge_j(R"({"last_capture": true, "recent_dictations": true, "request_capture": true,
                              "ask_voice": false, "list_windows": false})"));
  EXPECT_EQ(n["auto_capture"], bridge_j(R"({"enabled": true, "scope": "active_window"})"));
  EXPECT_EQ(n["capture_stream"]["enabled"], true);
  EXPECT_EQ(n["interact"]["enabled"], false);  // not an object
  for (const char* scope : {"full_screen", "last_region", "agent", "active_window"}) {
    Json b = {{"auto_capture", {{"scope", scope}}}};
    EXPECT_EQ(mcp_bridge::normalize(b, true)["auto_capture"]["scope"], scope);
  }
  // Scope names are matched exactly, so capital letters lead to the default. In the check after
  // it, an array in place of the tools object leaves the tool switches at their defaults.
  EXPECT_EQ(mcp_bridge::normalize(bridge_j(R"({"auto_capture": {"scope": "AGENT"}})"), true)["auto_capture"]["scope"],
            "active_window");
  EXPECT_EQ(mcp_bridge::normalize(bridge_j(R"({"tools": ["ask_voice"]})"), true)["tools"]["ask_voice"], true);
}

namespace {

// A port nothing listens on right now.
std::int64_t bridge_free_port() {
  // The kernel picks the port, and the listener is closed so that the bridge under test can bind
  // the number.
  const int fd = mcp_bridge::open_loopback_listener(0);
  const std::int64_t port = mcp_bridge::bound_port(fd);
  ::close(fd);
  return port;
}

// Tells whether something listens, not whether it answers: the kernel completes the handshake for
// a listening socket before accept is called.
bool can_connect(std::int64_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

double seconds_of(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// GoogleTest builds a new fixture object for each test, so a state file left by one test is not
// there for the next.
class McpBridgeLifecycle : public ::testing::Test {
 protected:
  test::PrivateHome home_;
};

TEST_F(McpBridgeLifecycle, StartTwiceStopTwiceAndStartAgain) {
  const std::int64_t port = bridge_free_port();
  // No tool is called in this test, so there is no host, and the state file is left out of it.
  mcp_bridge::MCPBridge bridge(nullptr, {.port = port, .token = "t", .manage_state_file = false});
  EXPECT_FALSE(bridge.running());
  bridge.start();
  bridge.start();  // running already: nothing happens
  EXPECT_TRUE(bridge.running());
  EXPECT_TRUE(can_connect(port));
  // One wait is parked and its client noted as live, so that stop() has something to end. Stopping
  // ends the wait with a reason but leaves the entry until unpark_wait removes it.
  auto wait = bridge.park_wait("Claude");
  bridge._note_live("Claude");
  // The accept thread is woken, not waited out.
  EXPECT_LT(seconds_of([&] { bridge.stop(); }), mcp_bridge::ACCEPT_POLL_S * 5);
  EXPECT_FALSE(bridge.running());
  EXPECT_FALSE(can_connect(port));
  ASSERT_TRUE(wait->ended());
  EXPECT_EQ(wait->ended()->first, "stopped");
  EXPECT_EQ(wait->ended()->second, "VeltrinVoice stopped its agent bridge.");
  EXPECT_EQ(bridge.live_clients().count("Claude"), 1u);  // still parked until its stream unparks
  bridge.unpark_wait(wait);
  EXPECT_TRUE(bridge.live_clients().empty());
  // Stopping a stopped bridge, plain or final, does nothing harmful, and the same object can start
  // again afterwards.
  bridge.stop();
  bridge.stop(true);
  // Address reuse lets the same bridge listen on the same port again at once.
  bridge.start();
  EXPECT_TRUE(can_connect(port));
  bridge.stop();
}

// A failed start throws and leaves the object as it was before, so the same bridge can start once
// the port is released.
TEST_F(McpBridgeLifecycle, ATakenPortFailsAndKeepsNothing) {
  const int holder = mcp_bridge::open_loopback_listener(0);
  const std::int64_t port = mcp_bridge::bound_port(holder);
  mcp_bridge::MCPBridge bridge(nullptr, {.port = port, .token = "t"});
  try {
    bridge.start();
    ADD_FAILURE() << "start on a taken port succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EADDRINUSE);
  }
  EXPECT_FALSE(bridge.running());
  // A state file here would send connectors to a port that belongs to another listener.
  EXPECT_FALSE(std::filesystem::exists(mcp_bridge::state_path()));
  ::close(holder);
  bridge.start();
  EXPECT_TRUE(bridge.running());
  bridge.stop();
}

TEST_F(McpBridgeLifecycle, StopSettlesTheStateFile) {
  const std::int64_t port = bridge_free_port();
  const std::string updating =
      R"({"port": )" + std::to_string(port) + R"(, "token": "t", "pid": 1, "version": "1.4.0", "status": "updating", "tools_rev": "0019d52969ee"})";
  // Both kinds of stop must keep the "updating" record byte for byte. Otherwise a final stop would
  // replace it with "stopped" and a plain one would remove it, as the next block shows.
  for (bool final : {false, true}) {
    SCOPED_TRACE(final ? "final" : "not final");
    mcp_bridge::MCPBridge bridge(nullptr, {.port = port, .token = "t", .server_version = "1.4.0"});
    bridge.start();
    test::write_text(mcp_bridge::state_path(), updating);  // the self-update marks the file
    bridge.stop(final);
    EXPECT_EQ(test::read_text(mcp_bridge::state_path()), updating);
  }
  // Removes the "updating" record, which would otherwise keep the next bridge's stop from settling
  // the file.
  mcp_bridge::clear_state();
  {
    mcp_bridge::MCPBridge bridge(nullptr, {.port = port, .token = "t", .server_version = "1.4.0"});
    bridge.start();
    // A final stop leaves a record with the status and version but without the token; the plain
    // stop further down removes the file altogether.
    bridge.stop(true);
    const auto record = mcp_bridge::read_state();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["status"], "stopped");
    EXPECT_EQ((*record)["version"], "1.4.0");
    EXPECT_FALSE(record->contains("token"));
    bridge.start();
    bridge.stop(false);
    EXPECT_FALSE(std::filesystem::exists(mcp_bridge::state_path()));
  }
  {
    // A bridge that does not manage the file never touches it.
    test::write_text(mcp_bridge::state_path(), "keep");
    mcp_bridge::MCPBridge bridge(nullptr, {.port = port, .token = "t", .manage_state_file = false});
    bridge.start();
    bridge.stop(true);
    EXPECT_EQ(test::read_text(mcp_bridge::state_path()), "keep");
  }
}

// A socket bound to 127.0.0.1:`port` without address reuse, or -1 with errno set.
int plain_bind(std::int64_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  // close() may change errno, so the reason for the failed bind is saved first and put back for
  // the caller.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

TEST(McpListener, LoopbackOnlyOneListenerPerPortAndAStoppedOneListensAgainAtOnce) {
  const int first = mcp_bridge::open_loopback_listener(0);
  const std::int64_t port = mcp_bridge::bound_port(first);
  // Filled in by getsockname, this address both proves that the listener is bound to loopback and
  // serves as the target of the client's connect below.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(::getsockname(first, reinterpret_cast<sockaddr*>(&bound), &len), 0);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
  // A live port is never shared.
  EXPECT_FALSE(mcp_bridge::loopback_port_free(port));
  try {
    ::close(mcp_bridge::open_loopback_listener(port));
    ADD_FAILURE() << "a second listener took a live port";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EADDRINUSE);
  }

  // A connection the bridge's side closed first leaves its end waiting out TIME_WAIT on the
  // port after the listener has gone.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  // The accepted side is closed before the client's, because the side that closes first is the one
  // that keeps TIME_WAIT.
  const int served = ::accept(first, nullptr, nullptr);
  ASSERT_GE(served, 0);
  ::close(served);
  char byte = 0;
  // A read of zero shows that the close has reached the client. Closing the client earlier could
  // change which end waits on the port.
  EXPECT_EQ(::read(client, &byte, 1), 0);  // the bridge's end has closed
  ::close(client);
  ::close(first);
  // This is the control: a bind without address reuse has to fail with EADDRINUSE, which proves
  // that the old connection still occupies the port. Only then does the success of
  // open_loopback_listener below mean something.
  const int plain = plain_bind(port);
  // Copied at once, before another call can overwrite errno.
  const int plain_errno = errno;
  if (plain >= 0) ::close(plain);
  ASSERT_LT(plain, 0) << "the closed connection left nothing on the port; the check below would prove nothing";
  ASSERT_EQ(plain_errno, EADDRINUSE);
  // The bridge starts on its port again at once all the same.
  EXPECT_TRUE(mcp_bridge::loopback_port_free(port));
  const int again = mcp_bridge::open_loopback_listener(port);
  EXPECT_EQ(mcp_bridge::bound_port(again), port);
  ::close(again);
}

}  // namespace
