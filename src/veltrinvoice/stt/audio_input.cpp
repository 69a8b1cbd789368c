#include "veltrinvoice/stt/audio_input.h"

#include <portaudio.h>

#include <atomic>
#include <mutex>
#include <vector>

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

}  // namespace

AudioBackendProbe probe_audio_backend() {
  static const AudioBackendProbe probe = [] {
    AudioBackendProbe p;
    std::lock_guard lock(pa_mutex());
    const PaError err = Pa_Initialize();
    if (err != paNoError) {
      p.error = Pa_GetErrorText(err);
      return p;
    }
    p.backend = std::make_shared<PortAudioBackend>();
    return p;
  }();
  return probe;
}

}  // namespace vv::stt
