#pragma once
// A WebSocket server on 127.0.0.1 for tests (plain, or TLS with the test CA of loopback_http).
// Each connection runs a handler on its own thread with the server side of that connection
// in hand: it answers the upgrade properly or any other way on cue, and can send well-formed
// frames or raw bytes (broken frames, a cut stream). Frames from the client are reported as
// they were on the wire (mask bit, length form), so tests can check our framing byte by byte.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback_http.h"

namespace vv::test {

// One frame as the client put it on the wire.
struct WireFrame {
  bool fin = false;
  unsigned char rsv = 0;     // the three reserved bits, as 0x70 of the first byte
  unsigned char opcode = 0;
  bool masked = false;
  int length_form = 7;       // 7, 16 or 64: how the payload length was written
  std::string payload;       // unmasked
};

// A frame as a server writes it (never masked unless asked, to test that refusal).
std::string ws_frame(unsigned char opcode, std::string_view payload, bool fin = true, unsigned char rsv = 0,
                     bool masked = false);
// The close payload for a status code.
std::string ws_close_payload(int code, std::string_view reason = {});
// The Sec-WebSocket-Accept value for a key.
std::string ws_accept_for(std::string_view key);

class WsPeer {
 public:
  // The upgrade request, as read before the handler was called.
  const SeenRequest& request() const { return request_; }
  // The correct 101 answer; `extra` follows the head in the same write.
  bool accept(std::string_view extra = {});
  // Anything at all, for refusals and broken handshakes.
  bool send_raw(std::string_view bytes);
  bool send_frame(unsigned char opcode, std::string_view payload, bool fin = true) {
    return send_raw(ws_frame(opcode, payload, fin));
  }
  bool send_text(std::string_view text) { return send_frame(0x1, text); }
  bool send_binary(std::string_view data) { return send_frame(0x2, data); }
  bool send_close(int code = 1000) { return send_frame(0x8, ws_close_payload(code)); }
  // The next frame from the client; none at the end of the stream (then `ended()`), when the
  // server stops, or after `timeout_s`.
  std::optional<WireFrame> recv_frame(double timeout_s = 10.0);
  bool ended() const { return ended_; }
  // Drops the TCP connection at once (no close frame).
  void drop();
  bool stopping() const;

 private:
  friend class LoopbackWsServer;
  struct Conn;
  Conn* conn_ = nullptr;
  SeenRequest request_;
  std::string buf_;
  bool ended_ = false;
};

// Where a server listens: any address of 127.0.0.0/8; port 0 picks a free one.
struct WsListen {
  std::string ip = "127.0.0.1";
  int port = 0;
};

class LoopbackWsServer {
 public:
  using Handler = std::function<void(WsPeer&)>;

  // Throws std::runtime_error when it cannot listen there.
  explicit LoopbackWsServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt, WsListen listen = {});
  ~LoopbackWsServer();
  LoopbackWsServer(const LoopbackWsServer&) = delete;
  LoopbackWsServer& operator=(const LoopbackWsServer&) = delete;

  int port() const { return port_; }
  bool tls() const { return tls_ctx_ != nullptr; }
  // ws://host:port (wss:// with TLS) followed by `path`; the host is the listening address
  // unless another name is given.
  std::string url(std::string_view path = "/", std::string_view host = {}) const;
  // The same address with an http(s):// scheme, as a provider's base URL is configured.
  std::string http_url(std::string_view path = "", std::string_view host = {}) const;

  std::vector<SeenRequest> requests() const;
  size_t connection_count() const;
  bool stopping() const { return stopping_.load(); }

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> connections_{0};
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::string ip_;
  void* tls_ctx_ = nullptr;  // SSL_CTX*
};

}  // namespace vv::test
