/*
 * Speaks just enough HTTP/1.1 over an IPv4 socket for a test to send exact bytes and pick the
 * answer apart. What arrives goes through fill(), which appends to buf_; read_line, read_head and
 * read_response take bytes off the front of that buffer, so what came in beyond one response waits
 * there for the next read. A response's head has to be read before its body. Once recv reports the
 * end or an error, eof_ stays set and fill() no longer touches the socket.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace vv::test {

namespace {
// The casts matter: std::tolower is undefined for the negative values a plain char can hold.
bool raw_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (raw_iequal(k, name)) return v;
  return std::nullopt;
}

RawConnection::RawConnection(std::int64_t port, const std::string& address) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  // A failed connect resets fd_ to -1, which is how connected() reports it; the constructor does
  // not throw.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConnection::send(std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a write to a
    // closed peer return an error instead of raising SIGPIPE, which would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Makes one poll and at most one recv. False covers both a time-out and the end of the stream;
// callers that must tell them apart look at eof_.
bool RawConnection::fill(double timeout_s) {
  if (eof_ || fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout_s * 1000)) <= 0) return false;
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> RawConnection::read_line(double timeout_s) {
  // The deadline is fixed once, so a server that trickles single bytes cannot stretch the wait. On
  // a time-out the unfinished line stays in buf_ for a later call.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (true) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !fill(left)) return std::nullopt;
  }
}

std::optional<RawResponse> RawConnection::read_head(double timeout_s) {
  auto status_line = read_line(timeout_s);
  // "HTTP/1.1 " is 9 characters, so the status code sits at positions 9 to 11 and 12 is the
  // shortest usable length: "HTTP/1.1 200 OK" gives 200.
  if (!status_line || status_line->rfind("HTTP/1.1 ", 0) != 0 || status_line->size() < 12) return std::nullopt;
  RawResponse r;
  r.status = std::stoi(status_line->substr(9, 3));
  while (true) {
    // The time-out starts afresh for each line, so the whole head may take longer than timeout_s.
    auto line = read_line(timeout_s);
    if (!line) return std::nullopt;
    if (line->empty()) break;
    const auto colon = line->find(':');
    std::string value = colon == std::string::npos ? "" : line->substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Without a colon, substr(0, npos) takes the whole line, which is then stored as a name with
    // an empty value.
    r.headers.emplace_back(line->substr(0, colon), value);
  }
  return r;
}

std::optional<RawResponse> RawConnection::read_response(double timeout_s) {
  auto r = read_head(timeout_s);
  if (!r) return std::nullopt;
  if (auto length = r->header("Content-Length")) {
    const std::size_t n = std::stoul(*length);
    // Part of the body may already be in buf_ from reading the head; only the rest is waited for,
    // and bytes past n are kept.
    while (buf_.size() < n)
      if (!fill(timeout_s)) return std::nullopt;
    r->body = buf_.substr(0, n);
    buf_.erase(0, n);
  } else {
    // Ends at the close or after timeout_s without new data, and what was gathered becomes the
    // body in both cases.
    while (fill(timeout_s)) {
    }
    r->body = std::move(buf_);
    buf_.clear();
  }
  return r;
}

bool RawConnection::closed_by_peer(double timeout_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (!eof_) {
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    // A false from fill() with eof_ set is the close being waited for, so the loop condition gets
    // to end it; without eof_ the time ran out.
    if (!fill(left) && !eof_) return false;
    buf_.clear();
  }
  return true;
}

std::string post_text(const std::string& path, const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

}  // namespace vv::test
