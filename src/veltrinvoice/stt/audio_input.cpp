#include "veltrinvoice/stt/audio_input.h"

#include <portaudio.h>

#if defined(__linux__)
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/stt/audio_libraries.h"
#include "veltrinvoice/util/thread.h"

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

namespace {

#if defined(__linux__)
// Set on the probe's thread while PortAudio lists devices; read by jack_client_open below.
thread_local bool t_listing = false;
thread_local bool t_skip_jack_host = false;

// Whether a JACK server may be running for this user: jackd2 listens on a socket named
// jack_<server>_<uid>_<n> in /dev/shm, jackd1 keeps a folder jack-<uid> there. When the folder
// can't be read the answer is yes, so that JACK is never ruled out on a guess.
bool jack_server_may_run() {
  namespace fs = std::filesystem;
  const std::string own = "jack-" + std::to_string(::getuid());
  std::error_code ec;
  fs::directory_iterator it("/dev/shm", ec);
  if (ec) return true;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name == own) return true;
    std::error_code type_ec;
    if (name.rfind("jack_", 0) == 0 && entry.is_socket(type_ec)) return true;
  }
  return false;
}

// ALSA's plugin devices that the default device does not use are left out of PortAudio's list.
void trim_alsa_listing() {
  if (snd_config_update() < 0 || !alsa_config_tree()) return;
  const std::vector<std::string> dropped = detail::drop_unused_plugin_pcms(alsa_config_tree());
  if (dropped.empty()) return;
  std::string names;
  for (const auto& id : dropped) names += (names.empty() ? "" : ", ") + id;
  log("Audio devices not listed (ALSA plugins the default device does not use): " + names, "debug");
}
#else
void trim_alsa_listing() {}
#endif

AudioBackendProbe run_probe() {
  AudioBackendProbe p;
  std::lock_guard lock(pa_mutex());
#if defined(__linux__)
  open_sound_libraries();  // JACK's message setters are looked up by name
#endif
  route_library_chatter();
  trim_alsa_listing();
#if defined(__linux__)
  // Without a JACK server, PortAudio's JACK host finds nothing; asking libjack to find that out
  // costs a Berkeley DB in /dev/shm, a thread and a few milliseconds.
  t_skip_jack_host = !jack_server_may_run();
  t_listing = true;
#endif
  const PaError err = Pa_Initialize();
#if defined(__linux__)
  t_listing = false;
#endif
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
}

struct BackgroundProbe {
  std::mutex mu;
  bool started = false;
  std::thread worker;
  ~BackgroundProbe() {
    if (worker.joinable()) worker.join();
  }
};

BackgroundProbe& background_probe() {
  static BackgroundProbe b;
  return b;
}

}  // namespace

AudioBackendProbe probe_audio_backend() {
  // Callers that come while the background probe runs wait here for its answer.
  static const AudioBackendProbe probe = run_probe();
  return probe;
}

void start_audio_probe() {
  BackgroundProbe& b = background_probe();
  std::lock_guard lock(b.mu);
  if (b.started) return;
  b.started = true;
  b.worker = std::thread([] { util::detail::run_named("AudioProbe", [] { (void)probe_audio_backend(); }); });
}

void finish_audio_probe() {
  BackgroundProbe& b = background_probe();
  std::lock_guard lock(b.mu);
  if (b.worker.joinable()) b.worker.join();
}

namespace detail {

#if defined(__linux__)
namespace {

// The PCM types alsa-lib has built in; every other type is a module loaded from disk.
bool builtin_pcm_type(std::string_view type) {
  static const std::set<std::string_view> builtin{
      "adpcm", "alaw",  "asym", "copy",  "dmix",   "dshare", "dsnoop", "empty",   "file",      "hooks",
      "hw",    "iec958", "ladspa", "lfloat", "linear", "meter", "mulaw", "multi", "null",   "plug",
      "rate",  "route", "share", "shm",   "softvol", "mmap_emul"};
  return builtin.count(type) > 0;
}

// Every word in the strings under `node` (device names such as "plug:jack" give "plug" and
// "jack"): whatever a definition might refer to by name.
void collect_words(snd_config_t* node, std::set<std::string>& words) {
  if (snd_config_get_type(node) == SND_CONFIG_TYPE_COMPOUND) {
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, node) collect_words(snd_config_iterator_entry(i), words);
    return;
  }
  if (snd_config_get_type(node) != SND_CONFIG_TYPE_STRING) return;
  const char* text = nullptr;
  if (snd_config_get_string(node, &text) < 0 || !text) return;
  std::string word;
  for (const char* c = text;; ++c) {
    const bool part = *c && (std::isalnum(static_cast<unsigned char>(*c)) || *c == '_' || *c == '-');
    if (part) {
      word += *c;
      continue;
    }
    if (!word.empty()) words.insert(word);
    word.clear();
    if (!*c) break;
  }
}

}  // namespace

std::vector<std::string> drop_unused_plugin_pcms(void* config) {
  auto* top = static_cast<snd_config_t*>(config);
  snd_config_t* pcms = nullptr;
  if (!top || snd_config_search(top, "pcm", &pcms) < 0 || snd_config_get_type(pcms) != SND_CONFIG_TYPE_COMPOUND)
    return {};
  // The default device, whatever it names, and whatever those name in turn.
  std::set<std::string> needed{"default"};
  std::vector<std::string> todo{"default"};
  while (!todo.empty()) {
    const std::string id = todo.back();
    todo.pop_back();
    snd_config_t* node = nullptr;
    if (snd_config_search(pcms, id.c_str(), &node) < 0) continue;
    std::set<std::string> words;
    collect_words(node, words);
    for (const auto& w : words)
      if (needed.insert(w).second) todo.push_back(w);
  }
  std::vector<snd_config_t*> doomed;
  std::vector<std::string> ids;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, pcms) {
    snd_config_t* node = snd_config_iterator_entry(i);
    const char* id = nullptr;
    if (snd_config_get_id(node, &id) < 0 || !id || needed.count(id)) continue;
    if (snd_config_get_type(node) != SND_CONFIG_TYPE_COMPOUND) continue;
    snd_config_t* type_node = nullptr;
    const char* type = nullptr;
    if (snd_config_search(node, "type", &type_node) < 0 || snd_config_get_string(type_node, &type) < 0 || !type)
      continue;
    if (builtin_pcm_type(type)) continue;
    doomed.push_back(node);
    ids.emplace_back(id);
  }
  for (snd_config_t* node : doomed) snd_config_delete(node);
  return ids;
}
#else
std::vector<std::string> drop_unused_plugin_pcms(void*) { return {}; }
#endif

}  // namespace detail

}  // namespace vv::stt

#if defined(__linux__)
// libjack's client constructor, seen first by PortAudio (the program's own definition comes
// before the library's). While the probe lists devices it never lets a client start a JACK
// server, and it turns PortAudio's own JACK host away when no server runs: that host would
// find nothing, and libjack would open its Berkeley DB in /dev/shm and start a thread to learn
// it. Every other call goes to libjack unchanged. Options that take an argument take it in
// the order of their bits (server name, load name, load init, session id), all text.
extern "C" __attribute__((visibility("default"))) void* jack_client_open(const char* client_name, int options,
                                                                         int* status, ...) {
  constexpr int NO_START_SERVER = 0x01, FAILURE = 0x01, SERVER_FAILED = 0x10;
  using Open = void* (*)(const char*, int, int*, ...);
  static const Open real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "jack_client_open"));
  const char* extra[4] = {nullptr, nullptr, nullptr, nullptr};
  va_list args;
  va_start(args, status);
  int n = 0;
  for (const int bit : {0x04, 0x08, 0x10, 0x20})
    if (options & bit) extra[n++] = va_arg(args, const char*);
  va_end(args);
  if (vv::stt::t_listing) {
    options |= NO_START_SERVER;
    if (vv::stt::t_skip_jack_host && client_name && std::strcmp(client_name, "PortAudio") == 0) {
      if (status) *status = FAILURE | SERVER_FAILED;
      return nullptr;
    }
  }
  if (!real) {
    if (status) *status = FAILURE;
    return nullptr;
  }
  return real(client_name, options, status, extra[0], extra[1], extra[2], extra[3]);
}
#endif
