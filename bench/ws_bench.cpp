// The online word-by-word cadence over loopback TLS (a provider stand-in with a run-time test
// CA), measuring what the WebSocket path adds:
//  1. capture block -> frame on the wire: from `feed` of a 1024-sample block to the moment the
//     server has the whole binary frame (queue, worker wake-up, PCM16, masking, TLS, TCP).
//     Target: median < 2 ms, p99 < 10 ms.
//  2. receive of one 8 MiB message (the default cap) by `recv`, reported in ms and MB/s.
// Exit code 1 when a target is missed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_ws.h"
#include "support/test_env.h"
#include "support/ws_stand_ins.h"
#include "veltrinvoice/net/ws_client.h"
#include "veltrinvoice/stt/online_streaming.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBlocks = 400;
constexpr double kBlockGapMs = 8.0;  // faster than real time (64 ms), still one block at a time
constexpr double kMedianTargetMs = 2.0;
constexpr double kP99TargetMs = 10.0;
constexpr int kBigRounds = 6;

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  vv::test::TempDir dir;
  vv::test::TestCa ca(dir / "ca");
  bool ok = true;

  // ---- 1. block -> frame ----
  {
    vv::test::DeepgramStandIn stand_in(ca.server);
    vv::stt::OnlineStreamingOptions o;
    o.provider = "deepgram";
    o.api_key = "bench-key";
    o.base_url = stand_in.base_url();
    o.opener = vv::stt::websocket_opener(ca.ca_file.string());
    std::vector<float> block(1024);
    for (size_t i = 0; i < block.size(); ++i) block[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f);

    vv::stt::OnlineStreamingSession session(o);
    // The first frame also waits for the connection: warm up before measuring.
    session.feed(block);
    if (!vv::test::wait_until([&] { return stand_in.binaries().size() == 1; }, 20.0)) {
      std::printf("the stand-in never received audio\n");
      return 1;
    }
    std::vector<Clock::time_point> fed;
    for (int i = 0; i < kBlocks; ++i) {
      fed.push_back(Clock::now());
      session.feed(block);
      std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(kBlockGapMs));
    }
    vv::test::wait_until([&] { return stand_in.binaries().size() == kBlocks + 1; }, 20.0);
    session.finish(30.0);
    std::vector<vv::test::StandInMessage> got;
    for (const auto& m : stand_in.messages())
      if (!m.text) got.push_back(m);
    if (got.size() != static_cast<size_t>(kBlocks + 1) || session.failed()) {
      std::printf("block -> frame: only %zu of %d frames arrived (%s)\n", got.size(), kBlocks + 1,
                  session.error().c_str());
      return 1;
    }
    std::vector<double> ms;
    for (int i = 0; i < kBlocks; ++i)
      ms.push_back(std::chrono::duration<double, std::milli>(got[i + 1].at - fed[i]).count());
    double median = pct(ms, 0.5), p99 = pct(ms, 0.99);
    bool pass = median < kMedianTargetMs && p99 < kP99TargetMs;
    ok = ok && pass;
    std::printf("capture block -> frame on the wire (TLS, %d blocks of 1024 samples, PCM16 %zu bytes)\n", kBlocks,
                block.size() * 2);
    std::printf("  median %7.3f ms (target < %.0f)   p99 %7.3f ms (target < %.0f)   max %7.3f ms   %s\n", median,
                kMedianTargetMs, p99, kP99TargetMs, pct(ms, 1.0), pass ? "PASS" : "FAIL");
  }

  // ---- 2. one 8 MiB message ----
  {
    std::string big(vv::ws_client::DEFAULT_MAX_MESSAGE, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 24);
    const std::string frame = vv::test::ws_frame(0x2, big);
    vv::test::LoopbackWsServer server(
        [&](vv::test::WsPeer& p) {
          p.accept();
          for (int r = 0; r < kBigRounds; ++r) {
            // One message on request, so every round times a whole transfer.
            auto f = p.recv_frame(30.0);
            if (!f || f->opcode != 0x1) return;
            p.send_raw(frame);
          }
          while (auto f = p.recv_frame(5.0))
            if (f->opcode == 0x8) return;
        },
        ca.server);
    vv::ws_client::ConnectOptions opts;
    opts.ca_file = ca.ca_file.string();
    auto sock = vv::ws_client::connect(server.url("/"), opts);
    std::vector<double> ms;
    for (int r = 0; r < kBigRounds; ++r) {
      auto t0 = Clock::now();
      sock->send_text("next");
      auto m = sock->recv(30.0);
      auto t1 = Clock::now();
      if (!m || m->data != big) {
        std::printf("8 MiB receive: the message did not arrive intact\n");
        return 1;
      }
      if (r > 0) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());  // the first warms up
    }
    sock->close();
    double median = pct(ms, 0.5);
    std::printf("receive of one 8 MiB message (TLS, request to last byte, %d rounds)\n", kBigRounds - 1);
    std::printf("  median %7.1f ms   %7.0f MB/s   max %7.1f ms\n", median,
                static_cast<double>(big.size()) / 1e6 / (median / 1000.0), pct(ms, 1.0));
  }
  return ok ? 0 : 1;
}
