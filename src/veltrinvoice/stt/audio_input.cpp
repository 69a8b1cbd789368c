#include "veltrinvoice/stt/audio_input.h"

#include <portaudio.h>

#if defined(__linux__)
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#endif

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "veltrinvoice/core/logging_setup.h"

namespace vv::stt {

AudioInputStream::~AudioInputStream() = default;
AudioBackend::~AudioBackend() = default;

namespace {

// PortAudio's stream management is not meant to be called from several threads at once; a
// record thread that outlived its take may still be closing while the next take opens.
std::mutex& pa_mutex() {
  static std::mutex m;
  return m;
}

std::string status_text(PaStreamCallbackFlags flags) {
  static const std::pair<PaStreamCallbackFlags, const char*> names[] = {
      {paInputUnderflow, "input underflow"}, {paInputOverflow, "input overflow"},
      {paOutputUnderflow, "output underflow"}, {paOutputOverflow, "output overflow"},
      {paPrimingOutput, "priming output"}};
  std::string out;
  for (const auto& [bit, name] : names) {
    if (!(flags & bit)) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out.empty() && flags ? "status " + std::to_string(flags) : out;
}

class PortAudioStream final : public AudioInputStream {
 public:
  PortAudioStream(const InputFormat& format, AudioBlockCallback callback)
      : callback_(std::move(callback)), channels_(format.channels) {
    std::lock_guard lock(pa_mutex());
    const PaDeviceIndex device = Pa_GetDefaultInputDevice();
    if (device == paNoDevice) throw AudioInputError("no default input device");
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (!info) throw AudioInputError("the default input device can't be queried");
    PaStreamParameters params{};
    params.device = device;
    params.channelCount = format.channels;
    params.sampleFormat = paFloat32;
    params.suggestedLatency = format.high_latency ? info->defaultHighInputLatency : info->defaultLowInputLatency;
    PaError err = Pa_OpenStream(&stream_, &params, nullptr, format.sample_rate, format.frames_per_block, paNoFlag,
                                &PortAudioStream::on_audio, this);
    if (err != paNoError) {
      stream_ = nullptr;
      throw AudioInputError(std::string("Error opening InputStream: ") + Pa_GetErrorText(err));
    }
    err = Pa_StartStream(stream_);
    if (err != paNoError) {
      Pa_CloseStream(stream_);
      stream_ = nullptr;
      throw AudioInputError(std::string("Error starting stream: ") + Pa_GetErrorText(err));
    }
  }

  ~PortAudioStream() override {
    std::lock_guard lock(pa_mutex());
    if (!stream_) return;
    Pa_StopStream(stream_);  // waits for the callback thread: no callback runs after this
    Pa_CloseStream(stream_);
  }

  std::string failure() override {
    if (!stream_) return "stream is not open";
    if (callback_failed_.load()) return "the audio callback failed";
    const PaError active = Pa_IsStreamActive(stream_);
    if (active == 1) return {};
    if (active < 0) return Pa_GetErrorText(active);
    return "the input stream stopped";
  }

 private:
  static int on_audio(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags flags, void* user) {
    auto* self = static_cast<PortAudioStream*>(user);
    try {
      const std::size_t count = input ? frames * static_cast<std::size_t>(self->channels_) : 0;
      if (input) {
        self->callback_(std::span<const float>(static_cast<const float*>(input), count), status_text(flags));
      } else {
        // No input buffer for this block (a glitch): hand over silence so time keeps its pace.
        self->silence_.assign(frames * static_cast<std::size_t>(self->channels_), 0.0f);
        self->callback_(self->silence_, flags ? status_text(flags) : "input underflow");
      }
    } catch (...) {
      self->callback_failed_ = true;
      return paAbort;
    }
    return paContinue;
  }

  AudioBlockCallback callback_;
  int channels_;
  PaStream* stream_ = nullptr;
  std::vector<float> silence_;
  std::atomic<bool> callback_failed_{false};
};

class PortAudioBackend final : public AudioBackend {
 public:
  std::unique_ptr<AudioInputStream> open_default_input(const InputFormat& format,
                                                       AudioBlockCallback callback) override {
    return std::make_unique<PortAudioStream>(format, std::move(callback));
  }
  // PortAudio stays initialised for the life of the process, as the probe loaded it once.
};

#if defined(__linux__)
// ALSA and JACK write to standard error whatever they try while PortAudio looks for devices:
// on a machine without a sound card that is dozens of lines per start and per opened stream.
// They are diagnostics, not failures of ours; what really failed reaches the log as warnings
// from PortAudio's return codes.
void alsa_message(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt ? fmt : "", args);
  va_end(args);
  std::string message = std::string("ALSA lib ") + (file ? file : "?") + ":" + std::to_string(line) + ":(" +
                        (function ? function : "?") + ") " + text;
  if (err) message += std::string(": ") + snd_strerror(err);
  log(message, "debug");
}

void jack_message(const char* text) { log(std::string("JACK: ") + (text ? text : ""), "debug"); }

// JACK is reached only through PortAudio, which may be built without it: look its setters up
// in what is already loaded instead of linking it.
void route_library_chatter() {
  snd_lib_error_set_handler(&alsa_message);
  using Setter = void (*)(void (*)(const char*));
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
    if (auto set = reinterpret_cast<Setter>(::dlsym(RTLD_DEFAULT, name))) set(&jack_message);
}
#else
void route_library_chatter() {}
#endif

int input_device_count() {
  int inputs = 0;
  const PaDeviceIndex n = Pa_GetDeviceCount();
  for (PaDeviceIndex i = 0; i < n; ++i)
    if (const PaDeviceInfo* info = Pa_GetDeviceInfo(i); info && info->maxInputChannels > 0) ++inputs;
  return inputs;
}

}  // namespace

AudioBackendProbe probe_audio_backend() {
  static const AudioBackendProbe probe = [] {
    AudioBackendProbe p;
    std::lock_guard lock(pa_mutex());
    route_library_chatter();
    // PortAudio only looks for a JACK server; it must never start one (that takes seconds and
    // leaves a daemon behind). The variable is ours only for this call, so programs the app
    // starts later see the environment the user gave it.
    const bool set_no_start = std::getenv("JACK_NO_START_SERVER") == nullptr;
    if (set_no_start) ::setenv("JACK_NO_START_SERVER", "1", 0);
    const PaError err = Pa_Initialize();
    if (set_no_start) ::unsetenv("JACK_NO_START_SERVER");
    if (err != paNoError) {
      p.error = Pa_GetErrorText(err);
      log("Audio backend unavailable: " + p.error, "warning");
      return p;
    }
    p.backend = std::make_shared<PortAudioBackend>();
    const int inputs = input_device_count();
    if (inputs == 0) log("No audio input device found — recording needs a microphone", "warning");
    else log("Audio input devices: " + std::to_string(inputs), "debug");
    return p;
  }();
  return probe;
}

}  // namespace vv::stt
