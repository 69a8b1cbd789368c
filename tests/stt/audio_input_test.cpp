// The real PortAudio backend on a machine without a sound card (and with no sound server
// reachable): it loads, lists nothing, and opening the default input fails cleanly.
#include "veltrinvoice/stt/audio_input.h"

#include <gtest/gtest.h>
#include <portaudio.h>

#include <cstdlib>

#include "support/test_env.h"

namespace vv::stt {
namespace {

TEST(PortAudioBackend, WithoutDevicesOpeningTheInputFailsWithoutCrashing) {
  // No ~/.asoundrc, no sound server: ALSA sees only the (absent) hardware.
  test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + (home.path() / "no-such-socket").string()).c_str(), 1);
  ::setenv("JACK_NO_START_SERVER", "1", 1);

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

}  // namespace
}  // namespace vv::stt
