// The real PortAudio backend on a machine without a sound card (and with no sound server
// reachable): it loads, lists nothing, and opening the default input fails cleanly.
#include "veltrinvoice/stt/audio_input.h"

#include <gtest/gtest.h>
#include <portaudio.h>

#include <cstdlib>

#include "support/fake_engine.h"
#include "support/test_env.h"
#include "veltrinvoice/stt/audio_recorder.h"

namespace vv::stt {
namespace {

// No ~/.asoundrc, no sound server: ALSA sees only the (absent) hardware.
void without_sound_server(const test::TempDir& home) {
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + (home.path() / "no-such-socket").string()).c_str(), 1);
  ::setenv("JACK_NO_START_SERVER", "1", 1);
}

TEST(PortAudioBackend, WithoutDevicesOpeningTheInputFailsWithoutCrashing) {
  test::TempDir home;
  without_sound_server(home);

  AudioBackendProbe probe = probe_audio_backend();
  ASSERT_TRUE(probe.available()) << probe.error;
  EXPECT_TRUE(probe.error.empty());
  if (Pa_GetDeviceCount() > 0) GTEST_SKIP() << "this machine has an audio input device";

  int callbacks = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      auto stream = probe.backend->open_default_input(InputFormat{}, [&](std::span<const float>, const std::string&) {
        ++callbacks;
      });
      FAIL() << "a stream opened without any device";
    } catch (const AudioInputError& e) {
      EXPECT_STREQ(e.what(), "no default input device");
    }
  }
  EXPECT_EQ(callbacks, 0);
  // The probe runs once per process.
  EXPECT_EQ(probe_audio_backend().backend, probe.backend);
}

TEST(PortAudioBackend, RecorderWithoutDevicesReportsTheInputFailureAndEmitsAnEmptyTake) {
  test::TempDir home;
  without_sound_server(home);
  RecorderSettings s = default_recorder_settings();
  ASSERT_TRUE(s.audio.available()) << s.audio.error;
  if (Pa_GetDeviceCount() > 0) GTEST_SKIP() << "this machine has an audio input device";
  auto engine = std::make_shared<test::FakeEngine>();
  s.builders.make_engine = [engine](auto&&...) { return engine; };
  AudioRecorder r(std::move(s));
  std::mutex mu;
  std::vector<std::string> issues, ready;
  QObject::connect(&r, &AudioRecorder::capture_issue, [&](const QString& t) {
    std::lock_guard lock(mu);
    issues.push_back(t.toStdString());
  });
  QObject::connect(&r, &AudioRecorder::transcription_ready, [&](const QString& t) {
    std::lock_guard lock(mu);
    ready.push_back(t.toStdString());
  });
  r.load_model();
  ASSERT_TRUE(r.model());
  for (int take = 1; take <= 2; ++take) {
    ASSERT_TRUE(r.start_recording(take == 2 ? 700 : 0));
    ASSERT_TRUE(test::wait_until([&] { std::lock_guard l(mu); return issues.size() >= static_cast<size_t>(take); }, 10));
    r.stop_recording();
    ASSERT_TRUE(test::wait_until([&] { std::lock_guard l(mu); return ready.size() >= static_cast<size_t>(take); }, 10));
    ASSERT_TRUE(test::wait_until([&] { return !r._transcribing(); }, 10));
  }
  EXPECT_EQ(issues, std::vector<std::string>(2, MSG_INPUT_FAILED));
  EXPECT_EQ(ready, std::vector<std::string>(2, ""));
  EXPECT_EQ(engine->calls(), 0);
}

}  // namespace
}  // namespace vv::stt
