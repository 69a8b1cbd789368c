#pragma once
// Everything between the microphone and a finished transcript: the input stream and its level
// meter, the current take with its live session, and the speech engine (built, downloaded,
// loaded, replaced by the default model when loading fails, and run).
//
// Lives on the GUI thread and is called there; results leave only through the eight signals,
// most emitted from worker threads (connect them queued). State shared with those threads is
// atomic or guarded, and every worker holds the recorder's shared state, so a worker that
// outlives a bounded wait never touches freed memory or a destroyed QObject.
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "veltrinvoice/stt/audio_input.h"
#include "veltrinvoice/stt/engine.h"
#include "veltrinvoice/stt/live_session.h"
#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/winsys/window_system.h"

namespace vv::stt {

using EnginePtr = std::shared_ptr<TranscriptionEngine>;

// The exact user-facing texts of `capture_issue`.
inline constexpr const char* MSG_BACKEND_UNAVAILABLE =
    "Microphone backend unavailable — PortAudio isn't installed. On Linux, install libportaudio2 to enable "
    "recording.";
inline constexpr const char* MSG_INPUT_FAILED =
    "Microphone input failed — the recording may be cut short. Check the input device.";
inline constexpr const char* MSG_NO_MICROPHONE =
    "No microphone could be opened — connect one or check the input device, then try again.";
inline constexpr const char* MSG_GLITCHED = "Audio glitched while recording — some words may be missing.";
// A take without automatic stop can't grow without bound (about 230 MB of samples per hour):
// at the cap the recorder keeps the take open but stores no more audio, and says so once.
std::string take_limit_message(double max_take_seconds);

// How engines are built (the engine factory by default; tests put scripted engines here).
struct EngineBuilders {
  std::function<EnginePtr(const std::string& model_id, const std::string& provider, const util::Json& online_config,
                          const std::vector<std::string>& bias_terms, const std::string& language,
                          int streaming_endpoint_ms)>
      make_engine;
  std::function<EnginePtr(const std::string& provider, const std::string& language)> default_engine;
  // The model-hub repository a local batch engine loads, empty for any other engine.
  std::function<std::string(const TranscriptionEngine&)> engine_repo;
};

// Builds the pause segmenter of a live take (engine, language, pause length, on_segment, rate).
using LiveSegmenterFactory = std::function<std::unique_ptr<LiveSession>(
    EnginePtr engine, const std::string& language, int endpoint_ms, TextCallback on_segment, int sample_rate)>;

// The pause segmenter every live take uses unless it streams word by word.
std::unique_ptr<LiveSession> make_pause_segmenter(EnginePtr engine, const std::string& language, int endpoint_ms,
                                                  TextCallback on_segment, int sample_rate);

// What the recorder takes from the app: the settings globals, the audio-backend probe and the
// services it calls. Construction copies the plain values; the functions are called later,
// also from the transcription and model-load threads, so they must be thread-safe.
struct RecorderSettings {
  std::string speech_model;                // SPEECH_MODEL
  util::Json stt_online = util::Json::object();  // STT_ONLINE
  std::vector<std::string> bias_terms;     // canonical terms of VOCAB
  std::function<std::string()> language;   // LANGUAGE; empty = auto-detect
  std::function<util::Json()> live;        // LIVE (clamped: `cadence`, `endpoint_ms`)
  AudioBackendProbe audio;                 // the start-up probe of the audio library
  // When `audio` holds neither a backend nor an error: asked once, at the first take, for the
  // probe's answer (the app probes on a worker thread while it starts).
  std::function<AudioBackendProbe()> await_audio;
  std::function<std::optional<winsys::AppIdentity>()> capture_profile_ctx;
  EngineBuilders builders;
  LiveSegmenterFactory make_live_segmenter = make_pause_segmenter;
  std::function<std::string(const std::string& device_pref)> best_provider;
  std::function<int()> cpu_count;          // logical CPUs, for the streaming model choice

  // Waits and intervals (seconds); tests shorten them.
  double record_join_s = 5.0;         // transcription: first wait for the record thread
  double record_join_extra_s = 10.0;  // ... and the second, after the warning
  double discard_join_s = 5.0;
  double queue_wait_s = 0.1;          // record loop: longest wait for a block
  double download_poll_s = 0.5;
  double live_finish_timeout_s = DEFAULT_FINISH_TIMEOUT_S;
  double max_take_seconds = 30.0 * 60.0;  // stored audio per take; see take_limit_message
};

// The real services: engine factory, accelerator, core count, PortAudio probe (awaited at the
// first take, so building a recorder never waits for the sound libraries).
RecorderSettings default_recorder_settings();

// The loudness meter step for one block: rms (double precision) → target (rms − 0.005) × 18
// clamped to 0..1 → 0.4 × previous + 0.6 × target.
float next_level(float previous, std::span<const float> block);

// Megabytes (1,000,000 bytes) of the regular files under `folder`; symbolic links are not
// followed or counted, unreadable files are skipped, a missing folder gives 0.
double folder_megabytes(const std::string& folder);

namespace detail {
struct RecorderCore;
}

class AudioRecorder : public QObject {
  Q_OBJECT

 public:
  static constexpr int SAMPLE_RATE = 16000;
  static constexpr unsigned long BLOCK_FRAMES = 1024;

  explicit AudioRecorder(RecorderSettings settings = default_recorder_settings(), QObject* parent = nullptr);
  ~AudioRecorder() override;

  // Downloads when needed, loads, falls back once to the default model, ends with
  // `model_loaded`. Blocking: the caller runs it on a background thread.
  void load_model();
  // "", "cpu" or "gpu"; rebuilds the engine. False when "gpu" was asked for and there is no GPU
  // provider (the choice then becomes automatic). The caller reloads.
  bool set_device(const std::string& override_choice);
  // Stores the catalog id and rebuilds the engine; the caller reloads.
  void set_model(const std::string& model_id);
  // The online speech settings block the next engine is built with.
  void set_stt_online(const util::Json& block);
  // Stores a copy and hands it to the current engine (a failure is logged).
  void set_bias_terms(const std::vector<std::string>& terms);
  bool is_gpu();

  // Starts a take; false when it refused (the reason is logged, or `capture_issue` for a
  // missing audio library). `live_endpoint_ms` > 0 makes it a live take.
  bool start_recording(int live_endpoint_ms = 0, bool live_streaming = false);
  // Ends the take and transcribes it; nothing when not recording.
  void stop_recording();
  // Discards the take (Esc); false when not recording.
  bool cancel_recording();
  // The quit path: ends a take without transcribing it.
  void clear_recording();

  float level() const;
  bool is_recording() const;
  bool _transcribing() const;
  int sample_rate() const { return SAMPLE_RATE; }
  EnginePtr engine() const;
  EnginePtr model() const;
  // The button empties `model` before a reload.
  void clear_model();
  std::string model_name() const;
  // Why the last `load_model` failed, as the user may read it (the engine's own sentence);
  // empty after a successful load or before the first one.
  std::string load_error() const;
  std::string speech_model() const;
  std::string device_override() const;
  std::string last_language() const;
  bool live_fell_back() const;
  std::optional<winsys::AppIdentity> _capture_ctx() const;

 signals:
  void transcription_ready(const QString& text);
  void model_loaded(bool ok);
  void model_downloading(bool active);
  void download_progress(double megabytes);
  void capture_issue(const QString& message);
  void transcribe_failed(const QString& error);
  void live_segment(const QString& text);
  void live_partial(const QString& text);

 private:
  void _rebuild_engine();

  std::shared_ptr<detail::RecorderCore> core_;
};

}  // namespace vv::stt
