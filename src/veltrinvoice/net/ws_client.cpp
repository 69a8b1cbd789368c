/*
 * Speaks the client side of the WebSocket protocol, over TLS or, to this machine only, over plain
 * TCP. `connect` checks the URL and headers, opens the socket, runs the TLS and upgrade handshakes
 * and hands the finished `Impl` to a `WebSocket`. `recv` then alternates between parsing frames
 * out of `rbuf` and refilling it, answering pings and close frames on the way, until one message
 * is whole. `send_mu` keeps outgoing frames apart, `ssl_mu` guards the SSL object, and `life_mu`
 * counts the threads using the descriptor. Only one thread at a time may be in `recv`.
 */
#include "veltrinvoice/net/ws_client.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#endif

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "veltrinvoice/util/sockets.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::ws_client {

namespace sockets = util::sockets;

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Turns a duration into a fixed point in time once, so that the wait loops share one budget
// however often they are woken. No value means waiting without limit. A negative value counts as
// 0: data that is already there is still read, but the first wait times out.
Deadline deadline_in(std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  // Cap absurd waits so the arithmetic cannot overflow.
  double s = std::clamp(*seconds, 0.0, 1.0e7);
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// Changes A to Z only, whatever the locale is, which suits schemes, host names and header names.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trim_ascii(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
  return std::string(s.substr(a, b - a));
}

std::string base64(const unsigned char* data, size_t n) {
  // Base64 makes 4 characters of every 3 bytes begun: 16 key bytes give 4 * (18 / 3) = 24, a
  // 20-byte digest gives 4 * (22 / 3) = 28. The closing NUL that `EVP_EncodeBlock` adds falls on
  // the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  // A failed encoding reports -1, which becomes an empty string here instead of a huge size.
  out.resize(static_cast<size_t>(std::max(len, 0)));
  return out;
}

// Throws rather than go on with predictable bytes; both the handshake key and the mask of each
// frame come from here.
void random_bytes(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw NetworkError("no random bytes available for WebSocket keys");
}

// The answer a WebSocket server must give to `key`: the SHA-1 of the key text followed by the
// fixed GUID, in base64. The key goes in as its 24 base64 characters, not as the 16 bytes behind
// them.
std::string expected_accept(const std::string& key) {
  std::string material = key + std::string(WS_GUID);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(material.data(), material.size(), digest, &len, EVP_sha1(), nullptr) != 1)
    throw NetworkError("SHA-1 is unavailable");
  return base64(digest, len);
}

// Reports the oldest entry of this thread's OpenSSL error queue and empties the rest, so that
// leftovers can't be taken for the cause of a later failure.
std::string openssl_reason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// OpenSSL writes to the socket with write(2), which raises SIGPIPE on a peer that is gone.
// The app ignores SIGPIPE from its first line; a program that did not (a test, a benchmark)
// must not die from a dropped connection either.
// Windows raises no such signal.
void ignore_sigpipe_once() {
#ifndef _WIN32
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    // The handler is replaced only while it is still the default, so one the program installed
    // itself stays in force.
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
#endif
}

// ---- URL ---------------------------------------------------------------------------------

struct WsUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
  // 0 means the URL named no port. `split_url` refuses a written 0, so `connect` can rely on it
  // when it fills in 443 or 80.
  int port = 0;
  std::string target;  // path and query, as sent
  bool tls = false;
};

bool scheme_char(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// Bytes that would change the request line (blanks, controls) or are not ASCII are sent
// percent-encoded; everything else of the path and query is kept as the caller wrote it.
std::string safe_target(std::string_view raw) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : raw) {
    // A percent sign passes unchanged, so text that is already escaped isn't escaped twice. The
    // two UTF-8 bytes C3 A9 of an accented e become %C3%A9.
    if (c <= 0x20 || c >= 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Cuts the URL up without judging it, apart from the port: a missing scheme or host comes back
// empty and `connect` refuses it. For the authority `me@Host:8443` with the rest `/a?x=1#y` the
// result is host `host`, port 8443 and target `/a?x=1`.
WsUrl split_url(std::string_view url) {
  WsUrl u;
  std::string_view rest = url;
  size_t colon = url.find(':');
  // A scheme is whatever valid scheme text stands before the first colon, so `localhost:80/x` has
  // the scheme `localhost` and is refused later as unsupported.
  bool has_scheme = colon != std::string_view::npos && colon > 0;
  for (size_t i = 0; has_scheme && i < colon; ++i)
    if (!scheme_char(url[i], i == 0)) has_scheme = false;
  if (has_scheme) {
    u.scheme = lower_ascii(url.substr(0, colon));
    rest = url.substr(colon + 1);
  }
  std::string_view authority;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  // The fragment goes first, because it isn't sent to a server and a question mark inside it
  // starts no query.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);

  // User information is dropped and not sent. It has to go before the port is looked for, since it
  // may hold a colon itself: `a:b@Host:81` must leave `Host:81`.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port_text;
  bool has_port = false;
  // In brackets stands an IPv6 address, whose own colons must not be taken for the start of a
  // port.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      u.host = std::string(authority.substr(1));
    } else {
      u.host = std::string(authority.substr(1, close - 1));
      std::string_view after = authority.substr(close + 1);
      if (!after.empty() && after.front() == ':') {
        has_port = true;
        port_text = after.substr(1);
      }
    }
  } else {
    size_t pc = authority.find(':');
    u.host = std::string(authority.substr(0, pc));
    if (pc != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(pc + 1);
    }
  }
  u.host = lower_ascii(u.host);
  // A colon with nothing behind it counts as no port, so the scheme's default applies.
  if (has_port && !port_text.empty()) {
    int port = 0;
    bool ok = port_text.size() <= 5;
    for (char c : port_text) {
      if (c < '0' || c > '9') ok = false;
      else port = port * 10 + (c - '0');
    }
    if (!ok || port < 1 || port > 65535) throw WebSocketError("WebSocket URL has a bad port: " + quoted(url));
    u.port = port;
  }
  // A request line needs a path, so an empty one becomes a slash: a URL that goes straight from
  // host to `?x=1` is sent as `/?x=1`.
  u.target = path.empty() ? std::string("/") : safe_target(path);
  if (!query.empty()) u.target += "?" + safe_target(query);
  return u;
}

// ---- header checks ---------------------------------------------------------------------

bool token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // `strchr` also finds the terminator of its string, so a NUL byte would pass as a token
  // character without the second test.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// The head is Latin-1 text; a header value that would split it (CR, LF) or that Latin-1
// cannot carry is refused before anything is sent. The value itself (often a key) never
// appears in the message.
std::string header_line(const std::string& name, const std::string& value) {
  bool name_ok = !name.empty();
  for (unsigned char c : name)
    if (!token_char(c)) name_ok = false;
  if (!name_ok) throw WebSocketError("refusing a WebSocket header with an invalid name");
  // The value is taken as UTF-8 and sent as Latin-1, so it must decode cleanly first.
  if (!util::utf8_valid(value)) throw WebSocketError("refusing WebSocket header " + quoted(name) + ": its value is not text");
  std::string latin1;
  for (char32_t cp : util::utf8_decode(value)) {
    if ((cp < 0x20 && cp != '\t') || cp == 0x7f)
      throw WebSocketError("refusing WebSocket header " + quoted(name) +
                           ": its value holds a line break or control character");
    if (cp > 0xff)
      throw WebSocketError("refusing WebSocket header " + quoted(name) + ": its value has characters Latin-1 cannot carry");
    // A code point up to 0xff is exactly one Latin-1 byte: U+00E9, two bytes in UTF-8, goes out as
    // the single byte E9.
    latin1 += static_cast<char>(static_cast<unsigned char>(cp));
  }
  return name + ": " + latin1;
}

}  // namespace

// Judges the text alone and asks no name server: true for `localhost`, any 127.x.x.x address and
// `::1`, with or without brackets. Another name that happens to resolve to this machine gives
// false. `open_tcp` checks the resolved addresses again.
bool is_loopback(std::string_view host_in) {
  std::string host = lower_ascii(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// ---- the connection --------------------------------------------------------------------

struct WebSocket::Impl {
  // The descriptor and TLS state. They are released only when no thread is inside a read or
  // a write: `close` from another thread shuts the socket down (waking a waiting `recv`) but
  // never frees a descriptor that thread still uses, which could by then belong to a file.
  std::mutex life_mu;
  // Number of live `Use` guards, that is, of reads and writes now relying on `fd` and `ssl`. This
  // and the two flags below are guarded by `life_mu`.
  int users = 0;
  // Set once the socket was shut down. From then on the last `Use` to end frees the descriptor and
  // the TLS state.
  bool torn_down = false;
  bool released = false;
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::mutex ssl_mu;  // an SSL object is never used by two threads at once

  std::atomic<bool> closed{false};
  // Tested and set under `send_mu`, so that at most one close frame is attempted, whether `close`
  // or an answer to the peer's close frame comes first.
  std::atomic<bool> close_sent{false};
  // Held for a whole frame, so that the bytes of two frames never mix on the wire. It is a timed
  // mutex because `send_close` gives up on it after a second.
  std::timed_mutex send_mu;
  double write_timeout_s = DEFAULT_CONNECT_TIMEOUT_S;
  std::size_t max_message = DEFAULT_MAX_MESSAGE;

  // Receive side: touched by the one thread in `recv` only.
  std::string rbuf;
  // Start of the unparsed bytes in `rbuf`. Advancing it is cheaper than erasing each parsed frame
  // from the front; `parse_frame` trims the buffer now and then.
  size_t rpos = 0;
  std::vector<char> scratch;
  // This and the partial message outlive a single `recv`: when a call times out between two
  // fragments, the next one carries on where it stopped.
  bool in_message = false;
  Message::Kind message_kind = Message::Kind::text;
  std::string message;

  // Frees without looking at `users`, so no other thread may still be reading or writing. This is
  // also how `connect` drops a half-made connection when it throws.
  ~Impl() { release(); }

  // Guard that a thread holds around I/O on the socket. While one is alive `teardown` only shuts
  // the socket down and leaves the freeing to the last guard's destructor. After a release the
  // guard comes up not `ok`, and the descriptor must not be touched.
  class Use {
   public:
    explicit Use(Impl& impl) : impl_(impl) {
      std::lock_guard lock(impl_.life_mu);
      ok_ = !impl_.released && impl_.fd >= 0;
      if (ok_) ++impl_.users;
    }
    ~Use() {
      if (!ok_) return;
      std::lock_guard lock(impl_.life_mu);
      // `life_mu` is held here and isn't recursive, so this must be `release_locked` and not
      // `release`.
      if (--impl_.users == 0 && impl_.torn_down) impl_.release_locked();
    }
    bool ok() const { return ok_; }

   private:
    Impl& impl_;
    bool ok_ = false;
  };

  void release() {
    std::lock_guard lock(life_mu);
    release_locked();
  }
  void release_locked() {
    if (released) return;
    released = true;
    // The SSL object goes before the descriptor it was bound to. `SSL_set_fd` doesn't hand over
    // ownership, so `SSL_free` leaves the socket open and the line below closes it, once.
    if (ssl) SSL_free(ssl);
    ssl = nullptr;
    if (fd >= 0) sockets::close(fd);
    fd = -1;
    if (ctx) SSL_CTX_free(ctx);
    ctx = nullptr;
  }

  // Ends the connection and may be called repeatedly and from any thread. `closed` is set before
  // the shutdown, so that a `recv` woken by it finds the flag set and returns none instead of
  // reporting a broken stream.
  void teardown() noexcept {
    closed = true;
    std::lock_guard lock(life_mu);
    if (!torn_down) {
      torn_down = true;
      if (fd >= 0) sockets::shutdown_both(fd);
    }
    if (users == 0) release_locked();
  }

  // Waits until the socket is ready for `events`; TimeoutError when the deadline passes.
  void wait_for(short events, const Deadline& deadline, const char* what) {
    for (;;) {
      int wait_ms = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) throw TimeoutError(std::string("WebSocket ") + what + " timed out");
        // `poll` takes an int of milliseconds, so a long wait is cut into pieces of at most an
        // hour. A piece that runs out, or a signal, just goes round the loop, which works out the
        // remaining time afresh.
        wait_ms = static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
      }
      pollfd p = sockets::poll_entry(fd, events);
      int r = sockets::poll(&p, 1, wait_ms);
      if (r > 0) return;  // ready, or hung up / failed: the next call tells which
      if (r < 0 && sockets::last_error() != EINTR)
        throw NetworkError("poll failed: " + sockets::error_text(sockets::last_error()));
    }
  }

  // Up to `n` bytes; 0 at the end of the stream.
  size_t read_some(char* buf, size_t n, const Deadline& deadline) {
    for (;;) {
      if (ssl) {
        int r, err;
        {
          // The lock covers the one OpenSSL call and is let go before `wait_for`; otherwise a
          // `recv` waiting for data would block every send.
          std::lock_guard lock(ssl_mu);
          // `SSL_get_error` looks at this thread's error queue as well as at the result, so an old
          // entry would turn a plain need to wait into a TLS failure.
          ERR_clear_error();
          r = SSL_read(ssl, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
          err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
        }
        if (r > 0) return static_cast<size_t>(r);
        switch (err) {
          case SSL_ERROR_ZERO_RETURN: return 0;
          case SSL_ERROR_WANT_READ: wait_for(POLLIN, deadline, "receive"); continue;
          // TLS may have to send records of its own before it can deliver data, so a read can end
          // up waiting for room to write.
          case SSL_ERROR_WANT_WRITE: wait_for(POLLOUT, deadline, "receive"); continue;
          case SSL_ERROR_SYSCALL: {
            const int e = sockets::last_error();
            // No system error means that the peer cut the stream without a TLS goodbye. It is
            // reported as the end of the stream, and `recv` decides whether that is an error.
            if (e == 0 || e == EPIPE || e == ENOTCONN) return 0;
            throw NetworkError("connection failed: " + sockets::error_text(e));
          }
          default: throw NetworkError("TLS failure: " + openssl_reason());
        }
      }
      const auto r = sockets::recv(fd, buf, n);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) return 0;
      const int e = sockets::last_error();
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        wait_for(POLLIN, deadline, "receive");
        continue;
      }
#ifdef ESHUTDOWN
      if (e == ESHUTDOWN) return 0;
#endif
      if (e == ENOTCONN) return 0;
      throw NetworkError("connection failed: " + sockets::error_text(e));
    }
  }

  // Returns only when all of `data` was taken, else throws. `off` moves by what each call
  // accepted, and after a wait the call is repeated from the same offset, as OpenSSL demands of an
  // unfinished write.
  void write_all(std::string_view data, const Deadline& deadline) {
    size_t off = 0;
    while (off < data.size()) {
      if (ssl) {
        int r, err;
        {
          std::lock_guard lock(ssl_mu);
          ERR_clear_error();
          r = SSL_write(ssl, data.data() + off, static_cast<int>(std::min<size_t>(data.size() - off, 1 << 30)));
          err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
        }
        if (r > 0) {
          off += static_cast<size_t>(r);
          continue;
        }
        switch (err) {
          case SSL_ERROR_WANT_WRITE: wait_for(POLLOUT, deadline, "send"); continue;
          case SSL_ERROR_WANT_READ: wait_for(POLLIN, deadline, "send"); continue;
          case SSL_ERROR_SYSCALL: {
            const int e = sockets::last_error();
            throw NetworkError("connection failed: " + (e ? sockets::error_text(e) : std::string("closed")));
          }
          default: throw NetworkError("TLS failure: " + openssl_reason());
        }
      }
      const auto r = sockets::send(fd, data.data() + off, data.size() - off);
      if (r > 0) {
        off += static_cast<size_t>(r);
        continue;
      }
      const int e = r < 0 ? sockets::last_error() : 0;
      if (r < 0 && e == EINTR) continue;
      if (r < 0 && (e == EAGAIN || e == EWOULDBLOCK)) {
        wait_for(POLLOUT, deadline, "send");
        continue;
      }
      throw NetworkError("connection failed: " + (r < 0 ? sockets::error_text(e) : std::string("closed")));
    }
  }

  // ---- frames ----

  static std::string frame_bytes(unsigned char opcode, std::string_view payload) {
    std::string out;
    const size_t n = payload.size();
    // The longest header is 14 bytes: 2 fixed, 8 of extended length and 4 of mask.
    out.reserve(n + 14);
    // The top bit marks the final frame, so every message sent is a single frame, never fragments.
    out += static_cast<char>(0x80 | opcode);
    // Lengths to 125 fit into the second byte; 126 and 127 there announce a length of 2 or 8
    // bytes, high byte first. A payload of 300 gives FE 01 2C, with 0x80 in the first of these for
    // the mask.
    if (n < 126) {
      out += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
      out += static_cast<char>(0x80 | 126);
      out += static_cast<char>((n >> 8) & 0xff);
      out += static_cast<char>(n & 0xff);
    } else {
      out += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xff);
    }
    unsigned char mask[4];
    // The protocol requires a client to mask each frame with a new random key, which travels in
    // front of the payload.
    random_bytes(mask, 4);
    out.append(reinterpret_cast<const char*>(mask), 4);
    size_t start = out.size();
    out.append(payload);
    char* p = out.data() + start;
    std::uint32_t word;
    std::memcpy(&word, mask, 4);
    // The mask twice over, to XOR eight bytes at a time. Both halves are equal and were copied as
    // raw bytes, so the result is the same on any byte order.
    const std::uint64_t wide = (static_cast<std::uint64_t>(word) << 32) | word;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p + i, 8);
      chunk ^= wide;
      std::memcpy(p + i, &chunk, 8);
    }
    // The wide loop stops at a multiple of 8, so `i % 4` still meets the right mask byte: of 11
    // bytes, 8 go in one step and bytes 8, 9 and 10 take mask bytes 0, 1 and 2.
    for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ mask[i % 4]);
    return out;
  }

  // Writes one frame; the caller holds the send lock.
  void write_frame_locked(unsigned char opcode, std::string_view payload) {
    if (closed) throw WebSocketError("WebSocket is closed");
    std::string bytes = frame_bytes(opcode, payload);
    // Another thread may have closed the connection since the test above. The guard settles it:
    // either the descriptor is already gone, or it stays valid until the write is over.
    Use use(*this);
    if (!use.ok()) throw WebSocketError("WebSocket is closed");
    write_all(bytes, deadline_in(write_timeout_s));
  }

  void send_frame(unsigned char opcode, std::string_view payload) {
    std::lock_guard lock(send_mu);
    write_frame_locked(opcode, payload);
  }

  // Sends a close frame unless one went out already. A send still stuck on a full socket
  // gets a moment to finish; after that the connection is dropped without a close frame.
  void send_close(std::string_view payload) noexcept {
    std::unique_lock lock(send_mu, std::defer_lock);
    if (!lock.try_lock_for(std::chrono::seconds(1))) return;
    // Looked at only with the lock held, since the wait for it may have let another thread close
    // first.
    if (closed || close_sent) return;
    // Set before the write, so a close frame that fails isn't tried a second time.
    close_sent = true;
    try {
      write_frame_locked(OP_CLOSE, payload);
    } catch (...) {
      // The peer may be gone already; closing goes on regardless.
    }
  }

  struct Frame {
    bool fin;
    unsigned char opcode;
    std::string payload;
  };

  // The next whole frame from the receive buffer, or none when more bytes are needed. The
  // checks run as soon as the header bytes are there, so an oversized frame is refused
  // before its payload is buffered.
  std::optional<Frame> parse_frame() {
    const size_t avail = rbuf.size() - rpos;
    if (avail < 2) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(rbuf.data() + rpos);
    const bool fin = (b[0] & 0x80) != 0;
    // These bits belong to extensions, and the request sent by `connect` offers none.
    if (b[0] & 0x70) throw WebSocketError("unsupported WebSocket extension bits");
    const unsigned char opcode = b[0] & 0x0f;
    if (b[1] & 0x80) throw WebSocketError("server sent a masked frame");
    std::uint64_t len = b[1] & 0x7f;
    size_t header = 2;
    if (len == 126) {
      if (avail < 4) return std::nullopt;
      len = (static_cast<std::uint64_t>(b[2]) << 8) | b[3];
      header = 4;
    } else if (len == 127) {
      if (avail < 10) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
      header = 10;
    }
    // Control frames carry at most 125 bytes and can't be fragmented. That lets `recv` handle them
    // between the fragments of a message.
    if (opcode >= 0x8 && (len > 125 || !fin)) throw WebSocketError("malformed WebSocket control frame");
    // Must come before the sum below: the 8-byte form can claim a length near 2^64, with which
    // `header + len` would wrap round to a small number.
    if (len > max_message) throw WebSocketError("WebSocket frame exceeds the size cap");
    if (avail < header + len) return std::nullopt;
    Frame f{fin, opcode, rbuf.substr(rpos + header, static_cast<size_t>(len))};
    rpos += header + static_cast<size_t>(len);
    if (rpos == rbuf.size()) {
      rbuf.clear();
      rpos = 0;
    } else if (rpos > (1u << 20) && rpos * 2 > rbuf.size()) {
      rbuf.erase(0, rpos);
      rpos = 0;
    }
    return f;
  }

  // Reads more bytes into the receive buffer: false at the end of the stream, and also
  // when the connection was closed here.
  bool fill(const Deadline& deadline) {
    // Held during the whole wait, so a `close` from another thread can wake this read but can't
    // free the descriptor under it.
    Use use(*this);
    if (!use.ok()) return false;
    if (scratch.empty()) scratch.resize(64 * 1024);
    size_t n = read_some(scratch.data(), scratch.size(), deadline);
    rbuf.append(scratch.data(), n);
    return n > 0;
  }

  // For a payload of 03 E8 followed by a reason text, only 03 E8 goes back. If a close frame was
  // sent from here before, none follows.
  void on_close_frame(const std::string& payload) {
    // Echo the status code only (a one-byte payload is malformed and echoed as none).
    send_close(payload.size() >= 2 ? std::string_view(payload).substr(0, 2) : std::string_view{});
    teardown();
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The `Impl` goes with the object, so other threads must have left its methods before this runs.
WebSocket::~WebSocket() { close(); }

bool WebSocket::closed() const noexcept { return impl_->closed; }

// Text frames have to be valid UTF-8, so damaged input is repaired instead of sent as it is.
void WebSocket::send_text(std::string_view text) { impl_->send_frame(OP_TEXT, util::utf8_repair(text)); }

void WebSocket::send_binary(std::string_view data) { impl_->send_frame(OP_BINARY, data); }

// Says goodbye first, because after `teardown` nothing can be sent any more. It doesn't wait for
// the peer's own close frame, and a second call does nothing.
void WebSocket::close() noexcept {
  if (impl_->closed) return;
  static const char normal[2] = {0x03, static_cast<char>(0xe8)};  // 1000, big-endian
  impl_->send_close(std::string_view(normal, 2));
  impl_->teardown();
}

// Returns the next whole message, or none once either side closed the connection in the regular
// way; a stream that just ends throws. Frames already buffered are parsed before the socket is
// read. The timeout covers the entire call, so pings and fragments don't extend it.
std::optional<Message> WebSocket::recv(std::optional<double> timeout_s) {
  Impl& s = *impl_;
  if (s.closed) return std::nullopt;
  const Deadline deadline = deadline_in(timeout_s);
  for (;;) {
    while (auto frame = s.parse_frame()) {
      switch (frame->opcode) {
        case OP_CLOSE: s.on_close_frame(frame->payload); return std::nullopt;
        case OP_PING:
          try {
            s.send_frame(OP_PONG, frame->payload);
          } catch (...) {
            // A pong that can't be sent is no reason to lose the message being read.
          }
          // Goes on to the next frame and leaves the message state alone, as pings and pongs may
          // come between two fragments.
          continue;
        case OP_PONG: continue;
        case OP_TEXT:
        case OP_BINARY:
          if (s.in_message) throw WebSocketError("interleaved WebSocket data frames");
          s.in_message = true;
          s.message_kind = frame->opcode == OP_TEXT ? Message::Kind::text : Message::Kind::binary;
          s.message.clear();
          break;
        case OP_CONTINUATION:
          if (!s.in_message) throw WebSocketError("continuation frame with no message");
          break;
        default: {
          static const char* hex = "0123456789abcdef";
          throw WebSocketError(std::string("unsupported WebSocket opcode 0x") + hex[frame->opcode & 0xf]);
        }
      }
      // `parse_frame` limits single frames only. With a cap of 10, fragments of 6 and 5 bytes both
      // pass there, and their sum of 11 is refused here.
      if (s.message.size() + frame->payload.size() > s.max_message)
        throw WebSocketError("WebSocket message exceeds the size cap");
      s.message += frame->payload;
      if (frame->fin) {
        s.in_message = false;
        Message m;
        m.kind = s.message_kind;
        m.data = std::move(s.message);
        s.message.clear();
        // Done on the joined text, not per frame, because a character's bytes may be split between
        // two fragments.
        if (m.is_text()) m.data = util::utf8_repair(m.data);
        return m;
      }
    }
    if (s.closed) return std::nullopt;
    if (!s.fill(deadline)) {
      if (s.closed) return std::nullopt;  // closed here, possibly from another thread
      s.teardown();
      throw WebSocketError("WebSocket connection closed mid-frame");
    }
  }
}

// ---- connect ---------------------------------------------------------------------------

namespace {

// Tries the resolved addresses in order and returns the first connected socket, which the caller
// then owns. All of them share one deadline, so when it passes the remaining addresses aren't
// tried.
int open_tcp(const std::string& host, int port, bool loopback_only, const Deadline& deadline) {
  sockets::start();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  // The lookup itself takes no deadline; its time is only noticed afterwards, when a pending
  // connect works out what is left.
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 && hints.ai_flags) {
    hints.ai_flags = 0;  // AI_ADDRCONFIG hides ::1 and 127.x on a machine without other addresses
    rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  }
#ifdef _WIN32
  if (rc != 0) throw NetworkError("could not resolve " + host + ": " + sockets::error_text(rc));
#else
  if (rc != 0) throw NetworkError("could not resolve " + host + ": " + ::gai_strerror(rc));
#endif
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

  std::string last_error = "no usable address";
  bool timed_out = false;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (loopback_only) {
      // A plain connection is allowed to this machine only, whatever the name resolves to.
      bool lo = false;
      if (ai->ai_family == AF_INET)
        lo = (ntohl(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr) >> 24) == 127;
      else if (ai->ai_family == AF_INET6)
        lo = IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
      if (!lo) {
        last_error = "the name does not resolve to this machine";
        continue;
      }
    }
    int fd = sockets::open_stream(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      last_error = sockets::error_text(sockets::last_error());
      continue;
    }
    int r = sockets::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = r != 0 ? sockets::last_error() : 0;
    if (r != 0 && sockets::connect_pending(err)) {
      for (;;) {
        int wait_ms = -1;
        if (deadline) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
          if (left <= 0) {
            err = ETIMEDOUT;
            r = -1;
            timed_out = true;
            break;
          }
          wait_ms = static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
        }
        pollfd p = sockets::poll_entry(fd, POLLOUT);
        int pr = sockets::poll(&p, 1, wait_ms);
        if (pr < 0 && sockets::last_error() == EINTR) continue;
        if (pr == 0) continue;
        // A socket also becomes ready when its connect failed, so the outcome has to be asked for.
        err = sockets::pending_error(fd);
        r = err == 0 ? 0 : -1;
        break;
      }
    }
    if (r == 0) {
      sockets::set_no_delay(fd);  // frames are small and urgent
      return fd;
    }
    last_error = sockets::error_text(err);
    sockets::close(fd);
    if (timed_out) break;
  }
  std::string where = host + ":" + std::to_string(port);
  if (timed_out) throw TimeoutError("connecting to " + where + " timed out");
  throw NetworkError("could not connect to " + where + ": " + last_error);
}

// Stores `ctx` and `ssl` in `s` as soon as they exist, so that a throw at any later step leaves
// the freeing to the `Impl`. Chain and host checks are set up before `SSL_connect`, which fails
// when one of them does.
void tls_handshake(WebSocket::Impl& s, const std::string& host, const std::string& ca_file, const Deadline& deadline) {
  s.ctx = SSL_CTX_new(TLS_client_method());
  if (!s.ctx) throw TlsError("TLS is unavailable: " + openssl_reason());
  SSL_CTX_set_min_proto_version(s.ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(s.ctx, SSL_VERIFY_PEER, nullptr);
  // The WebSocket framing notices a cut stream by itself; a missing TLS close_notify is just
  // the end of the stream.
  SSL_CTX_set_options(s.ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let `write_all` advance after each record, and the second flag allows a
  // repeated write to pass its data at another address.
  SSL_CTX_set_mode(s.ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(s.ctx, ca_file.c_str(), nullptr) != 1)
      throw TlsError("cannot read the trust anchors in " + ca_file);
  } else if (SSL_CTX_set_default_verify_paths(s.ctx) != 1) {  // honours SSL_CERT_FILE
    throw TlsError("cannot load the system's trust anchors");
  }
  s.ssl = SSL_new(s.ctx);
  if (!s.ssl || SSL_set_fd(s.ssl, s.fd) != 1) throw TlsError("TLS is unavailable: " + openssl_reason());
  in_addr v4{};
  in6_addr v6{};
  bool ip_literal = ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
  // An IP address is compared with the certificate's address entries and sent without SNI, which
  // carries names only. A name is sent as SNI, so that the server can pick its certificate, and
  // compared with the names in it.
  if (ip_literal) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(s.ssl, host.c_str());
    SSL_set_hostflags(s.ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(s.ssl, host.c_str()) != 1) throw TlsError("TLS is unavailable: " + openssl_reason());
  }
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(s.ssl);
    if (r == 1) return;
    int err = SSL_get_error(s.ssl, r);
    if (err == SSL_ERROR_WANT_READ) {
      s.wait_for(POLLIN, deadline, "TLS handshake");
      continue;
    }
    if (err == SSL_ERROR_WANT_WRITE) {
      s.wait_for(POLLOUT, deadline, "TLS handshake");
      continue;
    }
    // Asked first, as a rejected certificate is a more useful message than the general handshake
    // error that comes with it.
    long verify = SSL_get_verify_result(s.ssl);
    if (verify != X509_V_OK)
      throw TlsError(std::string("TLS certificate verification failed: ") + X509_verify_cert_error_string(verify));
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
      throw TlsError("TLS handshake failed: " +
                     (sockets::last_error() ? sockets::error_text(sockets::last_error()) : std::string("connection closed")));
    throw TlsError("TLS handshake failed: " + openssl_reason());
  }
}

// Reads up to the blank line that ends the response head and returns the head without it. The
// limit is tested again after the loop, because the last chunk can bring the end and cross the
// limit together.
std::string read_head(WebSocket::Impl& s, const Deadline& deadline) {
  std::string buf;
  size_t end;
  char chunk[4096];
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > MAX_HANDSHAKE) throw WebSocketError("WebSocket handshake response too large");
    size_t n = s.read_some(chunk, sizeof chunk, deadline);
    if (n == 0) throw WebSocketError("connection closed during WebSocket handshake");
    buf.append(chunk, n);
  }
  if (end + 4 > MAX_HANDSHAKE) throw WebSocketError("WebSocket handshake response too large");
  // Frames the server sent right behind its head are the start of the stream.
  s.rbuf = buf.substr(end + 4);
  s.rpos = 0;
  return buf.substr(0, end);
}

// A status taken from the peer goes into an error text: printable ASCII only, and short.
std::string printable_code(std::string_view code) {
  std::string out;
  for (unsigned char c : code)
    if (c > 0x20 && c < 0x7f && out.size() < 32) out += static_cast<char>(c);
  return out;
}

// Accepts nothing but status 101, so a redirect is an error too. From `HTTP/1.1 403 Forbidden` the
// code is `403`; a line without a blank leaves `?`.
void check_response(const std::string& head, const std::string& key) {
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // The status line split on blanks into at most three parts; the second is the code.
  size_t sp = status_line.find(' ');
  std::string code = "?";
  if (sp != std::string::npos) {
    size_t sp2 = status_line.find(' ', sp + 1);
    code = status_line.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1);
  }
  if (code != "101") throw WebSocketError("WebSocket handshake refused (HTTP " + printable_code(code) + ")");
  std::optional<std::string> accept;
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string_view line(head.data() + pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && lower_ascii(trim_ascii(line.substr(0, colon))) == "sec-websocket-accept")
      accept = trim_ascii(line.substr(colon + 1));
    pos = e + 2;
  }
  // A matching value shows that the server really handled this WebSocket request, rather than
  // sending some stored or generic answer.
  if (!accept || *accept != expected_accept(key)) throw WebSocketError("WebSocket handshake: bad Sec-WebSocket-Accept");
}

}  // namespace

// Returns an open connection or throws; it never returns null. Unencrypted `ws` is accepted for
// loopback hosts only.
std::unique_ptr<WebSocket> connect(std::string_view url, const ConnectOptions& options) {
  WsUrl u = split_url(url);
  if (u.scheme == "wss") {
    u.tls = true;
    if (u.port == 0) u.port = 443;
  } else if (u.scheme == "ws") {
    if (!is_loopback(u.host))
      throw WebSocketError("refusing insecure ws:// to non-local host " + quoted(u.host) + " — use wss://");
    if (u.port == 0) u.port = 80;
  } else {
    throw WebSocketError("unsupported WebSocket URL scheme " + quoted(u.scheme));
  }
  if (u.host.empty()) throw WebSocketError("WebSocket URL has no host: " + quoted(url));

  // Everything the caller gave is checked before a connection is made.
  std::string host_header = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (u.port != 80 && u.port != 443) host_header += ":" + std::to_string(u.port);
  unsigned char key_bytes[16];
  random_bytes(key_bytes, sizeof key_bytes);
  const std::string key = base64(key_bytes, sizeof key_bytes);
  std::string head = "GET " + u.target + " HTTP/1.1\r\n";
  head += "Host: " + host_header + "\r\n";
  head += "Upgrade: websocket\r\n";
  head += "Connection: Upgrade\r\n";
  head += "Sec-WebSocket-Key: " + key + "\r\n";
  head += "Sec-WebSocket-Version: 13\r\n";
  for (const auto& [name, value] : options.headers) head += header_line(name, value) + "\r\n";
  head += "\r\n";

  ignore_sigpipe_once();
  // Zero or a negative timeout selects the default. The value applies to each phase anew, so with
  // 10 seconds a `wss` connect may spend 10 each on connecting, the TLS handshake and the upgrade.
  const double timeout = options.timeout_s > 0 ? options.timeout_s : DEFAULT_CONNECT_TIMEOUT_S;
  auto impl = std::make_unique<WebSocket::Impl>();
  impl->write_timeout_s = timeout;
  impl->max_message = options.max_message;
  impl->fd = open_tcp(u.host, u.port, !u.tls, deadline_in(timeout));
  // From here on any failure releases the socket with `impl`.
  if (u.tls) tls_handshake(*impl, u.host, options.ca_file, deadline_in(timeout));
  const Deadline exchange = deadline_in(timeout);
  // No `Use` guard or send lock is needed yet, since no other thread knows this `Impl`.
  impl->write_all(head, exchange);
  check_response(read_head(*impl, exchange), key);
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

}  // namespace vv::ws_client
