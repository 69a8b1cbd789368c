#pragma once
// The microphone seen by the recorder: an audio backend that opens the default input device and
// calls back once per captured block on its own thread. The real backend is PortAudio; tests put
// a scripted source in its place.
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vv::stt {

// Raised when the input can't be opened or started.
class AudioInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct InputFormat {
  int sample_rate = 16000;
  int channels = 1;
  unsigned long frames_per_block = 1024;  // 64 ms at 16 kHz
  bool high_latency = true;               // the device's "high" latency: fewer overflows
};

// Called on the audio thread once per block: the samples (frames × channels, 32-bit float) and
// the stream's status for that block, empty when nothing went wrong ("input overflow", ...).
using AudioBlockCallback = std::function<void(std::span<const float> samples, const std::string& status)>;

// A started input stream; destroying it stops and closes it.
class AudioInputStream {
 public:
  virtual ~AudioInputStream();
  // Why the stream stopped delivering on its own (device lost, host error), or empty while it
  // runs. Polled by the record thread.
  virtual std::string failure() = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend();
  // Opens and starts the system's default input device in `format`. Throws AudioInputError.
  virtual std::unique_ptr<AudioInputStream> open_default_input(const InputFormat& format,
                                                               AudioBlockCallback callback) = 0;
};

// The result of loading the audio library once at start-up: a backend, or why there is none.
struct AudioBackendProbe {
  std::shared_ptr<AudioBackend> backend;
  std::string error;
  bool available() const { return backend != nullptr; }
};

// Initialises PortAudio (once per process; later calls return the same result). While a probe
// started by start_audio_probe still runs, this waits for its answer.
AudioBackendProbe probe_audio_backend();

// Runs the probe on a worker thread, so that start-up never waits for the sound libraries (they
// take tens of milliseconds to look for devices). Later calls do nothing.
void start_audio_probe();
// Waits for a probe started in the background to end; the app calls it before logging stops,
// as the probe logs what it found.
void finish_audio_probe();

namespace detail {
// Before PortAudio lists ALSA's devices: removes from the PCM definitions of `config` (ALSA's
// configuration tree, the `snd_config_t` of alsa/asoundlib.h) those served by a plugin module
// (jack, a52, upmix, pulse, ...) that the default device does not name. PortAudio would open
// each of them only to list it, loading the module and what it links (libavcodec for a52); the
// app records from the default device alone. Returns the ids removed. Linux only.
std::vector<std::string> drop_unused_plugin_pcms(void* config);
}  // namespace detail

}  // namespace vv::stt
