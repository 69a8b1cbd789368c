// The live-session contract, run against the smallest session that keeps it: every capture
// block is decoded whole by the engine and each non-empty text is committed.
#include "veltrinvoice/stt/live_session.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/fake_engine.h"
#include "support/live_session_conformance.h"

namespace vv::test {
namespace {

// Keeps no audio itself: each block fed goes through BlockWork::ingest, and the texts sit in the
// LiveSessionState that ingest is given. `online_like` decides whether a time-out may be followed
// by a whole decode.
class BlockSession : public stt::LiveSession {
 public:
  BlockSession(std::shared_ptr<stt::TranscriptionEngine> engine, stt::TextCallback on_segment, bool online_like)
      : LiveSession(Options{"BlockSession", "Block session did not finish in time", online_like}) {
    // The work owns the engine and the callback and has no pointer back to the session, so a
    // decode that outlasts a timed-out finish doesn't touch this object's members.
    start(std::make_shared<BlockWork>(std::move(engine), std::move(on_segment)));
  }

 private:
  struct BlockWork : Work {
    BlockWork(std::shared_ptr<stt::TranscriptionEngine> e, stt::TextCallback cb)
        : engine(std::move(e)), on_segment(std::move(cb)) {}
    // A throw from transcribe is not caught here; it leaves ingest and becomes the session's
    // failure. The callback runs only once commit has accepted the text, and through call_safely,
    // so a listener that throws costs a warning, not the session.
    void ingest(std::vector<float> samples, stt::LiveSessionState& state) override {
      std::string text = engine->transcribe(samples, "").text;
      if (!text.empty() && state.commit(text)) stt::call_safely(on_segment, text, "block on_segment failed");
    }
    // ingest decodes each block at once, so no audio is left over for the end.
    void flush_tail(stt::LiveSessionState&) override {}
    std::string ingest_failure_prefix() const override { return "Block decode failed"; }
    std::string flush_failure_prefix() const override { return "Block flush failed"; }

    std::shared_ptr<stt::TranscriptionEngine> engine;
    stt::TextCallback on_segment;
  };
};

template <bool OnlineLike>
struct BlockHarness {
  static constexpr bool kFallbackAfterTimeout = OnlineLike;
  static constexpr const char* kTimeoutWarning = "Block session did not finish in time";
  static constexpr const char* kCallbackWarning = "block on_segment failed";
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>("hello");

  std::unique_ptr<stt::LiveSession> make(stt::TextCallback on_text) {
    return std::make_unique<BlockSession>(engine, std::move(on_text), OnlineLike);
  }
  // The silent block decodes to empty text and commits nothing, so three decodes give two
  // segments.
  std::vector<std::vector<float>> speech_blocks() { return {tone(0.1), silence(0.1), tone(0.1)}; }
  std::string expected_text() { return "hello hello"; }
  void hold_work() { engine->hold(); }
  void release_work() { engine->release(); }
  void fail_work() { engine->fail_with("decoder exploded"); }
  int work_count() { return engine->calls(); }
};

using Harnesses = ::testing::Types<BlockHarness<false>, BlockHarness<true>>;
INSTANTIATE_TYPED_TEST_SUITE_P(BlockSession, LiveSessionConformance, Harnesses);

// ---- the recorder's close-out --------------------------------------------------------------

struct CloseOutCase {
  const char* name;
  bool online_like;
  enum { Clean, Fails, Hangs, Silent } behaviour;
  const char* want_text;
  // Not the same as a whole decode: a local time-out falls back to the text already committed and
  // decodes nothing again.
  bool want_fell_back;
  bool want_whole_decode;
};

TEST(LiveCloseOut, AppliesTheRuleForEveryOutcome) {
  const CloseOutCase cases[] = {
      {"clean session: its segments are the transcript", false, CloseOutCase::Clean, "hello hello", false, false},
      {"clean but silent: empty text, still no whole decode", false, CloseOutCase::Silent, "", false, false},
      {"decode failure: whole take decoded again", false, CloseOutCase::Fails, "WHOLE", true, true},
      {"local time-out: text committed before the hang", false, CloseOutCase::Hangs, "hello", true, false},
      {"online time-out: whole take uploaded instead", true, CloseOutCase::Hangs, "WHOLE", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = std::make_shared<FakeEngine>("hello");
    BlockSession session(engine, {}, c.online_like);
    if (c.behaviour == CloseOutCase::Silent) {
      session.feed(silence(0.2));
    } else {
      session.feed(tone(0.1));
      // The first "hello" must be committed before the engine is broken or held; otherwise the
      // first block could meet the change too, and the local time-out would have no text to keep.
      ASSERT_TRUE(wait_until([&] { return session.segments().size() == 1; }, 20.0));
      if (c.behaviour == CloseOutCase::Fails) engine->fail_with("broken");
      if (c.behaviour == CloseOutCase::Hangs) engine->hold();
      session.feed(tone(0.1));
      // With the second decode known to be held in the engine, the 0.2 s given to the close-out
      // can only run out.
      if (c.behaviour == CloseOutCase::Hangs) ASSERT_TRUE(engine->wait_calls(2, 20.0));
    }
    bool whole_decoded = false;
    stt::LiveCloseOut out = stt::close_out_live_session(
        session,
        [&] {
          whole_decoded = true;
          return std::string("WHOLE");
        },
        c.behaviour == CloseOutCase::Hangs ? 0.2 : 60.0);
    EXPECT_EQ(out.text, c.want_text);
    EXPECT_EQ(out.live_fell_back, c.want_fell_back);
    EXPECT_EQ(whole_decoded, c.want_whole_decode);
    // Lets a held decode return before the session, and after it the engine, go out of scope.
    engine->release();
  }
}

TEST(LiveCloseOut, AWholeDecodeFailureReachesTheCaller) {
  auto engine = std::make_shared<FakeEngine>();
  engine->fail_with("broken");
  BlockSession session(engine, {}, false);
  session.feed(tone(0.1));
  EXPECT_THROW(stt::close_out_live_session(session, []() -> std::string { throw stt::EngineError("no"); }),
               stt::EngineError);
}

TEST(LiveSession, ASegmentDecodedAfterATimeOutStillArrives) {
  // After a timed-out finish the worker is not interrupted: its decode lands as usual.
  auto engine = std::make_shared<FakeEngine>("late");
  CallbackLog log;
  BlockSession session(engine, log.callback(), false);
  engine->hold();
  session.feed(tone(0.1));
  ASSERT_TRUE(engine->wait_calls(1, 20.0));
  session.finish(0.1);
  EXPECT_TRUE(session.failed());
  // The running decode may still deliver its text, so a session that is not `online_like` refuses
  // the whole decode after a time-out.
  EXPECT_FALSE(session.fallback_ok());
  engine->release();
  // ingest calls the callback after the commit, so once the log has its entry the text is sure to
  // be in the session.
  ASSERT_TRUE(wait_until([&] { return log.count() == 1; }, 20.0));
  EXPECT_EQ(session.joined_text(), "late");
}

TEST(LiveSession, JoinSkipsEmptySegmentsAndTrims) {
  EXPECT_EQ(stt::join_segments({"", " a", "", "b ", ""}), "a b");
  EXPECT_EQ(stt::join_segments({}), "");
  EXPECT_EQ(stt::join_segments({"", "  "}), "");
}

}  // namespace
}  // namespace vv::test
