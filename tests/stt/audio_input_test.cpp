// The real PortAudio backend on a machine without a sound card (and with no sound server
// reachable): it loads, lists nothing, keeps the sound libraries' chatter off the console, and
// opening the default input fails cleanly.
#include "veltrinvoice/stt/audio_input.h"

#include <gtest/gtest.h>
#include <alsa/asoundlib.h>
#include <portaudio.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/fake_engine.h"
#include "support/log_files.h"
#include "support/test_env.h"
#include "veltrinvoice/core/logging_setup.h"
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

// ALSA and JACK print what they try while PortAudio looks for devices (dozens of lines without
// a sound card). A fresh process, as the probe runs once per process; its default device is a
// sound server that isn't there, so ALSA has something to say even on a machine with a card.
TEST(PortAudioBackend, TheSoundLibrariesChatterGoesToTheDebugLogAndNotToTheConsole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int code = 0;
        {
          test::TempDir home;
          without_sound_server(home);
          test::write_text(home.path() / ".asoundrc", "pcm.!default { type pulse }\nctl.!default { type pulse }\n");
          ::unsetenv("JACK_NO_START_SERVER");
          std::filesystem::create_directories(home.path() / "logs");
          vv::detail::init_logging_at(home.path() / "logs", false);
          const int console = ::open((home.path() / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          const int saved = ::dup(2);
          ::dup2(console, 2);
          const AudioBackendProbe probe = probe_audio_backend();
          ::dup2(saved, 2);
          ::close(console);
          const std::string printed = test::read_text(home.path() / "stderr.txt");
          if (!probe.available()) code = 2;
          // Set only while PortAudio starts: programs the app runs later don't inherit it.
          if (std::getenv("JACK_NO_START_SERVER")) code = 3;
          if (printed.find("ALSA lib") != std::string::npos || printed.find("jack") != std::string::npos ||
              printed.find("JACK") != std::string::npos) {
            std::fprintf(stderr, "printed on the console:\n%s", printed.c_str());
            code = 4;
          }
          const auto logs = test::session_logs(home.path() / "logs");
          const std::string text = logs.empty() ? std::string() : test::read_text(logs[0]);
          const std::string debug_line = test::LOG_STAMP + R"( \[DEBUG   \] \[MainThread\] ALSA lib .+)";
          if (test::find_line(test::split_lines(text), debug_line) < 0) {
            std::fprintf(stderr, "the session log:\n%s", text.c_str());
            code = 5;
          }
        }
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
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

TEST(PortAudioBackend, RecorderWithoutDevicesEndsEachTakeAtOnceWithTheNoMicrophoneMessage) {
  test::TempDir home;
  without_sound_server(home);
  ASSERT_TRUE(probe_audio_backend().available()) << probe_audio_backend().error;
  if (Pa_GetDeviceCount() > 0) GTEST_SKIP() << "this machine has an audio input device";
  // The recorder takes the probe's answer at its first take, not when it is built.
  RecorderSettings s = default_recorder_settings();
  EXPECT_FALSE(s.audio.available());
  ASSERT_TRUE(s.await_audio);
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
    // No click ends it: the take is over as soon as the input can't be opened.
    ASSERT_TRUE(test::wait_until([&] { std::lock_guard l(mu); return ready.size() >= static_cast<size_t>(take); }, 10));
    EXPECT_FALSE(r.is_recording());
    EXPECT_FALSE(r._transcribing());
  }
  EXPECT_EQ(issues, std::vector<std::string>(2, MSG_NO_MICROPHONE));
  EXPECT_EQ(ready, std::vector<std::string>(2, ""));
  EXPECT_EQ(engine->calls(), 0);
}

// ---- What the probe loads ------------------------------------------------------------------

std::vector<std::string> pcm_ids(snd_config_t* top) {
  std::vector<std::string> ids;
  snd_config_t* pcms = nullptr;
  if (snd_config_search(top, "pcm", &pcms) < 0) return ids;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, pcms) {
    const char* id = nullptr;
    if (snd_config_get_id(snd_config_iterator_entry(i), &id) >= 0) ids.emplace_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(AudioProbeListing, PluginDevicesTheDefaultDoesNotNameAreLeftOut) {
  const std::string plugins =
      "pcm.hw { type hw card 0 }\n"
      "pcm.dmix { type dmix ipc_key 1 slave.pcm \"hw\" }\n"
      "pcm.jack { type jack playback_ports { 0 x } }\n"
      "pcm.a52 { type a52 card 0 }\n"
      "pcm.upmix { type upmix slave.pcm \"jack\" }\n"
      "pcm.pulse { type pulse }\n"
      "pcm.front { @args [ CARD ] @args.CARD { type string } type hw card $CARD }\n";
  struct Case {
    const char* what;
    std::string default_pcm;
    std::vector<std::string> kept;
  } cases[] = {
      {"no default of its own", "", {"dmix", "front", "hw"}},
      {"the sound server", "pcm.!default { type pulse }\n", {"default", "dmix", "front", "hw", "pulse"}},
      {"a chain through two plugins", "pcm.!default { type plug slave.pcm \"upmix\" }\n",
       {"default", "dmix", "front", "hw", "jack", "upmix"}},
      {"capture and playback apart", "pcm.!default { type asym capture.pcm \"dmix\" playback.pcm \"plug:a52\" }\n",
       {"a52", "default", "dmix", "front", "hw"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = plugins + c.default_pcm;
    snd_config_t* top = nullptr;
    ASSERT_GE(snd_config_top(&top), 0);
    snd_input_t* in = nullptr;
    ASSERT_GE(snd_input_buffer_open(&in, text.data(), static_cast<ssize_t>(text.size())), 0);
    ASSERT_GE(snd_config_load(top, in), 0);
    snd_input_close(in);
    const std::vector<std::string> dropped = detail::drop_unused_plugin_pcms(top);
    EXPECT_EQ(pcm_ids(top), c.kept);
    EXPECT_EQ(dropped.size() + c.kept.size(), 7u + (c.default_pcm.empty() ? 0 : 1));
    snd_config_delete(top);
  }
  EXPECT_TRUE(detail::drop_unused_plugin_pcms(nullptr).empty());
}

// The shared objects this process has mapped, one path per line.
std::string mapped_files() {
  std::ifstream maps("/proc/self/maps");
  std::string line, out;
  while (std::getline(maps, line))
    if (auto slash = line.find('/'); slash != std::string::npos) out += line.substr(slash) + "\n";
  return out;
}

// In a fresh process each (the probe runs once per process), on a worker thread as the app
// starts it: nothing is loaded for devices PortAudio would only have listed, and without a JACK
// server libjack is not asked to look for one. (That the default device still records is the
// virtual microphone's tests: ALSA's default there is the sound server's plugin.)
TEST(AudioProbeListing, TheBackgroundProbeLoadsOnlyWhatTheDefaultDeviceNeeds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool default_is_pulse : {false, true}) {
    SCOPED_TRACE(default_is_pulse ? "default: the sound server" : "default: the sound card");
    EXPECT_EXIT(
        {
          int code = 0;
          {
            test::TempDir home;
            without_sound_server(home);
            ::unsetenv("JACK_NO_START_SERVER");
            if (default_is_pulse) test::write_text(home.path() / ".asoundrc", "pcm.!default { type pulse }\n");
            start_audio_probe();
            const AudioBackendProbe probe = probe_audio_backend();
            finish_audio_probe();
            const std::string maps = mapped_files();
            if (!probe.available()) code = 2;
            for (const char* unwanted : {"libasound_module_pcm_a52", "libasound_module_pcm_jack", "libavcodec",
                                          "libasound_module_pcm_upmix", "libasound_module_pcm_usb_stream", "jack_db"})
              if (maps.find(unwanted) != std::string::npos) {
                std::fprintf(stderr, "mapped: %s\n", unwanted);
                code = 3;
              }
          }
          std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace vv::stt
