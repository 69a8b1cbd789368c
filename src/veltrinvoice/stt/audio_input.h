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

// Initialises PortAudio (once per process; later calls return the same result).
AudioBackendProbe probe_audio_backend();

}  // namespace vv::stt
