// The bridge's HTTP transport under load: 32 clients at once, each on its own persistent
// connection, each sending initialize then tools/list over and over, the way connectors and AI
// applications open a session. Every request goes through the whole guard (token, origin and
// host, length) and the dispatch. The clients run in a process of their own, on other cores
// than the server when the bench may use two or more, so their work is not counted as the
// server's: only the time from a request's send to its whole answer is.
// Targets: median under 1 ms and 99th percentile under 5 ms per request, no failed request.
// Exit code 1 when they miss one.
#include <arpa/inet.h>
#include <sched.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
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

// The clients: 32 threads, each on its own connection; every request's time goes to `times_fd`
// as a double, a failure as a negative one.
void run_clients(int port, int times_fd) {
  const std::string init = request(
      R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-11-25", "clientInfo": {"name": "bench"}}})");
  const std::string list = request(R"({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})");
  std::vector<std::vector<double>> per_client(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto& times = per_client[c];
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        times.assign(2 * kRoundsPerClient, -1.0);
        ::close(fd);
        return;
      }
      std::string buf;
      for (int r = 0; r < kRoundsPerClient; ++r) {
        for (const std::string* req : {&init, &list}) {
          const auto start = Clock::now();
          if (::send(fd, req->data(), req->size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req->size()) ||
              !read_response(fd, buf)) {
            times.push_back(-1.0);
            continue;
          }
          times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
      }
      ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& v : per_client) {
    const auto* p = reinterpret_cast<const char*>(v.data());
    std::size_t left = v.size() * sizeof(double);
    while (left > 0) {
      const ssize_t n = ::write(times_fd, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
}

}  // namespace

int main() {
  const int probe = vv::mcp_bridge::open_loopback_listener(0);
  const auto port = vv::mcp_bridge::bound_port(probe);
  ::close(probe);

  // The bench's cores split in two: the lower half for the server, the upper for the clients.
  cpu_set_t allowed, server_cpus, client_cpus;
  CPU_ZERO(&server_cpus);
  CPU_ZERO(&client_cpus);
  bool split = false;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) >= 2) {
    const int half = CPU_COUNT(&allowed) / 2;
    int seen = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      CPU_SET(cpu, seen++ < half ? &server_cpus : &client_cpus);
    }
    split = true;
  }

  // Forked before any thread exists; the clients wait for the go byte.
  int go[2], times[2];
  if (::pipe(go) != 0 || ::pipe(times) != 0) return 2;
  const pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) {
    ::close(go[1]);
    ::close(times[0]);
    if (split) ::sched_setaffinity(0, sizeof client_cpus, &client_cpus);
    char byte = 0;
    if (::read(go[0], &byte, 1) == 1) run_clients(port, times[1]);
    ::close(times[1]);
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(times[1]);
  if (split) ::sched_setaffinity(0, sizeof server_cpus, &server_cpus);

  BridgeArgs args;
  args.port = port;
  args.token = "bench-token";
  args.server_version = "1.4.0";
  args.manage_state_file = false;
  MCPBridge bridge(nullptr, std::move(args));
  bridge.start();

  const auto t0 = Clock::now();
  [[maybe_unused]] const ssize_t sent = ::write(go[1], "g", 1);
  ::close(go[1]);
  std::vector<double> all;
  int failures = 0;
  {
    std::string raw;
    char tmp[65536];
    ssize_t n;
    while ((n = ::read(times[0], tmp, sizeof tmp)) > 0) raw.append(tmp, static_cast<std::size_t>(n));
    ::close(times[0]);
    for (std::size_t at = 0; at + sizeof(double) <= raw.size(); at += sizeof(double)) {
      double v;
      std::memcpy(&v, raw.data() + at, sizeof v);
      if (v < 0) ++failures;
      else all.push_back(v);
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  int status = 0;
  ::waitpid(child, &status, 0);
  bridge.stop();
  const int expected = kClients * 2 * kRoundsPerClient;
  failures = expected - static_cast<int>(all.size());  // a lost answer counts too

  std::sort(all.begin(), all.end());
  if (all.empty()) {
    std::printf("no request succeeded\n");
    return 1;
  }
  const double median = all[all.size() / 2];
  const double p99 = all[std::min(all.size() - 1, static_cast<std::size_t>(all.size() * 0.99))];
  std::printf("mcp http: %d clients x %d requests on keep-alive connections, %.2f s; clients in another process%s\n",
              kClients, 2 * kRoundsPerClient, wall, split ? ", on their own cores" : " (one core: shared)");
  std::printf("  requests ok: %zu, failed: %d, %.0f requests/s\n", all.size(), failures,
              static_cast<double>(all.size()) / wall);
  std::printf("  per request: median %.3f ms (target < %.1f), p99 %.3f ms (target < %.1f), max %.3f ms\n", median,
              kMedianTargetMs, p99, kP99TargetMs, all.back());
  const bool ok = failures == 0 && median < kMedianTargetMs && p99 < kP99TargetMs;
  std::printf("mcp http: median %.3f ms, p99 %.3f ms, targets < %.1f / < %.1f ms: %s\n", median, p99, kMedianTargetMs,
              kP99TargetMs, ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
