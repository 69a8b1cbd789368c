#include "veltrinvoice/bridge/port_owner.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <vector>

#include "veltrinvoice/winsys/mac_api.h"
#include "veltrinvoice/winsys/win32_api.h"

#if defined(__linux__)
#include <unistd.h>

#include <fstream>
#include <iterator>
#endif

namespace vv::mcp_bridge {

namespace {

using Address = std::array<std::uint8_t, 16>;

bool all_zero(const Address& a, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != 0) return false;
  return true;
}

bool is_v4_loopback(const Address& a) { return a[0] == 127 && a[1] == 0 && a[2] == 0 && a[3] == 1; }

// ::ffff:127.0.0.1, the IPv4 loopback address as an IPv6 socket sees it.
bool is_mapped_loopback(const Address& a) {
  for (std::size_t i = 0; i < 10; ++i)
    if (a[i] != 0) return false;
  return a[10] == 0xFF && a[11] == 0xFF && a[12] == 127 && a[13] == 0 && a[14] == 0 && a[15] == 1;
}

// Whether a listener bound to this address takes connections to 127.0.0.1.
bool takes_loopback(bool ipv6, const Address& a) {
  if (!ipv6) return is_v4_loopback(a) || all_zero(a, 4);
  return all_zero(a, 16) || is_mapped_loopback(a);
}

std::string where(std::int64_t port) { return "127.0.0.1:" + std::to_string(port); }

PortOwner ours() { return {PortVerdict::ours, {}}; }
PortOwner other(std::string why) { return {PortVerdict::other, std::move(why)}; }
PortOwner unknown(std::string why) { return {PortVerdict::unknown, std::move(why)}; }

}  // namespace

// Walks both tables before saying yes, because a foreign listener in the IPv6 table can share the
// port with ours in the IPv4 one. A foreign process ends the walk at once; an unnamed row is just
// noted, so a foreign row found later still wins over unknown.
PortOwner judge_windows_port(winsys::win32::Win32Api& api, std::int64_t port, std::int64_t pid) {
  if (pid < 1) return unknown("the state record names no process to check the listener of " + where(port) + " against");
  bool found = false, unnamed = false;
  for (bool ipv6 : {false, true}) {
    const auto rows = api.tcp_listeners(ipv6);
    // A table that cannot be read might hide a stranger, so the verdict is unknown even if the
    // table before it showed our process.
    if (!rows)
      return unknown(std::string("Windows did not list its ") + (ipv6 ? "IPv6" : "IPv4") +
                     " TCP listeners (GetExtendedTcpTable error " + std::to_string(api.last_error()) + ")");
    for (const auto& row : *rows) {
      if (row.port != port || !takes_loopback(row.ipv6, row.address)) continue;
      // Process 0 owns no socket: the table could not say whose it is (Wine, for one, names
      // no owner for any socket).
      if (row.pid == 0) unnamed = true;
      else if (row.pid != static_cast<std::uint64_t>(pid))
        return other("process " + std::to_string(row.pid) + " listens on " + where(port) + ", not the app's process " +
                     std::to_string(pid));
      else found = true;
    }
  }
  // Tested before found: one nameless listener spoils the yes even when our process was seen as
  // well.
  if (unnamed) return unknown("Windows did not name the process listening on " + where(port));
  if (!found) return other("nothing listens on " + where(port));
  return ours();
}

// Looks at the recorded process instead of a system-wide table. The tests run from query to
// existence, user and socket, so the reason names the first one that failed.
PortOwner judge_mac_port(winsys::mac::MacApi& api, std::int64_t port, std::int64_t pid) {
  if (pid < 1) return unknown("the state record names no process to check the listener of " + where(port) + " against");
  const auto sockets = api.process_listen_sockets(pid);
  if (!sockets.ok()) return unknown("macOS did not list the sockets of process " + std::to_string(pid) + " (" + sockets.error + ")");
  if (!sockets.value.exists) return other("the app's process " + std::to_string(pid) + " is gone");
  if (!sockets.value.same_user) return other("process " + std::to_string(pid) + " belongs to another user");
  for (const auto& s : sockets.value.listening) {
    if (s.port != port) continue;
    // A socket on the any address does not count here, unlike on Windows and Linux, because this
    // yes rests on holding the exact address.
    if ((!s.ipv6 && is_v4_loopback(s.address)) || (s.ipv6 && is_mapped_loopback(s.address))) return ours();
  }
  return other("the app's process " + std::to_string(pid) + " does not listen on " + where(port));
}

// The tables carry a user id and no process id, so this verdict is about the user and not about
// one program.
PortOwner judge_linux_tables(std::string_view tcp, std::string_view tcp6, std::int64_t port, std::int64_t uid) {
  char want_port[8];
  // Ports stand in the tables as four upper-case hex digits: 8080 becomes 1F90 and 80 becomes
  // 0050.
  std::snprintf(want_port, sizeof want_port, "%04X", static_cast<unsigned>(port));
  bool seen_ours = false;
  std::string stranger;
  auto scan = [&](std::string_view table, bool v6) {
    std::istringstream in{std::string(table)};
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retrans, owner;
      // The owner is the eighth column; pairs joined by a colon count as one column, and a shorter
      // row is skipped.
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retrans >> owner)) continue;
      if (state != "0A") continue;  // LISTEN
      const auto colon = local.find(':');
      if (colon == std::string::npos || local.substr(colon + 1) != want_port) continue;
      const std::string address = local.substr(0, colon);
      bool covers;
      if (!v6) {
        covers = address == "0100007F" || address == "00000000";
      } else {
        // The any address and 127.0.0.1 mapped into IPv6 (the kernel's word order).
        covers = address == "00000000000000000000000000000000" || address == "0000000000000000FFFF00000100007F";
      }
      if (!covers) continue;
      if (owner == std::to_string(uid)) seen_ours = true;
      else stranger = owner;
    }
  };
  scan(tcp, false);
  scan(tcp6, true);
  // A stranger outweighs our own listener, as either of them could receive the connection.
  if (!stranger.empty()) return other("user " + stranger + " listens on " + where(port));
  if (!seen_ours) return other("nothing of this user listens on " + where(port));
  return ours();
}

PortOwner port_owner(std::int64_t port, std::int64_t pid, double reuse_yes_s) {
  // Asking the system costs milliseconds on a busy machine, and a connector forwarding request
  // after request may reuse a recent yes for the same port and process. A stranger cannot slip
  // in within it unless the app's own listener closed in that very window.
  static std::mutex mu;
  static std::int64_t cached_port = -1, cached_pid = -1;
  static std::chrono::steady_clock::time_point cached_at;
  if (reuse_yes_s > 0) {
    // The lock covers the lookup but not the query to the system, so a slow query holds up no
    // other caller; two callers may then both ask.
    std::lock_guard lock(mu);
    if (cached_port == port && cached_pid == pid &&
        std::chrono::steady_clock::now() - cached_at < std::chrono::duration<double>(reuse_yes_s))
      return ours();
  }
  PortOwner verdict;
#if defined(_WIN32)
  verdict = judge_windows_port(*winsys::win32::system_win32_api(), port, pid);
#elif defined(__APPLE__)
  verdict = judge_mac_port(*winsys::mac::system_mac_api(), port, pid);
#elif defined(__linux__)
  std::ifstream tcp("/proc/net/tcp");
  if (!tcp) {
    verdict = unknown("the kernel's socket table /proc/net/tcp cannot be read");
  } else {
    const std::string v4((std::istreambuf_iterator<char>(tcp)), std::istreambuf_iterator<char>());
    std::ifstream tcp6("/proc/net/tcp6");  // absent without IPv6
    const std::string v6 = tcp6 ? std::string((std::istreambuf_iterator<char>(tcp6)), std::istreambuf_iterator<char>())
                                : std::string();
    verdict = judge_linux_tables(v4, v6, port, static_cast<std::int64_t>(::getuid()));
  }
#else
  (void)pid;
  verdict = unknown("this system cannot tell which program listens on " + where(port));
#endif
  if (reuse_yes_s > 0) {
    std::lock_guard lock(mu);
    // Anything but a yes empties the slot, so a refusal is not remembered and an older yes does
    // not outlive it.
    const bool yes = verdict.verdict == PortVerdict::ours;
    cached_port = yes ? port : -1;
    cached_pid = yes ? pid : -1;
    cached_at = std::chrono::steady_clock::now();
  }
  return verdict;
}

}  // namespace vv::mcp_bridge
