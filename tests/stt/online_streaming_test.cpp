// The online streaming session against stand-ins that speak Deepgram's live `/listen` and
// OpenAI's realtime transcription events over a real loopback WebSocket (plain and TLS).
#include "veltrinvoice/stt/online_streaming.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/live_session_conformance.h"
#include "support/log_files.h"
#include "support/online_live_harness.h"
#include "support/test_env.h"
#include "support/ws_stand_ins.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::test {
namespace {

namespace os = stt::online_streaming;
using stt::OnlineStreamingOptions;
using stt::OnlineStreamingSession;
using A = StandInAction;

// A recognisable value, so a test can search an error text or the whole log for it and prove that
// the session kept it out. It also builds the expected Authorization headers.
constexpr char kKey[] = "sk-live-SECRET-4242";

// The session log of this test process (each test runs in a process of its own under ctest).
std::string session_log() {
  // The pointer is static and the directory is deliberately not deleted, because the log file
  // inside it stays open until the process ends.
  static TempDir* dir = nullptr;
  // Logging starts only when no log path is set yet, so repeated calls just read the file. Tests
  // that need a line from the session's start call this before they build the session.
  if (!session_log_path()) {
    dir = new TempDir();  // lives as long as the process, like the log
    vv::detail::init_logging_at(dir->path(), false);
  }
  // The path is asked for again because the initialisation above may just have set it. Without a
  // path the caller gets an empty string, which simply matches nothing.
  auto path = session_log_path();
  return path ? read_text(*path) : std::string();
}

// Polls for a line that carries the level tag and ends with the given text. Matching the end
// leaves the timestamp and other leading fields out of the comparison, and the polling allows for
// a line written a little after the call that caused it.
bool log_has(const std::string& level, const std::string& tail, double timeout_s = 5.0) {
  return wait_until(
      [&] {
        // The file is read afresh on every poll, so lines added while waiting are seen.
        for (const auto& line : split_lines(session_log()))
          if (line.find("[" + level) != std::string::npos && line.size() >= tail.size() &&
              line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            return true;
        return false;
      },
      timeout_s);
}

// Despite the name this is a sine wave with the given peak. It depends only on n and scale, so a
// test can rebuild the same block later and compare it with what was sent, and with a scale below
// 1 no sample is clipped.
std::vector<float> ramp(size_t n, float scale = 0.5f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = scale * std::sin(static_cast<float>(i) * 0.05f);
  return v;
}

OnlineStreamingOptions deepgram(const LiveStandIn& s) {
  OnlineStreamingOptions o;
  o.provider = "deepgram";
  o.model = "nova-3";
  o.api_key = kKey;
  o.base_url = s.base_url();
  return o;
}

OnlineStreamingOptions openai(const LiveStandIn& s) {
  OnlineStreamingOptions o;
  o.provider = "openai";
  o.model = "gpt-realtime-whisper";
  o.api_key = kKey;
  o.base_url = s.base_url();
  // Unless a test scripts a completed turn, only the quiet period ends the flush, so a short one
  // keeps finish() quick.
  o.finish_quiet_s = 0.3;
  return o;
}

}  // namespace

// ---- audio and URL helpers ------------------------------------------------------------------

TEST(OnlineStreamingAudio, Pcm16ClipsTruncatesAndSilencesNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Samples are scaled by 32767 and cut towards zero: 0.5 gives 16383.5 and so 16383, -0.5 gives
  // -16383, and 0.25 gives 8191.75 and so 8191. The range is symmetric, so -1.0 becomes -32767 and
  // not -32768. Infinities clip like other large values, while NaN becomes silence.
  struct Case {
    float in;
    int16_t out;
  } cases[] = {{0.0f, 0},         {1.0f, 32767},    {-1.0f, -32767}, {1.5f, 32767},   {-7.0f, -32767},
               {0.5f, 16383},     {-0.5f, -16383},  {1e-6f, 0},      {nan, 0},        {inf, 32767},
               {-inf, -32767},    {0.25f, 8191}};
  for (const auto& c : cases) {
    std::string b = os::pcm16(std::vector<float>{c.in});
    ASSERT_EQ(b.size(), 2u);
    // The low byte comes first. Both bytes pass through unsigned char, because a negative plain
    // char would be sign-extended and spoil the upper half.
    auto v = static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned char>(b[0]) |
                                                        (static_cast<unsigned char>(b[1]) << 8)));
    EXPECT_EQ(v, c.out) << c.in;
  }
  EXPECT_EQ(os::pcm16(std::vector<float>{}), "");
  // 32767 is 0x7fff and goes out as ff 7f; -32767 is 0x8001 and goes out as 01 80.
  EXPECT_EQ(os::pcm16(std::vector<float>{1.0f, -1.0f}), std::string("\xff\x7f\x01\x80", 4));  // little-endian
}

TEST(OnlineStreamingAudio, ResampleIsLinearBlockByBlock) {
  // The output length is n * to / from, here 1024 * 1.5 = 1536. The next cases fix how fractions
  // round, including exact halves, and that a non-empty block yields at least one sample.
  EXPECT_EQ(os::resample(ramp(1024), 16000, 24000).size(), 1536u);
  EXPECT_EQ(os::resample(ramp(1023), 16000, 24000).size(), 1534u);  // 1534.5 -> even neighbour
  EXPECT_EQ(os::resample(ramp(1), 16000, 24000).size(), 2u);        // 1.5 -> 2
  EXPECT_EQ(os::resample(ramp(1), 24000, 16000).size(), 1u);        // 0.67 -> 1, never 0
  // Equal rates must give the block back bit for bit, hence the exact comparison of floats.
  EXPECT_EQ(os::resample(ramp(300), 16000, 16000), ramp(300));
  EXPECT_TRUE(os::resample(std::vector<float>{}, 16000, 24000).empty());
  // Output positions are spread evenly from the first input sample to the last, both included. Two
  // samples become six, so output k sits at k/5 and, as the input runs from 0 to 1, has that same
  // value.
  std::vector<float> up = os::resample(std::vector<float>{0.0f, 1.0f}, 16000, 48000);
  ASSERT_EQ(up.size(), 6u);
  for (size_t k = 0; k < up.size(); ++k) EXPECT_NEAR(up[k], k / 5.0, 1e-6);
  // Three samples at a third of the rate leave one. Spreading by k / (count - 1) would divide by
  // zero here, so a single output needs its own rule.
  std::vector<float> one = os::resample(std::vector<float>{0.3f, 0.9f, 0.6f}, 48000, 16000);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FLOAT_EQ(one[0], 0.3f);  // position 0 when one sample comes out
}

TEST(OnlineStreamingAudio, WebSocketFormOfABaseUrl) {
  // Outer blanks and trailing slashes go, and the scheme is matched in any case while the host
  // keeps its spelling. A wss address, or one without a scheme, passes through unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.deepgram.com/v1", "wss://api.deepgram.com/v1"},
      {"  https://api.openai.com/v1///  ", "wss://api.openai.com/v1"},
      {"http://127.0.0.1:8080/v1/", "ws://127.0.0.1:8080/v1"},
      {"HTTPS://Example.com/x", "wss://Example.com/x"},
      {"wss://already.example/v1", "wss://already.example/v1"},
      {"example.com/v1", "example.com/v1"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(os::ws_url(in), out) << in;
}

// ---- Deepgram ------------------------------------------------------------------------------

TEST(OnlineStreamingDeepgram, UrlCarriesTheParametersAndAtMostAHundredTerms) {
  // The expected text is only a prefix of the request target, as the terms follow it. An empty
  // model stands for nova-3, and an empty language leaves the parameter out. The nova-3 family
  // takes its terms as keyterm, the other models here as keywords.
  struct Case {
    std::string model;
    std::string language;
    std::string want_prefix;
    std::string term_key;
  } cases[] = {
      {"nova-3", "pt-BR", "/v1/listen?model=nova-3&encoding=linear16&sample_rate=16000&channels=1&interim_results=true"
                          "&smart_format=true&endpointing=450&language=pt-BR",
       "keyterm"},
      {"", "", "/v1/listen?model=nova-3&encoding=linear16&sample_rate=16000&channels=1&interim_results=true"
               "&smart_format=true&endpointing=450",
       "keyterm"},
      {"nova-3-medical", "", "/v1/listen?model=nova-3-medical&", "keyterm"},
      {"nova-2", "en US", "/v1/listen?model=nova-2&encoding=linear16&sample_rate=16000&channels=1&interim_results=true"
                          "&smart_format=true&endpointing=450&language=en%20US",
       "keywords"},
      {"my model/v2", "", "/v1/listen?model=my%20model/v2&", "keywords"},
  };
  std::vector<std::string> terms = {"  ", ""};
  for (int i = 0; i < 150; ++i) terms.push_back("term " + std::to_string(i));
  // Index 5 comes after the two blank entries and terms 0 to 2. Once the blanks are skipped this
  // term is therefore the fourth one sent, at index 3, and every later term moves back by one,
  // which puts "term 98" at index 99.
  terms.insert(terms.begin() + 5, "Zürich & C++/x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    DeepgramStandIn s;
    auto o = deepgram(s);
    o.model = c.model;
    o.language = c.language;
    o.endpoint_ms = 450;
    o.bias_terms = terms;
    OnlineStreamingSession session(o);
    // Finishing without audio is enough to get the upgrade request through, and the request is
    // what this test reads.
    session.finish(20.0);
    ASSERT_EQ(s.requests().size(), 1u);
    const SeenRequest req = s.requests()[0];
    EXPECT_EQ(req.target.rfind(c.want_prefix, 0), 0u) << req.target;
    EXPECT_EQ(*req.header("authorization"), std::string("Token ") + kKey);
    // The first 100 non-blank terms, in order, each percent-encoded.
    std::vector<std::string> sent;
    std::string needle = "&" + c.term_key + "=";
    // Collects each value of the term parameter in order. For the last one find() returns npos,
    // and the very large count that results makes substr run to the end of the target.
    for (size_t p = req.target.find(needle); p != std::string::npos; p = req.target.find(needle, p + 1)) {
      size_t start = p + needle.size();
      sent.push_back(req.target.substr(start, req.target.find('&', start) - start));
    }
    ASSERT_EQ(sent.size(), 100u);
    EXPECT_EQ(sent[0], "term%200");
    // Escaping works on the UTF-8 bytes, so one accented letter becomes two escapes. Space,
    // ampersand and plus are escaped, while the slash is left as it is.
    EXPECT_EQ(sent[3], "Z%C3%BCrich%20%26%20C%2B%2B/x");
    EXPECT_EQ(sent[99], "term%2098");
    // The other family's parameter must not appear at all, not even next to the right one.
    EXPECT_EQ(req.target.find(c.term_key == "keyterm" ? "keywords=" : "keyterm="), std::string::npos);
    EXPECT_FALSE(session.failed()) << session.error();
  }
}

TEST(OnlineStreamingDeepgram, AudioGoesOutAsExactPcm16FramesThenCloseStream) {
  DeepgramStandIn s;
  auto o = deepgram(s);
  o.sample_rate = 16000;
  OnlineStreamingSession session(o);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::vector<float>> blocks = {{0.5f, -1.0f, 1.0f, nan, 2.0f}, {}, ramp(1024)};
  for (const auto& b : blocks) session.feed(b);
  session.finish(20.0);
  EXPECT_FALSE(session.failed()) << session.error();
  std::vector<std::string> frames = s.binaries();
  ASSERT_EQ(frames.size(), 2u) << "an empty block sends nothing";
  // The five samples in order are 16383, -32767, 32767, 0 for the NaN and 32767 for the clipped
  // 2.0. The length is given because the zero bytes would otherwise end the string early.
  EXPECT_EQ(frames[0], std::string("\xff\x3f\x01\x80\xff\x7f\x00\x00\xff\x7f", 10));
  EXPECT_EQ(frames[1], os::pcm16(ramp(1024)));
  EXPECT_EQ(s.texts(), std::vector<std::string>{R"({"type": "CloseStream"})"});
  EXPECT_TRUE(wait_until([&] { return s.client_close_code().has_value(); }, 5.0));
  EXPECT_EQ(s.client_close_code(), 1000);
}

TEST(OnlineStreamingDeepgram, InterimFinalAndSpeechFinalMakeCaptionsAndSegments) {
  DeepgramStandIn s;
  using D = DeepgramStandIn;
  // Entry n holds the replies to audio block n. The two flags of results() say whether the chunk
  // is final and whether the utterance has ended.
  s.after_audio[0] = {D::results("hello", false, false)};
  s.after_audio[1] = {D::results(" hello there ", true, false)};   // final chunk, utterance goes on
  s.after_audio[2] = {D::results("how", false, false)};
  s.after_audio[3] = {D::results("how are you", true, true)};       // the utterance ends
  s.after_audio[4] = {D::results("", true, true)};                  // nothing gathered: nothing committed
  s.after_audio[5] = {D::results("fine", true, false)};
  s.after_audio[6] = {D::results("", true, true)};                  // commits the chunks gathered
  CallbackLog captions;
  auto o = deepgram(s);
  o.on_partial = captions.callback();
  OnlineStreamingSession session(o);
  for (int i = 0; i < 7; ++i) session.feed(ramp(160));
  std::vector<std::string> segs = session.finish(20.0);
  EXPECT_FALSE(session.failed()) << session.error();
  // Final chunks gather until the end of the utterance and are then joined by a space: "hello
  // there" and "how are you" make one segment. "fine" waits for the last, empty event, whose end
  // flag commits it.
  EXPECT_EQ(segs, (std::vector<std::string>{"hello there how are you", "fine"}));
  std::lock_guard lock(captions.mu);
  // A caption shows the committed segments, the gathered chunks and the current interim text
  // together. Seven events give only five captions, because the two empty ones change nothing that
  // is shown.
  EXPECT_EQ(captions.texts, (std::vector<std::string>{"hello", "hello there", "hello there how",
                                                       "hello there how are you", "hello there how are you fine"}));
}

TEST(OnlineStreamingDeepgram, MalformedEventsAreSkipped) {
  session_log();  // the log starts before the session does
  DeepgramStandIn s;
  using D = DeepgramStandIn;
  // Starts from a well-formed event and changes one field, so that nothing but the wrong type can
  // be the reason for the outcome. Taken as a final, this text would show up in the segments
  // checked below.
  util::Json wrong_types = util::parse_json(D::results("typed wrong", false, false)).value();
  wrong_types["is_final"] = "true";  // a string is not a final
  util::Json no_alternatives = util::parse_json(D::results("x", true, true)).value();
  // The event claims to be final and to end the utterance but has no alternative to read, so the
  // session must check the array before it takes the first element.
  no_alternatives["channel"]["alternatives"] = util::Json::array();
  util::Json odd_transcript = util::parse_json(D::results("x", false, false)).value();
  odd_transcript["channel"]["alternatives"][0]["transcript"] = 42;
  s.after_audio[0] = {"this is not json", "[1, 2, 3]", "\"text\"", A::binary(std::string("\x00\x01", 2)),
                      util::dump_json(wrong_types), util::dump_json(no_alternatives), util::dump_json(odd_transcript),
                      R"({"type": "SpeechStarted", "timestamp": 0.2})", "{\"type\": \"Results\"}",
                      D::results(std::string(300000, 'w'), false, false)};
  s.after_audio[1] = {D::results("ok", true, true)};
  CallbackLog captions;
  auto o = deepgram(s);
  o.on_partial = captions.callback();
  OnlineStreamingSession session(o);
  session.feed(ramp(160));
  // The second block waits for a caption, which shows that the reader got past malformed events to
  // one with usable text.
  ASSERT_TRUE(wait_until([&] { return captions.count() >= 1; }, 10.0));
  session.feed(ramp(160));
  std::vector<std::string> segs = session.finish(20.0);
  EXPECT_FALSE(session.failed()) << session.error();
  // The final "ok" takes the place of the interim text before it, so none of the first batch is
  // left in the result.
  EXPECT_EQ(segs, std::vector<std::string>{"ok"});
  std::lock_guard lock(captions.mu);
  // The 300000-character interim must be cut before it reaches the callback. Length is counted in
  // code points, and the small allowance keeps the check from depending on the exact cut.
  for (const auto& c : captions.texts) EXPECT_LE(util::cp_length(c), os::MAX_PENDING_CHARS + 10);
  EXPECT_TRUE(log_has("WARNING", "online streaming event ignored (not a JSON object)"));
}

TEST(OnlineStreamingDeepgram, FlushTimeOutKeepsWhatArrived) {
  session_log();  // the log starts before the session does
  DeepgramStandIn s;
  s.never_flush = true;
  s.after_audio[0] = {DeepgramStandIn::results("kept words", true, false),
                      DeepgramStandIn::results("and more", false, false)};
  auto o = deepgram(s);
  // This limit on the provider's flush is what should end the wait, well before the 20 seconds
  // passed to finish().
  o.finish_timeout_s = 0.6;
  OnlineStreamingSession session(o);
  session.feed(ramp(160));
  // The replies are sent only after the audio has arrived, so finishing earlier could leave
  // nothing to keep.
  ASSERT_TRUE(wait_until([&] { return s.binaries().size() == 1; }, 10.0));
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::string> segs = session.finish(20.0);
  double waited = seconds_since(t0);
  // The lower bound sits just under the 0.6 second limit to allow for timer slack and proves that
  // the session did wait; the upper one proves that it did not use the full 20 seconds.
  EXPECT_GE(waited, 0.5);
  EXPECT_LT(waited, 5.0);
  EXPECT_FALSE(session.failed()) << session.error();
  // The gathered final chunk and the interim after it are joined into one segment. A flush that
  // times out is logged but does not count as a failure.
  EXPECT_EQ(segs, std::vector<std::string>{"kept words and more"});
  EXPECT_TRUE(log_has("WARNING", "online streaming: provider flush timed out — keeping what arrived"));
}

TEST(OnlineStreamingDeepgram, APendingPartialIsCommittedWhenTheServerCloses) {
  DeepgramStandIn s;
  // An interim result is the last thing sent before the server closes. No final follows, so
  // finish() has to commit the pending text itself.
  s.on_close_stream = {DeepgramStandIn::results("never finalised", false, false)};
  CallbackLog captions;
  auto o = deepgram(s);
  o.on_partial = captions.callback();
  o.finish_timeout_s = 30.0;  // the server's close, not the time-out, ends the wait
  OnlineStreamingSession session(o);
  session.feed(ramp(160));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(session.finish(60.0), std::vector<std::string>{"never finalised"});
  EXPECT_LT(seconds_since(t0), 10.0);
  EXPECT_FALSE(session.failed()) << session.error();
  std::lock_guard lock(captions.mu);
  EXPECT_EQ(captions.texts.back(), "never finalised");
}

TEST(OnlineStreamingDeepgram, AnEmptyTakeSendsOnlyTheEndMessage) {
  DeepgramStandIn s;
  CallbackLog captions;
  auto o = deepgram(s);
  o.on_partial = captions.callback();
  OnlineStreamingSession session(o);
  session.feed(std::vector<float>{});
  EXPECT_TRUE(session.finish(20.0).empty());
  EXPECT_FALSE(session.failed()) << session.error();
  EXPECT_TRUE(s.binaries().empty());
  // The end message goes out even without audio, since the provider's answer to it is what ends
  // the stream.
  EXPECT_EQ(s.texts(), std::vector<std::string>{R"({"type": "CloseStream"})"});
  EXPECT_EQ(captions.count(), 0u);
}

TEST(OnlineStreamingDeepgram, AServerThatGoesAwayMidTakeFailsTheStream) {
  // A close frame, then a send; a connection cut inside a frame, then a read.
  struct Case {
    const char* name;
    // The first case closes the connection in the proper way. The second sends just the first
    // three bytes of a frame and then drops the connection, so the session's read ends inside a
    // frame and reports a different error.
    StandInActions actions;
    const char* error;
  } cases[] = {
      {"close", {A::close(1011)}, "WebSocket is closed"},
      {"cut mid-frame", {A::raw(std::string("\x81\x7e\x01", 3)), A::drop()}, "WebSocket connection closed mid-frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeepgramStandIn s;
    s.after_audio[0] = c.actions;
    OnlineStreamingSession session(deepgram(s));
    session.feed(ramp(160));
    ASSERT_TRUE(wait_until([&] { return s.connection_ended(); }, 10.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    session.feed(ramp(160));
    session.finish(20.0);
    EXPECT_TRUE(session.failed());
    // Failing is not enough: the session must also tell its caller that the whole clip may be
    // decoded in a batch instead.
    EXPECT_TRUE(session.fallback_ok());
    EXPECT_EQ(session.error(), c.error);
  }
}

// ---- OpenAI --------------------------------------------------------------------------------

TEST(OnlineStreamingOpenAi, SessionUpdateBytesWithAndWithoutLanguage) {
  // Stops right after the delay field, because the optional language is the last key of the
  // transcription object. The comparison is byte for byte, so key order and spacing count as well.
  const std::string head =
      R"({"type": "session.update", "session": {"type": "transcription", "audio": {"input": {"format": )"
      R"({"type": "audio/pcm", "rate": 24000}, "transcription": {"model": "gpt-realtime-whisper", "delay": "low")";
  for (const char* language : {"de", ""}) {
    SCOPED_TRACE(language);
    OpenAiStandIn s;
    auto o = openai(s);
    o.language = language;
    OnlineStreamingSession session(o);
    session.finish(20.0);
    EXPECT_FALSE(session.failed()) << session.error();
    ASSERT_EQ(s.requests().size(), 1u);
    EXPECT_EQ(s.requests()[0].target, "/v1/realtime?intent=transcription");
    EXPECT_EQ(*s.requests()[0].header("authorization"), std::string("Bearer ") + kKey);
    ASSERT_FALSE(s.texts().empty());
    // Both endings close the same five objects; an empty language leaves the key out instead of
    // sending an empty value.
    EXPECT_EQ(s.texts()[0], head + (*language ? R"(, "language": "de"}}}}})" : "}}}}}"));
  }
}

TEST(OnlineStreamingOpenAi, AudioIsResampledTo24kHzAndAppendedAsBase64ThenCommitted) {
  OpenAiStandIn s;
  OnlineStreamingSession session(openai(s));
  std::vector<float> block = ramp(1024, 0.8f);
  session.feed(block);
  session.feed(std::vector<float>{});
  session.feed(block);
  session.finish(20.0);
  EXPECT_FALSE(session.failed()) << session.error();
  // Three blocks were fed, but the empty one must not produce an append.
  EXPECT_EQ(s.append_count(), 2);
  std::string one = os::pcm16(os::resample(block, 16000, 24000));
  EXPECT_EQ(one.size(), 1536u * 2);
  // Each block is resampled on its own with nothing carried over, so two equal blocks give the
  // same 3072 bytes twice.
  EXPECT_EQ(s.appended_audio(), one + one);
  EXPECT_EQ(s.commit_count(), 1);
  EXPECT_EQ(s.texts().back(), R"({"type": "input_audio_buffer.commit"})");
  // The append message's own shape.
  auto first_append = util::parse_json(s.texts()[1]).value();
  EXPECT_EQ(first_append.begin().key(), "type");
  EXPECT_EQ(first_append["type"], "input_audio_buffer.append");
}

TEST(OnlineStreamingOpenAi, DeltasReachTheCaptionAndTheCompletedTurnIsCommitted) {
  OpenAiStandIn s;
  // Deltas are fragments and are joined without a space: "Hel", "lo wor" and "ld" build up "Hello
  // world". Only the outer blanks are trimmed for the caption.
  s.after_append[0] = {OpenAiStandIn::delta("  Hel"), OpenAiStandIn::delta("lo wor"), OpenAiStandIn::delta("ld")};
  s.on_commit = {OpenAiStandIn::completed(" Hello world. ")};
  CallbackLog captions;
  auto o = openai(s);
  o.on_partial = captions.callback();
  o.finish_quiet_s = 30.0;  // the completed event, not the quiet, ends the flush
  OnlineStreamingSession session(o);
  session.feed(ramp(1024));
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::string> segs = session.finish(60.0);
  EXPECT_LT(seconds_since(t0), 5.0);
  EXPECT_FALSE(session.failed()) << session.error();
  // The completed text replaces the joined deltas instead of being added to them, which is how the
  // full stop gets in.
  EXPECT_EQ(segs, std::vector<std::string>{"Hello world."});
  std::lock_guard lock(captions.mu);
  EXPECT_EQ(captions.texts, (std::vector<std::string>{"Hel", "Hello wor", "Hello world", "Hello world."}));
}

TEST(OnlineStreamingOpenAi, TheModelIsAlwaysTheLiveOneAndTheSwitchIsLoggedOnce) {
  const std::string line =
      "OpenAI live captions run gpt-realtime-whisper (word-by-word); 'gpt-transcribe' still handles whole-clip decodes";
  auto lines_with_it = [&] {
    int count = 0;
    for (const auto& l : split_lines(session_log())) count += l.find(line) != std::string::npos;
    return count;
  };
  const int before = lines_with_it();  // also starts the log before the session does
  OpenAiStandIn s;
  auto o = openai(s);
  o.model = "";
  OnlineStreamingSession session(o);
  session.finish(20.0);
  ASSERT_FALSE(s.texts().empty());
  EXPECT_NE(s.texts()[0].find(R"("model": "gpt-realtime-whisper")"), std::string::npos);
  // Waiting for the line first makes sure the count below cannot run before it is written. The
  // earlier count is subtracted because other tests in the same process may have logged the line
  // too.
  EXPECT_TRUE(log_has("INFO", line));
  EXPECT_EQ(lines_with_it() - before, 1);
}

TEST(OnlineStreamingOpenAi, FirstErrorRetriesOnceMinimallySecondFailsErrorAtFinishOnlyLogs) {
  session_log();  // the log starts before the session does
  // The reduced update drops both delay and language, even though the first case below asks for
  // "de".
  const std::string minimal =
      R"({"type": "session.update", "session": {"type": "transcription", "audio": {"input": {"format": )"
      R"({"type": "audio/pcm", "rate": 24000}, "transcription": {"model": "gpt-realtime-whisper"}}}}})";
  {
    SCOPED_TRACE("one error: a reduced update, no failure");
    OpenAiStandIn s;
    s.after_update[0] = {OpenAiStandIn::error("Unknown parameter: 'session.audio.input.transcription.delay'.")};
    s.on_commit = {OpenAiStandIn::completed("still fine")};
    auto o = openai(s);
    o.language = "de";
    OnlineStreamingSession session(o);
    // The error is answered before the take ends (an error while finishing is only a notice).
    ASSERT_TRUE(wait_until([&] { return s.updates().size() == 2; }, 10.0));
    session.feed(ramp(1024));
    EXPECT_EQ(session.finish(20.0), std::vector<std::string>{"still fine"});
    EXPECT_FALSE(session.failed()) << session.error();
    ASSERT_EQ(s.updates().size(), 2u);
    EXPECT_EQ(s.updates()[1], minimal);
    EXPECT_TRUE(log_has("WARNING", "openai realtime rejected a session option — retrying with a minimal config: "
                                   "Unknown parameter: 'session.audio.input.transcription.delay'."));
  }
  {
    SCOPED_TRACE("two errors: the session fails, falls back, and the key stays out of every text");
    OpenAiStandIn s;
    s.after_update[0] = {OpenAiStandIn::error("first")};
    // The provider's message repeats the key, as an authentication error may, so the error text
    // and the log line must both carry a placeholder instead.
    s.after_update[1] = {OpenAiStandIn::error(std::string("Incorrect API key provided: ") + kKey + ".")};
    OnlineStreamingSession session(openai(s));
    ASSERT_TRUE(wait_until([&] { return session.failed(); }, 10.0));
    session.feed(ramp(1024));
    session.finish(20.0);
    EXPECT_TRUE(session.failed());
    EXPECT_TRUE(session.fallback_ok());
    EXPECT_EQ(session.error(), "openai realtime error: Incorrect API key provided: <api key>.");
    EXPECT_EQ(s.append_count(), 0) << "a failed stream sends no more audio";
    EXPECT_TRUE(log_has("WARNING", "Online streaming (openai) session failed — batch fallback at stop: "
                                   "openai realtime error: Incorrect API key provided: <api key>."));
  }
  {
    SCOPED_TRACE("an error while finishing is a notice");
    OpenAiStandIn s;
    s.on_commit = {OpenAiStandIn::error("buffer too small")};
    OnlineStreamingSession session(openai(s));
    session.finish(20.0);
    EXPECT_FALSE(session.failed()) << session.error();
    EXPECT_TRUE(log_has("WARNING", "online streaming: provider notice at finish: buffer too small"));
  }
  // Searches everything logged so far, which covers all three cases above and not just the one
  // with the key in its message.
  EXPECT_EQ(session_log().find(kKey), std::string::npos) << "the API key reached the log";
}

TEST(OnlineStreamingOpenAi, QuietAfterTheLastEventEndsTheFlush) {
  OpenAiStandIn s;  // answers the commit but never completes a turn
  auto o = openai(s);
  o.finish_quiet_s = 0.4;
  o.finish_timeout_s = 20.0;
  OnlineStreamingSession session(o);
  session.feed(ramp(1024));
  auto t0 = std::chrono::steady_clock::now();
  session.finish(60.0);
  double waited = seconds_since(t0);
  // Waiting at least 0.3 seconds shows the quiet period was respected, and ending before 5 shows
  // that it, not the 20 second limit, closed the flush.
  EXPECT_GE(waited, 0.3);
  EXPECT_LT(waited, 5.0);
  EXPECT_FALSE(session.failed()) << session.error();
}

TEST(OnlineStreamingOpenAi, APendingDeltaHoldsTheQuietExitAndBecomesTheTail) {
  OpenAiStandIn s;
  s.on_commit = {OpenAiStandIn::delta("half a sen"), OpenAiStandIn::delta("tence")};
  auto o = openai(s);
  // The quiet period is much shorter than the limit, so the elapsed time tells which of the two
  // ended the flush.
  o.finish_quiet_s = 0.2;
  o.finish_timeout_s = 1.0;
  OnlineStreamingSession session(o);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(session.finish(60.0), std::vector<std::string>{"half a sentence"});
  EXPECT_GE(seconds_since(t0), 0.9) << "a pending partial keeps the window open until the time-out";
  EXPECT_FALSE(session.failed()) << session.error();
}

TEST(OnlineStreamingOpenAi, BinaryFramesAreIgnored) {
  OpenAiStandIn s;
  s.after_append[0] = {A::binary("\x01\x02\x03"), OpenAiStandIn::delta("words")};
  s.on_commit = {OpenAiStandIn::completed("words")};
  OnlineStreamingSession session(openai(s));
  session.feed(ramp(1024));
  EXPECT_EQ(session.finish(20.0), std::vector<std::string>{"words"});
  EXPECT_FALSE(session.failed()) << session.error();
}

// ---- connecting ----------------------------------------------------------------------------

TEST(OnlineStreamingConnect, FailuresToConnectFallBackToTheWholeClip) {
  session_log();  // the log starts before the session does
  std::string closed_port_url;
  {
    DeepgramStandIn gone;
    closed_port_url = gone.base_url();
  }
  DeepgramStandIn refusing;
  refusing.refuse_handshake(401, R"({"err_code": "INVALID_AUTH", "err_msg": "Invalid credentials."})");
  // The error is compared as a prefix, because a connect error goes on with the port and details
  // that vary. The 127.example.net case shows that a host counts as loopback by its whole address
  // and not by its first digits. The provider name is trimmed and lowercased, so " Groq " is
  // reported as 'groq'.
  struct Case {
    std::string name, provider, base_url, error;
  } cases[] = {
      {"refused connection", "deepgram", closed_port_url, "could not connect to 127.0.0.1:"},
      {"401 on the upgrade", "deepgram", refusing.base_url(), "WebSocket handshake refused (HTTP 401)"},
      {"http to another host", "deepgram", "http://api.example.com/v1",
       "refusing insecure ws:// to non-local host 'api.example.com' — use wss://"},
      {"a name that only looks local", "openai", "http://127.example.net/v1",
       "refusing insecure ws:// to non-local host '127.example.net' — use wss://"},
      {"unsupported provider", " Groq ", refusing.base_url(), "online streaming: unsupported provider 'groq'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OnlineStreamingOptions o;
    o.provider = c.provider;
    o.api_key = kKey;
    o.base_url = c.base_url;
    OnlineStreamingSession session(o);
    // Audio may be fed before the failure is known; the call must neither throw nor block, and the
    // outcome is read after finish().
    session.feed(ramp(160));
    auto t0 = std::chrono::steady_clock::now();
    session.finish(20.0);
    EXPECT_LT(seconds_since(t0), 5.0);
    EXPECT_TRUE(session.failed());
    EXPECT_TRUE(session.fallback_ok());
    EXPECT_EQ(session.error().rfind(c.error, 0), 0u) << session.error();
    EXPECT_EQ(session.error().find(kKey), std::string::npos);
  }
  EXPECT_EQ(refusing.requests().size(), 1u);  // the unsupported provider never connected
  EXPECT_TRUE(log_has("WARNING", "Online streaming (deepgram) connect failed — batch fallback at stop: "
                                 "WebSocket handshake refused (HTTP 401)"));
}

TEST(OnlineStreamingConnect, HttpsBecomesWssAndHttpToLoopbackBecomesWs) {
  TempDir dir;
  TestCa ca(dir / "ca");
  DeepgramStandIn secure(ca.server);
  DeepgramStandIn plain;
  secure.after_audio[0] = {DeepgramStandIn::results("over tls", true, true)};
  plain.after_audio[0] = {DeepgramStandIn::results("in the clear", true, true)};
  struct Case {
    DeepgramStandIn& server;
    std::string base;
    bool tls;
    const char* text;
  } cases[] = {
      {secure, secure.base_url(), true, "over tls"},
      {secure, secure.base_url("localhost") + "/", true, "over tls"},
      {plain, plain.base_url(), false, "in the clear"},
      {plain, plain.base_url("localhost"), false, "in the clear"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    ASSERT_EQ(c.base.rfind(c.tls ? "https://" : "http://", 0), 0u);
    auto o = deepgram(c.server);
    o.base_url = c.base;
    // The opener is given the test authority's certificate, without which the secure cases would
    // fail verification. The plain cases get the same opener to show that the address alone
    // decides whether TLS is used.
    o.opener = stt::websocket_opener(ca.ca_file.string());
    OnlineStreamingSession session(o);
    session.feed(ramp(160));
    EXPECT_EQ(session.finish(20.0), std::vector<std::string>{c.text});
    EXPECT_FALSE(session.failed()) << session.error();
    EXPECT_EQ(c.server.requests().back().tls, c.tls);
    EXPECT_EQ(c.server.requests().back().path, "/v1/listen");
  }
}

// ---- the live-session contract ----------------------------------------------------------------

template <bool Deepgram>
struct OnlineHarness : OnlineLiveHarness<Deepgram> {
  std::unique_ptr<stt::LiveSession> make(stt::TextCallback on_text) {
    OnlineStreamingOptions o = Deepgram ? deepgram(*this->stand_in) : openai(*this->stand_in);
    o.on_partial = std::move(on_text);
    o.opener = this->opener();
    return std::make_unique<OnlineStreamingSession>(o);
  }
};

using OnlineHarnesses = ::testing::Types<OnlineHarness<true>, OnlineHarness<false>>;
// Runs every test of the shared suite once for each provider, so a change to the session must keep
// the contract for both.
INSTANTIATE_TYPED_TEST_SUITE_P(OnlineStreaming, LiveSessionConformance, OnlineHarnesses);

}  // namespace vv::test
