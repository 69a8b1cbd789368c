#pragma once
// The local whole-clip engine: sherpa-onnx's offline recognizer for every offline model
// family of the catalog. Model files come from the model hub's per-user cache (a snapshot of
// the row's repository); audio longer than 30 s is cut at pauses and decoded piece by piece.
//
// Only sherpa-onnx's C API is used: its C++ wrapper library is built with the old C++
// string ABI and must not be mixed with this code's std::string.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "veltrinvoice/net/model_hub.h"
#include "veltrinvoice/stt/engine.h"

struct SherpaOnnxOfflineRecognizer;

namespace vv::stt {

inline constexpr int SAMPLE_RATE = 16000;
inline constexpr float HOTWORDS_SCORE = 2.0f;

// What the engine hands to sherpa-onnx's offline recognizer, as plain values (turned into the
// C configuration at load). Empty strings are "not set".
struct RecognizerSettings {
  std::string model_type;        // the engine's model type this was built for
  int sample_rate = SAMPLE_RATE;
  int feature_dim = 80;
  int num_threads = 1;
  std::string provider = "cpu";
  // A file of ONNX Runtime session options that sherpa-onnx reads with the provider (handed
  // over as "provider:file"); empty for none.
  std::string provider_config;
  std::string decoding_method = "greedy_search";
  std::string tokens;
  // transducer
  std::string transducer_encoder, transducer_decoder, transducer_joiner;
  std::string transducer_model_type;  // the recognizer's model-type hint ("nemo_transducer")
  // whisper
  std::string whisper_encoder, whisper_decoder, whisper_language;
  // moonshine
  std::string moonshine_preprocessor, moonshine_encoder, moonshine_uncached_decoder, moonshine_cached_decoder;
  // sense_voice
  std::string sense_voice_model;
  // qwen3_asr
  std::string qwen3_conv_frontend, qwen3_encoder, qwen3_decoder, qwen3_tokenizer;
  // omnilingual CTC
  std::string omnilingual_model;
  // hotword biasing (transducer only)
  std::string hotwords_file;
  float hotwords_score = 0.0f;
  std::string modeling_unit;
  std::string bpe_vocab;
};

struct SherpaEngineOptions {
  std::string display_name = "Parakeet v3";
  std::string model_type;                    // trimmed; empty means "transducer"
  std::string transducer_subtype;            // handed to a transducer recognizer as its type
  std::vector<std::string> download_ignore;  // glob patterns never downloaded
  std::string provider;                      // execution provider; empty means "cpu"
  std::string language;                      // trimmed; empty means auto-detect
  hub::HubOptions hub;                       // where the model hub and its cache are
};

class SherpaOnnxEngine : public TranscriptionEngine {
 public:
  explicit SherpaOnnxEngine(std::string repo, SherpaEngineOptions options = {});
  ~SherpaOnnxEngine() override;

  std::string engine_id() const override { return "sherpa"; }
  bool is_available() override;
  bool is_gpu() override;
  bool is_cached() override;
  std::string cache_dir() override;
  void download() override;
  void load() override;
  TranscriptionResult transcribe(std::span<const float> audio, const std::string& language) override;
  void unload() override;
  void set_bias_terms(const std::vector<std::string>& terms) override;
  bool supports_term_biasing() override;

  // Builds the recognizer from a snapshot folder that is already on disk (what `load` does
  // after locating the cached snapshot).
  void load_from(const std::filesystem::path& folder);
  bool is_loaded() const;

  const std::string& repo() const { return repo_; }
  const std::string& model_type() const { return model_type_; }
  const std::string& transducer_subtype() const { return transducer_subtype_; }
  // The execution provider ("cpu" when none was given).
  const std::string& provider() const { return provider_; }
  const std::string& language() const { return language_; }
  const std::vector<std::string>& download_ignore() const { return download_ignore_; }
  const hub::HubOptions& hub_options() const { return hub_; }
  std::vector<std::string> bias_terms() const;
  // The hotwords file written by the last load, if any.
  std::optional<std::filesystem::path> hotwords_file() const;
  // The session options file of the recognizer in use, if any.
  std::optional<std::filesystem::path> session_options_file() const;
  // The recognizer in use (empty when not loaded), so its own decode can be measured against
  // `transcribe`.
  std::shared_ptr<const SherpaOnnxOfflineRecognizer> recognizer() const;

  // Decoding threads: half the logical CPUs (4 assumed when unknown), at least 1.
  static int threads_for(unsigned logical_cpus);
  static int decode_threads();

  // The settings `load` builds for `folder` (without hotwords); throws on a missing file or
  // an unsupported model type.
  RecognizerSettings recognizer_settings(const std::filesystem::path& folder) const;

  // ---- shared with the streaming engine ------------------------------------------------
  // The folder of the repository's snapshot in the hub cache (network only when not
  // `local_only`); throws when it can't be had.
  std::filesystem::path _snapshot(bool local_only);
  // One ONNX file under `folder` whose lower-cased name holds every include and no exclude
  // substring; 8-bit files first, then the shortest name. Throws when there is none.
  static std::filesystem::path _onnx(const std::filesystem::path& folder, const std::vector<std::string>& includes,
                                     const std::vector<std::string>& exclude = {});
  // The token table: the first tokens.txt, else a .txt whose name holds "token"; throws when
  // there is none or when it holds a line sherpa-onnx can't read (it would end the process).
  static std::filesystem::path _tokens(const std::filesystem::path& folder);
  // Files a cached snapshot must hold before it counts as downloaded for this model type (glob
  // patterns, any case); another hub tool may have left a download half done.
  static std::vector<std::string> required_files(const std::string& model_type);
  // The folder holding the first vocab.json under `folder`, else `folder` itself.
  static std::filesystem::path _tokenizer_dir(const std::filesystem::path& folder);

 private:
  using RecognizerPtr = std::shared_ptr<const SherpaOnnxOfflineRecognizer>;

  // Writes the hotwords file and adds the biasing settings when they apply.
  void add_hotwords(const std::filesystem::path& folder, RecognizerSettings& settings,
                    std::optional<std::filesystem::path>& written) const;
  // On the CPU, writes the session options that keep ONNX Runtime's memory modest and adds
  // them to the settings; any failure leaves the runtime's defaults.
  void add_session_options(RecognizerSettings& settings, std::optional<std::filesystem::path>& written) const;
  static void remove_file_quietly(const std::optional<std::filesystem::path>& path);

  std::string repo_;
  std::string model_type_;
  std::string transducer_subtype_;
  std::vector<std::string> download_ignore_;
  std::string provider_;
  std::string language_;
  hub::HubOptions hub_;

  mutable std::mutex state_mu_;  // bias terms, recognizer handle, hotwords and options paths
  std::vector<std::string> bias_terms_;
  RecognizerPtr recognizer_;
  std::optional<std::filesystem::path> hotwords_file_;
  std::optional<std::filesystem::path> session_options_file_;

  // One decode at a time per recognizer: a live session that timed out may still be decoding
  // when the recorder decodes again.
  std::mutex decode_mu_;
};

// Cuts `samples` into pieces of at most `max_sec` seconds at pauses (silent runs of at least
// 340 ms), hard-cutting where no pause lies more than 1 s into the piece. The pieces, in
// order, are exactly the input; they view `samples` and live as long as it does.
std::vector<std::span<const float>> _split_long_audio(std::span<const float> samples, int sample_rate,
                                                      double max_sec = 30.0);

}  // namespace vv::stt
