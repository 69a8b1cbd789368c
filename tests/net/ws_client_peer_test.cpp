// The WebSocket client against an independent implementation: Debian's python3-websockets,
// which refuses unmasked client frames, so every exchange that works also shows our masking.
#include <gtest/gtest.h>

#include <string>

#include "support/loopback_http.h"
#include "support/test_env.h"
#include "support/ws_python_peer.h"
#include "veltrinvoice/net/ws_client.h"

namespace ws = vv::ws_client;
using vv::test::PythonWsPeer;

namespace {

// Runs each test against the Python peer; the parameter is true for TLS. The peer is started in
// SetUp so that a machine without the Python package skips the test first, and it is declared
// after the authority whose certificate it uses.
class WsAgainstPeer : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!PythonWsPeer::available()) GTEST_SKIP() << "python3-websockets is not installed";
    peer = std::make_unique<PythonWsPeer>(GetParam() ? std::optional(ca.server) : std::nullopt);
    opts.ca_file = ca.ca_file.string();
  }
  vv::test::TempDir dir;
  vv::test::TestCa ca{dir / "ca"};
  std::unique_ptr<PythonWsPeer> peer;
  ws::ConnectOptions opts;
};

// A repeatable pattern that covers all 256 byte values, starting 7, 138, 13, so zero bytes and
// bytes that are not valid UTF-8 are included.
std::string binary_payload(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

}  // namespace

TEST_P(WsAgainstPeer, EchoesTextAndLargeBinary) {
  auto sock = ws::connect(peer->url("/echo"), opts);
  sock->send_text("grüße aus dem Test");
  auto text = sock->recv(10.0);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->is_text());
  EXPECT_EQ(text->data, "grüße aus dem Test");
  // 70000 bytes is more than a 16-bit length can express, so the frame needs the 64-bit form.
  const std::string blob = binary_payload(70 * 1000);
  sock->send_binary(blob);
  auto back = sock->recv(10.0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, ws::Message::Kind::binary);
  EXPECT_EQ(back->data, blob);
  sock->close();
}

TEST_P(WsAgainstPeer, FragmentsAroundAPingAreOneMessageAndThePongCarriesThePayload) {
  auto sock = ws::connect(peer->url("/fragments"), opts);
  auto m = sock->recv(10.0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "alpha-beta-gamma");
  // The peer only says this after a pong with its ping's payload came back.
  auto verdict = sock->recv(15.0);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->data, "pong are-you-there");
}

TEST_P(WsAgainstPeer, PeerCloseIsAnsweredWithItsStatus) {
  auto sock = ws::connect(peer->url("/close1001"), opts);
  // An orderly close is reported as an empty result, not as an error.
  EXPECT_EQ(sock->recv(10.0), std::nullopt);
  EXPECT_TRUE(sock->closed());
  // The peer prints the status it got back, which proves that the answer really arrived.
  EXPECT_TRUE(peer->wait_output("CLOSE-ANSWER 1001", 10.0)) << peer->output();
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WsAgainstPeer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Tls") : std::string("Plain"); });

TEST(WsPeerTls, ACertificateFromAnotherAuthorityFails) {
  if (!PythonWsPeer::available()) GTEST_SKIP() << "python3-websockets is not installed";
  vv::test::TempDir dir;
  vv::test::TestCa trusted(dir / "trusted");
  vv::test::TestCa stranger(dir / "stranger");
  PythonWsPeer peer(stranger.server);
  ws::ConnectOptions opts;
  // The trusted file is a proper one; it just belongs to an authority that did not sign the peer's
  // certificate.
  opts.ca_file = trusted.ca_file.string();
  try {
    ws::connect(peer.url("/echo"), opts);
    FAIL() << "connected to a server the trust anchors do not vouch for";
  } catch (const ws::TlsError& e) {
    EXPECT_NE(std::string(e.what()).find("certificate verification failed"), std::string::npos) << e.what();
  }
}
