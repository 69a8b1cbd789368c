#pragma once
// A small WebSocket client (RFC 6455) for the providers' live speech interfaces, which speak
// nothing else. One connection, text and binary messages, pings answered inside `recv`, a
// clean close; no extensions, no compression; what we send is never fragmented, what we
// receive is reassembled.
//
// These sockets carry API keys and the user's voice, so the connection policy is the network
// guard's: TLS with certificate and host-name verification for every host that is not this
// machine, plain `ws://` only to loopback, and no redirects at all (the Authorization header
// never reaches a host the caller did not name). Frames and messages are capped in size.
//
// Threads: one thread may wait in `recv` while others send or call `close`. Every frame
// written (the automatic pong and close frames included) takes one send lock, so frames never
// interleave on the wire. Writes have their own time-out (the connect time-out), independent
// of how long `recv` waits, so a slow uplink never fails because a reader polls briefly.
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vv::ws_client {

inline constexpr std::string_view WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
inline constexpr std::size_t MAX_HANDSHAKE = 65536;                // largest response head
inline constexpr std::size_t DEFAULT_MAX_MESSAGE = 8 * 1024 * 1024;  // one frame and one message
inline constexpr double DEFAULT_CONNECT_TIMEOUT_S = 10.0;

enum Opcode : unsigned char {
  OP_CONTINUATION = 0x0,
  OP_TEXT = 0x1,
  OP_BINARY = 0x2,
  OP_CLOSE = 0x8,
  OP_PING = 0x9,
  OP_PONG = 0xA,
};

// A refused URL, handshake or frame: one fixed English message. Never raised for a normal close.
class WebSocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The platform's network failures: name lookup, refused connection, reset.
class NetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// TLS handshake or certificate verification failed.
class TlsError : public NetworkError {
 public:
  using NetworkError::NetworkError;
};
// A wait ran out: connecting, a handshake read, a write, or `recv` with a time-out (then the
// caller simply calls again; bytes already read stay buffered).
class TimeoutError : public NetworkError {
 public:
  using NetworkError::NetworkError;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ConnectOptions {
  Headers headers;  // sent in this order after the protocol's own lines
  // Bounds the TCP connect, the TLS handshake, the upgrade exchange and later every write.
  double timeout_s = DEFAULT_CONNECT_TIMEOUT_S;
  std::size_t max_message = DEFAULT_MAX_MESSAGE;
  // Trust anchors (a PEM file) used instead of the system store; when empty the standard
  // SSL_CERT_FILE variable is honoured, else the system store is used.
  std::string ca_file;
};

struct Message {
  enum class Kind { text, binary };
  Kind kind = Kind::text;
  std::string data;  // UTF-8 for text (invalid bytes replaced), raw bytes for binary

  bool is_text() const { return kind == Kind::text; }
};

class WebSocket;

// Opens and upgrades a connection. Throws WebSocketError for a refused URL, header or
// handshake; NetworkError (TlsError, TimeoutError) for what the network does.
std::unique_ptr<WebSocket> connect(std::string_view url, const ConnectOptions& options = {});

// "localhost", "::1" (in any spelling) or an IPv4 literal in 127.0.0.0/8; brackets and case
// are ignored. A DNS name that merely starts with "127." is not loopback.
bool is_loopback(std::string_view host);

class WebSocket {
 public:
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // One text frame (invalid UTF-8 is replaced, so the peer never sees a broken text frame).
  void send_text(std::string_view text);
  // One binary frame.
  void send_binary(std::string_view data);
  // The next data message; none when a close frame arrives or the connection was closed here.
  // A connection that ends without a close frame raises "WebSocket connection closed
  // mid-frame". `timeout_s` bounds this call's wait (none: no limit).
  std::optional<Message> recv(std::optional<double> timeout_s = std::nullopt);
  // Sends close status 1000 unless a close frame was sent already, then drops the connection
  // without waiting for the peer. Idempotent, never throws, callable from any thread.
  void close() noexcept;
  bool closed() const noexcept;

  struct Impl;

 private:
  friend std::unique_ptr<WebSocket> connect(std::string_view, const ConnectOptions&);
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vv::ws_client
