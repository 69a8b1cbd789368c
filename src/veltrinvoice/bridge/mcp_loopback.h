#pragma once
// The connectors' way to the running app's bridge: one HTTP/1.1 request per connection to
// 127.0.0.1, on a plain socket. A plain socket rather than the program's general HTTP client,
// because that one honours proxy settings from the environment, and a request carrying the
// bridge's token must never leave the machine through a proxy.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vv::mcp_bridge {

// Raised for anything short of a readable answer: refused connection, time-out, a reset, a
// malformed status line or headers.
class LoopbackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LoopbackRequest;

class LoopbackResponse {
 public:
  ~LoopbackResponse();
  LoopbackResponse(const LoopbackResponse&) = delete;
  LoopbackResponse& operator=(const LoopbackResponse&) = delete;

  int status() const { return status_; }
  // First header of that name (case-insensitive), or nothing.
  std::optional<std::string> header(const std::string& name) const;
  // The body: Content-Length bytes, or everything up to the close; never more than `max_bytes`.
  std::string read_body(std::size_t max_bytes);
  // One line of the body without its line end; nothing at the end of the body. A line longer
  // than `max_bytes` is cut there. Throws LoopbackError on a time-out or a broken connection.
  std::optional<std::string> read_line(std::size_t max_bytes = 16 * 1024 * 1024);

  struct Impl;
  explicit LoopbackResponse(std::unique_ptr<Impl> impl);

 private:
  friend std::unique_ptr<LoopbackResponse> loopback_open(std::int64_t, const LoopbackRequest&, double);
  std::unique_ptr<Impl> impl_;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
};

struct LoopbackRequest {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Sends the request to 127.0.0.1:port and returns once the status line and headers are in.
// `timeout_s` bounds the connect and every later wait for data. Throws LoopbackError.
std::unique_ptr<LoopbackResponse> loopback_open(std::int64_t port, const LoopbackRequest& request, double timeout_s);

}  // namespace vv::mcp_bridge
