// The bridge's HTTP transport under load: 32 clients at once, each on its own persistent
// connection, each sending initialize then tools/list over and over, the way connectors and AI
// applications open a session. Every request goes through the whole guard (token, origin and
// host, length) and the dispatch.
// Targets: median under 1 ms and 99th percentile under 5 ms per request, no failed request.
// Exit code 1 when they miss one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "veltrinvoice/bridge/loopback_listener.h"
#include "veltrinvoice/bridge/mcp_bridge.h"

namespace {

using Clock = std::chrono::steady_clock;
using vv::mcp_bridge::BridgeArgs;
using vv::mcp_bridge::MCPBridge;

constexpr int kClients = 32;
constexpr int kRoundsPerClient = 200;  // each round is two requests
constexpr double kMedianTargetMs = 1.0;
constexpr double kP99TargetMs = 5.0;

std::string request(const std::string& body) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:27181\r\nAuthorization: Bearer bench-token\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads one response with a Content-Length body; false on anything unexpected.
bool read_response(int fd, std::string& buf) {
  while (true) {
    const auto head_end = buf.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      if (buf.compare(0, 12, "HTTP/1.1 200") != 0) return false;
      const auto cl = buf.find("Content-Length: ");
      if (cl == std::string::npos || cl > head_end) return false;
      const std::size_t length = std::stoul(buf.substr(cl + 16));
      const std::size_t total = head_end + 4 + length;
      while (buf.size() < total) {
        char tmp[8192];
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      buf.erase(0, total);
      return true;
    }
    char tmp[8192];
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main() {
  const int probe = vv::mcp_bridge::open_loopback_listener(0);
  const auto port = vv::mcp_bridge::bound_port(probe);
  ::close(probe);
  BridgeArgs args;
  args.port = port;
  args.token = "bench-token";
  args.server_version = "1.4.0";
  args.manage_state_file = false;
  MCPBridge bridge(nullptr, std::move(args));
  bridge.start();

  const std::string init = request(
      R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-11-25", "clientInfo": {"name": "bench"}}})");
  const std::string list = request(R"({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})");

  std::vector<std::vector<double>> per_client(kClients);
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  const auto t0 = Clock::now();
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        failures += 2 * kRoundsPerClient;
        ::close(fd);
        return;
      }
      std::string buf;
      auto& times = per_client[c];
      for (int r = 0; r < kRoundsPerClient; ++r) {
        for (const std::string* req : {&init, &list}) {
          const auto start = Clock::now();
          if (::send(fd, req->data(), req->size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req->size()) ||
              !read_response(fd, buf)) {
            ++failures;
            continue;
          }
          times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
      }
      ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  bridge.stop();

  std::vector<double> all;
  for (const auto& v : per_client) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  if (all.empty()) {
    std::printf("no request succeeded\n");
    return 1;
  }
  const double median = all[all.size() / 2];
  const double p99 = all[std::min(all.size() - 1, static_cast<std::size_t>(all.size() * 0.99))];
  std::printf("mcp http: %d clients x %d requests on keep-alive connections, %.2f s\n", kClients,
              2 * kRoundsPerClient, wall);
  std::printf("  requests ok: %zu, failed: %d, %.0f requests/s\n", all.size(), failures.load(),
              static_cast<double>(all.size()) / wall);
  std::printf("  per request: median %.3f ms (target < %.1f), p99 %.3f ms (target < %.1f), max %.3f ms\n", median,
              kMedianTargetMs, p99, kP99TargetMs, all.back());
  const bool ok = failures == 0 && median < kMedianTargetMs && p99 < kP99TargetMs;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
