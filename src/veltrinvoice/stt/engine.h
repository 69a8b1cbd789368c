#pragma once
// The one interface between the recorder and whatever decodes speech, so a model can be
// swapped (or replaced by the default one after a failed load) without the recorder knowing
// which runtime is behind it.
//
// Audio contract: every engine and every live session receives 16 kHz, mono, 32-bit float
// samples in -1..1, exactly as the recorder captured them; nothing is resampled here.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vv::stt {

class LiveSession;

// Called with one text on a session's own thread (a committed segment or a caption).
using TextCallback = std::function<void(const std::string&)>;

inline constexpr int DEFAULT_SAMPLE_RATE = 16000;

// What one transcription returns.
struct TranscriptionResult {
  std::string text;                                 // the transcript; may be empty
  std::string language;                             // the code asked for; empty for auto-detect
  std::optional<double> language_probability;       // none: the engine reports no confidence
};

// Thrown by engine operations; the recorder logs it and takes its recovery path.
class EngineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The message of the exception being handled ("unknown error" for one that is not a
// std::exception); only inside a catch block.
std::string describe_current_exception();

// A speech engine. Engines are shared (`std::shared_ptr`) because a live session that timed
// out may still be decoding with its engine after the recorder has moved on.
//
// Calling order: `is_cached` -> (`download` when false) -> `load` -> `transcribe` per take.
class TranscriptionEngine {
 public:
  virtual ~TranscriptionEngine();
  TranscriptionEngine(const TranscriptionEngine&) = delete;
  TranscriptionEngine& operator=(const TranscriptionEngine&) = delete;

  // "base" here; "sherpa", "sherpa_streaming" or "online" on the implementations.
  virtual std::string engine_id() const { return "base"; }
  // The model's short name shown to the user.
  const std::string& display_name() const { return display_name_; }

  // The engine's runtime can be used at all.
  virtual bool is_available() = 0;
  // The active execution device is a GPU.
  virtual bool is_gpu() = 0;
  // The model files are on disk already; never touches the network.
  virtual bool is_cached() = 0;
  // The folder the model downloads into (polled for progress); empty when nothing downloads.
  virtual std::string cache_dir() = 0;
  // Fetches missing model files; blocks; throws on failure; returns at once when cached.
  virtual void download() = 0;
  // Loads the model on the active device; blocks; throws on failure.
  virtual void load() = 0;
  // Decodes one whole buffer; `language` empty means auto-detect; blocks; throws on failure.
  virtual TranscriptionResult transcribe(std::span<const float> audio, const std::string& language) = 0;

  // Releases the loaded model.
  virtual void unload() {}
  // Decodes while audio still arrives and offers `create_streaming_session`.
  virtual bool supports_streaming() { return false; }
  // The user's vocabulary terms (canonical spellings) for native recognition biasing.
  virtual void set_bias_terms(const std::vector<std::string>& terms) { (void)terms; }
  // The engine really applies native biasing for the terms.
  virtual bool supports_term_biasing() { return false; }
  // A word-by-word session over the loaded engine; only where `supports_streaming()`.
  // Throws when the session can't be created (the default: not offered).
  virtual std::unique_ptr<LiveSession> create_streaming_session(TextCallback on_partial = {},
                                                                int sample_rate = DEFAULT_SAMPLE_RATE,
                                                                const std::string& language = {});

 protected:
  explicit TranscriptionEngine(std::string display_name = {});
  std::string display_name_;
};

}  // namespace vv::stt
