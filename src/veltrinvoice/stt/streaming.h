#pragma once
// The word-by-word cadence on the device: `SherpaStreamingEngine` decodes the catalog's local
// streaming models with sherpa-onnx's online recognizer (a transducer decoded while audio
// still arrives, with the recognizer's own endpoint detection); `StreamingSession` is its
// live session, which captions the running text after every change and commits one utterance
// at each pause. `EndpointDecoder` is the one decoding loop behind both the session and the
// engine's whole-clip `transcribe`, so the two paths behave alike.
//
// Only sherpa-onnx's C API is used (see sherpa_engine.h).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "veltrinvoice/stt/live_session.h"
#include "veltrinvoice/stt/sherpa_engine.h"

struct SherpaOnnxOnlineRecognizer;
struct SherpaOnnxOnlineStream;

namespace vv::stt {

inline constexpr double TAIL_PADDING_SEC = 0.66;     // silence that flushes the model's right context
inline constexpr double SILENCE_RESET_SEC = 5.0;     // audio after which an empty endpoint resets the stream
inline constexpr double BATCH_BLOCK_SEC = 0.5;       // block size of the whole-clip decode
inline constexpr double RULE1_SILENCE_SEC = 2.4;     // endpoint rule 1: trailing silence, speech or not
inline constexpr double RULE2_MIN_SILENCE_SEC = 0.4; // endpoint rule 2 (silence after speech) at least
inline constexpr double RULE3_UTTERANCE_SEC = 20.0;  // endpoint rule 3: utterance length
inline constexpr int THREAD_CAP = 6;                 // most decoding threads

// A text that has cased letters and no lower-case one ("HELLO WORLD"), in lower case; any
// other text unchanged ("Hello", "123", "").
std::string normalize_case(const std::string& text);

// True when no ordinary token of the vocabulary file has a lower-case letter (special tokens
// such as "<blk>" or "[PAD]" are skipped), and when the file can't be read.
bool tokens_are_caps_only(const std::filesystem::path& path);

// A loaded online recognizer, shared by its engine, the engine's sessions and its whole-clip
// decodes: whoever still decodes keeps it alive after an unload or a model change. Every
// decoding step on any of its streams holds its lock, so a session that outlived its `finish`
// never decodes at the same time as the next take or a whole-clip decode.
class OnlineRecognizer {
 public:
  // Takes ownership of `raw` (not null).
  explicit OnlineRecognizer(const SherpaOnnxOnlineRecognizer* raw);
  ~OnlineRecognizer();
  OnlineRecognizer(const OnlineRecognizer&) = delete;
  OnlineRecognizer& operator=(const OnlineRecognizer&) = delete;

  const SherpaOnnxOnlineRecognizer* get() const { return raw_; }
  std::mutex& decode_mutex() { return decode_mu_; }

  // Runs before every decoding step, under the lock (tests hold or fail decoding with it).
  void set_step_hook(std::function<void()> hook);
  void run_step_hook();

 private:
  const SherpaOnnxOnlineRecognizer* raw_;
  std::mutex decode_mu_;
  std::mutex hook_mu_;
  std::function<void()> hook_;
};

// One stream of a recognizer; destroyed with this object.
class OnlineStreamHandle {
 public:
  // Throws EngineError when sherpa-onnx gives no stream.
  explicit OnlineStreamHandle(const std::shared_ptr<OnlineRecognizer>& recognizer);
  ~OnlineStreamHandle();
  OnlineStreamHandle(const OnlineStreamHandle&) = delete;
  OnlineStreamHandle& operator=(const OnlineStreamHandle&) = delete;
  const SherpaOnnxOnlineStream* get() const { return raw_; }

 private:
  std::shared_ptr<OnlineRecognizer> recognizer_;  // outlives the stream
  const SherpaOnnxOnlineStream* raw_;
};

// The decoding loop of one stream: decode what is ready, commit the hypothesis at each
// endpoint, and reset a stream that has heard nothing for a long time.
class EndpointDecoder {
 public:
  // `stream` is borrowed and must be one of `recognizer`'s. `silence_reset_sec` <= 0 turns the
  // reset of an empty stream off.
  EndpointDecoder(std::shared_ptr<OnlineRecognizer> recognizer, const SherpaOnnxOnlineStream* stream,
                  int sample_rate = DEFAULT_SAMPLE_RATE, bool fold_caps = true,
                  double silence_reset_sec = SILENCE_RESET_SEC);

  // Accepts a block (samples that are not numbers count as silence) and decodes it; true when
  // an utterance was committed. An empty block decodes nothing new.
  bool feed(std::span<const float> samples);
  // Decodes whatever the stream has ready; true when an utterance was committed.
  bool decode_pending();
  // The end of the audio: tail padding, end of input, the last hypothesis committed without
  // an endpoint test. Returns a copy of the segments.
  std::vector<std::string> finish();

  const std::vector<std::string>& segments() const { return segments_; }
  // The current revisable hypothesis (empty right after a commit).
  const std::string& partial() const { return partial_; }
  std::int64_t samples_since_reset() const { return samples_since_reset_; }
  std::int64_t silence_reset_samples() const { return silence_reset_; }

 private:
  bool decode_locked();
  std::string read_text();

  std::shared_ptr<OnlineRecognizer> recognizer_;
  const SherpaOnnxOnlineStream* stream_;
  int sample_rate_;
  bool fold_caps_;
  std::int64_t silence_reset_;
  std::vector<std::string> segments_;
  std::string partial_;
  std::int64_t samples_since_reset_ = 0;
};

// The live session of the word-by-word cadence: the recorder's blocks go through one
// `EndpointDecoder` on the worker; `on_partial` gets the whole caption (committed segments
// and the hypothesis in flight) whenever it changed.
class StreamingSession : public LiveSession {
 public:
  // Creates the session's own stream (throws EngineError when it can't) and starts the worker.
  StreamingSession(std::shared_ptr<OnlineRecognizer> recognizer, TextCallback on_partial = {},
                   int sample_rate = DEFAULT_SAMPLE_RATE, bool fold_caps = true,
                   double silence_reset_sec = SILENCE_RESET_SEC);
  ~StreamingSession() override;
};

struct StreamingEngineOptions {
  std::string display_name = "Zipformer streaming";
  std::string provider;                      // execution provider; empty means "cpu"
  std::vector<std::string> download_ignore;  // glob patterns never downloaded
  std::string language;                      // accepted; the model fixes its language
  int endpoint_ms = 700;                     // the live pause length (rule 2)
  hub::HubOptions hub;
};

class SherpaStreamingEngine : public SherpaOnnxEngine {
 public:
  explicit SherpaStreamingEngine(std::string repo, StreamingEngineOptions options = {});
  ~SherpaStreamingEngine() override;

  std::string engine_id() const override { return "sherpa_streaming"; }
  void load() override;
  // Builds the recognizer from a snapshot folder already on disk (what `load` does after
  // locating the cached snapshot). Throws EngineError on a missing file or a model that
  // sherpa-onnx could not take.
  void load_from(const std::filesystem::path& folder);
  void unload() override;
  TranscriptionResult transcribe(std::span<const float> audio, const std::string& language) override;
  bool supports_streaming() override { return true; }
  std::unique_ptr<LiveSession> create_streaming_session(TextCallback on_partial = {},
                                                        int sample_rate = DEFAULT_SAMPLE_RATE,
                                                        const std::string& language = {}) override;

  int endpoint_ms() const { return endpoint_ms_; }
  // The rule-2 trailing silence: max(0.4, endpoint_ms / 1000) seconds.
  float rule2_silence_sec() const;
  // Whether texts are folded to lower case (decided by the last load from the vocabulary).
  bool fold_caps() const;
  // The loaded recognizer, or null.
  std::shared_ptr<OnlineRecognizer> recognizer() const;

  // Half the logical processors (4 assumed when unknown), between 1 and THREAD_CAP.
  static int streaming_threads_for(unsigned logical_cpus);
  static int decode_threads();

 private:
  int endpoint_ms_;
  mutable std::mutex online_mu_;  // recognizer and fold flag
  std::shared_ptr<OnlineRecognizer> online_;
  bool fold_caps_ = true;
};

// Fails with a clear EngineError when sherpa-onnx's online transducer would end the process
// on these files: an encoder whose metadata lacks a known `model_type` or a key that type
// needs, or a decoder without `vocab_size` and `context_size`.
void check_streaming_transducer(const std::filesystem::path& encoder, const std::filesystem::path& decoder);

}  // namespace vv::stt
