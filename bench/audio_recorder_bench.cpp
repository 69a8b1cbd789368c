// Costs on the capture path that must keep pace with the microphone and the 33 ms GUI tick:
// the audio callback's meter step over one 1024-sample block (a 64 ms budget, of which the
// callback should use a tiny fraction), and one endpointer tick.
// Targets: meter step under 50 µs, endpointer tick under 1 µs (95th percentile); exit code 1
// when either misses.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "veltrinvoice/stt/audio_recorder.h"
#include "veltrinvoice/stt/endpoint.h"

using Clock = std::chrono::steady_clock;

namespace {

template <typename F>
double p95_ns(int rounds, int per_round, F&& f) {
  std::vector<double> samples;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < per_round; ++i) f(i);
    samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / per_round);
  }
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<size_t>(samples.size() * 0.95)];
}

}  // namespace

int main() {
  std::vector<float> block(1024);
  for (size_t i = 0; i < block.size(); ++i) block[i] = 0.3f * std::sin(static_cast<float>(i) * 0.1f);
  volatile float level = 0.0f;
  const double meter = p95_ns(200, 200, [&](int) { level = vv::stt::next_level(level, block); });

  vv::stt::SilenceEndpointer ep;
  ep.reset(0);
  volatile int stops = 0;
  const double tick = p95_ns(200, 2000, [&](int i) {
    if (ep.feed((i % 50) < 25 ? 0.3 : 0.0, i * 33.0) == vv::stt::SilenceEndpointer::Verdict::Stop) {
      ++stops;
      ep.reset(i * 33.0);
    }
  });

  std::printf("%-34s %12s %12s\n", "step", "p95", "target");
  std::printf("%-34s %10.0f ns %10.0f ns\n", "meter step (1024 samples)", meter, 50000.0);
  std::printf("%-34s %10.1f ns %10.0f ns\n", "endpointer tick", tick, 1000.0);
  const bool ok = meter < 50000.0 && tick < 1000.0;
  std::printf("audio recorder: meter step p95 %.0f ns (target < 50000), endpointer tick p95 %.1f ns (target < 1000): "
              "%s\n",
              meter, tick, ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
