#ifndef _WIN32
#include <arpa/inet.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include "veltrinvoice/bridge/mcp_loopback.h"
#include "veltrinvoice/util/sockets.h"

namespace vv::mcp_bridge {

namespace {

namespace sockets = util::sockets;

// Headers larger than this are not from our bridge.
constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;

// Folds only A to Z, so header names compare the same under any locale.
std::string loopback_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// Also strips the `\r` that std::getline leaves at the end of a header line; a text of nothing but
// blanks gives an empty string.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

// Owns the socket and the bytes received but not yet handed out. While `remaining` is unset the
// body runs until the server closes; once set, take counts it down.
struct LoopbackResponse::Impl {
  int fd = -1;
  double timeout_s = 15;
  std::string buf;
  bool eof = false;
  std::optional<std::size_t> remaining;  // Content-Length left, when the answer gave one

  ~Impl() {
    if (fd >= 0) sockets::close(fd);
  }

  // Waits for more bytes; false at the end of the stream. Throws on a time-out or an error.
  bool fill() {
    if (eof) return false;
    pollfd p = sockets::poll_entry(fd, POLLIN);
    // The limit applies to each wait, not to the whole exchange: with 15 seconds, poll gets 15000
    // ms anew on every call, so a slow stream lives on as long as something arrives in time.
    const int r = sockets::poll(&p, 1, static_cast<int>(timeout_s * 1000));
    if (r == 0) throw LoopbackError("timed out");
    if (r < 0) throw LoopbackError("poll: " + sockets::error_text(sockets::last_error()));
    char chunk[16384];
    const auto n = sockets::recv(fd, chunk, sizeof chunk);
    if (n < 0) {
      const int e = sockets::last_error();
      // True here means try again, not that bytes were added; the callers loop and look at the
      // buffer afresh.
      if (e == EINTR || e == EAGAIN) return true;
      throw LoopbackError("recv: " + sockets::error_text(e));
    }
    if (n == 0) {
      eof = true;
      return false;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // Bytes of the body that are in the buffer and may be handed out.
  std::size_t available() const { return remaining ? std::min(*remaining, buf.size()) : buf.size(); }
  bool body_done() const { return (remaining && *remaining == 0) || (eof && buf.empty()); }
  // `n` must not exceed available(), or `remaining` would wrap around below zero.
  std::string take(std::size_t n) {
    std::string out = buf.substr(0, n);
    buf.erase(0, n);
    if (remaining) *remaining -= n;
    return out;
  }
};

LoopbackResponse::LoopbackResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackResponse::~LoopbackResponse() = default;

std::optional<std::string> LoopbackResponse::header(const std::string& name) const {
  const std::string want = loopback_lower(name);
  for (const auto& [k, v] : headers_)
    if (loopback_lower(k) == want) return v;
  return std::nullopt;
}

std::string LoopbackResponse::read_body(std::size_t max_bytes) {
  std::string out;
  while (out.size() < max_bytes) {
    if (impl_->body_done()) break;
    // Waits only when there is nothing to hand out; after a fill that added nothing, the take
    // below is of 0 bytes and the loop comes round again.
    if (impl_->available() == 0 && !impl_->fill()) break;
    out += impl_->take(std::min(impl_->available(), max_bytes - out.size()));
  }
  return out;
}

std::optional<std::string> LoopbackResponse::read_line(std::size_t max_bytes) {
  for (;;) {
    const std::size_t avail = impl_->available();
    const auto nl = impl_->buf.find('\n');
    // A break beyond Content-Length is not part of the body, hence the comparison with `avail`.
    if (nl != std::string::npos && nl < avail) {
      std::string line = impl_->take(nl + 1);
      line.pop_back();
      // Either line end is accepted. A blank line comes back as an empty string, which callers
      // must tell apart from nothing at the end of the body.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > max_bytes) line.resize(max_bytes);
      return line;
    }
    // Keeps a stream without line breaks from growing the buffer without end.
    if (avail >= max_bytes) return impl_->take(max_bytes);
    // With 5 bytes left by Content-Length and `hello` in the buffer, no more of the body will
    // come, so it is handed out now; calling fill would wait for a close or a time-out. The next
    // call finds `remaining` at 0 and returns nothing.
    if (impl_->body_done() || (avail == impl_->buf.size() && impl_->remaining && avail == *impl_->remaining)) {
      if (avail == 0) return std::nullopt;
      return impl_->take(avail);  // a last line without its break
    }
    if (!impl_->fill()) {
      if (impl_->available() == 0) return std::nullopt;
      return impl_->take(impl_->available());
    }
  }
}

std::unique_ptr<LoopbackResponse> loopback_open(std::int64_t port, const LoopbackRequest& request, double timeout_s) {
  // Checked before the cast to 16 bits, which would turn 65536 into 0.
  if (port < 1 || port > 65535) throw LoopbackError("bad port");
  auto impl = std::make_unique<LoopbackResponse::Impl>();
  impl->timeout_s = timeout_s;
  impl->fd = sockets::open_stream(AF_INET, SOCK_STREAM, 0);
  if (impl->fd < 0) throw LoopbackError("socket: " + sockets::error_text(sockets::last_error()));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sockets::connect(impl->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = sockets::last_error();
    if (!sockets::connect_pending(e)) throw LoopbackError("connect: " + sockets::error_text(e));
    pollfd p = sockets::poll_entry(impl->fd, POLLOUT);
    if (sockets::poll(&p, 1, static_cast<int>(timeout_s * 1000)) <= 0) throw LoopbackError("connect timed out");
    // A failed connect also ends the wait for writability, so the socket's pending error has to
    // tell success from refusal.
    const int err = sockets::pending_error(impl->fd);
    if (err != 0) throw LoopbackError("connect: " + sockets::error_text(err));
  }
  sockets::set_no_delay(impl->fd);

  std::string text = request.method + " " + request.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: close\r\n";
  for (const auto& [k, v] : request.headers) {
    // A header value never carries a line break into the request.
    if (v.find_first_of("\r\n") != std::string::npos || k.find_first_of("\r\n:") != std::string::npos) continue;
    text += k + ": " + v + "\r\n";
  }
  // A POST with an empty body still states a length of 0, so the server need not guess whether one
  // follows.
  if (!request.body.empty() || request.method == "POST")
    text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  text += "\r\n";
  text += request.body;
  std::size_t sent = 0;
  while (sent < text.size()) {
    // send may take only part of the text; `sent` marks where the next call goes on.
    const auto n = sockets::send(impl->fd, text.data() + sent, text.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const int e = n < 0 ? sockets::last_error() : 0;
    if (n < 0 && (e == EAGAIN || e == EINTR)) {
      pollfd p = sockets::poll_entry(impl->fd, POLLOUT);
      if (sockets::poll(&p, 1, static_cast<int>(timeout_s * 1000)) <= 0) throw LoopbackError("send timed out");
      continue;
    }
    // The server may refuse a request before reading all of it (an oversized body) and close;
    // its answer is still there to read.
    if (n < 0 && (e == EPIPE || e == ECONNRESET)) break;
    throw LoopbackError("send: " + sockets::error_text(e));
  }

  std::size_t head_end;
  while ((head_end = impl->buf.find("\r\n\r\n")) == std::string::npos) {
    if (impl->buf.size() > MAX_HEAD_BYTES) throw LoopbackError("oversized response head");
    if (!impl->fill()) throw LoopbackError("connection closed before the response");
  }
  const std::string head = impl->buf.substr(0, head_end);
  // Drops the head and its 4-byte blank line; whatever followed is already the start of the body.
  impl->buf.erase(0, head_end + 4);

  std::istringstream lines(head);
  std::string status_line;
  std::getline(lines, status_line);
  int status = 0;
  // In `HTTP/1.1 200` the code sits at positions 9 to 11, so 12 characters are the least that can
  // hold it.
  if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) throw LoopbackError("malformed status line");
  try {
    status = std::stoi(status_line.substr(9, 3));
  } catch (...) {
    throw LoopbackError("malformed status line");
  }
  // `impl` is empty from here on; the connection is reached through the response.
  auto response = std::make_unique<LoopbackResponse>(std::move(impl));
  response->status_ = status;
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    response->headers_.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  // Set before the caller can read any body, since available and take both depend on it.
  if (auto length = response->header("Content-Length")) {
    try {
      response->impl_->remaining = static_cast<std::size_t>(std::stoull(*length));
    } catch (...) {
      throw LoopbackError("malformed Content-Length");
    }
  }
  return response;
}

}  // namespace vv::mcp_bridge
