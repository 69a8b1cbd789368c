/*
 * Accepts TCP connections on a loopback address, reads one HTTP upgrade request from each and
 * passes the connection to a test handler, which writes the answer and the frames itself. Incoming
 * bytes go through Conn::read_some, which hides whether TLS is in use, into the peer's buffer; the
 * request parser and recv_frame both consume from that buffer. One thread accepts and each
 * connection gets its own worker, with mu_ guarding the lists they share. Stopping relies on an
 * atomic flag that waits check often, on shutting down the open sockets and on a pipe that wakes
 * the acceptor.
 */
#include "support/loopback_ws.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

namespace vv::test {

namespace {

std::string ws_trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

}  // namespace

// The transport under one WsPeer. It lives on the stack of serve(), so a peer is usable only until
// its handler returns. `stopping` points at the server's flag.
struct WsPeer::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  const std::atomic<bool>* stopping = nullptr;

  // Waits up to `timeout_s` for input; false on time-out or when the server stops.
  bool wait_readable(double timeout_s) {
    // Bytes that OpenSSL has already decrypted no longer show up in poll(), so without this check
    // a buffered frame could wait until the time-out.
    if (ssl && SSL_pending(ssl) > 0) return true;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
      if (stopping->load()) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left < 0) return false;
      pollfd p{fd, POLLIN, 0};
      // Waits in slices of at most 50 ms so that a stopping server is noticed soon, even with a
      // long time-out. A hang-up also makes poll() return above zero; the read that follows then
      // reports the end.
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }
  // >0 bytes, 0 at the end of the stream, -1 on time-out.
  long read_some(char* buf, size_t n, double timeout_s) {
    // A stop is reported as the end of the stream, not as a time-out, so recv_frame sets ended_
    // and handler loops can finish.
    if (!wait_readable(timeout_s)) return stopping->load() ? 0 : -1;
    if (ssl) {
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      if (r > 0) return r;
      int err = SSL_get_error(ssl, r);
      ERR_clear_error();
      // WANT_READ means no application data came out yet, so the caller may retry; other failures
      // count as the end of the stream.
      return err == SSL_ERROR_WANT_READ ? -1 : 0;
    }
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return -1;
    return r > 0 ? r : 0;
  }
  // Loops because a send may take only part of the data. False means the connection failed,
  // possibly after some bytes had gone out.
  bool write_all(std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
      if (ssl) {
        int r = SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off));
        if (r <= 0) return false;
        off += static_cast<size_t>(r);
      } else {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return. The TLS branch has no
        // such flag and depends on the constructor ignoring SIGPIPE.
        ssize_t r = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        off += static_cast<size_t>(r);
      }
    }
    return true;
  }
};

std::string ws_frame(unsigned char opcode, std::string_view payload, bool fin, unsigned char rsv, bool masked) {
  std::string out;
  // The first byte holds FIN, the reserved bits and the opcode: a final text frame is 0x80 | 0x1 =
  // 0x81.
  out += static_cast<char>((fin ? 0x80 : 0) | (rsv & 0x70) | (opcode & 0x0f));
  const unsigned char mask_bit = masked ? 0x80 : 0;
  const size_t n = payload.size();
  // Picks the shortest length form. 125 bytes fit in the second byte; 300 is written as 126, 0x01,
  // 0x2c; 65536 and above as 127 and eight bytes, highest first.
  if (n < 126) {
    out += static_cast<char>(mask_bit | n);
  } else if (n < 65536) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xff);
  }
  if (masked) {
    // A fixed key keeps masked frames reproducible in tests.
    const unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
    out.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < n; ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
  } else {
    out.append(payload);
  }
  return out;
}

std::string ws_close_payload(int code, std::string_view reason) {
  std::string out;
  // The code goes out high byte first: 1000 becomes 0x03 0xe8.
  out += static_cast<char>((code >> 8) & 0xff);
  out += static_cast<char>(code & 0xff);
  out.append(reason);
  return out;
}

std::string ws_accept_for(std::string_view key) {
  std::string material = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(material.data(), material.size(), digest, &len, EVP_sha1(), nullptr);
  // Base64 gives 4 characters per 3 bytes begun, and EVP_EncodeBlock adds a NUL. For the 20-byte
  // SHA-1 digest that is 4 * 7 + 1 = 29 bytes, and the resize drops the NUL to leave 28.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool WsPeer::accept(std::string_view extra) {
  std::string key = request_.header("sec-websocket-key").value_or("");
  std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  head += "Sec-WebSocket-Accept: " + ws_accept_for(key) + "\r\n\r\n";
  // Sending `extra` together with the head lets a test check that a client keeps frame bytes
  // arriving right behind the handshake.
  head.append(extra);
  return send_raw(head);
}

bool WsPeer::send_raw(std::string_view bytes) { return conn_->write_all(bytes); }

bool WsPeer::stopping() const { return conn_->stopping->load(); }

void WsPeer::drop() {
  ::shutdown(conn_->fd, SHUT_RDWR);
  // Only shuts the socket down; serve() closes the descriptor after the handler returns. Whole
  // frames already buffered can still be taken with recv_frame.
  ended_ = true;
}

// Parses from buf_ first and reads more only when no whole frame is there. A time-out leaves a
// partial frame in buf_, so a later call can complete it.
std::optional<WireFrame> WsPeer::recv_frame(double timeout_s) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  char chunk[65536];
  for (;;) {
    // A whole frame in the buffer?
    if (buf_.size() >= 2) {
      auto* b = reinterpret_cast<const unsigned char*>(buf_.data());
      WireFrame f;
      f.fin = b[0] & 0x80;
      f.rsv = b[0] & 0x70;
      f.opcode = b[0] & 0x0f;
      f.masked = b[1] & 0x80;
      // The low seven bits are the length itself or a marker for a longer form. For fe 01 2c the
      // frame is masked, the marker is 126 and the length is 0x012c = 300, so the frame takes 4 +
      // 4 + 300 = 308 bytes.
      uint64_t len = b[1] & 0x7f;
      size_t header = 2;
      bool have_len = true;
      if (len == 126) {
        f.length_form = 16;
        have_len = buf_.size() >= 4;
        if (have_len) len = (uint64_t(b[2]) << 8) | b[3];
        header = 4;
      } else if (len == 127) {
        f.length_form = 64;
        have_len = buf_.size() >= 10;
        if (have_len) {
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
        }
        header = 10;
      }
      if (have_len) {
        size_t mask_len = f.masked ? 4 : 0;
        if (buf_.size() >= header + mask_len + len) {
          const unsigned char* key = b + header;
          f.payload = buf_.substr(header + mask_len, len);
          if (f.masked)
            for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
          // Removes just this frame; bytes of following frames stay for the next call.
          buf_.erase(0, header + mask_len + len);
          return f;
        }
      }
    }
    if (ended_) return std::nullopt;
    double left = std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    long n = conn_->read_some(chunk, sizeof chunk, left);
    if (n == 0) {
      ended_ = true;
      return std::nullopt;
    }
    // A result of -1 adds nothing, and the loop goes round to check the deadline again.
    if (n > 0) buf_.append(chunk, static_cast<size_t>(n));
  }
}

LoopbackWsServer::LoopbackWsServer(Handler handler, std::optional<TlsFiles> tls, WsListen listen)
    : handler_(std::move(handler)), ip_(listen.ip) {
  ::signal(SIGPIPE, SIG_IGN);
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("test WebSocket server: TLS set-up failed");
    tls_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(listen.port));
  if (::inet_pton(AF_INET, listen.ip.c_str(), &addr.sin_addr) != 1 || (ntohl(addr.sin_addr.s_addr) >> 24) != 127)
    throw std::runtime_error("test WebSocket server: not a loopback address: " + listen.ip);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    if (tls_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_ctx_));
    throw std::runtime_error("test WebSocket server: cannot listen on " + listen.ip + ":" + std::to_string(listen.port));
  }
  // With port 0 the system picks the port at bind time, so the real one is read back here for
  // port() and url().
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("test WebSocket server: pipe failed");
  // Started last, since accept_loop() uses the listening socket, the pipe and the TLS context at
  // once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: raise the flag, shut down the sockets to unblock workers, wake and join the
// acceptor so that no new workers appear, then join the workers. Descriptors and the TLS context
// are released only when no thread uses them.
LoopbackWsServer::~LoopbackWsServer() {
  stopping_.store(true);
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  if (wake_pipe_[1] >= 0) (void)!::write(wake_pipe_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  // The threads are moved out and joined without the lock, because each worker takes mu_ in its
  // clean-up and would otherwise deadlock with this join.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers)
    if (t.joinable()) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_pipe_)
    if (fd >= 0) ::close(fd);
  if (tls_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_ctx_));
}

std::string LoopbackWsServer::url(std::string_view path, std::string_view host) const {
  std::string h = host.empty() ? ip_ : std::string(host);
  return std::string(tls() ? "wss://" : "ws://") + h + ":" + std::to_string(port_) + std::string(path);
}

std::string LoopbackWsServer::http_url(std::string_view path, std::string_view host) const {
  std::string h = host.empty() ? ip_ : std::string(host);
  return std::string(tls() ? "https://" : "http://") + h + ":" + std::to_string(port_) + std::string(path);
}

std::vector<SeenRequest> LoopbackWsServer::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

// Counts accepted TCP connections, including those whose TLS handshake or request head fails;
// requests() lists only those whose head was read in full.
size_t LoopbackWsServer::connection_count() const { return connections_.load(); }

void LoopbackWsServer::accept_loop() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    // Waits without a time-out, so an idle acceptor ends only through the byte the destructor
    // writes to the pipe.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_.load() || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++connections_;
    // The descriptor and its thread are recorded under one lock, so the worker's clean-up cannot
    // remove the descriptor before both are listed.
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackWsServer::serve(int fd) {
  WsPeer::Conn conn{fd, nullptr, &stopping_};
  // Each way out of serve() ends here. The descriptor leaves open_fds_ before it is closed;
  // otherwise the destructor could shut down an unrelated socket that had been given the same
  // number.
  auto finish = [&] {
    if (conn.ssl) SSL_free(conn.ssl);
    {
      std::lock_guard lock(mu_);
      std::erase(open_fds_, fd);
    }
    ::close(fd);
  };
  if (tls_ctx_) {
    conn.ssl = SSL_new(static_cast<SSL_CTX*>(tls_ctx_));
    SSL_set_fd(conn.ssl, fd);
    if (SSL_accept(conn.ssl) != 1) {
      ERR_clear_error();
      finish();
      return;
    }
  }
  WsPeer peer;
  peer.conn_ = &conn;
  // The upgrade request head.
  char chunk[16384];
  size_t end;
  while ((end = peer.buf_.find("\r\n\r\n")) == std::string::npos) {
    // The 10 seconds apply to each read, not to the whole head. Once the buffer is over 1 MiB
    // without a blank line, the connection is dropped.
    long n = conn.read_some(chunk, sizeof chunk, 10.0);
    if (n <= 0 || peer.buf_.size() > (1u << 20)) {
      finish();
      return;
    }
    peer.buf_.append(chunk, static_cast<size_t>(n));
  }
  std::string head = peer.buf_.substr(0, end);
  // Bytes after the blank line stay in the buffer, so frames sent right behind the request reach
  // recv_frame.
  peer.buf_.erase(0, end + 4);
  SeenRequest& req = peer.request_;
  req.tls = conn.ssl != nullptr;
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  // The target lies between the first and last space: in "GET /v1?x=1 HTTP/1.1" these are at 3 and
  // 11, which gives the 7 characters "/v1?x=1". With a single space the length wraps to the
  // maximum and the target runs to the end of the line.
  size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos)
      req.headers.emplace_back(ws_trim(line.substr(0, colon)), ws_trim(line.substr(colon + 1)));
    pos = e + 2;
  }
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // Recorded before the handler runs, so a test that has received the answer already finds the
    // request in requests(). The handler is copied under the lock and called outside it, which
    // lets connections run in parallel.
    seen_.push_back(req);
    handler = handler_;
  }
  // An exception leaving a thread function would terminate the whole test process.
  try {
    if (handler) handler(peer);
  } catch (...) {
    // A failing handler just ends its connection.
  }
  finish();
}

}  // namespace vv::test
