// The stdio connector (the program started with --mcp) as an AI application sees it.
//  1. Start to first answer with the app down: spawn, send initialize, read the local reply.
//     Target: median under 100 ms.
//  2. A forwarded tools/list against the same request sent straight to the bridge over HTTP.
//     Target: the connector adds under 10 ms to the median.
// Exit code 1 when a target is missed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "veltrinvoice/bridge/loopback_listener.h"
#include "veltrinvoice/bridge/mcp_bridge.h"
#include "veltrinvoice/util/subprocess.h"

namespace {

using Clock = std::chrono::steady_clock;
using vv::mcp_bridge::BridgeArgs;
using vv::mcp_bridge::MCPBridge;

constexpr int kStarts = 15;
constexpr int kLists = 200;
constexpr double kStartTargetMs = 100.0;
constexpr double kAddedTargetMs = 10.0;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper of the
// two middle values: 200 samples return index 100. With no samples the result is 1e9, so an empty
// run of starts misses its target instead of looking fast.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 1e9 : v[v.size() / 2];
}

// Owns one child process and its two pipe ends from spawn to destruction. Requests and answers are
// matched only by order, so callers send one line and read one line before sending the next.
class Connector {
 public:
  explicit Connector(const std::filesystem::path& home)
      : child_(vv::util::spawn_piped({vv::test::source_exe(), "--mcp"}, std::nullopt, vv::test::isolated_env(home))) {}
  ~Connector() {
    if (child_.stdin_fd >= 0) ::close(child_.stdin_fd);
    if (child_.stdout_fd >= 0) ::close(child_.stdout_fd);
    // The guard matters because kill() with a pid of 0 or -1 signals many processes, not one.
    // Waiting after SIGKILL reaps the child, so the repeated starts leave no zombies behind.
    if (child_.pid > 0) {
      ::kill(child_.pid, SIGKILL);
      ::waitpid(child_.pid, nullptr, 0);
    }
  }
  bool ok() const { return child_.pid > 0; }
  // The newline ends the message for the reader. A short write counts as failure, and since main
  // ignores SIGPIPE, writing to a child that has exited returns an error here instead of ending
  // the bench.
  bool send(const std::string& line) {
    const std::string l = line + "\n";
    return ::write(child_.stdin_fd, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  // One line from stdout, or nothing after 10 s.
  std::optional<std::string> read_line() {
    for (;;) {
      // The buffer is searched before polling because one read can bring more than one line. With
      // "a\nb" buffered, this returns "a" and keeps "b" as the start of the next line.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{child_.stdout_fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(child_.stdout_fd, chunk, sizeof chunk);
      // Zero means the child closed its stdout, so the rest of an unfinished line can't arrive.
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  vv::util::PipedChild child_;
  std::string buf_;
};

const std::string kInit =
    R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "bench"}}})";
const std::string kList = R"({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})";

// tools/list straight to the bridge, one connection per request as the connector does.
std::optional<double> direct_list(std::int64_t port, const std::string& token) {
  // The clock starts before the socket exists, so connection set-up is part of the direct time, as
  // it is part of the forwarded one.
  const auto start = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // "Connection: close" is what lets the receive loop below read until end of stream without
  // parsing the response's length. Content-Length covers the JSON body alone, not the headers.
  const std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAuthorization: Bearer " + token +
                          "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(kList.size()) + "\r\n\r\n" + kList;
  std::string got;
  bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  while (ok) {
    char tmp[65536];
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    got.append(tmp, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The prefix is exactly 12 characters long. A failed send skips the loop and leaves the answer
  // empty, so it is rejected here too.
  if (got.compare(0, 12, "HTTP/1.1 200") != 0 || got.find("\"tools\"") == std::string::npos) return std::nullopt;
  return ms_since(start);
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  vv::test::PrivateHome home;
  int failures = 0;

  // 1. App down: the connector answers initialize itself.
  std::vector<double> starts;
  for (int i = 0; i < kStarts; ++i) {
    // Timing starts before the spawn and ends once the answer is checked. The kill and reap happen
    // when the Connector leaves scope, after the sample is stored, so they are not counted.
    const auto t0 = Clock::now();
    Connector c(home.path());
    if (!c.ok() || !c.send(kInit)) {
      ++failures;
      continue;
    }
    auto line = c.read_line();
    if (!line || line->find("\"result\"") == std::string::npos) {
      ++failures;
      continue;
    }
    starts.push_back(ms_since(t0));
  }

  // 2. App up: a bridge in this process writes the state file the connector reads.
  const int probe = vv::mcp_bridge::open_loopback_listener(0);
  // Port 0 asks the kernel for a free port. Its number is read while the probe is still open,
  // because both the bridge and direct_list need a concrete one.
  const auto port = vv::mcp_bridge::bound_port(probe);
  ::close(probe);
  BridgeArgs args;
  args.port = port;
  args.token = vv::mcp_bridge::new_token();
  args.server_version = "1.4.0";
  // Copied before args is moved into the bridge, since direct_list needs the token for every
  // request.
  const std::string token = args.token;
  MCPBridge bridge(nullptr, std::move(args));
  bridge.start();

  std::vector<double> direct, forwarded;
  {
    // One connector serves the whole loop, and its initialize answer is read first, so neither
    // process start nor handshake enters the forwarded times. The inner scope ends the child
    // before the bridge stops.
    Connector c(home.path());
    if (!c.ok() || !c.send(kInit) || !c.read_line()) ++failures;
    // The two routes take turns, so a slow spell on the machine affects both medians rather than
    // just one.
    for (int i = 0; i < kLists; ++i) {
      if (auto d = direct_list(port, token)) direct.push_back(*d);
      else ++failures;
      const auto t0 = Clock::now();
      std::optional<std::string> line;
      if (c.send(kList)) line = c.read_line();
      if (line && line->find("\"tools\"") != std::string::npos) forwarded.push_back(ms_since(t0));
      else ++failures;
    }
  }
  bridge.stop();

  const double start_ms = median(starts), direct_ms = median(direct), forwarded_ms = median(forwarded);
  std::printf("mcp connector: %d starts, %d tools/list each way\n", kStarts, kLists);
  // max_element on an empty vector returns end(), which must not be dereferenced, hence the check.
  std::printf("  start -> first local answer: median %.1f ms (target < %.0f), max %.1f ms\n", start_ms, kStartTargetMs,
              starts.empty() ? 0.0 : *std::max_element(starts.begin(), starts.end()));
  std::printf("  tools/list direct: median %.3f ms; through the connector: median %.3f ms; added %.3f ms (target < %.0f)\n",
              direct_ms, forwarded_ms, forwarded_ms - direct_ms, kAddedTargetMs);
  std::printf("  failures: %d\n", failures);
  // The added cost is a difference of medians: 1.2 ms direct and 4.7 ms forwarded make 3.5 ms, a
  // pass. If both lists were empty the difference would be 0, so the failure count has to be part
  // of the verdict.
  const bool ok = failures == 0 && start_ms < kStartTargetMs && forwarded_ms - direct_ms < kAddedTargetMs;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
