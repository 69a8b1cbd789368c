// Whose listener a connector would hand the token to, per system: the Windows TCP table and the
// macOS process sockets through their scripted layers, Linux's socket tables as text.
#include "veltrinvoice/bridge/port_owner.h"

#include <gtest/gtest.h>

#include "support/fake_mac_api.h"
#include "support/fake_win32_api.h"

namespace vv::mcp_bridge {
namespace {

using winsys::win32::TcpListener;

// An IPv4 address fills the first four bytes; the twelve left out of the initialiser are zero.
std::array<std::uint8_t, 16> v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {a, b, c, d};
}
// Sixteen zero bytes, the IPv6 any address "::".
std::array<std::uint8_t, 16> v6_any() { return {}; }
std::array<std::uint8_t, 16> v6_loopback() {
  std::array<std::uint8_t, 16> a{};
  a[15] = 1;
  return a;
}
std::array<std::uint8_t, 16> v6_mapped_loopback() { return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}; }

TcpListener row(bool ipv6, std::array<std::uint8_t, 16> address, std::uint16_t port, std::uint32_t pid) {
  TcpListener l;
  l.ipv6 = ipv6;
  l.address = address;
  l.port = port;
  l.pid = pid;
  return l;
}

// Every case asks about port 27182 and process 900, so 7 is a stranger. Rows for another port, a
// LAN address or IPv6 loopback are ignored. Among the rows that count, a stranger outweighs an
// unnamed owner, which outweighs the app: 900 with 0 gives unknown, 0 with 7 gives other.
TEST(PortOwnerWindows, TheTcpTableMustNameTheRecordedProcess) {
  struct Case {
    const char* name;
    std::vector<TcpListener> ipv4, ipv6;
    PortVerdict verdict;
  } cases[] = {
      {"the app on loopback", {row(false, v4(127, 0, 0, 1), 27182, 900)}, {}, PortVerdict::ours},
      {"the app on loopback, others elsewhere",
       {row(false, v4(127, 0, 0, 1), 27182, 900), row(false, v4(127, 0, 0, 1), 27183, 7),
        row(false, v4(192, 168, 1, 5), 27182, 7)},
       {row(true, v6_loopback(), 27182, 7)},
       PortVerdict::ours},
      {"a stranger on loopback", {row(false, v4(127, 0, 0, 1), 27182, 7)}, {}, PortVerdict::other},
      {"a stranger on the any address", {row(false, v4(0, 0, 0, 0), 27182, 7)}, {}, PortVerdict::other},
      {"a stranger beside the app",
       {row(false, v4(127, 0, 0, 1), 27182, 900), row(false, v4(0, 0, 0, 0), 27182, 7)},
       {},
       PortVerdict::other},
      {"a stranger on the IPv6 any address", {row(false, v4(127, 0, 0, 1), 27182, 900)},
       {row(true, v6_any(), 27182, 7)}, PortVerdict::other},
      {"a stranger on mapped loopback", {}, {row(true, v6_mapped_loopback(), 27182, 7)}, PortVerdict::other},
      {"nobody listens", {row(false, v4(127, 0, 0, 1), 80, 900)}, {}, PortVerdict::other},
      // Process 0 is the table saying it does not know.
      {"an unnamed owner", {row(false, v4(127, 0, 0, 1), 27182, 0)}, {}, PortVerdict::unknown},
      {"an unnamed owner beside the app",
       {row(false, v4(127, 0, 0, 1), 27182, 900), row(false, v4(0, 0, 0, 0), 27182, 0)},
       {},
       PortVerdict::unknown},
      {"an unnamed owner beside a stranger",
       {row(false, v4(127, 0, 0, 1), 27182, 0), row(false, v4(0, 0, 0, 0), 27182, 7)},
       {},
       PortVerdict::other},
  };
  for (const auto& c : cases) {
    test::FakeWin32Api api;
    // The tables are keyed by the IPv6 flag: false for IPv4, true for IPv6.
    api.tcp_tables[false] = c.ipv4;
    api.tcp_tables[true] = c.ipv6;
    const PortOwner owner = judge_windows_port(api, 27182, 900);
    EXPECT_EQ(owner.verdict, c.verdict) << c.name << ": " << owner.reason;
    // A reason is given exactly when the verdict is not ours, so a refusal can be explained.
    EXPECT_EQ(owner.reason.empty(), c.verdict == PortVerdict::ours) << c.name;
  }
}

TEST(PortOwnerWindows, ATableThatCannotBeReadKeepsTheTokenHome) {
  test::FakeWin32Api api;
  api.tcp_tables[false] = {row(false, v4(127, 0, 0, 1), 27182, 900)};
  // The fake reports this error for a table that has no entry, here the IPv6 one.
  api.tcp_table_error = 122;  // the IPv6 table fails
  // The app's own IPv4 row is not enough: a stranger could be listed in the table that failed, so
  // the verdict is unknown.
  PortOwner owner = judge_windows_port(api, 27182, 900);
  EXPECT_EQ(owner.verdict, PortVerdict::unknown);
  EXPECT_EQ(owner.reason, "Windows did not list its IPv6 TCP listeners (GetExtendedTcpTable error 122)");
  // An empty table is an answer, unlike a failed one: nobody listens on IPv6, and the IPv4 row
  // decides.
  api.tcp_tables[true] = {};
  EXPECT_EQ(judge_windows_port(api, 27182, 900).verdict, PortVerdict::ours);
  // A record without a process cannot be checked against anything.
  owner = judge_windows_port(api, 27182, 0);
  EXPECT_EQ(owner.verdict, PortVerdict::unknown);
  EXPECT_NE(owner.reason.find("names no process"), std::string::npos) << owner.reason;
}

// Here the question is put to the recorded process alone: does it hold a listener for the port on
// loopback itself? Strangers' sockets are not looked up, so an any-address listener cannot count
// as proof.
TEST(PortOwnerMac, TheRecordedProcessMustHoldTheLoopbackListener) {
  using winsys::mac::ListenSocket;
  using winsys::mac::ProcessSockets;
  auto socket = [](bool ipv6, std::array<std::uint8_t, 16> address, std::uint16_t port) {
    ListenSocket s;
    s.ipv6 = ipv6;
    s.address = address;
    s.port = port;
    return s;
  };
  struct Case {
    const char* name;
    std::optional<ProcessSockets> sockets;  // none: no such process
    PortVerdict verdict;
  } cases[] = {
      {"listens on loopback", ProcessSockets{true, true, {socket(false, v4(127, 0, 0, 1), 27182)}}, PortVerdict::ours},
      {"listens on mapped loopback", ProcessSockets{true, true, {socket(true, v6_mapped_loopback(), 27182)}},
       PortVerdict::ours},
      // A wildcard listener can be overtaken by another program binding the exact address.
      {"listens on the any address only", ProcessSockets{true, true, {socket(false, v4(0, 0, 0, 0), 27182)}},
       PortVerdict::other},
      {"listens on another port", ProcessSockets{true, true, {socket(false, v4(127, 0, 0, 1), 27183)}},
       PortVerdict::other},
      {"listens on nothing", ProcessSockets{}, PortVerdict::other},
      {"another user's process", ProcessSockets{true, false, {}}, PortVerdict::other},
      {"gone", std::nullopt, PortVerdict::other},
  };
  for (const auto& c : cases) {
    test::FakeMacApi api;
    // No entry means the process does not exist. That is a definite answer, so the verdict is
    // other, not unknown.
    if (c.sockets) api.process_sockets[900] = *c.sockets;
    const PortOwner owner = judge_mac_port(api, 27182, 900);
    EXPECT_EQ(owner.verdict, c.verdict) << c.name << ": " << owner.reason;
    // Exactly one lookup, for the recorded process, whatever the outcome.
    EXPECT_EQ(api.lines("sockets"), std::vector<std::string>{"sockets 900"}) << c.name;
  }
  test::FakeMacApi api;
  // A failed lookup differs from a missing process: it proves nothing either way, so the verdict
  // is unknown and the system's message is passed on in the reason.
  api.process_sockets_error = "proc_pidinfo(PROC_PIDLISTFDS) failed: Operation not supported";
  const PortOwner owner = judge_mac_port(api, 27182, 900);
  EXPECT_EQ(owner.verdict, PortVerdict::unknown);
  EXPECT_EQ(owner.reason,
            "macOS did not list the sockets of process 900 (proc_pidinfo(PROC_PIDLISTFDS) failed: Operation not supported)");
  EXPECT_EQ(judge_mac_port(api, 27182, -1).verdict, PortVerdict::unknown);
}

// These tables name the owning user, not the process, so the uid column is compared with the last
// argument. The first text is the IPv4 table, the second the IPv6 one.
TEST(PortOwnerLinux, TheListenerMustBelongToThisUser) {
  const std::string head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  auto line = [](const std::string& local, const std::string& state, int uid) {
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  " +
           std::to_string(uid) + "        0 12345 1 0000000000000000 100 0 0 10 0\n";
  };
  // 27182 is 6A2E in the tables.
  EXPECT_EQ(judge_linux_tables(head + line("0100007F:6A2E", "0A", 1000), "", 27182, 1000).verdict, PortVerdict::ours);
  // The right address and port under another uid: 1001 is not 1000.
  EXPECT_EQ(judge_linux_tables(head + line("0100007F:6A2E", "0A", 1001), "", 27182, 1000).verdict, PortVerdict::other);
  EXPECT_EQ(judge_linux_tables(head + line("0100007F:6A2E", "01", 1000), "", 27182, 1000).verdict,
            PortVerdict::other);  // a connection, not a listener
  // The user's own listener does not settle it: a second one on the any address under another uid,
  // even 0, makes the verdict other.
  EXPECT_EQ(judge_linux_tables(head + line("0100007F:6A2E", "0A", 1000) + line("00000000:6A2E", "0A", 0),
                               "", 27182, 1000)
                .verdict,
            PortVerdict::other);
  // The same conflict across the two tables: the IPv4 row matches, but another user holds the IPv6
  // any address on that port.
  EXPECT_EQ(judge_linux_tables(head + line("0100007F:6A2E", "0A", 1000),
                               head + line("00000000000000000000000000000000:6A2E", "0A", 1001), 27182, 1000)
                .verdict,
            PortVerdict::other);
  // 6A2F is 27183, one above the port asked about, so the row is skipped and no listener is left.
  EXPECT_EQ(judge_linux_tables(head + line("0100007F:6A2F", "0A", 1000), "", 27182, 1000).verdict, PortVerdict::other);
  // Empty tables mean that nobody listens, which gives other, not unknown.
  EXPECT_EQ(judge_linux_tables("", "", 27182, 1000).verdict, PortVerdict::other);
}

}  // namespace
}  // namespace vv::mcp_bridge
