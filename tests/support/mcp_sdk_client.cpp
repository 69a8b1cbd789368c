/*
 * Runs a Node child process and exchanges newline-terminated JSON with it over two pipes. The
 * constructor either starts the child or leaves a reason in error_, which step() hands back as a
 * failed answer. Bytes read beyond one answer stay in buffer_ for the next step(). The destructor
 * closes the child's input first and then waits for it to exit.
 */
#include "support/mcp_sdk_client.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace vv::test {

McpSdkClient::McpSdkClient() {
  const std::string sdk_dir = VV_TEST_MCP_CLIENT_DIR;
  if (!std::filesystem::exists(std::filesystem::path(sdk_dir) / "node_modules" / "@modelcontextprotocol" / "sdk")) {
    error_ = "the MCP SDK is not installed under " + sdk_dir + " (scripts/bootstrap.sh installs it)";
    return;
  }
  auto node = util::which("node");
  if (!node) node = util::which("nodejs");
  if (!node) {
    error_ = "Node.js is not installed";
    return;
  }
  child_ = util::spawn_piped({*node, VV_TEST_MCP_DRIVER, sdk_dir}, std::nullopt, std::nullopt);
  if (child_.pid < 0) error_ = "could not start the MCP driver: " + child_.error;
}

McpSdkClient::~McpSdkClient() {
  if (child_.pid < 0) return;
  ::close(child_.stdin_fd);  // the driver closes its client and exits at the end of input
  // The child gets five seconds to exit, polled every 20 ms. After SIGKILL the blocking waitpid
  // reaps it, so no zombie stays behind.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(child_.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child_.pid, SIGKILL);
      ::waitpid(child_.pid, &status, 0);
      break;
    }
    ::usleep(20000);
  }
  ::close(child_.stdout_fd);
}

util::Json McpSdkClient::step(const util::Json& step, double timeout_s) {
  if (child_.pid < 0) return util::Json{{"ok", false}, {"error", error_}};
  const std::string line = util::dump_json(step) + "\n";
  // A write may take only part of the line, so the loop resumes at the first unsent byte.
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(child_.stdin_fd, line.data() + done, line.size() - done);
    if (n <= 0) return util::Json{{"ok", false}, {"error", "the driver went away"}};
    done += static_cast<std::size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (true) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      const std::string answer = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (auto parsed = util::parse_json(answer)) return *parsed;
      return util::Json{{"ok", false}, {"error", "unreadable answer: " + answer}};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a whole millisecond left counts as expired. This also keeps a negative timeout
    // from poll, which would then wait without end.
    if (left.count() <= 0) return util::Json{{"ok", false}, {"error", "no answer"}};
    pollfd p{child_.stdout_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(child_.stdout_fd, buf, sizeof buf);
    if (n <= 0) return util::Json{{"ok", false}, {"error", "the driver ended"}};
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace vv::test
