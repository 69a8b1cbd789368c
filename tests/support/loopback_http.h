#pragma once
// A small threaded HTTP/1.1 server on 127.0.0.1 for tests (plain or TLS), one thread per
// connection, one request per connection. A handler answers each request; replies can
// misbehave on purpose (close mid-body, never answer, answer late) to test clients' error
// paths. Also a test certificate authority made at run time for the TLS side.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vv::test {

struct SeenRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // without the query
  std::string query;   // without the "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool tls = false;

  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
};

struct Reply {
  int status = 200;
  std::string reason;  // empty: the usual phrase of the status
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Misbehaviour on purpose:
  std::optional<size_t> cut_after;  // announce the whole body, send only this many bytes, close
  bool hang = false;                // never answer (until the server stops)
  double delay_s = 0;               // wait this long before answering
  // Wait until this flag is down before answering (or until the server stops).
  std::shared_ptr<std::atomic<bool>> held;
  bool stall_body = false;          // send the headers (and `cut_after` bytes, if set), then nothing more
  bool chunked = false;             // stream the body in chunks, announcing no Content-Length

  Reply& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply json(int status, std::string body);
  static Reply redirect(int status, std::string location);
};

struct TlsFiles {
  std::filesystem::path cert_file;  // PEM certificate chain of the server
  std::filesystem::path key_file;   // PEM private key
};

class LoopbackServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  explicit LoopbackServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  bool tls() const { return tls_ctx_ != nullptr; }
  // scheme://host:port followed by `path`.
  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

  std::vector<SeenRequest> requests() const;
  size_t request_count() const;
  void clear_requests();
  void set_handler(Handler handler);

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  std::vector<SeenRequest> seen_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  void* tls_ctx_ = nullptr;  // SSL_CTX*
};

// A certificate authority and a server certificate (for localhost, 127.0.0.1 and ::1) made
// with OpenSSL at run time, written as PEM files into `dir`.
struct TestCa {
  explicit TestCa(const std::filesystem::path& dir);
  std::filesystem::path ca_file;
  TlsFiles server;
};

}  // namespace vv::test
