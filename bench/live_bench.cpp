// Live dictation costs, on the generated test models and espeak-ng speech:
// - `feed` of one 1024-sample capture block (the record thread's only work per block) for
//   the pause segmenter and the streaming session; target: median under 50 µs;
// - end of speech -> segment callback for the pause segmenter, fed at the capture's real
//   pace; target: endpoint_ms + 100 ms + the segment's decode;
// - end of speech -> commit for the streaming session (reported; its pause is the
//   recognizer's rule 2 plus the model's hold-over and chunking).
// Prints the breakdown; exit code 1 when a target is missed. Run from the build folder
// (bin/live_bench).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "support/speech_fixtures.h"
#include "veltrinvoice/stt/live_segmenter.h"
#include "veltrinvoice/stt/sherpa_engine.h"
#include "veltrinvoice/stt/streaming.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vv::stt;

namespace {

constexpr int RATE = 16000;
constexpr std::size_t BLOCK = 1024;

double ms_since(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double p95(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(static_cast<double>(v.size() - 1) * 0.95)];
}

std::shared_ptr<SherpaOnnxEngine> batch_engine() {
  auto e = std::make_shared<SherpaOnnxEngine>(
      "tests/word-ctc", SherpaEngineOptions{"Word CTC", "omnilingual", "", {}, "cpu", ""});
  e->load_from(vv::test::word_ctc_model());
  return e;
}

std::shared_ptr<SherpaStreamingEngine> streaming_engine(int endpoint_ms) {
  StreamingEngineOptions o;
  o.endpoint_ms = endpoint_ms;
  o.provider = "cpu";
  auto e = std::make_shared<SherpaStreamingEngine>("tests/word-streaming", o);
  e->load_from(vv::test::word_streaming_model());
  return e;
}

std::size_t speech_end(const std::vector<float>& s) {
  std::size_t last = 0;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (std::fabs(s[i]) > 0.01f) last = i + 1;
  return last;
}

// Per-call cost of `feed` over a long take of speech and pauses, in microseconds.
std::vector<double> feed_costs(LiveSession& session, const std::vector<float>& take) {
  std::vector<double> us;
  for (int round = 0; round < 4; ++round)
    for (std::size_t at = 0; at + BLOCK <= take.size(); at += BLOCK) {
      auto t0 = Clock::now();
      session.feed(std::span<const float>(take.data() + at, BLOCK));
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  return us;
}

// Feeds `audio` at the capture's pace (one block when its last sample would have been
// recorded) and returns the milliseconds from the end of speech to `done()` turning true.
template <typename Done>
double paced_latency(LiveSession& session, const std::vector<float>& audio, std::size_t speech_end_sample, Done done) {
  const auto t0 = Clock::now();
  const auto speech_over = t0 + std::chrono::microseconds(static_cast<long long>(speech_end_sample * 1e6 / RATE));
  std::atomic<bool> stop{false};
  Clock::time_point seen{};
  std::thread watch([&] {
    while (!stop) {
      if (done()) {
        seen = Clock::now();
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  for (std::size_t at = 0; at < audio.size(); at += BLOCK) {
    const std::size_t n = std::min(BLOCK, audio.size() - at);
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(static_cast<long long>((at + n) * 1e6 / RATE)));
    session.feed(std::span<const float>(audio.data() + at, n));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  watch.join();
  return seen == Clock::time_point{} ? -1.0 : ms_since(speech_over, seen);
}

}  // namespace

int main() {
  const std::vector<float> hello = vv::test::spoken("hello");
  const std::size_t end = speech_end(hello);
  std::vector<float> word_then_pause = hello;
  word_then_pause.resize(hello.size() + 2 * RATE, 0.0f);
  std::vector<float> long_take;
  for (int i = 0; i < 8; ++i) long_take.insert(long_take.end(), word_then_pause.begin(), word_then_pause.end());

  auto batch = batch_engine();
  auto streaming = streaming_engine(700);
  bool ok = true;

  // ---- feed ----
  double seg_feed_med, seg_feed_p95, str_feed_med, str_feed_p95;
  {
    LiveSegmenter session(batch, "", 700);
    auto us = feed_costs(session, long_take);
    seg_feed_med = median(us);
    seg_feed_p95 = p95(us);
    session.finish();
  }
  {
    auto session = streaming->create_streaming_session([](const std::string&) {});
    auto us = feed_costs(*session, long_take);
    str_feed_med = median(us);
    str_feed_p95 = p95(us);
    session->finish();
  }
  ok = ok && seg_feed_med < 50.0 && str_feed_med < 50.0;

  // ---- decode of one segment (the word and its 0.25 s of kept silence) ----
  std::vector<double> decode_ms;
  {
    std::vector<float> segment(hello.begin(), hello.begin() + static_cast<std::ptrdiff_t>(end));
    segment.resize(end + RATE / 4, 0.0f);
    for (int i = 0; i < 5; ++i) {
      auto t0 = Clock::now();
      batch->transcribe(segment, "");
      decode_ms.push_back(ms_since(t0, Clock::now()));
    }
  }
  const double decode = median(decode_ms);

  std::printf("%-46s %10s %10s %12s\n", "step", "median", "p95", "target");
  std::printf("%-46s %8.1f µs %7.1f µs %9.1f µs\n", "feed 1024 samples, pause segmenter", seg_feed_med, seg_feed_p95,
              50.0);
  std::printf("%-46s %8.1f µs %7.1f µs %9.1f µs\n", "feed 1024 samples, streaming session", str_feed_med,
              str_feed_p95, 50.0);
  std::printf("%-46s %8.1f ms\n", "decode of one segment (batch model)", decode);

  // ---- end of speech -> segment / commit ----
  for (int endpoint_ms : {400, 700}) {
    std::vector<double> lat;
    for (int run = 0; run < 3; ++run) {
      std::atomic<int> segments{0};
      LiveSegmenter session(batch, "", endpoint_ms, [&](const std::string&) { ++segments; });
      lat.push_back(paced_latency(session, word_then_pause, end, [&] { return segments.load() > 0; }));
      session.finish();
    }
    const double got = median(lat);
    const double target = endpoint_ms + 100.0 + decode;
    ok = ok && got >= 0.0 && got <= target;
    std::printf("%-46s %8.0f ms %21.0f ms\n",
                ("end of speech -> segment, pause " + std::to_string(endpoint_ms) + " ms").c_str(), got, target);
    std::printf("%-46s pause %d ms + frames/blocks %.0f ms + decode %.0f ms\n", "  breakdown", endpoint_ms,
                got - endpoint_ms - decode, decode);
  }
  for (int endpoint_ms : {400, 700}) {
    auto engine = streaming_engine(endpoint_ms);
    std::vector<double> lat;
    for (int run = 0; run < 3; ++run) {
      auto session = engine->create_streaming_session();
      LiveSession* s = session.get();
      lat.push_back(paced_latency(*session, word_then_pause, end, [s] { return !s->segments().empty(); }));
      session->finish();
    }
    const double got = median(lat);
    std::printf("%-46s %8.0f ms\n",
                ("end of speech -> commit, streaming " + std::to_string(endpoint_ms) + " ms").c_str(), got);
    std::printf("%-46s rule 2 %.0f ms + hold-over, chunks and decode %.0f ms\n", "  breakdown",
                engine->rule2_silence_sec() * 1000.0, got - engine->rule2_silence_sec() * 1000.0);
    ok = ok && got >= 0.0;
  }
  std::printf("live segments: end of speech -> segment within pause + 100 ms + decode: %s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
