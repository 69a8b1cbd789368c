// The connectors' port check on the real Win32 call: GetExtendedTcpTable names the process that
// listens on a loopback port, so a token goes only to the process the state record names.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>

#include "veltrinvoice/bridge/port_owner.h"
#include "veltrinvoice/winsys/win32_api.h"
#include "wine_support.h"

namespace vv {
namespace {

using mcp_bridge::PortVerdict;

std::wstring temp_path(const wchar_t* name) {
  wchar_t dir[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, dir);
  std::wstring p = std::wstring(dir) + name + std::to_wstring(GetCurrentProcessId());
  DeleteFileW(p.c_str());
  return p;
}

TEST(WinPortOwner, TheTcpTableDecidesWhoGetsTheToken) {
  const std::wstring out = temp_path(L"vv-listener-port-");
  wine_test::Child listener;
  ASSERT_TRUE(wine_test::start_child(listener, wine_test::self_exe(), L"--child listener \"" + out + L"\""));
  std::string port_text;
  ASSERT_TRUE(wine_test::pump_until([&] { return !(port_text = wine_test::read_small_file(out)).empty(); },
                                    std::chrono::seconds(20)));
  const std::int64_t port = std::stoll(port_text);
  const std::int64_t child = listener.pi.dwProcessId;
  const std::int64_t me = GetCurrentProcessId();

  auto api = winsys::win32::system_win32_api();
  const auto rows = api->tcp_listeners(false);
  ASSERT_TRUE(rows) << "GetExtendedTcpTable error " << api->last_error();
  const auto row = std::find_if(rows->begin(), rows->end(), [&](const auto& r) { return r.port == port; });
  ASSERT_NE(row, rows->end());
  EXPECT_EQ(row->address[0], 127);
  EXPECT_EQ(row->address[3], 1);
  ASSERT_TRUE(api->tcp_listeners(true));

  if (row->pid != 0) {
    // The table names the owner: the token goes to that process only.
    EXPECT_EQ(row->pid, static_cast<std::uint32_t>(child));
    EXPECT_EQ(mcp_bridge::port_owner(port, child).verdict, PortVerdict::ours);
    const auto stranger = mcp_bridge::port_owner(port, me);
    EXPECT_EQ(stranger.verdict, PortVerdict::other);
    EXPECT_NE(stranger.reason.find("process " + std::to_string(child) + " listens on 127.0.0.1:" + port_text),
              std::string::npos)
        << stranger.reason;
  } else {
    // Wine keeps its sockets in its server process and names no owner (process 0): whoever the
    // record names, the connector cannot tell and keeps the token.
    std::cout << "[ NOTE     ] this system names no owner of a listening socket\n";
    for (const std::int64_t pid : {child, me}) {
      const auto owner = mcp_bridge::port_owner(port, pid);
      EXPECT_EQ(owner.verdict, PortVerdict::unknown);
      EXPECT_EQ(owner.reason, "Windows did not name the process listening on 127.0.0.1:" + port_text);
    }
  }

  TerminateProcess(listener.pi.hProcess, 1);
  ASSERT_EQ(listener.wait(10000), 1u);
  // The socket leaves the table with its process: nothing listens there now.
  ASSERT_TRUE(wine_test::pump_until([&] { return mcp_bridge::port_owner(port, child).verdict == PortVerdict::other; },
                                    std::chrono::seconds(10)));
  DeleteFileW(out.c_str());
}

}  // namespace
}  // namespace vv
