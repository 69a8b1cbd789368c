#pragma once
// Who answers connections to 127.0.0.1:<port>: the connectors ask before they send the access
// token from the state record. After a crash the record stays behind, and whatever program
// listens on that port by then would otherwise receive the token.
//
// Each system is asked in its own way: Linux's socket tables (the listener must belong to this
// user), Windows' TCP table with owning processes, and on macOS the recorded process's own
// sockets. The decisions are plain C++ over what the system layers answer, so they are tested
// on any system against scripted layers; where nothing can be learned the verdict is unknown
// and the token stays home.
//
// No Qt, no JSON: this file also builds into the Windows layers' cross-compiled tests.
#include <cstdint>
#include <string>
#include <string_view>

namespace vv::winsys::win32 {
class Win32Api;
}
namespace vv::winsys::mac {
class MacApi;
}

namespace vv::mcp_bridge {

enum class PortVerdict { ours, other, unknown };

struct PortOwner {
  PortVerdict verdict = PortVerdict::unknown;
  std::string reason;  // why not ours (empty when ours)
};

// Windows: the listening sockets of the IPv4 and IPv6 tables that take connections to
// 127.0.0.1:port (bound to it or to the any address) must all belong to process `pid`.
PortOwner judge_windows_port(winsys::win32::Win32Api& api, std::int64_t port, std::int64_t pid);

// macOS: process `pid` must hold a listening TCP socket bound to 127.0.0.1:port. A socket
// bound to the exact address cannot be shared without SO_REUSEPORT, which the bridge never
// sets, so no other program can be answering there.
PortOwner judge_mac_port(winsys::mac::MacApi& api, std::int64_t port, std::int64_t pid);

// Linux: the listeners on the port that take connections to 127.0.0.1, as the kernel's tables
// (/proc/net/tcp and tcp6, given as text; either may be empty) list them, must all belong to
// user `uid`, and there must be one.
PortOwner judge_linux_tables(std::string_view tcp, std::string_view tcp6, std::int64_t port, std::int64_t uid);

// This system's answer for the record's port and process (`pid` < 1: none recorded). With
// `reuse_yes_s`, an "ours" for the same port and process found within that many seconds is
// given again without asking the system.
PortOwner port_owner(std::int64_t port, std::int64_t pid, double reuse_yes_s = 0);

}  // namespace vv::mcp_bridge
