// The recorder on a real microphone path: PortAudio recording the virtual microphone's
// PulseAudio source while espeak-ng speech is played into it, decoded by a generated
// sherpa-onnx model that hears every spoken stretch as its one word.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/speech_fixtures.h"
#include "support/test_env.h"
#include "support/virtual_mic.h"
#include "veltrinvoice/stt/audio_recorder.h"
#include "veltrinvoice/stt/sherpa_engine.h"

namespace vv::stt {
namespace {

// The local batch engine over a model folder that is already on disk.
class OnDiskEngine : public SherpaOnnxEngine {
 public:
  explicit OnDiskEngine(std::filesystem::path folder)
      : SherpaOnnxEngine("tests/word-ctc", SherpaEngineOptions{"Word CTC", "omnilingual", "", {}, "cpu", ""}),
        folder_(std::move(folder)) {}
  bool is_cached() override { return true; }
  void load() override { load_from(folder_); }

 private:
  std::filesystem::path folder_;
};

class RealMicrophone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mic.ok()) GTEST_SKIP() << mic.why();
    RecorderSettings s = default_recorder_settings();
    s.audio = probe_audio_backend();
    ASSERT_TRUE(s.audio.available()) << s.audio.error;
    const auto model = test::word_ctc_model();
    s.builders.make_engine = [model](auto&&...) { return std::make_shared<OnDiskEngine>(model); };
    s.builders.default_engine = [model](auto&&...) { return std::make_shared<OnDiskEngine>(model); };
    recorder = std::make_unique<AudioRecorder>(std::move(s));
    QObject::connect(recorder.get(), &AudioRecorder::transcription_ready, [this](const QString& t) {
      std::lock_guard lock(mu);
      transcripts.push_back(t.toStdString());
    });
    QObject::connect(recorder.get(), &AudioRecorder::capture_issue, [this](const QString& t) {
      std::lock_guard lock(mu);
      issues.push_back(t.toStdString());
    });
    recorder->load_model();
    ASSERT_TRUE(recorder->model());
  }

  // Starts a take and waits until the recording stream is connected to the microphone.
  void start() {
    ASSERT_TRUE(recorder->start_recording());
    ASSERT_TRUE(test::wait_until([&] { return mic.has_recording_client(); }, 10.0)) << "no stream opened";
  }
  std::string stop_and_transcribe() {
    const std::size_t before = count();
    recorder->stop_recording();
    EXPECT_TRUE(test::wait_until([&] { return count() > before; }, 30.0));
    EXPECT_TRUE(test::wait_until([&] { return !recorder->_transcribing(); }, 10.0));
    std::lock_guard lock(mu);
    return transcripts.empty() ? std::string("<none>") : transcripts.back();
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return transcripts.size();
  }

  test::VirtualMic mic;  // first: the audio environment must exist before PortAudio starts
  test::TempDir tmp;
  std::unique_ptr<AudioRecorder> recorder;
  std::mutex mu;
  std::vector<std::string> transcripts, issues;
};

TEST_F(RealMicrophone, SpeechIsTranscribedAndTheLevelRisesThenFalls) {
  const auto speech = test::spoken_wav("hello");
  start();
  EXPECT_EQ(recorder->level(), 0.0f);
  std::atomic<bool> playing{true};
  std::atomic<float> peak{0.0f};
  std::thread meter([&] {
    while (playing) {
      peak = std::max(peak.load(), recorder->level());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  ASSERT_TRUE(mic.play(speech));
  // The device delivers in large buffers: wait for the meter to see the speech, then for it to
  // settle back once silence follows.
  EXPECT_TRUE(test::wait_until([&] { return peak.load() > 0.5f; }, 5.0)) << "peak " << peak.load();
  playing = false;
  meter.join();
  EXPECT_TRUE(test::wait_until([&] { return recorder->level() < 0.05f; }, 5.0)) << recorder->level();
  EXPECT_EQ(stop_and_transcribe(), test::TEST_MODEL_WORD);
  std::lock_guard lock(mu);
  EXPECT_TRUE(issues.empty()) << issues.front();
}

TEST_F(RealMicrophone, SilentTakeGivesAnEmptyTranscript) {
  const auto quiet = tmp / "silence.wav";
  test::VirtualMic::write_silence_wav(quiet, 1.5);
  start();
  ASSERT_TRUE(mic.play(quiet));  // a second and a half of real-time silence
  EXPECT_LT(recorder->level(), 0.05f);
  EXPECT_EQ(stop_and_transcribe(), "");
  // Back-to-back takes reopen the device each time.
  const auto speech = test::spoken_wav("hello");
  start();
  ASSERT_TRUE(mic.play(speech));
  ASSERT_TRUE(mic.play(quiet));  // lets the device's buffers carry the whole word through
  EXPECT_EQ(stop_and_transcribe(), test::TEST_MODEL_WORD);
}

}  // namespace
}  // namespace vv::stt
