// The pause segmenter on synthetic audio: 20 ms frames of a loud tone (speech), digital
// silence and quiet hum, decoded by a fake engine that records exactly what it was handed.
#include "veltrinvoice/stt/live_segmenter.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <mutex>

#include "support/fake_engine.h"
#include "support/live_session_conformance.h"
#include "support/log_files.h"

namespace vv::test {
namespace {

constexpr std::size_t FRAME = 320;  // 20 ms at 16 kHz

// Exactly `n` frames of speech, silence or a steady hum of RMS `level`.
std::vector<float> speech_frames(int n) {
  // The extra 10 ms keeps rounding from leaving the tone short, so resize only trims; growing
  // would pad the speech with zeros. For n = 20, 0.41 s is 6560 samples, cut to 6400.
  std::vector<float> t = tone(n * 0.02 + 0.01);
  t.resize(static_cast<std::size_t>(n) * FRAME);
  return t;
}
std::vector<float> silent_frames(int n) { return std::vector<float>(static_cast<std::size_t>(n) * FRAME, 0.0f); }
std::vector<float> hum_frames(int n, float level) {
  // A constant value has its own size as RMS, so `level` compares directly with the threshold.
  return std::vector<float>(static_cast<std::size_t>(n) * FRAME, level);
}
std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- the live-session contract ---------------------------------------------------------------

struct SegmenterHarness {
  static constexpr bool kFallbackAfterTimeout = false;
  static constexpr const char* kTimeoutWarning = "Live segmenter did not finish in time";
  static constexpr const char* kCallbackWarning = "live on_segment callback failed";
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>("hello");

  std::unique_ptr<stt::LiveSession> make(stt::TextCallback on_text) {
    return std::make_unique<stt::LiveSegmenter>(engine, "", 700, std::move(on_text));
  }
  // Speech, a pause that cuts it, then speech the tail flush decodes.
  std::vector<std::vector<float>> speech_blocks() { return {speech_frames(25), silent_frames(50), speech_frames(25)}; }
  // The 50 silent frames exceed the 35 that 700 ms needs, so the first 25 speech frames become one
  // decode; the last 25 have no pause after them and are decoded by finish.
  std::string expected_text() { return "hello hello"; }
  void hold_work() { engine->hold(); }
  void release_work() { engine->release(); }
  void fail_work() { engine->fail_with("decoder exploded"); }
  int work_count() { return engine->calls(); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(LiveSegmenter, LiveSessionConformance, ::testing::Types<SegmenterHarness>);

// ---- detection and cutting -------------------------------------------------------------------

// Runs one take through a segmenter and records every decode it asked for.
struct Take {
  std::vector<std::size_t> decoded;  // lengths handed to `transcribe`, in order
  std::vector<std::string> segments;
  std::vector<std::string> callbacks;
  bool failed = false;
};

// Without `text_of`, a decode gives "hello" when some sample exceeds 0.1 and empty text otherwise.
// `decoded` gets its entry before that choice, so it counts decodes with empty text too.
Take run_take(const std::vector<std::vector<float>>& blocks, int endpoint_ms = 700,
              std::function<std::string(std::span<const float>)> text_of = {}) {
  auto engine = std::make_shared<FakeEngine>("hello");
  Take take;
  std::mutex mu;
  engine->set_decoder([&](std::span<const float> audio) {
    std::lock_guard lock(mu);
    take.decoded.push_back(audio.size());
    if (text_of) return text_of(audio);
    for (float s : audio)
      if (std::fabs(s) > 0.1f) return std::string("hello");
    return std::string();
  });
  CallbackLog log;
  {
    // The session ends with this block, while what the decoder refers to (`take`, `mu`, `text_of`)
    // and the callback log are still alive.
    stt::LiveSegmenter session(engine, "", endpoint_ms, log.callback());
    for (const auto& b : blocks) session.feed(b);
    take.segments = session.finish(20.0);
    take.failed = session.failed();
  }
  std::lock_guard lock(log.mu);
  take.callbacks = log.texts;
  return take;
}

TEST(LiveSegmenter, CutsAtPausesAsTheEdgeCasesRequire) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<std::vector<float>> blocks;
    std::vector<std::size_t> want_decoded;
    // Comes last so that rows can leave it out and get 700 ms, which is 35 frames.
    int endpoint_ms = 700;
  };
  // Two rows traced. 20 speech and 40 silent frames: 40 reaches 35, so the decode gets 20 x 320 =
  // 6400 samples plus 4000 of silence. Idle audio: 14 voiced frames are too few for a cut, so the
  // 164 frames (52480 samples) shrink to the last 16000, all silent; 5 more voiced frames make 19,
  // past the 15 needed, and the next pause cuts at 16000 + 1600 + 4000 = 21600. In the hum rows
  // 0.01 lies above the floor of 0.004 but below 0.08 of the tone's level.
  const std::vector<Case> cases = {
      {"silence only: nothing is decoded", {silent_frames(150)}, {}},
      {"shorter than one frame: nothing is decoded", {tone(0.0125)}, {}},
      {"a pause cuts the segment, keeping exactly 0.25 s of its silence",
       {speech_frames(20), silent_frames(40)}, {20 * FRAME + 4000}},
      {"the cut comes at the end of the block that completes the pause, however long",
       {speech_frames(20), silent_frames(100)}, {20 * FRAME + 4000}},
      {"15 voiced frames are enough for a cut", {speech_frames(15), silent_frames(40)}, {15 * FRAME + 4000}},
      {"14 voiced frames are not: the tail flush decodes them with their silence",
       {speech_frames(14), silent_frames(40)}, {54 * FRAME}},
      {"idle audio is cut back to its last second and its voiced frames still count",
       {speech_frames(14), silent_frames(150), speech_frames(5), silent_frames(40)},
       {16000 + 5 * FRAME + 4000}},
      {"pauses shorter than the endpoint never cut, however many",
       {speech_frames(10), silent_frames(34), speech_frames(10), silent_frames(34), speech_frames(10),
        silent_frames(34), speech_frames(10), silent_frames(34), speech_frames(10), silent_frames(34),
        speech_frames(10)},
       {5 * 44 * FRAME + 10 * FRAME}},
      {"before 25 levels the floor alone judges: a hum counts as speech",
       {speech_frames(20), hum_frames(50, 0.01f)}, {70 * FRAME}},
      {"after 25 levels the same hum is silence under the adaptive threshold",
       {speech_frames(30), hum_frames(50, 0.01f)}, {30 * FRAME + 4000}},
      {"a block is judged against the levels before it, not its own",
       {concat({speech_frames(30), hum_frames(50, 0.01f)})}, {80 * FRAME}},
      {"frames straddle blocks: the carry is kept between them",
       [] {
         std::vector<float> all = concat({tone(0.5), silence(1.0)});
         std::vector<std::vector<float>> blocks;
         // 1024 samples are 3 frames and 64 samples over, so frame edges fall inside blocks. The
         // 24000 samples make 23 full blocks and one of 448, where std::min stops at the end.
         for (std::size_t at = 0; at < all.size(); at += 1024)
           blocks.emplace_back(all.begin() + at, all.begin() + std::min(all.size(), at + 1024));
         return blocks;
       }(),
       {8000 + 4000}},
      {"samples that are not numbers are silence", {speech_frames(20), hum_frames(40, nan)}, {20 * FRAME + 4000}},
      {"a 400 ms pause setting cuts at 20 frames", {speech_frames(20), silent_frames(20)}, {20 * FRAME + 4000}, 400},
      {"... and not at 19", {speech_frames(20), silent_frames(19)}, {39 * FRAME}, 400},
      {"an endpoint below one frame still needs one silent frame", {speech_frames(20), silent_frames(1)},
       {20 * FRAME + 1 * FRAME}, -50},
      {"empty blocks change nothing", {{}, speech_frames(20), {}, silent_frames(40), {}}, {20 * FRAME + 4000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Take take = run_take(c.blocks, c.endpoint_ms);
    EXPECT_EQ(take.decoded, c.want_decoded);
    EXPECT_FALSE(take.failed);
    EXPECT_EQ(take.segments.size(), c.want_decoded.size());
    EXPECT_EQ(take.callbacks, take.segments);
  }
}

TEST(LiveSegmenter, ThreeSpokenStretchesBecomeThreeSegments) {
  // Both 40-frame pauses cut; the last 30 frames end without one and are decoded by finish. The
  // counter lives in the one function run_take keeps, so the numbers show the decode order.
  Take take = run_take({speech_frames(30), silent_frames(40), speech_frames(30), silent_frames(40), speech_frames(30)},
                       700, [n = 0](std::span<const float>) mutable { return "part " + std::to_string(++n); });
  EXPECT_EQ(take.segments, (std::vector<std::string>{"part 1", "part 2", "part 3"}));
  EXPECT_EQ(take.callbacks, take.segments);
}

TEST(LiveSegmenter, EmptyTextGivesNoSegmentAndNoCallback) {
  // The first cut decodes to blanks only: it counts as a decode but leaves no segment and no
  // callback, and the session goes on to the next cut.
  Take take = run_take({speech_frames(20), silent_frames(40), speech_frames(20), silent_frames(40)}, 700,
                       [n = 0](std::span<const float>) mutable { return ++n == 1 ? std::string("  ") : "second"; });
  EXPECT_EQ(take.decoded.size(), 2u);
  EXPECT_EQ(take.segments, std::vector<std::string>{"second"});
  EXPECT_EQ(take.callbacks, std::vector<std::string>{"second"});
}

TEST(LiveSegmenter, DecodeFailureMidTakeIgnoresTheRestAndAllowsTheFallback) {
  auto engine = std::make_shared<FakeEngine>("hello");
  int calls = 0;
  engine->set_decoder([&](std::span<const float>) -> std::string {
    if (++calls == 2) throw stt::EngineError("decoder broke");
    return "hello";
  });
  SessionLogFile log;
  stt::LiveSegmenter session(engine, "de", 700);
  // Four rounds would give four cuts. The second decode throws, so rounds three and four are
  // dropped and only the first "hello" is kept.
  for (int i = 0; i < 4; ++i) {
    session.feed(speech_frames(20));
    session.feed(silent_frames(40));
  }
  std::vector<std::string> segs = session.finish(20.0);
  EXPECT_EQ(segs, std::vector<std::string>{"hello"});
  EXPECT_TRUE(session.failed());
  EXPECT_TRUE(session.fallback_ok());
  EXPECT_EQ(session.error(), "decoder broke");
  EXPECT_EQ(engine->calls(), 2) << "blocks after the failure are never decoded, nor is the tail";
  // The length is that of the cut audio: 6400 + 4000 = 10400 samples are 0.65 s, logged with one
  // decimal.
  EXPECT_TRUE(log.has("INFO", "Live segment 1 (0.7s): <5 chars>")) << "dictated text only through redact";
  EXPECT_TRUE(log.has("WARNING", "Live segment decode failed — batch fallback at stop: decoder broke"));
  EXPECT_EQ(engine->languages(), (std::vector<std::string>{"de", "de"}));
}

TEST(LiveSegmenter, EndpointFramesAndThreshold) {
  // The result never drops below 1, whatever the sign. 2300 ms is expected as 114, not 2300 / 20 =
  // 115, so a plain integer division would fail that row.
  const std::pair<int, int> frames[] = {{700, 35}, {400, 20}, {3000, 150}, {2300, 114}, {20, 1},
                                        {19, 1},   {0, 1},    {-400, 1},   {INT_MIN, 1}};
  for (auto [ms, want] : frames) EXPECT_EQ(stt::LiveSegmenter::endpoint_frames_for(ms), want) << ms;
  EXPECT_GT(stt::LiveSegmenter::endpoint_frames_for(INT_MAX), 1000000);

  EXPECT_EQ(stt::LiveSegmenter::threshold_for(std::vector<double>(24, 1.0)), 0.004) << "too few levels";
  EXPECT_DOUBLE_EQ(stt::LiveSegmenter::threshold_for(std::vector<double>(25, 1.0)), 0.08);
  // 0.95 x (101 - 1) = 95: exactly the 96th smallest level; 0.95 x 20 = 19 with 21 levels
  // interpolates between neighbours.
  std::vector<double> ramp;
  // Filled from high to low, so the levels must be put in order before the 96th smallest is
  // picked: taken as they come, index 95 would hold 0.05.
  for (int i = 100; i >= 0; --i) ramp.push_back(i / 100.0);
  EXPECT_DOUBLE_EQ(stt::LiveSegmenter::threshold_for(ramp), 0.08 * 0.95);
  std::vector<double> quiet(30, 0.001);
  EXPECT_EQ(stt::LiveSegmenter::threshold_for(quiet), 0.004) << "never below the floor";
  std::vector<double> two_steps(26, 0.0);
  two_steps.back() = 1.0;  // position 23.75: three quarters of the way from 0 to 0 -> 0
  EXPECT_EQ(stt::LiveSegmenter::threshold_for(two_steps), 0.004);
  // A quarter of 0 plus three quarters of 1 is 0.75, so the threshold is 0.06, above the floor.
  two_steps[24] = 1.0;  // 23.75 between index 23 (0) and 24 (1)
  EXPECT_DOUBLE_EQ(stt::LiveSegmenter::threshold_for(two_steps), std::max(0.004, 0.08 * 0.75));

  auto engine = std::make_shared<FakeEngine>();
  stt::LiveSegmenter odd_rate(engine, "", 700, {}, 0);
  EXPECT_EQ(odd_rate.frame_length(), 320) << "a junk rate falls back to 16 kHz";
  // 20 ms at 8000 Hz is 160 samples. The endpoint is counted in frames of 20 ms, so it stays 35 at
  // this rate too.
  stt::LiveSegmenter low_rate(engine, "", 700, {}, 8000);
  EXPECT_EQ(low_rate.frame_length(), 160);
  EXPECT_EQ(low_rate.endpoint_frames(), 35);
}

TEST(LiveSegmenter, AMissingEngineFailsTheSessionNotTheProcess) {
  stt::LiveSegmenter session(nullptr, "", 700);
  // Enough speech and silence for a cut, so a decode is attempted with the null engine; it must
  // show as a failed session, not as a crash in feed or finish.
  session.feed(speech_frames(20));
  session.feed(silent_frames(40));
  session.finish(20.0);
  EXPECT_TRUE(session.failed());
  EXPECT_TRUE(session.fallback_ok());
}

}  // namespace
}  // namespace vv::test
