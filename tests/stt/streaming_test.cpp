// The local streaming engine and its session on real sherpa-onnx, with the generated
// streaming model (an online transducer in sherpa-onnx's "lstm" form that hears each spoken
// stretch as HELLO) and espeak-ng speech.
#include "veltrinvoice/stt/streaming.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "sherpa-onnx/c-api/c-api.h"
#include "support/live_session_conformance.h"
#include "support/log_files.h"
#include "support/speech_fixtures.h"
#include "support/test_env.h"
#include "veltrinvoice/stt/onnx_metadata.h"

namespace vv::stt {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Seconds become sample counts through this rate throughout the tests: half a second is 8000
// samples and the five-second stream reset is 80000.
constexpr int RATE = 16000;

// The streaming engine over a model folder that is already on disk.
class OnDiskStreaming : public SherpaStreamingEngine {
 public:
  // The base class is built before folder_ exists, so the options come from a static helper that
  // touches no member. Only the endpoint varies between tests.
  explicit OnDiskStreaming(fs::path folder, int endpoint_ms = 700)
      : SherpaStreamingEngine("tests/word-streaming", options(endpoint_ms)), folder_(std::move(folder)) {}
  // The folder is handed in ready to use, so the engine is told that its model is present.
  bool is_cached() override { return true; }
  // Goes back to the constructor's folder each time, even after a test has called load_from with
  // another one.
  void load() override { load_from(folder_); }

 private:
  // Runs while the base class is still being constructed, so it must stay static. The provider is
  // pinned to the CPU, and the log line checked in the load test expects exactly that.
  static StreamingEngineOptions options(int endpoint_ms) {
    StreamingEngineOptions o;
    o.endpoint_ms = endpoint_ms;
    o.provider = "cpu";
    return o;
  }
  fs::path folder_;
};

// An empty folder selects the generated model. The engine comes back already loaded, and an error
// thrown by load reaches the calling test instead of yielding a half-ready engine.
std::shared_ptr<OnDiskStreaming> loaded_engine(int endpoint_ms = 700, fs::path folder = {}) {
  auto e = std::make_shared<OnDiskStreaming>(folder.empty() ? test::word_streaming_model() : folder, endpoint_ms);
  e->load();
  return e;
}

// Synthesised on first use and then shared by the whole run. Callers get a const reference and
// have to copy before they alter samples, as the spiky clip does.
const std::vector<float>& hello() {
  static const std::vector<float> samples = test::spoken("hello");
  return samples;
}

// Seconds from the start of `samples` to the end of its last audible sample.
double speech_end_sec(const std::vector<float>& samples) {
  // Holds the index one past the last sample louder than 0.01. If that sample is number 7999, the
  // result is 8000 / 16000 = 0.5 s; a clip with nothing audible gives 0.
  std::size_t last = 0;
  for (std::size_t i = 0; i < samples.size(); ++i)
    if (std::fabs(samples[i]) > 0.01f) last = i + 1;
  return static_cast<double>(last) / RATE;
}

// The product is truncated to whole samples, so 1.5 s gives 24000 zeros.
std::vector<float> silence_sec(double s) { return std::vector<float>(static_cast<std::size_t>(s * RATE), 0.0f); }

// The pause goes between words, and after the last one only on request. Three words without a
// closing pause give word, gap, word, gap, word: two words can be committed by silence, and the
// third is left for the end-of-audio flush.
std::vector<float> words_with_pauses(int words, double pause_sec, bool pause_after_last) {
  std::vector<float> out;
  for (int i = 0; i < words; ++i) {
    out.insert(out.end(), hello().begin(), hello().end());
    if (i + 1 < words || pause_after_last) {
      std::vector<float> gap = silence_sec(pause_sec);
      out.insert(out.end(), gap.begin(), gap.end());
    }
  }
  return out;
}

// The last block holds whatever remains: 2500 samples in blocks of 1024 give 1024, 1024 and 452.
// Empty audio gives no blocks. The size must be above zero, or the loop would never advance.
std::vector<std::vector<float>> blocks_of(const std::vector<float>& audio, std::size_t n = 1024) {
  std::vector<std::vector<float>> out;
  for (std::size_t at = 0; at < audio.size(); at += n)
    out.emplace_back(audio.begin() + static_cast<std::ptrdiff_t>(at),
                     audio.begin() + static_cast<std::ptrdiff_t>(std::min(audio.size(), at + n)));
  return out;
}

// ---- text helpers ---------------------------------------------------------------------------------

TEST(StreamingText, NormalizeCaseFoldsOnlyAllCapitals) {
  // A single lower-case letter anywhere leaves the whole text alone, which is why "NASA and" keeps
  // its capitals. Accented and Greek capitals fold as well, so an ASCII-only conversion would fail
  // here. Text without letters comes back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"HELLO WORLD", "hello world"}, {"Hello", "Hello"},   {"123", "123"},       {"", ""},
      {"HELLO, 42!", "hello, 42!"},   {"ÉTÉ À PARIS", "été à paris"}, {"hello", "hello"},
      {"NASA and", "NASA and"},       {"ΣΟΦΙΑ", "σοφια"},  {"...", "..."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_case(in), want) << in;
}

TEST(StreamingText, TokensAreCapsOnlyReadsTheVocabulary) {
  TempDir dir;
  const std::pair<std::string, bool> cases[] = {
      {"<blk> 0\n\xE2\x96\x81HELLO 1\n", true},
      {"<blk> 0\n<unk> 1\n[PAD] 2\nA 3\n\xE2\x96\x81THE 4\n", true},  // lower case only in special tokens
      {"<blk> 0\n\xE2\x96\x81Hello 1\n", false},
      {"\n\n   \nAB 0\n\nc 1\n", false},  // blank lines are skipped
      {"<blk> 0\n\xFF\xFE 1\nX 2\n", true},  // bytes that don't decode are replaced, not fatal
      {"<blk> 0\n\xFF\xFE 1\n\xC3\xA9 2\n", false},  // é
      {"", true},
      {"<b 0\n", false},  // not a special token: it has a lower-case letter
  };
  int i = 0;
  for (const auto& [text, want] : cases) {
    // Each case gets its own numbered file, so none can read the text of the one before.
    const fs::path p = dir / ("tokens" + std::to_string(i++) + ".txt");
    test::write_text(p, text);
    EXPECT_EQ(tokens_are_caps_only(p), want) << text;
  }
  EXPECT_TRUE(tokens_are_caps_only(dir / "missing.txt")) << "unreadable counts as caps-only (folded)";
  EXPECT_TRUE(tokens_are_caps_only(dir.path())) << "a folder is unreadable as a vocabulary";
}

TEST(StreamingModelFiles, MetadataIsReadWithoutLoadingTheGraph) {
  auto meta = read_onnx_metadata(test::word_streaming_model() / "encoder.int8.onnx");
  EXPECT_EQ(meta["model_type"], "lstm");
  EXPECT_EQ(meta["T"], "32");
  EXPECT_EQ(meta["rnn_hidden_size"], "4");
  EXPECT_TRUE(read_onnx_metadata(test::word_streaming_model() / "joiner.int8.onnx").empty());

  TempDir dir;
  const std::string real = test::read_text(test::word_streaming_model() / "encoder.int8.onnx");
  // These must all raise EngineError, the empty file included, whereas the valid joiner above
  // merely yields empty metadata. The reader therefore has to tell a model without metadata from
  // something that is no model. The explicit lengths keep the raw byte strings at the exact size
  // wanted.
  const std::pair<std::string, std::string> junk[] = {
      {"empty", ""},
      {"text", "<blk> 0\nHELLO 1\n"},
      {"truncated", real.substr(0, real.size() / 2)},
      {"runaway length", std::string("\x72\xff\xff\xff\xff\x0f", 6)},
      {"endless number", std::string(12, '\xff')},
  };
  for (const auto& [name, bytes] : junk) {
    const fs::path p = dir / (name + ".onnx");
    test::write_text(p, bytes);
    EXPECT_THROW(read_onnx_metadata(p), EngineError) << name;
  }
  // A missing file and a folder raise the same type as damaged content, so a caller needs only one
  // handler.
  EXPECT_THROW(read_onnx_metadata(dir / "missing.onnx"), EngineError);
  EXPECT_THROW(read_onnx_metadata(dir.path()), EngineError);
}

// ---- the engine ----------------------------------------------------------------------------------

TEST(StreamingEngine, LoadsTheGeneratedModelWithItsSettings) {
  // Opened before the engine is made, because the expected lines are written during the load.
  test::SessionLogFile log;
  auto engine = loaded_engine();
  EXPECT_TRUE(log.has("INFO", "Loading sherpa-onnx [streaming]… provider=cpu threads=" +
                                  std::to_string(SherpaStreamingEngine::decode_threads()) + " endpoint=700ms"));
  EXPECT_TRUE(log.has("INFO", "sherpa-onnx streaming model loaded successfully (vocabulary: caps-only, folded to "
                              "lower case)"));
  EXPECT_EQ(engine->engine_id(), "sherpa_streaming");
  EXPECT_EQ(engine->display_name(), "Zipformer streaming");
  EXPECT_EQ(engine->model_type(), "streaming_zipformer");
  EXPECT_TRUE(engine->supports_streaming());
  EXPECT_FALSE(engine->supports_term_biasing());
  EXPECT_TRUE(engine->fold_caps()) << "the vocabulary is all capitals";
  EXPECT_NE(engine->recognizer(), nullptr);

  // The expected values are half the CPU count, kept between 1 and 6: 1 gives 1, 8 gives 4, 64
  // gives 6. Zero, which the standard library reports when the count is unknown, gives 2.
  for (auto [cpus, want] : {std::pair{0u, 2}, {1u, 1}, {2u, 1}, {8u, 4}, {12u, 6}, {64u, 6}})
    EXPECT_EQ(SherpaStreamingEngine::streaming_threads_for(cpus), want) << cpus;
  EXPECT_LE(SherpaStreamingEngine::decode_threads(), THREAD_CAP);

  // Milliseconds become seconds with a floor of 0.4, so 399, 0 and even -20 end at 0.4 while 3000
  // gives 3.0. These engines are only constructed; the value does not need a loaded model.
  for (auto [ms, want] : {std::pair{700, 0.7f}, {3000, 3.0f}, {399, 0.4f}, {300, 0.4f}, {0, 0.4f}, {-20, 0.4f}})
    EXPECT_FLOAT_EQ(OnDiskStreaming(test::word_streaming_model(), ms).rule2_silence_sec(), want) << ms;

  engine->unload();
  EXPECT_EQ(engine->recognizer(), nullptr);
}

TEST(StreamingEngine, BrokenModelFoldersFailTheLoadInsteadOfEndingTheProcess) {
  TempDir dir;
  // Starts from a complete copy of the working model and spoils one thing, so the error can only
  // come from that change. The copies share one temporary folder, so the names have to differ.
  auto broken_copy = [&](const std::string& name, const std::function<void(const fs::path&)>& spoil) {
    fs::path folder = dir / name;
    test::copy_tree(test::word_streaming_model(), folder);
    spoil(folder);
    return folder;
  };
  struct Case {
    const char* name;
    fs::path folder;
    // A fragment searched for in the error text. Rewording the engine's message means changing it
    // here too.
    std::string want;
  };
  const Case cases[] = {
      {"encoder without model_type", test::broken_streaming_model("streaming-no-type"), "has no model_type"},
      {"encoder without T", test::broken_streaming_model("streaming-no-T"), "lacks a valid 'T'"},
      {"joiner missing", broken_copy("no-joiner", [](const fs::path& f) { fs::remove(f / "joiner.int8.onnx"); }),
       "no .onnx matching ['joiner']"},
      {"tokens missing", broken_copy("no-tokens", [](const fs::path& f) { fs::remove(f / "tokens.txt"); }),
       "tokens.txt not found"},
      {"encoder is junk",
       broken_copy("junk-encoder", [](const fs::path& f) { test::write_text(f / "encoder.int8.onnx", "junk"); }),
       "not a readable ONNX model"},
      {"joiner is junk: sherpa-onnx's own failure is caught",
       broken_copy("junk-joiner", [](const fs::path& f) { test::write_text(f / "joiner.int8.onnx", "junk"); }),
       "could not load the streaming model"},
      {"decoder without its metadata",
       broken_copy("plain-decoder",
                   [](const fs::path& f) {
                     // The joiner is a readable ONNX file without metadata, so standing in for the
                     // decoder it passes parsing and fails on the missing value. Overwriting is
                     // needed because the copied folder already has a decoder.
                     fs::copy_file(f / "joiner.int8.onnx", f / "decoder.int8.onnx",
                                   fs::copy_options::overwrite_existing);
                   }),
       "decoder lacks a valid 'vocab_size'"},
  };
  // One engine takes all the broken folders in turn, so a failure that upset its state would show
  // up in the cases that follow.
  auto engine = loaded_engine();
  auto good = engine->recognizer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      engine->load_from(c.folder);
      ADD_FAILURE() << "loaded";
    } catch (const EngineError& e) {
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << e.what();
    }
    EXPECT_EQ(engine->recognizer(), good) << "a failed load keeps the model that was loaded";
  }
  // With no earlier model to fall back on, a failed first load must leave the engine without a
  // recognizer.
  OnDiskStreaming fresh(test::broken_streaming_model("streaming-no-type"));
  EXPECT_THROW(fresh.load(), EngineError);
  EXPECT_EQ(fresh.recognizer(), nullptr);
}

TEST(StreamingEngine, WholeClipDecodeCommitsAtPausesAndTheTail) {
  auto engine = loaded_engine();
  // The two inner pauses let silence commit the first two words. Nothing is added after the third,
  // so it appears in the text only if the end of the clip is flushed.
  const std::vector<float> three = words_with_pauses(3, 1.5, false);
  TranscriptionResult r = engine->transcribe(three, "en");
  EXPECT_EQ(r.text, "hello hello hello");
  EXPECT_EQ(r.language, "en");
  EXPECT_FALSE(r.language_probability.has_value());
  // The result repeats the language the caller passed, so an empty one stays empty.
  EXPECT_EQ(engine->transcribe(three, "").language, "");

  EXPECT_EQ(engine->transcribe(silence_sec(3.0), "").text, "");
  EXPECT_EQ(engine->transcribe({}, "").text, "");
  // One second of NaN with a single infinity covers both kinds of non-finite sample.
  std::vector<float> poisoned(RATE, std::numeric_limits<float>::quiet_NaN());
  poisoned[10] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(engine->transcribe(poisoned, "").text, "") << "samples that are not numbers are silence";
  std::vector<float> spiky = hello();
  // Puts a NaN at about sixteen places per second of speech. The word must survive, so bad samples
  // have to be replaced one at a time; dropping the block or the clip would lose it.
  for (std::size_t i = 0; i < spiky.size(); i += 997) spiky[i] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(engine->transcribe(spiky, "").text, "hello");
}

TEST(StreamingEngine, ACasedVocabularyIsNotFolded) {
  TempDir dir;
  test::copy_tree(test::word_streaming_model(), dir / "cased");
  // Only the token file changes and its two ids stay the same, so the graph behaves as before and
  // the folding decision rests on the vocabulary alone.
  test::write_text(dir / "cased" / "tokens.txt", "<blk> 0\n\xE2\x96\x81Hello 1\n");
  auto engine = loaded_engine(700, dir / "cased");
  EXPECT_FALSE(engine->fold_caps());
  EXPECT_EQ(engine->transcribe(hello(), "").text, "Hello");
  // The caps model read without folding keeps its capitals.
  auto caps = loaded_engine();
  // The decoder works on a raw pointer into this handle. Declaring the handle first means it is
  // destroyed last.
  OnlineStreamHandle stream(caps->recognizer());
  EndpointDecoder raw(caps->recognizer(), stream.get(), RATE, /*fold_caps=*/false);
  raw.feed(hello());
  EXPECT_EQ(raw.finish(), std::vector<std::string>{"HELLO"});
}

TEST(StreamingEngine, NothingDecodesBeforeALoad) {
  OnDiskStreaming engine(test::word_streaming_model());
  try {
    engine.create_streaming_session();
    ADD_FAILURE() << "a session without a model";
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "streaming engine is not loaded");
  }
  EXPECT_THROW(engine.transcribe(hello(), ""), EngineError);
}

TEST(StreamingEngine, EveryDecodeStepHoldsTheRecognizersLock) {
  auto engine = loaded_engine();
  // Taken before the thread and the session start, so neither can get a decode step in first.
  std::unique_lock held(engine->recognizer()->decode_mutex());
  // Atomic because it is read while the thread may still be writing it. The text needs no such
  // care, as it is read only after the join.
  std::atomic<bool> done{false};
  std::string text;
  std::thread whole([&] {
    text = engine->transcribe(hello(), "").text;
    done = true;
  });
  test::CallbackLog captions;
  auto session = engine->create_streaming_session(captions.callback());
  // This thread holds the decode lock, so feed must queue the audio and return. If it decoded on
  // the caller's thread, the test would hang here.
  for (const auto& b : blocks_of(words_with_pauses(1, 1.5, true))) session->feed(b);
  // Gives a decode that ignores the lock time to show itself. A slow machine can only weaken this
  // check, not make it fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // These checks must not return early: leaving the test with the thread still joinable would end
  // the process.
  EXPECT_FALSE(done.load()) << "a whole-clip decode waits for the lock";
  EXPECT_EQ(captions.count(), 0u) << "a session waits for the lock";
  // Has to come before the join, since the thread cannot finish while the lock is held.
  held.unlock();
  whole.join();
  EXPECT_EQ(text, "hello");
  EXPECT_EQ(session->finish(30.0), std::vector<std::string>{"hello"});
}

// ---- the endpoint decoder -----------------------------------------------------------------------

TEST(EndpointDecoder, AnEmptyEndpointResetsTheStreamOnlyAfterFiveSeconds) {
  auto engine = loaded_engine();
  auto rec = engine->recognizer();
  // A reset time of 0 turns the reset off, so the second round shows the sample count growing
  // without a break.
  for (double reset_sec : {5.0, 0.0}) {
    SCOPED_TRACE(reset_sec);
    OnlineStreamHandle stream(rec);
    EndpointDecoder decoder(rec, stream.get(), RATE, true, reset_sec);
    EXPECT_EQ(decoder.silence_reset_samples(), reset_sec > 0 ? 80000 : 0);
    std::vector<float> half = silence_sec(0.5);
    // Twelve half-second blocks make 6 s, enough to cross the five-second mark and go on counting
    // after it.
    for (int i = 1; i <= 12; ++i) {
      EXPECT_FALSE(decoder.feed(half));
      const std::int64_t fed = i * 8000;
      if (i == 6) {
        EXPECT_TRUE(SherpaOnnxOnlineStreamIsEndpoint(rec->get(), stream.get())) << "rule 1 is reached by 3 s";
      }
      if (reset_sec > 0 && fed >= 80000) {
        // The tenth block brings the total to 80000 and the count falls to 0; after the twelfth,
        // 96000 samples leave 16000.
        EXPECT_EQ(decoder.samples_since_reset(), (fed - 80000) % 80000) << fed;
      } else {
        EXPECT_EQ(decoder.samples_since_reset(), fed) << "an endpoint before 5 s leaves the stream alone";
      }
    }
    EXPECT_TRUE(decoder.segments().empty());
    // The stream still hears a word after all that silence.
    for (const auto& b : blocks_of(words_with_pauses(1, 1.5, true))) decoder.feed(b);
    EXPECT_EQ(decoder.segments(), std::vector<std::string>{"hello"});
    EXPECT_EQ(decoder.partial(), "");
  }
}

// Rule 2 seen from outside: the audio time between the end of the word and its commit.
double commit_delay(int endpoint_ms) {
  auto engine = loaded_engine(endpoint_ms);
  auto rec = engine->recognizer();
  OnlineStreamHandle stream(rec);
  EndpointDecoder decoder(rec, stream.get(), RATE);
  // Five seconds of silence leave room for the slowest rule to fire before the audio runs out.
  std::vector<float> audio = words_with_pauses(1, 5.0, true);
  std::size_t fed = 0;
  // Blocks of 160 samples are 10 ms each, which sets the precision of the measured delay.
  for (const auto& b : blocks_of(audio, 160)) {
    fed += b.size();
    // feed returns true on a commit. The word opens the audio, so its end within the lone clip is
    // also its end here: a commit after 24000 samples with speech ending at 0.6 s gives 1.5 - 0.6
    // = 0.9 s.
    if (decoder.feed(b)) return static_cast<double>(fed) / RATE - speech_end_sec(hello());
  }
  // No commit gives a negative delay, which fails the caller's lower bounds.
  return -1.0;
}

TEST(EndpointDecoder, Rule2FollowsThePauseSetting) {
  const double d300 = commit_delay(300), d700 = commit_delay(700), d3000 = commit_delay(3000);
  std::printf("commit after the word: %.3f s (300 ms), %.3f s (700 ms), %.3f s (3000 ms)\n", d300, d700, d3000);
  // The model holds a word 160 ms and decodes in 320 ms chunks, on top of the rule's silence.
  EXPECT_GE(d300, 0.4);
  EXPECT_LE(d300, 0.4 + 0.7);
  EXPECT_GE(d700, 0.7);
  EXPECT_LE(d700, 0.7 + 0.7);
  EXPECT_NEAR(d700 - d300, 0.3, 0.33) << "below 400 ms the rule stays at 0.4 s";
  // A 3 s rule 2 never gets its turn: rule 1 ends any utterance after 2.4 s of trailing
  // silence, speech or not.
  EXPECT_GE(d3000, 2.4);
  EXPECT_LE(d3000, 2.4 + 0.7);
  // Rule 1 at 2.4 s less rule 2 at 0.7 s gives 1.7 s. The tolerance is just over one 320 ms chunk,
  // as a commit can land a chunk early or late.
  EXPECT_NEAR(d3000 - d700, 1.7, 0.33);
}

// ---- the live session -------------------------------------------------------------------------

// Holds or fails the real decoder through the recognizer's step hook.
struct StepGate {
  // Guards the fields below, which the test thread and the decoding threads share.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool failing = false;
  // Counts steps that have begun, including those then held or failed.
  int steps = 0;
};

// Adapts the real engine to the shared live-session tests: it makes sessions and speech for them,
// and lets them stall, break or count decode steps through the gate.
struct StreamingHarness {
  static constexpr bool kFallbackAfterTimeout = false;
  static constexpr const char* kTimeoutWarning = "Streaming session did not finish in time";
  static constexpr const char* kCallbackWarning = "streaming on_partial callback failed";
  std::shared_ptr<OnDiskStreaming> engine = loaded_engine();
  std::shared_ptr<StepGate> gate = std::make_shared<StepGate>();

  StreamingHarness() {
    // The hook owns a share of the gate, so it stays valid if a decode step runs after the harness
    // is gone.
    engine->recognizer()->set_step_hook([g = gate] {
      std::unique_lock lock(g->mu);
      ++g->steps;
      g->cv.notify_all();
      // Checked before the wait, so a failing step throws at once even while work is held.
      // Unwinding releases the mutex.
      if (g->failing) throw EngineError("decoder exploded");
      // Waiting gives up the mutex, which is what lets release_work get in and clear the flag.
      g->cv.wait(lock, [&] { return !g->held; });
    });
  }
  // A step still parked in the hook would otherwise wait for ever, along with anything waiting on
  // its thread.
  ~StreamingHarness() { release_work(); }

  std::unique_ptr<LiveSession> make(TextCallback on_text) { return engine->create_streaming_session(std::move(on_text)); }
  std::vector<std::vector<float>> speech_blocks() { return blocks_of(words_with_pauses(1, 0.5, true)); }
  std::string expected_text() { return "hello"; }
  void hold_work() {
    std::lock_guard lock(gate->mu);
    gate->held = true;
  }
  void release_work() {
    std::lock_guard lock(gate->mu);
    gate->held = false;
    gate->cv.notify_all();
  }
  // Stays on for later steps. A step already waiting in the hook has passed the check and will not
  // throw.
  void fail_work() {
    std::lock_guard lock(gate->mu);
    gate->failing = true;
  }
  int work_count() {
    std::lock_guard lock(gate->mu);
    return gate->steps;
  }
};

}  // namespace
}  // namespace vv::stt

namespace vv::test {
// The suite has to be instantiated in the namespace that defines it, which is why vv::stt is
// closed above and opened again below.
INSTANTIATE_TYPED_TEST_SUITE_P(StreamingSession, LiveSessionConformance, ::testing::Types<stt::StreamingHarness>);
}  // namespace vv::test

namespace vv::stt {
namespace {

TEST(StreamingSession, CaptionsWordByWordAndCommitsAtEachPause) {
  test::SessionLogFile log;
  auto engine = loaded_engine();
  test::CallbackLog captions;
  auto session = engine->create_streaming_session(captions.callback(), 0, "fr");
  for (const auto& b : blocks_of(words_with_pauses(3, 1.5, false))) {
    session->feed(b);
    session->feed({});  // empty blocks change nothing
  }
  // Decoding runs on the session's worker, so the test polls. Reaching two segments before finish
  // is called shows that the pauses did the committing.
  ASSERT_TRUE(test::wait_until([&] { return session->segments().size() == 2; }, 30.0))
      << "two pauses, two commits before the end";
  // Also awaited before finish: captions must keep coming for speech that no pause has closed yet.
  ASSERT_TRUE(test::wait_until([&] { return captions.count() >= 3; }, 30.0));
  std::vector<std::string> segs = session->finish(30.0);
  EXPECT_EQ(segs, (std::vector<std::string>{"hello", "hello", "hello"})) << "the unpaused last word is committed too";
  EXPECT_FALSE(session->failed());
  EXPECT_EQ(session->joined_text(), "hello hello hello");
  EXPECT_TRUE(log.has("INFO", "[StreamingSession] Streaming segment 3: <5 chars>"))
      << "logged by the session's worker, dictated text only through redact";

  // The callback fills this list from another thread, so reading it directly takes its lock.
  std::lock_guard lock(captions.mu);
  ASSERT_FALSE(captions.texts.empty());
  EXPECT_NE(captions.texts.front(), "") << "the caption never starts empty";
  EXPECT_EQ(captions.texts.front(), "hello");
  EXPECT_EQ(captions.texts.back(), "hello hello hello");
  for (std::size_t i = 1; i < captions.texts.size(); ++i)
    EXPECT_NE(captions.texts[i], captions.texts[i - 1]) << "only changes are sent";
}

TEST(StreamingSession, SilenceOnlyGivesNothingAndNoCaption) {
  auto engine = loaded_engine();
  test::CallbackLog captions;
  auto session = engine->create_streaming_session(captions.callback());
  // Six seconds runs past both the 2.4 s silence rule and the five-second reset, so neither may
  // produce a segment or an empty caption.
  for (const auto& b : blocks_of(silence_sec(6.0))) session->feed(b);
  EXPECT_TRUE(session->finish(30.0).empty());
  EXPECT_FALSE(session->failed());
  EXPECT_EQ(captions.count(), 0u);
}

TEST(StreamingSession, OutlivesAnUnloadAndItsEngine) {
  auto engine = loaded_engine();
  auto session = engine->create_streaming_session();
  // The session was created on the recognizer that is dropped here, and the load that follows
  // builds another. It must hold its own share of the old one.
  engine->unload();
  engine->load();  // a model change under a running take
  engine.reset();
  // Audio arrives only after the engine handle is gone, so the decoding relies on what the session
  // itself kept. One word is followed by a pause; the other needs the flush in finish.
  for (const auto& b : blocks_of(words_with_pauses(2, 1.5, false))) session->feed(b);
  EXPECT_EQ(session->finish(30.0), (std::vector<std::string>{"hello", "hello"}));
  EXPECT_FALSE(session->failed());
}

}  // namespace
}  // namespace vv::stt
