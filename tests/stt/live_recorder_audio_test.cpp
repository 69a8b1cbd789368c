// Live takes on a real microphone path: PortAudio recording the virtual microphone while
// espeak-ng speech with pauses is played into it. The pause segmenter decodes with the
// generated batch model; the streaming session runs real sherpa-onnx on the generated
// streaming model, installed in a private model-hub cache.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "support/hub_stand_in.h"
#include "support/speech_fixtures.h"
#include "support/test_env.h"
#include "support/virtual_mic.h"
#include "veltrinvoice/net/model_hub.h"
#include "veltrinvoice/stt/audio_recorder.h"
#include "veltrinvoice/stt/sherpa_engine.h"
#include "veltrinvoice/stt/streaming.h"

namespace vv::stt {
namespace {

namespace fs = std::filesystem;

// The local batch engine over the generated CTC model on disk.
class OnDiskBatch : public SherpaOnnxEngine {
 public:
  explicit OnDiskBatch(fs::path folder)
      : SherpaOnnxEngine("tests/word-ctc", SherpaEngineOptions{"Word CTC", "omnilingual", "", {}, "cpu", ""}),
        folder_(std::move(folder)) {}
  bool is_cached() override { return true; }
  void load() override { load_from(folder_); }

 private:
  fs::path folder_;
};

class LiveTakes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mic.ok()) GTEST_SKIP() << mic.why();
    pause = tmp / "pause.wav";
    test::VirtualMic::write_silence_wav(pause, 1.5);
    speech = test::spoken_wav("hello");
  }

  void make_recorder(std::function<EnginePtr()> make) {
    RecorderSettings s = default_recorder_settings();
    s.audio = probe_audio_backend();
    ASSERT_TRUE(s.audio.available()) << s.audio.error;
    ASSERT_TRUE(s.make_live_segmenter) << "live takes have a pause segmenter by default";
    s.builders.make_engine = [make](auto&&...) { return make(); };
    s.builders.default_engine = [make](auto&&...) { return make(); };
    recorder = std::make_unique<AudioRecorder>(std::move(s));
    auto record = [this](const char* name) {
      return [this, name](const QString& t) {
        std::lock_guard lock(mu);
        events.emplace_back(name, t.toStdString());
      };
    };
    QObject::connect(recorder.get(), &AudioRecorder::transcription_ready, record("ready"));
    QObject::connect(recorder.get(), &AudioRecorder::live_segment, record("segment"));
    QObject::connect(recorder.get(), &AudioRecorder::live_partial, record("partial"));
    recorder->load_model();
    ASSERT_TRUE(recorder->model());
  }

  std::vector<std::string> of(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [n, t] : events)
      if (n == name) out.push_back(t);
    return out;
  }

  // Plays "hello", a pause, "hello", a pause and a last "hello" that runs into the stop.
  void speak_three_words() {
    ASSERT_TRUE(mic.play(speech));
    ASSERT_TRUE(mic.play(pause));
    ASSERT_TRUE(mic.play(speech));
    ASSERT_TRUE(mic.play(pause));
    ASSERT_TRUE(mic.play(speech));
  }

  std::string take(bool streaming, const std::function<void()>& while_recording) {
    EXPECT_TRUE(recorder->start_recording(700, streaming));
    EXPECT_TRUE(test::wait_until([&] { return mic.has_recording_client(); }, 10.0)) << "no stream opened";
    while_recording();
    // A moment of quiet lets the device's buffers carry the last word through.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    recorder->stop_recording();
    EXPECT_TRUE(test::wait_until([&] { return !of("ready").empty(); }, 60.0));
    EXPECT_TRUE(test::wait_until([&] { return !recorder->_transcribing(); }, 10.0));
    auto ready = of("ready");
    return ready.empty() ? std::string("<none>") : ready.back();
  }

  test::VirtualMic mic;  // first: the audio environment must exist before PortAudio starts
  test::TempDir tmp;
  fs::path pause, speech;
  std::unique_ptr<AudioRecorder> recorder;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
};

TEST_F(LiveTakes, PausesCutSegmentsWhileTheUserSpeaks) {
  const fs::path model = test::word_ctc_model();
  make_recorder([model] { return std::make_shared<OnDiskBatch>(model); });
  std::size_t segments_before_stop = 0;
  const std::string text = take(false, [&] {
    speak_three_words();
    EXPECT_TRUE(test::wait_until([&] { return of("segment").size() >= 2; }, 10.0));
    segments_before_stop = of("segment").size();
  });
  EXPECT_EQ(segments_before_stop, 2u) << "one segment at each pause, while still recording";
  EXPECT_EQ(of("segment"), (std::vector<std::string>{"hello", "hello", "hello"}));
  EXPECT_EQ(text, "hello hello hello") << "the transcript is the joined segments";
  EXPECT_FALSE(recorder->live_fell_back());
  EXPECT_TRUE(of("partial").empty());
}

class StreamingLiveTakes : public LiveTakes {
 protected:
  void SetUp() override {
    LiveTakes::SetUp();
    if (IsSkipped()) return;
    // The generated model, published on a loopback hub and fetched into a private cache by the
    // real hub client, where the engine looks for it.
    test::HubStandIn hub;
    hub.add_repo_from_dir(repo, test::word_streaming_model());
    hub::HubOptions o;
    o.endpoint = hub.endpoint();
    o.cache_dir = tmp / "hub";
    hub::snapshot_download(repo, {}, o);
    options.hub.cache_dir = tmp / "hub";
    options.provider = "cpu";
    make_recorder([this] {
      auto e = std::make_shared<SherpaStreamingEngine>(repo, options);
      engine = e;
      return e;
    });
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->is_cached());
    ASSERT_NE(engine->recognizer(), nullptr);
  }

  const std::string repo = "tests/word-streaming";
  StreamingEngineOptions options;
  std::shared_ptr<SherpaStreamingEngine> engine;
};

TEST_F(StreamingLiveTakes, CaptionsArriveWordByWordFromTheStreamingEngine) {
  const std::string text = take(true, [&] {
    speak_three_words();
    // The third word has reached the engine once the running text shows it; stopping earlier
    // would cut off audio still on its way through the sound server on a busy machine.
    EXPECT_TRUE(test::wait_until(
        [&] {
          const auto p = of("partial");
          return !p.empty() && p.back() == "hello hello hello";
        },
        10.0));
  });
  auto partials = of("partial");
  ASSERT_FALSE(partials.empty());
  EXPECT_EQ(partials.front(), "hello");
  EXPECT_EQ(partials.back(), "hello hello hello");
  EXPECT_EQ(text, "hello hello hello");
  EXPECT_TRUE(of("segment").empty()) << "a streaming take needs no pause segmenter";
  EXPECT_FALSE(recorder->live_fell_back());
}

TEST_F(StreamingLiveTakes, ASessionThatFailsMidTakeFallsBackToTheWholeTake) {
  // The fifth decoding step of the session breaks; every later one works again, so the
  // recorder's whole-take decode with the same engine succeeds.
  auto steps = std::make_shared<std::atomic<int>>(0);
  engine->recognizer()->set_step_hook([steps] {
    if (++*steps == 5) throw EngineError("decoder broke mid-take");
  });
  const std::string text = take(true, [&] {
    ASSERT_TRUE(mic.play(speech));
    ASSERT_TRUE(mic.play(pause));
    ASSERT_TRUE(mic.play(speech));
  });
  EXPECT_GE(steps->load(), 5);
  EXPECT_TRUE(recorder->live_fell_back());
  EXPECT_EQ(text, "hello hello");
}

}  // namespace
}  // namespace vv::stt
