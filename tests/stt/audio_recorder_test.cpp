// The recorder against a scripted microphone and scripted engines: refusals, the level meter,
// take close-out (tail, overflow, failures, hung threads, the length cap), cancel, live hooks,
// model loading with its one fallback, the download poller, and device and model changes.
#include "veltrinvoice/stt/audio_recorder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "support/fake_audio.h"
#include "support/log_files.h"
#include "support/fake_engine.h"
#include "support/test_env.h"
#include "veltrinvoice/app/config/config_rules.h"
#include "veltrinvoice/core/logging_setup.h"

namespace vv::stt {
namespace {

using test::FakeAudioBackend;
using test::FakeEngine;
using test::wait_until;

// One block is the unit these tests count in: BLOCK_FRAMES must equal the 1024 frames the recorder
// asks the microphone for, because the expected sample counts below are written as multiples of
// 1024.
std::vector<float> block_of(float value, std::size_t n = AudioRecorder::BLOCK_FRAMES) {
  return std::vector<float>(n, value);
}
// An RMS of 0.3 is far above the point (about 0.0606) where the level meter's target saturates, so
// a LOUD block pulls the meter towards exactly 1 and the expected levels are round numbers.
const std::vector<float> LOUD = block_of(0.3f);
const std::vector<float> QUIET = block_of(0.0f);

// Every signal the recorder emits, in order, with its text.
class Signals {
 public:
  // The handlers capture this and are connected without a context object, so they run directly in
  // the thread that emits. A Signals must therefore be alive for every emission it is connected
  // to, and its event list needs a lock.
  explicit Signals(AudioRecorder& r) {
    // Builds one handler per signal. The generic parameter lets the same lambda accept the text,
    // bool and number signals, with the to_text overload chosen by the argument type.
    auto add = [this](const char* name) {
      return [this, name](auto value) { push(name, to_text(value)); };
    };
    QObject::connect(&r, &AudioRecorder::transcription_ready, add("transcription_ready"));
    QObject::connect(&r, &AudioRecorder::model_loaded, add("model_loaded"));
    QObject::connect(&r, &AudioRecorder::model_downloading, add("model_downloading"));
    QObject::connect(&r, &AudioRecorder::download_progress, add("download_progress"));
    QObject::connect(&r, &AudioRecorder::capture_issue, add("capture_issue"));
    QObject::connect(&r, &AudioRecorder::transcribe_failed, add("transcribe_failed"));
    QObject::connect(&r, &AudioRecorder::live_segment, add("live_segment"));
    QObject::connect(&r, &AudioRecorder::live_partial, add("live_partial"));
  }
  // Returns a copy made under the lock, so a test can index or compare it while worker threads go
  // on adding events.
  std::vector<std::string> of(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [n, v] : events_)
      if (n == name) out.push_back(v);
    return out;
  }
  // Keeps the order of emission across different signals, which is what the tests compare when one
  // signal has to come before another.
  std::vector<std::string> names() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.first);
    return out;
  }
  // n is the total since this object was connected, not the number of new events. A test's second
  // take must wait for 2, since 1 is already met by the first take.
  bool wait(const std::string& name, std::size_t n = 1, double timeout_s = 10.0) {
    return wait_until([&] { return of(name).size() >= n; }, timeout_s);
  }

 private:
  static std::string to_text(const QString& s) { return s.toStdString(); }
  static std::string to_text(bool b) { return b ? "true" : "false"; }
  // std::to_string prints six decimals, so 2.5 is stored as "2.500000". Expected values must be
  // built the same way, as the download test does.
  static std::string to_text(double d) { return std::to_string(d); }
  void push(const char* name, std::string value) {
    std::lock_guard lock(mu_);
    events_.emplace_back(name, std::move(value));
  }
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// An engine whose download and load are scripted (for the load path and the poller).
class LoadEngine : public FakeEngine {
 public:
  // The display name lives in the base class and is what the recorder reports as model_name(), so
  // the fallback tests can tell which engine ended up chosen.
  LoadEngine(std::string id, std::string name, std::string repo) : id_(std::move(id)), repo(std::move(repo)) {
    display_name_ = std::move(name);
  }
  std::string engine_id() const override { return id_; }
  bool is_cached() override { return cached; }
  std::string cache_dir() override { return cache; }
  // The attempt is counted before anything can fail, then the hook runs while the download still
  // counts as under way. cached turns true only when no error is thrown, so a failed download
  // leaves the model uncached.
  void download() override {
    ++downloads;
    if (on_download) on_download();
    if (!download_error.empty()) throw EngineError(download_error);
    cached = true;
  }
  // Counts the attempt first, like download(), and marks the engine loaded only on success.
  void load() override {
    ++loads;
    if (!load_error.empty()) throw EngineError(load_error);
    loaded = true;
  }

  std::string id_;
  std::string repo;
  // Cached by default, so the load path skips the download unless a test clears this.
  std::atomic<bool> cached{true};
  std::string cache;
  std::function<void()> on_download;
  std::string download_error, load_error;
  std::atomic<int> downloads{0}, loads{0};
};

// A live session that commits the engine's text for every block (a stand-in segmenter).
class ScriptedSession : public LiveSession {
 public:
  // online_like is handed to the base session and decides how a session that doesn't finish in
  // time is closed out. The worker is started in the constructor body, once the base is built.
  ScriptedSession(std::shared_ptr<TranscriptionEngine> engine, TextCallback on_segment, bool online_like)
      : LiveSession(Options{"ScriptedSession", "Scripted session did not finish in time", online_like}) {
    start(std::make_shared<W>(std::move(engine), std::move(on_segment)));
  }

 private:
  // Holds its own shared reference to the engine and its own copy of the callback, so both stay
  // alive for as long as the work object does.
  struct W : Work {
    W(std::shared_ptr<TranscriptionEngine> e, TextCallback cb) : engine(std::move(e)), cb(std::move(cb)) {}
    // Decodes a block the moment it arrives, so one delivered block means one engine call and at
    // most one segment. Tests rely on this when they wait for the second call. Blocks that decode
    // to no text commit nothing, and the callback runs only for text that commit() accepts.
    void ingest(std::vector<float> samples, LiveSessionState& state) override {
      std::string text = engine->transcribe(samples, "").text;
      if (!text.empty() && state.commit(text)) call_safely(cb, text, "segment callback failed");
    }
    // Nothing is buffered between blocks, so there is no tail left to decode at the end of a take.
    void flush_tail(LiveSessionState&) override {}
    std::string ingest_failure_prefix() const override { return "Scripted decode failed"; }
    std::string flush_failure_prefix() const override { return "Scripted flush failed"; }
    std::shared_ptr<TranscriptionEngine> engine;
    TextCallback cb;
  };
};

// A streaming-capable engine whose sessions caption every block they hear.
class StreamingFake : public FakeEngine {
 public:
  bool supports_streaming() override { return true; }
  // The attempt is counted before the scripted error is thrown, so sessions also includes
  // creations that failed.
  std::unique_ptr<LiveSession> create_streaming_session(TextCallback on_partial, int, const std::string&) override {
    ++sessions;
    if (!create_error.empty()) throw EngineError(create_error);
    return std::make_unique<ScriptedSession>(segment_engine, std::move(on_partial), true);
  }
  // A separate engine with its own text: a transcript of "partial" can then only come from the
  // streaming session, not from a whole decode or the pause segmenter.
  std::shared_ptr<FakeEngine> segment_engine = std::make_shared<FakeEngine>("partial");
  std::string create_error;
  int sessions = 0;
};

// The scripted surroundings of one recorder. The callbacks made by settings() capture this, so a
// Rig must outlive its recorder: tests declare the Rig first. Fields can be changed after the
// recorder is built, because the callbacks read them when they are called.
struct Rig {
  std::shared_ptr<FakeAudioBackend> mic = std::make_shared<FakeAudioBackend>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>("hello");
  std::shared_ptr<TranscriptionEngine> recovery;
  std::shared_ptr<FakeEngine> segment_engine = std::make_shared<FakeEngine>("seg");
  bool segments_online_like = false;
  // Guards language, live and built, which the recorder's callbacks use while a test may be
  // changing or reading them.
  std::mutex mu;
  std::string language;
  util::Json live = DEFAULT_LIVE;
  std::string gpu_provider = "cpu";
  int cores = 8;
  std::vector<std::string> built;  // model ids make_engine was asked for
  std::optional<winsys::AppIdentity> foreground;

  RecorderSettings settings() {
    RecorderSettings s;
    s.speech_model = "parakeet-tdt-0.6b-v3";
    s.audio.backend = mic;
    s.language = [this] {
      std::lock_guard lock(mu);
      return language;
    };
    s.live = [this] {
      std::lock_guard lock(mu);
      return live;
    };
    // Hands out the same engine whatever is asked for and records only the id. Tests check model
    // choice through built and keep a direct handle on the engine in use.
    s.builders.make_engine = [this](const std::string& id, const std::string&, const util::Json&,
                                    const std::vector<std::string>&, const std::string&, int) {
      std::lock_guard lock(mu);
      built.push_back(id);
      return std::shared_ptr<TranscriptionEngine>(engine);
    };
    // Null unless a test sets recovery, so by default there is no second engine to fall back to.
    s.builders.default_engine = [this](const std::string&, const std::string&) { return recovery; };
    // Only a LoadEngine carries a repo. The fallback tests use it to make the failed model and the
    // default model the same one or different ones.
    s.builders.engine_repo = [](const TranscriptionEngine& e) {
      auto* le = dynamic_cast<const LoadEngine*>(&e);
      return le ? le->repo : std::string();
    };
    // Pause segments are decoded by segment_engine, not by the main engine, so calls on the main
    // engine count whole-take decodes alone.
    s.make_live_segmenter = [this](EnginePtr, const std::string&, int, TextCallback on_segment, int) {
      return std::make_unique<ScriptedSession>(segment_engine, std::move(on_segment), segments_online_like);
    };
    // With gpu_provider left at "cpu", every preference resolves to the CPU, which stands for a
    // machine without a usable GPU. Setting it to "cuda" makes a GPU appear.
    s.best_provider = [this](const std::string& pref) { return pref == "cpu" ? std::string("cpu") : gpu_provider; };
    s.cpu_count = [this] { return cores; };
    s.capture_profile_ctx = [this] { return foreground; };
    // Short limits keep the hung-thread tests quick. A transcription waits for the record thread
    // twice, here 0.3 s + 0.3 s = 0.6 s in all, and the test of that bound depends on these two
    // numbers.
    s.record_join_s = 0.3;
    s.record_join_extra_s = 0.3;
    s.discard_join_s = 0.3;
    // Polling every 50 ms lets the download test see progress quickly, and makes 200 ms of quiet
    // enough to show that polling has stopped.
    s.download_poll_s = 0.05;
    s.live_finish_timeout_s = 5.0;
    return s;
  }
  // The model is loaded before the caller can attach a Signals, so model_loaded is missing from
  // the recorded events. Tests that compare the complete list of names rely on that; those that
  // check loading build the recorder themselves.
  std::unique_ptr<AudioRecorder> loaded(RecorderSettings s) {
    auto r = std::make_unique<AudioRecorder>(std::move(s));
    r->load_model();
    return r;
  }
  std::unique_ptr<AudioRecorder> loaded() { return loaded(settings()); }
};

// Starts a take and waits until the microphone is open.
// The session log of this test process (each test runs in its own process under ctest).
class SessionLog {
 public:
  // Redirects logging into a folder owned by this object, so it has to be created before the work
  // whose messages a test wants to find.
  SessionLog() { vv::detail::init_logging_at(dir_.path(), false); }
  // Waits until a line ends with `text` (the line's prefix holds time, level and thread).
  bool has(const std::string& level, const std::string& text, double timeout_s = 5.0) {
    // Polls and rereads the whole file each time, since a worker thread may write the line shortly
    // after the test starts looking.
    return wait_until(
        [&] {
          auto path = session_log_path();
          if (!path) return false;
          // Only the opening bracket and level are matched, so anything may follow the level
          // inside the brackets. The length test comes before the subtraction because the sizes
          // are unsigned: a line shorter than the text would wrap round to a huge offset.
          for (const auto& line : test::split_lines(test::read_text(*path)))
            if (line.find("[" + level) != std::string::npos && line.size() >= text.size() &&
                line.compare(line.size() - text.size(), text.size(), text) == 0)
              return true;
          return false;
        },
        timeout_s);
  }

 private:
  test::TempDir dir_;
};

// An ASSERT in a helper leaves the helper alone, so a failed start is recorded as a failure but
// the calling test carries on.
void start_take(Rig& rig, AudioRecorder& r, int live_ms = 0, bool streaming = false) {
  // Taken before the start, so the wait is for one more open than before. On a second take opens()
  // is already 1, and waiting for 1 would succeed before the new stream exists.
  const int before = rig.mic->opens();
  ASSERT_TRUE(r.start_recording(live_ms, streaming));
  ASSERT_TRUE(rig.mic->wait_open(5.0, before + 1));
}

// nth is the running total of transcripts, so the second take of a test passes 2.
void finish_take(AudioRecorder& r, Signals& sig, std::size_t nth = 1) {
  r.stop_recording();
  ASSERT_TRUE(sig.wait("transcription_ready", nth));
  // The transcript can arrive a moment before the recorder is idle again. Without this second
  // wait, a start right after the helper could be refused as still transcribing.
  ASSERT_TRUE(wait_until([&] { return !r._transcribing(); }, 10.0));
}

TEST(LevelMeter, FollowsTheFormula) {
  float level = 0.0f;
  std::vector<float> seen;
  // Each step closes 60% of the gap to the target. With target 1 that gives 0.6, then 0.6 + 0.6 ×
  // 0.4 = 0.84, then 0.84 + 0.6 × 0.16 = 0.936.
  for (int i = 0; i < 3; ++i) seen.push_back(level = next_level(level, LOUD));
  EXPECT_NEAR(seen[0], 0.6f, 1e-6);
  EXPECT_NEAR(seen[1], 0.84f, 1e-6);
  EXPECT_NEAR(seen[2], 0.936f, 1e-6);
  // At or under an RMS of 0.005 the target is 0; from about 0.0606 up it is 1.
  EXPECT_NEAR(next_level(1.0f, block_of(0.005f)), 0.4f, 1e-6);
  EXPECT_NEAR(next_level(0.0f, block_of(0.0606f)), 0.6f, 1e-3);
  // Between the two ends the target rises in a straight line: (0.0255 - 0.005) / 0.0556 is about
  // 0.369, and one step from 0 covers 60% of it.
  EXPECT_NEAR(next_level(0.0f, block_of(0.0255f)), 0.6f * 0.369f, 1e-3);
  // A block without samples, or one whose samples are not numbers, leaves the level where it was.
  // A NaN let in once would otherwise stay in every later level.
  EXPECT_EQ(next_level(0.5f, {}), 0.5f);
  std::vector<float> junk = block_of(std::nanf(""));
  EXPECT_EQ(next_level(0.5f, junk), 0.5f);
}

TEST(AudioRecorder, RefusesWithoutModelWhileRecordingAndWhileTranscribing) {
  SessionLog log;
  Rig rig;
  // Built without loaded(), because the first refusal needs a recorder that has no model and
  // Signals has to be attached before load_model() reports.
  AudioRecorder r(rig.settings());
  Signals sig(r);
  EXPECT_FALSE(r.start_recording());  // no model loaded
  // A refused start must not touch the device at all.
  EXPECT_EQ(rig.mic->opens(), 0);

  r.load_model();
  ASSERT_EQ(sig.of("model_loaded"), std::vector<std::string>{"true"});
  EXPECT_EQ(r.model_name(), "Fake");
  start_take(rig, r);
  EXPECT_TRUE(r.is_recording());
  EXPECT_FALSE(r.start_recording());  // already recording
  rig.mic->deliver(LOUD);

  // Holding the decode keeps the transcription in flight for as long as the test needs, so the
  // third refusal doesn't depend on timing.
  rig.engine->hold();
  r.stop_recording();
  r.stop_recording();  // a stop racing an automatic stop runs once
  ASSERT_TRUE(rig.engine->wait_calls(1, 5.0));
  EXPECT_TRUE(r._transcribing());
  EXPECT_FALSE(r.start_recording());  // a transcription is still running
  rig.engine->release();
  EXPECT_TRUE(log.has("WARNING", "Recording start refused — no model loaded"));
  EXPECT_TRUE(log.has("WARNING", "Recording start refused — already recording"));
  EXPECT_TRUE(log.has("WARNING", "Recording start refused — a transcription is still running"));
  ASSERT_TRUE(sig.wait("transcription_ready"));
  ASSERT_TRUE(wait_until([&] { return !r._transcribing(); }, 5.0));
  EXPECT_EQ(sig.of("transcription_ready"), std::vector<std::string>{"hello"});
  // One call for two stops shows that the second stop didn't start another transcription.
  EXPECT_EQ(rig.engine->calls(), 1);
  EXPECT_TRUE(log.has("INFO", "Transcription: <5 chars>"));  // dictated text never in the clear
  EXPECT_FALSE(r.cancel_recording());  // not recording

  // Idle with a loaded model: the next take starts.
  start_take(rig, r);
  // The engines get 16 kHz mono, so a block of 1024 frames is 64 ms of audio.
  EXPECT_EQ(rig.mic->last_format().sample_rate, 16000);
  EXPECT_EQ(rig.mic->last_format().channels, 1);
  EXPECT_EQ(rig.mic->last_format().frames_per_block, 1024u);
  EXPECT_TRUE(rig.mic->last_format().high_latency);
  finish_take(r, sig, 2);
}

TEST(AudioRecorder, NoAudioBackendRefusesEveryStartWithTheBackendMessage) {
  Rig rig;
  auto s = rig.settings();
  s.audio = AudioBackendProbe{nullptr, "libportaudio.so.2: cannot open shared object file"};
  auto r = rig.loaded(std::move(s));
  Signals sig(*r);
  // The last round asks for a live take, which has to be refused in the same way as a whole one.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(r->start_recording(i == 2 ? 700 : 0));
  // Each refused start reports the reason again, so a user who keeps trying keeps being told.
  EXPECT_EQ(sig.of("capture_issue"), std::vector<std::string>(3, MSG_BACKEND_UNAVAILABLE));
  EXPECT_FALSE(r->is_recording());
  EXPECT_FALSE(r->_transcribing());
  // The rest of the recorder works: the model is loaded and the device can change.
  EXPECT_TRUE(r->model());
  EXPECT_TRUE(r->set_device("cpu"));
}

TEST(AudioRecorder, LevelRisesWithLoudBlocksAndStartsAtZero) {
  Rig rig;
  auto r = rig.loaded();
  Signals sig(*r);
  start_take(rig, *r);
  EXPECT_EQ(r->level(), 0.0f);
  std::vector<float> levels;
  for (int i = 0; i < 3; ++i) {
    rig.mic->deliver(LOUD);
    // Read straight after deliver() with no wait, so the level has to be up to date by the time
    // the audio callback returns.
    levels.push_back(r->level());
  }
  rig.mic->deliver(QUIET);
  levels.push_back(r->level());
  EXPECT_NEAR(levels[0], 0.6f, 1e-6);
  EXPECT_NEAR(levels[1], 0.84f, 1e-6);
  EXPECT_NEAR(levels[2], 0.936f, 1e-6);
  // A quiet block has target 0, so the level keeps 40% of its value: 0.936 × 0.4 = 0.3744.
  EXPECT_NEAR(levels[3], 0.3744f, 1e-6);
  EXPECT_TRUE(r->cancel_recording());
  EXPECT_EQ(r->level(), 0.0f);
  // Cancelling resets the level at once, but the start guard is held until the discard is done, so
  // the next take has to wait for it.
  ASSERT_TRUE(wait_until([&] { return !r->_transcribing(); }, 5.0));
  start_take(rig, *r);
  EXPECT_EQ(r->level(), 0.0f);
  finish_take(*r, sig);
}

TEST(AudioRecorder, EveryBlockReachesTheDecodeIncludingTheTailAtStop) {
  Rig rig;
  // The transcript becomes the number of samples decoded, so a lost or doubled block shows up as a
  // wrong number.
  rig.engine->set_decoder([](std::span<const float> a) { return std::to_string(a.size()); });
  auto r = rig.loaded();
  Signals sig(*r);
  start_take(rig, *r);
  // Quiet blocks are mixed in to show that silence is kept as well: the total is 20 × 1024 + 512 =
  // 20992 samples.
  for (int i = 0; i < 20; ++i) rig.mic->deliver(i % 2 ? LOUD : QUIET);
  // The last callback arrives while the stream is closing; it must not be lost.
  rig.mic->deliver_on_close(block_of(0.2f, 512));
  finish_take(*r, sig);
  EXPECT_EQ(sig.of("transcription_ready"), std::vector<std::string>{std::to_string(20 * 1024 + 512)});
  EXPECT_FALSE(rig.mic->is_open());
}

TEST(AudioRecorder, OverflowIsReportedOnceAtTranscriptionAndTheTakeIsStillDecoded) {
  SessionLog log;
  Rig rig;
  auto r = rig.loaded();
  Signals sig(*r);
  start_take(rig, *r);
  // Two overflows in one take give two in the log's count but a single message to the user.
  rig.mic->deliver(LOUD, "input overflow");
  rig.mic->deliver(LOUD, "input overflow");
  rig.mic->deliver(LOUD);
  EXPECT_TRUE(sig.of("capture_issue").empty());  // not while recording
  finish_take(*r, sig);
  EXPECT_EQ(sig.of("capture_issue"), std::vector<std::string>{MSG_GLITCHED});
  EXPECT_EQ(sig.of("transcription_ready"), std::vector<std::string>{"hello"});
  EXPECT_TRUE(log.has("WARNING", "Audio status: input overflow"));
  EXPECT_TRUE(log.has("WARNING", "Capture had 2 overflow event(s) — the clip may have gaps"));

  // The count is per take: a clean take reports nothing.
  start_take(rig, *r);
  rig.mic->deliver(LOUD);
  finish_take(*r, sig, 2);
  EXPECT_EQ(sig.of("capture_issue").size(), 1u);
}

TEST(AudioRecorder, InputThatFailsToOpenEndsTheTakeAtOnceAndOneThatBreaksKeepsWhatWasCaptured) {
  SessionLog log;
  Rig rig;
  auto r = rig.loaded();
  Signals sig(*r);

  // Never opened, for a whole take and for a live one: nothing can be captured, so the take
  // ends by itself with the reason and an empty transcript, no decode, no stop needed.
  rig.mic->fail_open("no default input device");
  for (int live_ms : {0, 700}) {
    SCOPED_TRACE(live_ms ? "live take" : "whole take");
    // Signals adds up over both rounds, so the wait is for one more transcript than there was
    // before this start.
    const std::size_t before = sig.of("transcription_ready").size();
    ASSERT_TRUE(r->start_recording(live_ms));
    ASSERT_TRUE(sig.wait("transcription_ready", before + 1));
    EXPECT_FALSE(r->is_recording());
    EXPECT_FALSE(r->_transcribing());
    EXPECT_EQ(r->level(), 0.0f);
    r->stop_recording();  // too late: nothing left to stop
    EXPECT_FALSE(r->cancel_recording());
  }
  // Leaves time for a late or doubled signal to arrive, since the next check compares the complete
  // list. In each take the reason has to come before the empty transcript.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sig.names(),
            (std::vector<std::string>{"capture_issue", "transcription_ready", "capture_issue", "transcription_ready"}));
  EXPECT_EQ(sig.of("capture_issue"), std::vector<std::string>(2, MSG_NO_MICROPHONE));
  EXPECT_EQ(sig.of("transcription_ready"), std::vector<std::string>(2, ""));
  EXPECT_EQ(rig.engine->calls(), 0);
  EXPECT_EQ(rig.segment_engine->calls(), 0);
  EXPECT_TRUE(log.has("ERROR", "Recording error: no default input device"));
  EXPECT_TRUE(log.has("WARNING", "No microphone could be opened — the take ends without audio"));

  // A stop that comes while the input is still being opened wins: the stop closes the take
  // the usual way and the failed open adds nothing.
  rig.mic->hang_open();
  ASSERT_TRUE(r->start_recording());
  r->stop_recording();
  rig.mic->release_open();
  ASSERT_TRUE(sig.wait("transcription_ready", 3));
  ASSERT_TRUE(wait_until([&] { return !r->_transcribing(); }, 10.0));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Two issues and two transcripts came from the first part. The stop adds its one transcript and
  // the failed open adds no issue.
  EXPECT_EQ(sig.of("capture_issue").size(), 2u);
  EXPECT_EQ(sig.of("transcription_ready").size(), 3u);

  // Breaks while running: reported, and the audio before the break is transcribed.
  rig.mic->fail_open("");
  start_take(rig, *r);
  rig.mic->deliver(LOUD);
  rig.mic->break_stream("device unplugged");
  // The third issue overall, hence index 2 below. The transcript of this take is the fourth, at
  // index 3.
  ASSERT_TRUE(sig.wait("capture_issue", 3));
  EXPECT_TRUE(r->is_recording());  // the take stays open until stopped
  finish_take(*r, sig, 4);
  EXPECT_EQ(sig.of("capture_issue")[2], MSG_INPUT_FAILED);
  EXPECT_EQ(sig.of("transcription_ready")[3], "hello");
}

TEST(AudioRecorder, EngineFailureEmitsTheErrorThenAnEmptyTranscript) {
  SessionLog log;
  Rig rig;
  auto r = rig.loaded();
  Signals sig(*r);
  rig.engine->fail_with("sherpa-onnx: decode failed");
  start_take(rig, *r);
  rig.mic->deliver(LOUD);
  finish_take(*r, sig);
  EXPECT_EQ(sig.of("transcribe_failed"), std::vector<std::string>{"sherpa-onnx: decode failed"});
  EXPECT_EQ(sig.of("transcription_ready"), std::vector<std::string>{""});
  auto names = sig.names();
  auto failed = std::find(names.begin(), names.end(), "transcribe_failed");
  ASSERT_NE(failed, names.end());
  // The two signals have to be neighbours in this order: a listener learns of the failure before
  // the transcript that closes the take.
  EXPECT_EQ(*(failed + 1), "transcription_ready");
  EXPECT_TRUE(log.has("ERROR", "Transcription error: sherpa-onnx: decode failed"));
}

TEST(AudioRecorder, HungRecordThreadBoundsTheTranscriptionAndTheDiscard) {
  SessionLog log;
  Rig rig;
  auto r = rig.loaded();
  Signals sig(*r);
  rig.mic->hang_open();
  // The start succeeds although the open hangs, because the device is opened on the record thread
  // and not in the caller.
  ASSERT_TRUE(r->start_recording());
  auto t0 = std::chrono::steady_clock::now();
  finish_take(*r, sig);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The limits add up to 0.6 s, and the check allows a little less for timer rounding. A much
  // shorter time would mean that one of the waits was skipped.
  EXPECT_GE(waited, 0.55);  // both waits (0.3 s + 0.3 s here) ran out
  EXPECT_LT(waited, 5.0);
  EXPECT_EQ(sig.of("transcription_ready"), std::vector<std::string>{""});
  EXPECT_TRUE(log.has("WARNING", "Record thread still finishing — waiting for the audio tail"));

  // The stuck record thread belongs to the old take: a new take can't mix with it.
  ASSERT_TRUE(r->start_recording());
  EXPECT_TRUE(r->cancel_recording());
  EXPECT_TRUE(wait_until([&] { return !r->_transcribing(); }, 5.0));
  // Lets the stuck threads run to their end before the recorder and the rig are torn down.
  rig.mic->release_open();
  EXPECT_EQ(sig.of("transcription_ready").size(), 1u);  // a discard emits nothing
}

TEST(AudioRecorder, CancelDiscardsAndHoldsTheStartGuardUntilTheOldStreamClosed) {
  Rig rig;
  auto s = rig.settings();
  s.queue_wait_s = 1.0;  // the record thread notices the cancel late: the guard must hold
  // Longer than the 1 s queue wait, so the discard ends because the record thread has finished and
  // not because its time ran out. That is why the stream must be closed once the guard drops.
  s.discard_join_s = 5.0;
  auto r = rig.loaded(std::move(s));
  Signals sig(*r);
  start_take(rig, *r, 700);
  rig.mic->deliver(LOUD);
  ASSERT_TRUE(sig.wait("live_segment"));
  // Keeps the second block's decode in flight, so the cancel arrives while the live session is
  // busy.
  rig.segment_engine->hold();
  rig.mic->deliver(LOUD);
  ASSERT_TRUE(rig.segment_engine->wait_calls(2, 5.0));
  EXPECT_TRUE(r->cancel_recording());
  EXPECT_FALSE(r->is_recording());
  EXPECT_EQ(r->level(), 0.0f);
  EXPECT_TRUE(r->_transcribing());
  EXPECT_FALSE(r->start_recording());  // refused until the discard has finished
  ASSERT_TRUE(wait_until([&] { return !r->_transcribing(); }, 5.0));
  EXPECT_FALSE(rig.mic->is_open());
  rig.segment_engine->release();
  start_take(rig, *r);
  rig.mic->deliver(QUIET);
  finish_take(*r, sig);
  // Only the new take's transcript: the cancelled one emitted nothing and wasn't decoded whole.
  EXPECT_EQ(sig.of("transcription_ready"), std::vector<std::string>{""});
  // The single call belongs to the second take. The cancelled take was decoded by the segment
  // engine only.
  EXPECT_EQ(rig.engine->calls(), 1);
}

TEST(AudioRecorder, TakeLengthCapKeepsTheFirstAudioAndSaysSoOnce) {
  Rig rig;
  rig.engine->set_decoder([](std::span<const float> a) { return std::to_string(a.size()); });
  auto s = rig.settings();
  // 3 × 1024 / 16000 = 0.192 s. Six blocks are delivered, the first three are kept and the rest
  // are dropped, so the decode sees 3072 samples.
  s.max_take_seconds = 3 * 1024 / 16000.0;  // three blocks
  auto r = rig.loaded(std::move(s));
  Signals sig(*r);
  start_take(rig, *r);
  for (int i = 0; i < 6; ++i) rig.mic->deliver(LOUD);
  ASSERT_TRUE(sig.wait("capture_issue"));
  EXPECT_TRUE(r->is_recording());  // the take stays open: the user decides when to stop
  finish_take(*r, sig);
  // Three blocks arrive past the limit, yet the message is sent once for the take.
  EXPECT_EQ(sig.of("capture_issue"), std::vector<std::string>{take_limit_message(3 * 1024 / 16000.0)});
  EXPECT_EQ(sig.of("transcription_ready"), std::vector<std::string>{std::to_string(3 * 1024)});
  // The limit is given in seconds and worded in minutes: 1800 / 60 = 30.
  EXPECT_EQ(take_limit_message(1800),
            "Recording reached the 30-minute limit — later audio isn't kept. Stop to transcribe what was captured.");
}

TEST(AudioRecorder, LiveTakesCloseOutByTheSessionRule) {
  struct Case {
    std::string name;
    bool fail, hang, online_like;
    std::string expected;
    int whole_decodes;
    bool fell_back;
  };
  // In each case the first block commits "seg" and the trouble, if there is any, hits the second.
  // whole_decodes counts calls on the main engine, so it tells a transcript built from segments
  // from one decoded afresh. A hung local session keeps its segments yet still counts as fallen
  // back.
  const Case cases[] = {
      {"segments joined, no whole decode", false, false, false, "seg seg", 0, false},
      {"failed session falls back to the whole take", true, false, false, "hello", 1, true},
      {"hung local session emits what it committed", false, true, false, "seg", 0, true},
      {"hung online-like session decodes whole", false, true, true, "hello", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.segments_online_like = c.online_like;
    auto s = rig.settings();
    // Bounds the close-out of the hung cases, well inside the 10 s that finish_take() waits for a
    // transcript.
    s.live_finish_timeout_s = 0.5;
    auto r = rig.loaded(std::move(s));
    Signals sig(*r);
    start_take(rig, *r, 700);
    rig.mic->deliver(LOUD);
    ASSERT_TRUE(sig.wait("live_segment"));
    // Set only after the first segment has arrived. Set earlier, the fault could hit the first
    // block and leave nothing committed.
    if (c.fail) rig.segment_engine->fail_with("decoder exploded");
    if (c.hang) rig.segment_engine->hold();
    rig.mic->deliver(LOUD);
    // The second decode must have begun before the stop, or the session might close out before
    // meeting the fault.
    if (c.fail || c.hang) ASSERT_TRUE(rig.segment_engine->wait_calls(2, 5.0));
    else ASSERT_TRUE(sig.wait("live_segment", 2));
    finish_take(*r, sig);
    // Frees the worker held in the hung case, so that it can end before the rig goes away.
    rig.segment_engine->release();
    EXPECT_EQ(sig.of("transcription_ready"), std::vector<std::string>{c.expected});
    EXPECT_EQ(rig.engine->calls(), c.whole_decodes);
    EXPECT_EQ(r->live_fell_back(), c.fell_back);
  }

  // A live take whose segmenter committed nothing: empty transcript, no whole decode.
  Rig rig;
  auto r = rig.loaded();
  Signals sig(*r);
  start_take(rig, *r, 700);
  rig.mic->deliver(QUIET);
  finish_take(*r, sig);
  EXPECT_EQ(sig.of("transcription_ready"), std::vector<std::string>{""});
  EXPECT_EQ(rig.engine->calls(), 0);
}

TEST(AudioRecorder, StreamingTakesUseTheEngineSessionAndFallBackToPauses) {
  Rig rig;
  auto streaming = std::make_shared<StreamingFake>();
  // Has to be set before loaded(), because the recorder gets its engine when it is built.
  rig.engine = streaming;
  auto r = rig.loaded();
  Signals sig(*r);
  start_take(rig, *r, 700, true);
  rig.mic->deliver(LOUD);
  ASSERT_TRUE(sig.wait("live_partial"));
  finish_take(*r, sig);
  EXPECT_EQ(sig.of("live_partial"), std::vector<std::string>{"partial"});
  EXPECT_EQ(sig.of("transcription_ready"), std::vector<std::string>{"partial"});

  // A session that can't be created: the pause segmenter takes over.
  streaming->create_error = "streaming engine is not loaded";
  start_take(rig, *r, 700, true);
  rig.mic->deliver(LOUD);
  ASSERT_TRUE(sig.wait("live_segment"));
  finish_take(*r, sig, 2);
  EXPECT_EQ(sig.of("transcription_ready")[1], "seg");
  // The failed attempt is counted too: one session that worked and one that threw.
  EXPECT_EQ(streaming->sessions, 2);
  // Without live_streaming a streaming engine still gets the pause segmenter.
  start_take(rig, *r, 700, false);
  finish_take(*r, sig, 3);
  // Still 2, so the engine wasn't even asked for a session this time.
  EXPECT_EQ(streaming->sessions, 2);
}

TEST(AudioRecorder, LoadFallsBackOnceToTheDefaultModel) {
  SessionLog log;
  struct Case {
    std::string name;
    std::string failed_id, failed_repo;
    std::string recovery_load_error;
    bool expected_ok;
    std::string expected_name;
  };
  const Case cases[] = {
      // An online model without a key: the default model loads instead.
      {"online without key", "online", "", "", true, "Parakeet v3"},
      {"other local model", "sherpa", "csukuangfj/sherpa-onnx-whisper-small", "", true, "Parakeet v3"},
      // The default model itself failed: no second try of the same model.
      {"default model failed", "sherpa", "csukuangfj/default", "", false, "Chosen"},
      {"fallback fails too", "online", "", "no such file", false, "Parakeet v3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Whether a fallback makes sense is decided by comparing repos: the third case gives the
    // failed engine the same repo as the recovery engine, so no retry happens.
    auto failing = std::make_shared<LoadEngine>(c.failed_id, "Chosen", c.failed_repo);
    failing->load_error = "Online STT (openai) needs an API key";
    auto recovery = std::make_shared<LoadEngine>("sherpa", "Parakeet v3", "csukuangfj/default");
    // Sends the fallback through a download as well, so the test covers the complete load path of
    // the second engine.
    recovery->cached = false;
    recovery->load_error = c.recovery_load_error;
    rig.engine = failing;
    rig.recovery = recovery;
    auto s = rig.settings();
    s.speech_model = "online-openai";
    AudioRecorder r(std::move(s));
    Signals sig(r);
    r.load_model();
    EXPECT_EQ(sig.of("model_loaded"), std::vector<std::string>{c.expected_ok ? "true" : "false"});
    // When the fallback fails too, the name is that of the fallback, the last engine tried,
    // although no model is loaded.
    EXPECT_EQ(r.model_name(), c.expected_name);
    EXPECT_EQ(r.speech_model(), "online-openai");  // the user's choice is never changed
    EXPECT_EQ(static_cast<bool>(r.model()), c.expected_ok);
    if (c.expected_ok) EXPECT_EQ(r.model(), recovery);
    // Depends on the wording of the case name, so renaming that case needs a change here too.
    const bool tried_recovery = c.name != "default model failed";
    EXPECT_EQ(recovery->downloads.load(), tried_recovery ? 1 : 0);
    // The pair is complete even when the load after the download fails, as in the last case.
    if (tried_recovery)
      EXPECT_EQ(sig.of("model_downloading"), (std::vector<std::string>{"true", "false"}));
  }
  // The log is shared by all the cases, so these lines come from different rounds. The last one
  // can only come from the case where the fallback fails too.
  EXPECT_TRUE(log.has("ERROR", "Model loading failed (engine=online): Online STT (openai) needs an API key"));
  EXPECT_TRUE(log.has("WARNING", "Falling back to the default model after load failure"));
  EXPECT_TRUE(log.has("INFO", "Model not cached — downloading 'Parakeet v3' (first run only)…"));
  EXPECT_TRUE(log.has("ERROR", "Default-model fallback also failed: no such file"));
}

TEST(AudioRecorder, DownloadReportsProgressOfTheCacheFolderAndEndsEitherWay) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "download fails" : "download succeeds");
    test::TempDir cache;
    Rig rig;
    auto eng = std::make_shared<LoadEngine>("sherpa", "Model", "owner/model");
    eng->cached = false;
    eng->cache = (cache.path() / "models--owner--model").string();
    std::atomic<bool> go{false};
    // The hook needs the Signals, which needs the recorder, which needs the engine that holds the
    // hook. The pointer breaks this circle and is filled in before load_model() runs the hook.
    Signals* sig_ptr = nullptr;
    eng->on_download = [&] {
      std::filesystem::create_directories(eng->cache);
      // The temporary stream is closed at the end of the statement, so all 2,500,000 bytes are in
      // the file before the wait begins. Megabytes are decimal here, which makes that exactly 2.5.
      std::ofstream(eng->cache + "/blob", std::ios::binary) << std::string(2'500'000, 'x');
      // Stay "downloading" until the poller has reported the file.
      wait_until([&] { return sig_ptr && !sig_ptr->of("download_progress").empty() &&
                              sig_ptr->of("download_progress").back() == std::to_string(2.5); },
                 5.0);
      go = true;
    };
    if (fails) eng->download_error = "connection reset";
    rig.engine = eng;
    // With the same repo as the failing engine no fallback is tried, so the failing round also
    // shows just one true and false pair.
    rig.recovery = std::make_shared<LoadEngine>("sherpa", "Parakeet v3", "owner/model");  // same model
    AudioRecorder r(rig.settings());
    Signals sig(r);
    sig_ptr = &sig;
    r.load_model();
    EXPECT_TRUE(go);
    EXPECT_EQ(sig.of("model_downloading"), (std::vector<std::string>{"true", "false"}));
    EXPECT_EQ(sig.of("model_loaded"), std::vector<std::string>{fails ? "false" : "true"});
    // The poller stopped with the download: nothing more arrives.
    const auto n = sig.of("download_progress").size();
    // Four poll intervals of 0.05 s: a poller that was still running would have added to the
    // count.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sig.of("download_progress").size(), n);
  }
}

TEST(FolderMegabytes, CountsRegularFilesOnceAndSkipsLinks) {
  test::TempDir dir;
  namespace fs = std::filesystem;
  const fs::path root = dir.path() / "models--o--m";
  fs::create_directories(root / "blobs");
  fs::create_directories(root / "snapshots" / "abc");
  // Sparse files: the size is what counts, not the disk blocks.
  auto sized = [](const fs::path& p, std::uintmax_t n) {
    std::ofstream(p).close();
    fs::resize_file(p, n);
  };
  // 600,000,000 + 63,000,000 bytes are 663 decimal megabytes. Following the file link would add
  // 600 again, and following the folder link another 663.
  sized(root / "blobs" / "a", 600'000'000);
  sized(root / "blobs" / "b", 63'000'000);
  fs::create_symlink(root / "blobs" / "a", root / "snapshots" / "abc" / "model.onnx");
  fs::create_directory_symlink(root / "blobs", root / "snapshots" / "abc" / "again");
  EXPECT_DOUBLE_EQ(folder_megabytes(root.string()), 663.0);
  // A folder that doesn't exist yet counts as 0 and is not an error, as can happen when a download
  // has only just begun.
  EXPECT_EQ(folder_megabytes((dir.path() / "missing").string()), 0.0);
  EXPECT_EQ(folder_megabytes(""), 0.0);
}

TEST(AudioRecorder, DeviceModelAndStreamingCadenceRebuildTheEngine) {
  Rig rig;
  AudioRecorder r(rig.settings());
  // A refused device leaves the earlier override in place, which the next check confirms.
  EXPECT_FALSE(r.set_device("gpu"));  // no GPU provider here
  EXPECT_EQ(r.device_override(), "");
  rig.gpu_provider = "cuda";
  EXPECT_TRUE(r.set_device("gpu"));
  EXPECT_EQ(r.device_override(), "gpu");
  EXPECT_TRUE(r.set_device("cpu"));
  EXPECT_EQ(r.device_override(), "cpu");
  EXPECT_TRUE(r.set_device(""));
  EXPECT_EQ(r.device_override(), "");

  r.set_model("whisper-small");
  EXPECT_EQ(r.speech_model(), "whisper-small");
  {
    // The lock sits in its own block because make_engine takes the same mutex. Holding it across
    // set_model() would deadlock.
    std::lock_guard lock(rig.mu);
    EXPECT_EQ(rig.built.back(), "whisper-small");
    rig.live = util::Json{{"cadence", "streaming"}, {"caption", false}, {"endpoint_ms", 700}};
    rig.language = "de";
  }
  r.set_model("parakeet-tdt-0.6b-v3");  // no streaming model speaks German: kept
  {
    std::lock_guard lock(rig.mu);
    EXPECT_EQ(rig.built.back(), "parakeet-tdt-0.6b-v3");
    rig.language = "en";
    rig.cores = 4;
  }
  r.set_model("parakeet-tdt-0.6b-v3");
  {
    std::lock_guard lock(rig.mu);
    // The same request as before now builds a different engine, since the language has a streaming
    // model. The user's choice, checked below, stays as it was.
    EXPECT_EQ(rig.built.back(), "streaming-zipformer-en");
  }
  EXPECT_EQ(r.speech_model(), "parakeet-tdt-0.6b-v3");
}

TEST(AudioRecorder, LanguageCaptureContextAndBiasTermsReachTheEngine) {
  Rig rig;
  rig.foreground = winsys::AppIdentity{"x11", "gedit", "Text Editor", "", "", "notes.txt", 42};
  rig.language = "fr";
  auto r = rig.loaded();
  Signals sig(*r);
  start_take(rig, *r);
  // The foreground application is captured when the take starts, so it can be read while
  // recording.
  EXPECT_EQ(r->_capture_ctx(), rig.foreground);
  rig.mic->deliver(LOUD);
  finish_take(*r, sig);
  EXPECT_EQ(rig.engine->languages(), std::vector<std::string>{"fr"});
  EXPECT_EQ(r->last_language(), "fr");
  {
    std::lock_guard lock(rig.mu);
    // Changed between two takes without reloading the model: the language is asked for again for
    // the new take.
    rig.language = "";
  }
  start_take(rig, *r);
  rig.mic->deliver(LOUD);
  finish_take(*r, sig, 2);
  EXPECT_EQ(r->last_language(), "");  // the fake reports the code it was asked for
  r->set_bias_terms({"Veltrin"});      // the default engine ignores terms; nothing breaks
}

TEST(AudioRecorder, DestroyingWithWorkInFlightLetsTheDecodeEndAndEmitsNothingMore) {
  Rig rig;
  auto r = rig.loaded();
  Signals sig(*r);
  start_take(rig, *r);
  rig.mic->deliver(LOUD);
  rig.engine->hold();
  r->stop_recording();
  ASSERT_TRUE(rig.engine->wait_calls(1, 5.0));
  std::atomic<bool> destroyed{false};
  // Destruction has to wait for the held decode, so it runs on a thread of its own. On the test's
  // thread, reset() would block before release() could be reached.
  std::thread destroyer([&] {
    r.reset();
    destroyed = true;
  });
  // The decode under way is let finish; nothing reaches the destroyed recorder's signals.
  EXPECT_FALSE(wait_until([&] { return destroyed.load(); }, 0.3));
  rig.engine->release();
  destroyer.join();
  EXPECT_TRUE(sig.of("transcription_ready").empty());
  // The rig's own pointer is the one left, so the recorder and its threads have let go of the
  // engine.
  EXPECT_EQ(rig.engine.use_count(), 1);  // no worker kept the engine alive

  // A take still recording at destruction (the quit path) closes the stream, decodes nothing.
  Rig rig2;
  auto r2 = rig2.loaded();
  start_take(rig2, *r2);
  rig2.mic->deliver(LOUD);
  r2.reset();
  // Checked right after reset() with no wait, so the stream has to be closed by the time the
  // destructor returns.
  EXPECT_FALSE(rig2.mic->is_open());
  EXPECT_EQ(rig2.engine->calls(), 0);
}

}  // namespace
}  // namespace vv::stt
