#pragma once
// A deliberately small HTTP/1.1 client on a plain socket, for tests that must control every
// byte a server sees: partial requests, floods, odd headers, and whether the server closed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vv::test {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First header of that name (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

class RawConnection {
 public:
  explicit RawConnection(std::int64_t port, const std::string& address = "127.0.0.1");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(std::string_view bytes);
  // One response: the head, then a Content-Length body, or (without a length) everything up to
  // the close. Nothing when none arrived in time.
  std::optional<RawResponse> read_response(double timeout_s = 10);
  // The head only, leaving the body to `read_line` (event streams).
  std::optional<RawResponse> read_head(double timeout_s = 10);
  // One line without its break; nothing on close or time-out.
  std::optional<std::string> read_line(double timeout_s = 10);
  // True when the server closed the connection within the time (any unread bytes are dropped).
  bool closed_by_peer(double timeout_s = 5);
  void close();

 private:
  bool fill(double timeout_s);
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// "POST <path> HTTP/1.1" with Host, the headers given and a Content-Length for `body`.
std::string post_text(const std::string& path, const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace vv::test
