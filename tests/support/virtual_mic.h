#pragma once
// A real microphone for tests on a machine without a sound card: scripts/virtual-mic.sh starts
// a private PulseAudio daemon with a null sink, and this process's audio (ALSA's default
// device, which PortAudio records from) is pointed at the sink's monitor. Sound played into
// the sink is what the microphone hears, in real time. Construct it before the first use of
// PortAudio in the process.
#include <filesystem>
#include <string>

#include "support/test_env.h"

namespace vv::test {

class VirtualMic {
 public:
  VirtualMic();
  ~VirtualMic();  // stops the daemon by its PID
  VirtualMic(const VirtualMic&) = delete;
  VirtualMic& operator=(const VirtualMic&) = delete;

  // False (with the reason) when the daemon can't run here; tests then skip.
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

  // Plays a sound file into the microphone and returns when it has been played.
  bool play(const std::filesystem::path& sound);
  // A recording client is connected to the microphone (a stream is open).
  bool has_recording_client();
  // Writes `seconds` of digital silence as a 16 kHz mono WAV file.
  static void write_silence_wav(const std::filesystem::path& path, double seconds);

 private:
  TempDir dir_;
  bool ok_ = false;
  std::string why_;
  util::Environ saved_;
};

}  // namespace vv::test
