#include "support/loopback_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace vv::test {

namespace {

// Compares ASCII header names without regard to case. The casts are needed because std::tolower is
// undefined for negative char values.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

const char* phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 418: return "I'm a teapot";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// One connection, plain or TLS, with reads that give up when the server stops.
struct Conn {
  // The socket is borrowed: `serve` closes it and frees `ssl`. A null `ssl` means a plain
  // connection.
  int fd;
  SSL* ssl = nullptr;
  const std::atomic<bool>* stopping;

  // Waits for input; false when the server stops or the peer is gone.
  bool wait_readable() {
    // Bytes that TLS has already decrypted no longer make the socket readable, so polling first
    // could wait for data that is already here.
    if (ssl && SSL_pending(ssl) > 0) return true;
    for (;;) {
      if (stopping->load()) return false;
      pollfd p{fd, POLLIN, 0};
      // The 100 ms limit brings the loop back to the stop flag, so an idle client cannot hold up
      // the shutdown for longer.
      int r = ::poll(&p, 1, 100);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }
  // End of stream, an error and a stopping server all come back as -1, so callers need just one
  // check.
  long read_some(char* buf, size_t n) {
    if (!wait_readable()) return -1;
    if (ssl) {
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      return r > 0 ? r : -1;
    }
    ssize_t r = ::recv(fd, buf, n, 0);
    return r > 0 ? r : -1;
  }
  // A send may take just part of the data, so the loop goes on from `off` until everything is out.
  // False means that the peer is gone or the connection failed.
  bool write_all(std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
      if (ssl) {
        int r = SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off));
        if (r <= 0) return false;
        off += static_cast<size_t>(r);
      } else {
        ssize_t r = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        off += static_cast<size_t>(r);
      }
    }
    return true;
  }
};

}  // namespace

// Returns the first header of that name in any case, so a handler can ask for "range" when the
// client sent "Range".
std::optional<std::string> SeenRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return std::nullopt;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

Reply Reply::json(int status, std::string body) { return text(status, std::move(body), "application/json"); }

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  r.body = "Redirecting";
  return r;
}

// Ignores SIGPIPE for the whole process, because a TLS write to a closed socket has no per-call
// flag like the MSG_NOSIGNAL of plain sends. The accept thread starts last, since it uses the
// listening socket and the wake pipe at once.
LoopbackServer::LoopbackServer(Handler handler, std::optional<TlsFiles> tls) : handler_(std::move(handler)) {
  ::signal(SIGPIPE, SIG_IGN);
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("test server: TLS set-up failed");
    tls_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, so servers running side by side do not collide. The
  // number is read back after the bind for `url`.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("test server: pipe failed");
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  // The flag must be set before anything is woken, or a thread would find it unset and go back to
  // waiting. Taking `mu_` afterwards also closes the gap in which a worker has checked the flag
  // but is not yet waiting, so the notify reaches it.
  stopping_.store(true);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Shutting a socket down ends reads and writes blocked on it, while the worker still does the
    // closing.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stop_cv_.notify_all();
  if (wake_pipe_[1] >= 0) (void)!::write(wake_pipe_[1], "x", 1);
  // The acceptor is joined first, so no new worker can appear once the list is taken.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The threads are joined outside the lock, because each worker needs `mu_` in order to finish.
    workers.swap(workers_);
  }
  for (auto& t : workers)
    if (t.joinable()) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_pipe_)
    if (fd >= 0) ::close(fd);
  if (tls_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_ctx_));
}

std::string LoopbackServer::url(std::string_view path, std::string_view host) const {
  std::string out = tls() ? "https://" : "http://";
  out += host;
  out += ":" + std::to_string(port_);
  out += path;
  return out;
}

// Returns a copy, so the caller can go through it while further requests arrive.
std::vector<SeenRequest> LoopbackServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

size_t LoopbackServer::request_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_.size();
}

void LoopbackServer::clear_requests() {
  std::lock_guard<std::mutex> lock(mu_);
  seen_.clear();
}

// Affects requests that have not yet fetched their handler; one already running keeps its own
// copy.
void LoopbackServer::set_handler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

void LoopbackServer::accept_loop() {
  while (!stopping_.load()) {
    // The poll has no time limit, so the byte the destructor writes to the pipe is what ends the
    // wait.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_.load() || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // The socket is listed before its worker starts, and under the same lock, so the worker's own
    // removal always finds it.
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackServer::serve(int fd) {
  Conn conn{fd, nullptr, &stopping_};
  // Every way out of `serve` goes through this. The descriptor leaves the list before it is
  // closed, since the system may reuse the number at once and the destructor could then shut down
  // a different socket.
  auto finish = [&] {
    if (conn.ssl) {
      SSL_shutdown(conn.ssl);
      SSL_free(conn.ssl);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::erase(open_fds_, fd);
    }
    ::close(fd);
  };
  if (tls_ctx_) {
    conn.ssl = SSL_new(static_cast<SSL_CTX*>(tls_ctx_));
    SSL_set_fd(conn.ssl, fd);
    // A failed handshake, as when the client rejects the certificate, ends here, so no request is
    // recorded.
    if (SSL_accept(conn.ssl) != 1) {
      ERR_clear_error();
      finish();
      return;
    }
  }

  // Request line and headers.
  std::string data;
  char buf[16384];
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    long n = conn.read_some(buf, sizeof buf);
    // Gives up once the headers have passed 1 MiB (1 << 20 bytes) without their closing blank
    // line.
    if (n <= 0 || data.size() > (1u << 20)) {
      finish();
      return;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  SeenRequest req;
  req.tls = conn.ssl != nullptr;
  std::string head = data.substr(0, head_end);
  // The last read may have gone past the headers, so the start of the body is kept from here.
  std::string rest = data.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
  // 4, "/a?b=1", which splits into path "/a" and query "b=1". Nothing is percent-decoded here.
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
    if (colon != std::string::npos) req.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    pos = e + 2;
  }
  size_t want = 0;
  if (auto cl = req.header("content-length")) want = std::stoul(*cl);
  // A client that closes early leaves a shorter body, and the request is still handled.
  while (rest.size() < want) {
    long n = conn.read_some(buf, sizeof buf);
    if (n <= 0) break;
    rest.append(buf, static_cast<size_t>(n));
  }
  req.body = rest.substr(0, want);

  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the handler runs, so requests that are later hung or delayed already show up
    // in `requests()`. The handler is copied and called outside the lock, so it may use the
    // server's own methods and a slow one does not block other connections.
    seen_.push_back(req);
    handler = handler_;
  }
  Reply reply = handler ? handler(req) : Reply::text(404, "no handler");

  // Sleeps until the server stops or, if given, the time runs out. The condition is checked under
  // `mu_`, the lock that the destructor also takes.
  auto wait_for_stop = [&](std::optional<double> seconds) {
    std::unique_lock<std::mutex> lock(mu_);
    if (seconds)
      stop_cv_.wait_for(lock, std::chrono::duration<double>(*seconds), [&] { return stopping_.load(); });
    else
      stop_cv_.wait(lock, [&] { return stopping_.load(); });
  };
  if (reply.hang) {
    wait_for_stop(std::nullopt);
    finish();
    return;
  }
  if (reply.delay_s > 0) wait_for_stop(reply.delay_s);
  while (reply.held && reply.held->load() && !stopping_.load()) wait_for_stop(0.02);

  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                    (reply.reason.empty() ? phrase(reply.status) : reply.reason) + "\r\n";
  // The length is that of the full body, even when `cut_after` shortens what is sent, so the
  // client can notice that bytes are missing. A Content-Length set by the handler takes its place.
  bool has_length = false;
  for (const auto& [k, v] : reply.headers) {
    if (iequal(k, "content-length")) has_length = true;
    out += k + ": " + v + "\r\n";
  }
  if (reply.chunked) out += "Transfer-Encoding: chunked\r\n";
  else if (!has_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  // These replies end after the headers; for HEAD they still announce the length that a GET would
  // have.
  const bool head_only = req.method == "HEAD" || reply.status == 204 || reply.status == 304;
  if (!conn.write_all(out) || head_only) {
    finish();
    return;
  }
  if (reply.stall_body) {
    // Without `cut_after` just the headers go out before the stall.
    if (reply.cut_after) conn.write_all(std::string_view(reply.body).substr(0, std::min(*reply.cut_after, reply.body.size())));
    wait_for_stop(std::nullopt);
    finish();
    return;
  }
  std::string_view body = reply.body;
  if (reply.cut_after) body = body.substr(0, std::min(*reply.cut_after, body.size()));
  if (reply.chunked) {
    constexpr size_t piece = 16384;
    for (size_t at = 0; at < body.size(); at += piece) {
      const std::string_view part = body.substr(at, piece);
      char size[32];
      // Chunk sizes are hexadecimal: a body of 20000 bytes goes out as "4000" (16384) and "e20"
      // (3616). The zero-length chunk below marks the end.
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      if (!conn.write_all(size) || !conn.write_all(part) || !conn.write_all("\r\n")) break;
    }
    conn.write_all("0\r\n\r\n");
  } else {
    conn.write_all(body);
  }
  finish();
}

// ---- Test certificate authority -----------------------------------------------------------

namespace {

// The caller owns the key and has to free it.
EVP_PKEY* make_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("test CA: key generation failed");
  return key;
}

// The context gives OpenSSL both certificates, from which it works out values such as "hash" and
// "keyid:always". X509_add_ext stores a copy, so the extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("test CA: bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null `issuer` makes a self-signed root, for which `issuer_key` must be the certificate's own
// key. The caller owns the result.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, so a slightly late clock still accepts it, until two days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 2);
  // The key has to be set before the extensions, because the subject key identifier is a hash of
  // it.
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (!issuer) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    // Copies the key identifier of the issuer, which therefore must already carry one; the root
    // gets its own above.
    add_ext(cert, signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers the fields and extensions set before it.
  if (X509_sign(cert, issuer_key, EVP_sha256()) == 0) throw std::runtime_error("test CA: signing failed");
  return cert;
}

// Either pointer may be null, and just the other is written. The key is stored unencrypted, so the
// server loads it without a password.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("test CA: cannot write " + path.string());
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

TestCa::TestCa(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  // The root's private key is not written to disk and is freed at the end, so no more certificates
  // can be issued from this root afterwards.
  EVP_PKEY* ca_key = make_key();
  X509* ca = make_cert(ca_key, "VeltrinVoice Test CA", nullptr, ca_key, 1);
  EVP_PKEY* key = make_key();
  X509* cert = make_cert(key, "localhost", ca, ca_key, 2);
  ca_file = dir / "ca.pem";
  server.cert_file = dir / "server.pem";
  server.key_file = dir / "server.key";
  write_pem(ca_file, ca, nullptr);
  write_pem(server.cert_file, cert, nullptr);
  write_pem(server.key_file, nullptr, key);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
}

}  // namespace vv::test
