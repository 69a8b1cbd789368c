#pragma once
// The speech engine of the online catalog entries: each take goes up in one request, as a
// multipart form to an OpenAI-compatible `/audio/transcriptions` endpoint (OpenAI, Groq, any
// compatible server) or as a raw WAV body to Deepgram's `/listen`. Downloading and loading
// shrink to checks. This engine sends the user's voice to a third party: it exists only for
// an online entry the user picked.
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltrinvoice/stt/engine.h"
#include "veltrinvoice/stt/online_base_urls.h"
#include "veltrinvoice/stt/online_streaming.h"
#include "veltrinvoice/util/json_text.h"

namespace vv::stt {

namespace detail {
inline constexpr char BOUNDARY[] = "----VeltrinVoiceFormBoundary7MA4YWxkTrZu0gW";
inline constexpr double TIMEOUT_S = 60.0;
inline constexpr size_t MAX_RESPONSE_BYTES = 4194304;
inline constexpr size_t MAX_ERROR_BYTES = 65536;
inline constexpr size_t MAX_BIAS_TERMS = 100;
inline constexpr size_t MAX_BIAS_CHARS = 900;
inline constexpr int DEFAULT_STREAMING_ENDPOINT_MS = 700;
}  // namespace detail

// Canonical PCM WAV (RIFF/WAVE, PCM16 mono 16 kHz, one fmt and one data chunk). Each sample is
// clipped to -1..1, scaled by 32767 and truncated toward zero; NaN becomes 0.
std::string _wav_bytes(std::span<const float> audio);

// The multipart/form-data body of an upload: the text fields in the given order, then the WAV
// as the file part "audio.wav", all under the fixed boundary. Line breaks inside a field
// value become blanks, so a value can never end its part early.
std::string _multipart(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view wav);

class OnlineTranscribeEngine : public TranscriptionEngine {
 public:
  static constexpr int SAMPLE_RATE = 16000;

  // `provider` is trimmed and lower-cased ("openai" when empty); `base_url` loses surrounding
  // white space and trailing slashes (empty: the provider's default); `streaming_endpoint_ms`
  // is the live pause length, 700 when it is not a number.
  OnlineTranscribeEngine(std::string_view provider, std::string model, std::string api_key,
                         std::string_view base_url = {}, std::string display_name = {},
                         const util::Json& streaming_endpoint_ms = detail::DEFAULT_STREAMING_ENDPOINT_MS);

  std::string engine_id() const override { return "online"; }
  bool is_available() override;  // an API key and a model are both set
  bool is_gpu() override { return false; }
  bool is_cached() override { return true; }
  std::string cache_dir() override { return {}; }
  void download() override {}
  // Only checks the settings: "Online STT ({provider}) needs an API key".
  void load() override;
  // One upload of the whole buffer. Failures are one user-facing sentence (EngineError); a
  // connection that breaks or stalls after the answer began reaches the caller as the HTTP
  // client's own TransportError.
  TranscriptionResult transcribe(std::span<const float> audio, const std::string& language) override;

  // Deepgram, and OpenAI with one of its realtime models.
  bool supports_streaming() override;
  // Replaces the whole list at once (safe while an upload reads the old one): blank terms are
  // dropped, line breaks become blanks, the terms are otherwise kept as given.
  void set_bias_terms(const std::vector<std::string>& terms) override;
  bool supports_term_biasing() override { return true; }
  std::unique_ptr<LiveSession> create_streaming_session(TextCallback on_partial = {},
                                                        int sample_rate = DEFAULT_SAMPLE_RATE,
                                                        const std::string& language = {}) override;

  const std::string& provider() const { return provider_; }
  const std::string& model() const { return model_; }
  const std::string& base_url() const { return base_url_; }  // as configured (may be empty)
  int streaming_endpoint_ms() const { return streaming_endpoint_ms_; }
  std::vector<std::string> bias_terms() const;

 protected:
  // Tests shorten the request time-out; the product always uses 60 s.
  void set_timeout_s(double seconds) { timeout_s_ = seconds; }
  // Tests put something between a live session and its socket; the product always connects
  // through the session's own WebSocket opener.
  void set_stream_opener(StreamOpener opener) { stream_opener_ = std::move(opener); }

 private:
  std::string effective_base_url() const;
  std::string _openai_compatible(const std::string& wav, const std::string& language,
                                 const std::vector<std::string>& terms);
  std::string _deepgram(const std::string& wav, const std::string& language, const std::vector<std::string>& terms);
  util::Json _http(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                   const std::string& body, const std::string& label);
  // `message` with the API key blanked out, in case a provider echoed it back.
  std::string scrubbed(std::string message) const;

  std::string provider_;
  std::string model_;
  std::string api_key_;
  std::string base_url_;
  int streaming_endpoint_ms_ = detail::DEFAULT_STREAMING_ENDPOINT_MS;
  double timeout_s_ = detail::TIMEOUT_S;
  StreamOpener stream_opener_;
  mutable std::mutex bias_mu_;
  std::shared_ptr<const std::vector<std::string>> bias_terms_;
};

}  // namespace vv::stt
