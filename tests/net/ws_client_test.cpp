// The WebSocket client against a loopback server that answers on cue and writes raw frame
// bytes, so every rule about URLs, handshakes and frames is checked on a real socket.
#include "veltrinvoice/net/ws_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "support/loopback_ws.h"
#include "support/test_env.h"
#include "support/time_scale.h"

namespace ws = vv::ws_client;
using vv::test::LoopbackWsServer;
using vv::test::WireFrame;
using vv::test::WsPeer;
using vv::test::ws_frame;

namespace {

// Returns the message of the E that fn throws. For another error, or none, it records a failure
// and returns an empty string, so the test carries on and the caller's comparison fails too.
template <typename E, typename F>
std::string error_of(F&& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& other) {
    ADD_FAILURE() << "wrong kind of error: " << other.what();
    return {};
  }
  ADD_FAILURE() << "no error";
  return {};
}

// A one-shot signal between a test and a server handler.
struct Cue {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. It stays true after fire, so a wait that begins later returns at once and the
  // signal is not lost.
  bool set = false;
  void fire() {
    std::lock_guard lock(mu);
    set = true;
    cv.notify_all();
  }
  // Returns false when the time runs out. The limit keeps a handler from waiting for ever if the
  // test ends before it fires.
  bool wait(double s = 10.0) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::duration<double>(s), [&] { return set; });
  }
};

// Accepts, then keeps the connection open until the client closes it or the server stops.
void accept_and_idle(WsPeer& p) {
  // Frames are read and thrown away. The short wait of 0.2 seconds lets the loop notice soon that
  // the server is stopping.
  p.accept();
  while (!p.ended() && !p.stopping()) p.recv_frame(0.2);
}

// Repeats 23 values from the seed on, 'a' to 'w' by default. 23 shares no factor with the
// four-byte mask or with power-of-two buffer sizes, so data that is shifted or unmasked at the
// wrong offset does not compare equal.
std::string bytes(size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

// The directory is declared first because the authority keeps its files in it.
class WsTls : public ::testing::Test {
 protected:
  vv::test::TempDir dir;
  vv::test::TestCa ca{dir / "ca"};
};

}  // namespace

// ---- URL policy ------------------------------------------------------------------------------

TEST(WsUrl, RefusalsComeBeforeAnyConnection) {
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"ws://example.com/listen", "refusing insecure ws:// to non-local host 'example.com' — use wss://"},
      // A DNS name that merely starts like a loopback literal is somebody else's host.
      {"ws://127.example.net/x", "refusing insecure ws:// to non-local host '127.example.net' — use wss://"},
      {"ws://127.0.0.1.nip.io/x", "refusing insecure ws:// to non-local host '127.0.0.1.nip.io' — use wss://"},
      {"ws://10.0.0.1:80/", "refusing insecure ws:// to non-local host '10.0.0.1' — use wss://"},
      {"http://127.0.0.1/", "unsupported WebSocket URL scheme 'http'"},
      {"HTTPS://api.example.com/", "unsupported WebSocket URL scheme 'https'"},
      {"ftp://127.0.0.1/", "unsupported WebSocket URL scheme 'ftp'"},
      {"127.0.0.1:8080/x", "unsupported WebSocket URL scheme ''"},
      {"wss:///listen", "WebSocket URL has no host: 'wss:///listen'"},
      {"wss://", "WebSocket URL has no host: 'wss://'"},
      {"wss://example.com:99999/", "WebSocket URL has a bad port: 'wss://example.com:99999/'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(error_of<ws::WebSocketError>([&] { ws::connect(c.url); }), c.error);
  }
}

TEST(WsUrl, LoopbackMeansThisMachineOnly) {
  // Accepted are "localhost" in any case, full four-part addresses beginning with 127, and ::1
  // long or short, with or without brackets. The short form "127.1" is refused although some
  // resolvers would read it as 127.0.0.1.
  const std::map<std::string, bool> hosts = {
      {"localhost", true},      {"LocalHost", true},        {"127.0.0.1", true},      {"127.255.3.9", true},
      {"::1", true},            {"[::1]", true},            {"0:0:0:0:0:0:0:1", true}, {"127.example.net", false},
      {"127.0.0.1.nip.io", false}, {"localhost.example.com", false}, {"128.0.0.1", false}, {"::2", false},
      {"", false},              {"127.1", false},
  };
  for (const auto& [host, loopback] : hosts) EXPECT_EQ(ws::is_loopback(host), loopback) << host;
}

TEST(WsUrl, WsToLoopbackOnAnyPortIsAllowed) {
  LoopbackWsServer server(accept_and_idle);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto sock = ws::connect(server.url("/a?b=c", host));
    EXPECT_FALSE(sock->closed());
  }
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].target, "/a?b=c");
  // The Host header repeats the host as the URL spelled it, plus the port, since the server's port
  // is not the default one.
  EXPECT_EQ(*server.requests()[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(*server.requests()[1].header("host"), "localhost:" + std::to_string(server.port()));
}

TEST_F(WsTls, HostHeaderLeavesOutTheImplicitPorts) {
  // 80 and 443 are written without a port, any other port with it.
  struct Case {
    bool tls;
    const char* ip;
    int port;
    const char* url;  // printf-free: {port} is not in these, the port is implicit or explicit
    std::string want_host;
  };
  // These rows need the real ports 80 and 443, because only the default port may be left out. The
  // last row shows that it is left out even when the URL states it.
  std::vector<Case> cases = {
      {false, "127.42.0.7", 80, "ws://127.42.0.7/x", "127.42.0.7"},
      {true, "127.0.0.1", 443, "wss://127.0.0.1/x", "127.0.0.1"},
      {true, "127.0.0.1", 443, "wss://127.0.0.1:443/x", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::unique_ptr<LoopbackWsServer> server;
    // Only the start of the server may fail without consequences; an error while connecting still
    // fails the test.
    try {
      server = std::make_unique<LoopbackWsServer>(accept_and_idle, c.tls ? std::optional(ca.server) : std::nullopt,
                                                  vv::test::WsListen{c.ip, c.port});
    } catch (const std::exception& e) {
      std::cout << "skipped a row: " << e.what() << "\n";
      continue;  // the port is taken or this user may not bind it
    }
    ws::ConnectOptions opts;
    opts.ca_file = ca.ca_file.string();
    auto sock = ws::connect(c.url, opts);
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(*server->requests()[0].header("host"), c.want_host);
  }
  // An explicit other port over TLS is named.
  LoopbackWsServer tls_server(accept_and_idle, ca.server);
  ws::ConnectOptions opts;
  opts.ca_file = ca.ca_file.string();
  ws::connect(tls_server.url("/"), opts);
  EXPECT_EQ(*tls_server.requests()[0].header("host"), "127.0.0.1:" + std::to_string(tls_server.port()));
}

TEST(WsUrl, DefaultPortsAreWhereItConnects) {
  // Nothing listens on 127.0.0.9:80 or :443 here: the failures name the ports the URLs implied.
  EXPECT_EQ(error_of<ws::NetworkError>([] { ws::connect("ws://127.0.0.9/x", {{}, 2.0}); }),
            "could not connect to 127.0.0.9:80: Connection refused");
  // The braces fill in options with no extra headers and a time-out of 2 seconds.
  EXPECT_EQ(error_of<ws::NetworkError>([] { ws::connect("wss://127.0.0.9/x", {{}, 2.0}); }),
            "could not connect to 127.0.0.9:443: Connection refused");
}

// ---- request head and handshake ---------------------------------------------------------------

TEST(WsHandshake, RequestHeadCarriesTheProtocolLinesThenTheCallersHeadersInOrder) {
  LoopbackWsServer server(accept_and_idle);
  ws::ConnectOptions opts;
  opts.headers = {{"Authorization", "Token k-123"}, {"X-Trace", "a b"}, {"X-Latin", "caf\xc3\xa9"}};
  auto sock = ws::connect(server.url("/listen?model=nova-3"), opts);
  // at() throws if no request was recorded, where plain indexing would be undefined.
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/listen?model=nova-3");
  std::vector<std::string> names;
  for (const auto& [k, v] : req.headers) names.push_back(k);
  // The whole list is compared, so an extra, missing or moved header fails the test.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version", "Authorization", "X-Trace", "X-Latin"}));
  EXPECT_EQ(*req.header("upgrade"), "websocket");
  EXPECT_EQ(*req.header("connection"), "Upgrade");
  EXPECT_EQ(*req.header("sec-websocket-version"), "13");
  EXPECT_EQ(req.header("sec-websocket-key")->size(), 24u);  // 16 bytes in base64
  EXPECT_EQ(*req.header("authorization"), "Token k-123");
  // The two UTF-8 bytes C3 A9 given above are the single byte E9 in Latin-1.
  EXPECT_EQ(*req.header("x-latin"), "caf\xe9");  // written as Latin-1
}

TEST(WsHandshake, AHeaderThatWouldSplitTheHeadIsNeverSent) {
  LoopbackWsServer server(accept_and_idle);
  // A line break in a value would begin a header of its own, so CR, LF and NUL are refused, as are
  // names with spaces. The explicit length of 8 keeps the NUL inside the string: six characters of
  // "Token ", the NUL and the x. The emoji lies above U+00FF, the last Latin-1 character.
  struct Case {
    std::string name, value, error;
  } cases[] = {
      {"Authorization", "Token sk-abc\r\nX-Evil: 1", "refusing WebSocket header 'Authorization': its value holds a line break or control character"},
      {"Authorization", "Token sk-abc\n", "refusing WebSocket header 'Authorization': its value holds a line break or control character"},
      {"Authorization", std::string("Token \0x", 8), "refusing WebSocket header 'Authorization': its value holds a line break or control character"},
      {"Bad Name", "x", "refusing a WebSocket header with an invalid name"},
      {"X\r\nY", "x", "refusing a WebSocket header with an invalid name"},
      {"X-Emoji", "\xf0\x9f\x99\x82", "refusing WebSocket header 'X-Emoji': its value has characters Latin-1 cannot carry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ws::ConnectOptions opts;
    opts.headers = {{c.name, c.value}};
    std::string err = error_of<ws::WebSocketError>([&] { ws::connect(server.url("/"), opts); });
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(err.find("sk-abc"), std::string::npos) << "the value must not reach the message";
  }
  // The server was ready to accept, so a count of zero shows that the headers are checked before
  // the connection is opened.
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST(WsHandshake, RefusedAnswersAreNotFollowed) {
  // Counts connections to the server named in the Location headers, which must stay at zero.
  std::atomic<int> elsewhere{0};
  LoopbackWsServer other([&](WsPeer& p) {
    ++elsewhere;
    accept_and_idle(p);
  });
  // The head is complete and carries status 101, so its size is the only thing that can stop it
  // early.
  std::string big_head = "HTTP/1.1 101 Switching Protocols\r\nX-Pad: " + std::string(70000, 'p') + "\r\n\r\n";
  struct Case {
    std::string reply;
    std::string error;
  };
  // The status in the message comes from the server and is made fit to print. For /junkcode the
  // control characters 0x01 and 0x1B are removed and the rest is cut to 32 characters: "1[2J" plus
  // 28 nines. For /badaccept the accept value is well formed but belongs to another key than the
  // one the client sent.
  std::map<std::string, Case> cases = {
      {"/301", {"HTTP/1.1 301 Moved Permanently\r\nLocation: " + other.url("/") + "\r\n\r\n", "WebSocket handshake refused (HTTP 301)"}},
      {"/302", {"HTTP/1.1 302 Found\r\nLocation: " + other.url("/") + "\r\nContent-Length: 0\r\n\r\n", "WebSocket handshake refused (HTTP 302)"}},
      {"/401", {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\n\r\nno", "WebSocket handshake refused (HTTP 401)"}},
      {"/200", {"HTTP/1.1 200 OK\r\n\r\n", "WebSocket handshake refused (HTTP 200)"}},
      {"/nocode", {"HTTP/1.1\r\n\r\n", "WebSocket handshake refused (HTTP ?)"}},
      {"/junkcode", {"HTTP/1.1 1\x01\x1b[2J" + std::string(100, '9') + " x\r\n\r\n", "WebSocket handshake refused (HTTP 1[2J" + std::string(28, '9') + ")"}},
      {"/badaccept", {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " +
                          vv::test::ws_accept_for("dGhlIHNhbXBsZSBub25jZQ==") + "\r\n\r\n",
                      "WebSocket handshake: bad Sec-WebSocket-Accept"}},
      {"/noaccept", {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", "WebSocket handshake: bad Sec-WebSocket-Accept"}},
      {"/huge", {big_head, "WebSocket handshake response too large"}},
      {"/cut", {"HTTP/1.1 101 Switching", "connection closed during WebSocket handshake"}},
  };
  LoopbackWsServer server([&](WsPeer& p) {
    auto it = cases.find(p.request().path);
    // The handler returns right after the reply, so for /cut the client meets the end of the
    // connection in the middle of the status line.
    if (it != cases.end()) p.send_raw(it->second.reply);
  });
  for (const auto& [path, c] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(error_of<ws::WebSocketError>([&] { ws::connect(server.url(path), {{}, 5.0}); }), c.error);
  }
  EXPECT_EQ(elsewhere.load(), 0);
}

TEST(WsHandshake, TheLastAcceptHeaderCountsAndNamesAreCaseBlind) {
  LoopbackWsServer server([&](WsPeer& p) {
    std::string key = p.request().header("sec-websocket-key").value_or("");
    // The right value comes second, under a name in capitals and with blanks around both the name
    // and the value. The handshake works only if the last header wins, case is ignored and the
    // blanks are trimmed.
    p.send_raw("HTTP/1.1 101 Switching Protocols\r\nsec-websocket-accept: wrong\r\n  SEC-WEBSOCKET-ACCEPT :  " +
               vv::test::ws_accept_for(key) + "  \r\n\r\n");
    while (!p.ended() && !p.stopping()) p.recv_frame(0.2);
  });
  EXPECT_NO_THROW(ws::connect(server.url("/")));
}

TEST(WsHandshake, FramesInTheSameReadAsTheHeadAreTheFirstMessages) {
  LoopbackWsServer server([&](WsPeer& p) {
    // The frames are handed over together with the handshake answer, so the client may read past
    // the end of the head. The extra bytes must be kept for recv, or the first message would be
    // lost.
    p.accept(ws_frame(0x1, "early") + ws_frame(0x2, std::string("\x00\x01", 2)));
    accept_and_idle(p);
  });
  auto sock = ws::connect(server.url("/"));
  auto first = sock->recv(5.0);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is_text());
  EXPECT_EQ(first->data, "early");
  auto second = sock->recv(5.0);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, ws::Message::Kind::binary);
  EXPECT_EQ(second->data, std::string("\x00\x01", 2));
}

// ---- frames --------------------------------------------------------------------------------------

TEST(WsFrames, LengthFormsAndMaskingOnTheWireBothWays) {
  // Declared before the server, because the handler writes to both from the server's thread.
  std::vector<WireFrame> seen;
  std::mutex mu;
  LoopbackWsServer server([&](WsPeer& p) {
    p.accept();
    while (auto f = p.recv_frame(5.0)) {
      if (f->opcode == 0x8) break;
      {
        std::lock_guard lock(mu);
        // The frame is stored before it is echoed. Once the client holds the echo, the last entry
        // of the list is therefore the frame it has just sent.
        seen.push_back(*f);
      }
      p.send_frame(f->opcode, f->payload);  // back unmasked, in the same length form
    }
  });
  auto sock = ws::connect(server.url("/"));
  // The pairs are a payload size and the bits of its length field, taken at the edges: up to 125
  // fits in 7 bits, 126 to 65535 takes 16, and 65536 takes 64.
  const std::pair<size_t, int> sizes[] = {{0, 7}, {125, 7}, {126, 16}, {65535, 16}, {65536, 64}};
  for (auto [n, form] : sizes) {
    SCOPED_TRACE(n);
    std::string data = bytes(n);
    sock->send_binary(data);
    auto back = sock->recv(5.0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data, data);
    std::lock_guard lock(mu);
    const WireFrame& f = seen.back();
    EXPECT_EQ(f.length_form, form);
    // The protocol requires every client frame to be masked, an empty one included, while frames
    // from the server must not be.
    EXPECT_TRUE(f.masked);
    EXPECT_TRUE(f.fin);
    EXPECT_EQ(f.rsv, 0);
    EXPECT_EQ(f.opcode, 0x2);
    EXPECT_EQ(f.payload, data);
  }
  sock->send_text("héllo");
  auto t = sock->recv(5.0);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->is_text());
  EXPECT_EQ(t->data, "héllo");
}

TEST(WsFrames, TheCapHoldsForOneFrameAndForAnAssembledMessage) {
  constexpr size_t cap = 1000;
  // The cap applies to the sum of the fragments as well: 600 + 400 is exactly 1000 and passes, 600
  // + 401 is one too many although each part is well below the cap.
  std::map<std::string, std::string> scripts = {
      {"/frame-at-cap", ws_frame(0x2, bytes(cap))},
      {"/frame-over-cap", ws_frame(0x2, bytes(cap + 1))},
      {"/message-at-cap", ws_frame(0x2, bytes(600), false) + ws_frame(0x0, bytes(400))},
      {"/message-over-cap", ws_frame(0x2, bytes(600), false) + ws_frame(0x0, bytes(401))},
  };
  LoopbackWsServer server([&](WsPeer& p) {
    p.accept(scripts.at(p.request().path));
    accept_and_idle(p);
  });
  ws::ConnectOptions opts;
  opts.max_message = cap;
  EXPECT_EQ(ws::connect(server.url("/frame-at-cap"), opts)->recv(5.0)->data.size(), cap);
  EXPECT_EQ(ws::connect(server.url("/message-at-cap"), opts)->recv(5.0)->data.size(), cap);
  auto over_frame = ws::connect(server.url("/frame-over-cap"), opts);
  EXPECT_EQ(error_of<ws::WebSocketError>([&] { over_frame->recv(5.0); }), "WebSocket frame exceeds the size cap");
  auto over_message = ws::connect(server.url("/message-over-cap"), opts);
  // The text differs from the one for a single frame, which shows that it was the running total
  // that stopped the message.
  EXPECT_EQ(error_of<ws::WebSocketError>([&] { over_message->recv(5.0); }), "WebSocket message exceeds the size cap");
}

TEST(WsFrames, ProtocolViolationsAreRefused) {
  // Each row holds the frames to send and the error they must cause. The bits 0x40 and 0x10 are
  // reserved for extensions, and the client negotiates none. Control frames may carry at most 125
  // bytes and may not be fragmented, hence the ping of 126. A second text or binary frame may not
  // begin before the first message has ended.
  std::map<std::string, std::pair<std::string, std::string>> cases = {
      {"/rsv1", {ws_frame(0x1, "x", true, 0x40), "unsupported WebSocket extension bits"}},
      {"/rsv3", {ws_frame(0x1, "x", true, 0x10), "unsupported WebSocket extension bits"}},
      {"/masked", {ws_frame(0x1, "hi", true, 0, true), "server sent a masked frame"}},
      {"/long-ping", {ws_frame(0x9, bytes(126)), "malformed WebSocket control frame"}},
      {"/fragmented-ping", {ws_frame(0x9, "p", false), "malformed WebSocket control frame"}},
      {"/fragmented-close", {ws_frame(0x8, "", false), "malformed WebSocket control frame"}},
      {"/opcode-3", {ws_frame(0x3, "x"), "unsupported WebSocket opcode 0x3"}},
      {"/opcode-b", {ws_frame(0xB, ""), "unsupported WebSocket opcode 0xb"}},
      {"/lone-continuation", {ws_frame(0x0, "x"), "continuation frame with no message"}},
      {"/interleaved", {ws_frame(0x1, "a", false) + ws_frame(0x2, "b"), "interleaved WebSocket data frames"}},
  };
  LoopbackWsServer server([&](WsPeer& p) {
    p.accept(cases.at(p.request().path).first);
    accept_and_idle(p);
  });
  for (const auto& [path, c] : cases) {
    SCOPED_TRACE(path);
    // The handshake is in order, so the connection succeeds and the violation shows only in recv.
    auto sock = ws::connect(server.url(path));
    EXPECT_EQ(error_of<ws::WebSocketError>([&] { sock->recv(5.0); }), c.second);
  }
}

TEST(WsFrames, InvalidUtf8InATextFrameIsReplaced) {
  LoopbackWsServer server([&](WsPeer& p) {
    p.accept(ws_frame(0x1, "ok\xff\xfe!"));
    accept_and_idle(p);
  });
  auto m = ws::connect(server.url("/"))->recv(5.0);
  ASSERT_TRUE(m);
  // Each invalid byte becomes one U+FFFD, which is EF BF BD in UTF-8. The characters around it
  // survive and the connection is not failed.
  EXPECT_EQ(m->data, "ok\xef\xbf\xbd\xef\xbf\xbd!");
}

TEST(WsFrames, FragmentsWithAPingBetweenAreOneMessageAndThePingIsAnswered) {
  std::promise<WireFrame> pong;
  LoopbackWsServer server([&](WsPeer& p) {
    // A control frame may stand between fragments. It must be answered without ending or changing
    // the message that is being put together.
    p.accept(ws_frame(0x1, "alpha-", false) + ws_frame(0x9, "are-you-there") + ws_frame(0x0, "beta-", false) +
             ws_frame(0x0, "gamma"));
    while (auto f = p.recv_frame(5.0)) {
      if (f->opcode == 0xA) {
        pong.set_value(*f);
        // Leaves the loop because a promise can take only one value.
        break;
      }
    }
    accept_and_idle(p);
  });
  auto sock = ws::connect(server.url("/"));
  auto m = sock->recv(5.0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "alpha-beta-gamma");
  auto f = pong.get_future();
  // Waiting with a limit turns a missing pong into a failure; get() alone would block for ever.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  WireFrame got = f.get();
  EXPECT_EQ(got.payload, "are-you-there");
  EXPECT_TRUE(got.masked);
}

// ---- ends of the stream, time-outs ---------------------------------------------------------------

TEST(WsStream, AnEndWithoutACloseFrameIsAFailureMidFrameOrBetweenFrames) {
  // The cuts fall after the first header byte, after one of the two length bytes, after four of
  // the eleven payload bytes (two bytes are header), after a whole fragment that is not the last,
  // and before any frame. All five must look the same to the caller.
  std::map<std::string, std::string> scripts = {
      {"/mid-header", std::string("\x81", 1)},
      {"/mid-length", std::string("\x82\x7e\x01", 3)},
      {"/mid-payload", ws_frame(0x1, "hello world").substr(0, 6)},
      {"/mid-message", ws_frame(0x1, "hello ", false)},
      {"/between", ""},
  };
  LoopbackWsServer server([&](WsPeer& p) {
    p.accept(scripts.at(p.request().path));
    p.drop();
  });
  for (const auto& [path, bytes_sent] : scripts) {
    SCOPED_TRACE(path);
    auto sock = ws::connect(server.url(path));
    // Even between frames this is an error: without a close frame the caller can't tell a finished
    // stream from a lost one.
    EXPECT_EQ(error_of<ws::WebSocketError>([&] { sock->recv(5.0); }), "WebSocket connection closed mid-frame");
    // The connection is gone for good.
    EXPECT_TRUE(sock->closed());
    // The failure is reported once; later calls return empty like those on any closed connection.
    EXPECT_EQ(sock->recv(1.0), std::nullopt);
  }
  // A message that arrived whole before the end is still delivered first.
  LoopbackWsServer whole([&](WsPeer& p) {
    p.accept(ws_frame(0x1, "last words"));
    p.drop();
  });
  auto sock = ws::connect(whole.url("/"));
  // Data that arrived before the end comes first, and the failure waits for the next call.
  EXPECT_EQ(sock->recv(5.0)->data, "last words");
  EXPECT_EQ(error_of<ws::WebSocketError>([&] { sock->recv(5.0); }), "WebSocket connection closed mid-frame");
}

TEST(WsStream, ATimeOutMidFrameKeepsWhatArrivedForTheNextCall) {
  const std::string frame = ws_frame(0x2, bytes(70000));
  const std::string fragments = ws_frame(0x1, "one ", false) + ws_frame(0x0, "two ", false) + ws_frame(0x0, "three");
  Cue rest;
  LoopbackWsServer server([&](WsPeer& p) {
    p.accept();
    const std::string& all = p.request().path == "/frame" ? frame : fragments;
    // The large frame has a header of 10 bytes, so a cut after 30003 leaves 29993 of the 70000
    // payload bytes. The other script loses its last three bytes, so two fragments and "th" of the
    // third have arrived.
    size_t cut = p.request().path == "/frame" ? 3 + 30000 : fragments.size() - 3;
    p.send_raw(all.substr(0, cut));
    rest.wait();
    p.send_raw(all.substr(cut));
    accept_and_idle(p);
  });
  for (const char* path : {"/frame", "/fragments"}) {
    SCOPED_TRACE(path);
    // One cue serves both rounds. It is cleared before connecting, so the new handler can't see
    // the signal of the round before.
    rest.set = false;
    auto sock = ws::connect(server.url(path));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(sock->recv(0.3), ws::TimeoutError);
    // The bound is a little under 0.3 seconds to allow for the coarseness of timers.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
    // A time-out is no failure of the connection. What has been read stays in place, and the next
    // recv picks up there.
    EXPECT_FALSE(sock->closed());
    rest.fire();
    auto m = sock->recv(5.0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, std::string(path) == "/frame" ? bytes(70000) : "one two three");
  }
}

TEST(WsStream, ServerCloseIsEchoedAndTheConnectionStaysClosed) {
  std::promise<WireFrame> echoed;
  LoopbackWsServer server([&](WsPeer& p) {
    p.accept();
    p.send_close(1001);
    // Keeps the connection open until the client's answer has been read.
    while (auto f = p.recv_frame(5.0)) {
      if (f->opcode == 0x8) {
        echoed.set_value(*f);
        return;
      }
    }
  });
  auto sock = ws::connect(server.url("/"));
  EXPECT_EQ(sock->recv(5.0), std::nullopt);
  EXPECT_TRUE(sock->closed());
  // No time-out is given, so this would hang if a closed connection were read again.
  EXPECT_EQ(sock->recv(), std::nullopt);
  EXPECT_EQ(error_of<ws::WebSocketError>([&] { sock->send_text("late"); }), "WebSocket is closed");
  EXPECT_EQ(error_of<ws::WebSocketError>([&] { sock->send_binary("late"); }), "WebSocket is closed");
  auto f = echoed.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  WireFrame close = f.get();
  EXPECT_EQ(close.payload, vv::test::ws_close_payload(1001));  // the status only, no reason
  EXPECT_TRUE(close.masked);
  sock->close();  // idempotent
  sock->close();
}

TEST(WsStream, CloseFromAnotherThreadEndsAWaitingRecv) {
  std::promise<WireFrame> closing;
  LoopbackWsServer server([&](WsPeer& p) {
    p.accept();
    while (auto f = p.recv_frame(10.0)) {
      if (f->opcode == 0x8) {
        closing.set_value(*f);
        return;
      }
    }
  });
  for (int round = 0; round < 3; ++round) {
    auto sock = ws::connect(server.url("/"));
    std::atomic<bool> returned{false};
    // Starts out holding a message, so an empty value at the end must have been put there by the
    // reader.
    std::optional<ws::Message> got = ws::Message{};
    std::thread reader([&] {
      try {
        got = sock->recv();  // no time-out: only the close can end this wait
      } catch (const std::exception&) {
        // An error is accepted as well as an empty result: what matters is that the wait ends.
        got = std::nullopt;
      }
      returned = true;
    });
    // Gives the reader time to be waiting inside recv; the next line shows that it did not return
    // by itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());
    auto t0 = std::chrono::steady_clock::now();
    sock->close();
    // The join must come before got is read, since the reader thread writes it without a lock.
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(got, std::nullopt);
    EXPECT_TRUE(sock->closed());
    EXPECT_EQ(error_of<ws::WebSocketError>([&] { sock->send_text("x"); }), "WebSocket is closed");
  }
  auto f = closing.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // 1000 is the status for a normal close, sent when close() is called without one.
  EXPECT_EQ(f.get().payload, vv::test::ws_close_payload(1000));
}

TEST(WsStream, WritesHaveTheirOwnBoundIndependentOfTheReadersWait) {
  // The server stops reading for a while; the reader meanwhile waits in short slices. A large
  // send must outlast many of those slices and still succeed once the server reads again.
  const std::string big = bytes(48 * 1024 * 1024);
  Cue read_again;
  std::atomic<size_t> received{0};
  LoopbackWsServer server([&](WsPeer& p) {
    p.accept();
    read_again.wait();
    while (auto f = p.recv_frame(10.0)) {
      received += f->payload.size();
      if (f->opcode == 0x2) break;
    }
    accept_and_idle(p);
  });
  ws::ConnectOptions opts;
  // The limit for writes must outlast the pause of 1.2 seconds before the server reads again.
  opts.timeout_s = 10.0;
  opts.max_message = 64 * 1024 * 1024;
  auto sock = ws::connect(server.url("/"), opts);
  std::atomic<bool> stop{false};
  std::atomic<int> reader_timeouts{0};
  std::thread reader([&] {
    while (!stop) {
      try {
        if (!sock->recv(0.1)) break;
      } catch (const ws::TimeoutError&) {
        // A slice that runs out is expected here and only counted; any other error ends the
        // reader.
        ++reader_timeouts;
      } catch (...) {
        break;
      }
    }
  });
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    read_again.fire();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(sock->send_binary(big));
  // The pause is 1.2 seconds, so a send that took at least one second was really held up and not
  // swallowed by buffers.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  releaser.join();
  EXPECT_TRUE(vv::test::wait_until([&] { return received.load() == big.size(); }, vv::test::scaled(20.0)));
  // About twelve slices of 0.1 seconds fit into the pause; asking for five leaves room for a busy
  // machine.
  EXPECT_GE(reader_timeouts.load(), 5);
  // The flag comes first so the reader does not start another wait, close() ends the one in
  // progress, and the join keeps the thread from outliving the variables it uses.
  stop = true;
  sock->close();
  reader.join();
}

TEST(WsStream, AWriteThatNeverCompletesFailsAfterTheConnectTimeOut) {
  Cue done;
  LoopbackWsServer server([&](WsPeer& p) {
    p.accept();
    done.wait(vv::test::scaled(20.0));  // never reads
  });
  ws::ConnectOptions opts;
  // The same option limits connecting and each later write, so this value is what ends the send
  // below.
  opts.timeout_s = 0.5;
  auto sock = ws::connect(server.url("/"), opts);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(sock->send_binary(bytes(64 * 1024 * 1024)), ws::TimeoutError);
  // The bound covers building, framing and masking the message too, which instrumented builds slow most.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::duration<double>(vv::test::scaled(5.0)));
  // Releases the handler, which would otherwise sit out its full wait while the server is being
  // shut down.
  done.fire();
}

// ---- TLS -----------------------------------------------------------------------------------------

TEST_F(WsTls, WssVerifiesAgainstTheGivenTrustAnchors) {
  LoopbackWsServer server([&](WsPeer& p) {
    p.accept();
    while (auto f = p.recv_frame(5.0)) {
      if (f->opcode == 0x8) return;
      p.send_frame(f->opcode, f->payload);
    }
  }, ca.server);
  ws::ConnectOptions opts;
  opts.ca_file = ca.ca_file.string();
  // The certificate has to be valid for the address and for the name, since the client checks the
  // host it was given.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto sock = ws::connect(server.url("/", host), opts);
    sock->send_text("over tls");
    EXPECT_EQ(sock->recv(5.0)->data, "over tls");
    // Confirms on the server's side that the request really came in over TLS.
    EXPECT_TRUE(server.requests().back().tls);
  }
  // Without the test CA the system store does not know the server.
  EXPECT_THROW(ws::connect(server.url("/")), ws::TlsError);
  // A plain client against the TLS port fails in the handshake, not with a crash.
  EXPECT_ANY_THROW(ws::connect(server.url("/").replace(0, 3, "ws")));
}
